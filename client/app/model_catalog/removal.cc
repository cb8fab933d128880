/*
 * Removes a model's files from disk after a chain of guards has passed. The InstallPorts overload
 * builds the guards and calls the other one, which checks them from the cheapest lookup to the
 * workspace lock and deletes last. An empty optional guard skips its check, but with_preferences
 * must be set because the deletion runs inside it.
 */
#include "model_catalog/removal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "ask_ai_models/installed_models.h"
#include "locale/locale_state.h"
#include "model_catalog/install_table.h"
#include "model_catalog/preferences.h"
#include "model_catalog/speech_entry.h"
#include "model_catalog/speech_models.h"
#include "workspace/settings_route.h"
#include "workspace_database/writer.h"

namespace model_catalog {

namespace fs = std::filesystem;
using core::json::member;
using core::json::Value;

namespace {

// lstat does not follow links, so a symbolic link or directory in place of an asset is left alone
// and counts as success. A file that vanishes before unlink does too.
core::Status delete_regular(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (!S_ISREG(st.st_mode)) return {};
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return core::fail(core::os_error_text(errno));
  return {};
}

// Speech models lose each listed asset, and the first failure stops the loop with earlier files
// already gone. A repeated removal passes over those and continues with the rest. Other models
// must resolve as installed, and their weights file is the one file unlinked.
core::Status delete_files(std::string_view model_id) {
  if (auto entry = speech_model_entry(model_id)) {
    const fs::path dir = TRY(speech_model_dir(model_id));
    const Value& assets = member(*entry, "assets");
    if (assets.is_array())
      for (const Value& a : assets)
        if (auto file = core::json::as_string(member(a, "file"))) TRY(delete_regular(dir / std::string(*file)));
    return {};
  }
  const auto installed = TRY(ask_ai_models::resolve_installed_model(model_id, ask_ai_models::always_continue()));
  if (::unlink(installed.weights_path.c_str()) != 0) return core::fail(core::os_error_text(errno));
  return {};
}

}  // namespace

core::Status remove_model(std::string_view model_id, const RemovalGuards& g) {
  if (install_running(model_id)) return core::fail(std::string(kCancelBeforeRemoving));
  // Declared at function scope so that the claim is held through the deletion and released on
  // every return path.
  std::optional<std::shared_ptr<void>> claim;
  if (g.claim_inference) {
    claim = g.claim_inference();
    if (!claim) return core::fail(std::string(kWaitForLocalAi));
  }
  if (g.processing_active && g.processing_active()) return core::fail(std::string(kWaitForProcessing));
  return g.with_preferences([&](const Value& prefs) -> core::Status {
    const std::string locale = g.locale ? g.locale() : std::string("en");
    // Compares with the batch model in effect for the locale, so a model chosen without a stored
    // override is protected as well.
    if (model_id == default_ai_model(prefs) || model_id == effective_batch_model(prefs, locale).id)
      return core::fail(std::string(kSelectionUsesModel));
    if (g.recorder_status) {
      const Value status = TRY(g.recorder_status());
      if (!member(status, "session").is_null()) return core::fail(std::string(kStopRecording));
    }
    return delete_files(model_id);
  });
}

core::Status remove_model(const InstallPorts& ports, std::string_view model_id) {
  RemovalGuards g;
  g.claim_inference = ports.claim_inference;
  g.processing_active = ports.processing_active;
  g.with_preferences = [&ports](const std::function<core::Status(const Value&)>& body) -> core::Status {
    if (!ports.workspace) return core::fail(std::string(ask_ai_models::kNoWorkspaceAccess));
    auto ws = TRY(ports.workspace());
    // The guard lives until body returns, so the preferences read here cannot be changed through
    // this writer lock between the selection check and the deletion.
    auto guard = TRY(workspace_database::lock_writer_checked(ws->writer()));
    return body(workspace::read_preferences(guard.connection()));
  };
  g.locale = [] { return locale::current_locale(); };
  if (ports.recorder_command)
    g.recorder_status = [&ports]() -> core::Result<Value> { return ports.recorder_command("status", nullptr); };
  return remove_model(model_id, g);
}

}  // namespace model_catalog
