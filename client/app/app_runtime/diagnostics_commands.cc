// The diagnostics export's two commands: the preview stages a ZIP and answers its token; the
// export moves exactly that ZIP to the destination the user chose.
#include "app_runtime/diagnostics_commands.h"

#include "external_recorder/diagnostics/journal.h"
#include "app_runtime/app.h"
#include "diagnostic_bridge/diagnostic_bridge.h"
#include "crash_metadata/os_crashes.h"
#include "crash_metadata/stack_check.h"
#include "core/journal.h"
#include "diagnostics/task_history.h"
#include "diagnostics/zip_export.h"
#include "local_ai_models/storage.h"
#include "shared_objects/diagnostics_writers.h"
#include "shared_objects/service_slots.h"
#include "runtime_journal/field_rules.h"
#include "runtime_journal/reader.h"
#include "runtime_journal/journal.h"
#include "version_access/version_access.h"
#include "workspace/router/register.h"
#include "workspace/workspace_state.h"
#include "app_setup/router_wiring.h"

namespace app {
namespace {

// Both commands build a fresh context, so each works on the workspace managed at the moment of its
// own call. No closure below captures `app` or `c` by reference; they hold copies, so they remain
// usable after this function returns.
diagnostics::ExportContext export_context(App& app) {
  diagnostics::ExportContext c;
  c.data_dir = app.data_dir;
  // With no managed workspace the application's data directory stands, and `writer`, `pool` and
  // `keep_alive` keep their defaults.
  if (auto ws = workspace::router::managed_state(app); ws) {
    // A workspace at a location of its own keeps its traces and recordings there.
    c.data_dir = (*ws)->data_dir();
    c.writer = &(*ws)->writer();
    c.pool = &(*ws)->read_pool();
    // The two pointers above lead into the workspace state, so the context carries its handle too;
    // without it they could dangle if the workspace went away during an export.
    c.keep_alive = *ws;
  }
  auto published = local_ai_models::model_storage_root();
  // Must come after the workspace block, since the fallback is whatever `data_dir` holds by now:
  // with no published root and a workspace at /w, the journal and crash readers below look in /w.
  c.storage_root = published ? *published : c.data_dir;
  c.app_version = kAppVersion;
  // The same build identity the diagnostic SDK is opened with.
  diagnostic_sdk::BuildInfo build = diagnostic_bridge::build_info(kAppVersion);
  c.build_id = std::move(build.build_id);
  c.source_commit = std::move(build.source_commit);
  c.source_dirty = std::move(build.source_dirty);
  // Asks for the status when called, not when the context is built. A missing or non-text member
  // gives nullopt, and the text is copied into its own string because `status` ends with the call.
  c.binary_sha256 = []() -> std::optional<std::string> {
    const auto status = runtime_journal::status();
    const auto sha = core::json::as_string(core::json::member(status, "binary_sha256"));
    if (!sha) return std::nullopt;
    return std::string(*sha);
  };
  c.clock = app.clock;
  c.sdk_status = [] { return diagnostic_bridge::application_sdk().status(); };
  c.preview_built = [](uint64_t bytes, uint64_t media, const Json& receipt) {
    diagnostic_bridge::record_diagnostics_preview(bytes, media, receipt);
  };
  c.field_ok = [](std::string_view key, const Json& value) { return runtime_journal::field_value_valid(key, value); };
  // The capture copies `storage_root` here, so the root must be settled before this line; changing
  // `c.storage_root` afterwards would not reach this closure or the crash one below.
  c.journal_events = [data = c.storage_root](const std::optional<std::string>& task_id,
                                           const diagnostics::JournalScopeFilter& filter, int64_t start, int64_t end) {
    // The filter's task and recording ids are gathered into one scope before the read, while
    // `task_id` goes to the reader separately and may be absent.
    runtime_journal::JournalLineageScope scope;
    for (const auto& id : filter.task_ids) runtime_journal::collect_task_id(scope, id);
    for (const auto& id : filter.recording_ids) runtime_journal::collect_recording_id(scope, id);
    auto read = runtime_journal::read_scoped_events(data, task_id, scope, start, end);
    diagnostics::ExportContext::JournalExport out;
    out.events = std::move(read.events);
    out.malformed = read.malformed;
    // Sources skipped for their byte limits; the count limits are in the coverage object.
    out.over_limit = read.truncated_sources;
    out.unreadable = read.unreadable;
    out.coverage = std::move(read.summary);
    return out;
  };
  c.os_crash_evidence = [data = c.storage_root](int64_t start, int64_t end) {
    return crash_metadata::observe_os_crashes(data, start, end);
  };
  c.check_stack = [](const Json& stack) { return crash_metadata::check_native_stack(stack); };
  c.reduce_recorder_row = [](const Json& row) { return external_recorder::diagnostics::project_linked_line(row); };
  return c;
}

}  // namespace

void start_diagnostic_sdk(App& app, const std::filesystem::path& data_dir, const Json& crash_scan) {
  diagnostic_bridge::StartOptions o;
  o.data_dir = data_dir;
  o.crash_observation = crash_scan;
  o.app_version = kAppVersion;
  o.clock = app.clock;
  diagnostic_bridge::application_sdk().start(o);
}

// `access` lives until the return, so it is held for the whole planning step. A refused access
// returns before any outcome is recorded.
core::Result<Json> diagnostics_preview(App& app, const Json& options) {
  auto access = version_access::acquire_version_access(false);
  if (!access) return std::unexpected(access.error());
  auto preview = diagnostics::plan_export(export_context(app), options);
  // Only a failure is recorded here, under the fixed stage "prepare"; the context's
  // `preview_built` callback is what records a preview that was built.
  if (!preview) diagnostic_bridge::record_diagnostics_outcome("preview", "prepare", preview.error().message);
  return preview;
}

core::Result<Json> diagnostics_export(App& app, const Json& options, const std::string& path) {
  auto access = version_access::acquire_version_access(false);
  if (!access) return std::unexpected(access.error());
  // An out parameter: the failure record below names the stage that `export_zip` left here.
  std::string stage;
  auto exported = diagnostics::export_zip(export_context(app), options, path, stage);
  if (!exported) {
    diagnostic_bridge::record_diagnostics_outcome("exported", stage, exported.error().message);
    return exported;
  }
  // Reached only on success, because the bundle size is read from the answer itself.
  diagnostic_bridge::record_diagnostics_exported(diagnostic_bridge::exported_bundle_bytes(*exported));
  return exported;
}

void install_diagnostics_hooks() {
  // The writer's own body (shared_objects) writes the task history files.
  diagnostics::task_events_dropped_counter() = [] { return shared_objects::task_events_dropped_total(); };
}

}  // namespace app
