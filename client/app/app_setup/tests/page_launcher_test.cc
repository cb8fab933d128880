/*
 * Sends the page's open commands through their handlers with launchers that note the address or
 * folder and open nothing. Each test then compares three things: the reply the page gets, what
 * reached the launcher, and the requested and returned events in the captured journal.
 * launch_result is shared by both launchers and decides how the next launch ends, so a test sets
 * it between calls, once the previous answer is in. Recorded launches and journal entries add up
 * within a test, which is why later checks look at the second or the last entry.
 */
#include "app_setup/page_launcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "commands/handlers.h"
#include "commands/tests/run_handler.h"
#include "core/journal.h"
#include "runtime_journal/field_rules.h"
#include "shell/headless/headless_shell.h"
#include "testing/temp_dir.h"
#include "updates/launcher.h"

namespace app_setup {
namespace {

using core::json::Value;

constexpr auto kWebsite = &commands::CommandHandlers::voice_open_official_website;
constexpr auto kStorage = &commands::CommandHandlers::voice_open_storage_settings;
constexpr auto kSource = &commands::CommandHandlers::voice_model_source_open;

class PageLauncher : public ::testing::Test {
 protected:
  shell::HeadlessShell shell;
  vtest::TempDir data;
  app::App app{shell, data.path()};
  runtime_journal::ScopedCapture journal;
  // Guards the list below, as a launch may run on a pool thread and not on the test's own.
  std::mutex mu;
  std::vector<std::string> opened;
  // Left as constructed it stands for an accepted launch; tests overwrite it to make the next one
  // fail.
  core::Status launch_result;

  PageLauncher() {
    PageLaunchers l;
    l.open_url = [this](const std::string& address) {
      std::lock_guard lock(mu);
      opened.push_back(address);
      return launch_result;
    };
    // The prefix keeps a folder apart from an address in the one shared list.
    l.show_folder = [this](const std::filesystem::path& folder) {
      std::lock_guard lock(mu);
      opened.push_back("folder:" + folder.string());
      return launch_result;
    };
    // A model the licence inventory lists, with a licence address only this test registers.
    l.source_url = [](const std::string& model, const std::string& source, const std::string& license) {
      // Exactly this triple has an address. Another case, model or licence gives nullopt, which
      // the command must treat as not registered.
      if (model == "small-q5_1" && source == "license" && license == "mit") return std::optional<std::string>("https://example.test/mit");
      return std::optional<std::string>();
    };
    install_page_launcher_services(app, std::move(l));
  }

  // The reply of the page's command through its handler, or the failure text.
  std::string call(commands::Handler commands::CommandHandlers::*member, Value values = Value::object()) {
    auto r = commands_test::run_handler(app, member, std::move(values));
    // Success and failure come back as one string: a null reply reads "null", a failure reads as
    // its message.
    return r ? r->dump() : r.error().message;
  }
  std::vector<runtime_journal::Entry> events(const char* name) {
    auto entries = journal.sink().events_named(name);
    // Every entry a test looks up is also held against the journal's field rules, so an event with
    // a field they do not admit fails here even if the test never reads that field.
    for (const auto& e : entries)
      EXPECT_TRUE(runtime_journal::record_admitted(e.module, e.event, e.fields)) << e.event << " " << e.fields.dump();
    return entries;
  }
};

// A launch job the pool drops unrun still answers the page and journals its end, as a failed launch.
TEST_F(PageLauncher, ALaunchThatNeverRunsIsAFailedLaunch) {
  // The pool is shut down before the command is given, so its launch job can no longer run.
  app.tasks.blocking().shutdown();
  std::promise<core::Result<Value>> answer;
  auto answered = answer.get_future();
  // Called without the helper, so that the answer can be awaited with a limit: a reply that never
  // comes fails after ten seconds and does not hang the test.
  commands::handlers(app).voice_open_official_website(app, app::CallArgs{},
                                                      [&](core::Result<Value> r) { answer.set_value(std::move(r)); });
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the page never got an answer";
  auto r = answered.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "launcher_failed");
  auto returned = events("website_open_returned");
  ASSERT_EQ(returned.size(), 1u);
  EXPECT_EQ(returned[0].fields["reason_code"], "launcher_failed");
  // The failure must come from the dropped job, not from a launcher that was tried.
  EXPECT_TRUE(opened.empty());
}

TEST_F(PageLauncher, TheWebSiteOpensThroughTheLauncherAndBothEventsShareTheOperation) {
  EXPECT_EQ(call(kWebsite), "null");
  EXPECT_EQ(opened, std::vector<std::string>{kOfficialWebsite});
  auto requested = events("website_open_requested");
  auto returned = events("website_open_returned");
  ASSERT_EQ(requested.size(), 1u);
  ASSERT_EQ(returned.size(), 1u);
  EXPECT_EQ(requested[0].fields["operation_id"], returned[0].fields["operation_id"]);
  EXPECT_EQ(returned[0].fields["outcome"], "handed_off");
  EXPECT_EQ(returned[0].fields["reason_code"], "os_launcher_accepted");
  EXPECT_TRUE(returned[0].fields["elapsed_ms"].is_number_unsigned());

  // From here the launcher reports a timeout, and its code reaches the page unchanged as the
  // failure text.
  launch_result = core::fail(launcher::kLauncherTimeout, launcher::kLauncherTimeout);
  EXPECT_EQ(call(kWebsite), "launcher_timeout");
  returned = events("website_open_returned");
  // The journal still holds the first call's entry at index 0, so the failed launch is at index 1.
  ASSERT_EQ(returned.size(), 2u);
  EXPECT_EQ(returned[1].fields["outcome"], "failed");
  EXPECT_NE(returned[1].fields["operation_id"], returned[0].fields["operation_id"]) << "one operation per call";
}

TEST_F(PageLauncher, StorageSettingsShowTheDataFolderOrAnswerTheLaunchersCode) {
  EXPECT_EQ(call(kStorage), "null");
  EXPECT_EQ(opened, std::vector<std::string>{"folder:" + data.path().string()});
  launch_result = core::fail(launcher::kLauncherFailed, launcher::kLauncherFailed);
  EXPECT_EQ(call(kStorage), "launcher_failed");
  auto returned = events("storage_settings_open_returned");
  ASSERT_EQ(returned.size(), 2u);
  EXPECT_EQ(returned[1].fields["reason_code"], "launcher_failed");
  // A launch that fails has still been requested, so both calls leave a requested event.
  EXPECT_EQ(events("storage_settings_open_requested").size(), 2u);
}

TEST_F(PageLauncher, AModelSourceOpensOnlyWhenRegistered) {
  // No licence is named here, and the next call writes "License" with a capital; neither matches
  // the registered triple.
  EXPECT_EQ(call(kSource, Value{{"modelId", "small-q5_1"}, {"source", "license"}, {"licenseId", nullptr}}),
            kSourceNotRegisteredText);
  EXPECT_EQ(call(kSource, Value{{"modelId", "small-q5_1"}, {"source", "License"}, {"licenseId", "mit"}}),
            kSourceNotRegisteredText);
  EXPECT_TRUE(opened.empty());
  auto returned = events("source_open_returned");
  ASSERT_EQ(returned.size(), 2u);
  EXPECT_EQ(returned[0].fields["reason_code"], "source_not_registered");
  // The refusal's entry leaves out the model named by the page, and there is no elapsed time as
  // nothing was launched.
  EXPECT_FALSE(returned[0].fields.contains("model_id"));
  EXPECT_FALSE(returned[0].fields.contains("elapsed_ms"));
  // Refused before any launch, these calls have a returned event with no requested one, unlike a
  // launch that fails.
  EXPECT_TRUE(events("source_open_requested").empty());

  EXPECT_EQ(call(kSource, Value{{"modelId", "small-q5_1"}, {"source", "license"}, {"licenseId", "mit"}}),
            "null");
  EXPECT_EQ(opened, std::vector<std::string>{"https://example.test/mit"});
  auto requested = events("source_open_requested");
  ASSERT_EQ(requested.size(), 1u);
  EXPECT_EQ(requested[0].fields["phase"], "starting");
  EXPECT_EQ(requested[0].fields["model_id"], "small-q5_1");
  returned = events("source_open_returned");
  // The two refusals above come first in this list, so the accepted launch is its last entry.
  EXPECT_EQ(returned.back().fields["phase"], "terminal");
  EXPECT_EQ(returned.back().fields["outcome"], "handed_off");
  EXPECT_FALSE(returned.back().fields.contains("licenseId"));

  launch_result = core::fail(launcher::kLauncherSpawnFailed, launcher::kLauncherSpawnFailed);
  // Here the page gets a general text, whereas the website and storage commands pass on the
  // launcher's code. The exact code is kept in the journal.
  EXPECT_EQ(call(kSource, Value{{"modelId", "small-q5_1"}, {"source", "license"}, {"licenseId", "mit"}}),
            kBrowserHandoffText);
  EXPECT_EQ(events("source_open_returned").back().fields["reason_code"], "launcher_spawn_failed");
}

}  // namespace
}  // namespace app_setup
