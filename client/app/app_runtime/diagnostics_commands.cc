// The diagnostics export's two commands: the preview stages a ZIP and answers its token; the
// export moves exactly that ZIP to the destination the user chose.
#include "app_runtime/app.h"
#include "app_runtime/service_registry.h"
#include "diagnostics/zip_export.h"
#include "runtime_journal/journal.h"
#include "version_access/version_access.h"

namespace app {
namespace {

diagnostics::ExportContext export_context(const App& app) {
  diagnostics::ExportContext c;
  c.data_dir = app.data_dir;
  c.app_version = kAppVersion;
  c.binary_sha256 = []() -> std::optional<std::string> {
    const auto status = runtime_journal::status();
    const auto sha = core::json::as_string(core::json::member(status, "binary_sha256"));
    if (!sha) return std::nullopt;
    return std::string(*sha);
  };
  return c;
}

}  // namespace

void install_diagnostics_commands(ServiceRegistry& r) {
  using Answer = core::Result<Json>;
  r.set("task::voice_diagnostics_preview", [](App& app, const CallArgs& a) -> Answer {
    return diagnostics::plan_export(export_context(app), core::json::member(a.values, "options"));
  });
  r.set("task::voice_diagnostics_export", [](App& app, const CallArgs& a) -> Answer {
    auto result = version_access::with_version_access(false, [&]() -> Answer {
      std::string stage;
      const auto& path = core::json::member(a.values, "path");
      auto exported = diagnostics::export_zip(export_context(app), core::json::member(a.values, "options"),
                                              path.is_string() ? path.get<std::string>() : std::string(), stage);
      diagnostics::report_export_outcome(exported, stage);
      return exported;
    });
    if (!result) return std::unexpected(result.error());
    return std::move(*result);
  });
}

}  // namespace app
