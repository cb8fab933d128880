#pragma once
// Which running program is a meeting application, and which one: the meeting-app keys "zoom",
// "teams", "webex", "slack", "discord", "google-meet" and "browser". The same rules serve the
// meeting observation, the input-activity observer and the meeting-window search.
//
// A program is known by its Flatpak application id (sandboxed installs) or else by the file name
// of its executable. A browser started as a single-site window (`--app=<url>`) on the Google Meet
// host is "google-meet"; a browser window whose title names a meeting site is that site's window.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace capture {

// One process as /proc shows it.
struct ProcessInfo {
  int pid = 0;
  int ppid = 0;
  std::string exe;         // the executable's path; "" when unreadable
  std::string name;        // the executable's file name (the command name when exe is unreadable)
  std::vector<std::string> args;  // command line, args[0] included
  std::string flatpak_id;  // "" outside a Flatpak sandbox
  bool exited = false;
};

// The host under which meetings open in a browser; overridable for tests.
std::string google_meet_host();
void set_google_meet_host(std::string host);

// The key of an identity: Flatpak id and executable file name are compared in lower case and
// exactly (no prefixes); `app_url` is the single-site URL a browser was started with, if any.
std::optional<std::string> meeting_key(std::string_view flatpak_id, std::string_view executable,
                                       std::optional<std::string_view> app_url);
// The key of a process: its identity and its `--app=` argument.
std::optional<std::string> meeting_key(const ProcessInfo& process);

// "google-meet" for a browser window whose title names the meeting site, none otherwise.
std::optional<std::string> meeting_key_of_title(std::string_view title);

// The `--app=` URL of a command line, if any.
std::optional<std::string> single_site_url(const std::vector<std::string>& args);

}  // namespace capture
