/*
 * Turns a request's method and parsed path into the row that says who serves it, where the work
 * runs and which holds its task takes over. match_route walks its tests from top to bottom and
 * returns at the first hit, so a narrow test must stand above a broader one that would also accept
 * the path. Paths below updates/ are passed on to updates_row, which wants an exact pair of method
 * and path. needs_deletion_hold is a separate question about the same request and, unlike
 * match_route, reads the body.
 */
#include "workspace/router/route_table.h"

#include <initializer_list>

namespace workspace::router {

namespace {

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
// Accepts the name itself or a path below it: for "cloud", both "cloud" and "cloud/indexes" match,
// but "cloudy" does not, because its character at index 5 is 'y' and not a slash.
bool global(std::string_view part, std::string_view name) {
  return part == name || (starts_with(part, name) && part.size() > name.size() && part[name.size()] == '/');
}

// The values fill Route by position, so their order must follow the struct's fields: a becomes
// hands_access and d becomes hands_deletion.
Route row(int n, std::string_view by, Work w = Work::Task, bool a = false, bool d = false) {
  return Route{n, by, w, a, d};
}

// A known path with another method, such as GET updates/check, ends in row 9 like an unknown path.
// The numbers stay at 10 or below because before_holds decides by number alone.
Route updates_row(std::string_view method, std::string_view part) {
  struct U {
    std::string_view method, path, by;
    int row;
  };
  static constexpr U kRows[] = {
      {"POST", "updates/check", "updates::start_update_check", 2},
      {"GET", "updates/status", "updates::current_update_status", 3},
      {"POST", "updates/notice", "updates::claim_update_notice", 4},
      {"POST", "updates/prompt", "updates::answer_update_prompt", 5},
      {"POST", "updates/cancel", "updates::cancel_update_download", 6},
      {"POST", "updates/prepare", "updates::prepare_update", 7},
      {"POST", "updates/preferences", "updates::set_update_preferences", 8},
  };
  for (const U& u : kRows)
    if (u.method == method && u.path == part) return row(u.row, u.by);
  return row(9, "update_response_invalid");
}

}  // namespace

// The query plays no part here: DELETE memos/{id} needs the lock with or without permanent=true. A
// batch needs it only for the action "trash".
bool needs_deletion_hold(std::string_view method, const VoiceApiPath& p, const core::json::Value& body) {
  if (method == "POST" && p.path_part == "memos/batch") return core::json::member(body, "action") == "trash";
  return method == "DELETE" && p.segments.size() == 2 && p.segments[0] == "memos";
}

Route match_route(std::string_view method, const VoiceApiPath& p, const core::json::Value&) {
  const std::string_view part = p.path_part;
  const auto& seg = p.segments;
  const size_t n = seg.size();
  const bool memos = n >= 1 && seg[0] == "memos";
  // Carries its own length check, so it can be called for a path of any length; direct reads of
  // seg[3] below are guarded by n == 4 instead.
  auto third = [&](std::string_view s) { return n >= 3 && seg[2] == s; };

  // Before the holds.
  if (part.size() >= 8 && starts_with(part, "updates/")) {
    if (part == "updates/install" && method == "POST") return row(1, "update install", Work::Inline);
    return updates_row(method, part);
  }
  if (part == "trash/check" && method == "POST") return row(10, "trash::check_trash", Work::Async);

  if (part == "translation/warm" && method == "POST") return row(11, "translation warm-up", Work::Inline);
  if (part == "translation/capabilities" && method == "GET")
    return row(12, "translation::translation_capabilities", Work::Inline);
  // This block always returns, so an unsupported form such as DELETE memos/{id}/translations gets
  // row 16 and never reaches the fallback.
  if (memos && third("translations")) {
    if (n == 4 && method == "PUT") return row(13, "translation::save_translation_edit", Work::Task, true);
    if (n == 3 && method == "POST")
      return row(14, "translation::start_transcript_translation", Work::Task, true);
    if (n == 3 && method == "GET") return row(15, "translation::list_memo_translations");
    return row(16, "translation operation not supported", Work::Inline);
  }
  if (global(part, "cloud")) return row(17, "cloud routes");
  if (global(part, "memory")) return row(18, "memory::handle_memory_request", Work::Task, true);
  if (global(part, "mcp")) return row(19, "mcp_access::handle_settings_action", Work::Task, true);
  if (part == "status") return row(20, "workspace::route_status");
  if (part == "settings") return row(21, "workspace::route_settings", Work::Task, true);
  if (part == "whats-new/seen" && method == "PUT")
    return row(22, "workspace::route_whats_new_seen", Work::Task, true);
  if (part == "models/refresh" && method == "POST")
    return row(23, "AiService::begin_model_check", Work::Inline);
  if (memos && n == 3 && third("reveal") && method == "POST") return row(24, "workspace::route_reveal");
  if (part == "memos/batch" && method == "POST")
    return row(25, "workspace::run_batch_action", Work::Task, true);
  if (memos && n == 2 && method == "DELETE") {
    // The query is compared whole: "permanent=true&x=1" does not match and takes the trash row
    // below.
    if (p.query == "permanent=true")
      return row(26, "trash::delete_permanently_task", Work::Task, false, true);
    return row(27, "pipeline::recover_interrupted_processing (trash)", Work::Task, false, true);
  }
  if (part == "memos/merge" && method == "POST") return row(28, "recording_merge::execute_merge");
  // Must stay above the block for three-segment POSTs, which would read "merge" as a memo id and
  // "cancel" as its action, giving row 36.
  if (part == "memos/merge/cancel" && method == "POST")
    return row(29, "recording_merge::request_cancel", Work::Inline);
  if (memos && n == 4 && third("mindmap") && seg[3] == "render-error" && method == "POST")
    return row(30, "workspace::report_mindmap_render_error", Work::Inline);
  if (memos && n == 4 && third("merge") && seg[3] == "update-from-sources" && method == "POST")
    return row(31, "workspace::route_merge_update");
  if (memos && n == 3 && method == "GET" && third("merge")) return row(32, "recording_merge::merge_status");
  // An action not listed here, such as "replace", leaves the block and falls through to row 44.
  if (memos && n == 3 && method == "POST") {
    const std::string& a = seg[2];
    if (a == "generate" || a == "transcribe" || a == "retry")
      return row(33, "pipeline::submit_processing_request", Work::Task, true);
    if (a == "pause") return row(34, "pipeline::pause_or_resume_transcription");
    if (a == "restore-results") return row(35, "workspace::route_restore_results", Work::Task, true);
    if (a == "resume") return row(34, "pipeline::pause_or_resume_transcription");
    if (a == "cancel") return row(36, "pipeline::recover_interrupted_processing (stop)");
    if (a == "mindmap") return row(37, "workspace::route_mindmap", Work::Task, true);
    if (a == "diarize") return row(38, "pipeline::submit_processing_request (diarize)", Work::Task, true);
  }
  if (memos && n == 3 && method == "GET" && third("waveform")) return row(39, "waveform preview");
  if (memos && n == 3 && method == "GET" && third("speaker-previews")) return row(40, "speaker previews");
  if (memos && n == 4 && third("redaction") && seg[3] == "scan" && method == "POST")
    return row(41, "redaction::review_export");
  // Five segments are required, so memos/{id}/speakers/{speaker} with its four goes to row 44.
  if (memos && n == 5 && third("speakers")) return row(42, "workspace::route_speakers");
  if (method == "GET" && (part == "memos" || (memos && n == 2))) return row(43, "workspace::get_memos");
  return row(44, "workspace::handle_workspace_request", Work::Task, true, true);
}

}  // namespace workspace::router
