/*
 * Loads the recorder library at run time and passes commands and bulk transfers to it through a
 * table of three function pointers. bind_usb_library publishes the newest table in an atomic
 * pointer, which usb_call and usb_io read without taking the lock; until a bind succeeds, both
 * fail. Commands travel as text with JSON arguments and a JSON reply, bulk data as raw bytes.
 * usb_status goes through usb_call and turns a failure into a status object.
 */
#include "firmware_usb/usb_library.h"

#include <dlfcn.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "vesperlyn_usb.h"

namespace firmware_usb {

namespace {

constexpr const char* kUnavailable = "usb_library_unavailable";
constexpr const char* kTransportFailed = "usb_transport_failed";

struct UsbLibrary {
  decltype(&ql_usb_call) call = nullptr;
  decltype(&ql_usb_io) io = nullptr;
  decltype(&ql_usb_free) release = nullptr;
};

// Bound tables are never freed: a caller may still hold the previous one.
std::mutex g_usb_bind_mu;
std::atomic<const UsbLibrary*> g_usb_library{nullptr};

core::Error usb_code(std::string code) {
  std::string reason = code;
  return core::Error(std::move(code), std::move(reason));
}

}  // namespace

std::filesystem::path default_usb_library_path() {
  std::error_code ec;
  // If the link cannot be read, the library is looked for in the current directory.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (ec ? std::filesystem::path(".") : exe.parent_path()) / "libvesperlyn_usb.so";
}

core::Status bind_usb_library(const std::filesystem::path& library) {
  // RTLD_NOW makes unresolved functions fail here, not in the middle of an upgrade.
  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return std::unexpected(usb_code(kUnavailable));
  auto table = std::make_unique<UsbLibrary>();
  table->call = reinterpret_cast<decltype(&ql_usb_call)>(::dlsym(handle, "ql_usb_call"));
  table->io = reinterpret_cast<decltype(&ql_usb_io)>(::dlsym(handle, "ql_usb_io"));
  table->release = reinterpret_cast<decltype(&ql_usb_free)>(::dlsym(handle, "ql_usb_free"));
  // A library lacking one of the three is rejected whole, and an earlier binding stays in force.
  if (!table->call || !table->io || !table->release) {
    ::dlclose(handle);
    return std::unexpected(usb_code(kUnavailable));
  }
  std::lock_guard lock(g_usb_bind_mu);
  // A caller may still read through an earlier table, so every bound table lives as long as the
  // process; binding again only points the callers at the newest.
  static std::vector<std::unique_ptr<UsbLibrary>> bound_tables;
  // The table is filled before the release store, so a thread that loads the pointer sees all
  // three functions. The store must also come before the move below, which empties `table`.
  g_usb_library.store(table.get(), std::memory_order_release);
  bound_tables.push_back(std::move(table));
  return {};
}

core::Result<core::json::Value> usb_call(std::string_view command, const core::json::Value& arguments) {
  const UsbLibrary* library = g_usb_library.load(std::memory_order_acquire);
  if (library == nullptr) return std::unexpected(usb_code(kUnavailable));
  const std::string word(command);
  // A null Value becomes the text `null`, which is what commands without arguments send.
  const std::string args = arguments.dump();
  // A NUL would cut the text the library reads: the command would not be the one asked for.
  if (word.find('\0') != std::string::npos || args.find('\0') != std::string::npos)
    return std::unexpected(usb_code(kTransportFailed));
  char* reply = library->call(word.c_str(), args.c_str());
  if (reply == nullptr) return std::unexpected(usb_code(kTransportFailed));
  const std::string text(reply);
  // Given back through the library's own function as soon as the text is copied, so the returns
  // below need no cleanup.
  library->release(reply);
  auto value = core::json::Value::parse(text, nullptr, false);
  if (value.is_discarded()) return std::unexpected(usb_code(kTransportFailed));
  // Only a string under "error" is a failure; {"error": null} comes back as an ordinary reply.
  if (value.is_object())
    if (const auto it = value.find("error"); it != value.end() && it->is_string())
      return std::unexpected(usb_code(it->get<std::string>()));
  return value;
}

core::json::Value usb_status() {
  auto status = usb_call("status", core::json::Value(nullptr));
  if (status) return *status;
  return core::json::Value{{"supported", false},
                           {"authorization", "failed"},
                           {"reason", status.error().message},
                           {"devices", core::json::Value::array()}};
}

int32_t usb_io(int32_t direction, uint8_t* buffer, size_t length) {
  const UsbLibrary* library = g_usb_library.load(std::memory_order_acquire);
  return library == nullptr ? -1 : library->io(direction, buffer, length);
}

}  // namespace firmware_usb
