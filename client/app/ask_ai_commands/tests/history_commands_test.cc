/*
 * Saves and loads the assistant history through the command functions and checks normalisation,
 * refusals, the size limit, the pruning of messages, and the error given when the store cannot be
 * reached. Most tests call load() and save() on the fixture's workspace; where a state cannot be
 * reached through a save, they write to the database under the writer lock first. The last test
 * sends the same work through the command dispatcher and compares its reply with the typed result.
 */
#include <gtest/gtest.h>

#include "app_runtime/service_state.h"
#include "ask_ai_commands/ask_ai_commands.h"
#include "assistant_history/history_store.h"
#include "commands/dispatch.h"
#include "commands/handlers.h"
#include "commands/tests/counting_reply.h"
#include "core/journal.h"
#include "shell/headless/headless_shell.h"
#include "testing/temp_dir.h"
#include "workspace/router/register.h"
#include "workspace/workspace.h"
#include "workspace_database/memo_store.h"
#include "app_setup/router_wiring.h"

namespace {

using app::Json;

class HistoryCommands : public ::testing::Test {
 protected:
  HistoryCommands() : app_(shell_, dir_.path()) {
    auto ws = workspace::Workspace::open(dir_.path() / "ws");
    EXPECT_TRUE(ws) << ws.error().message();
    // The workspace is the one service registered here; the history functions need no Ask AI
    // service.
    state_ = workspace::router::manage_workspace(app_, std::move(*ws));
  }
  core::Result<Json> load() { return ask_ai_commands::load_history(app_); }
  // Turns the save's status into the same result type as load(), with JSON null for success, which
  // is also what the page receives.
  core::Result<Json> save(const Json& document) {
    auto saved = ask_ai_commands::save_history(app_, document);
    if (!saved) return std::unexpected(saved.error());
    return Json();
  }

  vtest::TempDir dir_;
  shell::HeadlessShell shell_;
  app::App app_;
  std::shared_ptr<workspace::WorkspaceState> state_;
};

TEST_F(HistoryCommands, LoadRepliesNullUntilASaveAndThenTheNormalisedDocument) {
  // The capture has to be in place before the first command, because the journal entries checked
  // below are read from its sink.
  runtime_journal::ScopedCapture journal;
  auto empty = load();
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_TRUE(empty->is_null());
  EXPECT_EQ(journal.sink().events_named("history_loaded").at(0).fields["outcome"], "missing");

  // The document differs from its stored form on purpose: the version 1.5 comes back as 1, the
  // unknown key "extra" is gone, and the fixed id is added.
  const Json doc{{"version", 1.5}, {"extra", 1}, {"sessions", {{"s1", {{"messages", Json::array()}}}}},
                 {"titles", {{"s1", "Planning"}}}};
  auto saved = save(doc);
  ASSERT_TRUE(saved) << saved.error().message;
  auto loaded = load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, Json::parse(R"({"id":"assistant-history-v1","version":1,
      "sessions":{"s1":{"messages":[]}},"titles":{"s1":"Planning"}})"));
  auto saves = journal.sink().events_named("history_saved");
  ASSERT_EQ(saves.size(), 1u);
  EXPECT_EQ(saves[0].module, "assistant-history");
  EXPECT_EQ(saves[0].fields["count"], 1);
}

TEST_F(HistoryCommands, RefusalsOfSave) {
  // Each case breaks one rule: a version above 1 has its own error, while a null or text section,
  // or a document that is no object, is invalid. Version 7 comes with a valid sessions object, so
  // the version alone decides.
  struct Case {
    Json doc;
    const char* error;
  } cases[] = {
      {Json{{"version", 2}}, "assistant_history_unsupported_version"},
      {Json{{"version", 7}, {"sessions", Json::object()}}, "assistant_history_unsupported_version"},
      {Json{{"sessions", nullptr}}, "assistant_history_invalid"},
      {Json::array(), "assistant_history_invalid"},
      {Json{{"archives", "x"}}, "assistant_history_invalid"},
  };
  for (const auto& c : cases) {
    auto r = save(c.doc);
    ASSERT_FALSE(r) << c.doc.dump();
    EXPECT_EQ(r.error().message, c.error) << c.doc.dump();
  }
  // A version given as the text "1" is accepted, and so is a document without any sections.
  EXPECT_TRUE(save(Json{{"version", "1"}}));
}

TEST_F(HistoryCommands, EightMebibytesPassAndOneByteMoreIsRefused) {
  // This is the normalised document with an empty title, 59 bytes long. The limit is 8,388,608
  // bytes, so a title of 8,388,549 letters fills it exactly, each "a" being one byte without
  // escaping. The saved document carries neither id nor version, so the test also fixes that the
  // size is measured after they are added.
  const std::string frame = Json{{"id", "assistant-history-v1"}, {"titles", {{"t", ""}}}, {"version", 1}}.dump();
  const size_t fill = (size_t{8} << 20) - frame.size();
  Json doc{{"titles", {{"t", std::string(fill, 'a')}}}};
  ASSERT_TRUE(save(doc));
  doc["titles"]["t"] = std::string(fill + 1, 'a');
  auto refused = save(doc);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "assistant_history_too_large");
}

TEST_F(HistoryCommands, AStoredLaterVersionIsRefusedOnLoadAndLeftAlone) {
  {
    // The row is inserted by SQL because a save refuses version 3. The inner block gives the
    // writer lock back before the load runs.
    auto locked = workspace_database::lock_writer(state_->writer());
    ASSERT_TRUE(locked.guard.connection().exec(
        "INSERT INTO records(id, kind, payload) VALUES('assistant-history-v1', 'assistant_history', '{\"version\":3}')"));
  }
  auto loaded = load();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message, "assistant_history_unsupported_version");
}

TEST_F(HistoryCommands, ASaveDropsMessagesOfPurgedRunsAndGoneRecordingsButKeepsTrashedOnes) {
  const std::string live = "11111111-1111-4111-8111-111111111111";
  const std::string gone = "22222222-2222-4222-8222-222222222222";
  const std::string purged_run = "44444444-4444-4444-8444-444444444444";
  {
    auto locked = workspace_database::lock_writer(state_->writer());
    // A recording with deleted_at set is in the trash but still has its row, so messages that cite
    // it stay. The id in "gone" is never saved and stands for a recording that no longer exists.
    ASSERT_TRUE(storage::save_memo(locked.guard.connection(), Json{{"id", live}, {"deleted_at", "2026-01-01T00:00:00+00:00"}}));
    ASSERT_TRUE(assistant_history::mark_run_purged(locked.guard.connection(), purged_run));
  }
  // One message for each rule: "keep" cites the trashed recording, "gone" cites a missing one,
  // "run" belongs to the purged run, and "attempt" lists an attempt that is no run id and
  // therefore matches no purged run. The first and the last remain, in their original order.
  const Json messages = Json::array({Json{{"id", "keep"}, {"sources", {{{"memo_id", live}}}}},
                                     Json{{"id", "gone"}, {"sources", {{{"memo_id", gone}}}}},
                                     Json{{"id", "run"}, {"runId", purged_run}},
                                     Json{{"id", "attempt"}, {"attempts", {"not-a-uuid"}}}});
  ASSERT_TRUE(save(Json{{"sessions", {{"s", {{"messages", messages}}}}}}));
  auto loaded = load();
  ASSERT_TRUE(loaded);
  std::vector<std::string> ids;
  for (const auto& m : (*loaded)["sessions"]["s"]["messages"]) ids.push_back(m["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"keep", "attempt"}));
}

TEST_F(HistoryCommands, WithoutAWorkspaceTheStoreIsUnavailable) {
  vtest::TempDir other;
  shell::HeadlessShell shell;
  // This app has its own folder and shell but no managed workspace, so there is no store to look
  // up.
  app::App bare(shell, other.path());
  auto r = ask_ai_commands::load_history(bare);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "assistant_history_unavailable");
}

// A job the pool never ran ended without a result: both commands answer the history as unavailable.
TEST_F(HistoryCommands, AJobThatEndsWithoutAResultIsUnavailable) {
  // With the blocking pool shut down, a job handed to it does not run, and the commands must turn
  // the absent result into an error instead of waiting for it.
  app_.tasks.blocking().shutdown();
  auto loaded = load();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message, "assistant_history_unavailable");
  auto saved = save(Json{{"version", 1}});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, "assistant_history_unavailable");
}

// The page's history commands reach the typed functions through the handlers the assistant fills.
TEST_F(HistoryCommands, ThePagesCommandsAnswerThroughTheAssistantsHandlers) {
  ask_ai_commands::install_commands(app_);
  const auto& h = commands::handlers(app_);
  // Pointers to members of the handler table, so that a handler left empty is caught here before
  // anything is dispatched.
  for (const auto* member : {&h.voice_ask_ai_start, &h.voice_ask_ai_attach, &h.voice_ask_ai_remove_attachment,
                             &h.voice_assistant_history_load, &h.voice_assistant_history_save})
    EXPECT_TRUE(*member);
  // Sends a command as the page would and returns the reply it got. The answer may come from a
  // background task, so the helper waits for idle tasks before it reads the reply, and it demands
  // exactly one answer.
  const auto dispatch = [&](const char* name, Json args) {
    shell::CommandRequest r;
    r.name = name;
    r.args = std::move(args);
    r.window_label = "main";
    auto reply = std::make_shared<commands_test::CountingReply>();
    r.reply = reply;
    r.channel = [](const Json&) { return nullptr; };
    EXPECT_TRUE(commands::dispatch_command(app_, std::move(r)));
    app_.tasks.wait_idle();
    EXPECT_EQ(reply->answers, 1) << name;
    return reply;
  };
  const Json doc{{"version", 1}, {"sessions", Json::object()}};
  auto saved = dispatch("voice_assistant_history_save", Json{{"document", doc}});
  EXPECT_TRUE(saved->ok) << saved->text;
  EXPECT_EQ(saved->text, "null");
  auto loaded = dispatch("voice_assistant_history_load", Json::object());
  ASSERT_TRUE(loaded->ok) << loaded->text;
  // Both sides are compared as parsed JSON, so the spelling of the reply text does not matter.
  EXPECT_EQ(*core::json::parse(loaded->text), *load());
  auto refused = dispatch("voice_assistant_history_save", Json{{"document", Json::array()}});
  EXPECT_FALSE(refused->ok);
  EXPECT_EQ(refused->text, "assistant_history_invalid");
}

}  // namespace
