/*
 * Builds the list of tool definitions that an MCP client reads: name, description, JSON input
 * schema and behaviour hints for five read-only tools. A tool is identified by its position, and
 * that index ties together the name table, the description table, the schema switch and the test
 * for required arguments. definitions() walks the index and assembles a fresh list on each call,
 * while is_tool_name() checks a name against the same table. Nothing here runs a tool or keeps
 * mutable state.
 */
#include "mcp/tools.h"

#include <array>

namespace vesperlyn_mcp::tools {

using core::json::Value;

namespace {

// The order matters: index 3 and up require a recording_id, and properties() switches on the same
// positions. Reordering means changing the descriptions, the switch and that threshold together.
constexpr std::array<std::string_view, 5> kNames = {
    "vesperlyn_get_status", "vesperlyn_list_workspaces", "vesperlyn_search_recordings", "vesperlyn_get_recording",
    "vesperlyn_get_transcript"};

// Adjacent literals join into one entry, so only the commas separate tools. A dropped comma would
// still compile, merging two descriptions and leaving the last one empty.
constexpr std::array<std::string_view, 5> kDescriptions = {
    "Check whether the local Vesperlyn desktop app and this authorized read-only connection are available. Does not "
    "start the app or load models.",
    "List only the workspaces authorized for this connection. The empty workspace ID identifies recordings with no "
    "workspace. Excludes recordings in Trash.",
    "Search authorized recordings by literal, case-insensitive text in titles, saved summaries, notes and "
    "transcripts. Empty query lists recordings. Date filters apply to import/creation time, not the date of the "
    "recorded meeting. Results include source snippets; read the transcript to verify claims.",
    "Read a recording's overview, saved summary, action items, mind map or user notes. Does not generate new "
    "content. Follow pagination; stale summaries must be identified as stale. Generated content is not a verbatim "
    "transcript.",
    "Read original transcript segments with recording ID, transcript revision, speaker and time references. Select "
    "a time range or segment IDs, never both. Follow continuation cursors to avoid incomplete transcripts. Text "
    "offsets indicate portions of a long segment.",
};

Value properties(size_t tool, const Value& cursor, const Value& page_limit, const Value& recording_id) {
  const Value date_time{{"type", "string"}, {"format", "date-time"}};
  switch (tool) {
    case 0:
      return Value::object();
    case 1:
      return Value{{"cursor", cursor}, {"limit", page_limit}};
    case 2:
      return Value{{"query", {{"type", "string"}, {"maxLength", 500}}},
                   {"workspace_id", {{"type", "string"}, {"maxLength", 200}}},
                   {"created_from", date_time},
                   {"created_before", date_time},
                   {"cursor", cursor},
                   {"limit", page_limit}};
    case 3:
      return Value{{"recording_id", recording_id},
                   {"view",
                    {{"type", "string"},
                     {"enum", Value::array({"overview", "summary", "actions", "mindmap", "notes"})},
                     {"default", "overview"}}},
                   {"cursor", cursor}};
    // Index 4 lands here, as would any later index, so a sixth tool needs its own case or it would
    // inherit the transcript arguments.
    default:
      return Value{{"recording_id", recording_id},
                   {"start_s", {{"type", "number"}, {"minimum", 0}}},
                   {"end_s", {{"type", "number"}, {"minimum", 0}}},
                   {"segment_ids",
                    {{"type", "array"}, {"items", {{"type", "integer"}, {"minimum", 0}}}, {"minItems", 1}, {"maxItems", 100}}},
                   {"cursor", cursor},
                   // The transcript pages are longer than the other tools' pages.
                   {"limit", {{"type", "integer"}, {"minimum", 1}, {"maximum", 200}, {"default", 50}}}};
  }
}

}  // namespace

std::vector<Value> definitions() {
  // Shared fragments: cursor goes into the schemas of tools 1 to 4, page_limit into 1 and 2,
  // recording_id into 3 and 4. Changing a bound here changes it for each of those.
  const Value cursor{{"type", "string"},
                     {"maxLength", 4096},
                     {"description", "Opaque continuation cursor from the previous page. Keep other arguments unchanged."}};
  const Value page_limit{{"type", "integer"}, {"minimum", 1}, {"maximum", 50}, {"default", 20}};
  const Value recording_id{{"type", "string"}, {"minLength", 1}, {"maxLength", 200}};
  std::vector<Value> out;
  out.reserve(kNames.size());
  for (size_t i = 0; i < kNames.size(); ++i) {
    // For i = 2 this is an empty array, for i = 3 it is ["recording_id"]. It is rebuilt on each
    // pass because the schema below moves it away.
    Value required = i >= 3 ? Value::array({"recording_id"}) : Value::array();
    out.push_back(Value{{"name", kNames[i]},
                        {"description", kDescriptions[i]},
                        {"inputSchema",
                         {{"type", "object"},
                          {"properties", properties(i, cursor, page_limit, recording_id)},
                          {"additionalProperties", false},
                          {"required", std::move(required)}}},
                        {"outputSchema", {{"type", "object"}}},
                        {"annotations",
                         {{"readOnlyHint", true}, {"destructiveHint", false}, {"idempotentHint", true}, {"openWorldHint", false}}}});
  }
  return out;
}

// Exact, case-sensitive match; an empty name matches nothing.
bool is_tool_name(std::string_view name) {
  for (std::string_view n : kNames)
    if (n == name) return true;
  return false;
}

}  // namespace vesperlyn_mcp::tools
