// Which directory holds the workspace: start-up fallbacks and the request to choose another folder.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>
#include <fstream>
#include <functional>
#include <string>

#include "core/journal.h"
#include "app_setup/location_dialogs.h"
#include "shell/headless/headless_shell.h"
#include "storage/sqlite.h"
#include "testing/temp_dir.h"
#include "workspace_location/workspace_location.h"

namespace workspace_location_test {

namespace {

namespace fs = std::filesystem;
using namespace workspace_location;

constexpr const char* kApp = "com.calbrest.vesperlyn";
// Hyphenated and lower case, as the records write it, so it can be compared directly with file
// text and journal fields.
const char* kOp = "6f1c2a4e-8d3b-4c5a-9e7f-0a1b2c3d4e5f";

void write_text(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Scripted dialogs: queued answers, and a hook that runs while the confirmation is open.
class ScriptedDialogs final : public LocationDialogs {
 public:
  // An empty queue and a queued empty value both mean that the user closed the picker. The request
  // is stored first, so a test can check what was asked.
  std::optional<fs::path> pick_folder(const FolderChoice& choice) override {
    picks.push_back(choice);
    auto a = folders.empty() ? std::nullopt : folders.front();
    if (!folders.empty()) folders.pop_front();
    return a;
  }
  bool confirm(const Confirmation& c) override {
    confirmations.push_back(c);
    // Runs before the answer is returned, that is, between the request's first folder check and
    // its second.
    if (while_confirming) while_confirming();
    return answer;
  }
  std::deque<std::optional<fs::path>> folders;
  bool answer = true;
  std::function<void()> while_confirming;
  std::vector<FolderChoice> picks;
  std::vector<Confirmation> confirmations;
};

// Gives each test a resolved temporary root with the application data directory in it. The
// fixture's name hides the record struct Location inside these tests, so the struct has to be
// written with its namespace.
class Location : public ::testing::Test {
 protected:
  void SetUp() override {
    // Start-up accepts only a configured path equal to its resolved form. Where the temporary
    // directory is reached through a link, an unresolved root would make the custom locations fall
    // back.
    root_ = fs::canonical(tmp_.path());
    data_ = root_ / "data";
    fs::create_directories(data_);
  }
  fs::path dir(const std::string& name) {
    fs::create_directories(root_ / name);
    return root_ / name;
  }
  // The text is put together without escaping, so the directory must hold no quotes or
  // backslashes. The extra text goes in before the closing brace and brings its own comma.
  void configure(const std::string& directory, int schema = 1, const std::string& extra = "") {
    write_text(data_ / "workspace-location.json", "{\"schema\":" + std::to_string(schema) + ",\"operation_id\":\"" +
                                                      kOp + "\",\"directory\":\"" + directory + "\"" + extra + "}");
  }
  void mark(const fs::path& folder, const std::string& profile = kApp) {
    write_text(folder / ".vesperlyn-workspace.json", R"({"schema":1,"profile":")" + profile + "\"}");
  }
  std::vector<runtime_journal::Entry> events(std::string_view name) { return journal_.sink().events_named(name); }

  RequestContext context(ScriptedDialogs& dialogs) {
    // The running directory is read when the request asks for it, so a test sets running_ before
    // it calls request.
    return RequestContext{picker_, status_, dialogs, data_, kApp, [this]() -> core::Result<fs::path> { return running_; }};
  }
  core::Result<std::optional<std::string>> request(ScriptedDialogs& dialogs) {
    auto ctx = context(dialogs);
    return request_location_change(ctx, "main", DialogLabels{"Choose", "Explain", "Use", "Keep"}, *core::Uuid::parse(kOp));
  }

  runtime_journal::ScopedCapture journal_;
  vtest::TempDir tmp_;
  fs::path root_, data_;
  fs::path running_;
  LocationPicker picker_;
  LocationStatus status_{false};
};

// A missing location file is the normal state, not a failed one, so no fallback is reported.
TEST_F(Location, NoFileOpensTheDataDirectoryWithoutEvent) {
  auto s = resolve_startup_location(data_, kApp);
  ASSERT_TRUE(s) << s.error().error.message;
  EXPECT_EQ(s->workspace.dir(), data_);
  EXPECT_FALSE(s->status->location_unavailable());
  EXPECT_TRUE(events("workspace_location_startup").empty());
}

// The folder good carries a valid marker, so the cases that point at it are not refused for want
// of one. The dot-dot case resolves to good itself and still falls back, because its text differs
// from the resolved path.
TEST_F(Location, UnusableConfiguredLocationsFallBack) {
  const fs::path good = dir("good");
  mark(good);
  const fs::path link = root_ / "link";
  fs::create_directory_symlink(good, link);
  const fs::path other = dir("other");
  mark(other, "com.example.other");
  const fs::path linked_marker = dir("linked_marker");
  // The linked file has the right content, so only the refusal to follow a link can reject this
  // folder.
  fs::create_symlink(good / ".vesperlyn-workspace.json", linked_marker / ".vesperlyn-workspace.json");
  const fs::path unmarked = dir("unmarked");

  struct Case {
    std::string name;
    std::function<void()> setup;
    bool operation_id;  // the file was read, so its id is reported
  };
  const Case cases[] = {
      {"symbolic link", [&] { configure(link.string()); }, true},
      {"dot-dot part", [&] { configure((good / ".." / "good").string()); }, true},
      {"relative path", [&] { configure("good"); }, true},
      {"other profile's marker", [&] { configure(other.string()); }, true},
      {"marker is a link", [&] { configure(linked_marker.string()); }, true},
      {"no marker", [&] { configure(unmarked.string()); }, true},
      {"schema 2", [&] { configure(good.string(), 2); }, true},
      {"extra member", [&] { configure(good.string(), 1, ",\"x\":1"); }, false},
      {"oversized", [&] { configure(good.string(), 1, std::string(",\"pad\":\"") + std::string(16385, 'x') + "\""); },
       false},
      {"not a uuid", [&] { write_text(data_ / "workspace-location.json", R"({"schema":1,"operation_id":"x","directory":"/"})"); },
       false},
  };
  for (const auto& c : cases) {
    // Each case expects exactly one event, so those of the previous case have to go first.
    journal_.sink().clear();
    c.setup();
    auto s = resolve_startup_location(data_, kApp);
    ASSERT_TRUE(s) << c.name;
    EXPECT_EQ(s->workspace.dir(), data_) << c.name;
    EXPECT_TRUE(s->status->location_unavailable()) << c.name;
    auto ev = events("workspace_location_startup");
    ASSERT_EQ(ev.size(), 1u) << c.name;
    EXPECT_EQ(ev[0].module, "app");
    EXPECT_EQ(ev[0].fields["outcome"], "fallback") << c.name;
    // When the text could not be parsed there is no id, and record_event writes a JSON null in its
    // place.
    EXPECT_EQ(ev[0].fields["operation_id"], c.operation_id ? nlohmann::json(kOp) : nlohmann::json()) << c.name;
  }
}

TEST_F(Location, MarkedFolderAndTheDataDirectoryItselfAreApplied) {
  const fs::path good = dir("good");
  mark(good);
  configure(good.string());
  auto s = resolve_startup_location(data_, kApp);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->workspace.dir(), good);
  // Opening the workspace creates the database, which shows that the folder was really used.
  EXPECT_TRUE(fs::exists(good / "voice.sqlite3"));
  EXPECT_FALSE(s->status->location_unavailable());
  auto ev = events("workspace_location_startup");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].fields["outcome"], "applied");

  configure(data_.string());  // no marker needed there
  auto d = resolve_startup_location(data_, kApp);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->workspace.dir(), data_);
  EXPECT_FALSE(d->status->location_unavailable());
}

// A database failure at the configured folder is returned, not turned into a fallback to another
// workspace. The default directory must therefore have no database afterwards, and no event is
// recorded.
TEST_F(Location, TooNewDatabaseAtCustomLocationFailsWithoutFallback) {
  const fs::path good = dir("good");
  mark(good);
  configure(good.string());
  {
    // The block ends the connection's life before start-up opens the same file.
    auto c = storage::Connection::open((good / "voice.sqlite3").string());
    ASSERT_TRUE(c->exec("PRAGMA user_version = 2"));
  }
  auto s = resolve_startup_location(data_, kApp);
  ASSERT_FALSE(s);
  ASSERT_TRUE(s.error().database);
  EXPECT_TRUE(s.error().database->is_custom_location);
  EXPECT_EQ(s.error().database->directory, good);
  EXPECT_EQ(s.error().database->error.kind, storage::DatabaseOpenError::Kind::SchemaTooNew);
  EXPECT_FALSE(fs::exists(data_ / "voice.sqlite3"));
  EXPECT_TRUE(events("workspace_location_startup").empty());
}

// The marker says which profile owns a folder, so a second write must fail and leave the first
// content and no temporary file. An absent marker is simply created.
TEST_F(Location, MarkerWriteNeverReplacesAnExistingMarker) {
  const fs::path folder = dir("f");
  mark(folder, "com.example.first");
  auto st = write_marker(folder / ".vesperlyn-workspace.json", Owner{1, kApp});
  EXPECT_FALSE(st);
  EXPECT_EQ(read_text(folder / ".vesperlyn-workspace.json"), R"({"schema":1,"profile":"com.example.first"})");
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), {}), 1) << "no temporary file left";

  const fs::path fresh = dir("fresh");
  ASSERT_TRUE(write_marker(fresh / ".vesperlyn-workspace.json", Owner{1, kApp}));
  EXPECT_EQ(read_text(fresh / ".vesperlyn-workspace.json"), std::string(R"({"schema":1,"profile":")") + kApp + "\"}");
  EXPECT_TRUE(marker_matches(fresh, kApp));
  EXPECT_FALSE(marker_matches(fresh, "com.example.first"));

  // Nothing to remove is a success with the value false.
  auto cleared = clear_location_file(data_);
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(*cleared);
}

// Nesting is refused in both directions: a folder inside the data directory and the parent that
// holds it. Any entry makes a folder non-empty, even a hidden file, unless a marker of this
// profile is present; the data directory itself passes without one.
TEST_F(Location, CandidateCheckRefusesNestedAndNonEmptyFolders) {
  const fs::path inside = dir("data/sub");
  const fs::path hidden = dir("hidden");
  write_text(hidden / ".DS_Store", "");
  const fs::path foreign = dir("foreign");
  mark(foreign, "com.example.other");
  const fs::path marked = dir("marked");
  mark(marked);
  write_text(marked / "voice.sqlite3", "");

  EXPECT_EQ(check_candidate(inside, data_, kApp).error().message, "folder_not_empty");
  EXPECT_EQ(check_candidate(root_, data_, kApp).error().message, "folder_not_empty");
  EXPECT_EQ(check_candidate(hidden, data_, kApp).error().message, "folder_not_empty");
  EXPECT_EQ(check_candidate(foreign, data_, kApp).error().message, "folder_not_empty");
  EXPECT_EQ(check_candidate(root_ / "missing", data_, kApp).error().message, "unavailable");
  EXPECT_FALSE(check_candidate(marked, data_, kApp)->marker_needed);
  EXPECT_FALSE(check_candidate(data_, data_, kApp)->marker_needed);
  EXPECT_TRUE(check_candidate(dir("empty"), data_, kApp)->marker_needed);
}

// Follows one request to its end. The marker and the location file are written, but the new folder
// is only reported as pending, because it differs from the running directory.
TEST_F(Location, ChoosingAnEmptyFolderMarksProbesWritesAndIsPending) {
  running_ = data_;
  const fs::path empty = dir("empty");
  ScriptedDialogs dialogs;
  dialogs.folders.push_back(empty);
  auto r = request(dialogs);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, std::optional<std::string>(empty.string()));
  EXPECT_TRUE(marker_matches(empty, kApp));
  EXPECT_EQ(read_text(data_ / "workspace-location.json"),
            std::string(R"({"schema":1,"operation_id":")") + kOp + R"(","directory":")" + empty.string() + "\"}");
  EXPECT_EQ(std::distance(fs::directory_iterator(empty), {}), 1) << "only the marker; the probe is gone";
  EXPECT_EQ(status_.pending_directory(), std::optional<std::string>(empty.string()));
  ASSERT_EQ(dialogs.picks.size(), 1u);
  EXPECT_EQ(dialogs.picks[0].start, data_);
  EXPECT_EQ(dialogs.picks[0].parent_window, "main");
  ASSERT_EQ(dialogs.confirmations.size(), 1u);
  EXPECT_EQ(dialogs.confirmations[0].message, "Explain\n\n" + empty.string());
  EXPECT_EQ(events("workspace_location_requested").size(), 1u);
  auto done = events("workspace_location_finished");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].fields["outcome"], "pending");

  // Choosing the running directory while that change is pending writes the file again and applies.
  ScriptedDialogs back;
  // The file now names the folder empty, so the choice of data_ differs from it and is not
  // skipped, although data_ is the running directory. Nothing is left to change after that, so the
  // pending entry is cleared.
  back.folders.push_back(data_);
  auto again = request(back);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(status_.pending_directory(), std::nullopt);
  EXPECT_EQ(events("workspace_location_finished").back().fields["outcome"], "applied");
  EXPECT_NE(read_text(data_ / "workspace-location.json").find(data_.string()), std::string::npos);
}

// The byte 0xff cannot occur in UTF-8. The check comes before any file is created, so a refused
// write leaves nothing behind.
TEST_F(Location, ALocationFileIsNeverWrittenWithAPathThatIsNotUtf8) {
  const workspace_location::Location bad{.schema_version = 1, .operation_id = *core::Uuid::parse(kOp), .directory = "/tmp/d\xff"};
  auto written = write_location_file(data_ / "workspace-location.json", bad);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, kPathNotUtf8);
  EXPECT_FALSE(fs::exists(data_ / "workspace-location.json"));
}

TEST_F(Location, RequestEndsWithoutChangeWhenSkippedCancelledOrBlocked) {
  running_ = data_;
  ScriptedDialogs skip;
  skip.folders.push_back(data_);  // no location file: compared with the running directory
  auto skipped = request(skip);
  ASSERT_TRUE(skipped);
  EXPECT_EQ(*skipped, std::nullopt);
  EXPECT_EQ(events("workspace_location_finished").back().fields["outcome"], "skipped");

  ScriptedDialogs closed;  // no folder chosen
  EXPECT_EQ(*request(closed), std::nullopt);
  EXPECT_EQ(events("workspace_location_finished").back().fields["outcome"], "cancelled");

  const fs::path empty = dir("empty");
  ScriptedDialogs declined;
  declined.folders.push_back(empty);
  declined.answer = false;
  EXPECT_EQ(*request(declined), std::nullopt);
  EXPECT_EQ(events("workspace_location_finished").back().fields["outcome"], "cancelled");
  // The marker is written only after the user agrees, so a declined request leaves the folder as
  // it was.
  EXPECT_TRUE(fs::is_empty(empty));
  EXPECT_FALSE(fs::exists(data_ / "workspace-location.json"));

  // A second request while the first one's dialog is open is refused at once.
  ScriptedDialogs first;
  first.folders.push_back(empty);
  first.answer = false;
  // Stays empty if the hook never ran, which the assertion after the request would catch.
  std::optional<core::Result<std::optional<std::string>>> second;
  first.while_confirming = [&] {
    // The first request has already recorded its own event; clearing it leaves the journal to tell
    // whether the second one recorded any.
    journal_.sink().clear();
    ScriptedDialogs other;
    second = request(other);
  };
  (void)request(first);
  ASSERT_TRUE(second);
  ASSERT_FALSE(*second);
  EXPECT_EQ(second->error().message, "blocked");
  EXPECT_TRUE(events("workspace_location_requested").empty());
}

// The folder is empty at the first check and holds late.txt at the second, so the request ends
// before the marker is written.
TEST_F(Location, FolderThatFillsWhileConfirmingIsRefused) {
  running_ = data_;
  const fs::path empty = dir("empty");
  ScriptedDialogs dialogs;
  dialogs.folders.push_back(empty);
  dialogs.while_confirming = [&] { write_text(empty / "late.txt", "x"); };
  auto r = request(dialogs);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "folder_not_empty");
  EXPECT_FALSE(fs::exists(empty / ".vesperlyn-workspace.json"));
}

// The worker thread waits in pick_folder and confirm while the main thread runs the shell, which
// hands out the queued answers.
TEST_F(Location, ShellDialogsAnswerThroughTheWindowShell) {
  shell::HeadlessShell shell;
  app_setup::ShellLocationDialogs dialogs(shell);
  shell.queue_folder_answer(root_);
  shell.queue_message_answer(true);
  std::optional<fs::path> first, second;
  // Each starts with the opposite of the value expected, so an answer that never arrives fails the
  // test.
  bool yes = false, no = true;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    first = dialogs.pick_folder({"Choose", data_, "main"});
    second = dialogs.pick_folder({"Choose", data_, "main"});  // nothing queued: closed
    yes = dialogs.confirm({"t", "m", "Use", "Keep", "main"});
    no = dialogs.confirm({"t", "m", "Use", "Keep", "main"});
    done = true;
  });
  // The worker needs this loop to get its answers; joining it at once would wait forever.
  while (!done) {
    shell.run_until_idle();
    std::this_thread::yield();
  }
  worker.join();
  EXPECT_EQ(first, std::optional<fs::path>(root_));
  EXPECT_EQ(second, std::nullopt);
  EXPECT_TRUE(yes);
  EXPECT_FALSE(no);
  // On the main thread the dialogs answer at once instead of waiting for themselves.
  shell.queue_folder_answer(root_);
  // The queued answer is not used: this thread would have to run the shell and wait for it at the
  // same time.
  EXPECT_EQ(dialogs.pick_folder({"Choose", data_, "main"}), std::nullopt);
}

}  // namespace

}  // namespace workspace_location_test
