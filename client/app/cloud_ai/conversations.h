#pragma once
// Cloud conversations: a saved chat about one recording (rows of cloud_conversations and
// cloud_messages), its detail for the page, the window of earlier messages that goes with a new
// question, and the transcript excerpts a question carries. On the caller's connection; writers
// hold the workspace writer.
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "storage/sqlite.h"

namespace cloud_ai {

using core::json::Value;

inline constexpr std::string_view kConversationGone = "This cloud conversation no longer exists";
inline constexpr std::string_view kNotSavedConversation = "Only a saved single-recording conversation can use this operation";

core::Result<Value> conversation_record(storage::Connection& conn, std::string_view conversation_id);
core::Result<Value> create_conversation(storage::Connection& conn, std::string_view memo_id, std::string_view title);
core::Result<std::string> conversation_recording(storage::Connection& conn, std::string_view conversation_id);
// The recording stored with the conversation, "" when it has none; a named recording must exist.
core::Result<std::string> conversation_recording_or_none(storage::Connection& conn, std::string_view conversation_id);
core::Result<std::vector<Value>> load_conversation_messages(storage::Connection& conn, std::string_view conversation_id);
core::Result<Value> conversation_detail(storage::Connection& conn, std::string_view conversation_id);
// At most 24 user and assistant messages and 8000 characters, newest backwards, oldest first.
core::Result<std::vector<Value>> recent_conversation_history(storage::Connection& conn, std::string_view conversation_id);

struct Excerpt {
  std::string key;   // "excerpt:<segment id>"
  std::string line;  // "[S<id>] (<speaker>) <start>s: <text>\n"
  int64_t segment_id = 0;
};
Excerpt segment_excerpt(const Value& segment, const Value& speaker_names);
// The segments a question is about, widened by one on each side, within 16,000 characters.
std::vector<Excerpt> select_conversation_excerpts(const std::vector<Value>& segments, const Value& speaker_names,
                                                  std::string_view question);
bool same_manual_selection(const Value& current, const Value& submitted);

}  // namespace cloud_ai
