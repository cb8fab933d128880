/*
 * Turns a process's identity, or a browser window's title, into a meeting-app key. For a process,
 * `single_site_url` pulls the `--app=` URL out of the arguments, and the three-argument
 * `meeting_key` then weighs it together with the Flatpak id and executable name against fixed
 * tables. Title matching is a separate route that uses neither the tables nor the configurable
 * host. That host is the one piece of mutable state, read and written under its own mutex.
 */
#include "meeting_identity.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <set>

namespace capture {

namespace {

// Works byte by byte. The cast to unsigned char is needed because `std::tolower` is undefined for
// negative values, which bytes of non-ASCII text can be.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Flatpak application ids (lower case) of meeting applications.
const std::map<std::string, std::string>& flatpak_keys() {
  // Looked up with lower-cased text, so an entry containing a capital letter would never match.
  // The same holds for the other tables here.
  static const std::map<std::string, std::string> table{
      {"us.zoom.zoom", "zoom"},
      {"com.github.ismaelmartinez.teams_for_linux", "teams"},
      {"com.cisco.webex", "webex"},
      {"com.slack.slack", "slack"},
      {"com.discordapp.discord", "discord"},
      {"com.discordapp.discordcanary", "discord"},
  };
  return table;
}

// Executable file names (lower case) of natively installed meeting applications.
const std::map<std::string, std::string>& executable_keys() {
  static const std::map<std::string, std::string> table{
      {"zoom", "zoom"},       {"zoom.real", "zoom"},         {"teams", "teams"},
      {"teams-for-linux", "teams"}, {"ciscocollabhost", "webex"}, {"webex", "webex"},
      {"slack", "slack"},     {"discord", "discord"},        {"discordcanary", "discord"},
      {"discordptb", "discord"},
  };
  return table;
}

// Browsers are kept apart from the tables above because their key is not fixed: it depends on the
// URL they were started with.
const std::set<std::string>& browser_flatpaks() {
  static const std::set<std::string> table{"org.mozilla.firefox", "com.google.chrome",  "org.chromium.chromium",
                                           "com.brave.browser",   "com.microsoft.edge", "com.opera.opera",
                                           "com.vivaldi.vivaldi"};
  return table;
}

const std::set<std::string>& browser_executables() {
  static const std::set<std::string> table{"chrome",        "google-chrome",  "google-chrome-stable", "chromium",
                                           "chromium-browser", "msedge",     "microsoft-edge",       "brave",
                                           "brave-browser", "opera",          "vivaldi-bin",          "firefox",
                                           "firefox-esr",   "firefox-bin"};
  return table;
}

std::mutex g_host_mu;
// Held in lower case, since `is_meet_url` compares it with a lower-cased host.
std::string g_meet_host = "meet.google.com";  // guarded by g_host_mu

// scheme "https" exactly, host (lower-cased) the meeting host.
bool is_meet_url(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.substr(0, scheme.size()) != scheme) return false;
  std::string_view rest = url.substr(scheme.size());
  const auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (const auto colon = authority.find(':'); colon != std::string_view::npos) authority = authority.substr(0, colon);
  if (authority.empty()) return false;
  // The whole host must be equal, so "meet.google.com.example.org" does not match.
  return lower(authority) == google_meet_host();
}

}  // namespace

std::string google_meet_host() {
  std::lock_guard lock(g_host_mu);
  return g_meet_host;
}

void set_google_meet_host(std::string host) {
  std::lock_guard lock(g_host_mu);
  g_meet_host = lower(host);
}

std::optional<std::string> meeting_key(std::string_view flatpak_id, std::string_view executable,
                                       std::optional<std::string_view> app_url) {
  const std::string fid = lower(flatpak_id);
  const std::string exe = lower(executable);
  // A Flatpak id, when present, decides alone. With an unlisted id the executable name is not
  // consulted, even if it is "zoom".
  if (!fid.empty()) {
    if (auto it = flatpak_keys().find(fid); it != flatpak_keys().end()) return it->second;
  } else if (auto it = executable_keys().find(exe); it != executable_keys().end()) {
    return it->second;
  }
  const bool browser = fid.empty() ? browser_executables().contains(exe) : browser_flatpaks().contains(fid);
  if (!browser) return std::nullopt;
  // A single-site window on another host gets no key at all, not "browser": it is dedicated to a
  // site that is not the meeting host.
  if (app_url) return is_meet_url(*app_url) ? std::optional<std::string>("google-meet") : std::nullopt;
  return "browser";
}

std::optional<std::string> single_site_url(const std::vector<std::string>& args) {
  constexpr std::string_view flag = "--app=";
  // Starts at 1 to skip the program's own name. The first match wins, and only the joined form
  // `--app=<url>` is recognised, not a URL in the next argument.
  for (size_t i = 1; i < args.size(); ++i) {
    if (std::string_view(args[i]).substr(0, flag.size()) == flag) return args[i].substr(flag.size());
  }
  return std::nullopt;
}

std::optional<std::string> meeting_key(const ProcessInfo& process) {
  const auto url = single_site_url(process.args);
  // The view passed on points into `url`, which must therefore outlive the call.
  return meeting_key(process.flatpak_id, process.name,
                     url ? std::optional<std::string_view>(*url) : std::nullopt);
}

std::optional<std::string> meeting_key_of_title(std::string_view title) {
  // Browsers put the page title first: "Meet - abc-defg-hij - Chromium", "Google Meet - Firefox".
  for (std::string_view marker : {"Meet - ", "Meet – ", "Google Meet"}) {
    if (title.substr(0, marker.size()) == marker) return "google-meet";
  }
  // Matches behind a meeting name as well, as in "Weekly sync - Google Meet - Chromium".
  if (title.find(" - Google Meet") != std::string_view::npos) return "google-meet";
  return std::nullopt;
}

}  // namespace capture
