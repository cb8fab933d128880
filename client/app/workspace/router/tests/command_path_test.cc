// The voice_api command through the real command table and the HeadlessShell: the page's call
// reaches the router with method, path and body unchanged and answers what the workspace holds.
#include <fstream>
#include <thread>
#include <vector>

#include "service_fixture.h"

#include "edit_fakes.h"

#include "app_context/application_context.h"
#include "commands/dispatch.h"
#include "core/paths.h"
#include "version_access/version_access.h"
#include "workspace_location/workspace_location.h"

namespace wstest {
namespace {

using namespace std::chrono_literals;

// Plays the page's part against a running shell: the main loop has a thread of its own while the
// test thread sends calls and polls for their outcomes.
class CommandPath : public ServiceFixture {
 protected:
  CommandPath() {
    // Installed before the loop thread starts, so the handler is in place by the time the window
    // exists.
    shell_.set_command_handler(
        [this](shell::CommandRequest r) { return commands::dispatch_command(app_, std::move(r)); });
    const auto context = app_context::build_application_context(app_context::builtin_asset_handle());
    // The window configuration is copied into the lambda because context is a local of the
    // constructor, while the thread goes on using its copy after the constructor returns.
    main_loop_ = std::thread([this, config = app_context::initial_window_configs(context).front()] {
      (void)shell_.run({config}, [] { return core::Status{}; });
    });
    // Waits for the main window, which the loop thread creates, since calls are sent to it by
    // label. The wait ends after 500 rounds of 2 ms, about one second, even if the window has not
    // appeared.
    for (int i = 0; i < 500 && !shell_.window("main"); ++i) std::this_thread::sleep_for(2ms);
  }
  // The thread uses shell_ from the base fixture, so it has to end before the base is torn down.
  // Quitting comes first, because join would otherwise wait for a loop that nobody stops.
  ~CommandPath() override {
    shell_.quit(0);
    main_loop_.join();
  }

  // Blocks until the call is answered, for at most 2000 rounds of 2 ms, about four seconds. A
  // timeout also comes back with ok false, with the value "no answer", so tests of a refusal
  // compare the message too.
  shell::CallOutcome call(Json args, const std::string& command = "voice_api",
                          const std::string& window = "main") {
    auto pending = shell_.invoke(window, command, std::move(args));
    for (int i = 0; i < 2000 && !pending->outcome(); ++i) std::this_thread::sleep_for(2ms);
    auto outcome = pending->outcome();
    return outcome ? *outcome : shell::CallOutcome{false, "no answer"};
  }

  std::thread main_loop_;
};

TEST_F(CommandPath, ThePagesListShowsTheMemosOfTheWorkspace) {
  write_memo(memo("first", {{"title", "Standup"}, {"duration", 61.0}}));
  write_memo(memo("second", {{"title", "Design review"}}));
  auto list = call(Json{{"path", "memos?view=list"}, {"method", "GET"}, {"body", nullptr}});
  ASSERT_TRUE(list.ok) << list.value.dump();
  ASSERT_EQ(list.value["memos"].size(), 2u);
  // The memo written last is listed first.
  EXPECT_EQ(list.value["memos"][0]["title"], "Design review");
  EXPECT_EQ(list.value["memos"][1]["title"], "Standup");
  EXPECT_EQ(list.value["memos"][1]["duration"], 61.0);

  // PATCH on a memo has no row of its own and runs through the fallback, row 44; the GET that
  // checks the result takes row 43.
  auto renamed =
      call(Json{{"path", "memos/first"}, {"method", "PATCH"}, {"body", {{"title", "Daily standup"}}}});
  ASSERT_TRUE(renamed.ok) << renamed.value.dump();
  auto after = call(Json{{"path", "memos/first"}, {"method", "GET"}, {"body", nullptr}});
  EXPECT_EQ(after.value["title"], "Daily standup");
}

TEST_F(CommandPath, RouterErrorsComeBackAsTheCommandsRejection) {
  // No memo "none" exists, yet the answer asks for confirmation: a request without a body is
  // refused for that before the missing memo is reported.
  auto refused = call(Json{{"path", "memos/none/transcribe"}, {"method", "POST"}, {"body", nullptr}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "Confirm before replacing the transcript");
  auto missing = call(Json{{"path", "memos/none"}, {"method", "GET"}, {"body", nullptr}});
  EXPECT_EQ(missing.value, "Record not found");
}

TEST_F(CommandPath, RequestsWaitingForTheDeletionLockLeaveTheOtherRequestsRunning) {
  // The fake stands in for the batch owner and counts its calls, which shows below whether a
  // request got past the lock.
  auto batch = fake_owner(&workspace::router::RouterPorts::batch_action);
  write_memo(memo("m1"));
  auto exclusive = ws_->deletion_lock().lock_exclusive();
  // More trash requests than the runtime has workers, all waiting behind the recorder deletion.
  std::vector<std::shared_ptr<shell::HeadlessCall>> trash;
  for (int i = 0; i < 8; ++i)
    trash.push_back(shell_.invoke(
        "main", "voice_api", Json{{"path", "memos/batch"}, {"method", "POST"}, {"body", {{"action", "trash"}}}}));
  // The read below proves something only once all eight requests are queued behind the lock. The
  // check after the loop tells a full queue from a wait that ran out.
  for (int i = 0; i < 2000 && ws_->deletion_lock().shared_waiting() < trash.size(); ++i)
    std::this_thread::sleep_for(2ms);
  EXPECT_EQ(ws_->deletion_lock().shared_waiting(), trash.size());
  // A GET needs no deletion hold. If the waiting requests occupied the workers, this call would
  // run into its timeout instead of returning the memo.
  auto read = call(Json{{"path", "memos/m1"}, {"method", "GET"}, {"body", nullptr}});
  EXPECT_TRUE(read.ok) << read.value.dump();
  EXPECT_EQ(read.value["title"], "Memo m1");
  EXPECT_EQ(batch->load(), 0);
  // Must come before the wait for the trash calls, which cannot finish while the exclusive lock is
  // held.
  exclusive.release();
  for (auto& pending : trash) {
    for (int i = 0; i < 2000 && !pending->outcome(); ++i) std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(pending->outcome());
    EXPECT_TRUE(pending->outcome()->ok) << pending->outcome()->value.dump();
  }
  EXPECT_EQ(batch->load(), 8);
  // Each request must also have given its shared hold back; one left over would block the next
  // exclusive lock.
  EXPECT_EQ(ws_->deletion_lock().shared_holders(), 0);
}

TEST_F(CommandPath, ALocationChangeHoldsAnExclusiveAccessOnlyWhileItsDialogRuns) {
  const Json labels = {
      {"labels", {{"title", "Choose"}, {"explanation", "Why"}, {"confirm", "OK"}, {"cancel", "No"}}}};
  // The gate is shared by the whole process, so the test compares with the count found at the
  // start and does not assume zero.
  const uint64_t before = version_access::gate().active_accesses();
  ASSERT_TRUE(
      shell_.create_window(shell::WindowConfig{.label = "recorder", .url = "app://localhost/index.html"}));
  // The command is refused for a window other than the main one, and the empty journal shows that
  // no location change was begun.
  auto other = call(labels, "voice_change_workspace_location", "recorder");
  EXPECT_EQ(other.value, "unavailable");
  EXPECT_TRUE(journal_->events_named("workspace_location_finished").empty());

  version_access::set_install_draining(true);
  // EXPECT and not ASSERT, so that a failure here still reaches the next line. Draining is global
  // state, and left on it would refuse later calls as well.
  EXPECT_EQ(call(labels, "voice_change_workspace_location").value, "version_access_update_draining");
  version_access::set_install_draining(false);
  EXPECT_TRUE(journal_->events_named("workspace_location_finished").empty());

  // The picker and the status are registered only now, so the two refusals above were answered
  // without either of them.
  app_.state.manage(std::make_shared<workspace_location::LocationPicker>());
  app_.state.manage(std::make_shared<workspace_location::LocationStatus>(false));
  shell_.queue_folder_answer(std::nullopt);  // the user cancels the dialog
  // A cancelled dialog counts as success with a null value, not as an error, and the access taken
  // for it has been returned.
  auto cancelled = call(labels, "voice_change_workspace_location");
  EXPECT_TRUE(cancelled.ok) << cancelled.value.dump();
  EXPECT_TRUE(cancelled.value.is_null());
  EXPECT_EQ(version_access::gate().active_accesses(), before);
}

TEST_F(CommandPath, AChosenFolderWhosePathIsNotUtf8IsRefusedInsteadOfAnsweredWithAnotherPath) {
  const Json labels = {
      {"labels", {{"title", "Choose"}, {"explanation", "Why"}, {"confirm", "OK"}, {"cancel", "No"}}}};
  // The data directory is reached through a link whose name is not UTF-8; choosing the folder it
  // points to answers the data directory's own spelling.
  const std::filesystem::path real = std::filesystem::canonical(dir_.path());
  vtest::TempDir links;
  // The byte 0xff cannot occur in valid UTF-8, so this path has no exact form as a JSON string.
  const std::filesystem::path link = links.path() / "data-\xff";
  std::filesystem::create_directory_symlink(real, link);
  app_.data_dir = link;
  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // before the command reads it.
  std::ofstream(real / "workspace-location.json")
      << R"({"schema":1,"operation_id":"6f1c2a4e-8d3b-4c5a-9e7f-0a1b2c3d4e5f","directory":"/elsewhere"})";
  app_.state.manage(std::make_shared<workspace_location::LocationPicker>());
  app_.state.manage(std::make_shared<workspace_location::LocationStatus>(false));
  // Two answers are queued because the command asks twice: first for the folder, then for a
  // confirmation.
  shell_.queue_folder_answer(real);
  shell_.queue_message_answer(true);
  auto answer = call(labels, "voice_change_workspace_location");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, "JSON error: path contains invalid UTF-8 characters");
}

TEST_F(CommandPath, ChoosingTheRunningFolderWhileAnotherIsPendingIsAlreadyInEffect) {
  const Json labels = {
      {"labels", {{"title", "Choose"}, {"explanation", "Why"}, {"confirm", "OK"}, {"cancel", "No"}}}};
  // The program runs from a chosen folder (the workspace's); the data directory is elsewhere and
  // already names a third folder for the next start.
  vtest::TempDir app_data;
  vtest::TempDir next;
  app_.data_dir = app_data.path();
  // The canonical form keeps a symbolic link in the temporary path from making the same folder
  // look like a different one.
  const std::filesystem::path running = std::filesystem::canonical(dir_.path());
  std::ofstream(running / ".vesperlyn-workspace.json")
      << R"({"schema":1,"profile":")" << core::paths::kBundleIdentifier << R"("})";
  std::ofstream(app_data.path() / "workspace-location.json")
      << R"({"schema":1,"operation_id":"6f1c2a4e-8d3b-4c5a-9e7f-0a1b2c3d4e5f","directory":")"
      << std::filesystem::canonical(next.path()).string() << R"("})";
  // The test keeps its own pointer to the managed status, so it can see after the call that the
  // pending folder was cleared.
  auto status = std::make_shared<workspace_location::LocationStatus>(false);
  status->set_pending_directory(std::filesystem::canonical(next.path()).string());
  app_.state.manage(std::make_shared<workspace_location::LocationPicker>());
  app_.state.manage(status);
  shell_.queue_folder_answer(running);
  shell_.queue_message_answer(true);
  auto answer = call(labels, "voice_change_workspace_location");
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_EQ(answer.value, running.string());
  EXPECT_EQ(status->pending_directory(), std::nullopt);
  auto finished = journal_->events_named("workspace_location_finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].fields["outcome"], "applied");
}

TEST_F(CommandPath, TranscriptAndSpeakerEditsAndTheActivityExportAnswerThroughTheCommandTable) {
  ScopedEditServices services;
  write_memo(memo("e", {{"segments", Json::array({Json{{"id", 0}, {"speaker", "SPEAKER_0"}, {"text", "banana"}}})}}));
  auto replaced =
      call(Json{{"path", "memos/e/replace"}, {"method", "POST"}, {"body", {{"find", "a"}, {"replace", "aa"}}}});
  ASSERT_TRUE(replaced.ok) << replaced.value.dump();
  // Each of the three letters "a" in "banana" is doubled once. The inserted text is not searched
  // again, so the count is 3.
  EXPECT_EQ(load_memo("e")["segments"][0]["text"], "baanaanaa");
  EXPECT_EQ(load_memo("e")["replaced_count"], 3);
  auto renamed =
      call(Json{{"path", "memos/e/speakers/SPEAKER_0"}, {"method", "PATCH"}, {"body", {{"name", "Ann"}}}});
  ASSERT_TRUE(renamed.ok) << renamed.value.dump();
  EXPECT_EQ(load_memo("e")["speaker_names"]["SPEAKER_0"], "Ann");
  // The edit list is empty, so the refusal comes from the expected revision alone, which no longer
  // fits after the changes above.
  auto batch = call(Json{{"path", "memos/e/segments"},
                         {"method", "PATCH"},
                         {"body", {{"expected_revision", 0}, {"edits", Json::array()}}}});
  ASSERT_FALSE(batch.ok);
  EXPECT_EQ(batch.value, "This transcript changed. Reopen it before saving.");

  vtest::TempDir out;
  auto exported = call(Json{{"destination", (out.path() / "audit.json").string()}}, "voice_mcp_audit_export");
  ASSERT_TRUE(exported.ok) << exported.value.dump();
  EXPECT_TRUE(std::filesystem::exists(out.path() / "audit.json"));
  // Exporting again to the same name (the page's default) replaces the earlier file.
  std::ofstream(out.path() / "audit.json", std::ios::trunc) << "earlier";
  auto again = call(Json{{"destination", (out.path() / "audit.json").string()}}, "voice_mcp_audit_export");
  ASSERT_TRUE(again.ok) << again.value.dump();
  std::ifstream written(out.path() / "audit.json");
  // Parsing the whole file proves the replacement: the text "earlier", alone or left behind the
  // new document, would not be valid JSON.
  auto document = core::json::parse(std::string(std::istreambuf_iterator<char>(written), {}));
  ASSERT_TRUE(document);
  EXPECT_EQ((*document)["schema_version"], 1);
}

}  // namespace
}  // namespace wstest

namespace wstest {
namespace {

TEST_F(CommandPath, ExportsMindMapsAndCloudRequestsAnswerThroughTheCommandTable) {
  write_memo(memo("x", {{"title", "Retro"}, {"notes", "Keep going"}}));
  vtest::TempDir out;
  const std::string target = (out.path() / "retro.md").string();
  const Json args = {{"id", "x"}, {"format", "md"}, {"destination", target}, {"locale", "en"}};
  auto exported = call(args, "voice_export");
  ASSERT_TRUE(exported.ok) << exported.value.dump();
  EXPECT_TRUE(exported.value.is_null());
  std::ifstream in(target);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // rfind with position 0 can match only at the start, so this checks that the file begins with
  // the title heading.
  EXPECT_EQ(text.rfind("# Retro\n\n", 0), 0u) << text;
  EXPECT_NE(text.find("Keep going"), std::string::npos);

  // The first export left retro.md in place, so the same destination is now a conflict, and the
  // flag asks for it to be reported as a fixed code.
  Json again = args;
  again["classifyExportDestinationConflict"] = true;
  EXPECT_EQ(call(again, "voice_export").value, "VESPERLYN_EXPORT_DESTINATION_EXISTS_V1");
  // This destination lies in the workspace's own folder. With the flag set, the reason follows a
  // fixed prefix and a colon.
  Json inside = args;
  inside["destination"] = (dir_.path() / "notes.md").string();
  inside["classifyExportWriteFailure"] = true;
  EXPECT_EQ(call(inside, "voice_export").value,
            "VESPERLYN_EXPORT_BEFORE_PUBLISH_V1:Choose an export location outside the app data folder");
  Json unknown = args;
  unknown["format"] = "docx";
  EXPECT_EQ(call(unknown, "voice_export").value, "This export format is not supported");

  // No summary to map: refused before the pipeline is asked.
  auto submit = fake_owner(&workspace::router::RouterPorts::submit_processing);
  // The memo was stored without a summary. The counter staying at 0 shows that the route refuses
  // by itself and starts no processing.
  auto mindmap = call(Json{{"path", "memos/x/mindmap"}, {"method", "POST"}, {"body", nullptr}});
  EXPECT_FALSE(mindmap.ok);
  EXPECT_EQ(mindmap.value, "Generate a summary before creating its mind map");
  EXPECT_EQ(submit->load(), 0);

  // Any path below cloud/ matches row 17; the counter shows that this one went on to the index
  // owner.
  auto index = fake_owner(&workspace::router::RouterPorts::cloud_index, Json{{"indexes", Json::array()}});
  auto indexes = call(Json{{"path", "cloud/indexes"}, {"method", "GET"}, {"body", nullptr}});
  ASSERT_TRUE(indexes.ok) << indexes.value.dump();
  EXPECT_EQ(index->load(), 1);
  auto unsupported = call(Json{{"path", "cloud/audio-preview"}, {"method", "POST"}, {"body", nullptr}});
  EXPECT_EQ(unsupported.value, "Unsupported audio operation");
  // No row names summaries, so the fallback answers, and a memo that has none gives null instead
  // of an error.
  auto summaries = call(Json{{"path", "memos/x/summaries"}, {"method", "GET"}, {"body", nullptr}});
  ASSERT_TRUE(summaries.ok) << summaries.value.dump();
  EXPECT_TRUE(summaries.value["summaries"].is_null());
}

}  // namespace
}  // namespace wstest
