/*
 * Hands a web address to an opener program and shows folders through the desktop's file manager.
 * open_url checks the address, starts the opener as a child and polls it until it exits, the wait
 * fails or the limit passes. The two folder functions turn a path into a file address and make one
 * blocking bus call. Only show_in_folder has a second way, the default handler for the parent
 * folder.
 */
#include "updates/launcher.h"

#include <gio/gio.h>

#include <array>
#include <string>

#include "core/process.h"
#include "core/unicode.h"
#include "shared/private_bus.h"

namespace launcher {

namespace {

using namespace std::chrono_literals;

std::unexpected<core::Error> launch_fail(const char* c) { return core::fail(c, c); }

constexpr auto kPollPeriod = 25ms;

}  // namespace

bool is_secure_page_address(std::string_view address) {
  if (address.size() < 8 || !address.starts_with("https://") || !core::unicode::is_valid_utf8(address)) return false;
  // The test runs on code points, not bytes: U+0085 is a control character, but the byte 0x85 also
  // ends the two bytes of the letter U+00C5 (C3 85), which is allowed.
  for (char32_t c : core::unicode::decode_utf8(address))
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return false;
  return true;
}

core::Status open_url(std::string_view address, const LauncherOptions& options) {
  if (!is_secure_page_address(address)) return launch_fail(kLauncherFailed);
  core::process::SpawnOptions spawn;
  spawn.program = options.program;
  // The address starts with "https://", so the opener never reads it as one of its options.
  spawn.args = {std::string(address)};
  const std::array<std::string, 10> names = {"PATH",          "HOME",           "DISPLAY",       "WAYLAND_DISPLAY",
                                             "XDG_RUNTIME_DIR", "XDG_DATA_DIRS", "XDG_CONFIG_DIRS",
                                             "XDG_CURRENT_DESKTOP", "DBUS_SESSION_BUS_ADDRESS", "BROWSER"};
  spawn.env = core::process::allowlisted_environment(names);
  spawn.stdin_mode = core::process::Stdio::Null;
  spawn.stdout_mode = core::process::Stdio::Null;
  spawn.stderr_mode = core::process::Stdio::Null;
  auto child = core::process::Child::spawn(spawn);
  if (!child) return launch_fail(kLauncherSpawnFailed);
  // options.clock must not be null, and the clock must live until this call returns.
  const core::Clock& clock = *options.clock;
  const auto deadline = clock.mono_now() + options.limit;
  for (;;) {
    // A wait of zero only looks; the pause is the sleep at the end of the loop. Looking before
    // testing the deadline lets an opener that ended during the last pause report its own result.
    auto status = child->wait(0ns, clock);
    if (!status) {
      (void)child->terminate(0ns, clock);
      return launch_fail(kLauncherFailed);
    }
    // An empty status means the opener is still running.
    if (*status) return (*status)->success() ? core::Status() : launch_fail(kLauncherFailed);
    if (clock.mono_now() >= deadline) {
      (void)child->terminate(0ns, clock);
      return launch_fail(kLauncherTimeout);
    }
    (void)clock.sleep_for(kPollPeriod, nullptr);
  }
}

namespace {

// The file:// address of an absolute path, or empty.
std::string launcher_file_uri(const std::filesystem::path& path) {
  if (!path.is_absolute()) return {};
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (!uri) return {};
  std::string out(uri);
  g_free(uri);
  return out;
}

// One call of the session's file manager (ShowFolders or ShowItems) with one address.
bool call_file_manager(const char* method, const std::string& uri, std::chrono::milliseconds limit) {
  // The connection is closed below, not just released, so it must be one that nothing else uses.
  GDBusConnection* bus = shared::open_private_bus(G_BUS_TYPE_SESSION);
  if (!bus) return false;
  const gchar* uris[] = {uri.c_str(), nullptr};
  GError* error = nullptr;
  // In the format, ^as takes the null-terminated array above and the last s takes one more string.
  // The call consumes the floating parameters, so they are not released here. No reply type is
  // demanded, so whatever reply arrives counts as success.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", method,
      g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(limit.count()), nullptr,
      &error);
  g_clear_error(&error);
  (void)g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace

core::Status show_folder(const std::filesystem::path& folder, std::chrono::milliseconds limit) {
  const std::string uri = launcher_file_uri(folder);
  if (uri.empty() || !call_file_manager("ShowFolders", uri, limit)) return launch_fail(kLauncherFailed);
  return {};
}

core::Status show_in_folder(const std::filesystem::path& file, std::chrono::milliseconds limit) {
  const std::string uri = launcher_file_uri(file);
  if (uri.empty()) return launch_fail(kLauncherFailed);
  // Every failed call falls through to the folder handler, a timed-out one too, so the handler may
  // start only after the whole limit has passed.
  if (call_file_manager("ShowItems", uri, limit)) return {};
  // No file manager on the bus: the folder opens with the desktop's handler for folders.
  const std::string folder = launcher_file_uri(file.parent_path());
  GError* error = nullptr;
  if (folder.empty()) return launch_fail(kLauncherFailed);
  if (g_app_info_launch_default_for_uri(folder.c_str(), nullptr, &error)) return {};
  // The handler could not be started: the desktop's own words say why.
  std::string why = error && error->message ? error->message : "";
  // The text was copied into why, so it outlives the error freed here.
  g_clear_error(&error);
  if (why.empty()) return launch_fail(kLauncherFailed);
  return core::fail(std::move(why), kLauncherSpawnFailed);
}

}  // namespace launcher
