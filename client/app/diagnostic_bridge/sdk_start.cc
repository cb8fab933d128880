#include "diagnostic_bridge/sdk_start.h"

#include <sys/utsname.h>

#include <cstdio>

#include "core/fs.h"
#include "core/paths.h"
#include "core/time.h"

namespace diagnostic_bridge {
namespace {

namespace fs = std::filesystem;
using core::json::Value;

diagnostic_sdk::DeviceInfo device_info() {
  diagnostic_sdk::DeviceInfo d;
  struct utsname u {};
  const bool known = ::uname(&u) == 0;
  auto cut = [](std::string text, size_t limit) {
    std::string out;
    for (char ch : text)
      if (static_cast<unsigned char>(ch) >= 0x20 && ch != 0x7f) out.push_back(ch);
    if (out.size() > limit) out.resize(limit);
    return out;
  };
  d.name = known ? cut(u.nodename, 120) : "unknown";
  d.model = known ? cut(u.machine, 120) : "unknown";
  d.os = "Linux";
  d.os_version = known ? cut(u.release, 60) : "unknown";
  d.arch = core::paths::platform_arch();
  return d;
}

Value not_initialized() {
  return Value{{"initialized", false}, {"auto_report", false}, {"credentials", "unavailable"},
               {"note", "diagnostic SDK not initialized"}};
}

}  // namespace

void SdkSlot::start(const StartOptions& o) {
  std::lock_guard lock(mu_);
  if (sdk_) return;
  diagnostic_sdk::SdkOptions options;
  options.root = o.data_dir / "diagnostic-sdk";
  options.device = device_info();
  options.build = {o.app_version, "unavailable", "unavailable", "unavailable", "pending"};
  options.crash_identified = core::json::member(o.crash_observation, "matched") == Value(true);
  if (!o.crash_observation.is_null()) options.crash_details = o.crash_observation;
  // No automatic reports and no uploads: the SDK keeps its sessions and exports locally.
  options.auto_report = false;
  options.clock = o.clock;
  auto opened = diagnostic_sdk::Sdk::open(std::move(options));
  if (!opened) {
    std::fprintf(stderr, "[diagnostic-sdk] initialization failed: %s\n", opened.error().message.c_str());
    return;
  }
  sdk_ = std::move(*opened);
  const Value health = sdk_->health();
  const bool auto_report = core::json::member(health, "auto_report") == Value(true);
  sdk_->record(diagnostic_sdk::EventInput::make("info", "app", "start")
                   .fields(Value{{"kind", "normal"}, {"mode", auto_report ? "test" : "local"}}));
  const Value& recovered = core::json::member(health, "recovered_sessions");
  if (recovered.is_number_unsigned() && recovered.get<uint64_t>() > 0) {
    const uint64_t count = recovered.get<uint64_t>();
    for (auto [module, event] : {std::pair{"sdk", "recovery"}, {"app", "previous_session_unclean"}})
      sdk_->record(diagnostic_sdk::EventInput::make("info", module, event)
                       .outcome("observed")
                       .reason("recovery")
                       .fields(Value{{"recovered_sessions", count}}));
  }
}

std::shared_ptr<diagnostic_sdk::Sdk> SdkSlot::get() const {
  std::lock_guard lock(mu_);
  return sdk_;
}

Value SdkSlot::status() const {
  auto sdk = get();
  return sdk ? sdk->health() : not_initialized();
}

void SdkSlot::shutdown(std::chrono::nanoseconds timeout) {
  std::shared_ptr<diagnostic_sdk::Sdk> sdk;
  {
    std::lock_guard lock(mu_);
    sdk = std::move(sdk_);
  }
  if (!sdk) return;
  sdk->shutdown(timeout);
}

SdkSlot& application_sdk() {
  // Never destroyed: recorders on other threads may still reach it while the process exits.
  static auto* slot = new SdkSlot();
  return *slot;
}

}  // namespace diagnostic_bridge
