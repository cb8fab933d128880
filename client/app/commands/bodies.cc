/*
 * Holds the bodies of a group of voice commands and finds them by command name. own_body looks a
 * name up in a constant table; the body it returns takes its values from CallArgs, where
 * read_arguments has put them, and its services from the App. Most bodies hand the work to another
 * module and turn its status into a JSON answer or an error. The copy commands for MCP also
 * journal each attempt, and the two trace commands share one reader.
 */
#include "commands/bodies.h"

#include <array>
#include <chrono>
#include <utility>

#include "app_runtime/service_state.h"
#include "ask_ai_commands/ask_ai_commands.h"
#include "ask_ai_commands/services.h"
#include "commands/copy_text.h"
#include "core/fs.h"
#include "core/journal.h"
#include "core/uuid.h"
#include "mcp_access/mcp_access.h"
#include "onboarding_window/onboarding_window.h"
#include "whats_new/frontend_events.h"
#include "workspace/exports/export_file.h"

namespace commands {

namespace {

using app::App;
using app::CallArgs;
using app::Json;
using R = core::Result<Json>;

// The key must be present and hold text, since at() and get_ref throw otherwise. The reference
// points into the CallArgs and is valid only as long as they are.
const std::string& text_arg(const CallArgs& a, const char* key) { return a.values.at(key).get_ref<const std::string&>(); }

// Treats a missing key and a stored null alike, because read_arguments stores an absent optional
// argument as null.
std::optional<Json> optional_arg(const CallArgs& a, const char* key) {
  auto it = a.values.find(key);
  if (it == a.values.end() || it->is_null()) return std::nullopt;
  return *it;
}

// Lets a body that has only a status to report answer null on success and pass the error on
// unchanged.
R nothing(core::Status s) {
  if (!s) return std::unexpected(s.error());
  return Json();
}

// The MCP access journal of one copy attempt (module "mcp", event "configuration_copy").
void record_mcp_copy(std::string_view stage, std::string_view outcome, std::optional<std::string_view> reason,
                     std::optional<std::pair<size_t, uint64_t>> measurement) {
  // The pair is the text's size in bytes and the elapsed milliseconds; it is widened to the
  // journal's integer types and stays empty when no clipboard write was tried.
  std::optional<std::pair<uint64_t, uint64_t>> measured;
  if (measurement) measured = std::pair<uint64_t, uint64_t>{measurement->first, measurement->second};
  mcp_access::record_configuration_copy(stage, outcome, reason, measured);
}

// Failures are answered as a normal result with ok false and a reason code, not as a command
// error. The journal gets the size and time of the write, never the text.
R voice_mcp_copy(App& app, const CallArgs& a) {
  const std::string& text = text_arg(a, "text");
  // The limit counts bytes, not characters, and a text of exactly kMcpCopyMaxBytes is accepted.
  if (text.empty() || text.size() > kMcpCopyMaxBytes) {
    record_mcp_copy("native", "failed", "text_invalid", std::nullopt);
    return Json{{"ok", false}, {"reason_code", "text_invalid"}};
  }
  const auto start = app.clock->mono_now();
  const bool copied = app.shell.clipboard_write_text(text).has_value();
  const auto elapsed = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(app.clock->mono_now() - start).count());
  if (!copied) {
    record_mcp_copy("native", "failed", "clipboard_write_failed", std::pair{text.size(), elapsed});
    return Json{{"ok", false}, {"reason_code", "clipboard_write_failed"}};
  }
  record_mcp_copy("native", "copied", std::nullopt, std::pair{text.size(), elapsed});
  return Json{{"ok", true}};
}

R voice_mcp_copy_report(App&, const CallArgs& a) {
  const std::string& stage = text_arg(a, "stage");
  const std::string& outcome = text_arg(a, "outcome");
  // Only these stages and outcomes reach the journal. "native" is refused because voice_mcp_copy
  // records that stage itself.
  if ((stage != "manual" && stage != "web") || (outcome != "shown" && outcome != "copied" && outcome != "failed"))
    return core::fail("Unsupported copy event");
  static constexpr std::array<std::string_view, 6> kReasons{"security", "ipc_failed", "clipboard_write_failed",
                                                            "clipboard_timeout", "not_allowed", "unavailable"};
  // An unknown reason is dropped rather than refused: the event is still recorded, without a
  // reason. The view is taken from kReasons and not from the argument, because the copy in r is
  // gone before the journal call.
  std::optional<std::string_view> reason;
  if (auto r = optional_arg(a, "reasonCode")) {
    const auto& s = r->get_ref<const std::string&>();
    for (auto k : kReasons)
      if (k == s) reason = k;
  }
  record_mcp_copy(stage, outcome, reason, std::nullopt);
  return Json();
}

R voice_copy_text(App& app, const CallArgs& a) {
  // The kind becomes a flag: exactly "summary" sets it and any other text counts as not a summary.
  return nothing(copy_text_to_clipboard(app, text_arg(a, "text"), text_arg(a, "kind") == "summary",
                                        text_arg(a, "memoId")));
}

R voice_log(App&, const CallArgs& a) {
  return nothing(whats_new::record_frontend_event(text_arg(a, "event"), optional_arg(a, "fields")));
}

R voice_onboarding_window(App& app, const CallArgs& a) {
  return nothing(onboarding_window::apply_onboarding_window_action(app, text_arg(a, "action")));
}

R voice_quarrix_crash_status(App& app, const CallArgs&) {
  auto state = app.state.get<app::QuarrixRuntimeState>();
  uint64_t queued = 0;
  {
    // The count is copied under the queue's mutex, and the lock is released before the answer is
    // built.
    std::lock_guard lock(state->queue_mu);
    queued = state->queued_reports;
  }
  return Json{{"upload_policy", "ask"}, {"queued_reports", queued}};
}

R voice_ask_ai_cancel(App& app, const CallArgs& a) {
  const std::string& run_id = text_arg(a, "runId");
  // The id's form is checked before the service is looked up, so a malformed id gets its own error
  // even when Ask AI is not available.
  if (!core::Uuid::parse(run_id)) return core::fail("invalid UUID `" + run_id + "`");
  auto service = app.state.get<app::AskAiService>();
  if (!service) return core::fail("Ask AI is not available");
  // Any spelling of the id reaches the run: the registry keys runs by their canonical id.
  TRY(service->runs.cancel(run_id, [&app] { ask_ai_commands::wake_inference_waiters(app); }));
  return Json();
}

// Finds and reads the trace for both viewing and export. A run id that is not text is passed on as
// an empty name, leaving trace_file to decide, and a symbolic link is not followed.
core::Result<std::string> read_trace(App& app, const CallArgs& a) {
  const Json& run_id = a.values.at("runId");
  const auto path = TRY(ask_ai_commands::trace_file(app, run_id.is_string() ? run_id.get_ref<const std::string&>()
                                                                             : std::string_view()));
  return core::fs::read_file(path, std::nullopt, /*follow_symlinks=*/false);
}

// Answers the trace as parsed JSON, so a file that does not parse is an error here. The export
// below writes the bytes as read and can still deliver such a file.
R voice_ask_ai_trace(App& app, const CallArgs& a) {
  auto bytes = TRY(read_trace(app, a));
  auto parsed = core::json::parse(bytes);
  if (!parsed) return core::fail(parsed.error().message);
  return *parsed;
}

R voice_ask_ai_trace_export(App& app, const CallArgs& a) {
  auto bytes = TRY(read_trace(app, a));
  // The destination is checked like every export's: never inside the workspace, never an
  // existing file or link.
  const auto root = TRY(ask_ai_commands::workspace_dir(app));
  const Json& destination = a.values.at("destination");
  // A destination that is not text becomes an empty path, and the export's own check answers for
  // it. The trace has been read by now, so a failed read never leaves a file behind.
  const workspace::ExportOutcome written = workspace::write_export_file(
      root, destination.is_string() ? destination.get_ref<const std::string&>() : std::string(), bytes);
  if (!written.ok()) return core::fail(written.text());
  return Json();
}

struct NamedBody {
  std::string_view name;
  Body body;
};

// A body can be reached through own_body only if it is listed here; the functions themselves are
// local to this file.
constexpr NamedBody kBodies[] = {
    {"voice_mcp_copy", voice_mcp_copy},
    {"voice_mcp_copy_report", voice_mcp_copy_report},
    {"voice_copy_text", voice_copy_text},
    {"voice_log", voice_log},
    {"voice_onboarding_window", voice_onboarding_window},
    {"voice_quarrix_crash_status", voice_quarrix_crash_status},
    {"voice_ask_ai_cancel", voice_ask_ai_cancel},
    {"voice_ask_ai_trace", voice_ask_ai_trace},
    {"voice_ask_ai_trace_export", voice_ask_ai_trace_export},
};

}  // namespace

// Compares names exactly and in table order. A null result means the table has no body for the
// command, so callers must test it before calling.
Body own_body(std::string_view command) noexcept {
  for (const auto& b : kBodies)
    if (b.name == command) return b.body;
  return nullptr;
}

}  // namespace commands
