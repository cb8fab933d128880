#pragma once
// The model catalogue, installation and onboarding source commands. They run on a task thread and
// reach the installers and their neighbours only through ModelCommandPorts.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/call_args.h"
#include "core/error.h"

namespace app {

// An empty member is absent: a step whose answer matters fails with kModelPortAbsent, the others
// are skipped (an absent recorder holds no live model).
struct ModelCommandPorts {
  // The model to install for a component: its id as text, or an object with "model".
  std::function<core::Result<Json>()> resolve_asr_install_model;
  std::function<core::Result<Json>()> resolve_llm_install_model;
  // Installs with the follow-up (selection, model check, waiting work).
  std::function<core::Status(const std::string& model)> install_model;
  // install_model, then the Ask AI model state.
  std::function<core::Result<Json>(const std::string& model)> install_model_task;
  std::function<std::string()> select_batch_model;
  // The live model the recorder holds (text; empty or an error when none).
  std::function<core::Result<Json>()> active_live_model;
  std::function<core::Result<Json>(std::string_view command, Json args)> recorder_command;
  std::function<core::Status()> await_speaker_models;
  std::function<void()> begin_model_check;
  std::function<core::Result<Json>()> catalog_view;
};

inline constexpr std::string_view kModelPortAbsent = "Model installation is not available";

// `component` is "asr", "llm", "live_asr" or "speakers", byte for byte; then one model check.
core::Result<Json> install_model_component(const ModelCommandPorts& ports, const std::string& component);
// Installs the model by id (with the follow-up); null.
core::Result<Json> install_model_by_id(const ModelCommandPorts& ports, const std::string& model);
core::Result<Json> model_catalog_view(const ModelCommandPorts& ports);
// Prepares the onboarding download sources; null.
core::Result<Json> onboarding_sources(const std::string& operation_id, const std::vector<std::string>& models);

// Argument readers over the page's values, for the handlers.
core::Result<Json> install_model_component_command(const ModelCommandPorts& ports, const CallArgs& args);
core::Result<Json> install_model_by_id_command(const ModelCommandPorts& ports, const CallArgs& args);
core::Result<Json> onboarding_sources_command(const CallArgs& args);

}  // namespace app
