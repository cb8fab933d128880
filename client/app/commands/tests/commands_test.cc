/*
 * Drives page commands through `commands::dispatch_command` on a headless shell and checks the
 * texts, journal entries, files and channel messages that come back. Two tests read the command
 * table directly; the rest share a fixture holding one app, its managed state and a journal
 * capture. A request carries a counting reply, and the tests look at it after the app's tasks have
 * gone idle, so answers given on a worker are already counted. Handlers start empty, so a test
 * that needs a particular body or an installed module puts it in place before its call. The later
 * tests also use real temporary directories, and one sends raw page messages through the page
 * bridge into the same dispatcher.
 */
#include <atomic>
#include <future>
#include <optional>
#include <thread>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "app_runtime/service_state.h"
#include "app_setup/model_ports.h"
#include "ask_ai_commands/ask_ai_commands.h"
#include "ask_ai_turn/turn_runner.h"
#include "commands/arguments.h"
#include "commands/command_table.h"
#include "commands/dispatch.h"
#include "commands/handlers.h"
#include "commands/tests/counting_reply.h"
#include "core/base64.h"
#include "core/fs.h"
#include "core/journal.h"
#include "onboarding_window/onboarding_window.h"
#include "pipeline/ai_service.h"
#include "shell/headless/headless_shell.h"
#include "shell/page_bridge.h"
#include "shell/page_call.h"
#include "testing/temp_dir.h"

namespace {

using app::Json;

using commands_test::CountingReply;

// Keeps what a handler sends so that a test can read it afterwards. `send` takes the lock because
// a handler may run on a thread other than the test's; the tests read `sent` without it, which
// relies on the tasks having gone idle first.
class FakeChannel final : public shell::Channel {
 public:
  explicit FakeChannel(uint64_t id) : id_(id) {}
  uint64_t id() const override { return id_; }
  core::Status send(const Json& m) override {
    std::lock_guard lock(mu);
    sent.push_back(m);
    return {};
  }
  std::mutex mu;
  std::vector<Json> sent;

 private:
  uint64_t id_;
};

class CommandsTest : public ::testing::Test {
 protected:
  // The workspace, the AI services and the runtime state are managed before any call, because
  // commands look them up in `app_.state`. The onboarding mode is reached without an `app`
  // argument, so it outlives a fixture and has to be reset here, or one test's mode would leak
  // into the next.
  CommandsTest() : app_(shell_, "/tmp/vesperlyn-commands-test") {
    app_.state.manage(std::make_shared<app::QuarrixRuntimeState>());
    app_.state.manage(std::make_shared<app::Workspace>(app::Workspace{"/tmp"}));
    app_.state.manage(std::make_shared<app::AskAiService>());
    app_.state.manage(std::make_shared<pipeline::AiService>());
    onboarding_window::reset_onboarding_mode_for_tests();
  }

  // `known` is the dispatcher's own return value, kept apart from the reply: false means that the
  // name was not taken, whereas a command refused for bad arguments is still known.
  struct Call {
    std::shared_ptr<CountingReply> reply;
    bool known;
  };

  // Sends one command and returns when the app's tasks are idle. By then a body run as a task has
  // answered, so `answers` can be compared without polling; a handler that has stored its
  // `AnswerLater` leaves the count at 0.
  Call call(std::string name, Json args = Json::object(), std::string window = "main") {
    shell::CommandRequest r;
    r.name = std::move(name);
    r.args = std::move(args);
    r.window_label = std::move(window);
    auto reply = std::make_shared<CountingReply>();
    r.reply = reply;
    // Turns a channel argument into a fake one. It expects the object form, `{"__channel__": 7}`,
    // not the page's `__CHANNEL__:7` text, and gives null for other shapes. The channel is also
    // kept in `channel_`, where the test can reach it after the call.
    r.channel = [this](const Json& arg) -> std::shared_ptr<shell::Channel> {
      if (!arg.is_object() || !arg.contains("__channel__")) return nullptr;
      channel_ = std::make_shared<FakeChannel>(arg.at("__channel__").get<uint64_t>());
      return channel_;
    };
    const bool known = commands::dispatch_command(app_, std::move(r));
    app_.tasks.wait_idle();
    return {reply, known};
  }

  // Rejection text of a call (fails the test when it succeeded).
  std::string rejection(std::string name, Json args = Json::object()) {
    auto c = call(std::move(name), std::move(args));
    EXPECT_EQ(c.reply->answers, 1);
    EXPECT_FALSE(c.reply->ok) << c.reply->text;
    return c.reply->text;
  }

  shell::HeadlessShell shell_;
  app::App app_;
  // The channel opened last; null until some command has opened one, so a test asserts it before
  // use.
  std::shared_ptr<FakeChannel> channel_;
  runtime_journal::ScopedCapture journal_;
};

TEST(CommandTable, KnowsExactlyTheFiftyEightNamesByLength) {
  std::set<std::string_view> names;
  std::set<size_t> lengths;
  for (const auto& cmd : commands::all_commands()) {
    names.insert(cmd.name);
    lengths.insert(cmd.name.size());
    // Compares addresses: the lookup must return the table's own entry, not an equal copy. It also
    // shows that no earlier entry hides this one.
    EXPECT_EQ(commands::find_command(cmd.name), &cmd);
  }
  // The set drops duplicates, so 58 here means 58 distinct names. The three groups below add up to
  // the same number, 11 + 22 + 25 = 58, so a new command changes this count and one of those.
  EXPECT_EQ(names.size(), 58u);
  EXPECT_EQ(*lengths.begin(), 9u);
  EXPECT_EQ(*lengths.rbegin(), 31u);
  // Lengths between the shortest and the longest that no name has. A new name of 10, 11, 13 or 17
  // characters fails here even if the total is updated.
  for (size_t none : {10u, 11u, 13u, 17u}) EXPECT_FALSE(lengths.contains(none));
  int inline_count = 0, sync_count = 0, task_count = 0;
  for (const auto& cmd : commands::all_commands()) {
    if (cmd.runs == commands::Runs::Inline) ++inline_count;
    // The two synchronous kinds are counted together, so moving a command between `Sync` and
    // `SyncStartsTask` does not change the 22.
    if (cmd.runs == commands::Runs::Sync || cmd.runs == commands::Runs::SyncStartsTask) ++sync_count;
    if (cmd.runs == commands::Runs::Task) ++task_count;
  }
  EXPECT_EQ(inline_count, 11);
  EXPECT_EQ(sync_count, 22);
  EXPECT_EQ(task_count, 25);
}

TEST(CommandTable, MatchesNoVariantOfAName) {
  // Near misses by case, by a space at either end, by one character too few or too many, and by
  // prefix alone. The lookup has to match the whole name byte for byte.
  for (const char* name : {"Voice_api", "voice_api ", " voice_api", "voice_ap", "voice_apii", "VOICE_LOG", "", "voice_",
                           "voice_change_workspace_location_"})
    EXPECT_EQ(commands::find_command(name), nullptr) << name;
}

TEST_F(CommandsTest, EveryCommandIsAnsweredExactlyOnceWithAndWithoutArguments) {
  for (const auto& cmd : commands::all_commands()) {
    // Three shapes: no keys, not an object at all, and the keys `voice_api` needs. Many commands
    // refuse some of these, which is fine: only the number of answers is checked, not whether the
    // call succeeded.
    for (const Json& args : {Json::object(), Json::array(), Json{{"path", "/x"}, {"method", "GET"}, {"body", nullptr}}}) {
      auto c = call(std::string(cmd.name), args);
      EXPECT_TRUE(c.known) << cmd.name;
      EXPECT_EQ(c.reply->answers.load(), 1) << cmd.name;
    }
  }
}

TEST_F(CommandsTest, UnknownNamesAreLeftToTheShell) {
  auto c = call("voice_API");
  EXPECT_FALSE(c.known);
  // The reply must stay untouched when the name is not taken, otherwise the shell's own answer
  // would be a second one.
  EXPECT_EQ(c.reply->answers, 0);
}

TEST_F(CommandsTest, ReportsTheFirstMissingArgumentInReadingOrder) {
  EXPECT_EQ(rejection("voice_api"),
            "invalid args `path` for command `voice_api`: command voice_api missing required key path");
  // With `path` and `method` present the first gap is `body`. It may be null, as a later test
  // shows, but the key itself has to be there.
  EXPECT_EQ(rejection("voice_api", Json{{"path", "/memos"}, {"method", "GET"}}),
            "invalid args `body` for command `voice_api`: command voice_api missing required key body");
  // Arguments that are not an object count as having no keys, so the text is the same as for an
  // empty object.
  EXPECT_EQ(rejection("voice_api", Json::array({1, 2})),
            "invalid args `path` for command `voice_api`: command voice_api missing required key path");
  EXPECT_EQ(rejection("voice_transcription_choice", Json{{"operationId", "x"}, {"language", "en"}}),
            "invalid args `action` for command `voice_transcription_choice`: command voice_transcription_choice "
            "missing required key action");
  // For this argument null reads as a missing key, unlike the string and boolean arguments tested
  // further down, where null is a value of the wrong type.
  EXPECT_EQ(rejection("disk_space_check", Json{{"requiredBytes", nullptr}}),
            "invalid args `requiredBytes` for command `disk_space_check`: command disk_space_check missing required "
            "key requiredBytes");
}

TEST_F(CommandsTest, WrongTypesCarryTheReadersMessage) {
  EXPECT_EQ(rejection("voice_update_restart_ack",
                      Json{{"requestId", "r"}, {"operationId", "o"}, {"approved", "yes"}}),
            "invalid args `approved` for command `voice_update_restart_ack`: invalid type: string \"yes\", expected "
            "a boolean");
  // A negative number is an integer outside the range, so the text says "invalid value" and not
  // "invalid type". The 256 below is refused the same way, being one above the largest u8.
  EXPECT_EQ(rejection("disk_space_check", Json{{"requiredBytes", -1}}),
            "invalid args `requiredBytes` for command `disk_space_check`: invalid value: integer `-1`, expected u64");
  EXPECT_EQ(rejection("voice_copy_text", Json{{"text", "t"}, {"kind", "notes"}, {"memoId", "m"}}),
            "invalid args `kind` for command `voice_copy_text`: unknown variant `notes`, expected `transcript` or "
            "`summary`");
  EXPECT_EQ(rejection("voice_upload_chunk", Json{{"id", "i"}, {"offset", 0}, {"bytes", Json::array({1, 256})}}),
            "invalid args `bytes` for command `voice_upload_chunk`: invalid value: integer `256`, expected u8");
}

TEST_F(CommandsTest, AByteArrayIsReadFromNumbersOrFromBase64Text) {
  std::vector<uint8_t> seen;
  // The handler holds references to locals of the test, so no call may still be running when the
  // test returns; `call` ensures that by waiting for the tasks.
  commands::handlers(app_).voice_upload_chunk =
      commands::answer_now([&](app::App&, const app::CallArgs& a) -> core::Result<Json> {
        const Json& b = a.values.at("bytes");
        // Both page forms must reach the handler as a binary value. Anything else is recorded as
        // empty, which then fails the comparison with the seven bytes sent.
        seen = b.is_binary() ? std::vector<uint8_t>(b.get_binary()) : std::vector<uint8_t>{};
        return Json();
      });
  const std::vector<uint8_t> bytes{0, 1, 127, 128, 254, 255, 'M'};
  for (const Json& form : {Json(bytes), Json(core::encode_base64(bytes))}) {
    SCOPED_TRACE(form.dump());
    // Cleared on each pass, so the bytes left by the number form cannot make the Base64 form pass.
    seen.clear();
    auto c = call("voice_upload_chunk", Json{{"id", "i"}, {"offset", 0}, {"bytes", form}});
    EXPECT_TRUE(c.reply->ok) << c.reply->text;
    EXPECT_EQ(seen, bytes);
  }
  for (const Json& empty : {Json::array(), Json("")}) {
    // A leftover byte is planted first: finding `seen` empty afterwards proves that the handler
    // ran and received zero bytes.
    seen = {1};
    EXPECT_TRUE(call("voice_upload_chunk", Json{{"id", "i"}, {"offset", 0}, {"bytes", empty}}).reply->ok);
    EXPECT_TRUE(seen.empty());
  }
  const std::string not_base64 =
      "invalid args `bytes` for command `voice_upload_chunk`: invalid value: string is not standard padded Base64, "
      "expected a byte array";
  // In order: missing padding, a space inside, a trailing newline, and leftover bits that are not
  // zero. `AAE=` is the two bytes 0 and 1; F is 000101 where E is 000100, so `AAF=` carries the
  // same bytes but ends in the spare bits 01.
  for (const char* bad : {"AAE", "AA E", "AAE=\n", "AAF="})
    EXPECT_EQ(rejection("voice_upload_chunk", Json{{"id", "i"}, {"offset", 0}, {"bytes", bad}}), not_base64) << bad;
}

TEST_F(CommandsTest, ARequiredArgumentSentAsNullIsOfTheWrongType) {
  struct Case {
    const char* command;
    Json args;
    const char* text;
  };
  for (const Case& c : {
           Case{"voice_api", Json{{"path", nullptr}, {"method", "GET"}, {"body", nullptr}},
                "invalid args `path` for command `voice_api`: invalid type: null, expected a string"},
           Case{"voice_update_restart_ack", Json{{"requestId", "r"}, {"operationId", "o"}, {"approved", nullptr}},
                "invalid args `approved` for command `voice_update_restart_ack`: invalid type: null, expected a "
                "boolean"},
       })
    EXPECT_EQ(rejection(c.command, c.args), c.text) << c.command;
}

// A JSON-valued argument accepts null as a value, so a required `body` sent as null reaches the
// handler. For `voice_recording` the body is optional, and leaving it out gives the handler the
// same null.
TEST_F(CommandsTest, JsonValueArgumentsTakeNullAndOptionalNullIsAbsent) {
  Json seen;
  commands::handlers(app_).voice_api = commands::answer_now([&](app::App&, const app::CallArgs& a) -> core::Result<Json> {
    seen = a.values;
    return Json{{"ok", true}};
  });
  auto c = call("voice_api", Json{{"path", "/memos"}, {"method", "GET"}, {"body", nullptr}, {"extra", 1}});
  EXPECT_TRUE(c.reply->ok);
  EXPECT_EQ(c.reply->text, "{\"ok\":true}");
  EXPECT_TRUE(seen.at("body").is_null());
  // Only the arguments the command declares are passed on; an unknown key is dropped without an
  // error.
  EXPECT_FALSE(seen.contains("extra"));

  commands::handlers(app_).voice_recording =
      commands::answer_now([&](app::App&, const app::CallArgs& a) -> core::Result<Json> {
        seen = a.values;
        return Json();
      });
  for (const Json& args : {Json{{"action", "start"}}, Json{{"action", "start"}, {"body", nullptr}}}) {
    c = call("voice_recording", args);
    EXPECT_EQ(c.reply->text, "null");
    // `at` throws on a missing key, so this also shows that an omitted body is present in `values`
    // as null. Handlers may read it without checking for the key.
    EXPECT_TRUE(seen.at("body").is_null());
  }
}

// A command whose module did not fill its handler is refused once, as the page bridge refuses an
// operation the program does not offer.
TEST_F(CommandsTest, AnEmptyHandlerAnswersTheRefusalOnce) {
  EXPECT_EQ(rejection("voice_locale_preference", Json::object()), shell::kNotOfferedText);
}

TEST_F(CommandsTest, CancellingADownloadThatDoesNotRunSaysSo) {
  // Fills the real handlers, so the text comes from the model commands and not from the refusal an
  // empty member gives.
  app_setup::install_model_commands(app_);
  EXPECT_EQ(rejection("voice_model_cancel", Json{{"model", "m"}}), "This download is no longer running");
}

TEST_F(CommandsTest, ServiceErrorsAreTheRejectionUnchanged) {
  commands::handlers(app_).voice_model_cancel = commands::answer_now(
      [](app::App&, const app::CallArgs&) -> core::Result<Json> { return core::fail("Model download is not running"); });
  EXPECT_EQ(rejection("voice_model_cancel", Json{{"model", "m"}}), "Model download is not running");
}

// A filled handler serves its command with the arguments read for it, now or later.
TEST_F(CommandsTest, AFilledHandlerServesItsCommandNowOrLater) {
  commands::handlers(app_).voice_model_cancel = commands::answer_now(
      [](app::App&, const app::CallArgs& args) -> core::Result<Json> { return args.values.at("model"); });
  auto now = call("voice_model_cancel", Json{{"model", "m2"}});
  EXPECT_EQ(now.reply->answers, 1);
  EXPECT_TRUE(now.reply->ok);
  EXPECT_EQ(now.reply->text, "\"m2\"");

  std::shared_ptr<app::AnswerLater> later;
  commands::handlers(app_).voice_model_cancel = [&](app::App&, const app::CallArgs&, app::AnswerLater done) {
    // The callback is moved out of the handler call into storage owned by the test, since the
    // handler returns long before the answer is given.
    later = std::make_shared<app::AnswerLater>(std::move(done));
  };
  // The count is still 0 although the tasks are idle: a handler that returns without answering is
  // not answered on its behalf.
  auto pending = call("voice_model_cancel", Json{{"model", "m3"}});
  EXPECT_EQ(pending.reply->answers, 0);
  ASSERT_TRUE(later);
  (*later)(core::fail("Model download is not running"));
  EXPECT_EQ(pending.reply->answers, 1);
  EXPECT_EQ(pending.reply->text, "Model download is not running");
  // The same object has to come back on each call, or a handler filled through one reference would
  // be missing at the next dispatch.
  EXPECT_EQ(&commands::handlers(app_), &commands::handlers(app_));
}

TEST_F(CommandsTest, ChannelsStreamToThePage) {
  commands::handlers(app_).voice_ask_ai_start =
      commands::answer_now([](app::App&, const app::CallArgs& a) -> core::Result<Json> {
        (void)a.channel->send(Json{{"stage", "thinking"}});
        (void)a.channel->send(Json{{"stage", "done"}});
        return Json("run-1");
      });
  // The sign in `+7` is accepted and the id is read as 7. Text without the prefix, as in
  // `channel-7` below, is refused with a message of its own that lacks the usual "invalid args"
  // opening.
  auto c = call("voice_ask_ai_start", Json{{"request", Json::object()}, {"onEvent", "__CHANNEL__:+7"}});
  EXPECT_TRUE(c.reply->ok);
  ASSERT_TRUE(channel_);
  EXPECT_EQ(channel_->id(), 7u);
  EXPECT_EQ(channel_->sent.size(), 2u);
  EXPECT_EQ(rejection("voice_ask_ai_start", Json{{"request", Json::object()}, {"onEvent", "channel-7"}}),
            "invalid channel value `channel-7`, expected a string in the `__CHANNEL__:ID` format");
}

TEST_F(CommandsTest, WindowArgumentNeedsAWindow) {
  // Built by hand because `call` supplies a window label. The fixture fills no handler for this
  // command, yet the answer speaks of the window, so that check comes before the refusal for an
  // empty handler.
  shell::CommandRequest r;
  r.name = "voice_update_handoff_stop";
  auto reply = std::make_shared<CountingReply>();
  r.reply = reply;
  commands::dispatch_command(app_, std::move(r));
  app_.tasks.wait_idle();
  EXPECT_EQ(reply->answers, 1);
  EXPECT_NE(reply->text.find("not called from a window"), std::string::npos);
}

TEST_F(CommandsTest, McpCopyChecksTheByteLimitAndJournals) {
  // The limit is inclusive: 65,536 bytes are copied, while 65,537 and an empty text are turned
  // down.
  auto ok = call("voice_mcp_copy", Json{{"text", std::string(65'536, 'a')}});
  EXPECT_EQ(ok.reply->text, "{\"ok\":true}");
  EXPECT_EQ(shell_.clipboard_text()->size(), 65'536u);
  for (const std::string& bad : {std::string(), std::string(65'537, 'a'), [] {
         std::string s;
         // 21,846 characters of three bytes each make 65,538 bytes. The character count is far
         // below the limit, so this case passes only if bytes are counted.
         for (int i = 0; i < 21'846; ++i) s += "\xE2\x82\xAC";  // 65,538 bytes
         return s;
       }()}) {
    auto c = call("voice_mcp_copy", Json{{"text", bad}});
    // Invalid text is reported in an object with a reason code, which the page can tell apart by
    // its `ok` field.
    EXPECT_EQ(c.reply->text, "{\"ok\":false,\"reason_code\":\"text_invalid\"}");
  }
}

TEST_F(CommandsTest, McpCopyReportAcceptsOnlyItsStagesAndOutcomes) {
  auto c = call("voice_mcp_copy_report", Json{{"stage", "web"}, {"outcome", "shown"}, {"reasonCode", "elsewhere"}});
  EXPECT_EQ(c.reply->text, "null");
  auto copies = journal_.sink().events_named("configuration_copy");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].fields.at("stage"), "web");
  EXPECT_EQ(copies[0].fields.at("outcome"), "shown");
  // An unknown reason is left out, but the event itself is still journaled. An unknown stage or
  // outcome is treated more strictly: the `show` further down rejects the call and adds no entry.
  EXPECT_FALSE(copies[0].fields.contains("reason_code")) << "an unknown reason is not journaled";
  call("voice_mcp_copy_report", Json{{"stage", "manual"}, {"outcome", "failed"}, {"reasonCode", "ipc_failed"}});
  copies = journal_.sink().events_named("configuration_copy");
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(copies[1].fields.at("reason_code"), "ipc_failed");
  EXPECT_EQ(rejection("voice_mcp_copy_report", Json{{"stage", "web"}, {"outcome", "show"}}), "Unsupported copy event");
  EXPECT_EQ(journal_.sink().events_named("configuration_copy").size(), 2u);
}

TEST_F(CommandsTest, CopyTextJournalsStartAndOutcomeWithOneOperationId) {
  auto c = call("voice_copy_text",
                Json{{"text", "\xE2\x82\xAC"}, {"kind", "transcript"}, {"memoId", "6F9619FF-8B86-4011-B42D-00C04FC964FF"}});
  EXPECT_EQ(c.reply->text, "null");
  auto entries = journal_.sink().events_named("clipboard_write");
  // One copy writes two entries, the start and the outcome, tied by `operation_id`. Only the
  // second has `elapsed_ms`, as there is nothing to measure at the start.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].fields.at("outcome"), "started");
  EXPECT_FALSE(entries[0].fields.contains("elapsed_ms"));
  EXPECT_EQ(entries[1].fields.at("outcome"), "copied");
  EXPECT_TRUE(entries[1].fields.contains("elapsed_ms"));
  EXPECT_EQ(entries[0].fields.at("operation_id"), entries[1].fields.at("operation_id"));
  // The text is a single character of three UTF-8 bytes, so the size journaled is in bytes. The
  // memo id is journaled in lower case whatever case the page sent.
  EXPECT_EQ(entries[0].fields.at("bytes"), 3);
  EXPECT_EQ(entries[0].fields.at("memo_id"), "6f9619ff-8b86-4011-b42d-00c04fc964ff");
  call("voice_copy_text", Json{{"text", ""}, {"kind", "summary"}, {"memoId", "not-a-uuid"}});
  entries = journal_.sink().events_named("clipboard_write");
  ASSERT_EQ(entries.size(), 4u);
  // Entry 2 is the start of the second copy. An id that is not a UUID is left out of the journal
  // and does not stop the copy from being recorded.
  EXPECT_FALSE(entries[2].fields.contains("memo_id"));
  EXPECT_EQ(entries[2].fields.at("bytes"), 0);
}

// Stop reaches the run in any spelling of its id and wakes the processing service's inference
// queue, so a question still waiting behind a processing job ends at once.
TEST_F(CommandsTest, AskAiCancelReachesTheRunInAnySpellingOfItsId) {
  const std::string id = "6f9619ff-8b86-4011-b42d-00c04fc964ff";
  auto flag = app_.state.get<app::AskAiService>()->runs.register_run(id);
  ASSERT_TRUE(flag);
  // Text that is not a UUID is refused, whereas a well-formed id that no run has is accepted and
  // does nothing, so a stop arriving for a run that is not registered is no error.
  EXPECT_NE(rejection("voice_ask_ai_cancel", Json{{"runId", "run-1"}}), "");
  auto unknown = call("voice_ask_ai_cancel", Json{{"runId", "00000000-0000-4000-8000-000000000001"}});
  EXPECT_TRUE(unknown.reply->ok);
  EXPECT_FALSE((*flag)->load());

  auto ai = app_.state.get<pipeline::AiService>();
  auto job_turn = inference_queue::acquire(ai->inference());  // a processing job holds the models
  // Queued while `job_turn` holds the models, so this ticket cannot be admitted and the only way
  // out of the wait is the cancel.
  auto ticket = inference_queue::enqueue(ai->inference(), inference_queue::Chat{});
  ask_ai::TurnContext turn;
  turn.run_id = id;
  turn.cancel = *flag;
  std::promise<void> reported;
  // The event callback may be called more than once, and a promise throws when it is set twice.
  // The exchange lets only the first event through.
  std::atomic<bool> first{true};
  turn.events = [&](const std::string&) {
    if (first.exchange(false)) reported.set_value();
  };
  turn.trace_writer = [](const Json&) -> core::Status { return {}; };
  std::optional<core::Result<inference_queue::Turn>> admitted;
  // `admit_turn` blocks until it is admitted or stopped, so it needs its own thread while the test
  // sends the cancel.
  std::thread waiter([&] {
    admitted.emplace(ask_ai::admit_turn(turn, ticket, ask_ai::RunnerPorts{ai->inference(), nullptr, nullptr, nullptr}));
  });
  // Cancelling before the question has reported its place could set the flag before the wait
  // begins, and the wake-up of the queue would go untested.
  reported.get_future().wait();  // the question shows its place behind the job
  auto upper = call("voice_ask_ai_cancel", Json{{"runId", "6F9619FF-8B86-4011-B42D-00C04FC964FF"}});
  EXPECT_TRUE(upper.reply->ok);
  EXPECT_TRUE((*flag)->load());
  // `admitted` is written by the waiter without a lock, so it may be read only after this join.
  waiter.join();
  ASSERT_TRUE(admitted);
  ASSERT_FALSE(*admitted);
  EXPECT_EQ(admitted->error().message, ask_ai::kStoppedByUser);
}

TEST_F(CommandsTest, AskAiTraceExportIsCheckedLikeEveryExport) {
  vtest::TempDir workspace, outside;
  app_.state.get<app::Workspace>()->root = workspace.path();
  const std::string id = "6F9619FF-8B86-4011-B42D-00C04FC964FF";
  auto path = ask_ai_commands::trace_file(app_, id);
  ASSERT_TRUE(path) << path.error().message;
  // The file name uses the lower-case id although the upper-case one was given, so both spellings
  // lead to one trace.
  EXPECT_EQ(*path, workspace.path() / "ask-ai-traces" / "6f9619ff-8b86-4011-b42d-00c04fc964ff.json");
  ASSERT_TRUE(core::fs::write_new_file(*path, "{\"run_id\": \"x\"}"));

  // The destination lies inside the workspace root set above and is refused for that reason alone;
  // the file does not exist yet.
  EXPECT_EQ(rejection("voice_ask_ai_trace_export",
                      Json{{"runId", id}, {"destination", (workspace.path() / "copy.json").string()}}),
            "Choose an export location outside the app data folder");
  const auto target = outside.path() / "trace.json";
  auto done = call("voice_ask_ai_trace_export", Json{{"runId", id}, {"destination", target.string()}});
  ASSERT_TRUE(done.reply->ok) << done.reply->text;
  EXPECT_EQ(*core::fs::read_file(target), "{\"run_id\": \"x\"}");
  // The first export created this file, so repeating it must fail instead of overwriting it.
  EXPECT_EQ(rejection("voice_ask_ai_trace_export", Json{{"runId", id}, {"destination", target.string()}}),
            "A file with that name already exists. Choose a different export filename");
  auto read = call("voice_ask_ai_trace", Json{{"runId", id}});
  EXPECT_TRUE(read.reply->ok) << read.reply->text;

  // A link in place of the trace file is not followed out of the workspace.
  std::filesystem::remove(*path);
  // The link points at the exported copy, which holds valid JSON. A reader that followed it would
  // succeed, so the rejection can only come from the link itself.
  std::filesystem::create_symlink(target, *path);
  EXPECT_NE(rejection("voice_ask_ai_trace", Json{{"runId", id}}), "");

  // A trace cut short is refused with the JSON reader's own text.
  std::filesystem::remove(*path);
  ASSERT_TRUE(core::fs::write_new_file(*path, "{\"run_id\": "));
  EXPECT_EQ(rejection("voice_ask_ai_trace", Json{{"runId", id}}),
            core::json::parse("{\"run_id\": ").error().message);
}

// A NUL would end the name at the system call: "…/n\0m.md" would write "…/n".
TEST_F(CommandsTest, APathArgumentHoldingANulIsRefusedBeforeAnythingIsTouched) {
  using namespace std::string_literals;
  vtest::TempDir workspace, outside;
  app_.state.get<app::Workspace>()->root = workspace.path();
  const std::string run = "6F9619FF-8B86-4011-B42D-00C04FC964FF";
  auto trace = ask_ai_commands::trace_file(app_, run);
  ASSERT_TRUE(trace) << trace.error().message;
  ASSERT_TRUE(core::fs::write_new_file(*trace, "{}"));
  const std::string cut = (outside.path() / "n").string();
  // The `s` suffix keeps the characters after the NUL; a plain literal would end there and the
  // test would send an ordinary path.
  const std::string md = cut + "\0m.md"s, zip = cut + "\0b.zip"s;
  struct Case {
    const char* command;
    const char* key;
    Json args;
  } cases[] = {
      {"voice_export", "destination", {{"id", "m1"}, {"format", "md"}, {"destination", md}}},
      {"voice_diagnostics_export", "path", {{"options", Json::object()}, {"path", zip}}},
      {"voice_ask_ai_trace_export", "destination", {{"runId", run}, {"destination", md}}},
      {"voice_mcp_audit_export", "destination", {{"destination", md}}},
      {"voice_reveal_export", "destination", {{"destination", md}, {"id", "m1"}}},
      {"voice_ask_ai_attach", "path", {{"path", md}, {"space", ""}}},
  };
  for (const auto& c : cases) {
    // The expected text is that of an argument error, so the refusal happens while arguments are
    // read, before a handler is looked at. That is why commands whose handlers are empty here can
    // be listed as well.
    EXPECT_EQ(rejection(c.command, c.args), commands::invalid_args_text(c.key, c.command, core::fs::kNulInPathText));
    // `cut` is the path a system call would see if the text were passed on, so its absence shows
    // that nothing was written under the shortened name.
    EXPECT_FALSE(std::filesystem::exists(cut)) << c.command;
  }
  // The same text without its NUL still reaches the command.
  auto whole = call("voice_ask_ai_trace_export", Json{{"runId", run}, {"destination", cut + ".json"}});
  EXPECT_TRUE(whole.reply->ok) << whole.reply->text;

  // Half of a UTF-16 pair (a name cut through an emoji) reads as U+FFFD, which names another file:
  // seen in the page's own message, it is refused as the NUL is; a whole pair is a character.
  struct Page : shell::PageEndpoint {
    std::vector<std::pair<bool, std::string>> replies;
    void deliver_reply(uint64_t, bool ok, std::string json_text) override { replies.emplace_back(ok, json_text); }
    core::Status deliver_channel(uint64_t, std::string) override { return {}; }
  };
  // Sends the call as raw message text, because half a pair exists only as a JSON escape and the
  // check needs the page's own message. `destination_json` is pasted in as JSON source, so its
  // backslashes reach the parser as escapes.
  const auto from_page = [&](const std::string& destination_json) {
    const std::string raw = R"({"page":"p","id":7,"name":"voice_ask_ai_trace_export","args":{"runId":")" + run +
                            R"(","destination":")" + destination_json + R"("}})";
    auto parsed = shell::parse_page_message(raw);
    EXPECT_TRUE(parsed) << parsed.error().message;
    auto page = std::make_shared<Page>();
    // An `ASSERT` cannot be used in a function that returns a value, so a failed parse leaves by
    // this return before the result is dereferenced.
    if (!parsed) return std::pair<bool, std::string>(false, "");
    shell::dispatch_page_call(std::move(*parsed), "main", "app://localhost/",
                              [this](shell::CommandRequest r) { return commands::dispatch_command(app_, std::move(r)); },
                              page);
    app_.tasks.wait_idle();
    EXPECT_EQ(page->replies.size(), 1u);
    return page->replies.empty() ? std::pair<bool, std::string>(false, "") : page->replies[0];
  };
  // A high half alone, a low half alone, and both in the wrong order, which is two broken halves
  // and not a character.
  for (const char* half : {"\\ud83d", "\\ude00", "\\ude00\\ud83d"}) {
    const auto refused = from_page(cut + "-" + half + ".json");
    EXPECT_FALSE(refused.first) << half;
    // The bridge delivers replies as JSON text, so the expected message has to be quoted too.
    EXPECT_EQ(refused.second, core::json::quote(commands::kBrokenCharacterInPath)) << half;
  }
  EXPECT_FALSE(std::filesystem::exists(cut + "-\uFFFD.json"));
  // The reversed halves would have become two replacement characters, the single ones just one,
  // hence the two names checked.
  EXPECT_FALSE(std::filesystem::exists(cut + "-\uFFFD\uFFFD.json"));
  // In the right order D83D and DE00 combine to 0x10000 + (0x3D << 10) + 0x200 = U+1F600, the
  // character in the file name checked below.
  const auto paired = from_page(cut + "-\\ud83d\\ude00.json");
  EXPECT_TRUE(paired.first) << paired.second;
  EXPECT_TRUE(std::filesystem::exists(cut + "-\U0001F600.json"));
}

TEST_F(CommandsTest, CrashStatusAlwaysAsks) {
  app_.state.get<app::QuarrixRuntimeState>()->queued_reports = 3;
  auto c = call("voice_quarrix_crash_status");
  EXPECT_EQ(c.reply->text, "{\"queued_reports\":3,\"upload_policy\":\"ask\"}");
}

TEST_F(CommandsTest, OnboardingWindowCommandSwitchesTheMode) {
  EXPECT_EQ(call("voice_onboarding_window", Json{{"action", "activate"}}).reply->text, "null");
  EXPECT_TRUE(onboarding_window::onboarding_mode_active());
  // The action word is matched with its case. The refused call must leave the mode on and add no
  // journal entry, so one `window_state` entry remains after two calls.
  EXPECT_EQ(rejection("voice_onboarding_window", Json{{"action", "Deactivate"}}), "Unsupported setup action");
  EXPECT_TRUE(onboarding_window::onboarding_mode_active());
  EXPECT_EQ(journal_.sink().events_named("window_state").size(), 1u);
}

TEST_F(CommandsTest, CommandsWithoutJsonArgumentsReadAnEmptyObject) {
  for (const char* name : {"voice_locale_preference", "voice_analytics_status", "voice_open_official_website",
                           "voice_open_storage_settings"}) {
    // These handlers may be empty and refuse, so success is not required; what matters is one
    // answer that is not an argument error.
    auto c = call(name);
    EXPECT_EQ(c.reply->answers, 1) << name;
    EXPECT_EQ(c.reply->text.find("invalid args"), std::string::npos) << c.reply->text;
  }
}

}  // namespace
