// Installs the servers scripts/build-engines built as the program's speech and language-model
// runtime packages, through the same publication a downloaded package goes through, and prepares
// the experimental runtime (the same language-model server) through its own preparation.
// Usage: vesperlyn_engine_install <engines folder> [--data-dir <folder>]
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ask_ai_experimental_runtime/prepare.h"
#include "ask_ai_experimental_runtime/runtime.h"
#include "core/fs.h"
#include "core/paths.h"
#include "local_ai_runtime/speech_runtime_host.h"
#include "local_ai_runtime/runtime_manifest.h"
#include "local_ai_runtime_packages/install.h"

namespace {

namespace fs = std::filesystem;
namespace lar = local_ai_runtime;
namespace larp = local_ai_runtime_packages;

// Expects <engines>/<name>/engine.json beside <engines>/<name>/bin/<name>, where the name is the
// component's executable name. The binary's presence is not checked here.
core::Result<larp::LocalBuild> read_build(const fs::path& engines, lar::RuntimeComponent component) {
  const fs::path folder = engines / std::string(lar::component_executable(component));
  const std::string text = TRY(core::fs::read_file(folder / "engine.json"));
  // With exceptions turned off, malformed text gives a discarded value, which is not an object and
  // so falls into the error below.
  const auto record = nlohmann::json::parse(text, nullptr, false);
  // The object test must come first, since value() throws on other types. A missing key defaults
  // to null, which is not a string, so the at() calls further down cannot throw.
  if (!record.is_object() || !record.value("version", nlohmann::json()).is_string() ||
      !record.value("sourceIntegrity", nlohmann::json()).is_string())
    return core::fail(fmt::format("{} is not a build record", (folder / "engine.json").string()));
  return larp::LocalBuild{folder / "bin" / std::string(lar::component_executable(component)),
                          record.at("version").get<std::string>(), record.at("sourceIntegrity").get<std::string>()};
}

}  // namespace

// Exits with 2 for wrong arguments, 1 when the data directory is unavailable or a step failed, and
// 0 when every step succeeded.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // The option is accepted only after the engines folder. The override has to be set before
  // app_data_dir() is asked for below, or the default folder would be used.
  if (args.size() == 3 && args[1] == "--data-dir") {
    core::paths::set_app_data_dir_override(fs::path(args[2]));
  } else if (args.size() != 1) {
    std::fputs("Usage: vesperlyn_engine_install <engines folder> [--data-dir <folder>]\n", stderr);
    return 2;
  }
  const auto data_dir = core::paths::app_data_dir();
  if (!data_dir) {
    std::fputs("Vesperlyn application data directory is unavailable\n", stderr);
    return 1;
  }
  const auto host = lar::HostPlatform::running({"cpu"}, "auto");
  int failures = 0;
  for (const auto component : {lar::RuntimeComponent::Asr, lar::RuntimeComponent::Llm}) {
    // The lambda gives TRY a function to return from: a failed read_build() ends up in status
    // instead of leaving main, so the other component still gets its turn.
    auto status = [&]() -> core::Result<larp::RuntimePackageStatus> {
      const auto build = TRY(read_build(fs::path(args[0]), component));
      return larp::install_local_build(component, *data_dir, host, build);
    }();
    if (!status) {
      std::fprintf(stderr, "%s: %s\n", std::string(lar::component_executable(component)).c_str(),
                   status.error().message.c_str());
      ++failures;
      continue;
    }
    std::printf("%s %s installed: %s\n", std::string(lar::component_executable(component)).c_str(),
                status->version.c_str(), status->executable.c_str());
  }
  // Runs even when an install above failed, so one run reports the problems of all three steps.
  ask_ai_experimental_runtime::PrepareRequest prepare;
  prepare.storage_root = *data_dir;
  prepare.manifest_text = std::string(ask_ai_experimental_runtime::pinned_manifest());
  // Read from the same data directory the packages went into, so a --data-dir run uses that
  // folder's preference.
  prepare.preference = lar::read_backend_preference(*data_dir);
  prepare.engines_dir = fs::path(args[0]);
  if (auto prepared = ask_ai_experimental_runtime::prepare_runtime(prepare); !prepared) {
    std::fprintf(stderr, "experimental runtime: %s\n", prepared.error().message.c_str());
    ++failures;
  } else {
    std::puts("experimental runtime prepared");
  }
  return failures == 0 ? 0 : 1;
}
