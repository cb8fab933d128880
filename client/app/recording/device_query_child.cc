// The child's side of the device and permission questions: what the application answers when it
// is started in a query mode.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "capture_callbacks/capture_callbacks.h"
#include "capture_callbacks/capture_library.h"
#include "recording/device_query.h"

namespace recording {

namespace cj = core::json;

cj::Value query_devices() {
  const auto* lib = capture_library();
  if (lib == nullptr || lib->devices == nullptr) return cj::Value::object();
  auto parsed = cj::parse(take_capture_string(lib->devices()));
  return parsed ? std::move(*parsed) : cj::Value::object();
}

int device_query_child_main() {
  std::thread([] {
    std::this_thread::sleep_for(kDeviceQueryChildLimit);
    std::fflush(stdout);
    std::_Exit(124);  // the query may still be inside the library
  }).detach();
  const std::string line = cj::write_compact(query_devices()) + "\n";
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
  return 0;
}

int system_audio_permission_child_main() {
  const auto* lib = capture_library();
  if (!lib || !lib->system_audio_permission) {
    const auto why = capture_library_bind_error();
    const std::string line = "[app] " + (why ? why->message : std::string("Could not load the capture library.")) + "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    return 1;
  }
  const std::string text = take_capture_string(lib->system_audio_permission()) + "\n";
  std::fputs(text.c_str(), stdout);
  return 0;
}

}  // namespace recording
