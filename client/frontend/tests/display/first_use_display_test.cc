// What a new user meets in the real GtkShell under a private Xvfb at the minimum window size, light
// and dark, in English, Russian and Chinese: new notes over hand-edited ones are asked first, a
// full disk and an unreachable cloud service are said in words, the Speakers card says what works
// without speaker models and its merge list is whole, import failures stay in sight, lines on
// screen follow a switch of the interface language, and the file dialogs offer only what is done,
// in the interface language.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "core/fs.h"
#include "core/json.h"
#include "core/wav_reader.h"
#include "first_use_walks.h"
#include "summaries/summary_store.h"
#include "testing/display_test.h"
#include "testing/temp_dir.h"
#include "workspace/workspace.h"
#include "workspace_database/record_store.h"
#include "workspace_database/writer.h"

namespace {

using Json = core::json::Value;

bool holds(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

class FirstUseViews : public vtest::DisplayTest {
 protected:
  static Json transcript(bool two_speakers) {
    Json segments = Json::array();
    const char* lines[] = {"Good morning, let us start with the budget.", "The hardware order is late, so the launch moves to May."};
    for (int i = 0; i < 2; ++i)
      segments.push_back({{"id", i}, {"start", i * 4.0}, {"end", i * 4.0 + 3.5}, {"text", lines[i]},
                          {"speaker", two_speakers ? (i ? "SPEAKER_01" : "SPEAKER_00") : ""}});
    return segments;
  }

  // The recordings the walks open.
  static void store_workspace(const std::filesystem::path& dir) {
    auto ws = workspace::Workspace::open(dir);
    ASSERT_TRUE(ws) << ws.error().message();
    auto guard = workspace_database::lock_writer_checked(ws->writer());
    ASSERT_TRUE(guard);
    auto& conn = guard->connection();
    ASSERT_TRUE(summaries::ensure_summary_tables(conn));
    auto memo = [](const char* id, const char* title, int day) {
      return Json{{"id", id}, {"title", title}, {"status", "ready"}, {"duration", 8.0}, {"asr_complete", true},
                  {"created_at", "2024-05-0" + std::to_string(day) + "T10:00:00+00:00"}, {"segments", transcript(false)}};
    };
    Json edited = memo(first_use::kEditedNotes, "Edited notes", 1);
    ASSERT_TRUE(workspace_database::save_record(conn, "memo", edited));
    ASSERT_TRUE(summaries::store_generated_summary(conn, edited,
                                                   Json{{"id", "notes-edited"}, {"title", "Plan"}, {"markdown", "## Plan\n\nThe launch moves to May.\n"}}));
    // The person's own edit, as the notes editor saves it.
    auto stored = summaries::load_summary(conn, first_use::kEditedNotes, "notes-edited");
    ASSERT_TRUE(stored) << stored.error().message;
    Json doc = *stored;
    doc["markdown"] = "## Plan\n\nThe launch moves to May; Ana books the venue.\n";
    doc["edited"] = true;
    doc["provenance"] = Json{{"user_edited", true}};
    doc["revision"] = 2;
    ASSERT_TRUE(summaries::update_summary_payload(conn, doc));
    Json plain = memo(first_use::kPlainNotes, "Program notes", 2);
    ASSERT_TRUE(workspace_database::save_record(conn, "memo", plain));
    ASSERT_TRUE(summaries::store_generated_summary(conn, plain,
                                                   Json{{"id", "notes-plain"}, {"title", "Plan"}, {"markdown", "## Plan\n\nThe launch moves to May.\n"}}));
    // The job that met a full disk while the media library converted the audio, as it stored it.
    Json disk{{"id", first_use::kDiskFull}, {"title", "Board call"}, {"status", "failed"}, {"duration", 8.0},
              {"created_at", "2024-05-03T10:00:00+00:00"}, {"step", "Processing failed"},
              {"error", "extract_audio_wav: audio conversion failed: Input/output error"},
              {"generation", {{"phase", "failed"}}}};
    ASSERT_TRUE(workspace_database::save_record(conn, "memo", disk));
    // The same failure as the program settles it now: the reason stored as the media library gave
    // it, and the speaker step that never ran left waiting as it stood.
    const std::string full = "audio extraction failed: extract_audio_wav: cannot write audio output: No space left on device (os error 28)";
    Json settled{{"id", first_use::kDiskFullSettled}, {"title", "Budget call"}, {"status", "failed"}, {"duration", 8.0},
                 {"created_at", "2024-05-06T10:00:00+00:00"}, {"step", "Processing failed"}, {"error", full},
                 {"generation", {{"phase", "failed"}}},
                 {"speaker_diarization", {{"state", "pending"}, {"stage", "identifying_speakers"}}}};
    ASSERT_TRUE(workspace_database::save_record(conn, "memo", settled));
    // Processing as the media library failed it: audio no decoder takes (a header claiming 65535
    // channels), and a recording whose capture stopped before any audio was written.
    for (const auto& [id, title, error] : {std::tuple{first_use::kUndecodable, "Many channels", "audio extraction failed: -6"},
                                           std::tuple{first_use::kNoAudio, "Quick note", "audio extraction failed: -10"}}) {
      Json failed{{"id", id}, {"title", title}, {"status", "failed"}, {"duration", 0.0},
                  {"created_at", "2024-05-07T10:00:00+00:00"}, {"step", "Processing failed"}, {"error", error},
                  {"generation", {{"phase", "failed"}}}};
      ASSERT_TRUE(workspace_database::save_record(conn, "memo", failed));
    }
    Json call = memo(first_use::kPersonalData, "Call with Maria", 8);
    call["segments"] = Json::array({Json{{"id", 0}, {"start", 0.0}, {"end", 3.0}, {"text", "Call me at +1 415 555 0132 on Friday."}, {"speaker", ""}},
                                    Json{{"id", 1}, {"start", 4.0}, {"end", 7.0}, {"text", "Or write to maria.lopez@example.com."}, {"speaker", ""}}});
    ASSERT_TRUE(workspace_database::save_record(conn, "memo", call));
    // Notes the person edited, written from revision 2; the recording was transcribed again since.
    Json kept = memo(first_use::kKeptNotes, "Retranscribed call", 7);
    kept["revision"] = 2;
    ASSERT_TRUE(workspace_database::save_record(conn, "memo", kept));
    ASSERT_TRUE(summaries::store_generated_summary(conn, kept,
                                                   Json{{"id", "notes-kept"}, {"title", "Plan"}, {"markdown", "## Plan\n\nThe launch moves to May.\n"}}));
    auto kept_notes = summaries::load_summary(conn, first_use::kKeptNotes, "notes-kept");
    ASSERT_TRUE(kept_notes) << kept_notes.error().message;
    Json kept_doc = *kept_notes;
    kept_doc["markdown"] = "## Plan\n\nThe launch moves to May; Ana books the venue.\n";
    kept_doc["edited"] = true;
    kept_doc["provenance"] = Json{{"user_edited", true}};
    kept_doc["revision"] = 2;
    ASSERT_TRUE(summaries::update_summary_payload(conn, kept_doc));
    kept["revision"] = 3;
    ASSERT_TRUE(workspace_database::save_record(conn, "memo", kept));
    // Notes nobody edited, written from revision 2; a line was corrected by hand since.
    Json earlier = memo(first_use::kEarlierNotes, "Corrected call", 8);
    earlier["revision"] = 2;
    ASSERT_TRUE(workspace_database::save_record(conn, "memo", earlier));
    ASSERT_TRUE(summaries::store_generated_summary(conn, earlier,
                                                   Json{{"id", "notes-earlier"}, {"title", "Plan"}, {"markdown", "## Plan\n\nThe launch moves to May.\n"}}));
    earlier["segments"][1]["text"] = "The hardware order is late, so the launch moves to June.";
    earlier["segments"][1]["edited"] = true;
    earlier["revision"] = 3;
    ASSERT_TRUE(workspace_database::save_record(conn, "memo", earlier));
    // Transcribed, its automatic notes waiting for the permission to send the transcript.
    Json waiting = memo(first_use::kNotesPermission, "Waiting for permission", 9);
    waiting["auto_processing"] = Json{{"summary", "waiting-cloud-authorization"}};
    ASSERT_TRUE(workspace_database::save_record(conn, "memo", waiting));
    // A recording with two seconds of audio, for a speech model's check.
    const std::filesystem::path audio_folder = dir / "uploads" / first_use::kWithAudio;
    std::filesystem::create_directories(audio_folder);
    std::vector<int16_t> samples(16000 * 2);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>((i * 37) % 4000 - 2000);
    ASSERT_TRUE(core::fs::atomic_replace(audio_folder / "call.wav", core::pcm16_wav_bytes(16000, 1, samples)));
    Json audio = memo(first_use::kWithAudio, "Call with audio", 8);
    audio["source_path"] = (audio_folder / "call.wav").string();
    audio["source_name"] = "call.wav";
    ASSERT_TRUE(workspace_database::save_record(conn, "memo", audio));
    Json unavailable = memo(first_use::kNoSpeakerModels, "Team sync", 4);
    unavailable["speaker_diarization"] = Json{{"state", "not_applicable"}, {"reason", "speakers_unavailable"}};
    ASSERT_TRUE(workspace_database::save_record(conn, "memo", unavailable));
    Json two = memo(first_use::kTwoSpeakers, "Interview", 5);
    two["segments"] = transcript(true);
    two["speaker_diarization"] = Json{{"state", "complete"}};
    ASSERT_TRUE(workspace_database::save_record(conn, "memo", two));
  }

  // The walk `name` over the recordings above, at the minimum window size; its shots kept with the
  // theme and language before their names.
  // `page_lang` is the language of the environment the program starts in, when it is not `lang`.
  Json walk(const char* name, const char* theme, const char* lang, std::initializer_list<const char*> shots,
            const std::vector<std::string>& env = {}, const char* page_lang = nullptr) {
    vtest::TempDir data;
    store_workspace(data.path());
    // Each run saves into a folder of its own making.
    std::error_code ec;
    std::filesystem::remove_all(out_.path() / "exports", ec);
    if (HasFatalFailure()) return Json{{"error", "the workspace could not be filled"}};
    vtest::ProbeOptions options = page_options(page_lang ? page_lang : lang);
    options.env.insert(options.env.end(), env.begin(), env.end());
    auto probe = run_probe("frontend_views_probe", {data.path().string(), out_.path().string(), "900", "640", theme, "walk", name}, options);
    if (!probe) return Json{{"error", probe.error().message}};
    for (const char* shot : shots) keep_shot_as(shot, std::string("900x640-") + theme + "-" + lang + "-" + shot + ".png");
    return probe->report;
  }
};

TEST_F(FirstUseViews, WritingNotesOverHandEditedNotesAsksFirst) {
  struct Run {
    const char* theme;
    const char* lang;
    std::string question;
  };
  const Run runs[] = {{"light", "en", "New notes will take the place of the notes you edited"},
                      {"dark", "ru", "Новые заметки займут место заметок, которые вы правили"},
                      {"light", "zh", "新笔记将取代您编辑过的笔记"}};
  for (const Run& run : runs) {
    SCOPED_TRACE(std::string(run.theme) + " " + run.lang);
    const Json r = walk("notes-ask", run.theme, run.lang, {"notes-ask"});
    ASSERT_FALSE(r.contains("error")) << r.dump();
    ASSERT_TRUE(r.value("opened", false)) << r.dump();
    ASSERT_TRUE(r.value("asked", false)) << r.dump();
    EXPECT_TRUE(holds(r.value("question", std::string()), run.question)) << r.dump();
    // Cancelled: nothing was asked of the program and the edited notes stay on screen.
    EXPECT_FALSE(r.value("dialog_after_cancel", true));
    EXPECT_EQ(r.value("processing_after_cancel", std::string("?")), "") << r.dump();
    EXPECT_TRUE(holds(r.value("notes_after", std::string()), "Ana books the venue")) << r.dump();
    // Notes the program wrote itself are written again without a question.
    EXPECT_TRUE(r.value("plain_opened", false)) << r.dump();
    EXPECT_FALSE(r.value("plain_asked", true)) << r.dump();
    EXPECT_GE(r["pixels"]["notes-ask"].value("colours", 0), 16) << r["pixels"].dump();
  }
}

TEST_F(FirstUseViews, ProcessingThatMetAFullDiskSaysSoInWords) {
  struct Run {
    const char* theme;
    const char* lang;
    std::string sentence;
  };
  const Run runs[] = {{"light", "en", "the disk is full or cannot be written"},
                      {"dark", "ru", "диск заполнен или на него нельзя записать"},
                      {"dark", "zh", "磁盘已满或无法写入"}};
  for (const Run& run : runs) {
    SCOPED_TRACE(std::string(run.theme) + " " + run.lang);
    const Json r = walk("disk-full", run.theme, run.lang, {"disk-full"});
    ASSERT_FALSE(r.contains("error")) << r.dump();
    ASSERT_TRUE(r.value("opened", false)) << r.dump();
    const std::string said = r.value("processing", std::string());
    EXPECT_TRUE(holds(said, run.sentence)) << said;
    for (const char* internal : {"extract_audio_wav", "Input/output", "conversion failed"}) EXPECT_FALSE(holds(said, internal)) << said;
    EXPECT_EQ(r.value("problems", Json::array()), Json::array()) << r.dump();
  }
}

// Processing that failed on audio the media library cannot decode, or on a recording that holds no
// audio: the panel says what the recording is in words, and no code of the library shows.
TEST_F(FirstUseViews, AudioThatCannotBeDecodedOrIsMissingIsSaidInWords) {
  struct Run {
    const char* theme;
    const char* lang;
    std::string undecodable;
    std::string empty;
  };
  const Run runs[] = {{"light", "en", "cannot be decoded here", "holds no audio"},
                      {"dark", "ru", "здесь нельзя декодировать", "нет звука"},
                      {"light", "zh", "无法解码", "没有音频"}};
  for (const Run& run : runs) {
    SCOPED_TRACE(std::string(run.theme) + " " + run.lang);
    const Json r = walk("undecodable", run.theme, run.lang, {"audio-undecodable", "audio-empty"});
    ASSERT_FALSE(r.contains("error")) << r.dump();
    ASSERT_TRUE(r.value("undecodable_opened", false)) << r.dump();
    ASSERT_TRUE(r.value("empty_opened", false)) << r.dump();
    const std::string undecodable = r.value("undecodable", std::string());
    const std::string empty = r.value("empty", std::string());
    EXPECT_TRUE(holds(undecodable, run.undecodable)) << undecodable;
    EXPECT_TRUE(holds(empty, run.empty)) << empty;
    for (const std::string& said : {undecodable, empty})
      for (const char* internal : {"-6", "-10", "audio extraction", "failed:"}) EXPECT_FALSE(holds(said, internal)) << said;
    EXPECT_EQ(r.value("undecodable_problems", Json::array()), Json::array()) << r.dump();
    EXPECT_EQ(r.value("empty_problems", Json::array()), Json::array()) << r.dump();
  }
}

// A person who types another number over a "[redacted]" of the edited copy is told the copy still
// shows personal data; doing what that says (check again, save the choice, preview again) works:
// the check lists the number, and kept, the copy previews with it and without the hidden values.
TEST_F(FirstUseViews, ANumberAnEditAddsIsOfferedByTheNextCheckAndKeptItPreviews) {
  const std::tuple<const char*, const char*, const char*> runs[] = {{"light", "en", "still shows personal data"},
                                                                    {"dark", "ru", "остались личные данные"}};
  for (const auto& [theme, lang, refusal] : runs) {
    SCOPED_TRACE(std::string(theme) + " " + lang);
    const Json r = walk("edit-adds-number", theme, lang, {"edit-adds-number-refused", "edit-adds-number-kept"});
    ASSERT_FALSE(r.contains("error")) << r.dump();
    ASSERT_TRUE(r.value("opened", false)) << r.dump();
    ASSERT_TRUE(r.value("typed", false)) << r.dump();
    const Json first = r.value("first_check", Json::array());
    EXPECT_EQ(std::count(first.begin(), first.end(), Json("415 555 0199")), 0) << r.dump();
    EXPECT_FALSE(r["refused"].value("shown", true)) << r.dump();
    EXPECT_TRUE(holds(r["refused"].value("said", std::string()), refusal)) << r.dump();
    const Json second = r.value("second_check", Json::array());
    EXPECT_EQ(std::count(second.begin(), second.end(), Json("415 555 0199")), 1) << r.dump();
    EXPECT_TRUE(r.value("added_ticked", false)) << r.dump();
    ASSERT_TRUE(r["kept"].value("shown", false)) << r.dump();
    const std::string copy = r["kept"].value("text", std::string());
    EXPECT_TRUE(holds(copy, "415 555 0199")) << copy;
    for (const char* hidden : {"555 0132", "maria.lopez@example.com"}) EXPECT_FALSE(holds(copy, hidden)) << copy;
  }
}

// A full disk during the audio's conversion, as the program settles it: the processing panel says
// the disk is full and the Speakers card says what became of the speaker step, never that speakers
// are still being identified.
TEST_F(FirstUseViews, AFullDiskSettledByTheProgramSaysTheDiskAndTheSpeakerStepInWords) {
  struct Run {
    const char* theme;
    const char* lang;
    std::string sentence;
    std::string speakers;
    std::string running;
  };
  const Run runs[] = {
      {"light", "en", "the disk is full or cannot be written",
       "Speakers were not identified: the processing stopped before that step", "Identifying speakers"},
      {"dark", "ru", "диск заполнен или на него нельзя записать",
       "Говорящие не определены: обработка остановилась раньше этого шага", "Определение говорящих"},
      {"dark", "zh", "磁盘已满或无法写入", "未识别说话人：处理在这一步之前已停止", "正在识别说话人"}};
  for (const Run& run : runs) {
    SCOPED_TRACE(std::string(run.theme) + " " + run.lang);
    const Json r = walk("disk-full", run.theme, run.lang, {"disk-full-settled"});
    ASSERT_FALSE(r.contains("error")) << r.dump();
    ASSERT_TRUE(r.value("settled_opened", false)) << r.dump();
    const std::string said = r.value("settled_processing", std::string());
    EXPECT_TRUE(holds(said, run.sentence)) << said;
    for (const char* internal : {"extract_audio_wav", "os error", "No space left"}) EXPECT_FALSE(holds(said, internal)) << said;
    const std::string speakers = r.value("settled_speakers", std::string());
    EXPECT_TRUE(holds(speakers, run.speakers)) << speakers;
    EXPECT_FALSE(holds(speakers, run.running)) << speakers;
    EXPECT_EQ(r.value("settled_problems", Json::array()), Json::array()) << r.dump();
  }
}

// Notes the person edited that "Transcribe again" left in place (automatic notes do not replace
// them): the processing panel says they were kept and how to make new ones; notes made from the
// current transcript say nothing of the kind.
TEST_F(FirstUseViews, EditedNotesANewTranscriptLeftInPlaceAreSaidToBeKept) {
  struct Run {
    const char* theme;
    const char* lang;
    std::string kept;
  };
  const Run runs[] = {{"light", "en", "The notes you edited were kept."},
                      {"dark", "ru", "Заметки, которые вы правили, сохранены."},
                      {"light", "zh", "已保留您编辑过的笔记。"}};
  for (const Run& run : runs) {
    SCOPED_TRACE(std::string(run.theme) + " " + run.lang);
    const Json r = walk("notes-kept", run.theme, run.lang, {"notes-kept"});
    ASSERT_FALSE(r.contains("error")) << r.dump();
    ASSERT_TRUE(r.value("opened", false)) << r.dump();
    EXPECT_TRUE(holds(r.value("kept", std::string()), run.kept)) << r.dump();
    EXPECT_TRUE(holds(r.value("notes", std::string()), "Ana books the venue")) << r.dump();
    EXPECT_TRUE(r.value("plain_opened", false)) << r.dump();
    EXPECT_EQ(r.value("plain_kept", std::string("?")), "") << r.dump();
    EXPECT_EQ(r.value("problems", Json::array()), Json::array()) << r.dump();
  }
}

// Notes nobody edited, written before a line was corrected by hand, say that they came from an
// earlier transcript; "Transcribe again" says the corrected line goes; the library badges a
// recording whose notes wait for the permission to send its transcript.
TEST_F(FirstUseViews, NotesFromAnEarlierTranscriptCorrectedLinesAndNotesWaitingForPermissionAreSaid) {
  struct Run {
    const char* theme;
    const char* lang;
    std::string earlier;
    std::string question;
    std::string badge;
  };
  const Run runs[] = {
      {"light", "en", "These notes were written from an earlier version of the transcript.",
       "The line you corrected by hand is not kept", "Notes wait for your permission"},
      {"dark", "en", "These notes were written from an earlier version of the transcript.",
       "The line you corrected by hand is not kept", "Notes wait for your permission"},
      {"dark", "ru", "Эти заметки написаны по прежней версии расшифровки", "1 строка, которую вы исправили вручную, не сохранится",
       "Заметки ждут вашего разрешения"},
      {"light", "zh", "这些笔记是根据之前版本的转写稿撰写的", "您手动更正过的 1 行不会保留", "笔记正在等待您的许可"}};
  for (const Run& run : runs) {
    SCOPED_TRACE(std::string(run.theme) + " " + run.lang);
    const Json r = walk("provenance", run.theme, run.lang, {"notes-earlier", "transcribe-again-asked", "library-notes-permission"});
    ASSERT_FALSE(r.contains("error")) << r.dump();
    ASSERT_TRUE(r.value("opened", false)) << r.dump();
    EXPECT_TRUE(holds(r.value("earlier", std::string()), run.earlier)) << r.dump();
    ASSERT_TRUE(r.value("asked", false)) << r.dump();
    EXPECT_TRUE(holds(r.value("question", std::string()), run.question)) << r.dump();
    EXPECT_TRUE(r.value("closed", false)) << r.dump();
    ASSERT_TRUE(r.value("listed", false)) << r.dump();
    EXPECT_EQ(r.value("badge", std::string()), run.badge) << r.dump();
    EXPECT_EQ(r.value("problems", Json::array()), Json::array()) << r.dump();
    EXPECT_EQ(r.value("library_problems", Json::array()), Json::array()) << r.dump();
  }
}

TEST_F(FirstUseViews, TheSpeakersCardSaysWhatWorksWithoutSpeakerModelsAndItsMergeListIsWhole) {
  struct Run {
    const char* theme;
    const char* lang;
    std::string says;
    std::string not_said;  // the update no version offers
  };
  const Run runs[] = {{"light", "en", "this build carries no verified speaker models", "update Vesperlyn"},
                      {"dark", "ru", "в этой сборке нет проверенных моделей говорящих", "обновите Vesperlyn"},
                      {"light", "zh", "此版本没有经过验证的说话人模型", "更新到"}};
  for (const Run& run : runs) {
    SCOPED_TRACE(std::string(run.theme) + " " + run.lang);
    const Json r = walk("speakers", run.theme, run.lang, {"speakers-unavailable", "speakers-merge"});
    ASSERT_FALSE(r.contains("error")) << r.dump();
    ASSERT_TRUE(r.value("opened", false) && r.value("merge_opened", false)) << r.dump();
    const std::string card = r.value("unavailable", std::string());
    EXPECT_TRUE(holds(card, run.says)) << card;
    EXPECT_FALSE(holds(card, run.not_said)) << card;
    const Json& merge = r["merge"];
    ASSERT_EQ(merge.size(), 2u) << r.dump();
    for (const Json& m : merge) EXPECT_FALSE(m.value("cut", true)) << m.dump();
  }
}

TEST_F(FirstUseViews, ACheckOfAServiceThatCannotBeReachedSaysSoAndTheSavedLineFollowsTheLanguage) {
  struct Run {
    const char* theme;
    const char* lang;
    std::string state;
    std::string saved;        // the connection's line as it was said
    std::string saved_after;  // and after the switch to the other language
  };
  const Run runs[] = {{"light", "en", "The service could not be reached at http://127.0.0.1:", "Connection saved.", "Подключение сохранено."},
                      {"dark", "ru", "Сервис по адресу http://127.0.0.1:", "Подключение сохранено.", "连接已保存。"}};
  for (const Run& run : runs) {
    SCOPED_TRACE(std::string(run.theme) + " " + run.lang);
    const Json r = walk("cloud-unreachable", run.theme, run.lang, {"cloud-unreachable"});
    ASSERT_FALSE(r.contains("error")) << r.dump();
    for (const char* step : {"settings_shown", "connection_added", "model_added", "checked", "switched"})
      ASSERT_TRUE(r.value(step, false)) << step << ": " << r.dump();
    const std::string state = r.value("state", std::string());
    EXPECT_TRUE(holds(state, run.state)) << state;
    EXPECT_FALSE(holds(state, "write notes")) << state;
    EXPECT_EQ(r.value("saved_line", std::string()), run.saved) << r.dump();
    EXPECT_EQ(r.value("saved_line_after", std::string()), run.saved_after) << r.dump();
    EXPECT_EQ(r.value("problems", Json::array()), Json::array()) << r.dump();
  }
}

TEST_F(FirstUseViews, AnImportFailureStaysInSightAndTheLinesFollowALanguageSwitch) {
  struct Run {
    const char* theme;
    const char* lang;
    const char* other;
    std::string failed_after;  // the failure's line in the other language
    std::string done_after;    // a file that went in, in the other language
  };
  const Run runs[] = {{"light", "en", "ru", "Не удалось импортировать minutes.txt", "Импортировано: take1.wav"},
                      {"dark", "zh", "en", "Could not import minutes.txt", "Imported take1.wav"}};
  for (const Run& run : runs) {
    SCOPED_TRACE(std::string(run.theme) + " " + run.lang);
    const Json r = walk("import-lines", run.theme, run.lang, {"import-lines", "import-lines-switched"},
                        {std::string("VESPERLYN_WALK_OTHER_LANGUAGE=") + (std::string(run.other) == "zh" ? "zh-CN" : run.other)});
    ASSERT_FALSE(r.contains("error")) << r.dump();
    ASSERT_TRUE(r.value("settled", false)) << r.dump();
    const Json& lines = r["lines"];
    ASSERT_EQ(lines.size(), 6u) << r.dump();
    // The failure is the list's first line, in sight without scrolling; the list shows its scroll bar.
    EXPECT_EQ(lines[0].value("state", std::string()), "error") << r.dump();
    EXPECT_TRUE(lines[0].value("in_sight", false)) << r.dump();
    ASSERT_TRUE(r.value("overflows", false)) << r.dump();
    EXPECT_GT(r.value("scroll_bar_width", 0), 0) << r.dump();
    ASSERT_TRUE(r.value("switched", false)) << r.dump();
    std::string after;
    for (const Json& line : r["lines_after"]) after += line.get<std::string>() + "\n";
    EXPECT_TRUE(holds(after, run.failed_after)) << after;
    EXPECT_TRUE(holds(after, run.done_after)) << after;
  }
}

TEST_F(FirstUseViews, TheFileDialogsOfferOnlyWhatIsDoneInTheInterfaceLanguage) {
  struct Run {
    const char* theme;
    const char* lang;
    std::vector<std::string> save_buttons;
    std::string taken;  // what the dialog says of the taken name
    std::string chooser_title;
    std::vector<std::string> open_buttons;
    std::vector<std::string> env;
  };
  const Run runs[] = {
      {"light", "en", {"_Cancel", "_Save"}, "already exists here. Choose another name.", "Choose Files", {"_Cancel", "_Open"}, {}},
      {"dark", "zh", {"取消(_C)", "保存(_S)"}, "这里已有名为", "选择文件", {"取消(_C)", "打开(_O)"}, {}},
      // Russian asked for by the language list alone, under a message locale the toolkit does not translate.
      {"light", "ru", {"_Отмена", "_Сохранить"}, "здесь уже есть. Выберите другое имя.", "Выберите файлы", {"_Отмена", "_Открыть"},
       {"LANGUAGE=ru", "LANG=C.UTF-8"}},
      // Started in English under LANG=C.UTF-8, the page switched to Chinese: the toolkit's own labels follow at once.
      {"dark", "zh", {"取消(_C)", "保存(_S)"}, "这里已有名为", "选择文件", {"取消(_C)", "打开(_O)"},
       {"LANG=C.UTF-8", "VESPERLYN_WALK_OTHER_LANGUAGE=zh-CN"}},
  };
  for (const Run& run : runs) {
    SCOPED_TRACE(std::string(run.theme) + " " + run.lang);
    const Json r = walk("dialogs", run.theme, run.lang, {"dialogs-export", "dialogs-save", "dialogs-taken"}, run.env,
                        run.env.empty() ? nullptr : "en");
    ASSERT_FALSE(r.contains("error")) << r.dump();
    ASSERT_TRUE(r.value("opened", false) && r.value("exported", false)) << r.dump();
    const Json& seen = r.value("dialogs", Json::array());
    const Json* save = nullptr;
    const Json* said = nullptr;
    const Json* open = nullptr;
    for (const Json& d : seen) {
      const std::string kind = d.value("kind", std::string());
      if (kind == "save" && !save) save = &d;
      if (kind == "message" && !said) said = &d;
      if (kind == "open" && !open) open = &d;
    }
    ASSERT_TRUE(save && said && open) << r.dump();
    EXPECT_EQ(save->value("buttons", Json::array()), Json(run.save_buttons)) << save->dump();
    // The taken name is said, and nothing offers to replace the file.
    EXPECT_TRUE(holds(said->value("text", std::string()), run.taken)) << said->dump();
    EXPECT_FALSE(holds(said->dump(), "eplace")) << said->dump();
    EXPECT_EQ(said->value("buttons", Json::array()).size(), 1u) << said->dump();
    // The other name was saved; the file of the proposed name is left as it was.
    EXPECT_FALSE(holds(r.value("export_result", std::string()), "already exists")) << r.dump();
    EXPECT_TRUE(holds(r.value("export_result", std::string()), "second take.txt")) << r.dump();
    auto kept = core::fs::read_file(out_.path() / "exports" / save->value("name", std::string()));
    ASSERT_TRUE(kept) << save->dump();
    EXPECT_EQ(*kept, "kept\n");
    EXPECT_TRUE(r.value("chooser_answered", false)) << r.dump();
    EXPECT_EQ(open->value("title", std::string()), run.chooser_title) << open->dump();
    EXPECT_EQ(open->value("buttons", Json::array()), Json(run.open_buttons)) << open->dump();
    // The toolkit's own places in the chooser speak the language the page was switched to.
    if (std::find(run.env.begin(), run.env.end(), "VESPERLYN_WALK_OTHER_LANGUAGE=zh-CN") != run.env.end()) {
      const std::string labels = open->value("labels", Json::array()).dump();
      EXPECT_TRUE(holds(labels, "其他位置")) << labels;
      EXPECT_FALSE(holds(labels, "Other Locations")) << labels;
    }
  }
}

// A cloud speech model whose address answers nothing is checked on a recording: the verdict says
// the service could not be reached there, as a chat model's check does, and says nothing of a
// transmission or billing, in English, Russian and Chinese.
TEST_F(FirstUseViews, ASpeechModelCheckWhereNothingAnswersSaysTheServiceCouldNotBeReached) {
  struct Run {
    const char* theme;
    const char* lang;
    std::string verdict;
    std::vector<std::string> absent;
    std::string switched;  // the verdict after the switch to the other language
  };
  const Run runs[] = {{"light", "en", "The service could not be reached at http://127.0.0.1:", {"billing", "did not pass", "transmission"},
                       "Сервис по адресу http://127.0.0.1:"},
                      {"dark", "ru", "Сервис по адресу http://127.0.0.1:", {"оплачен", "не прошла", "отправлен"}, "无法连接到 http://127.0.0.1:"},
                      {"light", "zh", "无法连接到 http://127.0.0.1:", {"计费", "没有通过", "已经发送"}, "Сервис по адресу http://127.0.0.1:"}};
  for (const Run& run : runs) {
    SCOPED_TRACE(std::string(run.theme) + " " + run.lang);
    const Json r = walk("speech-unreachable", run.theme, run.lang, {"speech-unreachable", "speech-unreachable-switched"});
    ASSERT_FALSE(r.contains("error")) << r.dump();
    for (const char* step : {"settings_shown", "connection_added", "model_added", "previewed", "checked", "redrawn", "switched",
                             "redrawn_switched"})
      ASSERT_TRUE(r.value(step, false)) << step << ": " << r.dump();
    const std::string verdict = r.value("verdict", std::string());
    EXPECT_TRUE(holds(verdict, run.verdict)) << verdict;
    for (const auto& word : run.absent) EXPECT_FALSE(holds(verdict, word)) << verdict;
    EXPECT_EQ(r.value("problems", Json::array()), Json::array()) << r.dump();
    // Drawn anew, the model's line still says why its check did not pass, in the language now shown.
    EXPECT_EQ(r.value("verdict_back", std::string()), verdict) << r.dump();
    const std::string switched = r.value("verdict_switched", std::string());
    EXPECT_TRUE(holds(switched, run.switched)) << switched;
    EXPECT_EQ(r.value("problems_switched", Json::array()), Json::array()) << r.dump();
  }
}

}  // namespace
