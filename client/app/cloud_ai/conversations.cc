/*
 * Stores chats about recordings and prepares the text that goes with a question. Earlier messages
 * are read in ordinal order and cut to a window from the newest end, while transcript segments are
 * scored against the question's words and cut from the start of the recording. The two limits are
 * independent. Creating a conversation writes both a table row and an entry in the cloud settings
 * document.
 */
#include "cloud_ai/conversations.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "cloud_ai/config.h"
#include "cloud_ai/selections.h"
#include "cloud_ai/tables.h"
#include "core/time.h"
#include "core/unicode.h"
#include "core/uuid.h"
#include "workspace_database/memo_store.h"
#include "workspace_database/record_store.h"

namespace cloud_ai {

using core::json::member;

namespace {

// Counts code points rather than bytes, so the cut never splits a multi-byte character.
std::string first_scalars(std::string_view text, size_t n) {
  std::u32string s = core::unicode::decode_utf8(text);
  if (s.size() > n) s.resize(n);
  return core::unicode::encode_utf8(s);
}

}  // namespace

// A database failure on the first query and a missing row give the same text. The block copies the
// row out and ends that statement before further queries run on the connection.
core::Result<Value> conversation_record(storage::Connection& conn, std::string_view conversation_id) {
  Value record;
  {
    auto st = conn.prepare_cached("SELECT memo_id,title,created_at,updated_at FROM cloud_conversations WHERE id=?1");
    if (!st || !st->bind_text(1, conversation_id)) return core::fail(std::string(kConversationGone));
    auto row = st->step();
    if (!row || !*row) return core::fail(std::string(kConversationGone));
    record = {{"id", conversation_id}, {"memo_id", st->text(0)}, {"title", st->text(1)},
              {"created_at", st->text(2)}, {"updated_at", st->text(3)}, {"scope", "single-recording"}};
  }
  if (!TRY(storage::memo_exists(conn, record["memo_id"].get<std::string>())))
    return core::fail("This recording no longer exists");
  storage::Statement count = TRY(conn.prepare_cached("SELECT COUNT(*) FROM cloud_messages WHERE conversation_id=?1"));
  TRY(count.bind_text(1, conversation_id));
  TRY(count.step());
  record["message_count"] = count.int64(0);
  return record;
}

// The title falls back from the given one (200 characters) to the recording's (120) and then to a
// fixed text. The row and the settings entry are two writes and no transaction is opened here, so
// they stand or fall together only inside one the caller holds.
core::Result<Value> create_conversation(storage::Connection& conn, std::string_view memo_id, std::string_view title) {
  const Value memo = TRY(workspace_database::load_record(conn, "memo", memo_id));
  if (!member(memo, "deleted_at").is_null()) return core::fail("Restore this recording before starting a conversation");
  std::string chosen = first_scalars(core::unicode::trim(title), 200);
  if (chosen.empty()) chosen = first_scalars(core::unicode::trim(core::json::member_text(memo, "title")), 120);
  if (chosen.empty()) chosen = "Recording conversation";
  const std::string id = "conv-" + core::new_uuid_v4();
  const std::string now = core::now_rfc3339();
  storage::Statement st = TRY(conn.prepare(
      "INSERT INTO cloud_conversations(id,memo_id,title,created_at,updated_at) VALUES(?1,?2,?3,?4,?4)"));
  TRY(st.bind_text(1, id));
  TRY(st.bind_text(2, memo_id));
  TRY(st.bind_text(3, chosen));
  TRY(st.bind_text(4, now));
  TRY(st.execute());
  Value config = TRY(load_cloud_config(conn));
  // Relies on the load having made selections and conversations objects; the entry for the new id
  // is created by indexing.
  config["selections"]["conversations"][id]["chat"] = {{"mode", "inherit"}, {"memo_id", memo_id}};
  TRY(save_cloud_config(conn, config));
  return conversation_record(conn, id);
}

core::Result<std::string> conversation_recording_or_none(storage::Connection& conn, std::string_view conversation_id) {
  std::string memo_id;
  {
    auto st = conn.prepare_cached("SELECT memo_id FROM cloud_conversations WHERE id=?1");
    if (!st || !st->bind_text(1, conversation_id)) return core::fail(std::string(kNotSavedConversation));
    auto row = st->step();
    if (!row || !*row) return core::fail(std::string(kNotSavedConversation));
    memo_id = st->text(0);
  }
  if (!memo_id.empty() && !TRY(storage::memo_exists(conn, memo_id)))
    return core::fail("This recording no longer exists");
  return memo_id;
}

// The strict form: a conversation stored without a recording is an error here, where the function
// above returns "".
core::Result<std::string> conversation_recording(storage::Connection& conn, std::string_view conversation_id) {
  std::string memo_id = TRY(conversation_recording_or_none(conn, conversation_id));
  if (memo_id.empty()) return core::fail("This recording no longer exists");
  return memo_id;
}

core::Result<std::vector<Value>> load_conversation_messages(storage::Connection& conn, std::string_view conversation_id) {
  storage::Statement st = TRY(conn.prepare_cached(
      "SELECT id,role,content,execution,ordinal,created_at FROM cloud_messages\n"
      "             WHERE conversation_id=?1 ORDER BY ordinal ASC"));
  TRY(st.bind_text(1, conversation_id));
  std::vector<Value> messages;
  while (TRY(st.step())) {
    // A null execution fails the whole load, while text that does not parse only turns into null
    // for that message.
    if (st.is_null(3)) return core::fail("Invalid column type: the message's execution is missing");
    auto execution = core::json::parse(st.text_view(3));
    messages.push_back({{"id", st.text(0)},
                        {"role", st.text(1)},
                        {"content", st.text(2)},
                        {"execution", execution ? *execution : Value(nullptr)},
                        {"ordinal", st.int64(4)},
                        {"created_at", st.text(5)}});
  }
  return messages;
}

// The record and recording checks come first, so a deleted conversation or recording fails before
// settings, messages and runs are read.
core::Result<Value> conversation_detail(storage::Connection& conn, std::string_view conversation_id) {
  Value record = TRY(conversation_record(conn, conversation_id));
  const std::string memo_id = TRY(conversation_recording(conn, conversation_id));
  const Value config = TRY(load_cloud_config(conn));
  auto stored = stored_selection(config, "conversation", conversation_id, "chat");
  record["selection"] = stored ? *stored : Value(nullptr);
  record["resolved"] = selection_view(conn, config, "conversation", conversation_id, "chat", memo_id);
  Value messages = Value::array();
  for (Value& m : TRY(load_conversation_messages(conn, conversation_id))) messages.push_back(std::move(m));
  record["messages"] = std::move(messages);
  Value runs = Value::array();
  for (Value& r : TRY(list_runs(conn, "", conversation_id))) runs.push_back(std::move(r));
  record["runs"] = std::move(runs);
  return record;
}

// Walks from the newest message back, then reverses the result. With sizes 3000, 9000, 4000, 2000
// and 500 from the newest, it keeps 3000 and 4000: 9000 is skipped, and 2000 would make 9000 in
// total and ends the walk, so 500 is not considered.
core::Result<std::vector<Value>> recent_conversation_history(storage::Connection& conn, std::string_view conversation_id) {
  const std::vector<Value> all = TRY(load_conversation_messages(conn, conversation_id));
  std::vector<Value> kept;
  size_t total = 0;
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (kept.size() >= 24) break;
    const Value& role = member(*it, "role");
    if (!core::json::text_is(role, "user") && !core::json::text_is(role, "assistant")) continue;
    auto content = core::json::as_string(member(*it, "content"));
    const size_t n = content ? core::unicode::scalar_count(*content) : 0;
    // A message too long on its own is passed over instead of ending the walk, so older ones can
    // still be used.
    if (n > 8000) continue;
    if (total + n > 8000 && !kept.empty()) break;
    total += n;
    kept.push_back(*it);
  }
  std::reverse(kept.begin(), kept.end());
  return kept;
}

// A speaker without a text entry in speaker_names appears under the stored label, and a missing id
// or start becomes 0. Id 7, speaker "A" named "Host", start 12.34 gives "[S7] (Host) 12.3s: " and
// the text.
Excerpt segment_excerpt(const Value& segment, const Value& speaker_names) {
  auto id = core::json::as_unsigned(member(segment, "id"));
  const int64_t segment_id = id ? static_cast<int64_t>(*id) : 0;
  const std::string speaker = core::json::member_text(segment, "speaker");
  const Value& named = member(speaker_names, speaker);
  const std::string display = named.is_string() ? named.get<std::string>() : speaker;
  const double start = core::json::as_number(member(segment, "start")).value_or(0.0);
  const std::string line = fmt::format("[S{}] ({}) {:.1f}s: {}\n", segment_id, display, start,
                                       core::json::member_text(segment, "text"));
  return {fmt::format("excerpt:{}", segment_id), line, segment_id};
}

namespace {

constexpr const char* kWholeRecordingWords[] = {"all ", "every ", "entire", "whole", "全部", "所有", "整场", "整个"};
constexpr size_t kExcerptBudget = 16'000;

// Kana, CJK ideographs and Hangul syllables, which count as terms one character at a time because
// such text may have no spaces between words.
bool single_character_term(char32_t c) {
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF);
}

// Counts matches that do not overlap: "aa" occurs twice in "aaaa". The term must not be empty, or
// the search would never advance; the caller only collects terms of at least one character.
size_t occurrences(std::string_view text, std::string_view term) {
  size_t n = 0;
  for (size_t at = text.find(term); at != std::string_view::npos; at = text.find(term, at + term.size())) ++n;
  return n;
}

}  // namespace

// Splits the lowered question into terms, marks segments containing one, adds neighbours and fills
// the budget in recording order. "Is a budget set?" gives "is", "budget" and "set"; the lone "a"
// is dropped. Matching is by substring, and the score only decides whether a segment is in, not
// its rank.
std::vector<Excerpt> select_conversation_excerpts(const std::vector<Value>& segments, const Value& speaker_names,
                                                  std::string_view question) {
  const std::string lowered = core::unicode::to_lower(question);
  std::set<std::string> terms;
  std::u32string run;
  for (char32_t c : core::unicode::decode_utf8(lowered)) {
    if (core::unicode::is_alphanumeric(c)) {
      run += c;
    } else {
      if (run.size() >= 2) terms.insert(core::unicode::encode_utf8(run));
      run.clear();
    }
    if (single_character_term(c)) terms.insert(core::unicode::encode_utf8(c));
  }
  // The last run has no separator after it, so it is added here.
  if (run.size() >= 2) terms.insert(core::unicode::encode_utf8(run));
  const bool whole = std::any_of(std::begin(kWholeRecordingWords), std::end(kWholeRecordingWords),
                                 [&](const char* w) { return lowered.find(w) != std::string::npos; });
  std::vector<bool> chosen(segments.size(), whole);
  if (!whole) {
    bool any = false;
    for (size_t i = 0; i < segments.size(); ++i) {
      const std::string text = core::unicode::to_lower(core::json::member_text(segments[i], "text"));
      size_t score = 0;
      for (const auto& term : terms) score += occurrences(text, term);
      chosen[i] = score > 0;
      any = any || chosen[i];
    }
    // When no segment matches, all are offered, so the question still carries transcript text.
    if (!any) chosen.assign(segments.size(), true);
  }
  // Neighbours go into a second list, since marking them in chosen would let the widening spread
  // on through the loop. A match at 5 takes 4, 5 and 6.
  std::vector<bool> taken(segments.size(), false);
  for (size_t i = 0; i < segments.size(); ++i) {
    if (!chosen[i]) continue;
    taken[i] = true;
    if (i > 0) taken[i - 1] = true;
    if (i + 1 < segments.size()) taken[i + 1] = true;
  }
  std::vector<Excerpt> kept;
  size_t total = 0;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (!taken[i]) continue;
    Excerpt e = segment_excerpt(segments[i], speaker_names);
    const size_t n = core::unicode::scalar_count(e.line);
    total += n;
    // The first excerpt is kept even when it alone exceeds the budget, so a non-empty recording
    // never yields an empty result.
    if (total > kExcerptBudget && !kept.empty()) break;
    kept.push_back(std::move(e));
    if (n > kExcerptBudget) break;
  }
  return kept;
}

// Compares strictly, and requires a text model revision so that two missing ones do not count as a
// match.
bool same_manual_selection(const Value& current, const Value& submitted) {
  if (!core::json::text_is(member(submitted, "mode"), "manual")) return false;
  for (const char* key : {"connection_id", "connection_revision", "internal_model_id"})
    if (!core::json::strict_equal(member(current, key), member(submitted, key))) return false;
  return member(current, "model_revision").is_string() &&
         core::json::strict_equal(member(current, "model_revision"), member(submitted, "model_revision"));
}

}  // namespace cloud_ai
