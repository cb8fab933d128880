// The C entry points: the two gates, then the one shared library object. Nothing escapes: a
// failure anywhere inside answers the error object or -1.
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "backend.h"
#include "library.h"
#include "shared_library.h"
#include "vesperlyn_usb.h"

namespace usb {

namespace {

std::mutex& library_mutex() {
  static std::mutex mu;
  return mu;
}
// Filled on first use and emptied by reset_shared_library; touch it only while holding
// library_mutex.
std::unique_ptr<Library>& library_slot() {
  static std::unique_ptr<Library> slot;
  return slot;
}

enum class Gate { open, unsupported, provisioning };

// A recorder whose device node this process may not open means the udev rule is not installed
// (or the user lacks its group): that is the provisioning this platform asks for.
Gate gate() {
  Backend& b = backend();
  if (b.platform() == Platform::unsupported) return Gate::unsupported;
  for (const BusDevice& d : b.devices())
    if (d.vendor == kVendorId && d.product == kNormalProductId && !d.accessible) return Gate::provisioning;
  return Gate::open;
}

// Has the same members as the library's own status reply, so a caller reads a closed gate like any
// other status.
nlohmann::json gate_status(bool supported, const char* authorization, const char* reason) {
  return nlohmann::json{{"supported", supported},          {"authorization", authorization},
                        {"reason", reason},                {"devices", nlohmann::json::array()},
                        {"selected_device_id", nullptr},   {"session_id", nullptr}};
}

char* to_c_text(const nlohmann::json& reply) {
  try {
    // dump throws on text that is not valid UTF-8; that, like a failed malloc, becomes a null
    // result. The extra byte carries the terminating NUL.
    const std::string text = reply.dump();
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (out != nullptr) std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
  } catch (...) {
    return nullptr;
  }
}

nlohmann::json run(const char* command, const char* arguments) {
  const std::string_view word = command != nullptr ? command : "";
  // The gate is asked anew for each command, so it opens by itself once the bus shows the recorder
  // as accessible.
  switch (gate()) {
    case Gate::unsupported:
      if (word == "status") return gate_status(false, "unavailable", "usb_os_version_unsupported");
      return {{"error", "usb_os_version_unsupported"}};
    case Gate::provisioning:
      if (word == "status") return gate_status(true, "provisioning_required", "usb_provisioning_required");
      return {{"error", "usb_provisioning_required"}};
    case Gate::open:
      break;
  }
  nlohmann::json args = nlohmann::json::object();
  if (arguments != nullptr) {
    // With exceptions off a malformed text parses to a discarded value, which is no object, so
    // args stays empty.
    auto parsed = nlohmann::json::parse(arguments, nullptr, false);
    if (parsed.is_object()) args = std::move(parsed);
  }
  return shared_library().call(word, args);
}

}  // namespace

// The mutex covers only the creation and the lookup. Calls then run on the returned reference
// without it, so a long open does not hold up a status call. The reference is good until
// reset_shared_library.
Library& shared_library() {
  std::lock_guard lock(library_mutex());
  auto& slot = library_slot();
  if (!slot) slot = std::make_unique<Library>(backend());
  return *slot;
}

void reset_shared_library() {
  std::lock_guard lock(library_mutex());
  library_slot().reset();
}

}  // namespace usb

extern "C" {

char* ql_usb_call(const char* command, const char* arguments) {
  try {
    return usb::to_c_text(usb::run(command, arguments));
  } catch (...) {
    return usb::to_c_text({{"error", "usb_transport_failed"}});
  }
}

int32_t ql_usb_io(int32_t direction, uint8_t* buffer, size_t length) {
  try {
    // Length is checked before the library is created; a null buffer is left to Library::io. Only
    // the platform is asked here, not the access to the device.
    if (length < 1 || length > 4096) return -1;
    if (usb::backend().platform() == usb::Platform::unsupported) return -1;
    return usb::shared_library().io(direction, buffer, length);
  } catch (...) {
    return -1;
  }
}

void ql_usb_free(char* text) { std::free(text); }

}  // extern "C"
