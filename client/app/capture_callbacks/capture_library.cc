#include "capture_callbacks/capture_library.h"

#include <dlfcn.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "capture_callbacks/capture_callbacks.h"
#include "core/unicode.h"
#include "vesperlyn_capture.h"

namespace recording {

// The table and its strings live here, with the binding, so that the device-query helper links
// this file alone.
namespace {
std::atomic<const CaptureLibrary*> g_library{nullptr};

// A bind under way on its own thread: readers wait for its end.
std::atomic<bool> g_binding{false};
std::mutex g_binding_mu;
// Never destroyed, as the bind's other state: a start that ends at once (a second instance) leaves
// its detached bind running while the process's statics go.
std::condition_variable& binding_cv() {
  static auto* cv = new std::condition_variable();
  return *cv;
}

// A bind put off until its start: the library to load, taken by the start or by the first reader.
std::atomic<bool> g_deferred{false};
std::optional<std::filesystem::path>& deferred_library() {  // guarded by g_binding_mu; never destroyed
  static auto* library = new std::optional<std::filesystem::path>();
  return *library;
}

// Told under the lock: a waiter that returns may let the process end and its statics go, and a
// detached bind must have let go of them by then.
void finish_binding() {
  std::lock_guard lock(g_binding_mu);
  g_binding.store(false, std::memory_order_release);
  binding_cv().notify_all();
}

// The deferred library, now marked as being bound, for the one caller that binds it.
std::optional<std::filesystem::path> claim_deferred() {
  if (!g_deferred.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard lock(g_binding_mu);
  auto library = std::move(deferred_library());
  deferred_library().reset();
  if (library) g_binding.store(true, std::memory_order_release);
  g_deferred.store(false, std::memory_order_release);
  return library;
}

void wait_for_binding() {
  if (auto library = claim_deferred()) {
    (void)bind_capture_library(*library);
    finish_binding();
  }
  if (!g_binding.load(std::memory_order_acquire)) return;
  std::unique_lock lock(g_binding_mu);
  binding_cv().wait(lock, [] { return !g_binding.load(std::memory_order_acquire); });
}
}  // namespace

void set_capture_library(const CaptureLibrary* library) { g_library.store(library, std::memory_order_release); }
const CaptureLibrary* capture_library() {
  wait_for_binding();
  return g_library.load(std::memory_order_acquire);
}

std::string take_capture_string(char* returned) {
  if (returned == nullptr) return {};
  std::string text = core::unicode::sanitize_utf8(returned);
  if (auto* lib = capture_library(); lib && lib->free_string) lib->free_string(returned);
  return text;
}

namespace {

// The library's keep-going callback takes a const context; ours a mutable one.
std::atomic<decltype(&ql_recording_set_playback_output)> g_set_output{nullptr};
struct KeepGoing {
  void* context;
  bool (*keep_going)(void*);
};
char* set_output_adapter(const char* device_id, void* context, bool (*keep_going)(void*)) {
  const KeepGoing k{context, keep_going};
  return g_set_output.load()(device_id, &k, [](const void* p) {
    const auto* kg = static_cast<const KeepGoing*>(p);
    return kg->keep_going(kg->context);
  });
}

template <class F>
bool resolve(void* handle, const char* name, F& out, std::string& missing) {
  void* p = ::dlsym(handle, name);
  if (p == nullptr) {
    if (!missing.empty()) missing += ", ";
    missing += name;
    return false;
  }
  out = reinterpret_cast<F>(p);
  return true;
}

std::mutex g_bind_mu;
std::vector<std::unique_ptr<CaptureLibrary>>& bound() {  // guarded by g_bind_mu; kept for readers
  static auto* tables = new std::vector<std::unique_ptr<CaptureLibrary>>();
  return *tables;
}

std::optional<core::Error>& bind_error() {  // guarded by g_bind_mu; never destroyed, as above
  static auto* error = new std::optional<core::Error>();
  return *error;
}

std::unexpected<core::Error> remember(core::Error e) {
  std::lock_guard lock(g_bind_mu);
  bind_error() = e;
  return std::unexpected(std::move(e));
}

}  // namespace

std::optional<core::Error> capture_library_bind_error() {
  wait_for_binding();
  std::lock_guard lock(g_bind_mu);
  return bind_error();
}

core::Error capture_library_unavailable() {
  if (auto why = capture_library_bind_error()) return *why;
  return core::Error("Could not load the capture library: it was not loaded");
}

std::filesystem::path default_capture_library_path() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (ec ? std::filesystem::path(".") : exe.parent_path()) / "libvesperlyn_capture.so";
}

core::Status bind_capture_library(const std::filesystem::path& library) {
  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return remember(core::Error(std::string("Could not load the capture library: ") + (why ? why : library.string())));
  }
  auto table = std::make_unique<CaptureLibrary>();
  decltype(&ql_recording_set_playback_output) set_output = nullptr;
  std::string missing;
  resolve(handle, "ql_recording_set_playback_output", set_output, missing);
  resolve(handle, "ql_recording_system_audio_permission", table->system_audio_permission, missing);
  resolve(handle, "ql_recording_free", table->free_string, missing);
  resolve(handle, "ql_recording_source_start", table->source_start, missing);
  resolve(handle, "ql_recording_source_stop", table->source_stop, missing);
  resolve(handle, "ql_recording_source_restart", table->source_restart, missing);
  resolve(handle, "ql_recording_devices", table->devices, missing);
  resolve(handle, "ql_recording_permission", table->permission, missing);
  resolve(handle, "ql_recording_power_activity", table->power_activity, missing);
  resolve(handle, "ql_recorder_bluetooth_create", table->bluetooth_create, missing);
  resolve(handle, "ql_recorder_bluetooth_request", table->bluetooth_request, missing);
  resolve(handle, "ql_recorder_bluetooth_cancel", table->bluetooth_cancel, missing);
  resolve(handle, "ql_recorder_bluetooth_destroy", table->bluetooth_destroy, missing);
  resolve(handle, "ql_set_system_dialog_language", table->set_system_dialog_language, missing);
  resolve(handle, "ql_recorder_lifecycle_complete", table->recorder_lifecycle_complete, missing);
  resolve(handle, "ql_recorder_lifecycle_install", table->recorder_lifecycle_install, missing);
  resolve(handle, "ql_input_activity_watch", table->input_activity_watch, missing);
  resolve(handle, "ql_input_activity_nudge", table->input_activity_nudge, missing);
  resolve(handle, "ql_recording_screenshot", table->screenshot, missing);
  resolve(handle, "ql_recording_meeting_diagnostics", table->meeting_diagnostics, missing);
  resolve(handle, "ql_recording_available_meeting_apps", table->available_meeting_apps, missing);
  resolve(handle, "ql_app_activate", table->app_activate, missing);
  resolve(handle, "ql_recording_popover_style", table->popover_style, missing);
  resolve(handle, "ql_meeting_notice_style", table->notice_style, missing);
  resolve(handle, "ql_meeting_notice_position_and_show", table->notice_position_and_show, missing);
  resolve(handle, "ql_meeting_notice_resize", table->notice_resize, missing);
  if (!missing.empty()) {
    ::dlclose(handle);
    return remember(core::Error("Could not load the capture library: missing " + missing));
  }
  g_set_output.store(set_output);
  table->set_playback_output = set_output_adapter;
  std::lock_guard lock(g_bind_mu);
  bind_error().reset();
  bound().push_back(std::move(table));
  set_capture_library(bound().back().get());
  return {};
}

void bind_capture_library_beside(const std::filesystem::path& library) {
  defer_capture_library_bind(library);
  start_deferred_capture_library_bind();
}

void defer_capture_library_bind(const std::filesystem::path& library) {
  std::lock_guard lock(g_binding_mu);
  deferred_library() = library;
  g_deferred.store(true, std::memory_order_release);
}

void start_deferred_capture_library_bind() {
  auto library = claim_deferred();
  if (!library) return;
  try {
    std::thread([library = *library] {
      (void)bind_capture_library(library);
      finish_binding();
    }).detach();
  } catch (const std::system_error&) {
    (void)bind_capture_library(*library);
    finish_binding();
  }
}

}  // namespace recording
