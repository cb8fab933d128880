#pragma once
// `voice_ask_ai_attach` and `voice_ask_ai_remove_attachment`: media attached to questions while
// the experimental multimodal switch is on.
#include "app_runtime/app.h"
#include "core/error.h"

namespace ask_ai_commands {

inline constexpr std::string_view kEnableMultimodalFirst =
    "Enable experimental multimodal retrieval in Settings before attaching media";

core::Result<app::Json> attach_media(app::App& app, const app::CallArgs& args);
core::Result<app::Json> remove_media(app::App& app, const app::CallArgs& args);

}  // namespace ask_ai_commands
