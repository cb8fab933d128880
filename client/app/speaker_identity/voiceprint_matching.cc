#include "speaker_identity/voiceprint_matching.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include <sqlite3.h>

#include "assignment/assignment.h"
#include "speaker_identity/speaker_names.h"
#include "speaker_identity/speaker_store.h"
#include "speaker_identity/voiceprint_cipher.h"

namespace speaker_identity {

namespace {

constexpr double kEmptyCell = -1000000.0;

// A confirmed speaker as recognition shows it.
struct Person {
  std::string id;
  std::string name;
  bool use_name = true;
};

struct Centroid {
  std::string speaker_id;
  std::vector<float> unit;
  const Person* person = nullptr;
};

struct Candidate {
  const Centroid* centroid;
  float score;
};

// A voiceprint's values live in the enrolled set's one arena, so opening a thousand of them
// allocates nothing per voiceprint.
struct Voiceprint {
  size_t offset;
  size_t dim;
  double speech_seconds;
};

struct Enrolled {
  std::vector<float> values;
  std::vector<std::pair<std::string, std::vector<Voiceprint>>> speakers;
};

// Speakers in reading order (oldest first), each with its decrypted voiceprints in reading order
// (oldest first). The three tables are read one after another and joined here: a join in the
// query looks every voiceprint up in the other two by its text key, which costs as much again as
// decrypting it.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

core::Result<Enrolled> read_enrolled_sorted(storage::Connection& conn, const VoiceprintKey& key) {
  std::unordered_map<std::string, size_t, TextHash, std::equal_to<>> speaker_rank;
  {
    storage::Statement st =
        TRY(conn.prepare_cached("SELECT id FROM speakers WHERE status='confirmed' ORDER BY created_at, rowid"));
    while (TRY(st.step())) speaker_rank.emplace(st.text(0), speaker_rank.size());
  }
  std::unordered_set<std::string, TextHash, std::equal_to<>> explicit_ids;
  {
    storage::Statement st = TRY(conn.prepare_cached("SELECT voiceprint_id FROM explicit_voiceprints"));
    while (TRY(st.step())) explicit_ids.insert(st.text(0));
  }
  struct Row {
    size_t rank;
    size_t created_at;  // offset and length in `stamps`
    size_t created_len;
    int64_t rowid;
    Voiceprint vp;
  };
  Enrolled out;
  std::string stamps;
  std::vector<Row> rows;
  rows.reserve(explicit_ids.size());
  out.values.reserve(explicit_ids.size() * 192);  // the usual embedding size; others just grow
  VoiceprintOpener opener(key);
  storage::Statement st =
      TRY(conn.prepare_cached("SELECT id, speaker_id, created_at, rowid, embedding, speech_seconds FROM voiceprints"));
  // The text columns read as bytes: asking for text makes the library copy each value to end it
  // with a zero, which a view does not need.
  auto bytes = [&st](int column) {
    const auto b = st.blob(column);
    return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
  };
  while (TRY(st.step())) {
    if (!explicit_ids.contains(bytes(0))) continue;
    const auto rank = speaker_rank.find(bytes(1));
    if (rank == speaker_rank.end()) continue;
    const size_t offset = out.values.size();
    const size_t dim = TRY(opener.open_into(st.blob(4), out.values));
    const std::string_view created = bytes(2);
    rows.push_back({rank->second, stamps.size(), created.size(), st.int64(3), {offset, dim, st.float64(5)}});
    stamps += created;
  }
  const std::string_view all(stamps);
  std::sort(rows.begin(), rows.end(), [all](const Row& a, const Row& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    const int c = all.substr(a.created_at, a.created_len).compare(all.substr(b.created_at, b.created_len));
    if (c != 0) return c < 0;
    return a.rowid < b.rowid;
  });
  std::vector<std::string> ids(speaker_rank.size());
  for (const auto& [id, rank] : speaker_rank) ids[rank] = id;
  for (const Row& r : rows) {
    if (out.speakers.empty() || out.speakers.back().first != ids[r.rank])
      out.speakers.emplace_back(ids[r.rank], std::vector<Voiceprint>());
    out.speakers.back().second.push_back(r.vp);
  }
  return out;
}

// Four floats in one vector register. Arithmetic on it is lane by lane, so a loop over lanes
// gives exactly the sums of the plain loop it replaces.
typedef float Lanes4 __attribute__((vector_size(16)));

inline Lanes4 load4(const float* p) {
  Lanes4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Eight floats in one register of the wider vector unit most of today's processors have. Lane k
// of it does what lane k of two four-float registers side by side does, so the sums below are
// the same bit for bit whichever unit runs them; only the number of instructions differs.
typedef float Lanes8 __attribute__((vector_size(32)));

bool wide_vectors_available() {
#if defined(__x86_64__)
  static const bool available = __builtin_cpu_supports("avx");
  return available;
#else
  return false;
#endif
}

// sum += values x weight, element by element (the same additions in the same order as a plain
// loop): every element is summed on its own, so the grouping changes only the loop's overhead,
// never a sum.
#if defined(__x86_64__)
__attribute__((target("avx"))) void add_weighted_wide(float* sum, const float* values, size_t dim, float weight) {
  size_t i = 0;
  for (; i + 16 <= dim; i += 16) {
    Lanes8 s0, s1, v0, v1;
    std::memcpy(&s0, sum + i, sizeof s0);
    std::memcpy(&s1, sum + i + 8, sizeof s1);
    std::memcpy(&v0, values + i, sizeof v0);
    std::memcpy(&v1, values + i + 8, sizeof v1);
    s0 += v0 * weight;
    s1 += v1 * weight;
    std::memcpy(sum + i, &s0, sizeof s0);
    std::memcpy(sum + i + 8, &s1, sizeof s1);
  }
  for (; i < dim; ++i) sum[i] += values[i] * weight;
}
#endif

void add_weighted(float* sum, const float* values, size_t dim, float weight) {
#if defined(__x86_64__)
  if (wide_vectors_available()) return add_weighted_wide(sum, values, dim, weight);
#endif
  size_t i = 0;
  for (; i + 16 <= dim; i += 16) {
    const Lanes4 s0 = load4(sum + i) + load4(values + i) * weight;
    const Lanes4 s1 = load4(sum + i + 4) + load4(values + i + 4) * weight;
    const Lanes4 s2 = load4(sum + i + 8) + load4(values + i + 8) * weight;
    const Lanes4 s3 = load4(sum + i + 12) + load4(values + i + 12) * weight;
    std::memcpy(sum + i, &s0, sizeof s0);
    std::memcpy(sum + i + 4, &s1, sizeof s1);
    std::memcpy(sum + i + 8, &s2, sizeof s2);
    std::memcpy(sum + i + 12, &s3, sizeof s3);
  }
  for (; i + 4 <= dim; i += 4) {
    const Lanes4 s = load4(sum + i) + load4(values + i) * weight;
    std::memcpy(sum + i, &s, sizeof s);
  }
  for (; i < dim; ++i) sum[i] += values[i] * weight;
}

float weight_of(double speech_seconds) { return static_cast<float>(std::clamp(speech_seconds, 1.0, 30.0)); }

// The unit vector of a weighted sum of squared length `norm2`; nothing when it has no length.
std::optional<std::vector<float>> unit_of_sum(std::vector<float> sum, float norm2) {
  const float length = std::sqrt(norm2);
  if (!(length > 0) || !std::isfinite(length)) return std::nullopt;
  for (float& x : sum) x /= length;
  return sum;
}

float squared_length(const std::vector<float>& v) {
  float norm2 = 0;
  for (float x : v) norm2 += x * x;
  return norm2;
}

std::optional<std::vector<float>> unit_of_sum(std::vector<float> sum) {
  const float norm2 = squared_length(sum);
  return unit_of_sum(std::move(sum), norm2);
}

// The squared lengths of many vectors, each summed element by element in order as
// `squared_length` sums it. One sum waits on the one before, so four vectors of one size run
// side by side: four independent chains keep the adder busy where one leaves it idle.
std::vector<float> squared_lengths(const std::vector<const std::vector<float>*>& vectors) {
  std::vector<float> out(vectors.size());
  size_t i = 0;
  for (; i + 4 <= vectors.size(); i += 4) {
    const std::vector<float>& a = *vectors[i];
    const std::vector<float>& b = *vectors[i + 1];
    const std::vector<float>& c = *vectors[i + 2];
    const std::vector<float>& d = *vectors[i + 3];
    if (a.size() != b.size() || a.size() != c.size() || a.size() != d.size()) {
      for (size_t k = i; k < i + 4; ++k) out[k] = squared_length(*vectors[k]);
      continue;
    }
    float na = 0, nb = 0, nc = 0, nd = 0;
    for (size_t e = 0; e < a.size(); ++e) {
      na += a[e] * a[e];
      nb += b[e] * b[e];
      nc += c[e] * c[e];
      nd += d[e] * d[e];
    }
    out[i] = na;
    out[i + 1] = nb;
    out[i + 2] = nc;
    out[i + 3] = nd;
  }
  for (; i < vectors.size(); ++i) out[i] = squared_length(*vectors[i]);
  return out;
}

std::optional<Centroid> centroid_of(const std::string& id, const std::vector<Voiceprint>& prints,
                                    const std::vector<float>& arena) {
  const size_t dim = prints.front().dim;
  if (dim == 0) return std::nullopt;
  std::vector<float> sum(dim, 0.0f);
  for (const Voiceprint& vp : prints) {
    if (vp.dim != dim) return std::nullopt;
    add_weighted(sum.data(), arena.data() + vp.offset, dim, weight_of(vp.speech_seconds));
  }
  auto unit = unit_of_sum(std::move(sum));
  if (!unit) return std::nullopt;
  return Centroid{id, std::move(*unit)};
}

core::Result<std::vector<float>> unit_of(const std::vector<float>& values) {
  float norm2 = 0;
  for (float x : values) norm2 += x * x;
  const float length = std::sqrt(norm2);
  if (values.empty() || !(length > 0) || !std::isfinite(length)) return core::fail(std::string(kNoUsableEmbedding));
  std::vector<float> out(values);
  for (float& x : out) x /= length;
  return out;
}

// The dot product with eight running sums, lane k summing elements k, k + 8, ...; the lanes are
// then added 0 to 7, and the tail after them.
#if defined(__x86_64__)
__attribute__((target("avx"))) float dot_wide(const float* a, const float* b, size_t n) {
  Lanes8 lanes = {};
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    Lanes8 x, y;
    std::memcpy(&x, a + i, sizeof x);
    std::memcpy(&y, b + i, sizeof y);
    lanes += x * y;
  }
  float dot = 0;
  for (int k = 0; k < 8; ++k) dot += lanes[k];
  for (; i < n; ++i) dot += a[i] * b[i];
  return dot;
}
#endif

float dot_narrow(const float* a, const float* b, size_t n) {
  // Lanes 0-3 and 4-7 in two four-float registers.
  Lanes4 low = {}, high = {};
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    low += load4(a + i) * load4(b + i);
    high += load4(a + i + 4) * load4(b + i + 4);
  }
  float dot = 0;
  for (int k = 0; k < 4; ++k) dot += low[k];
  for (int k = 0; k < 4; ++k) dot += high[k];
  for (; i < n; ++i) dot += a[i] * b[i];
  return dot;
}

float score_of(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size() || a.empty()) return -1.0f;
#if defined(__x86_64__)
  const float dot = wide_vectors_available() ? dot_wide(a.data(), b.data(), a.size())
                                             : dot_narrow(a.data(), b.data(), a.size());
#else
  const float dot = dot_narrow(a.data(), b.data(), a.size());
#endif
  return std::clamp(dot, -1.0f, 1.0f);
}

// Keys are ids (random UUIDs as a rule): their length and first and last eight bytes mixed spread
// them as well as a hash of every byte, at a fraction of the cost. Other keys only share buckets.
struct KeyHash {
  size_t operator()(std::string_view s) const {
    if (s.size() < 16) return std::hash<std::string_view>{}(s);
    uint64_t head = 0, tail = 0;
    std::memcpy(&head, s.data(), 8);
    std::memcpy(&tail, s.data() + s.size() - 8, 8);
    uint64_t h = (head ^ (tail * 0x9E3779B97F4A7C15ull) ^ s.size()) * 0xBF58476D1CE4E5B9ull;
    return static_cast<size_t>(h ^ (h >> 31));
  }
};

// The confirmed speakers in reading order (oldest first). The rows are sorted here rather than by
// the query: the library's sorter costs more than reading them. Creation times of text compare
// byte by byte, as the query compares them; any other kind of value leaves the ordering to it.
core::Result<std::vector<Person>> read_people(storage::Connection& conn) {
  struct Row {
    Person person;
    std::string created;
    int64_t rowid;
  };
  std::vector<Row> rows;
  bool all_text = true;
  {
    storage::Statement st =
        TRY(conn.prepare_cached("SELECT id, name, use_name, created_at, rowid FROM speakers WHERE status='confirmed'"));
    while (TRY(st.step()) && all_text) {
      all_text = st.column_type(3) == storage::ColumnType::Text;
      rows.push_back({{st.text(0), st.text(1), st.int64(2) != 0}, st.text(3), st.int64(4)});
    }
  }
  std::vector<Person> out;
  if (!all_text) {
    storage::Statement st = TRY(conn.prepare_cached(
        "SELECT id, name, use_name FROM speakers WHERE status='confirmed' ORDER BY created_at, rowid"));
    while (TRY(st.step())) out.push_back({st.text(0), st.text(1), st.int64(2) != 0});
    return out;
  }
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (const int c = a.created.compare(b.created); c != 0) return c < 0;
    return a.rowid < b.rowid;
  });
  out.reserve(rows.size());
  for (Row& r : rows) out.push_back(std::move(r.person));
  return out;
}

// A column's bytes straight from the library, for the scans that read every voiceprint: the
// statement wrapper's calls cost as much per column as the library's own. The column's value is
// fetched once and asked for its bytes and their length, where two column calls would each find
// the value again; bytes rather than text also spare the copy that ends a text with a zero. The
// connection belongs to this thread, so reading the value outside the library's lock is safe.
// Valid until the next step.
std::string_view raw_column_bytes(sqlite3_stmt* st, int column) {
  sqlite3_value* value = sqlite3_column_value(st, column);
  const void* p = sqlite3_value_blob(value);
  return std::string_view(static_cast<const char*>(p), p ? static_cast<size_t>(sqlite3_value_bytes(value)) : 0);
}

// Equality of two short byte strings without the library's out-of-line comparison.
inline bool same_bytes(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

// The explicitly enrolled voiceprint ids, side by side in one buffer in table order. An enrolment
// writes a voiceprint and then its explicit row, so the two tables mostly run in step: a
// voiceprint is first compared with the next explicit id alone, and only one out of step is
// looked up among all of them, in a sorted copy made the first time one is.
class ExplicitIds {
 public:
  ExplicitIds() = default;
  ExplicitIds(const ExplicitIds&) = delete;
  ExplicitIds& operator=(const ExplicitIds&) = delete;

  core::Status load(storage::Connection& conn) {
    storage::Statement st = TRY(conn.prepare_cached("SELECT voiceprint_id FROM explicit_voiceprints ORDER BY rowid"));
    sqlite3_stmt* raw = st.raw();
    std::vector<std::pair<size_t, size_t>> spans;
    while (TRY(st.step())) {
      const std::string_view id = raw_column_bytes(raw, 0);
      spans.emplace_back(bytes_.size(), id.size());
      bytes_ += id;
    }
    const std::string_view all(bytes_);
    ids_.reserve(spans.size());
    for (const auto& [at, len] : spans) ids_.push_back(all.substr(at, len));
    return {};
  }

  bool contains(std::string_view id) {
    if (next_ < ids_.size() && same_bytes(ids_[next_], id)) {
      ++next_;
      return true;
    }
    if (sorted_.empty() && !ids_.empty()) {
      sorted_ = ids_;
      std::sort(sorted_.begin(), sorted_.end());
    }
    return std::binary_search(sorted_.begin(), sorted_.end(), id);
  }

 private:
  // The views point into `bytes_`, so an instance stays where it was made.
  std::string bytes_;
  std::vector<std::string_view> ids_;
  std::vector<std::string_view> sorted_;
  size_t next_ = 0;
};

// The newest creation time read for one speaker, kept without an allocation. Times of ours are
// well under its size; a longer one makes the scan give way to the sorted reading.
class CreatedStamp {
 public:
  bool set(std::string_view created) {
    if (created.size() > sizeof bytes_) return false;
    std::memcpy(bytes_, created.data(), created.size());
    size_ = created.size();
    return true;
  }
  bool after(std::string_view created) const {
    const int c = std::memcmp(bytes_, created.data(), std::min(size_, created.size()));
    return c > 0 || (c == 0 && size_ > created.size());
  }

 private:
  char bytes_[48];
  size_t size_ = 0;
};

// The centroids in one pass over the voiceprints in table order, each voiceprint opened in the
// opener's buffer and added to its speaker's sum at once: no voiceprint is kept, sorted or looked
// up twice. Table order is the reading order within a speaker (creation time, then row) as long as
// no speaker's creation times go back along the table; when one does the sums would be added in
// another order, so the answer is nothing and the caller reads the sorted way.
core::Result<std::optional<std::vector<Centroid>>> stream_centroids(storage::Connection& conn,
                                                                    const VoiceprintKey& key,
                                                                    const std::vector<Person>& people) {
  std::unordered_map<std::string_view, size_t, KeyHash> rank_of;
  rank_of.reserve(people.size());
  for (size_t i = 0; i < people.size(); ++i) rank_of.emplace(people[i].id, i);
  ExplicitIds explicit_ids;
  TRY(explicit_ids.load(conn));

  struct Sum {
    std::vector<float> values;
    CreatedStamp last_created;
    size_t dim = 0;
    bool any = false;
    bool mixed = false;
  };
  std::vector<Sum> sums(people.size());
  std::string last_speaker;
  size_t last_rank = SIZE_MAX;
  VoiceprintOpener opener(key);
  storage::Statement st = TRY(conn.prepare_cached(
      "SELECT id, speaker_id, created_at, embedding, speech_seconds FROM voiceprints ORDER BY rowid"));
  sqlite3_stmt* raw = st.raw();
  while (TRY(st.step())) {
    if (!explicit_ids.contains(raw_column_bytes(raw, 0))) continue;
    // A speaker's voiceprints mostly follow one another in the table.
    const std::string_view speaker = raw_column_bytes(raw, 1);
    if (last_rank == SIZE_MAX || !same_bytes(speaker, last_speaker)) {
      const auto found = rank_of.find(speaker);
      if (found == rank_of.end()) continue;
      last_speaker.assign(speaker);
      last_rank = found->second;
    }
    Sum& sum = sums[last_rank];
    const std::string_view created = raw_column_bytes(raw, 2);
    if (sum.any && sum.last_created.after(created)) return std::nullopt;
    if (!sum.last_created.set(created)) return std::nullopt;
    const std::string_view sealed = raw_column_bytes(raw, 3);
    const std::span<const float> opened =
        TRY(opener.open_in_place(std::span(reinterpret_cast<const uint8_t*>(sealed.data()), sealed.size())));
    const size_t dim = opened.size();
    if (!sum.any) {
      sum.any = true;
      sum.dim = dim;
      sum.values.assign(dim, 0.0f);
    }
    if (dim != sum.dim) sum.mixed = true;
    if (!sum.mixed) add_weighted(sum.values.data(), opened.data(), dim, weight_of(sqlite3_column_double(raw, 4)));
  }
  std::vector<size_t> usable;
  std::vector<const std::vector<float>*> usable_sums;
  for (size_t r = 0; r < people.size(); ++r) {
    const Sum& sum = sums[r];
    if (!sum.any || sum.mixed || sum.dim == 0) continue;
    usable.push_back(r);
    usable_sums.push_back(&sum.values);
  }
  const std::vector<float> norms2 = squared_lengths(usable_sums);
  std::vector<Centroid> out;
  out.reserve(usable.size());
  for (size_t u = 0; u < usable.size(); ++u) {
    const size_t r = usable[u];
    if (auto unit = unit_of_sum(std::move(sums[r].values), norms2[u]))
      out.push_back({people[r].id, std::move(*unit), &people[r]});
  }
  return out;
}

// The centroids by the sorted reading, for tables whose order does not give it.
core::Result<std::vector<Centroid>> sorted_centroids(storage::Connection& conn, const VoiceprintKey& key,
                                                     const std::vector<Person>& people) {
  std::unordered_map<std::string_view, const Person*> person_of;
  for (const Person& p : people) person_of.emplace(p.id, &p);
  const auto enrolled = TRY(read_enrolled_sorted(conn, key));
  std::vector<Centroid> out;
  for (const auto& [id, prints] : enrolled.speakers) {
    const auto person = person_of.find(id);
    if (person == person_of.end()) continue;
    if (auto c = centroid_of(id, prints, enrolled.values)) {
      c->person = person->second;
      out.push_back(std::move(*c));
    }
  }
  return out;
}

}  // namespace

core::Result<std::vector<SpeakerMatch>> match_speakers_to_voiceprints(
    storage::Connection& conn, const VoiceprintKey& key, const std::vector<RecordingSpeakerEmbedding>& speakers) {
  // One read transaction for the three tables, unless the caller has one open.
  std::optional<storage::Transaction> reading;
  if (!conn.in_transaction()) reading.emplace(TRY(storage::Transaction::begin(conn, storage::Transaction::Mode::Deferred)));
  const std::vector<Person> people = TRY(read_people(conn));
  std::vector<Centroid> centroids;
  if (auto streamed = TRY(stream_centroids(conn, key, people)))
    centroids = std::move(*streamed);
  else
    centroids = TRY(sorted_centroids(conn, key, people));
  if (reading) TRY(reading->commit());
  if (speakers.empty()) return std::vector<SpeakerMatch>();

  std::vector<std::vector<Candidate>> candidates(speakers.size());
  for (size_t r = 0; r < speakers.size(); ++r) {
    const std::vector<float> unit = TRY(unit_of(speakers[r].values));
    candidates[r].reserve(centroids.size());
    for (const Centroid& c : centroids) candidates[r].push_back({&c, score_of(unit, c.unit)});
    // Best first; equal scores keep the centroids' order, which their place in `centroids` is.
    std::sort(candidates[r].begin(), candidates[r].end(), [](const Candidate& a, const Candidate& b) {
      const auto order = std::strong_order(a.score, b.score);
      if (order != std::strong_ordering::equal) return order == std::strong_ordering::greater;
      return std::less<const Centroid*>()(a.centroid, b.centroid);
    });
  }

  // One column per centroid (each is one speaker), in the order the candidate lists first name
  // them; a centroid is known by its place in `centroids`.
  auto index_of = [&centroids](const Candidate& c) { return static_cast<size_t>(c.centroid - centroids.data()); };
  std::vector<const Centroid*> columns;
  std::vector<size_t> column_of(centroids.size(), SIZE_MAX);
  for (const auto& list : candidates)
    for (const Candidate& c : list)
      if (size_t& column = column_of[index_of(c)]; column == SIZE_MAX) {
        column = columns.size();
        columns.push_back(c.centroid);
      }

  std::vector<std::optional<Candidate>> recognised(speakers.size());
  if (!columns.empty()) {
    std::vector<std::vector<double>> matrix(speakers.size(), std::vector<double>(columns.size(), kEmptyCell));
    for (size_t r = 0; r < speakers.size(); ++r) {
      if (candidates[r].empty()) continue;
      const float best = candidates[r][0].score;
      const float runner_up = candidates[r].size() > 1 ? candidates[r][1].score : -1.0f;
      if (best >= kMinRecognitionScore && best - runner_up >= kMinMargin)
        matrix[r][column_of[index_of(candidates[r][0])]] = static_cast<double>(best);
    }
    // Columns that no row can be recognised as are identical (all empty); beyond one per row they
    // change nothing but the solver's cost, which grows with the cube of the larger side.
    std::vector<size_t> kept;
    size_t empty_kept = 0;
    for (size_t c = 0; c < columns.size(); ++c) {
      bool live = false;
      for (const auto& row : matrix) live = live || row[c] > kEmptyCell;
      if (live || empty_kept < speakers.size()) kept.push_back(c);
      if (!live && empty_kept < speakers.size()) ++empty_kept;
    }
    std::vector<std::vector<double>> reduced(speakers.size(), std::vector<double>(kept.size()));
    for (size_t r = 0; r < speakers.size(); ++r)
      for (size_t k = 0; k < kept.size(); ++k) reduced[r][k] = matrix[r][kept[k]];
    const auto assigned = assignment::solve_min_cost_assignment(reduced);
    for (size_t r = 0; r < speakers.size(); ++r) {
      if (!assigned[r] || !(reduced[r][*assigned[r]] > kEmptyCell)) continue;
      const Centroid* chosen = columns[kept[*assigned[r]]];
      for (const Candidate& c : candidates[r])
        if (c.centroid == chosen) {
          recognised[r] = c;
          break;
        }
    }
  }
  std::vector<bool> recognised_as(centroids.size(), false);
  for (const auto& r : recognised)
    if (r) recognised_as[index_of(*r)] = true;

  std::vector<SpeakerMatch> out;
  out.reserve(speakers.size());
  for (size_t r = 0; r < speakers.size(); ++r) {
    SpeakerMatch m;
    m.local_speaker = speakers[r].speaker;
    m.label = default_speaker_label(speakers[r].speaker);
    if (candidates[r].size() >= 2) m.runner_up_score = candidates[r][1].score;
    if (recognised[r]) {
      const Person& s = *recognised[r]->centroid->person;
      m.speaker_id = s.id;
      if (s.use_name) m.display_name = s.name;
      m.status = "enrolled";
      m.source = "automatic-match";
      m.score = recognised[r]->score;
    } else {
      m.status = "unrecognized";
      m.source = "recording-local";
      for (const Candidate& c : candidates[r]) {
        if (recognised_as[index_of(c)]) continue;
        if (c.score >= kMinSuggestionScore) {
          m.suggested_name = c.centroid->person->name;
          m.suggested_score = c.score;
        }
        break;
      }
    }
    out.push_back(std::move(m));
  }
  return out;
}

core::json::Ordered speaker_match_json(const SpeakerMatch& m) {
  using core::json::Ordered;
  auto text = [](const std::optional<std::string>& v) { return v ? Ordered(*v) : Ordered(); };
  auto number = [](const std::optional<float>& v) { return v ? Ordered(static_cast<double>(*v)) : Ordered(); };
  Ordered out = Ordered::object();
  out["localSpeaker"] = m.local_speaker;
  out["speakerId"] = text(m.speaker_id);
  out["label"] = m.label;
  out["displayName"] = text(m.display_name);
  out["status"] = m.status;
  out["score"] = number(m.score);
  out["runnerUpScore"] = number(m.runner_up_score);
  out["suggestedName"] = text(m.suggested_name);
  out["suggestedScore"] = number(m.suggested_score);
  out["source"] = m.source;
  return out;
}

}  // namespace speaker_identity
