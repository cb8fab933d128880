// The pure half of the memo store: which members are stored where, and the projected columns.
#include <array>
#include <string_view>
#include <unordered_set>

#include "workspace_database/memo_store.h"
#include "workspace_database/neighbour_hooks.h"

namespace storage {
namespace {

// `split_memo` moves these whole into the body, and `memo_has_body_keys` looks for the same names,
// so an added name changes both. `recording` and `processing_request` are not here because only
// pieces nested inside them move.
constexpr std::array<std::string_view, 8> kTopLevelBodyMembers = {
    "segments", "transcript_spans", "speaker_attribution_history", "provenance",
    "translations", "summary", "result", "mindmap"};

// `strip_derived_memo_fields` erases these from a memo. `memo_has_body_keys` counts them too, so a
// meta patch that adds one takes the full save in `update_memo_meta`.
constexpr std::array<std::string_view, 6> kDerivedMembers = {
    "summaries", "translation_artifacts", "selected_summary_id",
    "transcript_spans_current", "transcript_media_state", "speaker_label_locale"};

// Moves `name` from `from` into `to` when present.
void move_member(Value& from, Value& to, std::string_view name) {
  auto it = from.find(name);
  if (it == from.end()) return;
  to[std::string(name)] = std::move(*it);
  // The moved-from value would otherwise stay behind in `from` as a null member.
  from.erase(it);
}

// Nesting points of the merge, one level each.
enum class Level { Top, Recording, LiveTranscript, ProcessingRequest, Leaf };

// Gives the level to descend into, or nothing when the member is merged as one value. It has to
// mirror the nested moves in `split_memo`: were "recording" not a point here, a body holding only
// `{"live_transcript": {...}}` would replace the whole recording object of the meta part.
std::optional<Level> nesting_point(Level level, std::string_view name) {
  switch (level) {
    case Level::Top:
      if (name == "recording") return Level::Recording;
      if (name == "processing_request") return Level::ProcessingRequest;
      return std::nullopt;
    case Level::Recording:
      if (name == "live_transcript") return Level::LiveTranscript;
      return std::nullopt;
    case Level::LiveTranscript:
      if (name == "translation" || name == "cloud") return Level::Leaf;
      return std::nullopt;
    case Level::ProcessingRequest:
      if (name == "snapshot") return Level::Leaf;
      return std::nullopt;
    case Level::Leaf:
      return std::nullopt;
  }
  return std::nullopt;
}

// Puts the body's members back into `meta`, recursing at the nesting points. On a clash the body's
// value wins, unless `keep_meta` is set, and then the value already in `meta` stays.
void merge_level(Value& meta, Value&& body, Level level, bool keep_meta) {
  // nlohmann objects iterate in ascending key order.
  for (auto& [name, value] : body.items()) {
    if (auto next = nesting_point(level, name)) {
      auto it = meta.find(name);
      // A nested piece goes back only into an object that still exists. If `recording` has become
      // null in the meta part, the body's live transcript is dropped rather than bringing the
      // recording back.
      if (it != meta.end() && it->is_object() && value.is_object()) merge_level(*it, std::move(value), *next, keep_meta);
      continue;
    }
    if (keep_meta && meta.contains(name)) continue;
    meta[name] = std::move(value);
  }
}

// Walks object members only; nothing when any step is missing or not an object.
const Value* at_path(const Value& v, std::initializer_list<std::string_view> path) {
  const Value* cur = &v;
  for (std::string_view key : path) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(key);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  // The pointer reaches into `v`, so it holds only while `v` lives and is not changed.
  return cur;
}

// Appends speakers in order of first appearance. `seen` is shared between calls, so a speaker
// found in `segments` is not added again from `transcript_spans`; elements without a non-empty
// text speaker are skipped.
void collect_speakers(const Value& memo, std::string_view member, std::vector<std::string>& out,
                      std::unordered_set<std::string>& seen) {
  auto it = memo.find(member);
  if (it == memo.end() || !it->is_array()) return;
  for (const Value& element : *it) {
    if (!element.is_object()) continue;
    auto speaker = element.find("speaker");
    if (speaker == element.end() || !speaker->is_string()) continue;
    const auto& text = speaker->get_ref<const std::string&>();
    if (text.empty() || !seen.insert(text).second) continue;
    out.push_back(text);
  }
}

}  // namespace

// Cuts a memo into the part kept in `meta_json` and the bulky rest; `merge_memo_parts` is the
// inverse. A memo that is not an object becomes the meta part unchanged, with an empty object as
// body.
MemoParts split_memo(Value memo) {
  MemoParts parts{std::move(memo), Value::object()};
  Value& meta = parts.meta;
  Value& body = parts.body;
  if (!meta.is_object()) return parts;

  for (std::string_view name : kTopLevelBodyMembers) move_member(meta, body, name);

  auto recording = meta.find("recording");
  if (recording != meta.end() && recording->is_object()) {
    auto live = recording->find("live_transcript");
    if (live != recording->end() && live->is_object()) {
      Value live_body = Value::object();
      for (std::string_view name : {"segments", "live_intervals", "live_metrics"}) move_member(*live, live_body, name);
      for (std::string_view nested : {"translation", "cloud"}) {
        auto holder = live->find(nested);
        // A holder without `segments` is skipped, so the body gets no empty piece for it. The
        // holder's other members stay in the meta part.
        if (holder == live->end() || !holder->is_object() || !holder->contains("segments")) continue;
        Value piece = Value::object();
        move_member(*holder, piece, "segments");
        live_body[std::string(nested)] = std::move(piece);
      }
      // `recording` enters the body only when something was moved, so a memo with nothing bulky
      // ends with an empty body.
      if (!live_body.empty()) body["recording"] = Value{{"live_transcript", std::move(live_body)}};
    }
  }

  auto request = meta.find("processing_request");
  if (request != meta.end() && request->is_object()) {
    auto snapshot = request->find("snapshot");
    if (snapshot != request->end() && snapshot->is_object() && snapshot->contains("source_segments")) {
      Value piece = Value::object();
      move_member(*snapshot, piece, "source_segments");
      body["processing_request"] = Value{{"snapshot", std::move(piece)}};
    }
  }
  return parts;
}

// With no body, or a body or meta part that is not an object, the meta part comes back as it was.
// `update_memo_meta` passes `keep_meta` as true so that freshly patched values outlast the stored
// ones.
Value merge_memo_parts(Value meta, std::optional<Value> body, bool keep_meta) {
  if (!body || !body->is_object() || !meta.is_object()) return meta;
  merge_level(meta, std::move(*body), Level::Top, keep_meta);
  return meta;
}

void strip_derived_memo_fields(Value& memo) {
  if (!memo.is_object()) return;
  for (std::string_view name : kDerivedMembers) {
    auto it = memo.find(name);
    if (it != memo.end()) memo.erase(it);
  }
  auto segments = memo.find("segments");
  if (segments == memo.end() || !segments->is_array()) return;
  for (Value& segment : *segments) {
    if (segment.is_object()) segment.erase("playback_available");
  }
}

// Looks at top-level names only, and a member holding null counts as present. Pieces nested in
// `recording` or `processing_request` go unnoticed, which is why `update_memo_meta` compares those
// two members itself.
bool memo_has_body_keys(const Value& object) {
  if (!object.is_object()) return false;
  for (std::string_view name : kTopLevelBodyMembers)
    if (object.contains(name)) return true;
  for (std::string_view name : kDerivedMembers)
    if (object.contains(name)) return true;
  return false;
}

// Computes the column values from a whole memo. The meta part alone would not do, since
// `segments`, `transcript_spans` and `provenance` are stored in the body.
MemoProjection memo_projection(const Value& memo) {
  MemoProjection p;
  if (!memo.is_object()) return p;

  auto segments = memo.find("segments");
  // An empty array gives 0, while a missing or malformed `segments` leaves the count unset.
  if (segments != memo.end() && segments->is_array()) p.segment_count = static_cast<int64_t>(segments->size());

  std::vector<std::string> speakers;
  std::unordered_set<std::string> seen;
  collect_speakers(memo, "segments", speakers, seen);
  collect_speakers(memo, "transcript_spans", speakers, seen);
  p.speaker_ids_json = core::json::write_compact(Value(speakers));

  if (const Value* profile = at_path(memo, {"provenance", "asr", "profile"}); profile && profile->is_string())
    p.asr_profile = profile->get<std::string>();
  // Three outcomes: unset when the path is missing, 1 for an array even if it is empty, 0 for a
  // value of another type.
  if (const Value* turns = at_path(memo, {"provenance", "speaker_diarization", "turns"}))
    p.has_speaker_turns = turns->is_array() ? 1 : 0;
  if (const Value* status = at_path(memo, {"provenance", "transcript_timing", "validation", "status"});
      status && status->is_string() && status->get_ref<const std::string&>() == "stale")
    p.timing_validation_stale = 1;

  auto hooks = workspace_database::neighbour_hooks();
  p.translation_source_hash = workspace_database::hooks::source_hash_of_memo(*hooks, memo);
  if (auto projected = workspace_database::hooks::project_memo_timing(*hooks, memo)) {
    auto hash = workspace_database::hooks::source_hash_of_memo(*hooks, *projected);
    // Stored only when it differs from the plain hash, so an unset column means that there is no
    // projected hash or that both are equal.
    if (hash && hash != p.translation_source_hash) p.translation_source_hash_projected = std::move(hash);
  }
  return p;
}

core::Result<Value> parse_stored_json(std::string_view text) {
  core::json::ParseOptions options;
  // Stored text with a repeated member name must stay readable, so duplicates are not treated as
  // an error here.
  options.refuse_duplicates = false;
  return core::json::parse(text, options);
}

// Drops the reader's error. Stored text `null` still gives a value, one that holds JSON null, so
// it differs from the empty result for unreadable text.
std::optional<Value> parse_json_lenient(std::string_view text) {
  auto parsed = parse_stored_json(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace storage
