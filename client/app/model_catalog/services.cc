/*
 * Binds service names to the catalogue's operations. A handler reads its arguments by key from the
 * call's JSON, runs one operation and hands the outcome back as a JSON result. Operations that
 * only succeed or fail pass through done(), while the catalogue view, the task installs and the
 * batch choice answer with a value of their own. Badly typed arguments are not refused at this
 * level; they reach the operation as an empty string or a default.
 */
#include "model_catalog/services.h"

#include "model_catalog/catalog_view.h"
#include "model_catalog/install.h"
#include "model_catalog/install_table.h"
#include "model_catalog/receipts.h"
#include "model_catalog/removal.h"
#include "model_catalog/speech_models.h"

namespace model_catalog {

namespace {

std::string text(const app::CallArgs& args, const char* name) {
  const auto& v = core::json::member(args.values, name);
  return v.is_string() ? v.get<std::string>() : std::string();
}

core::Result<app::Json> done(core::Status s) {
  if (!s) return std::unexpected(s.error());
  return app::Json();
}

}  // namespace

void install_catalog_services(app::ServiceRegistry& r) {
  using R = core::Result<app::Json>;
  r.set("model_catalog::record_transcription_choice", [](app::App&, const app::CallArgs& a) -> R {
    return done(record_transcription_choice(text(a, "action"), text(a, "operationId"), text(a, "model"),
                                            text(a, "language")));
  });
  r.set("model_catalog::validate_model_selection", [](app::App&, const app::CallArgs& a) -> R {
    // Only an unsigned JSON integer counts as an elapsed time; a negative, fractional or absent
    // one is recorded as 0.
    const auto& elapsed = core::json::member(a.values, "elapsedMs");
    const auto& reason = core::json::member(a.values, "reasonCode");
    // Owns the text that the string_view below points into, so it has to live until the receipt
    // call returns.
    std::optional<std::string> reason_code;
    if (reason.is_string()) reason_code = reason.get<std::string>();
    return done(record_batch_selection_receipt(text(a, "model"), text(a, "operationId"), text(a, "outcome"),
                                               elapsed.is_number_unsigned() ? elapsed.get<uint64_t>() : 0,
                                               reason_code ? std::optional<std::string_view>(*reason_code)
                                                           : std::nullopt));
  });
  r.set("model_catalog::cancel_download",
        [](app::App&, const app::CallArgs& a) -> R { return done(cancel_download(text(a, "model"))); });
  r.set("model_catalog::install_model", [](app::App& app, const app::CallArgs& a) -> R {
    // The follow-up is on unless the caller sends the boolean false: absent, null or "false" as a
    // string all leave it on.
    const auto& follow = core::json::member(a.values, "followUp");
    return done(install_model(app, text(a, "model"), !follow.is_boolean() || follow.get<bool>()));
  });
  r.set("model_catalog::install_model_task",
        [](app::App& app, const app::CallArgs& a) -> R { return install_model_task(app, text(a, "model")); });
  // A second name for the same operation as install_model_task above; a change to one handler
  // belongs in both.
  r.set("task::voice_ask_ai_install",
        [](app::App& app, const app::CallArgs& a) -> R { return install_model_task(app, text(a, "model")); });
  r.set("model_catalog::select_batch_model",
        [](app::App&, const app::CallArgs&) -> R { return app::Json(select_batch_model()); });
  r.set("model_catalog::catalog_view", [](app::App& app, const app::CallArgs&) -> R { return catalog_view(app); });
  r.set("model_catalog::remove_model",
        [](app::App& app, const app::CallArgs& a) -> R { return done(remove_model(app, text(a, "model"))); });
}

}  // namespace model_catalog
