/*
 * Reads the workspace's key or, when there is none, creates it. A new key goes through a temporary
 * file that is linked to the final name, and an opener whose link finds that name taken drops its
 * own key and reads the file there.
 */
#include "speaker_identity/voiceprint_key.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <sys/random.h>
#include <unistd.h>

#include "core/fs.h"

namespace speaker_identity {

namespace {

namespace fs = std::filesystem;

std::atomic<KeyStepHook> g_step_hook{nullptr};

void step(std::string_view name) {
  // Loaded once into a local, so a hook cleared by another thread after the check is not called as
  // null.
  if (KeyStepHook hook = g_step_hook.load()) hook(name);
}

constexpr std::string_view kTempStem = "voiceprints";

core::Result<VoiceprintKey> key_of(std::string_view bytes) {
  if (bytes.size() != kVoiceprintKeyBytes) return core::fail(std::string(kKeyInvalid));
  VoiceprintKey key{};
  std::memcpy(key.data(), bytes.data(), key.size());
  return key;
}

// Exactly one outcome: the key read, "not there" (nullopt) or the reading error.
core::Result<std::optional<VoiceprintKey>> read_key(const fs::path& path) {
  std::error_code ec;
  // The link itself is examined, so a dangling symlink counts as present.
  const fs::file_status st = fs::symlink_status(path, ec);
  if (!fs::exists(st)) return std::optional<VoiceprintKey>();
  // A long file is no key; it is never read whole.
  if (fs::is_regular_file(st) && fs::file_size(path, ec) > kVoiceprintKeyBytes && !ec)
    return core::fail(std::string(kKeyInvalid));
  const std::string bytes = TRY(core::fs::read_file(path, kVoiceprintKeyBytes + 1, false));
  return std::optional<VoiceprintKey>(TRY(key_of(bytes)));
}

bool fill_random(uint8_t* out, size_t n) {
  while (n > 0) {
    const ssize_t got = ::getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

}  // namespace

void set_key_step_hook(KeyStepHook hook) { g_step_hook.store(hook); }

core::Result<VoiceprintKey> key_from_bytes(std::string_view bytes) { return key_of(bytes); }

core::Result<VoiceprintKey> voiceprint_key(const fs::path& workspace_dir) {
  const fs::path path = workspace_dir / kVoiceprintKeyFileName;
  // A key file of the wrong length leaves here as an error and is not replaced by a new key.
  if (auto existing = TRY(read_key(path))) return *existing;

  // Temporary files of openers killed before their link are of no use to anyone.
  (void)core::fs::sweep_stale_temps(workspace_dir, core::fs::TempNaming::HiddenUuidTmp, kVoiceprintKeyFileName,
                                    {.hidden_stem = std::string(kTempStem)});

  VoiceprintKey key{};
  if (!fill_random(key.data(), key.size())) return core::fail(std::string(kKeyNotGenerated));

  auto temp = TRY(core::fs::create_temp_for(path, core::fs::TempNaming::HiddenUuidTmp, 0600, kTempStem));
  step("temp_created");
  // Runs on every exit. After a successful link the file has two names, and removing the temporary
  // one leaves the key in place.
  struct RemoveTemp {
    const fs::path& p;
    ~RemoveTemp() { ::unlink(p.c_str()); }
  } remove_temp{temp.path};
  TRY(core::fs::write_all(temp.fd.get(), std::string_view(reinterpret_cast<const char*>(key.data()), key.size())));
  step("written");
  // The contents must reach the disk before the final name exists, or a crash could leave that
  // name on incomplete data.
  if (::fsync(temp.fd.get()) != 0) return core::fail(core::os_error(errno));
  step("synced");
  // Ownership is released first so the descriptor is not closed a second time.
  if (::close(temp.fd.release()) != 0) return core::fail(core::os_error(errno));

  if (::link(temp.path.c_str(), path.c_str()) != 0) {
    const int err = errno;
    if (err != EEXIST) return core::fail(core::os_error(err));
    // Another opener linked its key first: that one is the workspace's.
    auto winner = TRY(read_key(path));
    // The winner's file vanished between the link and the read; this is reported, not retried.
    if (!winner) return core::fail(core::os_error(ENOENT));
    return *winner;
  }
  step("linked");
  // If this fails the caller gets an error although the key is already linked; a later call finds
  // and reads it.
  TRY(core::fs::fsync_dir(workspace_dir));
  step("dir_synced");
  return key;
}

}  // namespace speaker_identity
