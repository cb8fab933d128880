/*
 * Points the import callbacks of workspace::ImportServices at the diagnostic bridge and the
 * audio-import analytics. The installer changes a copy of the current services and puts it back,
 * so callbacks it does not set stay as they were.
 */
#include "app_setup/import_diagnostics.h"

#include "analytics/analytics.h"
#include "diagnostic_bridge/events.h"

namespace app_setup {

void add_import_diagnostics(workspace::ImportServices& services) {
  services.record_import_begin = [](const std::string& id, std::string_view kind, uint64_t bytes) {
    diagnostic_bridge::record_import_begin(id, kind, bytes);
  };
  services.record_import_cancelled = [](const std::string& id) { diagnostic_bridge::record_import_cancelled(id); };
  // A finish that failed made no memo: the import id is the operation, there is no memo id.
  services.record_import_failed = [](const std::string& id, std::string_view, const std::string& message) {
    diagnostic_bridge::record_import_failed(id, std::nullopt, message);
  };
  // The memo of an import takes the import's id.
  services.record_import_committed = [](const std::string& memo_id, const std::string& operation_id, uint64_t bytes) {
    // The bridge takes the operation id first, the reverse of this callback's order.
    diagnostic_bridge::record_import_committed(operation_id, memo_id, bytes);
  };
  services.finish_import = [](const std::string& key, std::string_view outcome, uint64_t bytes,
                              std::optional<double> audio_seconds, std::string_view format,
                              std::string_view error_code) {
    // Looked up at each finish; without an analytics instance the result is dropped.
    if (auto state = analytics::instance())
      state->record_audio_import_finished(key, outcome, bytes, audio_seconds, std::string(format),
                                          std::string(error_code));
  };
}

void install_import_diagnostics() {
  // Run installers one after another: each writes back the whole set, so overlapping ones would
  // undo each other's callbacks.
  workspace::ImportServices services = *workspace::import_services();
  add_import_diagnostics(services);
  workspace::set_import_services(std::move(services));
}

}  // namespace app_setup
