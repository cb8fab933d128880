// The workspace service as the program reaches it: the built services registered, setup run inside
// the HeadlessShell's loop over a real workspace in a temporary folder, then the page's commands
// through the real command table.
#include <fcntl.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "app_context/application_context.h"
#include "app_runtime/built_services.h"
#include "app_runtime/service_state.h"
#include "local_runtime_orphans/reaper.h"
#include "app_setup/setup.h"
#include "app_setup/startup_flags.h"
#include "commands/arguments.h"
#include "commands/dispatch.h"
#include "core/base64.h"
#include "core/fs.h"
#include "core/journal.h"
#include "core/uuid.h"
#include "redaction/redacted_export.h"
#include "runtime_journal/field_rules.h"
#include "runtime_journal/journal.h"
#include "shell/headless/headless_shell.h"
#include "shell/page_call.h"
#include "summaries/summary_store.h"
#include "testing/temp_dir.h"
#include "workspace/open_steps.h"
#include "workspace_registrations.h"
#include "workspace/workspace.h"
#include "command_table_app.h"
#include "workspace/workspace_state.h"
#include "recording/integrity/integrity.h"
#include "workspace/imports/import_sessions.h"
#include "workspace_database/memo_store.h"
#include "workspace_database/record_store.h"
#include "workspace_database/writer.h"

namespace {

using app::Json;
using namespace std::chrono_literals;

// 16 kHz mono 16-bit PCM of `samples` samples, as a command's byte list.
Json wav_bytes(uint32_t samples) {
  std::string w = "RIFF";
  auto le = [&w](uint32_t v, int n) {
    for (int i = 0; i < n; ++i) w.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  le(36 + samples * 2, 4);
  w += "WAVEfmt ";
  for (auto [v, n] : {std::pair{16u, 4}, {1u, 2}, {1u, 2}, {16000u, 4}, {32000u, 4}, {2u, 2}, {16u, 2}}) le(v, n);
  w += "data";
  le(samples * 2, 4);
  for (uint32_t i = 0; i < samples; ++i) le(i % 512, 2);
  Json bytes = Json::array();
  for (char c : w) bytes.push_back(static_cast<uint8_t>(c));
  return bytes;
}

class WorkspaceWiring : public ::testing::Test {
 protected:
  WorkspaceWiring() : app_(shell_, data_.path()) {
    app_setup::clear_database_open_blocked_for_tests();
    std::filesystem::create_directories(data_.path() / "mcp");
    app::register_built_services(app_);
    // The recorder asks for devices through the program itself, which a test binary is not: its
    // step is left out, as a build without it would.
    options_.steps = app_setup::built_setup_steps(app_);
    options_.steps->create_recording_service = nullptr;
    shell_.set_command_handler(
        [this](shell::CommandRequest r) { return commands::dispatch_command(app_, std::move(r)); });

    app_setup::StartupHandoff handoff;
    handoff.data_dir = data_.path();
    handoff.config_source = "defaults";
    handoff.config_reason_code = "remote_unavailable";
    handoff.instance_lock =
        core::fs::UniqueFd(::open((data_.path() / "mcp" / "instance.lock").c_str(), O_RDWR | O_CREAT, 0600));
    options_.socket_base = sockets_.path();
    const auto context = app_context::build_application_context(app_context::builtin_asset_handle());
    loop_ = std::thread([this, config = app_context::initial_window_configs(context).front(),
                         handoff = std::move(handoff)]() mutable {
      (void)shell_.run({config}, [&] {
        auto done = app_setup::setup_application(app_, std::move(handoff), options_);
        setup_ok_ = done.has_value();
        setup_done_ = true;
        return done;
      });
    });
    for (int i = 0; i < 2000 && !setup_done_; ++i) std::this_thread::sleep_for(2ms);
  }
  ~WorkspaceWiring() override {
    shell_.quit(0);
    loop_.join();
    app_.tasks.shutdown();
    registrations_.restore();
    app_setup::clear_database_open_blocked_for_tests();
  }

  shell::CallOutcome call(const std::string& command, Json args) {
    auto pending = shell_.invoke("main", command, std::move(args));
    for (int i = 0; i < 2000 && !pending->outcome(); ++i) std::this_thread::sleep_for(2ms);
    auto outcome = pending->outcome();
    return outcome ? *outcome : shell::CallOutcome{false, "no answer"};
  }
  shell::CallOutcome voice_api(const std::string& method, const std::string& path, Json body = nullptr) {
    return call("voice_api", Json{{"method", method}, {"path", path}, {"body", std::move(body)}});
  }
  workspace::WorkspaceState& ws() { return *app_.state.get<app::Workspace>()->service; }
  bool journaled(const std::string& event, const std::string& key, const std::string& value) {
    for (const auto& e : journal_.sink().events_named(event))
      if (e.fields.value(key, "") == value) return true;
    return false;
  }

  // Declared first: taken before the built services are registered.
  vtest::SavedWorkspaceRegistrations registrations_;
  runtime_journal::ScopedCapture journal_;
  vtest::TempDir data_;
  vtest::TempDir sockets_;
  shell::HeadlessShell shell_;
  app::App app_;
  app_setup::SetupOptions options_;
  std::thread loop_;
  std::atomic<bool> setup_done_{false};
  std::atomic<bool> setup_ok_{false};
};

TEST_F(WorkspaceWiring, SetupOpensTheWorkspaceAsTheServiceAndStartsTheTrashSweep) {
  ASSERT_TRUE(setup_done_);
  ASSERT_TRUE(setup_ok_);
  auto managed = app_.state.get<app::Workspace>();
  ASSERT_TRUE(managed && managed->service);
  EXPECT_FALSE(journaled("skipped", "step_id", app_setup::step_id("trash::start_retention_sweep")));
  EXPECT_FALSE(journaled("failed", "step_id", app_setup::step_id("trash::start_retention_sweep")));
  for (int i = 0; i < 2000 && !journaled("trash_sweep_started", "stage", "startup"); ++i)
    std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(journaled("trash_sweep_started", "stage", "startup"));

  auto check = voice_api("POST", "trash/check", Json{{"trigger", "periodic"}});
  ASSERT_TRUE(check.ok) << check.value.dump();
  EXPECT_EQ(check.value["deleted"], 0);
  EXPECT_TRUE(journaled("trash_sweep_started", "stage", "periodic"));
}

// A WAV whose header claims 65535 channels has a stream the probe accepts but no decoder takes:
// the import refuses it with the sentence every file that is not audio gets, and no recording is
// made of it (nothing later could read its audio).
TEST_F(WorkspaceWiring, AnUploadNoDecoderTakesIsRefusedAtItsFinish) {
  ASSERT_TRUE(setup_ok_);
  std::string w = "RIFF";
  auto le = [&w](uint64_t v, int n) {
    for (int i = 0; i < n; ++i) w.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  const uint64_t channels = 65535, frames = 4, data = frames * channels * 2;
  le(36 + data, 4);
  w += "WAVEfmt ";
  for (auto [v, n] : {std::pair{16ull, 4}, {1ull, 2}, {channels, 2}, {16000ull, 4}, {16000ull * channels * 2, 4},
                      {(channels * 2) & 0xffff, 2}, {16ull, 2}})
    le(v, n);
  w += "data";
  le(data, 4);
  for (uint64_t i = 0; i < data / 2; ++i) le(i % 512, 2);
  const std::vector<uint8_t> bytes(w.begin(), w.end());

  auto begun = call("voice_upload_begin", Json{{"filename", "many-channels.wav"}, {"size", bytes.size()}});
  ASSERT_TRUE(begun.ok) << begun.value.dump();
  const std::string id = begun.value.get<std::string>();
  for (size_t at = 0; at < bytes.size(); at += workspace::kMaxChunkBytes) {
    const std::vector<uint8_t> piece(bytes.begin() + static_cast<long>(at),
                                     bytes.begin() + static_cast<long>(std::min(bytes.size(), at + workspace::kMaxChunkBytes)));
    auto chunk = call("voice_upload_chunk", Json{{"id", id}, {"offset", at}, {"bytes", core::encode_base64(piece)}});
    ASSERT_TRUE(chunk.ok) << chunk.value.dump();
  }
  auto refused = call("voice_upload_finish", Json{{"id", id}, {"options", Json::object()}});
  EXPECT_FALSE(refused.ok) << refused.value.dump();
  EXPECT_EQ(refused.value, "File is not valid audio");
  auto list = voice_api("GET", "memos?view=list");
  ASSERT_TRUE(list.ok) << list.value.dump();
  EXPECT_TRUE(list.value["memos"].empty()) << list.value.dump();
}

TEST_F(WorkspaceWiring, SetupStartsTheSweepOfServersLeftByAnEndedRun) {
  ASSERT_TRUE(setup_done_);
  EXPECT_FALSE(journaled("setup_step_pending", "step", "local_runtime_orphans::reap"));
  EXPECT_FALSE(journaled("setup_step_failed", "step", "local_runtime_orphans::reap"));
  EXPECT_TRUE(local_runtime_orphans::installed_registry());
}

TEST_F(WorkspaceWiring, AnUploadArrivesInPiecesAndFinishingChecksTheMedia) {
  ASSERT_TRUE(setup_ok_);
  // One second: shorter audio holds no word and is not made a recording.
  const Json wav = wav_bytes(16000);
  auto begun = call("voice_upload_begin", Json{{"filename", "standup.wav"}, {"size", wav.size()}});
  ASSERT_TRUE(begun.ok) << begun.value.dump();
  const std::string id = begun.value.get<std::string>();
  const auto audio = ws().data_dir() / "uploads" / id / "audio.wav";

  const size_t half = wav.size() / 2;
  Json first(wav.begin(), wav.begin() + static_cast<long>(half));
  Json rest(wav.begin() + static_cast<long>(half), wav.end());
  auto chunk = call("voice_upload_chunk", Json{{"id", id}, {"offset", 0}, {"bytes", first}});
  ASSERT_TRUE(chunk.ok) << chunk.value.dump();
  auto out_of_order = call("voice_upload_chunk", Json{{"id", id}, {"offset", half + 1}, {"bytes", rest}});
  EXPECT_FALSE(out_of_order.ok);
  // The page sends its chunks as Base64 text; both forms land the same bytes.
  std::vector<uint8_t> rest_bytes;
  for (const Json& b : rest) rest_bytes.push_back(b.get<uint8_t>());
  EXPECT_FALSE(call("voice_upload_chunk", Json{{"id", id}, {"offset", half}, {"bytes", "not base64!"}}).ok);
  chunk = call("voice_upload_chunk", Json{{"id", id}, {"offset", half}, {"bytes", core::encode_base64(rest_bytes)}});
  ASSERT_TRUE(chunk.ok) << chunk.value.dump();
  EXPECT_EQ(std::filesystem::file_size(audio), wav.size());
  {
    std::ifstream in(audio, std::ios::binary);
    const std::string written{std::istreambuf_iterator<char>(in), {}};
    std::string expected;
    for (const Json& b : wav) expected.push_back(static_cast<char>(b.get<uint8_t>()));
    EXPECT_EQ(written, expected);
  }

  // The media core library checks the file: not audio is refused and leaves no memo ...
  Json text = Json::array();
  for (char c : std::string("plain words, not a recording")) text.push_back(static_cast<uint8_t>(c));
  auto bad = call("voice_upload_begin", Json{{"filename", "notes.wav"}, {"size", text.size()}});
  ASSERT_TRUE(bad.ok) << bad.value.dump();
  const std::string bad_id = bad.value.get<std::string>();
  ASSERT_TRUE(call("voice_upload_chunk", Json{{"id", bad_id}, {"offset", 0}, {"bytes", text}}).ok);
  auto refused = call("voice_upload_finish", Json{{"id", bad_id}, {"options", Json::object()}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "File is not valid audio");
  auto list = voice_api("GET", "memos?view=list");
  ASSERT_TRUE(list.ok) << list.value.dump();
  EXPECT_TRUE(list.value["memos"].empty());

  // ... and real audio becomes a memo with its probed duration.
  auto finished = call("voice_upload_finish", Json{{"id", id}, {"options", Json::object()}});
  ASSERT_TRUE(finished.ok) << finished.value.dump();
  EXPECT_DOUBLE_EQ(finished.value["duration"].get<double>(), 1.0);
  list = voice_api("GET", "memos?view=list");
  ASSERT_TRUE(list.ok) << list.value.dump();
  EXPECT_EQ(list.value["memos"].size(), 1u);

  auto other = call("voice_upload_begin", Json{{"filename", "other.wav"}, {"size", 10}});
  ASSERT_TRUE(other.ok) << other.value.dump();
  const std::string other_id = other.value.get<std::string>();
  EXPECT_TRUE(call("voice_upload_cancel", Json{{"id", other_id}}).ok);
  EXPECT_FALSE(std::filesystem::exists(ws().data_dir() / "uploads" / other_id));
  EXPECT_TRUE(call("voice_upload_cancel", Json{{"id", other_id}}).ok);  // a second cancel is quiet
  EXPECT_EQ(call("voice_upload_chunk", Json{{"id", other_id}, {"offset", 0}, {"bytes", {1, 2}}}).value,
            "Import session not found");
}

TEST_F(WorkspaceWiring, FoldersAreCreatedAndListedThroughTheVoiceApi) {
  ASSERT_TRUE(setup_ok_);
  auto created = voice_api("POST", "folders", Json{{"name", "Planning"}});
  ASSERT_TRUE(created.ok) << created.value.dump();
  EXPECT_EQ(created.value["name"], "Planning");
  auto again = voice_api("POST", "folders", Json{{"name", "Planning"}});
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.value, "A workspace with this name already exists");

  auto listed = voice_api("GET", "folders");
  ASSERT_TRUE(listed.ok) << listed.value.dump();
  ASSERT_EQ(listed.value["folders"].size(), 1u);
  EXPECT_EQ(listed.value["folders"][0]["name"], "Planning");
  EXPECT_EQ(listed.value["folders"][0]["id"], created.value["id"]);

  auto prefs = voice_api("GET", "preferences");
  EXPECT_TRUE(prefs.ok) << prefs.value.dump();
}

TEST_F(WorkspaceWiring, ATrashedRecordingIsDeletedForGoodThroughTheVoiceApi) {
  ASSERT_TRUE(setup_ok_);
  const std::string trashed = core::new_uuid_v4();
  const std::string live = core::new_uuid_v4();
  {
    auto locked = workspace_database::lock_writer(ws().writer());
    ASSERT_FALSE(locked.poisoned);
    for (const auto& [id, deleted_at] : {std::pair{trashed, Json("2026-01-01T00:00:00Z")}, {live, Json()}}) {
      Json memo = {{"id", id}, {"title", "t"}, {"status", "draft"}};
      if (!deleted_at.is_null()) memo["deleted_at"] = deleted_at;
      ASSERT_TRUE(storage::save_memo(locked.guard.connection(), memo));
    }
  }
  const auto folder = ws().data_dir() / "uploads" / trashed;
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "audio.wav") << "RIFF";

  auto refused = voice_api("DELETE", "memos/" + live + "?permanent=true");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "Move this recording to Trash first");

  auto deleted = voice_api("DELETE", "memos/" + trashed + "?permanent=true");
  ASSERT_TRUE(deleted.ok) << deleted.value.dump();
  EXPECT_EQ(deleted.value["ok"], true);
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_EQ(voice_api("GET", "memos/" + trashed).value, "Record not found");
  EXPECT_TRUE(voice_api("GET", "memos/" + live).ok);
  EXPECT_EQ(ws().deletion_lock().shared_holders(), 0);
}

TEST_F(WorkspaceWiring, ABatchActionReachesTheBatchRunAndRefusesAMissingRecording) {
  ASSERT_TRUE(setup_ok_);
  auto missing = voice_api("POST", "memos/batch", Json{{"action", "stop"}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value, "A stable request ID is required");
  auto run = voice_api("POST", "memos/batch", Json{{"request_id", "r1"}, {"action", "stop"}, {"memo_ids", {"a"}}});
  ASSERT_TRUE(run.ok) << run.value.dump();
  ASSERT_EQ(run.value["results"].size(), 1u);
  EXPECT_EQ(run.value["results"][0]["status"], "failed");
  EXPECT_EQ(run.value["results"][0]["error"], "Record not found");
}

// Setup, the page's log events and a few voice API calls journal through the real writer (started
// by setup in the temporary folder); a record or field the journal refuses would be lost silently.
// The page's export command, sent as an earlier page sent it before any choice was saved: on both
// ways a copy that would hide nothing is refused and no file is written under a redacted name;
// once the choices are saved the same command writes the copy with them hidden.
TEST_F(WorkspaceWiring, ARedactedCopyThatHidesNothingIsNotWrittenOnEitherWay) {
  ASSERT_TRUE(setup_ok_);
  const std::string id = core::new_uuid_v4();
  {
    auto locked = workspace_database::lock_writer(ws().writer());
    ASSERT_FALSE(locked.poisoned);
    ASSERT_TRUE(storage::save_memo(
        locked.guard.connection(),
        Json{{"id", id}, {"title", "Call"}, {"status", "ready"}, {"revision", 1},
             {"segments", Json::array({Json{{"id", 1}, {"start", 0}, {"end", 2}, {"speaker", "SPEAKER_00"},
                                            {"text", "Ring 555 1234 or mail alice@example.com."}}})}}));
  }
  const Json document = {{"kind", "transcript"}, {"format", "txt"}, {"include_sources", false},
                         {"summary_id", ""}, {"locale", "en"}};
  vtest::TempDir out;
  // Preview, then export what the preview gave, as the page's two ways do.
  auto export_copy = [&](bool editor, const std::string& name) {
    Json request = document;
    if (editor) {
      auto opened = voice_api("POST", "memos/" + id + "/redaction/editor", document);
      if (!opened.ok) return opened;
      request.update(Json{{"editor", true}, {"editor_version", 1}, {"draft_key", opened.value["key"]},
                          {"draft_revision", opened.value["revision"]}});
    }
    auto preview = voice_api("POST", "memos/" + id + "/redaction/preview", request);
    if (!preview.ok) return preview;
    request["token"] = preview.value["token"];
    if (editor) request["filename"] = preview.value["filename"];
    const std::string file = editor ? preview.value["filename"].get<std::string>() : name;
    return call("voice_export", Json{{"id", id}, {"format", "txt"}, {"destination", (out.path() / file).string()},
                                     {"locale", "en"}, {"includeSources", false}, {"redaction", request}});
  };
  for (bool editor : {false, true}) {
    const auto refused = export_copy(editor, "clear.txt");
    EXPECT_FALSE(refused.ok) << editor;
    EXPECT_EQ(refused.value, std::string(redaction::kCopyHidesNothing)) << editor;
    EXPECT_TRUE(std::filesystem::is_empty(out.path())) << editor;
  }

  auto review = voice_api("POST", "memos/" + id + "/redaction/scan", document);
  ASSERT_TRUE(review.ok) << review.value.dump();
  Json entities = Json::array();
  for (const auto& c : review.value["candidates"])
    entities.push_back(Json{{"id", "review-" + c["id"].get<std::string>()}, {"category", c["category"]},
                            {"values", Json::array({c["text"]})}, {"action", "hide"}, {"scope", "occurrences"},
                            {"occurrence_ids", Json::array({c["id"]})}});
  ASSERT_TRUE(voice_api("PUT", "memos/" + id + "/redaction/plan", Json{{"entities", entities}}).ok);
  for (bool editor : {false, true}) {
    const auto written = export_copy(editor, "hidden.txt");
    ASSERT_TRUE(written.ok) << editor << " " << written.value.dump();
    const std::string file = editor ? "Call.txt" : "hidden.txt";
    std::ifstream in(out.path() / file);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    for (const char* value : {"555 1234", "alice@example.com"}) EXPECT_EQ(text.find(value), std::string::npos) << text;
    EXPECT_NE(text.find("[redacted]"), std::string::npos) << text;
  }
}

// A transcript without speakers, its e-mail address hidden: the redacted copy and the edited copy
// the page previews read as turns, close lines together and a long pause starting a new one.
TEST_F(WorkspaceWiring, TheRedactedAndEditedCopiesOfATranscriptWithoutSpeakersReadAsTurns) {
  ASSERT_TRUE(setup_ok_);
  {
    auto locked = workspace_database::lock_writer(ws().writer());
    ASSERT_FALSE(locked.poisoned);
    Json segments = Json::array();
    for (auto [id, start, text] : {std::tuple{1, 0.0, "Hello, this is Maria."}, {2, 3.2, "Mail me at maria@example.com."},
                                   {3, 65.0, "We ship on Friday."}})
      segments.push_back(Json{{"id", id}, {"start", start}, {"end", start + 2.5}, {"text", text}});
    ASSERT_TRUE(storage::save_memo(locked.guard.connection(), Json{{"id", "m"}, {"title", "Call"}, {"status", "ready"},
                                                                   {"revision", 1}, {"segments", segments}}));
  }
  const Json document = {{"kind", "transcript"}, {"format", "txt"}, {"include_sources", false},
                         {"summary_id", ""}, {"locale", "en"}};
  ASSERT_TRUE(voice_api("PUT", "memos/m/redaction/plan",
                        Json{{"entities", Json::array({Json{{"id", "e1"}, {"category", "contact.email"},
                                                            {"action", "hide"}, {"scope", "values"},
                                                            {"values", Json::array({"maria@example.com"})}}})}})
                  .ok);
  auto opened = voice_api("POST", "memos/m/redaction/editor", document);
  ASSERT_TRUE(opened.ok) << opened.value.dump();
  Json edited = document;
  edited.update(Json{{"editor", true}, {"editor_version", 1}, {"draft_key", opened.value["key"]},
                     {"draft_revision", opened.value["revision"]}});
  for (const Json& request : {document, edited}) {
    auto preview = voice_api("POST", "memos/m/redaction/preview", request);
    ASSERT_TRUE(preview.ok) << preview.value.dump();
    EXPECT_EQ(preview.value["text"],
              "00:00\nHello, this is Maria. Mail me at [redacted].\n\n01:05\nWe ship on Friday.")
        << request.dump();
  }
}

// A new title cut through an emoji, as the page's own message carries it: half of a UTF-16 pair
// would be stored as U+FFFD, so the rename is refused with a sentence and the title stays; the
// whole pair is a character and is stored.
TEST_F(WorkspaceWiring, ATitleWithHalfOfAnEmojiIsRefusedAndTheWholeEmojiIsStored) {
  ASSERT_TRUE(setup_ok_);
  {
    auto locked = workspace_database::lock_writer(ws().writer());
    ASSERT_FALSE(locked.poisoned);
    ASSERT_TRUE(storage::save_memo(locked.guard.connection(), Json{{"id", "m"}, {"title", "Call"}, {"status", "ready"}}));
  }
  struct Page : shell::PageEndpoint {
    std::mutex mu;
    std::vector<std::pair<bool, std::string>> replies;
    void deliver_reply(uint64_t, bool ok, std::string json_text) override {
      std::lock_guard lock(mu);
      replies.emplace_back(ok, std::move(json_text));
    }
    core::Status deliver_channel(uint64_t, std::string) override { return {}; }
  };
  const auto rename = [&](const std::string& title_json) {
    auto parsed = shell::parse_page_message(
        R"({"page":"p","id":3,"name":"voice_api","args":{"method":"PATCH","path":"memos/m","body":{"title":")" +
        title_json + R"("}}})");
    EXPECT_TRUE(parsed) << parsed.error().message;
    if (!parsed) return std::pair<bool, std::string>(false, "");
    auto page = std::make_shared<Page>();
    shell::dispatch_page_call(std::move(*parsed), "main", "app://localhost/",
                              [this](shell::CommandRequest r) { return commands::dispatch_command(app_, std::move(r)); },
                              page);
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard lock(page->mu);
        if (!page->replies.empty()) return page->replies.front();
      }
      std::this_thread::sleep_for(2ms);
    }
    return std::pair<bool, std::string>(false, "no answer");
  };
  for (const char* half : {"Plan \\ud83d", "Plan \\ude00 review"}) {
    const auto refused = rename(half);
    EXPECT_FALSE(refused.first) << half;
    EXPECT_EQ(refused.second, core::json::quote(commands::kBrokenCharacterInTitle)) << half;
    EXPECT_EQ(voice_api("GET", "memos/m").value["title"], "Call") << half;
  }
  const auto whole = rename("Plan \\ud83d\\ude00");
  EXPECT_TRUE(whole.first) << whole.second;
  EXPECT_EQ(voice_api("GET", "memos/m").value["title"], "Plan \U0001F600");
}

TEST_F(WorkspaceWiring, EveryRecordOfSetupAndThePageIsOneTheJournalKeeps) {
  ASSERT_TRUE(setup_ok_);
  for (const char* event : {"citation_media", "recording_microphone_prompt", "onboarding_shown",
                            "onboarding_close_requested", "step_viewed", "speaker_backfill_failed"})
    EXPECT_TRUE(call("voice_log", Json{{"event", event}, {"fields", Json::object()}}).ok) << event;
  for (const char* action : {"activate", "deactivate"})
    EXPECT_TRUE(call("voice_onboarding_window", Json{{"action", action}}).ok) << action;
  EXPECT_TRUE(voice_api("POST", "trash/check", Json{{"trigger", "periodic"}}).ok);
  EXPECT_TRUE(voice_api("GET", "folders").ok);

  std::vector<std::string> refused;
  for (const auto& e : journal_.sink().entries()) {
    if (!runtime_journal::is_known_module(e.module) || !runtime_journal::is_known_event(e.event)) {
      refused.push_back(e.module + "/" + e.event);
      continue;
    }
    for (const auto& [key, value] : e.fields.items())
      if (runtime_journal::sanitize_fields(Json{{key, value}}, e.module, e.event).second != 0)
        refused.push_back(e.module + "/" + e.event + " " + key + "=" + value.dump());
  }
  EXPECT_EQ(refused, std::vector<std::string>{});
  const Json status = runtime_journal::status();
  EXPECT_EQ(status.value("invalid_records", Json()), 0) << status.dump();
  EXPECT_EQ(status.value("field_dropped", Json()), 0) << status.dump();
}

// What other services keep beside a recording reaches it wherever it is read: its capture
// integrity and its translations annotated against the transcript in the list and in the loaded
// memo, and the pieces of one original passage joined into one subtitle cue.
TEST_F(WorkspaceWiring, RecordingsCarryTheirIntegrityAndTranslationStateAndPassagesMakeOneCue) {
  ASSERT_TRUE(setup_ok_);
  const std::string id = core::new_uuid_v4();
  {
    auto locked = workspace_database::lock_writer(ws().writer());
    ASSERT_FALSE(locked.poisoned);
    storage::Connection& conn = locked.guard.connection();
    Json memo = {{"id", id}, {"title", "t"}, {"status", "draft"},
                 {"segments", {Json{{"id", 0}, {"start", 0}, {"end", 1}, {"text", "hello"}}}}};
    ASSERT_TRUE(storage::save_memo(conn, memo));
    auto written = recording::integrity::write_integrity(conn, id, {.reason = "device_route_changed"});
    ASSERT_TRUE(written) << written.error().message;
    ASSERT_TRUE(workspace_database::save_record(
        conn, "translation",
        Json{{"id", "tr-1"}, {"memo_id", id}, {"status", "ready"}, {"source_hash", "an older transcript"},
             {"target_language", "fr"}, {"segments", Json::array()}}));
  }
  auto list = voice_api("GET", "memos?view=list");
  ASSERT_TRUE(list.ok) << list.value.dump();
  ASSERT_EQ(list.value["memos"].size(), 1u);
  auto loaded = voice_api("GET", "memos/" + id);
  ASSERT_TRUE(loaded.ok) << loaded.value.dump();
  for (const auto& [where, memo] : {std::pair{"list", list.value["memos"][0]}, {"load", loaded.value}}) {
    EXPECT_EQ(memo["recording"]["capture_integrity"], "device_route_changed") << where << ": " << memo.dump();
    const Json& artifact = memo["translation_artifacts"]["tr-1"];
    EXPECT_EQ(artifact["source_available"], true) << where << ": " << memo.dump();
    EXPECT_EQ(artifact["status"], "stale") << where << ": " << memo.dump();
  }

  const auto piece = [](const char* text, int64_t from, int64_t to) {
    return Json{{"start", 2.0}, {"end", 4.5}, {"text", text}, {"timing_basis", "original-passage-scope"},
                {"speaker_alignment_source", {{"passage", 3}, {"start_byte", from}, {"end_byte", to}}}};
  };
  EXPECT_EQ(workspace::alignment_and_timing_basis_text({piece("We moved ", 0, 9), piece("the review.", 9, 20)}),
            "1\n00:00:02,000 --> 00:00:04,500\nWe moved the review.\n");
}

// Every way a redacted copy is written (the plain export and the editor's, in each format the
// review offers), driven as the page and the program's commands drive them: a copy is written only
// when the scan of what it writes finds no value that a saved choice leaves standing; nothing is
// written otherwise, and a copy with no saved choice is refused whatever its edits.
class RedactedCopies : public WorkspaceWiring {
 protected:
  void SetUp() override {
    ASSERT_TRUE(setup_ok_);
    auto locked = workspace_database::lock_writer(ws().writer());
    ASSERT_FALSE(locked.poisoned);
    // Subtitles are made only while the recording's audio is there.
    const auto audio = media_.path() / "call.wav";
    std::ofstream(audio) << "RIFF";
    Json memo{{"id", "m"}, {"title", "Call"}, {"status", "ready"}, {"revision", 1}, {"source_path", audio.string()},
              {"segments", Json::array({Json{{"id", 1}, {"start", 0.0}, {"end", 3.0},
                                             {"text", "Call me at +1 415 555 0132 on Friday."}},
                                        Json{{"id", 2}, {"start", 4.0}, {"end", 7.0},
                                             {"text", "Or write to maria.lopez@example.com."}}})}};
    ASSERT_TRUE(storage::save_memo(locked.guard.connection(), memo));
    auto stored = summaries::store_generated_summary(
        locked.guard.connection(), memo,
        Json{{"id", "s1"}, {"title", "Notes"},
             {"markdown", "Maria asks for a call at +1 415 555 0132 or mail to maria.lopez@example.com."}});
    ASSERT_TRUE(stored) << stored.error().message;
  }

  static Json document(const std::string& format) {
    const bool summary = format == "md";
    return Json{{"kind", summary ? "summary" : "transcript"}, {"format", format}, {"include_sources", false},
                {"summary_id", summary ? "s1" : ""}, {"locale", "en"}};
  }

  // The editor's answer after the first block of `type` got `edit` of its automatic text.
  shell::CallOutcome edit_first_block(const std::string& format, const std::string& type,
                                      const std::function<std::string(std::string)>& edit) {
    auto view = voice_api("POST", "memos/" + memo_ + "/redaction/editor", document(format));
    if (!view.ok) return view;
    for (const auto& block : view.value["blocks"]) {
      if ((block["type"] == "title") != (type == "title")) continue;
      Json change = document(format);
      change.update(Json{{"expected_revision", view.value["revision"]},
                         {"expected_plan_digest", view.value["plan_digest"]},
                         {"source_digest", view.value["source_digest"]},
                         {"action", Json{{"type", "edit"}, {"block", block["id"]},
                                         {"text", edit(block["automatic"].get<std::string>())}}}});
      return voice_api("PUT", "memos/" + memo_ + "/redaction/editor", change);
    }
    return shell::CallOutcome{false, "no block"};
  }

  // Preview, then export what the preview gave, as the page's two ways do; the file lands in out_.
  // The redaction request of a preview of the copy made the plain way or by the editor.
  Json preview_request(bool editor, const std::string& format) {
    Json request = document(format);
    if (editor) {
      auto opened = voice_api("POST", "memos/" + memo_ + "/redaction/editor", request);
      if (!opened.ok) return request;
      request.update(Json{{"editor", true}, {"editor_version", 1}, {"draft_key", opened.value["key"]},
                          {"draft_revision", opened.value["revision"]}});
    }
    return request;
  }
  shell::CallOutcome preview_copy(bool editor, const std::string& format) {
    return voice_api("POST", "memos/" + memo_ + "/redaction/preview", preview_request(editor, format));
  }
  shell::CallOutcome export_copy(bool editor, const std::string& format) {
    Json request = preview_request(editor, format);
    auto preview = voice_api("POST", "memos/" + memo_ + "/redaction/preview", request);
    if (!preview.ok) return preview;
    request["token"] = preview.value["token"];
    if (editor) request["filename"] = preview.value["filename"];
    return call("voice_export", Json{{"id", memo_}, {"format", format},
                                     {"destination", (out_.path() / preview.value["filename"]).string()},
                                     {"locale", "en"}, {"includeSources", false},
                                     {"summaryId", format == "md" ? Json("s1") : Json()}, {"redaction", request}});
  }

  std::string written(const std::string& name) {
    std::ifstream in(out_.path() / name);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  void save_plan(const Json& entities) {
    auto saved = voice_api("PUT", "memos/m/redaction/plan", Json{{"entities", entities}});
    ASSERT_TRUE(saved.ok) << saved.value.dump();
  }

  // The page's check of the plain-text transcript with every found item ticked, saved.
  void save_checked_transcript() {
    auto review = voice_api("POST", "memos/m/redaction/scan", document("txt"));
    ASSERT_TRUE(review.ok) << review.value.dump();
    Json entities = Json::array();
    for (const auto& c : review.value["candidates"])
      entities.push_back(Json{{"id", "review-" + c["id"].get<std::string>()}, {"category", c["category"]},
                              {"values", Json::array({c["text"]})}, {"action", "hide"}, {"scope", "occurrences"},
                              {"occurrence_ids", Json::array({c["id"]})}});
    ASSERT_GE(entities.size(), 2u) << review.value.dump();
    save_plan(entities);
  }

  std::string memo_ = "m";
  vtest::TempDir media_;
  vtest::TempDir out_;
};

// With no saved choice, an edited copy in which the found values stand is refused, and one whose
// edit hides nothing (a new title only) is refused as hiding nothing; the preview says so first,
// with the export's own sentence, and shows no copy.
TEST_F(RedactedCopies, ACopyWithNoSavedChoiceIsRefusedAtItsPreviewAsAtItsExport) {
  struct Case {
    const char* block;
    std::function<std::string(std::string)> edit;
    std::string_view refusal;
  };
  const Case cases[] = {
      {"title", [](std::string) { return std::string("Call with Maria"); }, redaction::kCopyHidesNothing},
      {"body", [](std::string t) { return t.replace(t.find("Friday"), 6, "Monday"); }, redaction::kCopyShowsFound},
  };
  for (const auto& c : cases) {
    auto edited = edit_first_block("txt", c.block, c.edit);
    ASSERT_TRUE(edited.ok) << edited.value.dump();
    const auto previewed = preview_copy(true, "txt");
    EXPECT_FALSE(previewed.ok) << c.block << " " << previewed.value.dump();
    EXPECT_EQ(previewed.value, std::string(c.refusal)) << c.block;
    const auto refused = export_copy(true, "txt");
    EXPECT_FALSE(refused.ok) << c.block;
    EXPECT_EQ(refused.value, std::string(c.refusal)) << c.block;
    EXPECT_TRUE(std::filesystem::is_empty(out_.path())) << c.block;
  }
}

// A transcript in which nothing is found: the person hides a name by editing the copy, and that
// copy is written with the notice; an edit that only adds text hides nothing and is refused.
TEST_F(RedactedCopies, ACopyThePersonRedactedByHandIsWrittenAndOneThatOnlyAddsIsNot) {
  memo_ = "n";
  {
    auto locked = workspace_database::lock_writer(ws().writer());
    ASSERT_FALSE(locked.poisoned);
    ASSERT_TRUE(storage::save_memo(
        locked.guard.connection(),
        Json{{"id", "n"}, {"title", "Lunch"}, {"status", "ready"}, {"revision", 1},
             {"segments", Json::array({Json{{"id", 1}, {"start", 0.0}, {"end", 3.0}, {"text", "Lunch with Robert on Friday."}}})}}));
  }
  auto review = voice_api("POST", "memos/n/redaction/scan", document("txt"));
  ASSERT_TRUE(review.ok) << review.value.dump();
  ASSERT_TRUE(review.value["candidates"].empty()) << review.value.dump();

  auto added = edit_first_block("txt", "body", [](std::string t) { return t + " See you there."; });
  ASSERT_TRUE(added.ok) << added.value.dump();
  const auto nothing = preview_copy(true, "txt");
  EXPECT_FALSE(nothing.ok) << nothing.value.dump();
  EXPECT_EQ(nothing.value, std::string(redaction::kCopyHidesNothing));
  EXPECT_FALSE(export_copy(true, "txt").ok);
  EXPECT_TRUE(std::filesystem::is_empty(out_.path()));

  auto hidden = edit_first_block("txt", "body", [](std::string t) { return t.replace(t.find("Robert"), 6, "[name]"); });
  ASSERT_TRUE(hidden.ok) << hidden.value.dump();
  const auto written_copy = export_copy(true, "txt");
  ASSERT_TRUE(written_copy.ok) << written_copy.value.dump();
  const std::string text = written("Lunch.txt");
  EXPECT_EQ(text.find("Robert"), std::string::npos) << text;
  EXPECT_NE(text.find("Lunch with [name] on Friday."), std::string::npos) << text;
  EXPECT_EQ(text.rfind(redaction::kRedactionNotice, 0), 0u) << text;
}

// A value a saved choice hides that the transcript itself writes in another form (dots between
// the digits, spaces around the "@") is found where the copy is written, on both ways.
TEST_F(RedactedCopies, AHiddenValueTheSourceWritesInAnotherFormIsRefusedAtTheWrite) {
  {
    auto locked = workspace_database::lock_writer(ws().writer());
    ASSERT_FALSE(locked.poisoned);
    Json memo{{"id", "m"}, {"title", "Call"}, {"status", "ready"}, {"revision", 2},
              {"source_path", (media_.path() / "call.wav").string()},
              {"segments", Json::array({Json{{"id", 1}, {"start", 0.0}, {"end", 3.0},
                                             {"text", "Call me at +1 415 555 0132 on Friday."}},
                                        Json{{"id", 2}, {"start", 4.0}, {"end", 7.0},
                                             {"text", "Or call 415.555.0132 or write to maria.lopez @ example.com."}}})}};
    ASSERT_TRUE(storage::save_memo(locked.guard.connection(), memo));
  }
  save_plan(Json::array({Json{{"id", "phone"}, {"category", "contact.phone"}, {"action", "hide"}, {"scope", "values"},
                              {"values", Json::array({"+1 415 555 0132"})}},
                         Json{{"id", "mail"}, {"category", "contact.email"}, {"action", "hide"}, {"scope", "values"},
                              {"values", Json::array({"maria.lopez@example.com"})}}}));
  for (bool editor : {false, true}) {
    const auto refused = export_copy(editor, "txt");
    EXPECT_FALSE(refused.ok) << editor;
    EXPECT_EQ(refused.value, std::string(redaction::kCopyShowsFound)) << editor;
    EXPECT_TRUE(std::filesystem::is_empty(out_.path())) << editor;
  }
}

TEST_F(RedactedCopies, AValueNoChoiceKeepsIsRefusedOnEveryWayAndFormat) {
  // Only the phone number is chosen, for every place it stands: the e-mail address stays in clear.
  save_plan(Json::array({Json{{"id", "phone"}, {"category", "contact.phone"}, {"action", "hide"}, {"scope", "values"},
                              {"values", Json::array({"+1 415 555 0132"})}}}));
  for (const char* format : {"txt", "srt", "md"})
    for (bool editor : {false, true}) {
      const auto refused = export_copy(editor, format);
      EXPECT_FALSE(refused.ok) << format << " " << editor;
      EXPECT_EQ(refused.value, std::string(redaction::kCopyShowsFound)) << format << " " << editor;
      EXPECT_TRUE(std::filesystem::is_empty(out_.path())) << format << " " << editor;
    }
  // Kept on purpose, the same address is written in clear.
  save_plan(Json::array({Json{{"id", "phone"}, {"category", "contact.phone"}, {"action", "hide"}, {"scope", "values"},
                              {"values", Json::array({"+1 415 555 0132"})}},
                         Json{{"id", "mail"}, {"category", "contact.email"}, {"action", "keep"},
                              {"scope", "occurrences"}, {"values", Json::array({"maria.lopez@example.com"})},
                              {"occurrence_ids", Json::array()}}}));
  const auto kept = export_copy(false, "srt");
  ASSERT_TRUE(kept.ok) << kept.value.dump();
  EXPECT_NE(written("Call.srt").find("maria.lopez@example.com"), std::string::npos);
}

TEST_F(RedactedCopies, ChoicesSavedFromThePlainTextCheckHideTheSubtitleCopyToo) {
  save_checked_transcript();
  for (const char* format : {"txt", "srt"})
    for (bool editor : {false, true}) {
      std::filesystem::remove_all(out_.path());
      std::filesystem::create_directories(out_.path());
      const auto done = export_copy(editor, format);
      ASSERT_TRUE(done.ok) << format << " " << editor << " " << done.value.dump();
      const std::string text = written(std::string("Call.") + format);
      for (const char* value : {"555 0132", "maria.lopez@example.com"})
        EXPECT_EQ(text.find(value), std::string::npos) << format << " " << editor << "\n" << text;
      EXPECT_NE(text.find("[redacted]"), std::string::npos) << text;
    }
}

// A name the review found (a privacy model's proposal, kept with the review's scan) and no choice
// decided stands in the copy: the copy is refused as for a value the format rules find.
TEST_F(RedactedCopies, AValueTheReviewFoundAndNoChoiceKeepsIsRefused) {
  ASSERT_TRUE(voice_api("POST", "memos/m/redaction/scan", document("txt")).ok);
  {
    auto locked = workspace_database::lock_writer(ws().writer());
    ASSERT_FALSE(locked.poisoned);
    ASSERT_TRUE(locked.guard.connection().exec(
        R"(UPDATE redaction_document_scans SET payload = json_insert(payload, '$.candidates[#]',)"
        R"( json('{"category":"person","text":"Friday","provider":"local_model","confidence":"model"}')))"));
  }
  save_plan(Json::array({Json{{"id", "phone"}, {"category", "contact.phone"}, {"action", "hide"}, {"scope", "values"},
                              {"values", Json::array({"+1 415 555 0132"})}},
                         Json{{"id", "mail"}, {"category", "contact.email"}, {"action", "hide"}, {"scope", "values"},
                              {"values", Json::array({"maria.lopez@example.com"})}}}));
  const auto refused = export_copy(false, "txt");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, std::string(redaction::kCopyShowsFound));
  EXPECT_TRUE(std::filesystem::is_empty(out_.path()));
}

// The notes' PDF is printed from the page's text and never written as a redacted copy.
TEST_F(RedactedCopies, APdfIsNeverWrittenAsARedactedCopy) {
  save_checked_transcript();
  Json request = document("md");
  request["token"] = "t";
  const auto refused = call("voice_export", Json{{"id", "m"}, {"format", "pdf"}, {"summaryId", "s1"},
                                                 {"destination", (out_.path() / "Notes.pdf").string()},
                                                 {"locale", "en"}, {"redaction", request},
                                                 {"pdfReadingText", "Maria asks for a call at +1 415 555 0132."}});
  EXPECT_FALSE(refused.ok) << refused.value.dump();
  EXPECT_EQ(refused.value, "recording.export.pdfOriginalOnly");
  EXPECT_TRUE(std::filesystem::is_empty(out_.path()));
}

// A hand edit that types a hidden value again in another form the format rules find is refused
// as the exact value is.
TEST_F(RedactedCopies, AnEditThatRetypesAHiddenValueInAnotherFormIsRefused) {
  save_checked_transcript();
  for (const char* typed : {"Or write to MARIA.LOPEZ@EXAMPLE.COM.", "Call me at (415) 555-0132 on Friday.",
                            "Call me at 415.555.0132.", "Or at +1.415.555.0132.", "Or write to maria.lopez @ example.com."}) {
    auto edited = edit_first_block("txt", "body", [&](std::string t) { return t + "\n\n" + typed; });
    ASSERT_TRUE(edited.ok) << edited.value.dump();
    ASSERT_TRUE(edited.value["errors"].is_array());
    EXPECT_FALSE(edited.value["errors"].empty()) << typed;
    EXPECT_FALSE(edited.value["can_preview"].get<bool>()) << typed;
    const auto refused = export_copy(true, "txt");
    EXPECT_FALSE(refused.ok) << typed;
    EXPECT_TRUE(refused.value.is_string() &&
                refused.value.get<std::string>().starts_with("A manual edit reintroduces a protected value ("))
        << typed << " " << refused.value.dump();
    EXPECT_TRUE(std::filesystem::is_empty(out_.path())) << typed;
  }
}

// A hidden value typed in full-width digits, mathematical or Arabic-Indic digits, or an address with
// a full-width "@", full stop or letters, reads as the value: the editor refuses the edit and no
// way writes it; the same forms in the transcript itself are refused where the copy is written.
TEST_F(RedactedCopies, AHiddenValueInACompatibilityFormOrAnotherScriptsDigitsIsRefused) {
  const char* typed[] = {
      "Call me at \uFF14\uFF11\uFF15 \uFF15\uFF15\uFF15 \uFF10\uFF11\uFF13\uFF12.",
      "Call me at \U0001D7D2\U0001D7CF\U0001D7D3 \U0001D7D3\U0001D7D3\U0001D7D3 \U0001D7CE\U0001D7CF\U0001D7D1\U0001D7D0.",
      "Call me at \u0664\u0661\u0665 \u0665\u0665\u0665 \u0660\u0661\u0663\u0662.",
      "Or write to maria.lopez\uFF20example\uFF0Ecom.",
      "Or write to \uFF4D\uFF41\uFF52\uFF49\uFF41.\uFF4C\uFF4F\uFF50\uFF45\uFF5A@example.com.",
  };
  save_checked_transcript();
  for (const char* form : typed)
    for (const char* format : {"txt", "srt"}) {
      // Typed over the first "[redacted]" of the copy, as the person does.
      auto edited = edit_first_block(format, "body", [&](std::string t) {
        const size_t at = t.find("[redacted]");
        return at == std::string::npos ? t + " " + form : t.replace(at, 10, form);
      });
      ASSERT_TRUE(edited.ok) << edited.value.dump();
      ASSERT_TRUE(edited.value["errors"].is_array());
      EXPECT_FALSE(edited.value["errors"].empty()) << form << " " << format;
      EXPECT_FALSE(edited.value["can_preview"].get<bool>()) << form << " " << format;
      const auto refused = export_copy(true, format);
      EXPECT_FALSE(refused.ok) << form << " " << format;
      EXPECT_TRUE(std::filesystem::is_empty(out_.path())) << form << " " << format;
    }
  for (const char* form : typed) {
    {
      auto locked = workspace_database::lock_writer(ws().writer());
      ASSERT_FALSE(locked.poisoned);
      Json memo{{"id", "m"}, {"title", "Call"}, {"status", "ready"}, {"revision", 3},
                {"source_path", (media_.path() / "call.wav").string()},
                {"segments", Json::array({Json{{"id", 1}, {"start", 0.0}, {"end", 3.0},
                                               {"text", "Call me at +1 415 555 0132 or write to maria.lopez@example.com."}},
                                          Json{{"id", 2}, {"start", 4.0}, {"end", 7.0}, {"text", form}}})}};
      ASSERT_TRUE(storage::save_memo(locked.guard.connection(), memo));
    }
    save_plan(Json::array({Json{{"id", "phone"}, {"category", "contact.phone"}, {"action", "hide"}, {"scope", "values"},
                                {"values", Json::array({"+1 415 555 0132"})}},
                           Json{{"id", "mail"}, {"category", "contact.email"}, {"action", "hide"}, {"scope", "values"},
                                {"values", Json::array({"maria.lopez@example.com"})}}}));
    // The editor's drafts were made on the earlier transcript: the plain way writes this one.
    for (const char* format : {"txt", "srt"}) {
      const auto refused = export_copy(false, format);
      EXPECT_FALSE(refused.ok) << form << " " << format;
      EXPECT_EQ(refused.value, std::string(redaction::kCopyShowsFound)) << form << " " << format;
      EXPECT_TRUE(std::filesystem::is_empty(out_.path())) << form << " " << format;
    }
  }
}

// An edit that types another number over a "[redacted]" is refused as showing a value no choice
// covers; checking the copy again offers that number, as the page lists it, and the choice saved
// for it decides: kept, the copy is written with it; hidden, the editor names the edit that shows it.
TEST_F(RedactedCopies, ANumberAnEditAddsIsOfferedByTheNextCheckAndItsSavedChoiceDecides) {
  save_checked_transcript();
  auto edited = edit_first_block("txt", "body", [](std::string t) {
    const size_t at = t.find("[redacted]");
    return at == std::string::npos ? t : t.replace(at, 10, "415 555 0199");
  });
  ASSERT_TRUE(edited.ok) << edited.value.dump();
  ASSERT_TRUE(edited.value["can_preview"].get<bool>()) << edited.value.dump();
  const auto refused = export_copy(true, "txt");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, std::string(redaction::kCopyShowsFound));

  // The page's check and its "Save choices": one choice per listed item, ticked ones hidden.
  const auto save_choices = [&](const char* added_action) {
    auto review = voice_api("POST", "memos/m/redaction/scan", Json{{"kind", "transcript"}, {"format", "txt"},
                                                                   {"include_sources", false}, {"summary_id", ""},
                                                                   {"locale", "en"}});
    EXPECT_TRUE(review.ok) << review.value.dump();
    std::vector<std::string> texts;
    Json entities = Json::array();
    for (const auto& c : review.value["candidates"]) {
      texts.push_back(c["text"].get<std::string>());
      const bool added = c["text"] == "415 555 0199";
      entities.push_back(Json{{"id", "review-" + c["id"].get<std::string>()}, {"category", c["category"]},
                              {"values", Json::array({c["text"]})}, {"action", added ? added_action : "hide"},
                              {"scope", "occurrences"}, {"occurrence_ids", Json::array({c["id"]})}});
    }
    save_plan(entities);
    return texts;
  };
  const std::vector<std::string> listed = save_choices("keep");
  EXPECT_NE(std::find(listed.begin(), listed.end(), "415 555 0199"), listed.end()) << ::testing::PrintToString(listed);
  EXPECT_NE(std::find(listed.begin(), listed.end(), "maria.lopez@example.com"), listed.end());
  // Listed once: the stored scan of the transcript keeps only the transcript's own finds.
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "415 555 0199"), 1);

  const auto written_copy = export_copy(true, "txt");
  ASSERT_TRUE(written_copy.ok) << written_copy.value.dump();
  const std::string text = written("Call.txt");
  EXPECT_NE(text.find("Call me at 415 555 0199 on Friday."), std::string::npos) << text;
  EXPECT_EQ(text.find("555 0132"), std::string::npos) << text;
  EXPECT_EQ(text.find("maria.lopez@example.com"), std::string::npos) << text;

  // Hidden instead (the check lists it still, kept or not), the copy cannot show it: the editor
  // holds the edit back with its reason, and the next check offers it to keep again.
  std::filesystem::remove(out_.path() / "Call.txt");
  const std::vector<std::string> relisted = save_choices("hide");
  EXPECT_EQ(std::count(relisted.begin(), relisted.end(), "415 555 0199"), 1) << ::testing::PrintToString(relisted);
  auto view = voice_api("POST", "memos/m/redaction/editor", document("txt"));
  ASSERT_TRUE(view.ok) << view.value.dump();
  EXPECT_FALSE(view.value["can_preview"].get<bool>()) << view.value.dump();
  ASSERT_FALSE(view.value["errors"].empty());
  EXPECT_TRUE(view.value["errors"][0].get<std::string>().starts_with("A manual edit reintroduces a protected value (415 555 0199)"))
      << view.value.dump();
  EXPECT_FALSE(export_copy(true, "txt").ok);
  EXPECT_TRUE(std::filesystem::is_empty(out_.path()));
  const std::vector<std::string> offered = save_choices("keep");
  EXPECT_EQ(std::count(offered.begin(), offered.end(), "415 555 0199"), 1) << ::testing::PrintToString(offered);
  EXPECT_TRUE(export_copy(true, "txt").ok);
}

// The page's check, its "Save choices" and the editor's undo, over the copies of RedactedCopies.
class RedactedEdits : public RedactedCopies {
 protected:
  // The texts the check of the document in `format` lists.
  std::vector<std::string> check(const std::string& format) {
    auto review = voice_api("POST", "memos/m/redaction/scan", document(format));
    EXPECT_TRUE(review.ok) << review.value.dump();
    std::vector<std::string> texts;
    if (review.ok)
      for (const auto& c : review.value["candidates"]) texts.push_back(c["text"].get<std::string>());
    return texts;
  }
  // The check, then one choice per listed item: `action` of its text, "hide" by default.
  void save_choices(const std::string& format, const std::function<std::string(const std::string&)>& action) {
    auto review = voice_api("POST", "memos/m/redaction/scan", document(format));
    ASSERT_TRUE(review.ok) << review.value.dump();
    Json entities = Json::array();
    for (const auto& c : review.value["candidates"])
      entities.push_back(Json{{"id", "review-" + c["id"].get<std::string>()}, {"category", c["category"]},
                              {"values", Json::array({c["text"]})}, {"action", action(c["text"].get<std::string>())},
                              {"scope", "occurrences"}, {"occurrence_ids", Json::array({c["id"]})}});
    save_plan(entities);
  }
  // The first "[redacted]" of the first body block typed over with `typed`.
  shell::CallOutcome type_over_first_replacement(const std::string& format, const std::string& typed) {
    return edit_first_block(format, "body", [&](std::string t) {
      const size_t at = t.find("[redacted]");
      return at == std::string::npos ? t + " " + typed : t.replace(at, 10, typed);
    });
  }
  void drop_edits(const std::string& format) {
    auto view = voice_api("POST", "memos/m/redaction/editor", document(format));
    ASSERT_TRUE(view.ok) << view.value.dump();
    for (const auto& block : Json(view.value["blocks"])) {
      if (!block["manual"].get<bool>()) continue;
      Json change = document(format);
      change.update(Json{{"expected_revision", view.value["revision"]}, {"expected_plan_digest", view.value["plan_digest"]},
                         {"source_digest", view.value["source_digest"]}, {"action", Json{{"type", "reset"}, {"block", block["id"]}}}});
      view = voice_api("PUT", "memos/m/redaction/editor", change);
      ASSERT_TRUE(view.ok) << view.value.dump();
    }
  }
  static std::string without(std::string text, const std::string& piece) {
    for (size_t at = text.find(piece); !piece.empty() && at != std::string::npos; at = text.find(piece)) text.erase(at, piece.size());
    return text;
  }
};

// A hidden value with a character that shows nothing inside it or at its edges (zero-width space
// and joiners, soft hyphen, word joiner, byte-order mark, direction marks and isolates), alone or
// with another script's or full-width digits, reads as the value: the editor refuses the edit and
// names the whole value, no way writes the copy, and the check lists no piece of it as a value of
// its own.
TEST_F(RedactedEdits, AHiddenValueWithACharacterThatShowsNothingIsTheValue) {
  struct Case {
    std::string typed, hidden;
  };
  const std::string mail = "maria.lopez@example.com", phone = "+1 415 555 0132";
  std::vector<std::pair<std::string, Case>> cases;
  for (const char* c : {"\u200B", "\u200C", "\u200D", "\u00AD", "\u2060", "\uFEFF", "\u200E", "\u200F", "\u2066", "\u034F"})
    cases.push_back({c, {std::string("maria.lo") + c + "pez@example.com", mail}});
  for (const char* c : {"\u200B", "\u00AD"}) {
    const std::string i = c;
    cases.push_back({i, {"maria.lopez" + i + "@exam" + i + "ple.com", mail}});
    cases.push_back({i, {i + "maria.lopez@example.com" + i, mail}});
    cases.push_back({i, {"+1 415 55" + i + "5 0132", phone}});
    cases.push_back({i, {i + "415 555 0132" + i, phone}});
    cases.push_back({i, {"\u0664\u0661\u0665 \u0665" + i + "\u0665\u0665 \u0660\u0661\u0663\u0662", phone}});
    cases.push_back({i, {"\uFF14\uFF11\uFF15 \uFF15\uFF15\uFF15 \uFF10" + i + "\uFF11\uFF13\uFF12", phone}});
    cases.push_back({i, {"maria" + i + ".lopez\uFF20example\uFF0Ecom", mail}});
  }
  save_checked_transcript();
  const std::vector<std::string> before = check("txt");
  for (const auto& [invisible, c] : cases)
    for (const char* format : {"txt", "srt"}) {
      const std::string where = ::testing::PrintToString(c.typed) + " " + format;
      auto edited = type_over_first_replacement(format, c.typed);
      ASSERT_TRUE(edited.ok) << edited.value.dump();
      ASSERT_TRUE(edited.value["errors"].is_array() && !edited.value["errors"].empty()) << where;
      EXPECT_TRUE(edited.value["errors"][0].get<std::string>().starts_with("A manual edit reintroduces a protected value (" +
                                                                            c.hidden + ")."))
          << where << " " << edited.value["errors"][0];
      EXPECT_FALSE(edited.value["can_preview"].get<bool>()) << where;
      const auto refused = export_copy(true, format);
      EXPECT_FALSE(refused.ok) << where;
      EXPECT_TRUE(std::filesystem::is_empty(out_.path())) << where;
      for (const auto& text : check("txt"))
        EXPECT_NE(std::find(before.begin(), before.end(), without(text, invisible)), before.end()) << where << ": " << text;
    }
}

// The same character in the transcript itself: the check lists the whole address, and both the
// choice of the value everywhere and the one saved for what the check listed hide it whole.
TEST_F(RedactedEdits, AValueTheTranscriptWritesWithACharacterThatShowsNothingIsListedWhole) {
  for (const char* invisible : {"\u200B", "\u00AD", "\u2060"}) {
    const std::string address = std::string("maria.lo") + invisible + "pez@example.com";
    {
      auto locked = workspace_database::lock_writer(ws().writer());
      ASSERT_FALSE(locked.poisoned);
      Json memo{{"id", "m"}, {"title", "Call"}, {"status", "ready"}, {"revision", 2},
                {"source_path", (media_.path() / "call.wav").string()},
                {"segments", Json::array({Json{{"id", 1}, {"start", 0.0}, {"end", 3.0}, {"text", "Call me on Friday."}},
                                          Json{{"id", 2}, {"start", 4.0}, {"end", 7.0}, {"text", "Or write to " + address + "."}}})}};
      ASSERT_TRUE(storage::save_memo(locked.guard.connection(), memo));
    }
    save_plan(Json::array({Json{{"id", "mail"}, {"category", "contact.email"}, {"action", "hide"}, {"scope", "values"},
                                {"values", Json::array({"maria.lopez@example.com"})}}}));
    const std::vector<std::string> listed = check("txt");
    EXPECT_NE(std::find(listed.begin(), listed.end(), address), listed.end()) << ::testing::PrintToString(listed);
    const auto hidden_whole = [&](const char* why) {
      for (const char* format : {"txt", "srt"}) {
        std::filesystem::remove_all(out_.path());
        std::filesystem::create_directories(out_.path());
        const auto written_copy = export_copy(false, format);
        ASSERT_TRUE(written_copy.ok) << why << " " << format << " " << written_copy.value.dump();
        const std::string text = written(std::string("Call.") + format);
        EXPECT_EQ(without(text, invisible).find("pez@example.com"), std::string::npos) << why << "\n" << text;
        EXPECT_NE(text.find("Or write to [redacted]."), std::string::npos) << why << "\n" << text;
      }
    };
    hidden_whole("the value everywhere");
    save_choices("txt", [](const std::string&) { return std::string("hide"); });
    hidden_whole("the occurrence the check listed");
  }
}

// A number an edit typed over a replacement, listed by the check and saved as hidden, then every
// edit undone: the copy is the transcript's again and is previewed and written on both ways, and
// the editor's blocks show no hidden value.
TEST_F(RedactedEdits, UndoingTheEditThatAddedAHiddenValueGivesBackACopyThatIsWritten) {
  save_checked_transcript();
  auto edited = type_over_first_replacement("txt", "415 555 0199");
  ASSERT_TRUE(edited.ok) << edited.value.dump();
  save_choices("txt", [](const std::string&) { return std::string("hide"); });
  auto view = voice_api("POST", "memos/m/redaction/editor", document("txt"));
  ASSERT_TRUE(view.ok) << view.value.dump();
  EXPECT_FALSE(view.value["can_preview"].get<bool>());
  while (view.ok && view.value["undo_count"].get<uint64_t>() > 0) {
    Json change = document("txt");
    change.update(Json{{"expected_revision", view.value["revision"]}, {"expected_plan_digest", view.value["plan_digest"]},
                       {"source_digest", view.value["source_digest"]}, {"action", Json{{"type", "undo"}}}});
    view = voice_api("PUT", "memos/m/redaction/editor", change);
  }
  ASSERT_TRUE(view.ok) << view.value.dump();
  EXPECT_TRUE(view.value["auto_error"].is_null()) << view.value["auto_error"].dump();
  EXPECT_TRUE(view.value["can_preview"].get<bool>()) << view.value.dump();
  for (const auto& block : view.value["blocks"])
    for (const char* value : {"555 0132", "maria.lopez@example.com"})
      EXPECT_EQ(block["text"].get<std::string>().find(value), std::string::npos) << block.dump();
  for (bool editor : {false, true}) {
    std::filesystem::remove_all(out_.path());
    std::filesystem::create_directories(out_.path());
    const auto written_copy = export_copy(editor, "txt");
    ASSERT_TRUE(written_copy.ok) << editor << " " << written_copy.value.dump();
    const std::string text = written("Call.txt");
    for (const char* value : {"555 0132", "maria.lopez@example.com", "0199"})
      EXPECT_EQ(text.find(value), std::string::npos) << editor << "\n" << text;
  }
}

// A number typed into the subtitle copy is offered by the check of the plain text (the page's) as
// by the check of the subtitles, as one typed into the plain-text copy is; the choice saved for it
// decides the subtitle copy.
TEST_F(RedactedEdits, ANumberAddedInEitherFormatsCopyIsOfferedByTheCheck) {
  for (const char* edited_format : {"srt", "txt"}) {
    save_checked_transcript();
    // Each copy's edit is dropped before the next format's is made.
    for (const char* format : {"txt", "srt"}) drop_edits(format);
    auto edited = type_over_first_replacement(edited_format, "415 555 0199");
    ASSERT_TRUE(edited.ok) << edited.value.dump();
    for (const char* format : {"txt", "srt"}) {
      const std::vector<std::string> listed = check(format);
      EXPECT_EQ(std::count(listed.begin(), listed.end(), "415 555 0199"), 1)
          << edited_format << " checked as " << format << ": " << ::testing::PrintToString(listed);
    }
    save_choices("txt", [](const std::string& text) { return std::string(text == "415 555 0199" ? "keep" : "hide"); });
    std::filesystem::remove_all(out_.path());
    std::filesystem::create_directories(out_.path());
    const auto written_copy = export_copy(true, edited_format);
    ASSERT_TRUE(written_copy.ok) << edited_format << " " << written_copy.value.dump();
    const std::string text = written(std::string("Call.") + edited_format);
    EXPECT_NE(text.find("415 555 0199"), std::string::npos) << text;
    EXPECT_EQ(text.find("555 0132"), std::string::npos) << text;
  }
}

// Choosing or clearing the privacy model stores the preferences as the settings do: no
// `auto_summarize` that was only a default on reading, and no override that names no batch model.
TEST_F(RedactedCopies, ChoosingNoPrivacyModelStoresNoDefaultFilledInOnReading) {
  struct Case {
    Json stored;
    Json auto_summarize;
  };
  const Case cases[] = {
      {Json{{"id", "preferences"}, {"batch_model_override", "no-such-model"}, {"redaction_model", "some-model"}}, Json()},
      {Json{{"id", "preferences"}, {"auto_summarize", true}}, Json(true)},
  };
  for (const auto& c : cases) {
    {
      auto locked = workspace_database::lock_writer(ws().writer());
      ASSERT_FALSE(locked.poisoned);
      ASSERT_TRUE(workspace_database::save_record(locked.guard.connection(), "preferences", c.stored));
    }
    auto chosen = voice_api("PUT", "memos/m/redaction/model", Json{{"model", nullptr}});
    ASSERT_TRUE(chosen.ok) << chosen.value.dump();
    EXPECT_EQ(chosen.value, (Json{{"ok", true}, {"selected", nullptr}}));
    auto locked = workspace_database::lock_writer(ws().writer());
    ASSERT_FALSE(locked.poisoned);
    auto row = workspace_database::load_record(locked.guard.connection(), "preferences", "preferences");
    ASSERT_TRUE(row) << row.error().message;
    EXPECT_EQ(row->value("auto_summarize", Json()), c.auto_summarize) << row->dump();
    EXPECT_FALSE(row->contains("batch_model_override")) << row->dump();
    EXPECT_TRUE(row->at("redaction_model").is_null()) << row->dump();
  }
}

// One run of a fixture that runs the program's setup, from start to end.
template <class Fixture>
void run_setup_once() {
  struct Run : Fixture {
    void TestBody() override {}
  };
  Run run;
}

// A workspace opened after a set-up run has ended reads its memos as in a process that never ran
// one: the steps of every open go back together with the memo hooks that need their tables.
TEST(SetupRegistrations, AWorkspaceOpenedAfterAnEndedSetupRunLoadsItsMemos) {
  for (auto run : {&run_setup_once<WorkspaceWiring>, &run_setup_once<vtest::CommandTableApp>}) {
    run();
    vtest::TempDir dir;
    auto opened = workspace::Workspace::open(dir.path() / "workspace");
    ASSERT_TRUE(opened);
    auto guard = workspace_database::lock_writer_checked(opened->writer());
    ASSERT_TRUE(guard);
    ASSERT_TRUE(storage::save_memo(guard->connection(), Json{{"id", "m"}, {"title", "Call"}, {"status", "ready"}}));
    auto loaded = workspace_database::load_record(guard->connection(), "memo", "m");
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ((*loaded)["title"], "Call");
  }
}

}  // namespace
