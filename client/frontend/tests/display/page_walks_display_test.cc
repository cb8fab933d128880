// The page's smaller ways in the real GtkShell under a private Xvfb at the minimum window size,
// light and dark, in English, Russian and Chinese: a view opened from the sidebar opens at its top,
// the recording's header names its language, the ways on of waiting work stand on one line, the
// audio copy is offered beside the text exports and saved byte for byte, and Play plays the
// recording's audio as the program serves it.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/fs.h"
#include "core/json.h"
#include "core/wav_reader.h"
#include "page_walks.h"
#include "result_backup/result_backup.h"
#include "summaries/summary_store.h"
#include "testing/display_test.h"
#include "testing/temp_dir.h"
#include "translation/records.h"
#include "translation/source.h"
#include "workspace/open_steps.h"
#include "workspace/workspace.h"
#include "workspace_database/record_store.h"
#include "workspace_database/writer.h"

namespace {

using Json = core::json::Value;

class PageWalks : public vtest::DisplayTest {
 protected:
  static Json lines(int count) {
    Json segments = Json::array();
    for (int i = 0; i < count; ++i)
      segments.push_back({{"id", i}, {"start", i * 0.5}, {"end", i * 0.5 + 0.4},
                          {"text", "Line " + std::to_string(i + 1) + " of the review, about the launch and its budget."},
                          {"speaker", "SPEAKER_00"}});
    return segments;
  }

  // The recordings of the walk; the long one's audio as the recorder writes it (48 kHz mono WAV).
  static void store_workspace(const std::filesystem::path& dir, std::string& audio_bytes) {
    auto ws = workspace::Workspace::open(dir);
    ASSERT_TRUE(ws) << ws.error().message();
    auto guard = workspace_database::lock_writer_checked(ws->writer());
    ASSERT_TRUE(guard);
    auto& conn = guard->connection();
    const std::filesystem::path folder = dir / "uploads" / page_walks::kLong;
    std::filesystem::create_directories(folder);
    std::vector<int16_t> samples(48000 * 20);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>((i * 59) % 6000 - 3000);
    audio_bytes = core::pcm16_wav_bytes(48000, 1, samples);
    ASSERT_TRUE(core::fs::atomic_replace(folder / "recording.wav", audio_bytes));
    Json long_one{{"id", page_walks::kLong}, {"title", "Launch review"}, {"status", "ready"}, {"duration", 20.0},
                  {"asr_complete", true}, {"created_at", "2024-05-01T10:00:00+00:00"}, {"segments", lines(40)},
                  {"language", "follow-interface"}, {"source_path", (folder / "recording.wav").string()},
                  {"source_name", "recording.wav"}};
    ASSERT_TRUE(workspace_database::save_record(conn, "memo", long_one));
    Json speech{{"id", page_walks::kWaitingSpeech}, {"title", "Waiting for a speech model"}, {"status", "ready"}, {"duration", 8.0},
                {"created_at", "2024-05-02T10:00:00+00:00"}, {"segments", Json::array()},
                {"auto_processing", {{"transcription", "waiting-model"}}}};
    ASSERT_TRUE(workspace_database::save_record(conn, "memo", speech));
    Json permission{{"id", page_walks::kWaitingPermission}, {"title", "Waiting for permission"}, {"status", "ready"},
                    {"duration", 8.0}, {"asr_complete", true}, {"created_at", "2024-05-03T10:00:00+00:00"},
                    {"segments", lines(2)}, {"auto_processing", {{"summary", "waiting-cloud-authorization"}}}};
    ASSERT_TRUE(workspace_database::save_record(conn, "memo", permission));
    store_tools(conn, (folder / "recording.wav").string());
    // The trace of the assistant's earlier answer, as its run left it.
    const std::filesystem::path traces = dir / "ask-ai-traces";
    std::filesystem::create_directories(traces);
    std::filesystem::permissions(traces, std::filesystem::perms::owner_all);
    const Json trace{{"status", "complete"}, {"elapsed_ms", 2400},
                     {"source_snapshot", Json::array({Json{{"memo_id", recording_tools_walk::kTools}}})},
                     {"steps", Json::array({Json{{"stage", "received"}, {"at_ms", 0}}, Json{{"stage", "retrieval"}, {"at_ms", 150}},
                                            Json{{"stage", "reading"}, {"at_ms", 400}}, Json{{"stage", "generating"}, {"at_ms", 900}}})}};
    ASSERT_TRUE(core::fs::atomic_replace(traces / (std::string(recording_tools_walk::kTraceRun) + ".json"), trace.dump(2)));
  }

  // The recording of the tools walk: two speakers, its notes, its English transcript's Chinese
  // translation, and the results of the transcription before this one.
  static void store_tools(storage::Connection& conn, const std::string& audio) {
    const auto line = [](int id, double start, const char* text, const char* speaker) {
      return Json{{"id", id}, {"start", start}, {"end", start + 2}, {"text", text}, {"speaker", speaker}};
    };
    Json memo{{"id", recording_tools_walk::kTools}, {"title", "Budget tools"}, {"status", "ready"}, {"duration", 20.0},
              {"asr_complete", true}, {"created_at", "2024-05-04T10:00:00+00:00"}, {"language", "en"}, {"revision", 2},
              {"source_path", audio}, {"source_name", "recording.wav"},
              {"speaker_names", Json{{"SPEAKER_00", "Ann"}}},
              {"segments", Json::array({line(0, 0, "Earlier words of the review.", "SPEAKER_00")})}};
    // The tables the program's own start makes, before the walk's program opens the workspace.
    ASSERT_TRUE(summaries::ensure_summary_tables(conn));
    ASSERT_TRUE(workspace::ensure_result_backup_table(conn));
    const auto kept = result_backup::capture_result_backup(conn, memo);
    ASSERT_TRUE(kept) << kept.error().message;
    memo["segments"] = Json::array({line(0, 0, "Hello there, the budget is late.", "SPEAKER_00"),
                                    line(1, 3, "We ship in May.", "SPEAKER_01"), line(2, 6, "Thanks, see you there.", "SPEAKER_00")});
    memo["revision"] = 3;
    ASSERT_TRUE(workspace_database::save_record(conn, "memo", memo));
    ASSERT_TRUE(summaries::store_generated_summary(
        conn, memo, Json{{"id", "tools-notes"}, {"title", "Notes"}, {"markdown", "## Decisions\n\n- Ship in May [S1]."}}));
    auto source = translation::transcript_translation_source(memo);
    ASSERT_TRUE(source) << source.error().message;
    const std::string id = translation::translation_record_id(recording_tools_walk::kTools, "zh");
    Json record = translation::new_translation_record(id, recording_tools_walk::kTools, "zh");
    record["status"] = "ready";
    record["error"] = "";
    record["manual_review_required"] = false;
    record["revision"] = 1;
    record["source_hash"] = translation::content_hash_without_revision(*source);
    // As a finished job leaves it: a save of the recording that keeps its transcript keeps it ready.
    record["requested_source_hash"] = record["source_hash"];
    record["segments"] = Json::array({Json{{"id", "0"}, {"source_text", "Hello there, the budget is late."}, {"text", "你好 there，预算晚了。"}},
                                      Json{{"id", "1"}, {"source_text", "We ship in May."}, {"text", "我们五月发货。"}},
                                      Json{{"id", "2"}, {"source_text", "Thanks, see you there."}, {"text", "谢谢，there 见。"}}});
    ASSERT_TRUE(workspace_database::save_record(conn, translation::kRecordKind, record));
  }

  // The walk at the minimum window size; its shots kept with the theme and language before their names.
  Json walk(const char* name, const char* theme, const char* lang, std::initializer_list<const char*> shots,
            std::string& audio_bytes) {
    vtest::TempDir data;
    store_workspace(data.path(), audio_bytes);
    std::error_code ec;
    std::filesystem::remove_all(out_.path() / "exports", ec);
    if (HasFatalFailure()) return Json{{"error", "the workspace could not be filled"}};
    auto probe = run_probe("frontend_views_probe",
                           {data.path().string(), out_.path().string(), "900", "640", theme, "walk", name}, page_options(lang));
    if (!probe) return Json{{"error", probe.error().message}};
    for (const char* shot : shots)
      keep_shot_as(shot, std::string("900x640-") + theme + "-" + lang + "-" + shot + ".png");
    return probe->report;
  }
};

TEST_F(PageWalks, TheSmallWaysOfThePageHold) {
  struct Run {
    const char* theme;
    const char* lang;
    const char* language;  // the header's word for the interface's language
    const char* audio;     // the audio export's label
    const char* models;    // the ways on
    const char* settings;
  };
  const Run runs[] = {{"light", "en", "English", "Audio", "Open Models", "Open Settings"},
                      {"dark", "ru", "Русский", "Аудио", "Открыть модели", "Открыть настройки"},
                      {"light", "zh", "简体中文", "音频", "打开模型", "打开设置"}};
  for (const Run& run : runs) {
    SCOPED_TRACE(std::string(run.theme) + " " + run.lang);
    std::string audio_bytes;
    const Json r = walk("page-small", run.theme, run.lang,
                        {"page-top-models", "page-waiting-models", "page-waiting-settings", "page-exports"}, audio_bytes);
    ASSERT_FALSE(r.contains("error")) << r.dump();
    ASSERT_TRUE(r.value("opened", false)) << r.dump();

    // The header names the language the recording is transcribed in, never the setting's words.
    const std::string header = r.value("header", std::string());
    EXPECT_NE(header.find(run.language), std::string::npos) << header;
    for (const char* setting : {"Same as the interface", "Как в интерфейсе", "与界面相同"})
      EXPECT_EQ(header.find(setting), std::string::npos) << header;

    // Each view opens at its top, its heading in sight, whatever the recording was scrolled to.
    EXPECT_GT(r.value("scrolled", 0), 100) << r.dump();
    for (const char* view : {"models", "settings", "trash"}) {
      ASSERT_TRUE(r.value(std::string(view) + "_shown", false)) << view << ": " << r.dump();
      const Json at = r["top_of"][view];
      EXPECT_EQ(at.value("scroll", -1), 0) << view << ": " << r.dump();
      EXPECT_GE(at.value("heading", -1), 0) << view << ": " << r.dump();
      EXPECT_LT(at.value("heading", 9999), 200) << view << ": " << r.dump();
    }

    // The ways on stand on one line, inside their panel.
    for (const auto& [name, label] : {std::pair{"models", run.models}, std::pair{"settings", run.settings}}) {
      const Json link = r["links"][name];
      ASSERT_TRUE(link.is_object()) << name << ": " << r.dump();
      EXPECT_EQ(link.value("text", std::string()), label) << link.dump();
      EXPECT_EQ(link.value("lines", 0), 1) << link.dump();
      EXPECT_TRUE(link.value("inside", false)) << link.dump();
    }

    // The audio copy beside the texts; saved through the dialog, it is the recording's own file.
    std::vector<std::string> formats;
    for (const Json& x : r.value("exports", Json::array())) formats.push_back(x.value("format", std::string()));
    EXPECT_EQ(formats, (std::vector<std::string>{"md", "txt", "srt", "audio"})) << r.dump();
    EXPECT_EQ(r["exports"].back().value("label", std::string()), run.audio) << r.dump();
    EXPECT_EQ(r.value("exports_problems", Json::array()), Json::array()) << r.dump();
    ASSERT_TRUE(r.value("exported", false)) << r.dump();
    const auto copy = core::fs::read_file(out_.path() / "exports" / "Launch review.wav");
    ASSERT_TRUE(copy) << copy.error().message << " " << r.value("export_said", std::string());
    EXPECT_TRUE(*copy == audio_bytes) << "the copy differs from the recording's audio";

    // The first press plays, though it came while the player still held the address the media
    // engine refuses; a part of the audio is answered as that part.
    EXPECT_EQ(r.value("source_at_press", std::string()), "asset") << r.dump();
    EXPECT_TRUE(r.value("advanced", false)) << r.dump();
    const Json served = r.value("served", Json());
    ASSERT_TRUE(served.is_object()) << r.dump();
    EXPECT_EQ(served["status"], 206) << r.dump();
    EXPECT_EQ(served["length"], 1000) << r.dump();
  }
}

// A speech model's check that did not pass says so on its chip right after a switch of the
// interface language, and the recording chosen for it stays chosen.
TEST_F(PageWalks, AFailedSpeechCheckKeepsItsChipAndRecordingOverALanguageSwitch) {
  struct Run {
    const char* theme;
    const char* lang;
    const char* failed;  // the chip in the language switched to
  };
  const Run runs[] = {{"light", "en", "Проверка не пройдена"}, {"dark", "ru", "检查未通过"}};
  for (const Run& run : runs) {
    SCOPED_TRACE(std::string(run.theme) + " " + run.lang);
    std::string audio_bytes;
    const Json r = walk("page-speech-check", run.theme, run.lang, {"page-speech-check-switched"}, audio_bytes);
    ASSERT_FALSE(r.contains("error")) << r.dump();
    for (const char* step : {"settings_shown", "connection_added", "model_added", "previewed", "checked", "switched", "redrawn"})
      ASSERT_TRUE(r.value(step, false)) << step << ": " << r.dump();
    EXPECT_EQ(r.value("chip_switched", std::string()), run.failed) << r.dump();
    EXPECT_EQ(r.value("chosen_switched", std::string()), page_walks::kLong) << r.dump();
    EXPECT_TRUE(r.value("check_enabled", false)) << r.dump();
    EXPECT_EQ(r.value("problems_switched", Json::array()), Json::array()) << r.dump();
  }
}

// A recording's smaller actions on the real program: the transcript copied, a mind map asked of its
// notes, a word of its translation replaced, and the earlier results brought back, each said in the
// page's words in each language.
TEST_F(PageWalks, ARecordingsSmallerActionsAreReachedAndAnswered) {
  struct Run {
    const char* theme;
    const char* lang;
    const char* copy;       // the Copy transcript button
    const char* copied;     // what the page says once the program copied it
    const char* restored;   // what it says once the earlier results are back
    const char* replaced;   // what it says once the translation's word is replaced
    const char* checked;    // what it says once the merged recording's sources are checked again
    const char* took;       // the first line of how an answer was made
    const char* trace_file; // the file name the trace is proposed under
  };
  const Run runs[] = {{"light", "en", "Copy transcript", "The transcript is on the clipboard.",
                       "The earlier transcript, speakers and notes are back.", "Replaced 2 occurrences in the translation.",
                       "Checked now: the merged recording is up to date with its sources.", "Took 2.4 s · read 1 recording", "answer trace"},
                      {"dark", "ru", "Копировать расшифровку", "Расшифровка скопирована в буфер обмена.",
                       "Прежние расшифровка, говорящие и заметки возвращены.", "В переводе заменено 2 вхождения.",
                       "Проверено: объединённая запись соответствует исходным.", "Заняло 2,4 с · прочитана 1 запись", "ход ответа"},
                      {"light", "zh", "复制转写", "转写已复制到剪贴板。", "之前的转写、说话人和笔记已恢复。", "已替换译文中的 2 处。",
                       "刚刚检查：合并的录音与来源录音一致。", "用时 2.4 秒 · 读取了 1 条录音", "回答过程"}};
  for (const Run& run : runs) {
    SCOPED_TRACE(std::string(run.theme) + " " + run.lang);
    std::string audio_bytes;
    const Json r = walk("page-tools", run.theme, run.lang,
                        {"tools-transcript", "tools-notes", "tools-translation", "tools-speakers", "tools-processing", "tools-merge", "tools-trace"}, audio_bytes);
    ASSERT_FALSE(r.contains("error")) << r.dump();
    ASSERT_TRUE(r.value("opened", false)) << r.dump();
    for (const Json& label : r["labels"]) EXPECT_TRUE(label.is_string()) << "a control is not shown: " << r.dump();
    EXPECT_EQ(r["labels"][0], run.copy) << r.dump();
    EXPECT_EQ(r["copy"]["text"], run.copied) << r.dump();
    // A mind map asked of the notes is answered in the page's words: under way, or the reason it is not.
    ASSERT_TRUE(r["mindmap"].is_object()) << r.dump();
    const std::string mindmap = r["mindmap"].value("text", std::string());
    EXPECT_FALSE(mindmap.empty()) << r.dump();
    for (const char* raw : {"Generate a summary", "processing", "_"}) EXPECT_EQ(mindmap.find(raw), std::string::npos) << mindmap;
    EXPECT_EQ(r["translation"]["text"], run.replaced) << r.dump();
    EXPECT_EQ(r["translation_rows"], (Json::array({"你好 again，预算晚了。", "我们五月发货。", "谢谢，again 见。"}))) << r.dump();
    EXPECT_EQ(r["restore"]["text"], run.restored) << r.dump();
    EXPECT_EQ(r["lines"], Json::array({"Earlier words of the review."})) << r.dump();
    // The merged recording's sources read again, and an answer's trace read and saved.
    ASSERT_EQ(r["merged"], true) << r.dump();
    EXPECT_EQ(r["merge_check"]["text"], run.checked) << r.dump();
    ASSERT_TRUE(r["trace"].is_array()) << r.dump();
    EXPECT_EQ(r["trace"][0], run.took) << r.dump();
    EXPECT_EQ(r["trace"].size(), 5u) << r.dump();
    EXPECT_NE(r.value("trace_saved", std::string()).find(".json"), std::string::npos) << r.dump();
    const auto saved = core::fs::read_file(out_.path() / "exports" / (std::string(run.trace_file) + ".json"));
    EXPECT_TRUE(saved && saved->find("\"generating\"") != std::string::npos) << r.dump();
    for (const char* part : {"transcript_problems", "notes_problems", "translation_problems", "processing_problems",
                             "merge_problems", "assistant_problems"})
      EXPECT_EQ(r.value(part, Json::array()), Json::array()) << part << ": " << r.dump();
  }
}

}  // namespace
