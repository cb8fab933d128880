// The table of live sources and the start, stop and restart of one source; the older capture API
// that drives the same sources without handles.
//
// A handle's source is absent or present and running: start stores it only after it runs, stop
// removes it and returns only after it stopped. `g_source_lock` is held only to store, remove or
// look up an entry, never while a source starts, stops or calls back.
#include <map>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "backend.h"
#include "operations.h"

namespace capture {

namespace {

constexpr const char* kInvalidSource = "Invalid audio source.";
constexpr const char* kMicrophonePermission = "Allow Vesperlyn microphone access in your desktop's privacy settings.";

std::mutex g_source_lock;
std::map<uint64_t, std::shared_ptr<CaptureSource>>& source_table() {  // guarded by g_source_lock
  // Kept on the heap and never freed, so the table still exists for a thread that runs on while
  // static objects are destroyed at exit.
  static auto* table = new std::map<uint64_t, std::shared_ptr<CaptureSource>>();
  return *table;
}

std::string permission_json(const std::string& message) {
  try {
    // dump() throws on text that is not valid UTF-8; the answer is then an empty object.
    return nlohmann::json{{"audio_control_error", "permission"}, {"message", message}}.dump();
  } catch (...) {
    return "{}";
  }
}

// The answer of a failed start, in the order of the rules of the boundary.
std::string start_failure_text(const CaptureFailure& f, int32_t kind, AudioBackend& backend) {
  if (f.kind == CaptureFailure::Kind::permission) return permission_json(f.text);
  // A microphone failure without authorisation is answered as a permission problem whatever its
  // kind. With kind 0, the message "busy" and no authorisation, the answer is the permission JSON;
  // with kind 1 it is "busy" itself.
  if (kind != 0 || backend.microphone_authorised()) {
    if (f.kind == CaptureFailure::Kind::message) return f.text;
    return "Could not select audio source: " + f.text;
  }
  return permission_json(kMicrophonePermission);
}

// Takes over the caller's reference and must be called with no lock held, since stop() runs here.
// Null, as for a handle that had no source, does nothing.
void release(std::shared_ptr<CaptureSource> source) {
  if (source) source->stop();
}

// Older API state; guarded by g_legacy_lock (taken before g_failure_lock where both meet).
std::mutex g_legacy_lock;
std::shared_ptr<CaptureSource> g_microphone;
std::shared_ptr<CaptureSource> g_system_capture;
std::mutex g_failure_lock;
std::string g_failure;  // guarded by g_failure_lock

void store_failure(const std::string& message) {
  std::lock_guard lock(g_failure_lock);
  g_failure = message;
}

}  // namespace

// Answers null on success, otherwise a dup_text() copy of the reason. A start the backend refuses
// leaves the table alone, so a source already running under the handle goes on.
char* start_source(const char* device_id, int32_t kind, uint64_t handle, ql_audio_callback on_audio,
                   ql_failure_callback on_failure) noexcept {
  try {
    const auto read_id = read_text(device_id);
    if (!read_id) return dup_text(kInvalidSource);
    const std::string& id = *read_id;
    AudioBackend& backend = audio_backend();
    SourceCallbacks cb;
    cb.audio = [handle, on_audio](const float* samples, int32_t count, double rate) {
      if (on_audio) on_audio(handle, samples, count, rate);
    };
    cb.failure = [handle, on_failure](const std::string& message, int32_t code) {
      if (on_failure) on_failure(handle, message.c_str(), code);
    };
    // Begins as a failure: a kind other than 0 or 1, say 2, starts nothing and is answered with
    // this one.
    CaptureResult<std::unique_ptr<CaptureSource>> started = std::unexpected(CaptureFailure::message(kInvalidSource));
    if (kind == 0) {
      started = backend.start_microphone(id, std::move(cb));
    } else if (kind == 1) {
      started = backend.start_system_audio(id, std::move(cb));
    }
    if (!started) return dup_text(start_failure_text(started.error(), kind, backend));
    std::shared_ptr<CaptureSource> replaced;
    {
      std::lock_guard lock(g_source_lock);
      auto& slot = source_table()[handle];
      // A new handle gets an empty slot from operator[], so there is nothing to replace. For a
      // handle in use, the new source already runs before the old one is stopped, and both may
      // briefly call back with the same handle.
      replaced = std::move(slot);
      slot = std::shared_ptr<CaptureSource>(std::move(*started));
    }
    release(std::move(replaced));
    return nullptr;
  } catch (const std::exception& e) {
    return dup_text(std::string("Could not select audio source: ") + e.what());
  } catch (...) {
    return dup_text("Could not select audio source: unknown error");
  }
}

void stop_source(uint64_t handle) noexcept {
  try {
    std::shared_ptr<CaptureSource> removed;
    {
      std::lock_guard lock(g_source_lock);
      auto it = source_table().find(handle);
      if (it == source_table().end()) return;
      // Taken out under the lock before the stop, so of two calls for one handle only one gets the
      // source.
      removed = std::move(it->second);
      source_table().erase(it);
    }
    release(std::move(removed));
  } catch (...) {
  }
}

bool restart_source(uint64_t handle) noexcept {
  try {
    std::shared_ptr<CaptureSource> source;
    {
      std::lock_guard lock(g_source_lock);
      auto it = source_table().find(handle);
      if (it == source_table().end() || !it->second->is_microphone()) return false;
      // A copy, not a move: the entry stays in the table, and this reference keeps the source
      // alive if stop_source() removes it during the restart.
      source = it->second;
    }
    return source->restart();
  } catch (...) {
    return false;
  }
}

char* start_capture(const char* microphone_id, bool system_audio, ql_legacy_audio_callback on_audio) noexcept {
  try {
    const auto read_mic = read_text(microphone_id);
    if (!read_mic) return dup_text(kInvalidSource);
    const std::string& mic = *read_mic;
    AudioBackend& backend = audio_backend();
    auto failed = [&](const CaptureFailure& f) {
      // A failure ends both streams: if system audio fails, the microphone stored a moment earlier
      // is stopped too. stop_capture() takes g_legacy_lock, so this must not be called with that
      // lock held.
      stop_capture();
      return dup_text(f.kind == CaptureFailure::Kind::message ? f.text : "Could not start capture: " + f.text);
    };
    if (mic != "off") {
      SourceCallbacks cb;
      cb.audio = [on_audio](const float* s, int32_t n, double rate) {
        if (on_audio) on_audio(0, s, n, rate);
      };
      // This API has no failure callback, so a failure after the start is kept until
      // capture_error() is called.
      cb.failure = [](const std::string& message, int32_t) { store_failure(message); };
      auto started = backend.start_microphone(mic, std::move(cb));
      if (!started) return failed(started.error());
      std::shared_ptr<CaptureSource> earlier;
      {
        std::lock_guard lock(g_legacy_lock);
        earlier = std::exchange(g_microphone, std::shared_ptr<CaptureSource>(std::move(*started)));
      }
      release(std::move(earlier));
    }
    if (!system_audio) return nullptr;
    SourceCallbacks cb;
    cb.audio = [on_audio](const float* s, int32_t n, double rate) {
      // The first argument tells the streams apart: 0 for the microphone, 1 for system audio.
      if (on_audio) on_audio(1, s, n, rate);
    };
    cb.failure = [](const std::string& message, int32_t) { store_failure(message); };
    auto started = backend.start_system_audio("default", std::move(cb));
    if (!started) return failed(started.error());
    std::shared_ptr<CaptureSource> earlier;
    {
      std::lock_guard lock(g_legacy_lock);
      earlier = std::exchange(g_system_capture, std::shared_ptr<CaptureSource>(std::move(*started)));
    }
    release(std::move(earlier));
    return nullptr;
  } catch (const std::exception& e) {
    return dup_text(std::string("Could not start capture: ") + e.what());
  } catch (...) {
    return dup_text("Could not start capture: unknown error");
  }
}

void stop_capture() noexcept {
  try {
    std::shared_ptr<CaptureSource> mic, system;
    {
      std::lock_guard lock(g_legacy_lock);
      // Moving leaves both globals null, so a repeated call, or one before any start, stops
      // nothing.
      mic = std::move(g_microphone);
      system = std::move(g_system_capture);
    }
    release(std::move(mic));
    release(std::move(system));
  } catch (...) {
  }
}

char* capture_error() noexcept {
  try {
    std::string taken;
    {
      std::lock_guard lock(g_failure_lock);
      // Reading clears the message, so each is reported once. Of several failures between two
      // calls the last is kept; with none, the answer is an empty string, not null.
      taken = std::exchange(g_failure, std::string());
    }
    return dup_text(taken);
  } catch (...) {
    return dup_text("");
  }
}

}  // namespace capture
