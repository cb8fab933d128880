#include "speaker_identity/voiceprint_matching.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <unordered_map>
#include <unordered_set>

#include "assignment/assignment.h"
#include "speaker_identity/speaker_names.h"
#include "speaker_identity/speaker_store.h"
#include "speaker_identity/voiceprint_cipher.h"

namespace speaker_identity {

namespace {

constexpr double kEmptyCell = -1000000.0;

struct Centroid {
  std::string speaker_id;
  std::vector<float> unit;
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

core::Result<Enrolled> read_enrolled(storage::Connection& conn, const VoiceprintKey& key) {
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

std::optional<Centroid> centroid_of(const std::string& id, const std::vector<Voiceprint>& prints,
                                    const std::vector<float>& arena) {
  const size_t dim = prints.front().dim;
  if (dim == 0) return std::nullopt;
  std::vector<float> sum(dim, 0.0f);
  for (const Voiceprint& vp : prints) {
    if (vp.dim != dim) return std::nullopt;
    const float weight = static_cast<float>(std::clamp(vp.speech_seconds, 1.0, 30.0));
    const float* values = arena.data() + vp.offset;
    for (size_t i = 0; i < dim; ++i) sum[i] += values[i] * weight;
  }
  float norm2 = 0;
  for (float x : sum) norm2 += x * x;
  const float length = std::sqrt(norm2);
  if (!(length > 0) || !std::isfinite(length)) return std::nullopt;
  for (float& x : sum) x /= length;
  return Centroid{id, std::move(sum)};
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

float score_of(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size() || a.empty()) return -1.0f;
  // Eight running sums the compiler can keep in one vector register.
  float part[8] = {};
  size_t i = 0;
  for (; i + 8 <= a.size(); i += 8)
    for (size_t k = 0; k < 8; ++k) part[k] += a[i + k] * b[i + k];
  float dot = 0;
  for (float p : part) dot += p;
  for (; i < a.size(); ++i) dot += a[i] * b[i];
  return std::clamp(dot, -1.0f, 1.0f);
}

}  // namespace

core::Result<std::vector<SpeakerMatch>> match_speakers_to_voiceprints(
    storage::Connection& conn, const VoiceprintKey& key, const std::vector<RecordingSpeakerEmbedding>& speakers) {
  const auto enrolled = TRY(read_enrolled(conn, key));
  std::vector<Centroid> centroids;
  for (const auto& [id, prints] : enrolled.speakers)
    if (auto c = centroid_of(id, prints, enrolled.values)) centroids.push_back(std::move(*c));
  if (speakers.empty()) return std::vector<SpeakerMatch>();

  std::vector<std::vector<Candidate>> candidates(speakers.size());
  for (size_t r = 0; r < speakers.size(); ++r) {
    const std::vector<float> unit = TRY(unit_of(speakers[r].values));
    candidates[r].reserve(centroids.size());
    for (const Centroid& c : centroids) candidates[r].push_back({&c, score_of(unit, c.unit)});
    std::stable_sort(candidates[r].begin(), candidates[r].end(), [](const Candidate& a, const Candidate& b) {
      return std::strong_order(a.score, b.score) == std::strong_ordering::greater;
    });
  }

  std::vector<std::string> columns;
  std::unordered_map<std::string_view, size_t> column_of;  // views of the centroids' ids
  for (const auto& list : candidates)
    for (const Candidate& c : list)
      if (column_of.emplace(c.centroid->speaker_id, columns.size()).second) columns.push_back(c.centroid->speaker_id);

  std::vector<std::optional<std::pair<std::string, float>>> recognised(speakers.size());
  if (!columns.empty()) {
    std::vector<std::vector<double>> matrix(speakers.size(), std::vector<double>(columns.size(), kEmptyCell));
    for (size_t r = 0; r < speakers.size(); ++r) {
      if (candidates[r].empty()) continue;
      const float best = candidates[r][0].score;
      const float runner_up = candidates[r].size() > 1 ? candidates[r][1].score : -1.0f;
      if (best >= kMinRecognitionScore && best - runner_up >= kMinMargin)
        matrix[r][column_of.at(candidates[r][0].centroid->speaker_id)] = static_cast<double>(best);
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
      const std::string& id = columns[kept[*assigned[r]]];
      for (const Candidate& c : candidates[r])
        if (c.centroid->speaker_id == id) {
          recognised[r] = std::make_pair(id, c.score);
          break;
        }
    }
  }
  std::unordered_set<std::string> recognised_ids;
  for (const auto& r : recognised)
    if (r) recognised_ids.insert(r->first);

  std::vector<SpeakerMatch> out;
  out.reserve(speakers.size());
  for (size_t r = 0; r < speakers.size(); ++r) {
    SpeakerMatch m;
    m.local_speaker = speakers[r].speaker;
    m.label = default_speaker_label(speakers[r].speaker);
    if (candidates[r].size() >= 2) m.runner_up_score = candidates[r][1].score;
    if (recognised[r]) {
      const StoredSpeaker s = TRY(get_speaker(conn, recognised[r]->first));
      m.speaker_id = s.id;
      if (s.use_name) m.display_name = s.name;
      m.status = "enrolled";
      m.source = "automatic-match";
      m.score = recognised[r]->second;
    } else {
      m.status = "unrecognized";
      m.source = "recording-local";
      for (const Candidate& c : candidates[r]) {
        if (recognised_ids.contains(c.centroid->speaker_id)) continue;
        if (c.score >= kMinSuggestionScore) {
          const StoredSpeaker s = TRY(get_speaker(conn, c.centroid->speaker_id));
          m.suggested_name = s.name;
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
