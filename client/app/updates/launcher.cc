#include "updates/launcher.h"

#include <gio/gio.h>

#include <array>
#include <string>

#include "core/process.h"
#include "core/unicode.h"

namespace launcher {

namespace {

using namespace std::chrono_literals;

std::unexpected<core::Error> launch_fail(const char* c) { return core::fail(c, c); }

constexpr auto kPollPeriod = 25ms;

}  // namespace

bool is_secure_page_address(std::string_view address) {
  if (address.size() < 8 || !address.starts_with("https://") || !core::unicode::is_valid_utf8(address)) return false;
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
  const core::Clock& clock = *options.clock;
  const auto deadline = clock.mono_now() + options.limit;
  for (;;) {
    auto status = child->wait(0ns, clock);
    if (!status) {
      (void)child->terminate(0ns, clock);
      return launch_fail(kLauncherFailed);
    }
    if (*status) return (*status)->success() ? core::Status() : launch_fail(kLauncherFailed);
    if (clock.mono_now() >= deadline) {
      (void)child->terminate(0ns, clock);
      return launch_fail(kLauncherTimeout);
    }
    (void)clock.sleep_for(kPollPeriod, nullptr);
  }
}

core::Status show_folder(const std::filesystem::path& folder, std::chrono::milliseconds limit) {
  if (!folder.is_absolute()) return launch_fail(kLauncherFailed);
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return launch_fail(kLauncherFailed);
  }
  gchar* uri = g_filename_to_uri(folder.c_str(), nullptr, &error);
  if (!uri) {
    g_clear_error(&error);
    g_object_unref(bus);
    return launch_fail(kLauncherFailed);
  }
  const gchar* uris[] = {uri, nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowFolders", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
      static_cast<gint>(limit.count()), nullptr, &error);
  g_free(uri);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&error);
    return launch_fail(kLauncherFailed);
  }
  g_variant_unref(reply);
  return {};
}

}  // namespace launcher
