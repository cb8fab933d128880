/*
 * Runs the recovery handler on a temporary directory with callbacks that note their calls, then
 * checks the decision, the single journal entry, the order of the effects and what became of the
 * pointer file. The tests that run the handler capture the journal first, so its entry can be read
 * back. One test looks at the shell's effects without running the handler.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <fstream>

#include "core/journal.h"
#include "database_recovery/recovery_answer.h"
#include "shell/headless/headless_shell.h"
#include "testing/temp_dir.h"

namespace database_recovery {
namespace {

// Keeps the order of the effects as words; an exit carries its status, as in "exit 1". The
// callbacks point back at this object, so it must outlive the effects it hands out.
struct Recorded {
  std::vector<std::string> steps;
  RecoveryEffects effects() {
    // remove_pointer keeps its default here, so the table's cases delete a real file.
    RecoveryEffects e;
    e.sdk_flush = [this](std::chrono::milliseconds) { steps.push_back("sdk_flush"); };
    e.journal_flush = [this](std::chrono::milliseconds) { steps.push_back("journal_flush"); };
    e.restart = [this] { steps.push_back("restart"); };
    e.exit = [this](int status) { steps.push_back("exit " + std::to_string(status)); };
    return e;
  }
};

// instance_lock stays empty; the lock test fills it in itself.
DatabaseRecoveryAnswer answer(DialogAnswer a, bool custom, const std::filesystem::path& dir, std::string label = "") {
  DatabaseRecoveryAnswer r;
  r.answer = a;
  r.custom_label = std::move(label);
  r.use_default_label = "Use Default Data Directory";
  r.custom_location = custom;
  r.pointer_dir = dir;
  r.operation_id = "4b8f2f7e-3f7a-4e7c-9d8e-1a2b3c4d5e6f";
  return r;
}

// The second case answers Ok with no pointer file and still restarts, because an absent pointer
// counts as removed. The last answers Ok at the default location and must leave the file alone.
TEST(DatabaseRecovery, DecisionTable) {
  vtest::TempDir dir;
  struct Case {
    DialogAnswer a;
    const char* label;
    bool custom;
    bool pointer_present;
    const char* stage;
    const char* action;
    const char* outcome;
    const char* reason;
    const char* last_step;
  } cases[] = {
      {DialogAnswer::Ok, "", true, true, "custom_location", "use_default_directory", "restarted", "pointer_removed", "restart"},
      {DialogAnswer::Ok, "", true, false, "custom_location", "use_default_directory", "restarted", "pointer_removed", "restart"},
      {DialogAnswer::Custom, "Use Default Data Directory", true, true, "custom_location", "use_default_directory", "restarted", "pointer_removed", "restart"},
      {DialogAnswer::Custom, "Quit", true, true, "custom_location", "quit", "exited", "user_quit", "exit 1"},
      {DialogAnswer::Cancel, "", true, true, "custom_location", "quit", "exited", "user_quit", "exit 1"},
      {DialogAnswer::Yes, "", true, true, "custom_location", "quit", "exited", "user_quit", "exit 1"},
      {DialogAnswer::Ok, "", false, true, "default_location", "quit", "exited", "user_quit", "exit 1"},
  };
  for (const auto& c : cases) {
    // Made anew for each case, so the count of one entry below does not include earlier cases.
    runtime_journal::ScopedCapture capture;
    const auto pointer = dir.path() / "workspace-location.json";
    if (c.pointer_present) std::ofstream(pointer) << "{}";
    Recorded rec;
    auto d = on_database_recovery_answer(answer(c.a, c.custom, dir.path(), c.label), rec.effects());
    EXPECT_EQ(d.stage, c.stage);
    auto entries = capture.sink().events_named("database_open_recovery");
    // Ends the test when nothing was recorded, since entries[0] is read next.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].module, "workspace");
    EXPECT_EQ(entries[0].fields, (core::json::Value{{"operation_id", "4b8f2f7e-3f7a-4e7c-9d8e-1a2b3c4d5e6f"},
                                                    {"stage", c.stage},
                                                    {"action", c.action},
                                                    {"outcome", c.outcome},
                                                    {"reason_code", c.reason}}));
    EXPECT_EQ(rec.steps, (std::vector<std::string>{"sdk_flush", "journal_flush", c.last_step}));
    // The file may remain only where it was written and the user quit: Ok with a file gives true
    // && false, so it must be gone.
    EXPECT_EQ(std::filesystem::exists(pointer), c.pointer_present && std::string(c.action) == "quit");
    // Quit cases leave the file behind, and a later case may need to start without one.
    std::filesystem::remove(pointer);
  }
}

TEST(DatabaseRecovery, TheShellsAnswerFlushesBothJournalsBeforeItEnds) {
  vtest::TempDir dir;
  shell::HeadlessShell headless;
  app::App app(headless, dir.path());
  const auto effects = shell_effects(app);
  EXPECT_TRUE(effects.sdk_flush && effects.journal_flush && effects.restart && effects.exit);
}

TEST(DatabaseRecovery, AFailedPointerRemovalExitsInsteadOfRestarting) {
  vtest::TempDir dir;
  runtime_journal::ScopedCapture capture;
  Recorded rec;
  auto effects = rec.effects();
  // Replaces the real removal, so the failure does not depend on the file system or the user
  // running the test.
  effects.remove_pointer = [](const std::filesystem::path&) -> core::Status { return core::fail("Permission denied"); };
  effects.sdk_flush = nullptr;  // the diagnostic SDK was never started
  auto d = on_database_recovery_answer(answer(DialogAnswer::Ok, true, dir.path()), effects);
  EXPECT_EQ(d.outcome, "failed");
  EXPECT_EQ(d.reason_code, "pointer_remove_failed");
  // The empty sdk_flush slot is skipped and the remaining steps keep their order.
  EXPECT_EQ(rec.steps, (std::vector<std::string>{"journal_flush", "exit 1"}));
}

TEST(DatabaseRecovery, TheInstanceLockIsClosedBeforeTheRestart) {
  vtest::TempDir dir;
  runtime_journal::ScopedCapture capture;
  const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  auto a = answer(DialogAnswer::Ok, true, dir.path());
  a.instance_lock.emplace(fd);
  bool closed_at_restart = false;
  RecoveryEffects e;
  // Looked up inside the callback, because the handler's own answer is gone once it returns and
  // the descriptor would be closed by then anyway. F_GETFD gives -1 on a closed descriptor.
  e.restart = [&] { closed_at_restart = ::fcntl(fd, F_GETFD) == -1; };
  // The flush slots are empty and skipped, and the default removal finds no pointer in the
  // directory, so the restart is reached.
  on_database_recovery_answer(std::move(a), e);
  EXPECT_TRUE(closed_at_restart);
}

}  // namespace
}  // namespace database_recovery
