#include "workspace_database/memo_list_views.h"

#include <array>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "core/json_reader.h"
#include "core/parallel.h"
#include "core/written_json.h"

#include "workspace_database/canonical_text.h"
#include "workspace_database/memo_store.h"
#include "workspace_database/neighbour_hooks.h"

namespace storage {
namespace {

namespace hooks = workspace_database::hooks;

// Below this many rows a second thread costs more than it saves.
constexpr size_t kRowsPerParseThread = 256;
// Building a list view costs about twice reading its row, so three builders keep pace with the
// reading thread; more would only take its core from it on a loaded machine.
constexpr size_t kListBuilders = 3;

std::optional<std::string> optional_text(const Statement& stmt, int column) {
  if (stmt.is_null(column)) return std::nullopt;
  return stmt.text(column);
}

// The texts of a JSON array of texts, read without building a tree; anything else is no list.
std::vector<std::string> speaker_ids_from(std::string_view text) {
  core::json::Reader reader(text);
  std::vector<std::string> ids;
  if (!reader.begin_array("a sequence")) return {};
  while (true) {
    auto more = reader.next_element();
    if (!more) return {};
    if (!*more) break;
    auto next = reader.peek();
    if (!next || *next != '"') return {};
    auto id = reader.string();
    if (!id) return {};
    ids.push_back(std::move(*id));
  }
  if (!reader.end()) return {};
  return ids;
}

// memo_id -> number of summary documents. A workspace whose summary tables were never created has
// no summaries.
core::Result<std::unordered_map<std::string, int64_t>> summary_counts(Connection& conn) {
  std::unordered_map<std::string, int64_t> counts;
  if (!TRY(table_exists(conn, "summary_documents"))) return counts;
  Statement stmt = TRY(conn.prepare_cached("SELECT memo_id, COUNT(*) FROM summary_documents GROUP BY memo_id"));
  while (TRY(stmt.step())) {
    if (stmt.column_type(0) == ColumnType::Text) counts[stmt.text(0)] = stmt.int64(1);
  }
  return counts;
}

// Texts copied out of the statement's rows, laid end to end in a few large blocks that stay where
// they are, so a view into them holds while the arena lives. Cleared, it keeps its blocks for the
// next rows: a long list reuses a few warm blocks instead of asking for fresh memory per row.
class TextArena {
 public:
  std::string_view keep(std::string_view text) {
    if (text.empty()) return {};
    if (text.size() > kBlockBytes / 4) return put(add_block(text.size()), text);  // a block of its own
    while (at_ < blocks_.size() && blocks_[at_].size - blocks_[at_].used < text.size()) ++at_;
    if (at_ == blocks_.size()) add_block(kBlockBytes);
    return put(blocks_[at_], text);
  }
  void clear() {
    for (Block& b : blocks_) b.used = 0;
    at_ = 0;
  }

 private:
  static constexpr size_t kBlockBytes = 256 * 1024;
  struct Block {
    std::unique_ptr<char[]> data;
    size_t size = 0, used = 0;
  };
  Block& add_block(size_t size) {
    return blocks_.emplace_back(Block{std::make_unique_for_overwrite<char[]>(size), size, 0});
  }
  static std::string_view put(Block& b, std::string_view text) {
    char* at = b.data.get() + b.used;
    std::memcpy(at, text.data(), text.size());
    b.used += text.size();
    return {at, text.size()};
  }
  std::vector<Block> blocks_;
  size_t at_ = 0;
};

// The text a canonical string value holds. Without a backslash the bytes between the quotes are
// the text itself.
std::string canonical_string(std::string_view value) {
  if (value.find('\\') == std::string_view::npos) return std::string(value.substr(1, value.size() - 2));
  auto parsed = parse_stored_json(value);
  auto text = parsed ? core::json::as_string(*parsed) : std::nullopt;
  return text ? std::string(*text) : std::string();
}

// memo_id -> its translation records (heavy members removed), newest row first. A record in our
// writer's compact form (see compact_object_members) is taken apart without the database, at a
// fraction of the cost of its JSON functions, and on a thread of its own while the memo rows are
// read; any other text is left to those functions, so that what they refuse stays out. The
// builders of the views wait for the lot.
class TranslationRecords {
 public:
  using Map = std::unordered_map<std::string, std::vector<Value>>;

  // Reads the payloads; on the connection's thread.
  core::Status read(Connection& conn) {
    Statement stmt =
        TRY(conn.prepare_cached("SELECT rowid, payload FROM records WHERE kind = 'translation' ORDER BY rowid DESC"));
    while (TRY(stmt.step())) {
      Row& row = rows_.emplace_back();
      row.rowid = stmt.int64(0);
      if (stmt.column_type(1) == ColumnType::Text) {
        row.text = texts_.keep(stmt.text_view(1));
      } else {
        row.needs_db = true;
      }
    }
    return {};
  }

  // Takes apart the payloads in the compact form; on any thread, once.
  void take_apart() noexcept {
    bool needs_db = false;
    try {
      std::vector<workspace_database::CanonicalMember> members;
      std::string light;
      for (Row& row : rows_) {
        if (row.needs_db || !workspace_database::compact_object_members(row.text, members)) {
          row.needs_db = needs_db = true;
          continue;
        }
        light.assign(1, '{');
        for (const auto& member : members) {
          if (member.key == "memo_id" && member.value.front() == '"') row.memo_id = canonical_string(member.value);
          if (heavy_member(member.key)) continue;
          if (light.size() > 1) light.push_back(',');
          light.push_back('"');
          light.append(member.key);
          light += "\":";
          light.append(member.value);
        }
        light.push_back('}');
        if (row.memo_id) row.payload = parse_json_lenient(light);
      }
    } catch (...) {
      // No memory for it: the database reads them all.
      for (Row& row : rows_) row = Row{row.rowid, row.text, {}, {}, true};
      needs_db = true;
    }
    {
      std::lock_guard lock(mutex_);
      if (state_ == State::Pending) state_ = needs_db ? State::NeedsDb : State::Ready;
      if (state_ == State::Ready) gather();
    }
    changed_.notify_all();
  }

  // Reads what only the database can and makes the records ready; on the connection's thread.
  core::Status finish(Connection& conn) {
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return state_ != State::Pending; });
      if (state_ != State::NeedsDb) return {};
    }
    for (Row& row : rows_) {
      if (!row.needs_db) continue;
      Statement one = TRY(conn.prepare_cached(
          "SELECT CASE WHEN json_type(payload, '$.memo_id') = 'text' THEN json_extract(payload, '$.memo_id') END, "
          "json_remove( payload, '$.segments', '$.source_snapshot', '$.work_checkpoint', '$.previous', '$.text' ) "
          "FROM records WHERE rowid = ?1 AND json_valid(payload)"));
      TRY(one.bind_int64(1, row.rowid));
      if (!TRY(one.step()) || one.is_null(0)) continue;
      row.memo_id = one.text(0);
      row.payload = parse_json_lenient(one.text_view(1));
    }
    {
      std::lock_guard lock(mutex_);
      if (state_ == State::NeedsDb) {
        state_ = State::Ready;
        gather();
      }
    }
    changed_.notify_all();
    return {};
  }

  // Lets every waiter go on with no records, for a list that ends early.
  void abandon() {
    {
      std::lock_guard lock(mutex_);
      if (state_ != State::Ready) state_ = State::Abandoned;
    }
    changed_.notify_all();
  }

  // The records by memo, once they are ready (none for an abandoned list); on any thread.
  const Map& wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return state_ == State::Ready || state_ == State::Abandoned; });
    return map_;
  }

 private:
  enum class State : char { Pending, NeedsDb, Ready, Abandoned };
  struct Row {
    int64_t rowid = 0;
    std::string_view text;
    std::optional<std::string> memo_id;
    std::optional<Value> payload;
    bool needs_db = false;
  };

  // The members a list leaves out of a translation record: the long ones.
  static bool heavy_member(std::string_view key) {
    return key == "segments" || key == "source_snapshot" || key == "work_checkpoint" || key == "previous" ||
           key == "text";
  }

  // Builds the map in row order; under the lock.
  void gather() {
    for (Row& row : rows_)
      if (row.memo_id && row.payload) map_[*row.memo_id].push_back(std::move(*row.payload));
  }

  TextArena texts_;
  std::vector<Row> rows_;
  std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::Pending;
  Map map_;
};

// Reads one optional JSON text from the memo's body row; no row, NULL or bad JSON give nothing.
core::Result<std::optional<Value>> body_json_query(Connection& conn, std::string_view sql, const std::string& id) {
  Statement stmt = TRY(conn.prepare(sql));
  TRY(stmt.bind_text(1, id));
  if (!TRY(stmt.step()) || stmt.is_null(0)) return std::optional<Value>();
  return parse_json_lenient(stmt.text_view(0));
}

// Whether the projected timing of the memo is current, reading as little of the body as possible.
core::Result<bool> projected_timing_is_current(const workspace_database::NeighbourHooks& h, Connection& conn,
                                               const Value& view, const std::string& id) {
  std::optional<Value> provenance = TRY(body_json_query(
      conn,
      "SELECT CASE WHEN json_type(body_json, '$.provenance') = 'object' THEN json_extract(body_json, '$.provenance') "
      "END FROM memo_bodies WHERE memo_id = ?1",
      id));
  using core::json::member;
  if (provenance && member(member(*provenance, "transcript_timing"), "contract") == "cloud-audio-v1") {
    std::optional<Value> body = TRY(body_json_query(conn, "SELECT body_json FROM memo_bodies WHERE memo_id = ?1", id));
    return hooks::projected_timing_current(h, merge_memo_parts(view, std::move(body), /*keep_meta=*/false));
  }
  Value probe = {{"id", member(view, "id")},
                 {"source_path", member(view, "source_path")},
                 {"audio_normalization", member(view, "audio_normalization")}};
  if (provenance) probe["provenance"] = std::move(*provenance);
  return hooks::projected_timing_current(h, probe);
}

bool hidden(const Value& meta) {
  using core::json::member;
  const Value& silence = member(member(meta, "recorder_silence"), "state");
  const Value& intermediate = member(meta, "reconstruction_intermediate");
  return (silence.is_string() && silence.get_ref<const std::string&>() == "filtered") ||
         (intermediate.is_boolean() && intermediate.get<bool>());
}

// One row of `memo_meta` as the statement gave it, its texts in an arena beside it. Reading the
// rows is the one part of a list that must run on the connection's thread; `finish_row` parses the
// texts and may run anywhere.
struct ScannedRow {
  MemoListRow row;
  std::string id;  // the row's key, readable even when its meta part is not
  std::string_view meta_text;
  std::optional<std::string_view> speaker_text;
  std::optional<core::Error> damage;  // set by finish_row when the meta part does not read
};

struct ScannedRows {
  std::vector<ScannedRow> rows;
  TextArena texts;
};

constexpr const char* kMemoRowsSql =
    "SELECT meta_json, segment_count, speaker_ids_json, asr_profile, has_speaker_turns, timing_validation_stale, "
    "translation_source_hash, translation_source_hash_projected, id FROM memo_meta WHERE purging IS NOT 1 "
    "ORDER BY seq DESC";

void read_memo_row(const Statement& stmt, ScannedRow& scanned, TextArena& texts) {
  MemoListRow& row = scanned.row;
  scanned.meta_text = texts.keep(stmt.text_view(0));
  if (!stmt.is_null(1)) row.segment_count = stmt.int64(1);
  if (!stmt.is_null(2)) scanned.speaker_text = texts.keep(stmt.text_view(2));
  row.asr_profile = optional_text(stmt, 3);
  if (!stmt.is_null(4)) row.has_speaker_turns = stmt.int64(4) != 0;
  row.timing_validation_stale = !stmt.is_null(5) && stmt.int64(5) != 0;
  row.translation_source_hash = optional_text(stmt, 6);
  row.translation_source_hash_projected = optional_text(stmt, 7);
  scanned.id = stmt.text(8);
}

core::Result<std::unique_ptr<ScannedRows>> scan_memo_rows(Connection& conn) {
  Statement stmt = TRY(conn.prepare_cached(kMemoRowsSql));
  auto scanned = std::make_unique<ScannedRows>();
  while (TRY(stmt.step())) read_memo_row(stmt, scanned->rows.emplace_back(), scanned->texts);
  return scanned;
}

// Parses the row's texts and lets them go.
void finish_row(ScannedRow& s) {
  auto meta = parse_stored_json(s.meta_text);
  if (meta) {
    s.row.meta = std::move(*meta);
  } else {
    s.damage = std::move(meta.error());
  }
  if (s.speaker_text) s.row.speaker_ids = speaker_ids_from(*s.speaker_text);
  s.meta_text = {};
  s.speaker_text.reset();
}

// A member's value read from canonical text; null when absent.
Value canonical_member(const std::vector<workspace_database::CanonicalMember>& members, std::string_view key) {
  for (const auto& member : members)
    if (member.key == key) return parse_stored_json(member.value).value_or(Value());
  return Value();
}

// The members the list view itself reads, found in one pass over a canonical object.
struct ListedMembers {
  std::optional<std::string_view> id, silence, intermediate;
};

ListedMembers listed_members(const std::vector<workspace_database::CanonicalMember>& members) {
  ListedMembers out;
  for (const auto& member : members) {
    if (member.key == "id") {
      out.id = member.value;
    } else if (member.key == "recorder_silence") {
      out.silence = member.value;
    } else if (member.key == "reconstruction_intermediate") {
      out.intermediate = member.value;
    }
  }
  return out;
}

// The text a canonical value holds, or the empty text when it holds none.
std::string canonical_text_value(std::optional<std::string_view> value) {
  if (!value || value->size() < 2 || value->front() != '"') return {};
  return canonical_string(*value);
}

// What the list shows for a memo whose meta part does not read: its key, the reader's error and the
// view mark; the caller adds the members that come from the row's own columns.
Value damaged_view(const ScannedRow& s) {
  return Value{{"id", s.id}, {"damaged", true}, {"damage", s.damage ? s.damage->message : std::string()},
               {"list_view", true}};
}

}  // namespace

core::Result<std::vector<MemoListRow>> list_memo_rows(Connection& conn) {
  return list_memo_rows_where(conn, {}, nullptr);
}

core::Result<std::vector<MemoListRow>> list_memo_rows_where(Connection& conn, std::string_view member,
                                                            const std::function<bool(const Value&)>& keep) {
  const std::unique_ptr<ScannedRows> read = TRY(scan_memo_rows(conn));
  std::vector<ScannedRow>& scanned = read->rows;
  enum class Kept : char { No, Yes };
  std::vector<Kept> kept(scanned.size(), Kept::Yes);
  // Parsing the meta parts is most of a long list's time, and each is independent of the others.
  // A canonical meta part whose member fails the test is passed over without being parsed.
  core::parallel_ranges(scanned.size(), kRowsPerParseThread, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      if (keep) {
        if (auto members = workspace_database::canonical_object_members(scanned[i].meta_text)) {
          if (!keep(canonical_member(*members, member))) {
            kept[i] = Kept::No;
            continue;
          }
        }
      }
      finish_row(scanned[i]);
      if (keep && !scanned[i].damage && !keep(core::json::member(scanned[i].row.meta, member))) kept[i] = Kept::No;
    }
  });
  std::vector<MemoListRow> rows;
  rows.reserve(scanned.size());
  for (size_t i = 0; i < scanned.size(); ++i) {
    ScannedRow& s = scanned[i];
    if (kept[i] == Kept::No) continue;
    if (s.damage) {
      journal_unreadable_memo(s.id);
      continue;
    }
    rows.push_back(std::move(s.row));
  }
  return rows;
}

namespace {

// A memo whose stored meta part is canonical (see canonical_text.h) never becomes a tree: the few
// members the list looks at are read from its text, and the list members are spliced in. Every
// other memo takes the tree way and is written out as soon as it is complete; one that needs its
// body or a hook that works on trees is finished on the connection's thread at the end.
// The members the list sets, in key order, for a memo of id `id`.
std::vector<std::pair<std::string_view, Value>> list_members(MemoListRow& row, const std::string& id,
                                                             const std::unordered_map<std::string, int64_t>& summaries) {
  auto count = summaries.find(id);
  std::vector<std::pair<std::string_view, Value>> m;
  m.reserve(8);
  m.emplace_back("asr_profile", row.asr_profile ? Value(*row.asr_profile) : Value(nullptr));
  m.emplace_back("has_speaker_turns", row.has_speaker_turns ? Value(*row.has_speaker_turns) : Value(nullptr));
  m.emplace_back("list_view", true);
  m.emplace_back("segment_count", row.segment_count.value_or(0));
  m.emplace_back("speaker_ids", Value(std::move(row.speaker_ids)));
  m.emplace_back("summary_count", count == summaries.end() ? 0 : count->second);
  m.emplace_back("timing_validation_stale", row.timing_validation_stale);
  return m;
}

// The members the list sets on a canonical meta part, each as the text `write_compact` gives for
// the value `list_members` holds, in key order. The texts live in `scratch`, reused from memo to
// memo.
class SetTexts {
 public:
  static constexpr size_t kCount = 8;
  struct Member {
    std::string_view key;
    size_t begin = 0, end = 0;
  };

  void fill(const ScannedRow& s, const std::string& id, const std::unordered_map<std::string, int64_t>& summaries,
            const Value& artifacts) {
    const MemoListRow& row = s.row;
    scratch_.clear();
    size_t n = 0;
    const auto next = [&](std::string_view key) {
      members_[n] = Member{key, scratch_.size(), 0};
      return n++;
    };
    const auto done = [&](size_t i) { members_[i].end = scratch_.size(); };
    const auto boolean = [&](std::optional<bool> b) { scratch_ += !b ? "null" : *b ? "true" : "false"; };
    const auto integer = [&](int64_t v) {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v);
      scratch_.append(buf, r.ptr);
    };

    size_t i = next("asr_profile");
    if (row.asr_profile) {
      core::json::append_quoted(scratch_, *row.asr_profile);
    } else {
      scratch_ += "null";
    }
    done(i);
    i = next("has_speaker_turns");
    boolean(row.has_speaker_turns);
    done(i);
    i = next("list_view");
    boolean(true);
    done(i);
    i = next("segment_count");
    integer(row.segment_count.value_or(0));
    done(i);
    i = next("speaker_ids");
    if (s.speaker_text && workspace_database::canonical_text_array(*s.speaker_text)) {
      scratch_.append(*s.speaker_text);  // already the writer's bytes
    } else {
      core::json::append_compact(scratch_, Value(s.speaker_text ? speaker_ids_from(*s.speaker_text)
                                                                : std::vector<std::string>()));
    }
    done(i);
    i = next("summary_count");
    auto count = summaries.find(id);
    integer(count == summaries.end() ? 0 : count->second);
    done(i);
    i = next("timing_validation_stale");
    boolean(row.timing_validation_stale);
    done(i);
    i = next("translation_artifacts");
    core::json::append_compact(scratch_, artifacts);
    done(i);
  }

  // About how many bytes these members add to a view.
  size_t bytes() const { return scratch_.size() + 192; }

  // Appends the canonical meta text with these members replacing or joining its own: the bytes
  // `write_compact` gives for the tree with them set.
  void append_spliced(std::string& out, const std::vector<workspace_database::CanonicalMember>& members) const {
    const size_t first = out.size() + 1;
    out.push_back('{');
    size_t k = 0;
    auto put_set = [&](size_t index) {
      if (out.size() > first) out.push_back(',');
      out.push_back('"');
      out.append(members_[index].key);  // our own keys: nothing to escape
      out += "\":";
      out.append(scratch_, members_[index].begin, members_[index].end - members_[index].begin);
    };
    for (const auto& member : members) {
      while (k < kCount && members_[k].key < member.key) put_set(k++);
      if (k < kCount && members_[k].key == member.key) {
        put_set(k++);
        continue;
      }
      if (out.size() > first) out.push_back(',');
      out.push_back('"');
      out.append(member.key);
      out += "\":";
      out.append(member.value);
    }
    while (k < kCount) put_set(k++);
    out.push_back('}');
  }

 private:
  std::string scratch_;
  std::array<Member, kCount> members_;
};

}  // namespace

namespace {

// The rows of a list read so far, handed from the reading thread to the builders a batch at a
// time. A batch's views sit beside its rows, so nothing is shared while it is built.
enum class Step : char { Done, NeedsBody, Damaged };

// A view left for the connection's thread: the item it fills (a damaged one is written already and
// only journaled there, in list order).
struct LaterView {
  size_t item;
  Step step;
  Value view;
  std::string id;
  std::optional<std::string> source_hash, projected_hash;  // the row's, for a view that needs its body
};

template <class Views>
struct RowBatch {
  std::unique_ptr<ScannedRows> input;  // handed back for the next rows once the views are built
  Views views;                         // the listed rows' views, in row order
  std::vector<char> marked;            // by view, when the caller asked
  std::vector<LaterView> later;
};

// The views each in a text of its own, for a caller that wants them so: written there at once
// rather than copied out of shared buffers afterwards. The calls are those of WrittenItems.
class SeparateTexts {
 public:
  std::string& begin_item() { return texts_.emplace_back(); }
  void end_item() {}
  void add(std::string_view text) { texts_.emplace_back(text); }
  void reserve(size_t) {}
  void replace(size_t i, std::string_view text) { texts_[i] = std::string(text); }
  void append(SeparateTexts&& later) {
    texts_.reserve(texts_.size() + later.texts_.size());
    for (std::string& text : later.texts_) texts_.push_back(std::move(text));
    later.texts_.clear();
  }
  size_t size() const { return texts_.size(); }
  std::vector<std::string> take() && { return std::move(texts_); }

 private:
  std::vector<std::string> texts_;
};

// Begins a view about `bytes` long.
std::string& begin_view(core::json::WrittenItems& views, size_t) { return views.begin_item(); }
std::string& begin_view(SeparateTexts& views, size_t bytes) {
  std::string& text = views.begin_item();
  text.reserve(bytes);
  return text;
}

// Hands out full batches to whichever thread asks first until the reading is over and every batch
// is taken, and keeps the rows of built batches for the reading thread to fill again.
template <class RowBatch>
class BatchQueue {
 public:
  void publish(RowBatch* batch) {
    {
      std::lock_guard lock(mutex_);
      pending_.push_back(batch);
    }
    ready_.notify_one();
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }
  // The next batch to build; nullptr once the queue is closed and empty.
  RowBatch* take() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return next_ < pending_.size() || closed_; });
    return next_ < pending_.size() ? pending_[next_++] : nullptr;
  }
  // Rows to read into: emptied ones of a built batch when there are any.
  std::unique_ptr<ScannedRows> rows() {
    std::unique_lock lock(mutex_);
    if (spare_.empty()) {
      lock.unlock();
      auto fresh = std::make_unique<ScannedRows>();
      fresh->rows.reserve(kRowsPerParseThread);
      return fresh;
    }
    auto rows = std::move(spare_.back());
    spare_.pop_back();
    return rows;
  }
  void give_back(std::unique_ptr<ScannedRows> rows) {
    rows->rows.clear();
    rows->texts.clear();
    std::lock_guard lock(mutex_);
    spare_.push_back(std::move(rows));
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<RowBatch*> pending_;
  std::vector<std::unique_ptr<ScannedRows>> spare_;
  size_t next_ = 0;
  bool closed_ = false;
};

}  // namespace

namespace {

// The views of list_memo_view_items, and with `mark` whether it holds for each.
template <class Views>
core::Result<std::pair<Views, std::vector<char>>> list_views(Connection& conn, bool include_hidden,
                                                             const ViewMark& mark) {
  using Batch = RowBatch<Views>;
  // The side tables are small and read first, so building the views can begin with the first rows.
  const auto summaries = TRY(summary_counts(conn));
  TranslationRecords translations;
  TRY(translations.read(conn));
  const auto h = workspace_database::neighbour_hooks();
  static const std::vector<Value> kNoRecords;
  const auto records_in = [](const TranslationRecords::Map& map, const std::string& id) -> const std::vector<Value>& {
    auto found = map.find(id);
    return found == map.end() ? kNoRecords : found->second;
  };

  // Everything but the reads through the connection is pure per memo, parsing and building in one
  // pass, each batch writing its views into a buffer of its own. A memo whose translation hash
  // depends on its projected timing has its body read, and a hook that works on trees needs the
  // connection too, so those are finished on this thread afterwards. A damaged memo is listed
  // whatever the filter, since whether it is hidden cannot be read.
  const bool text_form = !h->attach_integrity;
  const auto build = [&](Batch& batch) {
    const TranslationRecords::Map& translated = translations.wait();
    const auto records_of = [&](const std::string& id) -> const std::vector<Value>& { return records_in(translated, id); };
    std::vector<ScannedRow>& rows = batch.input->rows;
    size_t bytes = 0;
    for (const ScannedRow& r : rows) bytes += r.meta_text.size() + 256;
    batch.views.reserve(bytes);
    std::vector<workspace_database::CanonicalMember> members;
    SetTexts set;
    // Asks the caller's question of the view just written, while its text is at hand.
    const auto written = [&](std::string& out, size_t from) {
      if (mark) batch.marked.push_back(mark(std::string_view(out).substr(from)) ? 1 : 0);
    };
    for (size_t i = 0; i < rows.size(); ++i) {
      MemoListRow& row = rows[i].row;
      if (text_form && workspace_database::canonical_object_members(rows[i].meta_text, members)) {
        const ListedMembers read = listed_members(members);
        if (!include_hidden && (read.silence || read.intermediate)) {
          Value probe = Value::object();
          if (read.silence) probe["recorder_silence"] = parse_stored_json(*read.silence).value_or(Value());
          if (read.intermediate)
            probe["reconstruction_intermediate"] = parse_stored_json(*read.intermediate).value_or(Value());
          if (hidden(probe)) continue;
        }
        const std::string memo_id = canonical_text_value(read.id);
        const std::vector<Value>& records = records_of(memo_id);
        if (records.empty() || !row.translation_source_hash_projected) {
          set.fill(rows[i], memo_id, summaries, hooks::artifact_summaries(*h, records, row.translation_source_hash));
          std::string& out = begin_view(batch.views, rows[i].meta_text.size() + set.bytes());
          const size_t from = out.size();
          set.append_spliced(out, members);
          written(out, from);
          batch.views.end_item();
          continue;
        }
      }
      finish_row(rows[i]);
      Value view;
      std::string id;
      if (rows[i].damage) {
        id = rows[i].id;
        view = damaged_view(rows[i]);
      } else {
        if (!include_hidden && hidden(row.meta)) continue;
        id = workspace_database::record_id_of(row);
        view = std::move(row.meta);
        if (!view.is_object()) view = Value::object();
      }
      for (auto& [name, value] : list_members(row, id, summaries)) view[std::string(name)] = std::move(value);

      const std::vector<Value>& records = records_of(id);
      Step step = rows[i].damage ? Step::Damaged : Step::Done;
      if (!rows[i].damage && !records.empty() && row.translation_source_hash_projected) {
        step = Step::NeedsBody;
      } else {
        view["translation_artifacts"] = hooks::artifact_summaries(*h, records, row.translation_source_hash);
      }
      const size_t item = batch.views.size();
      if (step == Step::Damaged || (step == Step::Done && !h->attach_integrity)) {
        std::string& out = batch.views.begin_item();
        const size_t from = out.size();
        core::json::append_compact(out, view);
        written(out, from);
        batch.views.end_item();
        if (step == Step::Damaged) batch.later.push_back(LaterView{item, step, Value(), std::move(id), {}, {}});
        continue;
      }
      batch.views.add("null");  // filled in on the connection's thread
      if (mark) batch.marked.push_back(0);
      batch.later.push_back(LaterView{item, step, std::move(view), std::move(id), row.translation_source_hash,
                                      row.translation_source_hash_projected});
    }
  };

  // The rows are read on this thread and built on helpers while the reading goes on; a helper
  // starts with each full batch until the machine's share is reached, so a short list starts none.
  // When the reading is over this thread builds what is left too. The rows of a built batch go
  // back to the reading thread to be filled again, there rather than here emptied: the reading is
  // what the whole list waits for.
  std::vector<std::unique_ptr<Batch>> batches;
  {
    // Taken apart while the rows are read, and joined before the records go on every way out.
    std::jthread splitter;
    try {
      splitter = std::jthread([&translations] { translations.take_apart(); });
    } catch (const std::system_error&) {
      translations.take_apart();
    }
    BatchQueue<Batch> queue;
    std::mutex error_mutex;
    std::exception_ptr build_error;
    const auto build_taken = [&] {
      while (Batch* batch = queue.take()) {
        try {
          build(*batch);
          queue.give_back(std::move(batch->input));
        } catch (...) {
          std::lock_guard lock(error_mutex);
          if (!build_error) build_error = std::current_exception();
        }
      }
    };
    const size_t max_helpers = core::parallel_share_count(SIZE_MAX, 1, kListBuilders + 1) - 1;
    std::vector<std::jthread> helpers;
    // Declared after the helpers, so that on every way out it closes the queue and lets the
    // builders go on before they are joined.
    struct Closer {
      BatchQueue<Batch>& q;
      TranslationRecords& t;
      ~Closer() {
        q.close();
        t.abandon();
      }
    } closer{queue, translations};

    Statement stmt = TRY(conn.prepare_cached(kMemoRowsSql));
    auto batch = std::make_unique<Batch>();
    batch->input = queue.rows();
    const auto hand_on = [&] {
      queue.publish(batch.get());
      batches.push_back(std::move(batch));
      if (helpers.size() < max_helpers) {
        try {
          helpers.emplace_back(build_taken);
        } catch (const std::system_error&) {
          // no thread to be had: the batches wait for this thread
        }
      }
    };
    while (TRY(stmt.step())) {
      read_memo_row(stmt, batch->input->rows.emplace_back(), batch->input->texts);
      if (batch->input->rows.size() == kRowsPerParseThread) {
        hand_on();
        batch = std::make_unique<Batch>();
        batch->input = queue.rows();
      }
    }
    if (!batch->input->rows.empty()) {
      queue.publish(batch.get());
      batches.push_back(std::move(batch));
    }
    TRY(translations.finish(conn));
    queue.close();
    build_taken();
    for (auto& helper : helpers) helper.join();
    if (build_error) std::rethrow_exception(build_error);
  }

  std::pair<Views, std::vector<char>> out;
  for (auto& batch : batches) {
    for (LaterView& later : batch->later) {
      if (later.step == Step::Damaged) {
        journal_unreadable_memo(later.id);
        continue;
      }
      Value& view = later.view;
      if (later.step == Step::NeedsBody) {
        std::optional<std::string> source_hash = later.source_hash;
        if (TRY(projected_timing_is_current(*h, conn, view, later.id))) source_hash = later.projected_hash;
        view["translation_artifacts"] =
            hooks::artifact_summaries(*h, records_in(translations.wait(), later.id), source_hash);
      }
      TRY(hooks::attach_integrity(*h, conn, view));
      const std::string text = core::json::write_compact(view);
      if (mark) batch->marked[later.item] = mark(text) ? 1 : 0;
      batch->views.replace(later.item, text);
      view = Value();
    }
    out.first.append(std::move(batch->views));
    out.second.insert(out.second.end(), batch->marked.begin(), batch->marked.end());
    batch.reset();
  }
  return out;
}

}  // namespace

core::Result<core::json::WrittenItems> list_memo_view_items(Connection& conn, bool include_hidden) {
  return std::move(TRY(list_views<core::json::WrittenItems>(conn, include_hidden, nullptr)).first);
}

core::Result<MarkedViewItems> list_memo_view_items(Connection& conn, bool include_hidden, const ViewMark& mark) {
  auto [views, marked] = TRY(list_views<core::json::WrittenItems>(conn, include_hidden, mark));
  return MarkedViewItems{std::move(views), std::move(marked)};
}

core::Result<std::vector<core::json::WrittenJson>> list_memo_view_texts(Connection& conn, bool include_hidden) {
  std::vector<std::string> texts = std::move(TRY(list_views<SeparateTexts>(conn, include_hidden, nullptr)).first).take();
  std::vector<core::json::WrittenJson> out;
  out.reserve(texts.size());
  for (std::string& text : texts) out.push_back(core::json::WrittenJson::assembled(std::move(text)));
  return out;
}

}  // namespace storage

namespace workspace_database {

std::string record_id_of(const MemoListRow& row) {
  auto id = core::json::as_string(core::json::member(row.meta, "id"));
  return id ? std::string(*id) : std::string();
}

}  // namespace workspace_database
