// The real program, started as a person starts it: its own process, fresh home and XDG folders,
// a private X server and, unless a case takes it away, a private session bus. It shows the
// library, ends through every way a person quits it with status 0, writes its exit records and
// leaves no process behind; a second start brings the first forward and ends at once.
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "core/process.h"
#include "testing/child.h"
#include "testing/display_test.h"
#include "testing/login_manager.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::json::Value;

constexpr const char* kWindowTitle = "Vesperlyn";

class RealProgram : public vtest::DisplayTest {
 protected:
  ~RealProgram() override {
    if (bluez_) (void)bluez_->terminate(2s);
    if (system_bus_) (void)system_bus_->terminate(2s);
    if (bus_) (void)bus_->terminate(2s);
  }

  fs::path data_dir() const { return out_.file("share") / "com.calbrest.vesperlyn"; }
  // The backend runtime's own folder beside it, named after the built-in application id.
  static constexpr const char* kRuntimeFolder = "ai.Calbrest.com.calbrest.app-vesperlyn-00000000000000000000000000000000";
  fs::path runtime_dir() const { return out_.file("share") / kRuntimeFolder; }

  // A session bus of the test's own; its address.
  std::string private_bus() {
    const auto socket = out_.file("bus");
    auto bus = vtest::start_session_bus(socket);
    EXPECT_TRUE(bus) << bus.error().message;
    if (!bus) return vtest::kNoSessionBus;
    bus_ = std::move(*bus);
    return "unix:path=" + socket.string();
  }

  // As a desktop starts the program: its own folders, no audio server, standard output unseen.
  core::Result<core::process::Child> start(const std::string& bus, const std::vector<std::string>& extra = {},
                                           core::process::Stdio errors = core::process::Stdio::Pipe) const {
    core::process::SpawnOptions o;
    o.stderr_mode = errors;
    o.program = vtest::test_binary_path("vesperlyn_app");
    o.env = probe_env(bus);
    for (const char* folder : {"share", "config", "cache"}) fs::create_directories(out_.file(folder));
    o.env.push_back("XDG_DATA_HOME=" + out_.file("share").string());
    o.env.push_back("XDG_CONFIG_HOME=" + out_.file("config").string());
    o.env.push_back("XDG_CACHE_HOME=" + out_.file("cache").string());
    o.env.push_back("PULSE_SERVER=unix:" + out_.file("no-audio-server").string());
    o.env.insert(o.env.end(), extra.begin(), extra.end());
    o.stdout_mode = core::process::Stdio::Null;
    o.new_process_group = true;
    return core::process::Child::spawn(o);
  }

  // Every record of the runtime journal so far, in file order.
  std::vector<Value> journal() const {
    std::vector<Value> events;
    std::error_code ec;
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(data_dir() / "runtime-journal", ec))
      if (e.path().extension() == ".jsonl") files.push_back(e.path());
    std::ranges::sort(files);
    for (const auto& f : files) {
      std::ifstream in(f);
      for (std::string line; std::getline(in, line);) {
        auto v = Value::parse(line, nullptr, false);
        if (v.is_object()) events.push_back(std::move(v));
      }
    }
    return events;
  }
  std::vector<Value> events_named(std::string_view name) const {
    std::vector<Value> out;
    for (auto& e : journal())
      if (e.value("event", std::string()) == name) out.push_back(e.value("fields", Value::object()));
    return out;
  }

  // The page reported itself ready and the main window shows it.
  bool wait_ready(std::chrono::seconds timeout) const {
    const auto give_up = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < give_up) {
      for (const auto& shown : events_named("startup_window_show"))
        if (shown.value("reason_code", std::string()) == "frontend_committed" && shown.value("outcome", "") == "ok") {
          const auto titles = vtest::viewable_window_titles(server_->display());
          if (std::ranges::find(titles, kWindowTitle) != titles.end()) return true;
        }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // The processes still in the program's process group (its children: web view helpers, servers).
  static std::vector<int> group_members(int group) {
    std::vector<int> members;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename().string();
      if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
      std::ifstream in(e.path() / "stat");
      std::string stat;
      std::getline(in, stat);
      const auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      std::string state;
      int ppid = 0, pgrp = 0;
      rest >> state >> ppid >> pgrp;
      if (pgrp == group && state != "Z") members.push_back(std::stoi(name));
    }
    return members;
  }

  // Asks the running program to quit with `ask`, then checks what a person and the next start see:
  // status 0 soon after, the quit decided and recorded from `source`, the exit records written and
  // nothing of the program left running.
  void quit_and_check(core::process::Child& program, const std::function<void()>& ask, std::string_view source) {
    const int group = program.pid();
    const auto asked = std::chrono::steady_clock::now();
    ask();
    auto status = program.wait(30s);
    const auto took = std::chrono::steady_clock::now() - asked;
    if (!status || !*status) (void)program.terminate(1s);
    ASSERT_TRUE(status && *status) << "the program did not end";
    EXPECT_EQ((*status)->code, 0);
    // Three seconds is the program's own bound; a sanitizer build on a loaded machine gets room.
    EXPECT_LT(took, 15s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    std::cout << "[ quit     ] " << source << ": " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
              << " ms to exit\n";

    const auto requested = events_named("quit_requested");
    ASSERT_FALSE(requested.empty());
    EXPECT_EQ(requested.front().value("source", std::string()), source);
    const auto completed = events_named("quit_completed");
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(completed[0].value("allowed", false), true);
    const auto cleanup = events_named("exit_cleanup");
    ASSERT_EQ(cleanup.size(), 2u);
    EXPECT_EQ(cleanup[0].value("stage", std::string()), "shutdown_components_requested");
    EXPECT_EQ(cleanup[1].value("stage", std::string()), "shutdown_callbacks_returned");
    bool observed = false;
    for (const auto& e : events_named("main_exit_observed")) observed = observed || e.value("flush_ok", false);
    EXPECT_TRUE(observed) << "no flushed exit record";

    // The web view's helpers end a moment after the program.
    const auto give_up = std::chrono::steady_clock::now() + 2min;
    while (!group_members(group).empty() && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(group_members(group).empty()) << "a process of the program outlived it";
  }

  void sql(const fs::path& file, const std::string& statements) const {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    const int rc = sqlite3_exec(db, statements.c_str(), nullptr, nullptr, &error);
    const std::string message = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << message;
  }
  int64_t user_version(const fs::path& file) const {
    sqlite3* db = nullptr;
    int64_t version = -1;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        version = sqlite3_column_int64(st, 0);
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return version;
  }

  // The recorder diagnostics journal's records so far, each with its event name.
  std::vector<Value> recorder_journal() const {
    std::vector<Value> lines;
    std::ifstream in(data_dir() / "recorder-diagnostics" / "journal" / "recorder.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto v = Value::parse(line, nullptr, false);
      if (v.is_object()) lines.push_back(std::move(v));
    }
    return lines;
  }
  // The recorder journal's steps in short, for a failure's message.
  std::string recorder_steps() const {
    std::string out;
    for (const auto& line : recorder_journal()) {
      const std::string event = line.value("event", std::string());
      if (event.starts_with("operation_") || event.starts_with("background_read")) continue;
      out += "\n  " + event;
      for (const char* field : {"phase", "error_code", "received_bytes"})
        if (line.contains(field)) out += std::string(" ") + field + "=" + line[field].dump();
    }
    return out;
  }
  bool recorder_journal_has(std::string_view event) const {
    for (const auto& line : recorder_journal())
      if (line.value("event", std::string()) == event) return true;
    return false;
  }
  bool wait_for_recorder_event(std::string_view event, std::chrono::seconds timeout) const {
    const auto give_up = std::chrono::steady_clock::now() + timeout;
    while (!recorder_journal_has(event) && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(50ms);
    return recorder_journal_has(event);
  }

  // Keys on the main window, as a person presses them, one after another.
  void press(const std::string& key, int times = 1) const {
    for (int i = 0; i < times; ++i) {
      ASSERT_TRUE(vtest::send_window_key(server_->display(), kWindowTitle, key, false)) << key;
      std::this_thread::sleep_for(50ms);
    }
  }
  // A click on the side bar below its sections: nothing there takes the focus, so the next Tab
  // starts again from the top of the page.
  void click_side_bar() const { ASSERT_TRUE(vtest::click_window(server_->display(), kWindowTitle, 100, 650)); }

  // One step in the Voice recorder view by keyboard: from the top of the page to its third
  // section, Enter, then on to the `tabs`-th control from the top and Enter, until `taken` says the
  // program acted. The states the program publishes meanwhile redraw the view's lists and leave the
  // focus where it was; a request refused because the program still reads the recorder is made
  // again, as a person makes it.
  bool in_recorder_view(int tabs, const std::function<bool()>& taken) const {
    for (int attempt = 1; attempt <= 6 && !taken(); ++attempt) {
      // The first Tab into a window whose page does not hold the focus only moves it into the page.
      click_side_bar();
      press("Tab");
      click_side_bar();
      press("Tab", 3);
      press("Return");
      // A busy machine draws the section later than an idle one: each attempt gives it longer.
      std::this_thread::sleep_for(attempt * 1s);
      // On from the section's entry, which keeps the focus: a second click, taken by a loaded page
      // only after the Tabs that follow it, would move the count on.
      press("Tab", tabs - 3);
      press("Return");
      for (auto give_up = std::chrono::steady_clock::now() + attempt * 5s;
           !taken() && std::chrono::steady_clock::now() < give_up;)
        std::this_thread::sleep_for(50ms);
    }
    return taken();
  }

  // A recorder within reach: our BlueZ on a bus of its own, which the program takes for the
  // system bus, answering from the recorder simulator set up by `setup` (its JSON). The bus's
  // address.
  std::string reachable_recorder(const std::string& setup) {
#ifndef RECORDER_BLUEZ
    ADD_FAILURE() << "this build has no simulated recorder" << setup.size();
    return {};
#else
    const auto socket = out_.file("system-bus");
    auto bus = vtest::start_session_bus(socket);
    EXPECT_TRUE(bus) << bus.error().message;
    if (!bus) return {};
    system_bus_ = std::move(*bus);
    const std::string address = "unix:path=" + socket.string();
    const auto file = out_.file("recorder.json");
    std::ofstream(file) << setup;
    core::process::SpawnOptions o;
    o.program = RECORDER_BLUEZ;
    o.args = {address, "default", file.string()};
    o.env = {"PATH=/usr/bin:/bin"};
    for (auto& setting : vtest::sanitizer_environment()) o.env.push_back(setting);
    auto fake = core::process::Child::spawn(o);
    EXPECT_TRUE(fake) << fake.error().message;
    if (!fake) return {};
    bluez_ = std::move(*fake);
    EXPECT_EQ(vtest::read_first_line(bluez_->stdout_fd()), "ready");
    // The same system's login manager, which grants a download its hold against idle sleep.
    login_ = std::make_unique<vtest::StandInLoginManager>(address);
    EXPECT_TRUE(login_->ready());
    return address;
#endif
  }

  std::optional<core::process::Child> bus_;
  std::optional<core::process::Child> system_bus_;
  std::optional<core::process::Child> bluez_;
  std::unique_ptr<vtest::StandInLoginManager> login_;
};

TEST_F(RealProgram, WithAnEmptyDataFolderItShowsTheLibraryAndATerminationSignalQuitsIt) {
  auto program = start(private_bus());
  ASSERT_TRUE(program) << program.error().message;
  ASSERT_TRUE(wait_ready(120s)) << "the library never showed";
  // The run's crash session marker, where the program's own crash reports are kept.
  auto markers = [&] {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(runtime_dir() / "crashes" / "raw", ec))
      if (e.path().filename().string().ends_with(".session.json")) names.push_back(e.path().filename().string());
    return names;
  };
  for (auto give_up = std::chrono::steady_clock::now() + 60s; markers().empty() && std::chrono::steady_clock::now() < give_up;)
    std::this_thread::sleep_for(50ms);
  quit_and_check(*program, [&] { ASSERT_EQ(::kill(program->pid(), SIGTERM), 0); }, "system");
  EXPECT_EQ(markers().size(), 1u);
  // The install identity and the crash spool are in the runtime's folder, and only there.
  std::vector<std::string> folders;
  for (const auto& e : fs::directory_iterator(out_.file("share")))
    if (fs::exists(e.path() / "crashes") || fs::exists(e.path() / "install-id"))
      folders.push_back(e.path().filename().string());
  EXPECT_EQ(folders, std::vector<std::string>{kRuntimeFolder});
  EXPECT_TRUE(fs::exists(runtime_dir() / "install-id"));
}

// A first start asks for the audio devices twice (the first run's preferences, then the recorder's
// own list), each in a child process; both start only once the main window has shown, so neither
// shares the processors with the first window's start.
TEST_F(RealProgram, ItsDeviceQueryChildrenStartOnlyOnceTheWindowHasShown) {
  auto program = start(private_bus());
  ASSERT_TRUE(program) << program.error().message;
  ASSERT_TRUE(wait_ready(120s)) << "the library never showed";
  // The journal's order: where the window showed, and where each device query child started.
  auto order = [&] {
    std::optional<size_t> shown;
    std::vector<size_t> spawned;
    const auto records = journal();
    for (size_t i = 0; i < records.size(); ++i) {
      const auto module = records[i].value("module", std::string());
      const auto event = records[i].value("event", std::string());
      if (module == "app" && event == "startup_window_show" && !shown) shown = i;
      if (module == "recording.capture" && event == "child_spawn") spawned.push_back(i);
    }
    return std::pair(shown, spawned);
  };
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (order().second.size() < 2 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(50ms);
  const auto [shown, spawned] = order();
  ASSERT_TRUE(shown.has_value());
  ASSERT_GE(spawned.size(), 2u) << "the device queries did not both start";
  for (size_t at : spawned) EXPECT_GT(at, *shown) << "a device query child started before the window showed";
  quit_and_check(*program, [&] { ASSERT_EQ(::kill(program->pid(), SIGTERM), 0); }, "system");
}

// A first start on a fresh data folder: every set-up step succeeds, the microphone watch among
// them, which set-up switches on before the main loop runs.
TEST_F(RealProgram, OnAFreshDataFolderNoStartUpStepFails) {
  auto program = start(private_bus());
  ASSERT_TRUE(program) << program.error().message;
  ASSERT_TRUE(wait_ready(120s)) << "the library never showed";
  std::vector<std::string> failed;
  std::vector<std::string> watch_reads;
  for (const auto& r : journal()) {
    const auto module = r.value("module", std::string());
    const auto event = r.value("event", std::string());
    const auto fields = r.value("fields", Value::object());
    if (module == "app" && event == "failed") failed.push_back(fields.value("step_id", std::string()));
    if (module == "recording.capture" && event == "input_activity_read")
      watch_reads.push_back(fields.value("outcome", std::string()));
  }
  EXPECT_EQ(failed, std::vector<std::string>{});
  ASSERT_FALSE(watch_reads.empty()) << "set-up never switched the microphone watch on";
  EXPECT_EQ(watch_reads.front(), "ok");
  quit_and_check(*program, [&] { ASSERT_EQ(::kill(program->pid(), SIGTERM), 0); }, "system");
}

// The web processes below `pid` (the program starts them through WebKit), each with its environment.
std::vector<std::string> web_process_environments(pid_t pid) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
      continue;
    std::string comm;
    std::getline(std::ifstream(entry.path() / "comm"), comm);
    if (comm != "WebKitWebProces") continue;
    // Its parent chain reaches the program.
    for (std::string at = name; !at.empty() && at != "0" && at != "1";) {
      std::ifstream stat(fs::path("/proc") / at / "stat");
      std::string all((std::istreambuf_iterator<char>(stat)), {});
      const size_t close = all.rfind(')');
      if (close == std::string::npos) break;
      std::istringstream rest(all.substr(close + 2));
      std::string state, parent;
      if (!(rest >> state >> parent)) break;
      if (parent == std::to_string(pid)) {
        std::ifstream env(entry.path() / "environ");
        found.emplace_back((std::istreambuf_iterator<char>(env)), std::istreambuf_iterator<char>());
        break;
      }
      at = parent;
    }
  }
  return found;
}

// On a machine without a GPU render node the web views draw without WebKit's DMA-BUF renderer,
// whose software OpenGL set-up would delay the first window in every process.
TEST_F(RealProgram, WithoutAGpuItsWebViewsDrawWithoutTheGpuRenderer) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/dev/dri", ec))
    if (entry.path().filename().string().starts_with("renderD")) GTEST_SKIP() << "this machine has a GPU render node";
  auto program = start(private_bus());
  ASSERT_TRUE(program) << program.error().message;
  ASSERT_TRUE(wait_ready(120s)) << "the library never showed";
  const auto environments = web_process_environments(program->pid());
  ASSERT_FALSE(environments.empty()) << "no web process was found below the program";
  for (const auto& env : environments)
    EXPECT_NE(env.find(std::string("WEBKIT_DISABLE_DMABUF_RENDERER=1") + '\0'), std::string::npos);
  quit_and_check(*program, [&] { ASSERT_EQ(::kill(program->pid(), SIGTERM), 0); }, "system");
}

// A termination signal in the first moments of a start, long before the window, is a quit request
// like any other: the program starts, then quits with status 0 instead of dying by the signal.
TEST_F(RealProgram, ATerminationSignalDuringStartUpIsAQuitRequest) {
  auto program = start(private_bus());
  ASSERT_TRUE(program) << program.error().message;
  // The moment the program catches SIGTERM (its mask in /proc), before any record of its start.
  auto catches_term = [&] {
    std::ifstream in("/proc/" + std::to_string(program->pid()) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("SigCgt:")) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
    return 0ull;
  };
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (!catches_term() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(catches_term()) << "the program never caught SIGTERM";
  EXPECT_TRUE(events_named("startup_window_show").empty()) << "the signal was caught only after the window showed";
  quit_and_check(*program, [&] { ASSERT_EQ(::kill(program->pid(), SIGTERM), 0); }, "system");
}

// Before main the libraries run their own start-up code, most of a start's first fifth of a
// second: a termination signal then is a quit request too. The loader's account of its steps goes
// to a pipe of one page, read a line at a time, so the program waits at each of its writes; the
// signal comes once the loader calls the first library's start-up code.
TEST_F(RealProgram, ATerminationSignalWhileTheLibrariesStartIsAQuitRequest) {
  const std::string bus = private_bus();
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ASSERT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  // The program's standard error is that pipe: ours for the moment of the start.
  const int saved = ::dup(2);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(::dup2(fds[1], 2), 2);
  auto program = start(bus, {"LD_DEBUG=libs"}, core::process::Stdio::Inherit);
  ASSERT_EQ(::dup2(saved, 2), 2);
  ::close(saved);
  ::close(fds[1]);
  ASSERT_TRUE(program) << program.error().message;
  FILE* loader = ::fdopen(fds[0], "r");
  ASSERT_NE(loader, nullptr);
  bool libraries_starting = false;
  for (char line[4096]; !libraries_starting && std::fgets(line, sizeof line, loader);)
    libraries_starting = std::string_view(line).find("calling init:") != std::string_view::npos;
  ASSERT_TRUE(libraries_starting) << "the loader never called a library's start-up code";
  ASSERT_EQ(::kill(program->pid(), SIGTERM), 0);
  // The rest of what it and its children write is only read away.
  std::thread drain([loader] {
    char buffer[4096];
    while (std::fread(buffer, 1, sizeof buffer, loader) > 0) {
    }
  });
  quit_and_check(*program, [] {}, "system");
  drain.join();
  std::fclose(loader);
}

TEST_F(RealProgram, AWorkspaceOfAnEarlierVersionIsMigratedAndShownAndCtrlCQuitsIt) {
  fs::create_directories(data_dir());
  const auto db = data_dir() / "voice.sqlite3";
  sql(db,
      "CREATE TABLE records (id TEXT PRIMARY KEY, kind TEXT NOT NULL, payload TEXT NOT NULL);"
      "INSERT INTO records VALUES ('pref', 'preferences', '{\"theme\":\"dark\"}');"
      "INSERT INTO records VALUES ('m1', 'memo', "
      "'{\"id\":\"m1\",\"title\":\"Planning\",\"updated_at\":\"2024-01-01T00:00:00Z\",\"segments\":[{\"text\":\"hi\"}]}');"
      "INSERT INTO records VALUES ('bad', 'memo', '{\"id\":');");
  ASSERT_EQ(user_version(db), 0);
  auto program = start(private_bus());
  ASSERT_TRUE(program) << program.error().message;
  ASSERT_TRUE(wait_ready(120s)) << "the library never showed";
  quit_and_check(*program, [&] { ASSERT_EQ(::kill(program->pid(), SIGINT), 0); }, "system");
  EXPECT_EQ(user_version(db), 1) << "the workspace was not migrated";
  EXPECT_TRUE(fs::exists(data_dir() / "voice.sqlite3.pre-v1.bak")) << "no copy of the earlier file was kept";
}

// As in a container: no session bus, no system bus, no audio server. The program still starts, and
// with no status area to keep it reachable, closing its window quits it.
TEST_F(RealProgram, WithoutBusesOrAnAudioServerItStartsAndClosingTheWindowQuitsIt) {
  auto program = start(vtest::kNoSessionBus, {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + out_.file("no-system-bus").string()});
  ASSERT_TRUE(program) << program.error().message;
  ASSERT_TRUE(wait_ready(120s)) << "the library never showed";
  bool audio_said_unavailable = false;
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (!audio_said_unavailable && std::chrono::steady_clock::now() < give_up) {
    for (const auto& q : events_named("device_query_returned"))
      audio_said_unavailable = audio_said_unavailable || q.value("status", std::string()) == "unavailable";
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(audio_said_unavailable) << "the missing audio server was not noticed";
  quit_and_check(*program, [&] { ASSERT_TRUE(vtest::request_window_close(server_->display(), kWindowTitle)); },
                 "other");
}

TEST_F(RealProgram, ASecondStartBringsTheFirstForwardAndTheMenusQuitEndsIt) {
  const std::string bus = private_bus();
  auto first = start(bus);
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(wait_ready(120s)) << "the library never showed";
  const int display = server_->display();
  const auto shown = vtest::viewable_window_titles(display);
  // Another program's window over ours, with the focus.
  auto other = vtest::ForeignWindow::open(display, "Another program");
  ASSERT_TRUE(other);
  ASSERT_EQ(vtest::focused_window_title(display), "Another program");
  auto second = start(bus);
  ASSERT_TRUE(second) << second.error().message;
  auto second_status = second->wait(60s);
  ASSERT_TRUE(second_status && *second_status) << "the second start did not end";
  EXPECT_EQ((*second_status)->code, 0);
  bool skipped = false;
  for (const auto& e : events_named("startup_already_running"))
    skipped = skipped || e.value("reason_code", std::string()) == "instance_lock_held";
  EXPECT_TRUE(skipped);
  auto first_status = first->wait(0s);
  EXPECT_TRUE(first_status && !*first_status) << "the first program ended";
  // The first comes forward over the other program's window with its main window focused, and
  // nothing shows that did not show before.
  const auto forward = [&] {
    const auto titles = vtest::viewable_window_titles(display);
    return vtest::focused_window_title(display) == kWindowTitle && !titles.empty() && titles.back() == kWindowTitle;
  };
  for (auto give_up = std::chrono::steady_clock::now() + 30s; !forward() && std::chrono::steady_clock::now() < give_up;)
    std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(forward()) << "focus on \"" << vtest::focused_window_title(display) << "\"";
  auto titles = vtest::viewable_window_titles(display);
  std::erase(titles, std::string("Another program"));
  EXPECT_EQ(titles, shown);
  quit_and_check(*first, [&] { ASSERT_TRUE(vtest::send_window_key(display, kWindowTitle, "q", true)); }, "app_menu");
}

// A recorder download runs when the termination signal comes: the program asks, as for any quit
// during a download, whether to cancel it; once the person agrees, the download stops and cleans up,
// the recorder's link ends, and only then does the program exit, with status 0 and its records.
TEST_F(RealProgram, ATerminationSignalDuringARecorderDownloadStopsItCleanlyBeforeTheExit) {
  // One long recording, paced as a radio link paces it: minutes at the rate the simulator sends.
  constexpr uint64_t kSize = 20'000'000;
  const std::string system_bus = reachable_recorder(
      R"({"reply_delay_ms":1,"folders":[{"name":"RECORD","files":[)"
      R"({"name":"REC20261228-0900.wav","duration_sec":1250,"size_bytes":)" + std::to_string(kSize) + "}]}]}");
  ASSERT_FALSE(system_bus.empty());
  auto program = start(private_bus(), {"DBUS_SYSTEM_BUS_ADDRESS=" + system_bus});
  ASSERT_TRUE(program) << program.error().message;
  ASSERT_TRUE(wait_ready(120s)) << "the library never showed";

  // Scan, connect to the first recorder found, download its recording.
  ASSERT_TRUE(in_recorder_view(9, [&] { return recorder_journal_has("user_scan"); })) << "the scan never started" << recorder_steps();
  ASSERT_TRUE(wait_for_recorder_event("scan_finished", 60s));
  ASSERT_TRUE(in_recorder_view(11, [&] { return recorder_journal_has("user_connect"); })) << "no recorder was chosen" << recorder_steps();
  const auto ready = [&] {
    for (const auto& line : recorder_journal())
      if (line.value("event", std::string()) == "recorder_state" && line.value("phase", std::string()) == "ready") return true;
    return false;
  };
  for (auto give_up = std::chrono::steady_clock::now() + 60s; !ready() && std::chrono::steady_clock::now() < give_up;)
    std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(ready()) << "the recorder never became ready" << recorder_steps();
  // Bytes on their way; a request made while the program still reads the recorder is refused as
  // busy, and the person asks again.
  const auto moving = [&] {
    for (const auto& line : recorder_journal())
      if (line.value("event", std::string()) == "transfer_progress" && line.value("received_bytes", uint64_t{0}) > 0)
        return true;
    return false;
  };
  const auto started = [&] {
    for (const auto& line : recorder_journal())
      if (line.value("event", std::string()) == "transfer_stage") return true;
    return false;
  };
  ASSERT_TRUE(in_recorder_view(13, started)) << "the download never started" << recorder_steps();
  for (auto give_up = std::chrono::steady_clock::now() + 60s; !moving() && std::chrono::steady_clock::now() < give_up;)
    std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(moving()) << "the download never moved" << recorder_steps();
  // Meanwhile the system's login manager holds the download's inhibitor against idle sleep.
  const auto inhibits = login_->calls();
  EXPECT_TRUE(std::ranges::any_of(inhibits, [](const auto& c) { return c.why == "Vesperlyn recorder download"; }))
      << inhibits.size();
  EXPECT_TRUE(login_->inhibitor_held(login_->inhibits()));

  ASSERT_EQ(::kill(program->pid(), SIGTERM), 0);
  const auto asked = [&] {
    const auto titles = vtest::viewable_window_titles(server_->display());
    return std::ranges::find(titles, "Download in progress") != titles.end();
  };
  for (auto give_up = std::chrono::steady_clock::now() + 30s; !asked() && std::chrono::steady_clock::now() < give_up;)
    std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(asked()) << "the program did not ask about the running download";
  auto still = program->wait(0s);
  ASSERT_TRUE(still && !*still) << "the program ended before the person answered";
  EXPECT_TRUE(recorder_journal_has("user_transfer_start"));
  EXPECT_FALSE(recorder_journal_has("shutdown_requested")) << "the recorder wound down before the person answered";
  // Enter takes the dialog's default: cancel the download and quit.
  quit_and_check(*program, [&] {
    ASSERT_TRUE(vtest::send_window_key(server_->display(), "Download in progress", "Return", false));
  }, "system");

  // The recorder journal, in order: the shutdown asked the download to stop, the download ended as
  // canceled before all its bytes, and the shutdown completed after that.
  const auto lines = recorder_journal();
  const auto at = [&](const std::function<bool(const Value&)>& matches) -> std::optional<size_t> {
    for (size_t i = 0; i < lines.size(); ++i)
      if (matches(lines[i])) return i;
    return std::nullopt;
  };
  const auto named = [](std::string_view event) {
    return [event](const Value& l) { return l.value("event", std::string()) == event; };
  };
  const auto requested = at(named("shutdown_requested"));
  const auto cancel = at([](const Value& l) {
    return l.value("event", std::string()) == "operation_cancel_requested" && l.value("cancel_reason", std::string()) == "shutdown";
  });
  const auto ended = at([](const Value& l) {
    return l.value("event", std::string()) == "transfer_result" && l.value("phase", std::string()) == "canceled";
  });
  const auto completed = at([](const Value& l) {
    return l.value("event", std::string()) == "shutdown_completed" && l.value("ok", false);
  });
  ASSERT_TRUE(requested && cancel && ended && completed) << "shutdown, cancel, end or completion missing" << recorder_steps();
  EXPECT_LT(*requested, *cancel);
  EXPECT_LT(*cancel, *ended);
  EXPECT_LT(*ended, *completed);
  EXPECT_LT(lines[*ended].value("received_bytes", kSize), kSize);
  EXPECT_TRUE(at([](const Value& l) {
    return l.value("event", std::string()) == "recorder_state" && l.value("phase", std::string()) == "disconnected" &&
           l.contains("device_id");
  })) << "the recorder's link was not ended";

  // Nothing of the download is left in the recorder library: no partial file, no temporary folder.
  std::vector<std::string> left;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(data_dir() / "recorder-library", ec))
    if (!e.is_directory() || e.path().filename().string().starts_with("."))
      left.push_back(fs::relative(e.path(), data_dir()).string());
  EXPECT_TRUE(left.empty()) << left.front();
}

}  // namespace
