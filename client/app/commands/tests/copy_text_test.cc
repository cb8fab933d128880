// voice_copy_text when the clipboard refuses the text (the headless shell's scripted failure).
#include <gtest/gtest.h>

#include "commands/copy_text.h"
#include "commands/dispatch.h"
#include "commands/tests/counting_reply.h"
#include "core/journal.h"
#include "shell/headless/headless_shell.h"

namespace {

using app::Json;

using commands_test::CountingReply;

// Drives the copy by two routes over one headless shell: copy_counted calls the work directly with
// its own recorder for the count, while copy sends the page's command through the dispatcher, so
// that its reply and journal entries can be checked.
class CopyTextFailure : public ::testing::Test {
 protected:
  CopyTextFailure() : app_(shell_, "/tmp/vesperlyn-copy-text-test") {}
  // The copy itself, with its analytics count recorded here.
  core::Status copy_counted(const std::string& text, const char* kind) {
    return commands::copy_text_to_clipboard(app_, text, std::string_view(kind) == "summary",
                                            "6F9619FF-8B86-4011-B42D-00C04FC964FF",
                                            [this](std::string_view result_type, bool success) {
                                              // Each call of the counter adds one entry, so a
                                              // second count for the same copy would show in the
                                              // vector's size.
                                              analytics_.push_back(Json{{"result_type", std::string(result_type)},
                                                                        {"action", "copy"},
                                                                        {"success", success}});
                                            });
  }
  // The page's command.
  std::shared_ptr<CountingReply> copy(const std::string& text, const char* kind) {
    shell::CommandRequest r;
    r.name = "voice_copy_text";
    r.args = Json{{"text", text}, {"kind", kind}, {"memoId", "6F9619FF-8B86-4011-B42D-00C04FC964FF"}};
    r.window_label = "main";
    // Shared with the request, which is moved into the dispatcher, so the test can still read the
    // answer afterwards.
    auto reply = std::make_shared<CountingReply>();
    r.reply = reply;
    r.channel = [](const Json&) { return nullptr; };
    EXPECT_TRUE(commands::dispatch_command(app_, std::move(r)));
    // The work may still be running when dispatch returns; waiting for idle settles the reply's
    // plain ok and text fields before the test reads them.
    app_.tasks.wait_idle();
    return reply;
  }

  // Declared before app_, because members are built in this order and app_ takes the shell in its
  // constructor.
  shell::HeadlessShell shell_;
  app::App app_;
  runtime_journal::ScopedCapture journal_;
  std::vector<Json> analytics_;
};

TEST_F(CopyTextFailure, ARefusedWriteRepliesTheFixedTextJournalsTheFailureAndCountsItUnsuccessful) {
  // One scripted failure: the first write is refused and the one at the end of the test goes
  // through.
  shell_.fail_clipboard_writes(1, "clipboard owner vanished");
  auto reply = copy("Budget review notes", "summary");
  EXPECT_EQ(reply->answers, 1);
  EXPECT_FALSE(reply->ok);
  EXPECT_EQ(reply->text, "clipboard_write_failed") << "the clipboard's own text is not passed on";
  EXPECT_FALSE(shell_.clipboard_text());

  const auto entries = journal_.sink().events_named("clipboard_write");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].fields.at("outcome"), "started");
  EXPECT_EQ(entries[1].fields.at("outcome"), "failed");
  EXPECT_EQ(entries[1].fields.at("reason_code"), "clipboard_write_failed");
  EXPECT_EQ(entries[1].fields.at("kind"), "summary");
  // The size in bytes of "Budget review notes": 6 + 1 + 6 + 1 + 5 = 19.
  EXPECT_EQ(entries[1].fields.at("bytes"), 19);
  EXPECT_TRUE(entries[1].fields.contains("elapsed_ms"));
  // The shared id is what ties the started entry to its failed one.
  EXPECT_EQ(entries[0].fields.at("operation_id"), entries[1].fields.at("operation_id"));
  EXPECT_FALSE(entries[0].fields.contains("reason_code"));
  EXPECT_EQ(entries[1].level, "error");

  // The next write goes through again.
  auto again = copy("t", "transcript");
  EXPECT_TRUE(again->ok);
  EXPECT_EQ(shell_.clipboard_text(), "t");
}

TEST_F(CopyTextFailure, EachCopyIsCountedOnceWithItsKindAndOutcome) {
  shell_.fail_clipboard_writes(1, "clipboard owner vanished");
  auto refused = copy_counted("Budget review notes", "summary");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "clipboard_write_failed");
  // Checked before the second copy, so the refused write is shown to add an entry of its own.
  ASSERT_EQ(analytics_.size(), 1u);
  EXPECT_EQ(analytics_[0], (Json{{"result_type", "summary"}, {"action", "copy"}, {"success", false}}));

  EXPECT_TRUE(copy_counted("t", "transcript"));
  EXPECT_EQ(shell_.clipboard_text(), "t");
  ASSERT_EQ(analytics_.size(), 2u);
  EXPECT_EQ(analytics_[1], (Json{{"result_type", "transcript"}, {"action", "copy"}, {"success", true}}));
}

}  // namespace
