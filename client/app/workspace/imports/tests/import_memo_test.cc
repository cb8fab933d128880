// The import body: the memo's defaults from options and stored preferences, its refusals, the
// recorder guards and the processing hand-off.
#include "workspace/imports/import_memo.h"

#include "workspace/imports/tests/import_fixture.h"

#include "media_core_binding/media_ops.h"
#include "testing/child.h"

namespace import_test {
namespace {

class ImportMemo : public ImportFixture {
 protected:
  core::Result<Value> import_wav(const std::string& name, const char* options) {
    return import_bytes(name, make_wav(1600), vtest::json(options));
  }
};

TEST_F(ImportMemo, OptionsAndStoredPreferencesChooseTheDefaults) {
  // The stored language has spaces around it and the stored template is listed under templates;
  // below they show up as a trimmed en and an adopted meeting-notes.
  save("preferences", vtest::json(R"({"id":"preferences","default_summary_language":"Deutsch",
      "transcription_language":"  en  ","default_summary_template":"meeting-notes",
      "templates":[{"id":"meeting-notes"}]})"));
  // A title of spaces counts as no title, so the file name takes its place.
  auto a = import_wav("a.wav", R"({"title":"   "})");
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ((*a)["title"], "a.wav");
  // The stored Deutsch does not reach the memo: without the option it keeps follow-interface,
  // while the second import gets Deutsch from its own options.
  EXPECT_EQ((*a)["summary_language"], "follow-interface");
  EXPECT_EQ((*a)["language"], "en");
  EXPECT_EQ((*a)["transcription_language_preference"], "en");
  EXPECT_EQ((*a)["template"], "meeting-notes");
  auto b = import_wav("b.wav", R"({"title":" Kick-off ","summary_language":"Deutsch","template":"anything",
      "language":" fr","bookmarks":[{"t":1}]})");
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_EQ((*b)["title"], " Kick-off ");
  EXPECT_EQ((*b)["summary_language"], "Deutsch");
  EXPECT_EQ((*b)["template"], "anything");
  EXPECT_EQ((*b)["language"], "fr");
  // The memo's language is trimmed to fr, while the processing intent keeps the option's leading
  // space.
  EXPECT_EQ((*b)["auto_processing"]["language"], " fr");
  EXPECT_EQ((*b)["bookmarks"], vtest::json(R"([{"t":1}])"));
}

TEST_F(ImportMemo, AutomaticProcessingIntents) {
  // With automatic_processing true the transcription waits for the model and the choice is marked
  // explicit; with false, or with process false, it is off and unmarked. The summary stays off
  // until auto_summarize asks for it, and then waits for the transcript.
  struct Case {
    const char* options;
    const char* intents;
  };
  int n = 0;
  for (
      Case c :
      {Case{R"({"automatic_processing":false})",
            R"({"transcription":"off","summary":"off","explicit_override":false})"},
       Case{R"({"automatic_processing":true})",
            R"({"transcription":"waiting-model","summary":"off","explicit_override":true})"},
       Case{R"({"process":false})", R"({"transcription":"off","summary":"off","explicit_override":false})"},
       // A member of the wrong type counts as absent, so "process" decides.
       Case{R"({"automatic_processing":"x","process":false})",
            R"({"transcription":"off","summary":"off","explicit_override":false})"},
       Case{
           R"({"automatic_processing":true,"local_import":true,"auto_summarize":true,"model":"m","operation_id":"op"})",
           R"({"transcription":"waiting-model","summary":"waiting-transcript","explicit_override":true,
                          "local_import":true,"auto_summarize":true,"model":"m","operation_id":"op"})"}}) {
    SCOPED_TRACE(c.options);
    // The sink gathers events across the loop, so it is emptied for the count below to belong to
    // this case.
    journal_.sink().clear();
    // Each case needs its own file name, because a name already imported is refused as a
    // duplicate.
    auto memo = import_wav("f" + std::to_string(n++) + ".wav", c.options);
    ASSERT_TRUE(memo) << memo.error().message;
    EXPECT_EQ((*memo)["auto_processing"], vtest::json(c.intents));
    bool waits = (*memo)["auto_processing"]["transcription"] == "waiting-model";
    EXPECT_EQ(journal_.sink().events_named("automatic_wait_requested").size(), waits ? 1u : 0u);
  }
}

// One upload is finished three times: refused for its name, refused for a folder that does not
// exist, then accepted. Its bytes are sent once, so the last try works only because a refusal
// leaves both the session and the file in place.
TEST_F(ImportMemo, RefusalsLeaveTheSessionForARetry) {
  auto first = import_wav("same.wav", "{}");
  ASSERT_TRUE(first);
  std::string wav = make_wav(1600);
  auto id = workspace::upload_begin(ctx(), "same.wav", wav.size());
  ASSERT_TRUE(id);
  ASSERT_TRUE(workspace::upload_chunk(ctx(), *id, 0, bytes_of(wav)));
  EXPECT_EQ(workspace::upload_finish(ctx(), *id, Value::object()).error().message, "import_duplicate_name");
  EXPECT_EQ(workspace::upload_finish(ctx(), *id, vtest::json(R"({"folder_id":"f1"})")).error().message,
            "Record not found");
  save("folder", vtest::json(R"({"id":"f1","name":"Work"})"));
  // The first import's session ended with its memo, so the one left is the refused upload.
  EXPECT_EQ(sessions_.size(), 1u);
  EXPECT_FALSE(stored_memo(*id));
  // The same name from the recorder is accepted, into the folder that now exists.
  auto ok =
      workspace::upload_finish(ctx(), *id, vtest::json(R"({"folder_id":"f1","recorder_device_id":"dev"})"));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ((*ok)["folder_id"], "f1");
  // This memo came from a recorder and gets no auto_processing member; the recorder fields carry
  // such state instead.
  EXPECT_FALSE((*ok).contains("auto_processing"));
}

// The text is longer than the 44 bytes the probe reads, so the missing RIFF mark refuses it, not a
// short read. The session stays open after the refusal.
TEST_F(ImportMemo, NotAudioIsRefusedByTheMediaCheck) {
  auto r = import_bytes("x.wav", "plain text, not audio at all..........................", Value::object());
  EXPECT_EQ(r.error().message, "File is not valid audio");
  EXPECT_EQ(sessions_.size(), 1u);
}

TEST_F(ImportMemo, WithoutAnInstalledCheckTheMediaAdmissionDecides) {
  // An empty set of services takes the probe away too, so the duration has to come from the
  // import's own check: 16000 samples at 16 kHz are one second. TearDown restores the saved
  // services.
  workspace::set_import_services({});
  auto r = import_bytes("x.wav", make_wav(16000), Value::object());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_NEAR(r->value("duration", 0.0), 1.0, 0.01);
}

// A recording is listed as long as the audio the program has, and that audio is what every later
// step reads: a cut-off file whatever its container (one whose size suggests its length, one whose
// frame count or stream header says more than it holds) by the part that decodes.
TEST_F(ImportMemo, TheRecordingIsAsLongAsItsDecodedAudio) {
  workspace::set_import_services({});
  // The first argument follows -i and is the generated source; the rest become output options, and
  // the path goes last. The bytes are read back so that a part of them can be cut off.
  const auto made = [this](const std::string& name, std::vector<std::string> args) {
    const auto path = dir_.path() / name;
    std::vector<std::string> all{"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i"};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back(path.string());
    auto run = vtest::run("/usr/bin/ffmpeg", all);
    EXPECT_TRUE(run.has_value() && run->exit_code == 0) << name << (run ? run->err : "");
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  const std::string six_seconds = "sine=frequency=440:duration=6";
  // Without the Xing header the file states no frame count. At 64 kbit/s a second takes about 8000
  // bytes, so a third of six seconds is two.
  const std::string plain_mp3 = made("plain.mp3", {six_seconds, "-write_xing", "0", "-b:a", "64k"});
  // Here the frame count stands at the front and survives the cut, still saying six seconds when a
  // quarter of the bytes decodes to 1.5.
  const std::string counted_mp3 = made("counted.mp3", {six_seconds, "-b:a", "64k"});
  // Noise compresses about evenly, so 40 percent of the bytes hold about 40 percent of the time,
  // or 2.4 seconds.
  const std::string flac =
      made("noise.flac", {"anoisesrc=amplitude=0.3:duration=6:sample_rate=44100", "-ac", "2", "-sample_fmt", "s16"});
  const auto share = [](const std::string& bytes, double part) {
    return bytes.substr(0, static_cast<size_t>(static_cast<double>(bytes.size()) * part));
  };
  struct Case {
    const char* name;
    std::string bytes;
    double seconds;
  } cases[] = {
      {"cut.mp3", share(plain_mp3, 1.0 / 3.0), 2.0},
      {"cut-counted.mp3", share(counted_mp3, 0.25), 1.5},
      {"cut.flac", share(flac, 0.4), 2.4},
      {"whole.flac", flac, 6.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto imported = import_bytes(c.name, c.bytes, Value::object());
    ASSERT_TRUE(imported) << imported.error().message;
    const double listed = imported->value("duration", 0.0);
    EXPECT_NEAR(listed, c.seconds, 0.25);
    const auto stored = stored_memo((*imported)["id"].get<std::string>());
    ASSERT_TRUE(stored);
    // Compared exactly: the memo returned and the memo stored must hold the same number.
    EXPECT_EQ(stored->value("duration", 0.0), listed);
    // Processing, a cloud service and a merge check the audio as strictly as this.
    auto audio = media_core::validate_recorder_audio(stored->value("source_path", std::string()), {}, nullptr);
    ASSERT_TRUE(audio) << audio.error().message;
    EXPECT_NEAR(audio->duration_seconds, listed, 0.001);
  }

  // However short, audio that decodes is a recording of its length.
  auto blip = import_bytes("blip.wav", make_wav(4480), Value::object());  // 0.28 s
  ASSERT_TRUE(blip) << blip.error().message;
  EXPECT_NEAR(blip->value("duration", 0.0), 0.28, 0.01);
}

// The summary is asked for and yet held, because reconstruction is switched on as well; the
// transcription is simply pending.
TEST_F(ImportMemo, RecorderImportWithReconstructionHoldsTheSummary) {
  auto memo = import_wav("rec.wav", R"({"recorder_device_id":"dev","recorder_auto_transcribe":true,
      "recorder_auto_summary":true,"recorder_reconstruction_enabled":true,"recorder_capture_qualification":{"v":2}})");
  ASSERT_TRUE(memo) << memo.error().message;
  EXPECT_EQ((*memo)["recorder_transcription_state"], "pending");
  EXPECT_EQ((*memo)["recorder_summary_state"], "held_for_reconstruction");
  EXPECT_EQ((*memo)["recorder_reconstruction"], vtest::json(R"({"state":"preparing","device_id":"dev"})"));
  EXPECT_EQ((*memo)["recorder_reconstruction_intent"]["policy_version"],
            "conversation-reconstruction-policy-v2");
  EXPECT_EQ((*memo)["recorder_capture_qualification"], vtest::json(R"({"v":2})"));
  EXPECT_FALSE((*memo).contains("auto_processing"));
}

// The second upload has another name and its own file; only its session key is changed to the
// first memo's id. The finish must then refuse rather than overwrite, which the unchanged
// source_name shows.
TEST_F(ImportMemo, ARecorderIdThatIsTakenIsRefusedAndTheMemoKept) {
  auto memo = import_wav("rec.wav", R"({"recorder_device_id":"dev"})");
  ASSERT_TRUE(memo);
  std::string wav = make_wav(1600);
  auto id = workspace::upload_begin(ctx(), "again.wav", wav.size());
  ASSERT_TRUE(workspace::upload_chunk(ctx(), *id, 0, bytes_of(wav)));
  {
    // Re-key the session under the taken id, as the recorder import does.
    auto locked = sessions_.lock();
    // A map key can change only while its node is out of the map. The session moves with the node,
    // and the block ends the lock before upload_finish needs the same table.
    auto node = locked->sessions.extract(*id);
    node.key() = (*memo)["id"].get<std::string>();
    locked->sessions.insert(std::move(node));
  }
  auto r = workspace::upload_finish(ctx(), (*memo)["id"].get<std::string>(),
                                    vtest::json(R"({"recorder_device_id":"dev"})"));
  EXPECT_EQ(r.error().message, workspace::kRecorderIdExists);
  EXPECT_EQ((*stored_memo((*memo)["id"]))["source_name"], "rec.wav");
}

TEST_F(ImportMemo, AFailedFinalFlushIsReportedAndNothingIsWritten) {
  std::string wav = make_wav(1600);
  auto id = workspace::upload_begin(ctx(), "rec.wav", wav.size());
  ASSERT_TRUE(workspace::upload_chunk(ctx(), *id, 0, bytes_of(wav)));
  // The fault holds until the end of the test, so the flush in upload_finish fails with EIO, whose
  // text follows the fixed prefix.
  core::fault::Scoped fault("import.final_flush", EIO);
  auto r = workspace::upload_finish(ctx(), *id, vtest::json(R"({"recorder_device_id":"dev"})"));
  EXPECT_EQ(r.error().message, std::string(workspace::kFinalFlushFailed) + core::os_error_text(EIO));
  EXPECT_FALSE(stored_memo(*id));
  EXPECT_EQ(sessions_.size(), 1u);
}

class ImportMemoSubmission : public ImportMemo {
 protected:
  void tweak(workspace::ImportServices& s) override {
    // Captures the fixture, so queue_first is read at each submission and a test can switch it
    // between imports.
    s.submit_processing = [this](const std::string& id, const Value&) -> core::Result<Value> {
      if (queue_first) {
        with_writer([&](storage::Connection& c) {
          auto m = storage::load_memo(c, id);
          // One dereference opens the result, the other the optional: the memo must already be
          // stored when it is submitted.
          Value memo = **m;
          memo["status"] = "queued";
          return storage::save_memo(c, memo);
        });
      }
      return core::fail("Processing is not available");
    };
  }
  bool queue_first = false;
};

// Both submissions fail in the same way. The first memo was left alone, so the failure is written
// to it as a warning; the second was queued by the hook just before the failure, so it counts as
// busy and its warning stays empty.
TEST_F(ImportMemoSubmission, AFailedSubmissionBecomesAWarningUnlessTheMemoIsBusy) {
  auto warned = import_wav("a.wav", R"({"process":true})");
  ASSERT_TRUE(warned) << warned.error().message;
  EXPECT_EQ((*warned)["warning"], "Processing is not available");
  EXPECT_EQ((*stored_memo((*warned)["id"]))["warning"], "Processing is not available");
  queue_first = true;
  auto busy = import_wav("b.wav", R"({"process":true})");
  ASSERT_TRUE(busy);
  EXPECT_EQ((*busy)["warning"], "");
  EXPECT_EQ((*busy)["status"], "queued");
}

}  // namespace
}  // namespace import_test
