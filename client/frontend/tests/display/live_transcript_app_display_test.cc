// The Record view's live transcript in the real program: vesperlyn_app started as a person starts
// it, with a fresh data folder, a private audio server whose pipe source plays a tone, and a cloud
// speech connection chosen for live transcription whose address is a speech service on 127.0.0.1
// that answers sentences (provisional words first, then each whole sentence). The page is read and
// its buttons pressed through the accessibility tree, as a screen reader does: the lines come as
// they are transcribed, a provisional line says so and its final version takes its place, and
// they stay through Pause and Resume and up to Stop.
#include <atspi/atspi.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cloud_ai/config.h"
#include "cloud_ai/keys.h"
#include "core/json.h"
#include "core/process.h"
#include "core/wav_reader.h"
#include "storage/sqlite.h"
#include "workspace_database/record_store.h"
#include "recording/preferences_record.h"
#include "recording/state_documents.h"
#include "secret-store/secret_store.h"
#include "testing/child.h"
#include "testing/display_test.h"
#include "testing/pulse_server.h"
#include "testing/temp_dir.h"
#include "testing/time_scale.h"
#include "workspace/workspace.h"
#include "workspace_database/writer.h"

// Last: Xlib defines names (Status among them) the program's headers use.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using namespace std::chrono_literals;
using Json = core::json::Value;

// Waits for `done` with a generous limit only a fault exceeds.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 120s) {
  const auto deadline = std::chrono::steady_clock::now() + limit * vtest::kTimeScale;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// A private session bus without service activation, the desktop's keyring on it (unlocked) and
// the accessibility bus launcher, as a desktop session gives its programs.
class Desktop {
 public:
  bool start(const vtest::TempDir& dir) {
    address_ = "unix:path=" + dir.file("bus").string();
    {
      std::ofstream config(dir.file("bus.conf"));
      config << "<busconfig><type>session</type><listen>" << address_ << "</listen><auth>EXTERNAL</auth>"
             << "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
             << "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    }
    auto bus = core::process::Child::spawn({.program = "/usr/bin/dbus-daemon",
                                            .args = {"--config-file=" + dir.file("bus.conf").string(), "--nofork", "--nopidfile"},
                                            .env = {"PATH=/usr/bin:/bin"},
                                            .stdout_mode = core::process::Stdio::Null});
    if (!bus) return false;
    bus_.emplace(std::move(*bus));
    if (!eventually([&] { return std::filesystem::exists(dir.file("bus")); }, 30s)) return false;
    std::filesystem::create_directories(dir.file("home"));
    std::filesystem::create_directories(dir.file("run"));
    std::filesystem::permissions(dir.file("run"), std::filesystem::perms::owner_all);
    env_ = {"PATH=/usr/bin:/bin", "HOME=" + dir.file("home").string(), "XDG_RUNTIME_DIR=" + dir.file("run").string(),
            "DBUS_SESSION_BUS_ADDRESS=" + address_};
    auto keyring = core::process::Child::spawn({.program = "/usr/bin/gnome-keyring-daemon",
                                                .args = {"--foreground", "--components=secrets", "--unlock"},
                                                .env = env_,
                                                .stdin_mode = core::process::Stdio::Pipe,
                                                .stdout_mode = core::process::Stdio::Null,
                                                .stderr_mode = core::process::Stdio::Null});
    if (!keyring || !keyring->write_stdin("test-password", 5s)) return false;
    keyring->close_stdin();
    keyring_.emplace(std::move(*keyring));
    // The daemon answers before its unlocked collection exists; libsecret keeps what it saw first.
    if (!eventually([&] {
          auto alias = vtest::run("/usr/bin/dbus-send",
                                  {"--session", "--print-reply", "--dest=org.freedesktop.secrets", "/org/freedesktop/secrets",
                                   "org.freedesktop.Secret.Service.ReadAlias", "string:default"},
                                  {.timeout = 5s, .env = env_});
          return alias && alias->out.find("/collection/") != std::string::npos;
        }, 60s))
      return false;
    auto a11y = core::process::Child::spawn({.program = "/usr/libexec/at-spi-bus-launcher",
                                             .args = {"--launch-immediately"},
                                             .env = env_,
                                             .stdout_mode = core::process::Stdio::Null,
                                             .stderr_mode = core::process::Stdio::Null,
                                             .new_process_group = true});
    if (!a11y) return false;
    a11y_.emplace(std::move(*a11y));
    return eventually([&] {
      auto got = vtest::run("/usr/bin/dbus-send", {"--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                                                   "org.a11y.Bus.GetAddress"},
                            {.timeout = 5s, .env = env_});
      if (!got || got->out.find("string \"") == std::string::npos) return false;
      const size_t at = got->out.find("string \"") + 8;
      a11y_address_ = got->out.substr(at, got->out.find('"', at) - at);
      return !a11y_address_.empty();
    }, 60s);
  }
  ~Desktop() {
    if (a11y_) (void)a11y_->terminate(5s);
    if (keyring_) (void)keyring_->terminate(5s);
    if (bus_) (void)bus_->terminate(5s);
  }
  const std::string& address() const { return address_; }
  const std::string& a11y_address() const { return a11y_address_; }

 private:
  std::string address_;
  std::string a11y_address_;
  std::vector<std::string> env_;
  std::optional<core::process::Child> bus_, keyring_, a11y_;
};

// The speech service stand-in, its port from its first line.
class SpeechPeer {
 public:
  bool start() {
    auto child = core::process::Child::spawn({.program = LIVE_SPEECH_PEER, .stderr_mode = core::process::Stdio::Null});
    if (!child) return false;
    child_.emplace(std::move(*child));
    const std::string line = vtest::read_first_line(child_->stdout_fd(), 30s);
    if (!line.starts_with("PORT ")) return false;
    port_ = std::stoi(line.substr(5));
    return true;
  }
  ~SpeechPeer() {
    if (child_) (void)child_->terminate(5s);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::optional<core::process::Child> child_;
  int port_ = 0;
};

// The X display the program's window is on, for the keyboard.
int program_display = 0;

// Keys pressed on the program's window through the XTest extension, as a keyboard types: a
// keysym name ("End", "Down") or, for one printable ASCII character, that character.
bool press_keys(const std::vector<std::string>& keys) {
  Display* x = XOpenDisplay((":" + std::to_string(program_display)).c_str());
  if (x == nullptr) return false;
  const KeyCode shift = XKeysymToKeycode(x, XK_Shift_L);
  bool ok = true;
  for (const std::string& k : keys) {
    const KeySym sym = k.size() == 1 ? static_cast<KeySym>(static_cast<unsigned char>(k[0])) : XStringToKeysym(k.c_str());
    const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(x, sym);
    if (code == 0) {
      ok = false;
      break;
    }
    const bool shifted = XkbKeycodeToKeysym(x, code, 0, 0) != sym;
    if (shifted) XTestFakeKeyEvent(x, shift, True, CurrentTime);
    XTestFakeKeyEvent(x, code, True, CurrentTime);
    XTestFakeKeyEvent(x, code, False, CurrentTime);
    if (shifted) XTestFakeKeyEvent(x, shift, False, CurrentTime);
    XSync(x, False);
  }
  XCloseDisplay(x);
  return ok;
}
bool type_keys(const std::string& text) {
  std::vector<std::string> keys;
  for (char c : text) keys.emplace_back(1, c);
  return press_keys(keys);
}

// The accessible objects of the program's page, read as a screen reader reads them.
struct Node {
  AtspiAccessible* a = nullptr;
  std::string attribute(const char* key) const {
    GHashTable* attrs = atspi_accessible_get_attributes(a, nullptr);
    if (attrs == nullptr) return {};
    const auto* v = static_cast<const char*>(g_hash_table_lookup(attrs, key));
    std::string out = v != nullptr ? v : "";
    g_hash_table_unref(attrs);
    return out;
  }
  std::string name() const {
    gchar* n = atspi_accessible_get_name(a, nullptr);
    std::string out = n != nullptr ? n : "";
    g_free(n);
    return out;
  }
  // The text it shows, its children's included (an embedded child reads as U+FFFC, left out).
  std::string text() const {
    std::string out;
    if (AtspiText* t = atspi_accessible_get_text_iface(a)) {
      const gint n = atspi_text_get_character_count(t, nullptr);
      gchar* s = atspi_text_get_text(t, 0, n, nullptr);
      if (s != nullptr) out = s;
      g_free(s);
      g_object_unref(t);
    }
    std::string clean;
    for (size_t i = 0; i < out.size(); ++i) {
      if (out.compare(i, 3, "\xEF\xBF\xBC") == 0) {
        i += 2;
        continue;
      }
      clean += out[i];
    }
    if (clean.find_first_not_of(' ') == std::string::npos) {
      clean.clear();
      for (const Node& c : children()) {
        const std::string part = c.text();
        if (!part.empty()) clean += (clean.empty() ? "" : " ") + part;
      }
    }
    return clean;
  }
  std::vector<Node> children() const {
    std::vector<Node> out;
    const gint n = atspi_accessible_get_child_count(a, nullptr);
    for (gint i = 0; i < n; ++i)
      if (AtspiAccessible* c = atspi_accessible_get_child_at_index(a, i, nullptr)) out.push_back({c});
    return out;
  }
  // Types `text` into an input, as a screen reader's user does.
  bool set_text(const std::string& text) const {
    // Typed on the keyboard into the focused field, so that the page sees its input.
    if (!focus()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return type_keys(text) && eventually([&] { return this->text() == text; }, std::chrono::seconds(10));
  }
  bool focus() const {
    AtspiComponent* c = atspi_accessible_get_component_iface(a);
    if (c == nullptr) return false;
    const bool ok = atspi_component_grab_focus(c, nullptr) != FALSE;
    g_object_unref(c);
    return ok;
  }
  // Shown and enabled: a press would reach it.
  bool enabled() const {
    AtspiStateSet* states = atspi_accessible_get_state_set(a);
    if (states == nullptr) return false;
    const bool on = atspi_state_set_contains(states, ATSPI_STATE_ENABLED) && atspi_state_set_contains(states, ATSPI_STATE_SHOWING);
    g_object_unref(states);
    return on;
  }
  bool press() const {
    AtspiAction* act = atspi_accessible_get_action_iface(a);
    if (act == nullptr) return false;
    const bool ok = atspi_action_do_action(act, 0, nullptr) != FALSE;
    g_object_unref(act);
    return ok;
  }
  std::optional<Node> find(const std::function<bool(const Node&)>& match, int depth = 0) const {
    if (match(*this)) return *this;
    if (depth > 60) return std::nullopt;
    for (const Node& c : children())
      if (auto hit = c.find(match, depth + 1)) return hit;
    return std::nullopt;
  }
};

// The process whose page is read: an earlier run's program can stay listed a moment after it ended.
pid_t program_pid = 0;

std::optional<Node> program_page() {
  AtspiAccessible* desktop = atspi_get_desktop(0);
  const gint n = atspi_accessible_get_child_count(desktop, nullptr);
  for (gint i = 0; i < n; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
    if (app == nullptr) continue;
    Node node{app};
    if (node.name() != "vesperlyn_app" || atspi_accessible_get_process_id(app, nullptr) != static_cast<guint>(program_pid)) continue;
    return node.find([](const Node& x) { return x.attribute("tag") == "html" || atspi_accessible_get_role(x.a, nullptr) == ATSPI_ROLE_DOCUMENT_WEB; });
  }
  return std::nullopt;
}

std::optional<Node> by_id(const std::string& id) {
  auto page = program_page();
  if (!page) return std::nullopt;
  return page->find([&](const Node& x) { return x.attribute("id") == id; });
}

// The first node of the page that `match` picks.
std::optional<Node> on_page(const std::function<bool(const Node&)>& match) {
  auto page = program_page();
  if (!page) return std::nullopt;
  return page->find(match);
}
std::optional<Node> named(const std::string& name) {
  return on_page([&](const Node& x) { return x.name() == name && atspi_accessible_get_role(x.a, nullptr) == ATSPI_ROLE_PUSH_BUTTON; });
}

// One line of the live panel: its words and whether it says it may still change.
struct Line {
  std::string text;
  bool provisional = false;
  bool operator==(const Line&) const = default;
};

// The lines the panel shows at one moment; its note (no line yet) reads as no line.
std::vector<Line> live_lines_once(const std::string& provisional_words) {
  std::vector<Line> out;
  auto list = by_id("record-live");
  if (!list) return out;
  for (const Node& item : list->children()) {
    if (item.attribute("id") == "record-live-note") continue;
    std::string text = item.text();
    Line line;
    if (const size_t at = text.rfind(provisional_words); at != std::string::npos && at + provisional_words.size() == text.size()) {
      line.provisional = true;
      text.erase(at);
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    line.text = text;
    out.push_back(line);
  }
  return out;
}

// The lines the panel shows now: the page redraws the list at each update, so a reading that
// crossed a redraw is taken again, until two in a row agree.
std::vector<Line> live_lines(const std::string& provisional_words) {
  std::vector<Line> last = live_lines_once(provisional_words);
  for (int i = 0; i < 100; ++i) {
    std::vector<Line> again = live_lines_once(provisional_words);
    if (again == last) break;
    last = std::move(again);
  }
  return last;
}

struct Words {
  const char* lang;
  const char* record_link;
  const char* provisional;
  const char* pause;
  const char* resume;
  const char* paused;
};
const Words kLanguages[] = {
    {"en", "Record", "may still change", "Pause", "Resume", "The live transcript is paused with the recording."},
    {"ru", "Запись", "может измениться", "Пауза", "Продолжить", "Живая расшифровка приостановлена вместе с записью."},
    {"zh", "录音", "可能还会变化", "暂停", "继续", "实时转写已随录音暂停。"},
};

// The program's main window moved to the corner and given its minimum size, then captured.
bool shoot_window(int display, const std::filesystem::path& png, int width, int height) {
  Display* x = XOpenDisplay((":" + std::to_string(display)).c_str());
  if (x == nullptr) return false;
  Window root = 0, parent = 0, *kids = nullptr;
  unsigned n = 0;
  bool moved = false;
  if (XQueryTree(x, DefaultRootWindow(x), &root, &parent, &kids, &n) != 0) {
    for (unsigned i = 0; i < n; ++i) {
      char* title = nullptr;
      if (XFetchName(x, kids[i], &title) != 0 && title != nullptr) {
        if (std::string(title) == "Vesperlyn") {
          XMoveResizeWindow(x, kids[i], 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height));
          moved = true;
        }
        XFree(title);
      }
    }
    if (kids != nullptr) XFree(kids);
  }
  XSync(x, False);
  XCloseDisplay(x);
  if (!moved) return false;
  auto shot = vtest::run("/usr/bin/ffmpeg", {"-nostdin", "-loglevel", "error", "-y", "-f", "x11grab", "-draw_mouse", "0", "-video_size",
                                             std::to_string(width) + "x" + std::to_string(height), "-i",
                                             ":" + std::to_string(display) + "+0,0", "-frames:v", "1", png.string()},
                         {.timeout = 60s});
  return shot && shot->exit_code == 0 && std::filesystem::exists(png);
}

class LiveTranscriptInTheProgram : public vtest::DisplayTest {
 protected:
  void SetUp() override {
    vtest::DisplayTest::SetUp();
    if (IsSkipped()) return;
    for (const char* tool : {"/usr/bin/dbus-daemon", "/usr/bin/gnome-keyring-daemon", "/usr/libexec/at-spi-bus-launcher"})
      if (!std::filesystem::exists(tool)) GTEST_SKIP() << tool << " is not installed (scripts/install-deps)";
    pulse_ = vtest::PulseServer::start();
    if (!pulse_) GTEST_SKIP() << "no private audio server";
    tone_ = std::make_unique<vtest::MicrophoneFeed>(pulse_->microphone_fifo(), vtest::tone(330.0, 0.2));
    ASSERT_TRUE(tone_->ok());
    ASSERT_TRUE(desktop()) << "the private desktop session did not start";
  }

  // One desktop for the test program: this process reads the page through its accessibility bus,
  // which the accessibility library joins once, and stores the key in its keyring.
  static Desktop* desktop() {
    static vtest::TempDir dir;
    static std::unique_ptr<Desktop> shared = [] {
      auto d = std::make_unique<Desktop>();
      if (!d->start(dir)) return std::unique_ptr<Desktop>();
      ::setenv("DBUS_SESSION_BUS_ADDRESS", d->address().c_str(), 1);
      ::setenv("AT_SPI_BUS_ADDRESS", d->a11y_address().c_str(), 1);
      if (atspi_init() > 1) return std::unique_ptr<Desktop>();
      // The registry starts on the first question: up before the program starts, so that the
      // program finds it when it joins the accessibility bus.
      if (atspi_accessible_get_child_count(atspi_get_desktop(0), nullptr) < 0) return std::unique_ptr<Desktop>();
      cloud_ai::set_secret_store(secret_store::libsecret_store());
      return d;
    }();
    return shared.get();
  }

  // The program started on a data folder of its own (its key in the keyring) whose live
  // transcription goes to `peer`, in `lang` and the light or dark theme, showing its Record view.
  void start_program(const SpeechPeer& peer, const Words& w, bool dark, bool allowed = true) {
    home_ = out_.file("run-" + std::to_string(++runs_));
    ASSERT_NO_FATAL_FAILURE(prepare_data(home_ / "share", peer.url(), allowed));
    ASSERT_NO_FATAL_FAILURE(launch(w, dark));
  }
  // The program started on the data folder under home_, showing its Record view.
  void launch(const Words& w, bool dark) {
    std::vector<std::string> env = vtest::display_child_env(server_->display(), desktop()->address());
    // A person's desktop has its accessibility on; the display tests' switches turn it off.
    std::erase_if(env, [](const std::string& e) { return e.starts_with("NO_AT_BRIDGE=") || e.starts_with("GTK_A11Y="); });
    env.push_back("HOME=" + home_.string());
    env.push_back("XDG_RUNTIME_DIR=" + home_.string());
    env.push_back("XDG_DATA_HOME=" + (home_ / "share").string());
    env.push_back("PULSE_SERVER=" + pulse_->address());
    const std::string lang = w.lang;
    env.push_back(std::string("LANG=") + (lang == "ru" ? "ru_RU.UTF-8" : lang == "zh" ? "zh_CN.UTF-8" : "en_US.UTF-8"));
    if (dark) env.push_back("GTK_THEME=Adwaita:dark");
    auto app = core::process::Child::spawn({.program = VESPERLYN_APP_PATH,
                                            .env = env,
                                            .stdout_mode = core::process::Stdio::Null,
                                            .stderr_mode = core::process::Stdio::Null,
                                            .new_process_group = true});
    ASSERT_TRUE(app) << app.error().message;
    app_.emplace(std::move(*app));
    program_pid = app_->pid();
    program_display = server_->display();
    ASSERT_TRUE(eventually([&] {
      auto page = program_page();
      if (!page) return false;
      auto link = page->find([&](const Node& x) { return x.attribute("tag") == "a" && x.name() == w.record_link; });
      return link && link->press() && by_id("record-start").has_value();
    })) << "the program's page never showed its Record view";
  }
  void end_program() {
    if (app_) (void)app_->terminate(30s);
    app_.reset();
  }
  void TearDown() override { end_program(); }

  void start_recording(const Words& w) {
    ASSERT_TRUE(eventually([&] {
      auto start = by_id("record-start");
      return start && !start->name().empty() && start->press();
    })) << "no Start button";
    // A start pressed before the recorder has read the audio devices is refused and the view turns
    // Start off until it has them: it is pressed again once it is on, as a person would.
    ASSERT_TRUE(eventually([&] {
      auto pause = by_id("record-pause");
      if (pause && pause->name() == w.pause) return true;
      if (auto start = by_id("record-start"); start && start->enabled()) (void)start->press();
      return false;
    })) << "the recording never started\n" << said();
  }

  // What the Record view says now and what the program journaled of its live work, for a failure.
  std::string said() const {
    std::string out;
    for (const char* id : {"record-phase", "record-live", "record-live-status", "record-live-why"})
      if (auto n = by_id(id)) out += std::string(id) + ": " + n->text() + "\n";
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(home_ / "share" / "com.calbrest.vesperlyn" / "runtime-journal", ec)) {
      if (e.path().extension() != ".jsonl") continue;
      std::ifstream in(e.path());
      for (std::string line; std::getline(in, line);)
        if (line.find("\"recording.live\"") != std::string::npos) out += line.substr(0, 600) + "\n";
    }
    return out;
  }

  // The data folder a person's first start leaves, with a cloud speech connection at `peer_url`
  // chosen for live transcription (its key in the keyring) and the live transcript switched on.
  static void prepare_data(const std::filesystem::path& data_home, const std::string& peer_url, bool allowed = true) {
    const std::filesystem::path folder = data_home / "com.calbrest.vesperlyn";
    auto ws = workspace::Workspace::open(folder);
    ASSERT_TRUE(ws) << ws.error().message();
    {
      auto guard = workspace_database::lock_writer_checked(ws->writer());
      ASSERT_TRUE(guard);
      auto config = cloud_ai::load_cloud_config(guard->connection());
      ASSERT_TRUE(config) << config.error().message;
      Json connection{{"id", "c"}, {"revision", "cr1"}, {"key_ref", "conn-c"}, {"protocol", "deepgram"},
                      {"base_url", peer_url}, {"name", "Meeting speech"}};
      (*config)["connections"] = Json::array({connection});
      (*config)["models"] = Json::array({Json{{"id", "im1"}, {"connection_id", "c"}, {"revision", "mr1"}, {"model_id", "nova-3"},
                                              {"name", "Nova"}, {"capabilities", Json::array({"transcription_live"})},
                                              {"verified", {{"transcription_live", {{"state", "verified"}}}}}}});
      (*config)["selections"]["global"]["transcription_live"] = Json{{"mode", "cloud"}, {"model_id", "im1"}};
      // "Always send this model new recordings", as a person answers it once.
      (*config)["authorization"]["transcription_live"] = allowed;
      (*config)["authorization_destinations"]["transcription_live"] =
          Json{{"connection_id", "c"}, {"model_id", "im1"}, {"connection_revision", "cr1"}, {"provider_model_id", "nova-3"},
               {"model_revision", "mr1"}};
      ASSERT_TRUE(cloud_ai::save_cloud_config(guard->connection(), *config));
    }
    cloud_ai::set_secret_store(secret_store::libsecret_store());
    ASSERT_TRUE(cloud_ai::store_connection_key("conn-c", "sk-live-speech-key"));
    recording::RecordingPreferences prefs;
    prefs.live_transcription = true;
    prefs.live_transcription_set = true;
    prefs.live_transcription_defaulted = true;
    prefs.live_transcription_eligible = true;
    std::filesystem::create_directories(folder / "recording");
    ASSERT_TRUE(recording::write_recording_preferences(folder / "recording" / "preferences.json", prefs));
  }

  std::unique_ptr<vtest::PulseServer> pulse_;
  std::unique_ptr<vtest::MicrophoneFeed> tone_;
  std::optional<core::process::Child> app_;
  std::filesystem::path home_;
  int runs_ = 0;
};

TEST_F(LiveTranscriptInTheProgram, TheRecordViewShowsTheLinesAsTheyComeThroughPauseAndResumeUntilStop) {
  SpeechPeer peer;
  ASSERT_TRUE(peer.start());
  const Words& w = kLanguages[0];
  ASSERT_NO_FATAL_FAILURE(start_program(peer, w, false));
  ASSERT_NO_FATAL_FAILURE(start_recording(w));

  // A provisional line, marked as such, then its final version in its place.
  std::vector<Line> seen_provisional;
  ASSERT_TRUE(eventually([&] {
    auto lines = live_lines(w.provisional);
    if (!lines.empty() && lines.back().provisional) seen_provisional = lines;
    return !seen_provisional.empty();
  })) << "no provisional line showed\n" << said();
  EXPECT_TRUE(seen_provisional.back().text.starts_with("Good morning")) << seen_provisional.back().text;
  std::vector<Line> first;
  ASSERT_TRUE(eventually([&] {
    first = live_lines(w.provisional);
    return !first.empty() && !first.front().provisional;
  })) << "the first line was never finalized\n" << said();
  EXPECT_EQ(first.front().text, "Good morning everyone, let us start with the budget.");
  // The final line took the provisional one's place: one line of it, not two.
  EXPECT_EQ(std::count_if(first.begin(), first.end(), [](const Line& l) { return l.text.starts_with("Good morning"); }), 1);

  // Paused: what came stays, and the panel says the live transcript is paused.
  ASSERT_TRUE(by_id("record-pause")->press());
  ASSERT_TRUE(eventually([&] { return by_id("record-pause")->name() == w.resume; })) << "Pause did not pause";
  std::vector<Line> paused;
  ASSERT_TRUE(eventually([&] {
    paused = live_lines(w.provisional);
    auto status = by_id("record-live-status");
    return status && status->text() == w.paused;
  })) << "the panel never said it was paused\n" << said();
  ASSERT_GE(paused.size(), 1u);
  EXPECT_EQ(paused.front(), first.front());

  // Resumed: the earlier lines stay and the next sentences come.
  ASSERT_TRUE(by_id("record-pause")->press());
  ASSERT_TRUE(eventually([&] { return by_id("record-pause")->name() == w.pause; })) << "Resume did not resume";
  std::vector<Line> resumed;
  ASSERT_TRUE(eventually([&] {
    resumed = live_lines(w.provisional);
    return resumed.size() > paused.size() && !resumed[paused.size()].provisional;
  })) << "no new line was finalized after Resume\n" << said();
  for (const Line& line : paused)
    if (!line.provisional) {
      EXPECT_NE(std::find(resumed.begin(), resumed.end(), line), resumed.end()) << line.text;
    }

  // Up to Stop the lines stay; Stop ends the recording and the view starts empty again.
  const std::vector<Line> before_stop = live_lines(w.provisional);
  ASSERT_GE(before_stop.size(), resumed.size());
  for (size_t i = 0; i < resumed.size(); ++i)
    if (!resumed[i].provisional) {
      EXPECT_EQ(before_stop[i], resumed[i]) << i;
    }
  ASSERT_TRUE(by_id("record-stop")->press());
  EXPECT_TRUE(eventually([&] {
    auto pause = by_id("record-pause");
    return (!pause || pause->name() != w.resume) && live_lines(w.provisional).empty();
  })) << "the recording never stopped\n" << said();
}

// A person with a recording and a cloud speech account sets up live transcription from the page
// alone: the connection and its model in Settings, the model's live check on that recording, its
// choice for live transcription and the standing permission; then a recording shows the lines as
// they come, the provisional ones replaced by their finals, and Stop saves it.
TEST_F(LiveTranscriptInTheProgram, CloudLiveTranscriptionIsSetUpFromThePageAloneAndThenTranscribesARecording) {
  SpeechPeer peer;
  ASSERT_TRUE(peer.start());
  const Words& w = kLanguages[0];
  home_ = out_.file("run-page");
  const std::filesystem::path folder = home_ / "share" / "com.calbrest.vesperlyn";
  {
    // An earlier recording of eight seconds of tone, as a person's first one, and nothing of the cloud.
    auto ws = workspace::Workspace::open(folder);
    ASSERT_TRUE(ws) << ws.error().message();
    const std::filesystem::path audio = folder / "uploads" / "r1" / "earlier.wav";
    std::filesystem::create_directories(audio.parent_path());
    std::vector<int16_t> samples(48000 * 8);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(6000 * std::sin(2 * 3.14159265 * 330.0 * i / 48000.0));
    std::ofstream(audio, std::ios::binary) << core::pcm16_wav_bytes(48000, 1, samples);
    auto guard = workspace_database::lock_writer_checked(ws->writer());
    ASSERT_TRUE(guard);
    Json memo{{"id", "r1"}, {"title", "Earlier meeting"}, {"status", "ready"}, {"duration", 8.0},
              {"created_at", "2024-05-01T10:00:00+00:00"}, {"source_path", audio.string()}, {"source_name", "earlier.wav"}};
    ASSERT_TRUE(workspace_database::save_record(guard->connection(), "memo", memo));
    recording::RecordingPreferences prefs;
    prefs.live_transcription = true;
    prefs.live_transcription_set = true;
    std::filesystem::create_directories(folder / "recording");
    ASSERT_TRUE(recording::write_recording_preferences(folder / "recording" / "preferences.json", prefs));
  }
  ASSERT_NO_FATAL_FAILURE(launch(w, false));
  auto go = [&](const char* link) {
    return eventually([&] {
      auto a = on_page([&](const Node& x) { return x.attribute("tag") == "a" && x.name() == link; });
      return a && a->press();
    });
  };
  ASSERT_TRUE(go("Settings"));
  // The connection: its name, the speech protocol (chosen with the keyboard), the address and the key.
  ASSERT_TRUE(eventually([&] { return by_id("cloud-name").has_value(); })) << "no connection form";
  {
    auto n = by_id("cloud-name");
    const bool focused = n->focus();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const bool typed = type_keys("Meeting speech");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(by_id("cloud-name")->text(), "Meeting speech") << focused << typed << " focus on: " << vtest::focused_window_title(program_display);
  }
  ASSERT_TRUE(eventually([&] {
    auto p = by_id("cloud-protocol");
    return p && p->focus() && press_keys({"End"});
  })) << "the speech protocol could not be chosen";
  ASSERT_TRUE(by_id("cloud-address")->set_text(peer.url())) << by_id("cloud-address")->text();
  // The key field shows dots, not what was typed.
  ASSERT_TRUE(by_id("cloud-key")->focus());
  ASSERT_TRUE(type_keys("sk-live-speech-key"));
  ASSERT_TRUE(by_id("cloud-add")->press());
  // Its model, checked live on the earlier recording.
  ASSERT_TRUE(eventually([&] {
    auto name = on_page([](const Node& x) { return x.attribute("placeholder") == "Model name" || x.name() == "Model name"; });
    auto id = on_page([](const Node& x) { return x.attribute("placeholder") == "Model identifier" || x.name() == "Model identifier"; });
    return name && id && name->set_text("Nova") && id->set_text("nova-3");
  })) << "no model form: " << (by_id("cloud-state") ? by_id("cloud-state")->text() : "") << " | "
         << (by_id("cloud-connections") ? by_id("cloud-connections")->text() : "") << " | " << by_id("cloud-address")->text() << " | "
         << by_id("cloud-name")->text() << " | " << by_id("cloud-protocol")->text();
  ASSERT_TRUE(named("Add model")->press());
  ASSERT_TRUE(eventually([&] {
    auto pick = on_page([](const Node& x) { return x.name() == "Recording to check with" && atspi_accessible_get_role(x.a, nullptr) == ATSPI_ROLE_COMBO_BOX; });
    if (!pick || !pick->focus() || !press_keys({"Down"})) return false;
    auto check = named("Check live transcription with this recording");
    return check && check->press();
  })) << "the live check could not be started";
  ASSERT_TRUE(eventually([&] { auto send = named("Send for the check"); return send && send->press(); })) << "no preview of the check";
  ASSERT_TRUE(eventually([&] {
    auto verdict = on_page([](const Node& x) { return x.text().starts_with("The model transcribed the whole recording live"); });
    return verdict.has_value();
  })) << "the live check did not pass";
  ASSERT_TRUE(eventually([&] { auto use = named("Use for live transcription"); return use && use->press(); }));
  ASSERT_TRUE(eventually([&] { return named("Allow live audio to this model").has_value(); })) << "no permission offered";

  // Chosen but not yet allowed: a recording says why its live transcript is off and links to the
  // place; switched on in the middle of it, it says why that cannot be and what comes of it.
  ASSERT_TRUE(go(w.record_link));
  ASSERT_NO_FATAL_FAILURE(start_recording(w));
  std::string why;
  EXPECT_TRUE(eventually([&] {
    auto line = by_id("record-live-why");
    why = line ? line->text() : "";
    return why.find("needs your permission to receive the audio while you record") != std::string::npos;
  })) << why << "\n" << said();
  EXPECT_TRUE(eventually([&] {
    auto line = by_id("record-live-why");
    return line && line->find([](const Node& x) { return x.attribute("tag") == "a" && x.name() == "Open Settings"; }).has_value();
  })) << "no way to Settings beside it";
  if (const char* shots = std::getenv("VESPERLYN_FRONTEND_SHOTS")) {
    EXPECT_TRUE(shoot_window(server_->display(), std::filesystem::path(shots) / "900x640-app-record-live-walk-needs-permission-light-en.png", 900, 640));
  }
  ASSERT_TRUE(eventually([&] { auto box = by_id("record-live-on"); return box && box->press(); }));
  EXPECT_TRUE(eventually([&] {
    auto line = by_id("record-live-why");
    why = line ? line->text() : "";
    return why.starts_with("Live transcription with the cloud model starts only with a recording");
  })) << why << "\n" << said();
  ASSERT_TRUE(by_id("record-stop")->press());
  // Stop opens the saved recording.
  ASSERT_TRUE(eventually([&] { auto pause = by_id("record-pause"); return !pause || pause->name() != w.pause; }));
  ASSERT_TRUE(go("Settings"));
  ASSERT_TRUE(eventually([&] { auto allow = named("Allow live audio to this model"); return allow && allow->press(); }));
  ASSERT_TRUE(eventually([&] { return named("Stop sending live audio").has_value(); })) << "the permission was not given";

  // A recording: a provisional line, then its final in its place; Stop saves it.
  ASSERT_TRUE(go(w.record_link));
  ASSERT_NO_FATAL_FAILURE(start_recording(w));
  std::vector<Line> lines;
  ASSERT_TRUE(eventually([&] {
    lines = live_lines(w.provisional);
    return !lines.empty() && lines.back().provisional;
  })) << "no provisional line showed\n" << said();
  ASSERT_TRUE(eventually([&] {
    lines = live_lines(w.provisional);
    return !lines.empty() && !lines.front().provisional;
  })) << "the first line was never finalized\n" << said();
  EXPECT_EQ(lines.front().text, "Good morning everyone, let us start with the budget.");
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const Line& l) { return l.text.starts_with("Good morning"); }), 1);
  ASSERT_TRUE(by_id("record-stop")->press());
  EXPECT_TRUE(eventually([&] { return live_lines(w.provisional).empty(); })) << "the recording never stopped\n" << said();
  // The saved recording holds the final lines, read as the program left them in its database.
  Json saved;
  EXPECT_TRUE(eventually([&] {
    auto conn = storage::Connection::open((folder / workspace::kDatabaseFileName).string());
    if (!conn) return false;
    auto memos = workspace_database::list_records(*conn, "memo");
    if (!memos) return false;
    for (const Json& m : *memos)
      if (m.value("id", std::string()) != "r1" && m.contains("segments") && m["segments"].is_array() && !m["segments"].empty()) saved = m;
    return !saved.is_null() && saved["segments"][0].value("text", std::string()).starts_with("Good morning");
  })) << "the saved recording has no live lines: " << saved.dump();
  // The live lines cover the whole audio: they are its transcript, and no automatic one replaces them.
  EXPECT_EQ(saved.value("asr_complete", false), true) << saved.dump();
  EXPECT_EQ(saved.value("auto_processing", Json::object()).value("transcription", std::string()), "complete") << saved.dump();

  // The permission is taken back from the same card, and can be given again.
  ASSERT_TRUE(go("Settings"));
  ASSERT_TRUE(eventually([&] { auto revoke = named("Stop sending live audio"); return revoke && revoke->press(); }));
  EXPECT_TRUE(eventually([&] { return named("Allow live audio to this model").has_value(); })) << "the permission was not taken back";
}

// Chosen for live transcription but never allowed to receive the audio: in each language and
// theme at the window's minimum size, the Record view says why its live transcript is off and
// links to Settings, where the permission is given.
TEST_F(LiveTranscriptInTheProgram, WithoutThePermissionTheRecordViewSaysWhyAndTheWayOnInEachLanguageAndTheme) {
  const std::map<std::string, std::pair<std::string, std::string>> words = {
      {"en", {"needs your permission to receive the audio while you record", "Open Settings"}},
      {"ru", {"нужно ваше разрешение получать звук во время записи", "Открыть настройки"}},
      {"zh", {"需要您允许它在录音时接收音频", "打开设置"}},
  };
  const char* shots = std::getenv("VESPERLYN_FRONTEND_SHOTS");
  for (const bool dark : {false, true}) {
    for (const Words& w : kLanguages) {
      const std::string name = std::string(dark ? "dark" : "light") + "-" + w.lang;
      SCOPED_TRACE(name);
      SpeechPeer peer;
      ASSERT_TRUE(peer.start());
      ASSERT_NO_FATAL_FAILURE(start_program(peer, w, dark, false));
      ASSERT_NO_FATAL_FAILURE(start_recording(w));
      const auto& [why_words, link] = words.at(w.lang);
      std::string why;
      EXPECT_TRUE(eventually([&] {
        auto line = by_id("record-live-why");
        why = line ? line->text() : "";
        return why.find(why_words) != std::string::npos &&
               line->find([&](const Node& x) { return x.attribute("tag") == "a" && x.name() == link; }).has_value();
      })) << why << "\n" << said();
      // Nothing went to the service.
      EXPECT_TRUE(live_lines(w.provisional).empty());
      if (shots) {
        EXPECT_TRUE(shoot_window(server_->display(), std::filesystem::path(shots) / ("900x640-app-record-live-needs-permission-" + name + ".png"), 900, 640));
      }
      ASSERT_TRUE(by_id("record-stop")->press());
      end_program();
    }
  }
}

// Switched off in the middle of a recording, the cloud live transcript covers only part of the
// audio: the panel says so in words, and the saved recording keeps its lines as a draft that is not
// transcribed by itself.
TEST_F(LiveTranscriptInTheProgram, ASwitchedOffCloudLiveTranscriptSaysItIsPartialAndTheRecordingKeepsItsLinesAsADraft) {
  SpeechPeer peer;
  ASSERT_TRUE(peer.start());
  const Words& w = kLanguages[0];
  ASSERT_NO_FATAL_FAILURE(start_program(peer, w, false));
  ASSERT_NO_FATAL_FAILURE(start_recording(w));
  ASSERT_TRUE(eventually([&] {
    auto lines = live_lines(w.provisional);
    return !lines.empty() && !lines.front().provisional;
  })) << "the first line was never finalized\n" << said();
  ASSERT_TRUE(eventually([&] { auto box = by_id("record-live-on"); return box && box->press(); }));
  std::string status;
  EXPECT_TRUE(eventually([&] {
    auto line = by_id("record-live-status");
    status = line ? line->text() : "";
    return status.starts_with("The live transcript covers only part of the recording’s audio.");
  })) << status << "\n" << said();
  EXPECT_EQ(status.find("transcript remains partial"), std::string::npos) << status;
  if (const char* shots = std::getenv("VESPERLYN_FRONTEND_SHOTS")) {
    EXPECT_TRUE(shoot_window(server_->display(), std::filesystem::path(shots) / "900x640-app-record-live-partial-light-en.png", 900, 640));
  }
  ASSERT_FALSE(live_lines(w.provisional).empty());
  ASSERT_TRUE(by_id("record-stop")->press());
  const std::filesystem::path folder = home_ / "share" / "com.calbrest.vesperlyn";
  Json saved;
  EXPECT_TRUE(eventually([&] {
    auto conn = storage::Connection::open((folder / workspace::kDatabaseFileName).string());
    if (!conn) return false;
    auto memos = workspace_database::list_records(*conn, "memo");
    if (!memos || memos->empty()) return false;
    saved = memos->front();
    return saved.contains("recording") && saved["recording"].contains("live_transcript");
  })) << saved.dump();
  // Its lines stay as a draft; it is not transcribed by itself and can be transcribed in full.
  EXPECT_FALSE(saved.value("segments", Json::array()).empty()) << saved.dump();
  EXPECT_EQ(saved.value("asr_complete", true), false) << saved.dump();
  EXPECT_EQ(saved.value("auto_processing", Json::object()).value("transcription", std::string()), "off") << saved.dump();
}

// Each language and theme at the window's minimum size: finalized lines with a provisional one
// after them, marked in the page's language, and the paused panel, for a person to look at.
TEST_F(LiveTranscriptInTheProgram, EachLanguageAndThemeShowsTheLinesAtTheMinimumWindowSize) {
  const char* shots = std::getenv("VESPERLYN_FRONTEND_SHOTS");
  for (const bool dark : {false, true}) {
    for (const Words& w : kLanguages) {
      const std::string name = std::string(dark ? "dark" : "light") + "-" + w.lang;
      SCOPED_TRACE(name);
      SpeechPeer peer;
      ASSERT_TRUE(peer.start());
      ASSERT_NO_FATAL_FAILURE(start_program(peer, w, dark));
      ASSERT_NO_FATAL_FAILURE(start_recording(w));
      std::vector<Line> lines;
      ASSERT_TRUE(eventually([&] {
        lines = live_lines(w.provisional);
        return lines.size() >= 2 && !lines.front().provisional && lines.back().provisional &&
               lines.back().text.find(' ') != std::string::npos;
      })) << "no final line with a provisional one after it\n" << said();
      EXPECT_EQ(lines.front().text, "Good morning everyone, let us start with the budget.");
      if (shots) {
        EXPECT_TRUE(shoot_window(server_->display(), std::filesystem::path(shots) / ("900x640-app-record-live-" + name + ".png"), 900, 640));
      }
      ASSERT_TRUE(by_id("record-pause")->press());
      ASSERT_TRUE(eventually([&] {
        auto status = by_id("record-live-status");
        return status && status->text() == w.paused;
      })) << "the panel never said it was paused\n" << said();
      if (shots) {
        EXPECT_TRUE(shoot_window(server_->display(), std::filesystem::path(shots) / ("900x640-app-record-live-paused-" + name + ".png"), 900, 640));
      }
      ASSERT_TRUE(by_id("record-stop")->press());
      end_program();
    }
  }
}

}  // namespace
