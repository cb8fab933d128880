// Screenshot tests of the front end's main views in a real GtkShell under a private Xvfb, over a
// workspace with recordings: at the window's opening size 1280x820 and its minimum 900x640, light and dark, each view shows its text,
// paints more than a blank window, and nothing sticks out of the window or is cut off.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <string_view>
#include <vector>
#include <tuple>

#include <fstream>

#include <gtest/gtest.h>

#ifdef FRONTEND_PROCESSING_WALK
#include "fake_llm_support.h"
#endif

#include "core/json.h"
#include "core/fs.h"
#include "diagnostic_bridge/report_consent.h"
#include "testing/child.h"
#include "testing/display_test.h"
#include "testing/engines.h"
#include "testing/folder_handler.h"
#include "testing/pulse_server.h"
#include "testing/temp_dir.h"
#include "mcp_audit/mcp_audit.h"
#include "recording/state_documents.h"
#include "memory/document.h"
#include "memory/sources.h"
#include "recording_merge/merge_digests.h"
#include "recording_merge/merge_status.h"
#include "summaries/summary_store.h"
#include "workspace/workspace.h"
#include "workspace_database/record_store.h"
#include "workspace_database/writer.h"

namespace {

using Json = core::json::Value;

struct Size {
  int width;
  int height;
  const char* theme;
  const char* lang = "en";
};

// What a person must be able to read in each view, per interface language.
const std::map<std::string, std::map<std::string, std::vector<std::string>>> kExpected = {
    {"en",
     {{"library", {"Recordings", "2 recordings", "Quarterly planning", "Hiring sync", "Stopped"}},
      {"detail", {"Transcript", "Alice", "Speaker 2", "hardware order is late", "Notes", "Export", "0:06",
                  "Captured while recording", "Ask finance for the numbers", "0:00 / 30:34", "Personal data",
                  "Check the transcript"}},
      {"record", {"New recording", "Microphone", "Record system audio", "can be switched on once a recording has started"}},
      {"trash", {"Trash", "Old retro", "Restore", "Delete permanently"}},
      {"models", {"Models"}},
      {"settings", {"Settings", "Interface language", "AI assistants (MCP)", "Search recordings", "No activity yet.", "Diagnostics", "Check what it holds",
                    "original audio and video", "Check for updates", "You have Vesperlyn 0.2.1.", "Send crash reports", "Cloud AI connections", "Share anonymous usage statistics",
                    "Allow error reports that include transcripts and audio", "kept on this computer"}}}},
    {"ru",
     {{"library", {"Записи", "2 записи", "Quarterly planning", "Остановлено"}},
      {"detail", {"Расшифровка", "Alice", "Говорящий 2", "Заметки", "Экспорт", "Отмечено во время записи", "Личные данные"}},
      {"record", {"Новая запись", "Микрофон", "Записывать системный звук", "можно включить, когда запись начнётся"}},
      {"trash", {"Корзина", "Old retro", "Восстановить", "Удалить навсегда"}},
      {"models", {"Модели"}},
      {"settings", {"Настройки", "Язык интерфейса", "ИИ-ассистенты (MCP)", "Искать записи", "Диагностика", "Проверить содержимое",
                    "исходные аудио и видео", "Проверить обновления", "У вас Vesperlyn 0.2.1.", "Отправить отчёты о сбоях", "Облачные ИИ-подключения", "Отправлять анонимную статистику использования",
                    "Разрешить отчёты об ошибках с расшифровками и аудио", "хранится на этом компьютере"}}}},
    {"zh",
     {{"library", {"录音", "共 2 条录音", "Hiring sync", "已停止"}},
      {"detail", {"转写", "Alice", "说话人 2", "笔记", "导出", "录音时记下的内容", "个人信息"}},
      {"record", {"新录音", "麦克风", "录制系统音频", "录音开始后即可开启实时转写"}},
      {"trash", {"废纸篓", "Old retro", "恢复", "永久删除"}},
      {"models", {"模型"}},
      {"settings", {"设置", "界面语言", "AI 助手（MCP）", "搜索录音", "诊断", "查看包含内容", "原始音频和视频", "检查更新", "当前版本 Vesperlyn 0.2.1。", "发送崩溃报告", "云端 AI 连接", "共享匿名使用统计",
                    "允许包含转写和音频的错误报告", "保存在本机"}}}},
};

class FrontendViews : public vtest::DisplayTest, public ::testing::WithParamInterface<Size> {
 protected:
  static void store_workspace(const vtest::TempDir& data) {
    auto ws = workspace::Workspace::open(data.path());
    ASSERT_TRUE(ws) << ws.error().message();
    auto guard = workspace_database::lock_writer_checked(ws->writer());
    ASSERT_TRUE(guard);
    Json segments = Json::array();
    const char* lines[] = {"Good morning, let us start with the budget for the third quarter.",
                           "The hardware order is late, so the launch moves to the second week of May.",
                           "Then we hire two engineers before the launch and review the plan on Friday.",
                           "Mail ana@example.com before the review."};
    // The last two lines are one speaker's: the reading text joins them in one paragraph.
    for (int i = 0; i < 4; ++i)
      segments.push_back({{"id", i}, {"start", i * 6.5}, {"end", i * 6.5 + 6.0}, {"text", lines[i]},
                          {"speaker", i % 2 && i < 3 ? "SPEAKER_01" : "SPEAKER_00"}});
    Json m1{{"id", "m1"}, {"title", "Quarterly planning with a rather long title that has to fit somewhere"},
            {"status", "ready"}, {"duration", 1834.0}, {"created_at", "2024-05-01T10:00:00+00:00"},
            {"segments", segments}, {"speaker_names", {{"SPEAKER_00", "Alice"}}},
            {"bookmarks", Json::array({{{"id", "b1"}, {"kind", "flag"}, {"time", 6.5}, {"text", ""}},
                                       {{"id", "b2"}, {"kind", "note"}, {"time", 14.0}, {"text", "Ask finance for the numbers"}}})}};
    ASSERT_TRUE(workspace_database::save_record(guard->connection(), "memo", m1));
    Json notes{{"id", "s1"}, {"title", "Planning notes"}, {"template_id", "general-summary"},
               {"markdown", "## Decisions\n\nThe launch moves to the second week of May [S1].\n\n- [ ] Hire two engineers [S2]\n\n"
                            "Send the numbers to ana@example.com.\n"}};
    ASSERT_TRUE(summaries::ensure_summary_tables(guard->connection()));
    auto stored = summaries::store_generated_summary(guard->connection(), m1, notes);
    ASSERT_TRUE(stored) << stored.error().message;
    // Opening the workspace stops what the last run left transcribing.
    Json m2{{"id", "m2"}, {"title", "Hiring sync"}, {"status", "transcribing"}, {"progress", 40},
            {"duration", 600.0}, {"created_at", "2024-05-02T10:00:00+00:00"}};
    ASSERT_TRUE(workspace_database::save_record(guard->connection(), "memo", m2));
    Json m3{{"id", "m3"}, {"title", "Old retro"}, {"status", "ready"}, {"created_at", "2024-04-02T10:00:00+00:00"},
            {"deleted_at", "2024-05-03T10:00:00+00:00"}};
    ASSERT_TRUE(workspace_database::save_record(guard->connection(), "memo", m3));
  }

  // A mode of the probe over a new workspace at the window's minimum size, its shot kept as
  // `shot_name`; `fill` may add files to the workspace folder first. Answers the report, or one
  // that holds "error".
  Json run_on_new_workspace(const char* mode, const char* theme, const char* lang, const char* shot, const std::string& shot_name,
                            const std::function<void(const std::filesystem::path&)>& fill = {},
                            const std::vector<std::string>& env = {}) {
    vtest::TempDir data;
    if (auto ws = workspace::Workspace::open(data.path()); !ws) return Json{{"error", ws.error().message()}};
    if (fill) fill(data.path());
    vtest::ProbeOptions options = page_options(lang);
    options.env.insert(options.env.end(), env.begin(), env.end());
    auto probe = run_probe("frontend_views_probe", {data.path().string(), out_.path().string(), "900", "640", theme, mode}, options);
    if (!probe) return Json{{"error", probe.error().message}};
    keep_shot_as(shot, shot_name);
    return probe->report;
  }
  // Nothing sticks out sideways and the shot is no blank window.
  static void expect_fits_and_painted(const Json& r, const char* shot) {
    EXPECT_LE(r.value("page_width", 1e9), r.value("width", 0.0) + 1) << r.dump();
    ASSERT_TRUE(r.contains("pixels") && r["pixels"].contains(shot)) << r.dump();
    EXPECT_GE(r["pixels"][shot].value("colours", 0), 16) << r["pixels"].dump();
  }
};

TEST_P(FrontendViews, EachMainViewShowsItsTextAndNothingIsClipped) {
  const Size size = GetParam();
  vtest::TempDir data;
  ASSERT_NO_FATAL_FAILURE(store_workspace(data));
  vtest::ProbeOptions options = page_options(size.lang);
  auto probe = run_probe("frontend_views_probe",
                         {data.path().string(), out_.path().string(), std::to_string(size.width),
                          std::to_string(size.height), size.theme},
                         options);
  ASSERT_TRUE(probe) << probe.error().message;
  // VESPERLYN_FRONTEND_SHOTS=<folder> keeps the screenshots for a person to look at.
  keep_all_shots(std::to_string(size.width) + "x" + std::to_string(size.height) + "-" + size.theme + "-" + size.lang + "-");
  const Json& report = probe->report;
  ASSERT_FALSE(report.contains("error")) << report.dump();
  ASSERT_TRUE(report.contains("views") && report["views"].is_array()) << report.dump();
  const Json& views = report["views"];
  ASSERT_EQ(views.size(), 6u) << report.dump();

  const auto& expected = kExpected.at(size.lang);
  for (const Json& v : views) {
    ASSERT_TRUE(v.is_object());
    const std::string name = v.value("view", std::string());
    SCOPED_TRACE(name + " at " + std::to_string(size.width) + "x" + std::to_string(size.height) + " " + size.theme + " " + size.lang);
    EXPECT_TRUE(v.value("visible", false));
    EXPECT_EQ(v.value("width", 0), size.width);
    // The page has the whole window below the menu bar: no screen edge cuts it off.
    EXPECT_GE(v.value("height", 0), size.height - 40);
    // Compared without regard to ASCII case.
    std::string text = v.value("text", std::string());
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_FALSE(v.value("nav", std::string()).empty());
    auto want = expected.find(name);
    ASSERT_NE(want, expected.end());
    for (std::string piece : want->second) {
      for (char& c : piece) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      EXPECT_NE(text.find(piece), std::string::npos) << piece << " missing from:\n" << text;
    }
    EXPECT_EQ(v.value("problems", Json::array()), Json::array()) << v.dump(2);
    EXPECT_EQ(v.value("pending", Json::array()), Json::array()) << v.dump(2);
    ASSERT_TRUE(report["pixels"].contains(name)) << report["pixels"].dump();
    const Json& px = report["pixels"][name];
    ASSERT_FALSE(px.contains("error")) << px.dump();
    EXPECT_GE(px.value("colours", 0), 16) << "the window looks blank: " << px.dump();
    EXPECT_LT(px.value("commonest_share", 1.0), 0.97) << px.dump();
    // The menu bar follows the theme: dark behind its light text in the dark theme.
    if (std::string(size.theme) == "dark") EXPECT_LT(px.value("top_luma", 255.0), 110.0) << px.dump();
    else EXPECT_GT(px.value("top_luma", 0.0), 150.0) << px.dump();
    RecordProperty(name + "_errors", v.value("errors", Json::array()).dump());
    // A citation of the notes jumps to the line it names.
    // The stored notes reach the page once the record API attaches summaries to a recording; then
    // their citation jumps to the line it names (the page-logic test covers it with a fake reply).
    // Replace all and its undo through the program's routes: the line changes and comes back.
    // The report consent starts off and the settings route stores the user's choice.
    if (name == "settings") {
      // The transcription language offers every language of the speech models, each in the
      // page's words, and the one chosen is stored through the settings route.
      std::map<std::string, std::string> offered;
      for (const Json& o : v.value("transcription_languages", Json::array()))
        offered[o.at(0).get<std::string>()] = o.at(1).get<std::string>();
      for (const char* code : {"follow-interface", "auto", "zh", "en", "ja", "ko", "de", "fr", "es", "ru"}) {
        ASSERT_TRUE(offered.count(code)) << code << " " << v.dump(2);
        EXPECT_NE(offered[code], code) << v.dump(2);
      }
      const std::map<std::string, std::vector<std::string>> named = {
          {"en", {"German", "Chinese", "Korean"}}, {"ru", {"Немецкий", "Китайский", "Корейский"}}, {"zh", {"德语", "中文", "韩语"}}};
      const auto& want_names = named.at(size.lang);
      EXPECT_EQ(offered["de"], want_names[0]);
      EXPECT_EQ(offered["zh"], want_names[1]);
      EXPECT_EQ(offered["ko"], want_names[2]);
      EXPECT_EQ(v.value("transcription_saved", std::string()), "ok") << v.dump(2);
      EXPECT_EQ(v.value("transcription_stored", std::string()), "de") << v.dump(2);
      // The two languages ticked are the person's, named in the page's words, stored through the
      // settings route and first in the transcription language.
      EXPECT_EQ(v.value("common_ticked", Json::array()),
                Json::array({Json::array({"de", want_names[0]}), Json::array({"ko", want_names[2]})}))
          << v.dump(2);
      EXPECT_EQ(v.value("common_stored", Json()), Json::array({"de", "ko"})) << v.dump(2);
      EXPECT_EQ(v.value("common_first", Json()), Json::array({"de", "ko"})) << v.dump(2);
      EXPECT_TRUE(report["pixels"].contains("settings-languages")) << report["pixels"].dump();
      EXPECT_TRUE(v.value("diag_reports_shown", false)) << v.dump(2);
      EXPECT_FALSE(v.value("diag_reports_before", true)) << v.dump(2);
      EXPECT_TRUE(v.value("diag_reports_after", false)) << v.dump(2);
      EXPECT_EQ(v.value("diag_reports_state", std::string()), "ok") << v.dump(2);
      EXPECT_TRUE(diagnostic_bridge::read_report_consent(data.path())) << v.dump(2);
      EXPECT_TRUE(report["pixels"].contains("settings-diagnostics")) << report["pixels"].dump();
      // The preview counts what the report holds; what it left out is a sentence, never a bare
      // number under a label, and About shows no state that is always the same.
      EXPECT_FALSE(v.value("diag_summary", std::string()).empty()) << v.dump(2);
      for (const char* label : {"Sources left out", "Не включено источников", "未包含的来源"})
        EXPECT_EQ(v.value("diag_summary", std::string()).find(label), std::string::npos) << v.dump(2);
      const std::string omitted = v.value("diag_omitted", std::string());
      if (!omitted.empty()) {
        EXPECT_NE(omitted.find(std::map<std::string, std::string>{{"en", "could not include"}, {"ru", "не удалось включить"}, {"zh", "未能包含"}}.at(size.lang)),
                  std::string::npos) << omitted;
      }
      for (const char* state : {"Running", "Работает", "运行中"})
        EXPECT_EQ(v.value("about", std::string()).find(state), std::string::npos) << v.dump(2);
      EXPECT_FALSE(v.value("about", std::string()).empty()) << v.dump(2);
    }
    if (name == "detail") {
      EXPECT_EQ(v.value("replaced_line", std::string()), "Good morning, let us start with the plan for the third quarter.") << v.dump(2);
      EXPECT_EQ(v.value("undone_line", std::string()), "Good morning, let us start with the budget for the third quarter.") << v.dump(2);
      // The privacy review answers through the scan route and lists what it found.
      EXPECT_EQ(v.value("redaction_state", std::string()), "ok") << v.dump(2);
      EXPECT_GT(v.value("redaction_items", 0), 0) << v.dump(2);
      // A found item reads within its own transcript line, not run into the line before it.
      const Json snippets = v.value("redaction_snippets", Json::array());
      EXPECT_NE(std::find(snippets.begin(), snippets.end(), Json("Mail ana@example.com before the review.")),
                snippets.end())
          << v.dump(2);
      // The preview applies the saved choices only: before any check and with ticks not yet saved
      // it refuses in words instead of showing the clear text.
      for (const char* step : {"redaction_before_check", "redaction_unsaved"}) {
        const Json& refused = v.value(step, Json::object());
        EXPECT_EQ(refused.value("state", std::string()), "error") << step << ": " << v.dump(2);
        EXPECT_FALSE(refused.value("shown", true)) << step << ": " << v.dump(2);
        EXPECT_FALSE(refused.value("text", std::string()).empty()) << step;
        EXPECT_EQ(refused.value("text", std::string()).find("redaction."), std::string::npos) << step;
      }
      // Editing the copy with the ticks not saved is refused in words too: the copy would be made
      // from no choice and show the found name in clear.
      const Json& edit_unsaved = v.value("editor_unsaved", Json::object());
      EXPECT_EQ(edit_unsaved.value("state", std::string()), "error") << v.dump(2);
      EXPECT_EQ(edit_unsaved.value("text", std::string()).find("redaction"), std::string::npos) << v.dump(2);
      EXPECT_EQ(edit_unsaved.value("copy", std::string()).find("Alice"), std::string::npos) << v.dump(2);
      // The preview of the redacted copy hides the speaker's name that the review found.
      const std::string preview = v.value("redaction_preview", std::string());
      EXPECT_NE(preview.find("[redacted]"), std::string::npos) << v.dump(2);
      EXPECT_EQ(preview.find("Alice"), std::string::npos) << preview;
      // The export-copy editor: a hand edit reaches the draft and its preview, and undo brings the
      // automatic copy back with redo offered.
      EXPECT_GT(v.value("editor_blocks", 0), 0) << v.dump(2);
      EXPECT_EQ(v.value("editor_edited", std::string()), "Edited by hand.") << v.dump(2);
      EXPECT_NE(v.value("editor_preview", std::string()).find("Edited by hand."), std::string::npos) << v.dump(2);
      // The click on the preview that ends the edit of a part previews the edited copy at once.
      EXPECT_NE(v.value("editor_first_click", std::string()).find("Edited by hand."), std::string::npos) << v.dump(2);
      // The notes' own check: before it their copy is refused in words and not shown; it finds the
      // address that stands in them, and once the choices are saved their copy hides it.
      EXPECT_TRUE(v.value("notes_redaction_shown", false)) << v.dump(2);
      const Json& notes_before = v.value("notes_before_check", Json::object());
      EXPECT_EQ(notes_before.value("state", std::string()), "error") << v.dump(2);
      EXPECT_FALSE(notes_before.value("shown", true)) << v.dump(2);
      EXPECT_FALSE(notes_before.value("text", std::string()).empty()) << v.dump(2);
      const Json items = v.value("notes_redaction_items", Json::array());
      EXPECT_NE(std::find(items.begin(), items.end(), Json("ana@example.com")), items.end()) << v.dump(2);
      const Json& notes_after = v.value("notes_after_save", Json::object());
      EXPECT_TRUE(notes_after.value("shown", false)) << v.dump(2);
      const std::string notes_copy = notes_after.value("copy", std::string());
      EXPECT_EQ(notes_copy.find("ana@example.com"), std::string::npos) << notes_copy;
      EXPECT_NE(notes_copy.find("redacted"), std::string::npos) << notes_copy;
      EXPECT_NE(notes_copy.find("Hire two engineers"), std::string::npos) << notes_copy;
      // A recording without a transcript: the check and the preview say there is none yet, in
      // the page's language, never "nothing found" or a key.
      const std::string none_yet = std::map<std::string, std::string>{
          {"en", "no transcript yet"}, {"ru", "ещё нет расшифровки"}, {"zh", "还没有转写稿"}}.at(size.lang);
      for (const char* step : {"no_transcript_check", "no_transcript_preview"}) {
        const Json& said = v.value(step, Json::object());
        EXPECT_NE(said.value("text", std::string()).find(none_yet), std::string::npos) << step << ": " << v.dump(2);
        EXPECT_EQ(said.value("text", std::string()).find("redaction."), std::string::npos) << step;
      }
      EXPECT_TRUE(report["pixels"].contains("detail-no-transcript")) << report["pixels"].dump();
      // After only a rename the copy says the recording changed (its title or its transcript),
      // never that the transcript did.
      // The hidden address typed back with a zero-width space inside is a hidden item brought
      // back: the part says so and the copy waits, in the page's words; undone, it is ready.
      const Json& invisible = v.value("editor_invisible", Json::object());
      ASSERT_TRUE(invisible.is_object()) << v.dump(2);
      EXPECT_FALSE(invisible.value("error", std::string()).empty()) << v.dump(2);
      EXPECT_FALSE(invisible.value("preview_enabled", true)) << v.dump(2);
      EXPECT_TRUE(v.value("editor_invisible_undone", Json::object()).value("preview_enabled", false)) << v.dump(2);
      EXPECT_TRUE(report["pixels"].contains("detail-editor-invisible")) << report["pixels"].dump();
      // A saved choice whose occurrence is gone: the preview and the copy say the way on, never the
      // program's id or sentence; the copy's box shows no part in clear; checking again and saving
      // gives the copy back.
      const std::string gone = std::map<std::string, std::string>{
          {"en", "no longer where it was chosen"}, {"ru", "больше не стоит там"}, {"zh", "已不在选择时的位置"}}.at(size.lang);
      const std::string gone_preview = v.value("choice_gone_preview", std::string());
      EXPECT_NE(gone_preview.find(gone), std::string::npos) << v.dump(2);
      const Json& gone_editor = v.value("choice_gone_editor", Json::object());
      EXPECT_NE(gone_editor.value("state", std::string()).find(gone), std::string::npos) << v.dump(2);
      EXPECT_EQ(gone_editor.value("parts", -1), 0) << v.dump(2);
      for (const std::string& said : {gone_preview, gone_editor.value("box", std::string())}) {
        for (const char* leak : {"af61ade9f231", "protected occurrence", "ana@example.com", "Alice"})
          EXPECT_EQ(said.find(leak), std::string::npos) << leak << " in: " << said;
      }
      EXPECT_TRUE(report["pixels"].contains("detail-choice-gone")) << report["pixels"].dump();
      const Json& mended = v.value("choice_gone_mended", Json::object());
      EXPECT_TRUE(mended.value("shown", false)) << v.dump(2);
      EXPECT_EQ(mended.value("copy", std::string()).find("ana@example.com"), std::string::npos) << v.dump(2);
      EXPECT_GT(mended.value("parts", 0), 0) << v.dump(2);
      EXPECT_TRUE(mended.value("editor_preview_enabled", false)) << v.dump(2);
      const std::string after_rename = v.value("editor_after_rename", std::string());
      const std::string title_words = std::map<std::string, std::string>{
          {"en", "its title or its transcript"}, {"ru", "название или расшифровка"}, {"zh", "标题或转写稿"}}.at(size.lang);
      EXPECT_NE(after_rename.find(title_words), std::string::npos) << v.dump(2);
      for (const char* old : {"The transcript changed", "Расшифровка изменилась", "转写稿已更改"})
        EXPECT_EQ(after_rename.find(old), std::string::npos) << after_rename;
      EXPECT_TRUE(report["pixels"].contains("detail-editor-renamed")) << report["pixels"].dump();
      EXPECT_NE(v.value("editor_undone", std::string()), "Edited by hand.") << v.dump(2);
      EXPECT_TRUE(v.value("editor_redo_enabled", false)) << v.dump(2);
      EXPECT_TRUE(report["pixels"].contains("detail-editor")) << report["pixels"].dump();
      // The edited copy is written to the folder the person chose, under the name its preview
      // gave (the page says it before): the copy as edited, with the notice of its edits.
      const Json& exported = v.value("editor_export", Json::object());
      EXPECT_EQ(exported.value("state", std::string()), "ok") << v.dump(2);
      std::vector<std::filesystem::path> copies;
      for (const auto& e : std::filesystem::directory_iterator(out_.path() / "exports")) copies.push_back(e.path());
      ASSERT_EQ(copies.size(), 1u) << v.dump(2);
      EXPECT_NE(v.value("editor_filename", std::string()).find(copies[0].filename().string()), std::string::npos) << v.dump(2);
      auto copy = core::fs::read_file(copies[0]);
      ASSERT_TRUE(copy);
      EXPECT_NE(copy->find("Edited by hand."), std::string::npos) << *copy;
      EXPECT_NE(copy->find("Part of this document was redacted"), std::string::npos) << *copy;
      EXPECT_EQ(copy->find("Alice"), std::string::npos) << *copy;
      // Every speaker has its listening, person and voice controls; the enrolment dialog asks the
      // program for excerpts, and without clean ones (this recording has no speaker turns) it says
      // so and cannot be saved.
      EXPECT_EQ(v.value("speaker_tools", 0), 2) << v.dump(2);
      EXPECT_FALSE(v.value("speaker_tools_text", std::string()).empty()) << v.dump(2);
      EXPECT_FALSE(v.value("enrol_dialog", std::string()).empty()) << v.dump(2);
      EXPECT_TRUE(v.value("enrol_save_disabled", false)) << v.dump(2);
      // Listen says why it plays nothing (this recording is not stored here), and the enrolment
      // that this build cannot tell speakers apart, and why.
      EXPECT_FALSE(v.value("listen_said", std::string()).empty()) << v.dump(2);
      const std::string no_models = std::map<std::string, std::string>{
          {"en", "it carries no verified speaker models"}, {"ru", "нет проверенных моделей говорящих"},
          {"zh", "没有经过验证的说话人模型"}}.at(size.lang);
      EXPECT_NE(v.value("enrol_dialog", std::string()).find(no_models), std::string::npos) << v.dump(2);
      EXPECT_TRUE(report["pixels"].contains("detail-speakers")) << report["pixels"].dump();
      EXPECT_TRUE(report["pixels"].contains("detail-enrol")) << report["pixels"].dump();
      // The translation panel offers its two languages and both readings, and a request reaches
      // the program, whose answer the panel shows (waiting, or why it cannot translate here).
      const std::string languages = v.value("translation_options", std::string());
      EXPECT_EQ(std::count(languages.begin(), languages.end(), '|'), 1) << v.dump(2);
      EXPECT_EQ(v.value("translation_layouts", 0), 2) << v.dump(2);
      EXPECT_NE(v.value("translation_state", std::string("hidden")), "hidden") << v.dump(2);
      EXPECT_EQ(v.value("translation_text", std::string()).find("translation."), std::string::npos) << v.dump(2);
      EXPECT_TRUE(report["pixels"].contains("detail-translation")) << report["pixels"].dump();
    }
    // A model that is not downloaded is said in the page's words, never as the program's "<name> is
    // not installed".
    EXPECT_EQ(text.find("is not installed"), std::string::npos) << text;
    if (name == "detail" && text.find("decisions") != std::string::npos) {
      EXPECT_NE(text.find("hire two engineers"), std::string::npos);
      EXPECT_EQ(v.value("cite_jump", std::string()), "line-2") << v.dump(2);
    }
  }
}

// A required update that an earlier run recorded is announced in Settings from the start, before
// any check: light and dark at the window's minimum size, in the three languages, nothing cut off.
TEST_F(FrontendViews, ARequiredUpdateIsAnnouncedInSettings) {
  const struct {
    const char* theme;
    const char* lang;
    const char* text;
  } cases[] = {{"light", "en", "Version 0.3.0 is required."},
               {"dark", "en", "Version 0.3.0 is required."},
               {"light", "ru", "Требуется версия 0.3.0."},
               {"dark", "zh", "需要版本 0.3.0。"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.theme) + " " + c.lang);
    const Json r = run_on_new_workspace("updates", c.theme, c.lang, "updates", std::string("900x640-") + c.theme + "-" + c.lang + "-required-update.png",
                                        [](const std::filesystem::path& dir) {
                                          std::filesystem::create_directories(dir / "updates");
                                          EXPECT_TRUE(core::fs::write_new_file(
                                              dir / "updates" / "quarrix-required-v1.json",
                                              R"({"schema_version":1,"required":true,"source_version":"0.2.1","target_version":"0.3.0","release_id":"r1"})"));
                                        });
    ASSERT_FALSE(r.contains("error")) << r.dump();
    EXPECT_NE(r.value("required", std::string()).find(c.text), std::string::npos) << r.dump();
    EXPECT_TRUE(r.value("notice_hidden", false)) << "no offer notice for a required update";
    EXPECT_GE(r.value("left", -1.0), 0.0) << r.dump();
    EXPECT_LE(r.value("right", 1e9), r.value("width", 0.0) + 1) << r.dump();
    expect_fits_and_painted(r, "updates");
  }
}

// "Check for updates" where the built-in service's host never answers: the check is asked and the
// line says the service could not be reached, with the button ready to try again. Light and dark at
// the minimum size, in the three languages, nothing cut off.
TEST_F(FrontendViews, CheckingForUpdatesWhoseServiceCannotBeReachedSaysSoAndMayBeTriedAgain) {
  const struct {
    const char* theme;
    const char* lang;
    const char* text;
  } cases[] = {{"light", "en", "The update service could not be reached"},
               {"dark", "en", "The update service could not be reached"},
               {"light", "ru", "Не удалось связаться со службой обновлений"},
               {"dark", "zh", "无法连接更新服务"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.theme) + " " + c.lang);
    const Json r = run_on_new_workspace("updates-check", c.theme, c.lang, "updates",
                                        std::string("900x640-") + c.theme + "-" + c.lang + "-updates-unreachable.png");
    ASSERT_FALSE(r.contains("error")) << r.dump();
    EXPECT_NE(r.value("checked", std::string()).find(c.text), std::string::npos) << r.dump();
    EXPECT_FALSE(r.value("check_disabled", true)) << r.dump();
    const Json& widths = r["card_widths"];
    ASSERT_EQ(widths.size(), 3u) << r.dump();
    EXPECT_NEAR(widths[1].get<double>(), widths[0].get<double>(), 0.5) << "as wide as the card above";
    EXPECT_NEAR(widths[1].get<double>(), widths[2].get<double>(), 0.5) << "as wide as the card below";
    expect_fits_and_painted(r, "updates");
  }
}

// The first start: an empty library says what to do, at the window's minimum size, with nothing
// cut off.
TEST_F(FrontendViews, AnEmptyLibrarySaysWhatToDo) {
  vtest::TempDir data;
  {
    auto ws = workspace::Workspace::open(data.path());
    ASSERT_TRUE(ws) << ws.error().message();
  }
  vtest::ProbeOptions options = page_options();
  auto probe = run_probe("frontend_views_probe", {data.path().string(), out_.path().string(), "900", "640", "light"}, options);
  ASSERT_TRUE(probe) << probe.error().message;
  keep_shot_as("library", "900x640-light-en-empty-library.png");
  const Json views = probe->report.value("views", Json::array());
  auto library = std::find_if(views.begin(), views.end(), [](const Json& v) { return v.value("view", std::string()) == "library"; });
  ASSERT_NE(library, views.end()) << probe->report.dump();
  const std::string text = library->value("text", std::string());
  for (const char* piece : {"No recordings yet", "Start a recording", "Import audio or video\u2026", "Drop audio or video files to import them"})
    EXPECT_NE(text.find(piece), std::string::npos) << piece << " missing from:\n" << text;
  EXPECT_EQ(library->value("problems", Json::array()), Json::array()) << library->dump(2);
}

// A speech model's Download pressed in this build, where nothing answers (the system proxy is a
// closed port): the first thing it needs, the speech engine, is one this build does not carry for
// this computer. The row says so at once, in one sentence of the page's language, with no package,
// platform or host. Light and dark at the minimum size, in the three languages, nothing cut off.
TEST_F(FrontendViews, AModelDownloadSaysAtOnceInWordsWhyItCannotBeDone) {
  const struct {
    const char* theme;
    const char* lang;
    const char* text;
    const char* runtime;  // the speech engine's line begins so: its label and the language's colon
    const char* ai;       // the language-model engine's whole line: after the colon, a state that agrees with it
  } cases[] = {{"light", "en", "This build has no speech recognition engine for this computer", "Speech recognition: ", "Language models: Not installed"},
               {"dark", "en", "This build has no speech recognition engine for this computer", "Speech recognition: ", "Language models: Not installed"},
               {"light", "ru", "В этой сборке нет модуля распознавания речи", "Распознавание речи: ",
                "Языковые модели: среда не установлена"},
               {"dark", "zh", "此版本没有适用于这台电脑的语音识别引擎", "语音识别：", "语言模型：未安装"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.theme) + " " + c.lang);
    std::vector<std::string> offline = {"no_proxy="};
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY"}) offline.push_back(std::string(name) + "=http://127.0.0.1:9");
    const Json r = run_on_new_workspace("models-offline", c.theme, c.lang, "models-offline",
                                        std::string("900x640-") + c.theme + "-" + c.lang + "-model-download-offline.png", {}, offline);
    ASSERT_FALSE(r.contains("error")) << r.dump();
    ASSERT_TRUE(r.value("offered", false)) << r.dump();
    const std::string failure = r.value("failure", std::string());
    EXPECT_NE(failure.find(c.text), std::string::npos) << r.dump();
    for (const char* internal : {"Whisper", "small", "bytes", "huggingface", "paused", "proxy", "runtime", "x86", "release-approved"})
      EXPECT_EQ(failure.find(internal), std::string::npos) << internal << " in " << failure;
    EXPECT_LT(r.value("seconds", 99.0), 5.0) << r.dump();
    EXPECT_GE(r.value("left", -1.0), 0.0) << r.dump();
    EXPECT_LE(r.value("right", 1e9), r.value("width", 0.0) + 1) << r.dump();
    expect_fits_and_painted(r, "models-offline");
    const Json runtime = r.value("runtime", Json::array());
    ASSERT_EQ(runtime.size(), 2u) << r.dump();
    EXPECT_EQ(runtime[0].get<std::string>().rfind(c.runtime, 0), 0u) << r.dump();
    EXPECT_EQ(runtime[1].get<std::string>(), c.ai) << r.dump();
    if (std::string_view(c.lang) == "zh") {
      for (const Json& line : runtime) EXPECT_EQ(line.get<std::string>().find(':'), std::string::npos) << r.dump();
    }
  }
}

// A WAV dropped on the library goes through the upload commands to the workspace: it either becomes
// a memo of the list (and the same file dropped again is refused in words), or the import line
// shows the program's refusal as its text. Hostile arguments on the same command table are answered.
TEST_F(FrontendViews, ADroppedWavIsImportedThroughTheUploadCommands) {
  // A WAV and a text file dropped together, then the WAV again while the banner is open.
  struct Run {
    Size at;
    std::string mixed;     // the banner's summary of the first drop
    std::string refused;   // the text file's line
    std::string again;     // the banner's summary of the second drop, counted on its own
    std::string badge;     // the imported recording's badge: automatic transcription waits for a speech model
  };
  const Run runs[] = {
      {{900, 640, "light", "en"}, "Imported 1 of 2; 1 could not be imported", "Could not import notes.txt: This file is not audio or video",
       "Imported 0 of 1; 1 could not be imported", "Waiting for a speech model"},
      {{900, 640, "dark", "en"}, "Imported 1 of 2; 1 could not be imported", "Could not import notes.txt: This file is not audio or video",
       "Imported 0 of 1; 1 could not be imported", "Waiting for a speech model"},
      {{900, 640, "light", "ru"}, "Импортировано 1 из 2; не удалось импортировать: 1", "notes.txt: Это не аудио- и не видеофайл",
       "Импортировано 0 из 1; не удалось импортировать: 1", "Ждёт модель распознавания речи"},
      {{900, 640, "dark", "zh"}, "已导入 1/2；1 个未能导入", "notes.txt", "已导入 0/1；1 个未能导入", "等待语音识别模型"},
  };
  for (const Run& run : runs) {
    const std::string at = std::to_string(run.at.width) + "x" + std::to_string(run.at.height) + "-" + run.at.theme + "-" + run.at.lang;
    SCOPED_TRACE(at);
    vtest::TempDir data;
    ASSERT_NO_FATAL_FAILURE(store_workspace(data));
    vtest::ProbeOptions options = page_options(run.at.lang);
    auto probe = run_probe("frontend_views_probe",
                           {data.path().string(), out_.path().string(), std::to_string(run.at.width), std::to_string(run.at.height),
                            run.at.theme, "import"},
                           options);
    ASSERT_TRUE(probe) << probe.error().message;
    keep_shots({"import-mixed", "import-again"}, at + "-");
    const Json& r = probe->report;
    const std::string state = r.value("state", std::string());
    const std::string text = r.value("text", std::string());
    RecordProperty("import_text_" + at, text);
    const Json titles = r.value("titles", Json::array());
    // The text file is refused in words; the banner's summary counts both, and the imported file's
    // line keeps the page's text colour while the refused one is an error.
    const Json refused = r.value("refused", Json());
    ASSERT_TRUE(refused.is_array() && refused.size() == 2u) << r.dump();
    EXPECT_EQ(refused[0], "error") << r.dump();
    EXPECT_NE(refused[1].get<std::string>().find(run.refused), std::string::npos) << r.dump();
    const Json colours = r.value("colours", Json::object());
    EXPECT_NE(colours.value("refused", std::string()), colours.value("text", std::string())) << r.dump();
    EXPECT_EQ(colours.value("summary", std::string()), colours.value("refused", std::string())) << r.dump();
    if (state == "ok") {
      if (std::string(run.at.lang) == "en") {
        EXPECT_EQ(text, "Imported tone.wav");
      }
      EXPECT_EQ(r.value("summary", std::string()), run.mixed) << r.dump();
      EXPECT_EQ(colours.value("ok", std::string()), colours.value("text", std::string())) << r.dump();
      EXPECT_EQ(titles.size(), 3u) << r.dump();
      EXPECT_EQ(r.value("badge", std::string()), run.badge) << r.dump();
      const Json again = r.value("again", Json());
      ASSERT_TRUE(again.is_array() && again.size() == 2u) << r.dump();
      EXPECT_EQ(again[0], "error") << r.dump();
      if (std::string(run.at.lang) == "en") {
        EXPECT_EQ(again[1], "Could not import tone.wav: A recording with this file name is already in the library or "
                            "in Trash. Rename the file and import it again.");
      }
      EXPECT_EQ(r.value("again_lines", 0), 1) << r.dump();
      EXPECT_EQ(r.value("again_summary", std::string()), run.again) << r.dump();
    } else {
      ASSERT_EQ(state, "error") << r.dump();
      const std::string prefix = "Could not import tone.wav: ";
      if (std::string(run.at.lang) == "en") {
        ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
      }
      EXPECT_GT(text.size(), prefix.size()) << "the refusal has no reason";
      EXPECT_EQ(titles.size(), 2u) << r.dump();
      // Nothing of the refused upload stays behind in the workspace's upload folder.
      std::error_code ec;
      size_t left = 0;
      for (const auto& e : std::filesystem::recursive_directory_iterator(data.path() / "uploads", ec))
        if (e.is_regular_file() && e.path().filename().string().find("tone") != std::string::npos) ++left;
      EXPECT_EQ(left, 0u);
    }
    // Hostile arguments are answered, and a name cut by a NUL touches nothing.
    EXPECT_EQ(r.value("nul_export", std::string()),
              "invalid args `destination` for command `voice_export`: the path contains a NUL character");
    EXPECT_EQ(r.value("nul_zip", std::string()),
              "invalid args `path` for command `voice_diagnostics_export`: the path contains a NUL character");
    EXPECT_FALSE(std::filesystem::exists(out_.path() / "n"));
    EXPECT_FALSE(std::filesystem::exists(out_.path() / "a"));
    EXPECT_EQ(r.value("cut_search", std::string()), "resolved");
  }
}

// A video whose picture runs three seconds past its sound is dropped on the library: the header,
// the library and the player all give the length of the sound the program decoded, and playback
// stops there, although the web view's element reads the container's longer length. At the
// minimum size, light and dark, in each language.
TEST_F(FrontendViews, AnImportedVideoPlaysForTheLengthTheRecordingShows) {
  vtest::TempDir media;
  const auto clip = media.path() / "site visit.mp4";
  auto made = vtest::run("/usr/bin/ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostdin", "-y",
                                             "-f", "lavfi", "-i", "testsrc=size=64x48:rate=2:duration=61",
                                             "-f", "lavfi", "-i", "sine=frequency=440:duration=58",
                                             "-c:v", "libx264", "-preset", "veryfast", "-crf", "40", "-pix_fmt", "yuv420p",
                                             "-c:a", "aac", "-b:a", "24k", "-ac", "1", clip.string()});
  ASSERT_TRUE(made && made->exit_code == 0) << (made ? made->err : made.error().message);
  const std::tuple<const char*, const char*> runs[] = {{"light", "en"}, {"dark", "en"}, {"light", "ru"}, {"dark", "zh"}};
  for (const auto& [theme, lang] : runs) {
    SCOPED_TRACE(std::string(theme) + " " + lang);
    vtest::TempDir data;
    ASSERT_TRUE(workspace::Workspace::open(data.path()));
    vtest::ProbeOptions options = page_options(lang);
    auto probe = run_probe("frontend_views_probe", {data.path().string(), out_.path().string(), "900", "640", theme, "player", clip.string()},
                           options);
    ASSERT_TRUE(probe) << probe.error().message;
    keep_shot_as("player-detail", std::string("900x640-") + theme + "-" + lang + "-player-video.png");
    const Json& r = probe->report;
    ASSERT_FALSE(r.contains("error")) << r.dump();
    ASSERT_EQ(r.value("import_state", std::string()), "ok") << r.dump();
    EXPECT_EQ(r.value("player_error", std::string("?")), "") << r.dump();
    // The element reads the container; everything the person sees says the sound's length.
    EXPECT_GT(r.value("element_duration", 0.0), 60.5) << r.dump();
    EXPECT_EQ(r.value("header_length", std::string()), "0:58") << r.dump();
    EXPECT_NE(r.value("library_meta", std::string()).find("0:58"), std::string::npos) << r.dump();
    EXPECT_EQ(r.value("clock_before", std::string()), "0:00 / 0:58") << r.dump();
    EXPECT_TRUE(r.value("played", false)) << r.dump();
    EXPECT_EQ(r.value("clock_end", std::string()), "0:58 / 0:58") << r.dump();
    EXPECT_EQ(r.value("seek_end", std::string()), "1000") << r.dump();
    EXPECT_NEAR(r.value("stopped_at", 0.0), 58.0, 0.1) << r.dump();
    EXPECT_EQ(r.value("button_end", std::string()), "false") << r.dump();
    // Play at the end starts again from the beginning.
    EXPECT_TRUE(r.value("again_playing", false)) << r.dump();
    EXPECT_LT(r.value("again_from", 99.0), 5.0) << r.dump();
    EXPECT_FALSE(r.value("clock_cut", true)) << r.dump();
    expect_fits_and_painted(r, "player-detail");
  }
}

// The first 40 % of a six-second 44.1 kHz stereo FLAC is dropped on the library: the library, the
// header and the player give the length of what decodes (its stream header says six seconds), and
// it plays. Light and dark at the minimum size.
TEST_F(FrontendViews, ACutOffFlacIsListedAndPlayedForWhatDecodes) {
  vtest::TempDir media;
  const auto whole = media.path() / "whole.flac";
  auto made = vtest::run("/usr/bin/ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                                             "anoisesrc=amplitude=0.3:duration=6:sample_rate=44100", "-ac", "2",
                                             "-sample_fmt", "s16", whole.string()});
  ASSERT_TRUE(made && made->exit_code == 0) << (made ? made->err : made.error().message);
  std::ifstream in(whole, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto cut = media.path() / "interview.flac";
  std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() * 2 / 5);
  for (const char* theme : {"light", "dark"}) {
    SCOPED_TRACE(theme);
    vtest::TempDir data;
    ASSERT_TRUE(workspace::Workspace::open(data.path()));
    auto probe = run_probe("frontend_views_probe", {data.path().string(), out_.path().string(), "900", "640", theme, "player", cut.string()},
                           page_options("en"));
    ASSERT_TRUE(probe) << probe.error().message;
    keep_shot_as("player-detail", std::string("900x640-") + theme + "-en-player-cut-flac.png");
    const Json& r = probe->report;
    ASSERT_FALSE(r.contains("error")) << r.dump();
    ASSERT_EQ(r.value("import_state", std::string()), "ok") << r.dump();
    EXPECT_EQ(r.value("player_error", std::string("?")), "") << r.dump();
    EXPECT_EQ(r.value("header_length", std::string()), "0:02") << r.dump();
    EXPECT_NE(r.value("library_meta", std::string()).find("0:02"), std::string::npos) << r.dump();
    EXPECT_EQ(r.value("clock_before", std::string()), "0:00 / 0:02") << r.dump();
    // The element reads the recording's audio: its length is the one listed, not the header's six seconds.
    EXPECT_GT(r.value("element_duration", 0.0), 2.0) << r.dump();
    EXPECT_LT(r.value("element_duration", 99.0), 3.0) << r.dump();
    EXPECT_TRUE(r.value("played", false)) << r.dump();
    expect_fits_and_painted(r, "player-detail");
  }
}

// A three-minute recording as the recorder writes it (48 kHz mono WAV, 17 MB): the web view's
// media engine refuses the asset address, so the player streams the file from the program's loopback
// address (not a copy read whole into the page), knows its whole length, and plays from near its end;
// opened at a line as a cited answer opens it, it plays from there. Light and dark at the minimum
// size; the dark run with a proxy in the environment that answers nothing, which the loopback
// address must not go through.
TEST_F(FrontendViews, ALongRecordingStreamsFromTheLoopbackAddress) {
  vtest::TempDir data;
  {
    auto ws = workspace::Workspace::open(data.path());
    ASSERT_TRUE(ws) << ws.error().message();
    const auto file = data.path() / "uploads" / "long" / "team meeting.wav";
    std::filesystem::create_directories(file.parent_path());
    auto made = vtest::run("/usr/bin/ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi",
                                               "-i", "sine=frequency=220:duration=180", "-ar", "48000", "-ac", "1", file.string()});
    ASSERT_TRUE(made && made->exit_code == 0) << (made ? made->err : made.error().message);
    auto guard = workspace_database::lock_writer_checked(ws->writer());
    ASSERT_TRUE(guard);
    const Json m{{"id", "long"}, {"title", "Long team meeting"}, {"status", "ready"}, {"duration", 180.0},
                 {"source_path", file.string()}, {"source_name", "team meeting.wav"}, {"created_at", "2024-05-01T10:00:00+00:00"}};
    ASSERT_TRUE(workspace_database::save_record(guard->connection(), "memo", m));
  }
  for (const char* theme : {"light", "dark"}) {
    SCOPED_TRACE(theme);
    vtest::ProbeOptions options = page_options();
    if (std::string(theme) == "dark")
      for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
        options.env.push_back(std::string(name) + "=http://127.0.0.1:9");
    auto probe = run_probe("frontend_views_probe", {data.path().string(), out_.path().string(), "900", "640", theme, "player-stream", "long"},
                           options);
    ASSERT_TRUE(probe) << probe.error().message;
    keep_shot_as("player-stream", std::string("900x640-") + theme + "-en-player-stream.png");
    const Json& r = probe->report;
    ASSERT_FALSE(r.contains("error")) << r.dump();
    EXPECT_EQ(r.value("player_error", std::string("?")), "") << r.dump();
    const Json source = r.value("source", Json::object());
    EXPECT_EQ(source.value("scheme", std::string()), "http:") << r.dump();
    EXPECT_EQ(source.value("host", std::string()), "127.0.0.1") << r.dump();
    EXPECT_NE(source.value("port", std::string()), "") << r.dump();
    EXPECT_EQ(source.value("secret_length", 0), 64) << r.dump();
    EXPECT_EQ(source.value("file", std::string()), "long/team meeting.wav") << r.dump();
    // The element reads the whole file's length from its head, as streamed.
    EXPECT_NEAR(r.value("element_duration", 0.0), 180.0, 0.1) << r.dump();
    EXPECT_EQ(r.value("clock_before", std::string()), "0:00 / 3:00") << r.dump();
    EXPECT_TRUE(r.value("played", false)) << r.dump();
    EXPECT_GT(r.value("played_at", 0.0), 171.3) << r.dump();
    EXPECT_TRUE(r.value("clock_playing", std::string()).starts_with("2:5")) << r.dump();
    // Nothing was said about the first address the media engine refused.
    EXPECT_EQ(r.value("at_player_state", std::string("?")), "") << r.dump();
    // Playing at the line. (Moved before its first second has played, the web view's media engine
    // now and then stands still there while it says it plays: its clock is not asserted to run.)
    EXPECT_TRUE(r.value("at_playing", false)) << r.dump();
    EXPECT_GE(r.value("at_time", 0.0), 119.9) << r.dump();
    EXPECT_LT(r.value("at_time", 999.0), 130.0) << r.dump();
    EXPECT_EQ(r.value("at_source", Json::object()).value("scheme", std::string()), "http:") << r.dump();
    expect_fits_and_painted(r, "player-stream");
  }
}

// Two recordings of one folder are selected in the library and merged through the program's merge
// route; a selection across folders is refused in words; the merged recording opens with its
// sources listed. At the minimum size, light and dark.
TEST_F(FrontendViews, TwoRecordingsOfOneFolderAreMergedFromTheLibrary) {
  for (const char* theme : {"light", "dark"}) {
    SCOPED_TRACE(theme);
    vtest::TempDir data;
    {
      auto ws = workspace::Workspace::open(data.path());
      ASSERT_TRUE(ws) << ws.error().message();
      auto guard = workspace_database::lock_writer_checked(ws->writer());
      ASSERT_TRUE(guard);
      const std::tuple<const char*, const char*, const char*> memos[] = {
          {"s1", "Standup", "f1"}, {"s2", "Review", "f1"}, {"s3", "Elsewhere", "f2"}};
      // The people of each source, named there; the second source's second speaker has no name.
      const std::map<std::string, Json> names = {{"s1", {{"SPEAKER_00", "Alice"}, {"SPEAKER_01", "Bob"}}},
                                                 {"s2", {{"SPEAKER_00", "Carol"}}}};
      for (const auto& [id, title, folder] : memos) {
        const auto audio = data.path() / (std::string(id) + ".wav");
        auto made = vtest::run("/usr/bin/ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                                                   "sine=frequency=330:duration=2", audio.string()});
        ASSERT_TRUE(made && made->exit_code == 0);
        Json memo{{"id", id}, {"title", title}, {"folder_id", folder}, {"status", "ready"}, {"duration", 2.0},
                  {"source_path", audio.string()}, {"source_name", audio.filename().string()}, {"asr_complete", true},
                  {"revision", 1}, {"created_at", "2024-05-01T10:00:00+00:00"},
                  {"segments", Json::array({{{"id", 0}, {"start", 0.0}, {"end", 0.9}, {"text", std::string(title) + " notes"}, {"speaker", "SPEAKER_00"}},
                                            {{"id", 1}, {"start", 1.0}, {"end", 1.8}, {"text", std::string(title) + " answer"}, {"speaker", "SPEAKER_01"}}})}};
        if (names.contains(id)) memo["speaker_names"] = names.at(id);
        ASSERT_TRUE(workspace_database::save_record(guard->connection(), "memo", memo));
      }
    }
    vtest::ProbeOptions options = page_options();
    auto probe = run_probe("frontend_views_probe", {data.path().string(), out_.path().string(), "900", "640", theme, "merge"}, options);
    ASSERT_TRUE(probe) << probe.error().message;
    keep_shots({"merge-library", "merge-detail", "merge-speakers"}, std::string("900x640-") + theme + "-");
    const Json& r = probe->report;
    ASSERT_FALSE(r.contains("error")) << r.dump();
    EXPECT_EQ(r["across_folders"], (Json{{"disabled", true}, {"title", "Merge recordings from one folder only"}})) << r.dump();
    EXPECT_TRUE(r.value("one_folder_enabled", false)) << r.dump();
    EXPECT_NE(r.value("library_text", std::string()).find("Merge"), std::string::npos) << r.dump();
    ASSERT_TRUE(r.value("opened", false)) << r.dump();
    // Compared without regard to case: the heading's capitals come from the style sheet.
    std::string sources = r.value("sources_text", std::string());
    for (char& c : sources) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* piece : {"merged from", "standup", "review", "unchanged", "the sources have not changed since the merge."})
      EXPECT_NE(sources.find(piece), std::string::npos) << piece << " missing from:\n" << sources;
    EXPECT_EQ(sources.find("elsewhere"), std::string::npos) << sources;
    EXPECT_TRUE(r.value("update_hidden", false));
    // The sources' speakers come along only where the program matches their audio exactly in the
    // merged audio; these transcripts carry no timing record to match, so their lines come without
    // speakers, and the page says whose names stayed behind instead of showing nothing.
    EXPECT_EQ(r.value("line_speakers", Json::array()), (Json{"", "", "", ""})) << r.dump();
    EXPECT_EQ(r.value("speakers_lost", std::string()),
              "The speaker names of “Standup” and “Review” were not carried into this merged recording: the program could not "
              "match their audio exactly here. The original recordings keep their names.") << r.dump();
    EXPECT_EQ(r.value("problems", Json::array()), Json::array()) << r.dump();
    EXPECT_FALSE(r.value("scrolls_sideways", true));
    for (const char* shot : {"merge-library", "merge-detail"}) {
      ASSERT_TRUE(r["pixels"].contains(shot)) << r.dump();
      EXPECT_GE(r["pixels"][shot].value("colours", 0), 16) << r["pixels"][shot].dump();
    }
  }
}

// A question asked in the assistant over an empty workspace: the turn runs through the program's
// command and its events, says that there is nothing to answer from, and the conversation is kept.
// At the window's minimum size, light and dark.
TEST_F(FrontendViews, TheAssistantAnswersAQuestionOverTheWorkspace) {
  for (const char* theme : {"light", "dark"}) {
    SCOPED_TRACE(theme);
    vtest::TempDir data;
    {
      auto ws = workspace::Workspace::open(data.path());
      ASSERT_TRUE(ws) << ws.error().message();
    }
    vtest::ProbeOptions options = page_options();
    auto probe = run_probe("frontend_views_probe", {data.path().string(), out_.path().string(), "900", "640", theme, "assistant"}, options);
    ASSERT_TRUE(probe) << probe.error().message;
    keep_shot_as("assistant", std::string("900x640-") + theme + "-assistant.png");
    const Json& r = probe->report;
    ASSERT_FALSE(r.contains("error")) << r.dump();
    // Only what can be asked about is offered: nothing in this program can be starred.
    EXPECT_EQ(r.value("scopes", Json::array()), (Json::array({"all", "recording"}))) << r.dump(2);
    ASSERT_TRUE(r.value("shown", false)) << r.dump();
    EXPECT_NE(r.value("empty_text", std::string()).find("Ask a question about your recordings"), std::string::npos) << r.dump();
    ASSERT_TRUE(r.value("answered", false)) << r.dump();
    const std::string text = r.value("text", std::string());
    for (const char* piece : {"What's in my recordings?", "There are no recordings to answer from yet.", "Kelm AI", "Ask"})
      EXPECT_NE(text.find(piece), std::string::npos) << piece << " missing from:\n" << text;
    EXPECT_EQ(r.value("problems", Json::array()), Json::array()) << r.dump();
    EXPECT_FALSE(r.value("scrolls_sideways", true));
    EXPECT_EQ(r.value("stored_messages", 0), 2) << r.dump();
    ASSERT_TRUE(r["pixels"].contains("assistant")) << r.dump();
    EXPECT_GE(r["pixels"]["assistant"].value("colours", 0), 16) << r["pixels"]["assistant"].dump();
  }
}

// The memory view over a workspace that remembers two facts of one recording which disagree: each
// fact shows its line, the disagreement is reviewed by keeping one fact (the other is then shown
// replaced), and a question is refused in words, with the way to Models, while no local model is
// prepared; light and dark, in the three languages, at the minimum window size.
TEST_F(FrontendViews, TheMemoryShowsItsFactsAndTheirDisagreementToReview) {
  struct Expect {
    const char* lang;
    std::vector<std::string> words;
    std::string refusal;
  } const langs[] = {{"en", {"Memory", "Facts", "Disagrees with", "Keep this one", "Ask the memory", "Decision"},
                      "The local language model is not downloaded yet. Download it in Models. Open Models"},
                     {"ru", {"Память", "Факты", "Противоречит", "Оставить этот", "Спросить память", "Решение"},
                      "Локальная языковая модель ещё не скачана. Скачайте её в разделе «Модели». Открыть модели"},
                     {"zh", {"记忆", "事实", "与此矛盾", "保留这一条", "向记忆提问", "决定"}, "本地语言模型尚未下载。请在“模型”中下载。 打开模型"}};
  for (const Expect& lang : langs)
    for (const char* theme : {"light", "dark"}) {
      SCOPED_TRACE(std::string(lang.lang) + " " + theme);
      vtest::TempDir data;
      {
        auto ws = workspace::Workspace::open(data.path());
        ASSERT_TRUE(ws) << ws.error().message();
        auto guard = workspace_database::lock_writer_checked(ws->writer());
        ASSERT_TRUE(guard);
        storage::Connection& conn = guard->connection();
        Json segments = Json::array({Json{{"id", 0}, {"start", 0.0}, {"end", 5.0}, {"speaker", "SPEAKER_00"},
                                          {"text", "The launch moves to the second week of May."}},
                                     Json{{"id", 1}, {"start", 5.0}, {"end", 9.0}, {"speaker", "SPEAKER_01"},
                                          {"text", "No, the launch stays on the first of May."}}});
        Json memo{{"id", "m1"}, {"title", "Quarterly planning"}, {"status", "ready"}, {"duration", 9.0},
                  {"created_at", "2024-05-01T10:00:00+00:00"}, {"segments", segments}};
        ASSERT_TRUE(workspace_database::save_record(conn, "memo", memo));
        memory::MergeEvidence evidence;
        evidence.evidence_key = [](const Json& m, const Json& s) { return recording_merge::merge_evidence_fingerprint(m, s); };
        evidence.attribute = [](const std::vector<Json>& m) { return recording_merge::map_merge_source_memos(m); };
        const Json sources = Json::array({Json{{"memo_id", "m1"}, {"date", "2024-05-01"}}});
        auto loaded = memory::load_extraction_sources(conn, "", sources[0]);
        ASSERT_TRUE(loaded) << loaded.error().message;
        auto attribution = memory::build_segment_attribution(conn, "", sources, evidence);
        ASSERT_TRUE(attribution);
        const std::string digest = memory::source_digest(loaded->memo, loaded->payload_digest, *attribution, evidence);
        auto fact = [&](const char* id, const char* other, int segment, const char* category) {
          return Json{{"id", id}, {"memo_id", "m1"}, {"title", "Quarterly planning"}, {"date", "2024-05-01"},
                      {"category", category}, {"segment_ids", Json::array({segment})},
                      {"text", segments[segment]["text"]},
                      {"evidence", Json::array({Json{{"id", segment}, {"text", segments[segment]["text"]}}})},
                      {"conflicts", Json::array({Json{{"id", other}, {"reason", "Two launch dates"}}})}};
        };
        Json document = memory::default_memory_document("");
        document["sources"] = sources;
        document["facts"] = Json::array({fact("fa", "fb", 0, "decision"), fact("fb", "fa", 1, "fact")});
        document["cache"] = Json{{"m1", Json{{"digest", digest}, {"facts", document["facts"]}}}};
        document["status"] = "ready";
        document["step"] = std::string(memory::kStepUpToDate);
        ASSERT_TRUE(memory::save_memory_document(conn, document));
      }
      vtest::ProbeOptions options = page_options(lang.lang);
      auto probe = run_probe("frontend_views_probe", {data.path().string(), out_.path().string(), "900", "640", theme, "memory"}, options);
      ASSERT_TRUE(probe) << probe.error().message;
      keep_shots({"memory", "memory-decided"}, std::string("900x640-") + theme + "-" + lang.lang + "-");
      const Json& r = probe->report;
      ASSERT_FALSE(r.contains("error")) << r.dump();
      ASSERT_TRUE(r.value("shown", false)) << r.dump();
      EXPECT_EQ(r.value("conflicts", 0), 2) << r.dump();
      const std::string text = r.value("text", std::string());
      for (const std::string& piece : lang.words) EXPECT_NE(text.find(piece), std::string::npos) << piece << " missing from:\n" << text;
      EXPECT_NE(text.find("The launch moves to the second week of May."), std::string::npos) << text;
      // No program value shows through: statuses, states and categories are words.
      for (const char* raw : {"extracted", "memory.", "ready", "decision"}) {
        if (std::string(lang.lang) != "en" || std::string(raw) == "memory.") {
          EXPECT_EQ(text.find(raw), std::string::npos) << raw << " in:\n" << text;
        }
      }
      EXPECT_TRUE(r.value("decided", false)) << r.dump();
      EXPECT_EQ(r.value("chat_state", std::string()), lang.refusal) << r.dump();
      EXPECT_EQ(r.value("problems", Json::array()), Json::array()) << r.dump();
      EXPECT_EQ(r.value("problems_after", Json::array()), Json::array()) << r.dump();
      EXPECT_FALSE(r.value("scrolls_sideways", true));
      ASSERT_TRUE(r["pixels"].contains("memory")) << r.dump();
      EXPECT_GE(r["pixels"]["memory"].value("colours", 0), 16) << r["pixels"]["memory"].dump();
    }
}

// A cloud connection is added in Settings with its key typed into the form, its model checked,
// chosen for notes (allowed to write them automatically) and for questions; a question about a recording is then asked in its detail view, which says
// where it goes before it is sent, and the answer is shown. With no local language model, the
// Processing panel says where "Write notes" sends the transcript and the notes come from the cloud
// model. The key reaches the provider as the bearer and never the page.
TEST_F(FrontendViews, ACloudModelAnswersAQuestionAboutARecording) {
  struct Run {
    const char* theme;
    const char* lang;
    std::vector<std::string> settings;
    std::vector<std::string> panel;
    std::vector<std::string> processing;
    std::vector<std::string> local_only;  // the assistant's, translation's and memory's notes
    std::string partly;                   // the one state of a model checked for questions only
    std::string checked;                  // the word of a model checked for all it offers
    std::vector<std::string> models_notes;  // Models on the notes a cloud model writes
    std::string download_notes;           // Models' advice to download a notes model
    std::string pair;                     // translation's one pair of languages
  };
  const Run runs[] = {
      {"light", "en", {"Test service", "Probe model", "Checked", "Writes the notes", "Answers questions", "Stop automatic notes",
                       "Hide personal data before sending text to a cloud model",
                       // Beside the promise: no privacy model is ready, so other names are not looked for.
                       "finding other names needs a local privacy model"},
       {"Ask the cloud model", "go to Probe model at http://127.0.0.1", "The service may charge for it.", "You",
        "When does the launch happen?", "Cloud model", "The launch moves to the second week of May", "Ask"},
       {"“Write notes” sends the transcript to Probe model at http://127.0.0.1", "the cloud model chosen for notes", "Write notes"},
       {"Kelm AI answers with the language model on this computer", "Translation uses the language model on this computer",
        "Memory is built and answered by the language model on this computer"},
       "The check did not confirm that this model can write notes, so it cannot be used for them. Check it again or choose another model.",
       "Checked", {"Notes are written by Probe model at http://127.0.0.1", "the cloud model chosen for notes in Settings"},
       "To write notes", "Transcripts are translated between English and Chinese (Simplified)."},
      {"dark", "ru", {"Test service", "Probe model", "Проверена", "Пишет заметки", "Отвечает на вопросы", "Не писать заметки автоматически",
                       "нужна локальная модель защиты данных"},
       {"Спросить облачную модель", "уходят в Probe model по адресу http://127.0.0.1", "Вы", "Облачная модель",
        "The launch moves to the second week of May", "Спросить"},
       {"«Написать заметки» отправит расшифровку в Probe model по адресу http://127.0.0.1", "Написать заметки"},
       {"Kelm AI отвечает с помощью языковой модели на этом компьютере", "Перевод выполняет языковая модель на этом компьютере",
        "Память строится и отвечает"},
       "Проверка не подтвердила, что модель умеет писать заметки, поэтому для них её выбрать нельзя. Проверьте её ещё раз или выберите "
       "другую модель.",
       "Проверена", {"Заметки пишет Probe model по адресу http://127.0.0.1", "выбранная для заметок в настройках"},
       "Чтобы составлять заметки", "Расшифровки переводятся между английским и китайским (упрощённым)."},
      {"dark", "zh", {"Test service", "已检查", "负责撰写笔记", "回答问题", "停止自动撰写笔记", "需要本地隐私模型"},
       {"向云端模型提问", "该服务可能会为此收费", "您", "云端模型", "The launch moves to the second week of May", "提问"},
       {"“撰写笔记”会将转写稿发送到 http://127.0.0.1", "撰写笔记"},
       {"Kelm AI 使用这台电脑上的语言模型回答", "翻译使用这台电脑上的语言模型", "记忆由这台电脑上的语言模型建立和回答"},
       "检查未能确认此模型可以撰写笔记，因此不能用于笔记。请重新检查或选择其他模型。", "已检查",
       {"笔记由 http://127.0.0.1", "上的 Probe model 撰写"}, "要生成笔记", "转写稿在英语和简体中文之间翻译。"},
  };
  for (const Run& run : runs) {
    SCOPED_TRACE(std::string(run.theme) + " " + run.lang);
    vtest::TempDir data;
    ASSERT_NO_FATAL_FAILURE(store_workspace(data));
    {
      // m4: m1's complete transcript without notes, whose automatic notes waited for a local
      // language model, as an imported recording's do.
      auto ws = workspace::Workspace::open(data.path());
      ASSERT_TRUE(ws) << ws.error().message();
      auto guard = workspace_database::lock_writer_checked(ws->writer());
      ASSERT_TRUE(guard);
      auto m1 = workspace_database::load_record(guard->connection(), "memo", "m1");
      ASSERT_TRUE(m1) << m1.error().message;
      Json m4{{"id", "m4"}, {"title", "Launch review"}, {"status", "ready"}, {"duration", 19.0}, {"created_at", "2024-05-04T10:00:00+00:00"},
              {"asr_complete", true}, {"segments", (*m1)["segments"]}, {"speaker_names", (*m1)["speaker_names"]},
              {"language", "en"}, {"auto_processing", {{"summary", "waiting-model"}}}};
      ASSERT_TRUE(workspace_database::save_record(guard->connection(), "memo", m4));
    }
    vtest::ProbeOptions options = page_options(run.lang);
    auto probe = run_probe("frontend_views_probe", {data.path().string(), out_.path().string(), "900", "640", run.theme, "cloud"}, options);
    ASSERT_TRUE(probe) << probe.error().message;
    keep_shots({"settings-cloud", "cloud-ask-notice", "cloud-ask", "cloud-ask-long", "cloud-notes-route", "cloud-notes-written", "assistant-local-only",
               "translation-local-only", "translation-error", "memory-local-only", "models-cloud-notes", "settings-cloud-partly"},
               std::string("900x640-") + run.theme + "-" + run.lang + "-");
    const Json& r = probe->report;
    ASSERT_FALSE(r.contains("error")) << r.dump();
    for (const char* step : {"settings_shown", "connection_added", "model_added", "model_checked", "chosen", "automatic", "authorized",
                             "redaction_switch", "panel_shown", "notices_shown", "notices_gone", "redaction_on", "answered",
                             "route_shown", "notes_written", "translation_failed", "models_shown", "partly_checked"})
      ASSERT_TRUE(r.value(step, false)) << step << ": " << r.dump();
    const std::string settings = r.value("settings_text", std::string());
    for (const auto& piece : run.settings) EXPECT_NE(settings.find(piece), std::string::npos) << piece << " missing from:\n" << settings;
    const std::string text = r.value("text", std::string());
    for (const auto& piece : run.panel) EXPECT_NE(text.find(piece), std::string::npos) << piece << " missing from:\n" << text;
    // The answer's "[S1]" is the excerpt of line 1 (0:06): a citation and the line, never the raw label.
    EXPECT_EQ(text.find("[S1]"), std::string::npos) << text;
    EXPECT_EQ(r.value("answer_cites", Json::array()), Json::array({"[1]"})) << r.dump();
    const Json cited = r.value("answer_cited", Json::array());
    ASSERT_EQ(cited.size(), 1u) << r.dump();
    EXPECT_NE(cited[0].get<std::string>().find("0:06"), std::string::npos) << cited.dump();
    EXPECT_NE(cited[0].get<std::string>().find("The hardware order is late"), std::string::npos) << cited.dump();
    EXPECT_TRUE(r.value("cite_opens", false)) << r.dump();
    EXPECT_NE(r.value("cite_line", std::string()).find("The hardware order is late"), std::string::npos) << r.dump();
    EXPECT_EQ(r.value("state", std::string("?")), "") << r.dump();
    EXPECT_EQ(r.value("problems", Json::array()), Json::array()) << r.dump();
    EXPECT_EQ(r.value("settings_problems", Json::array()), Json::array()) << r.dump();
    EXPECT_EQ(r.value("notice_problems", Json::array()), Json::array()) << r.dump();
    EXPECT_FALSE(r.value("scrolls_sideways", true));
    EXPECT_FALSE(r.value("page_holds_key", true));
    const std::string processing = r.value("processing_text", std::string());
    for (const auto& piece : run.processing) EXPECT_NE(processing.find(piece), std::string::npos) << piece << " missing from:\n" << processing;
    // No local model is waited for, and nothing internal is said.
    for (const char* absent : {"wait for a language model", "Заметкам нужна языковая модель", "笔记需要语言模型", "Settings first", "cloud/"})
      EXPECT_EQ(processing.find(absent), std::string::npos) << absent << " in:\n" << processing;
    EXPECT_EQ(r.value("processing_problems", Json::array()), Json::array()) << r.dump();
    EXPECT_EQ(r.value("processing_error", std::string("?")), "") << r.dump();
    const std::string local_only = r.value("assistant_note", std::string()) + "\n" + r.value("translation_note", std::string()) + "\n" +
                                   r.value("memory_note", std::string());
    for (const auto& piece : run.local_only) EXPECT_NE(local_only.find(piece), std::string::npos) << piece << " missing from:\n" << local_only;
    EXPECT_EQ(r.value("local_only_links", Json::array()), Json::array({"#/models", "#/models", "#/models"})) << r.dump();
    for (const char* view : {"assistant_problems", "memory_problems", "translation_problems", "models_problems", "partly_problems"})
      EXPECT_EQ(r.value(view, Json::array()), Json::array()) << view << ": " << r.dump();
    // An English recording is translated into Chinese, the pair's other language, which the panel
    // names; the failure without the local model is said once.
    EXPECT_EQ(r.value("translation_targets", Json::array()), Json::array({"zh"})) << r.dump();
    EXPECT_EQ(r.value("translation_pair", std::string()), run.pair) << r.dump();
    EXPECT_EQ(r.value("translation_errors", Json::array()).size(), 1u) << r.dump();
    // Models names the cloud model that writes the notes, and asks for no download for them.
    const std::string models_notes = r.value("models_notes", std::string());
    for (const auto& piece : run.models_notes) EXPECT_NE(models_notes.find(piece), std::string::npos) << piece << " missing from:\n" << models_notes;
    EXPECT_EQ(r.value("models_text", std::string()).find(run.download_notes), std::string::npos) << r.value("models_text", std::string());
    // A model checked for questions only: one state, which is not "Checked"; it still answers questions.
    EXPECT_EQ(r.value("partly_states", Json::array()), Json::array({run.partly})) << r.dump();
    EXPECT_EQ(r.value("partly_text", std::string()).find(run.checked), std::string::npos) << r.value("partly_text", std::string());
    EXPECT_TRUE(r.value("partly_ask_enabled", false)) << r.dump();
    EXPECT_EQ(r.value("chat_only_checks", 0), 2) << r.dump();
    // Two checks of the model, the question, then the notes, each with the key as the bearer only.
    const Json& seen = r["provider_requests"];
    // The first question, the three later ones, then the notes.
    const size_t questions = 1 + r.value("later_questions", Json::array()).size();
    ASSERT_GE(seen.size(), 3u + questions) << r.dump();
    for (const Json& q : seen) EXPECT_EQ(q["authorization"], "Bearer sk-probe-typed-key");
    EXPECT_TRUE(seen[2]["turn"].get<bool>()) << r.dump();
    for (size_t i = 2; i < 2 + questions; ++i) EXPECT_FALSE(seen[i]["notes"].get<bool>()) << r.dump();
    // The name the review chose to hide left protected once the notice's switch was used, by the
    // question and by the notes.
    for (size_t i = 2; i < seen.size(); ++i) EXPECT_FALSE(seen[i]["names"].get<bool>()) << r.dump();
    for (size_t i = 2 + questions; i < seen.size(); ++i) EXPECT_TRUE(seen[i]["notes"].get<bool>()) << r.dump();
    // Past the conversation box's height each new question and the start of its answer are in its
    // view, and the box's scroll bar is drawn (the web view's own shows only while scrolling).
    const Json later = r.value("later_questions", Json::array());
    ASSERT_EQ(later.size(), 3u) << r.dump();
    for (const Json& q : later) {
      EXPECT_TRUE(q.value("came", false)) << q.dump();
      EXPECT_TRUE(q.value("question_seen", false)) << q.dump();
      EXPECT_TRUE(q.value("answer_seen", false)) << q.dump();
    }
    EXPECT_NE(later[2].value("question", std::string()).find("What did Alice decide?"), std::string::npos) << later.dump();
    EXPECT_TRUE(r.value("box_overflows", false)) << r.dump();
    EXPECT_GE(r.value("box_bar_width", 0), 8) << r.dump();
    EXPECT_EQ(r.value("long_problems", Json::array()), Json::array()) << r.dump();
    for (const char* notice : {"notice_text", "notes_notice_text"}) {
      const std::string said = r.value(notice, std::string());
      EXPECT_FALSE(said.empty()) << notice;
      EXPECT_EQ(said.find("cloudPrivacy."), std::string::npos) << said;
    }
    for (const char* shot : {"settings-cloud", "cloud-ask-notice", "cloud-ask", "cloud-ask-long", "cloud-notes-route", "cloud-notes-written", "assistant-local-only",
                             "translation-local-only", "translation-error", "memory-local-only", "models-cloud-notes", "settings-cloud-partly"}) {
      ASSERT_TRUE(r["pixels"].contains(shot)) << r["pixels"].dump();
      EXPECT_GE(r["pixels"][shot].value("colours", 0), 16) << r["pixels"][shot].dump();
    }
  }
}

#ifdef FRONTEND_PROCESSING_WALK
// The road of one recording through the page: a WAV dropped on the library is imported, opened,
// transcribed by the stand-in speech server and summarised by the stand-in language-model server
// (both real children on loopback); the detail view shows the transcript lines and the notes,
// whose citation jumps to the line it names, and the notes export as Markdown to the file the save
// dialog chose, with its path shown.
TEST_F(FrontendViews, AnImportedWavIsTranscribedSummarisedAndExportedThroughThePage) {
  vtest::TempDir data;
  ASSERT_NO_FATAL_FAILURE(store_workspace(data));
  vtest::TempDir llm_dir;
  const std::string notes =
      R"({"sections":[{"heading":"Plan","points":[{"lines":[1],"text":"Ana books the venue for the review.","topic":"Venue"}]}],"title":"Launch plan"})";
  summary_test::FakeLlmServer llm(llm_dir, Json::array({Json{{"lines", {summary_test::sse_delta(notes), summary_test::sse_finish("stop")}}},
                                                        Json{{"lines", {summary_test::sse_delta("- Ana books the venue"), summary_test::sse_finish("stop")}}},
                                                        Json{{"lines", {summary_test::sse_delta("## Venue\nAna books the venue."), summary_test::sse_finish("stop")}}}}),
                                  16384);
  vtest::ProbeOptions options = page_options();
  options.timeout = std::chrono::milliseconds(180'000);
  // No file manager answers on the bus: "Show in folder" opens the folder with the desktop's handler.
  vtest::TempDir desktop;
  const vtest::FolderHandler folders(desktop.path());
  std::erase_if(options.env, [](const std::string& pair) { return pair.starts_with("XDG_DATA_HOME="); });
  for (const std::string& pair : folders.env()) options.env.push_back(pair);
  auto probe = run_probe("frontend_views_probe",
                         {data.path().string(), out_.path().string(), "1280", "820", "light", "process", llm.base_url()}, options);
  ASSERT_TRUE(probe) << probe.error().message;
  const Json& r = probe->report;
  RecordProperty("process_report", r.dump());
  ASSERT_FALSE(r.contains("error")) << r.dump(2);
  ASSERT_EQ(r.value("import_state", std::string()), "ok") << r.dump(2);
  EXPECT_EQ(r.value("import_text", std::string()), "Imported flac planning.wav");
  EXPECT_EQ(r.value("hash", std::string()).rfind("#/memo/", 0), 0u) << r.dump(2);

  const Json lines = r.value("lines", Json::array());
  ASSERT_EQ(lines.size(), 2u) << r.dump(2);
  EXPECT_EQ(lines[0], "The launch moves to the second week of May.");
  EXPECT_EQ(lines[1], "Ana books the venue for the review.");
  EXPECT_EQ(r.value("errors", Json::array()), Json::array()) << r.dump(2);

  const std::string shown_notes = r.value("notes", std::string());
  EXPECT_NE(shown_notes.find("Ana books the venue"), std::string::npos) << r.dump(2);
  EXPECT_EQ(r.value("badge", std::string()), "Notes ready") << r.dump(2);
  // A citation focuses the transcript line it names.
  ASSERT_FALSE(r.value("cite_segment", std::string()).empty()) << r.dump(2);
  EXPECT_EQ(r.value("cite_focus_segment", std::string()), r.value("cite_segment", std::string())) << r.dump(2);
  EXPECT_EQ(r.value("cite_focus", std::string()).rfind("line-", 0), 0u) << r.dump(2);
  // ... and plays the audio from there.
  EXPECT_EQ(r.value("cite_player_state", std::string("?")), "") << r.dump(2);
  EXPECT_GT(r.value("cite_played_from", 0.0), 0.0) << r.dump(2);
  // The player has the recording's four seconds.
  const Json audio = r.value("audio", Json::object());
  EXPECT_EQ(audio.value("error", -1), 0) << r.dump(2);
  EXPECT_NEAR(audio.value("duration", 0.0), 4.0, 0.1) << r.dump(2);
  // The page says that the notes are ready.
  const Json notices = r.value("notices", Json::array());
  EXPECT_NE(std::find_if(notices.begin(), notices.end(),
                         [](const Json& n) { return n.is_string() && n.get<std::string>().find("are ready") != std::string::npos; }),
            notices.end())
      << r.dump(2);
  // ... and the notice goes by itself, without a click.
  EXPECT_TRUE(r.value("notices_gone", false)) << r.dump(2);
  EXPECT_EQ(r.value("notices_after", Json::array()), Json::array()) << r.dump(2);

  // Every format the page offers for the recording with notes is saved with its content, to the
  // name the page proposed: an export either works or is not offered.
  const Json offered = r.value("offered", Json::array());
  for (const char* format : {"md", "txt", "srt", "pdf"})
    EXPECT_NE(std::find(offered.begin(), offered.end(), Json(format)), offered.end()) << format << " not offered: " << r.dump(2);
  std::map<std::string, std::string> files;  // extension -> content
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(out_.path() / "exports", ec)) {
    auto content = core::fs::read_file(e.path());
    ASSERT_TRUE(content) << e.path();
    const std::string name = e.path().filename().string();
    files[name.find("mind map") != std::string::npos ? "mindmap.md" : e.path().extension().string().substr(1)] = *content;
    EXPECT_NE(r.value("exports", Json::object()).dump().find(e.path().string()), std::string::npos) << name << " not named on the page";
    // Kept beside the screenshots for a person to open.
    if (const char* keep = std::getenv("VESPERLYN_FRONTEND_SHOTS"))
      std::filesystem::copy_file(e.path(), std::filesystem::path(keep) / ("export-" + name),
                                 std::filesystem::copy_options::overwrite_existing, ec);
  }
  for (const Json& f : offered) {
    const std::string format = f.get<std::string>();
    const Json result = r.value("exports", Json::object()).value(format, Json::object());
    EXPECT_TRUE(result.value("ok", false)) << format << ": " << result.dump();
    // The audio copy keeps the recording's own extension: here the imported WAV's.
    const std::string key = format == "audio" ? "wav" : format;
    ASSERT_TRUE(files.contains(key)) << format << " wrote nothing: " << r.dump(2);
    const std::string& content = files[key];
    RecordProperty("export_" + format, format == "audio" ? std::to_string(content.size()) : content.substr(0, 2000));
    if (format == "audio") {
      EXPECT_TRUE(content.starts_with("RIFF")) << "the audio copy is not the recording's WAV";
    } else if (format == "pdf") {
      EXPECT_TRUE(content.starts_with("%PDF-")) << content.substr(0, 40);
    } else if (format == "srt") {
      EXPECT_NE(content.find("-->"), std::string::npos) << content;
    } else {
      EXPECT_FALSE(content.empty()) << format;
    }
    if (format == "md" || format == "txt" || format == "srt") {
      EXPECT_NE(content.find("Ana books the venue"), std::string::npos) << format << ":\n" << content;
    }
  }
  // "Show in folder" after an export: offered, working, and the desktop was handed the folder.
  const Json reveal = r.value("reveal", Json::object());
  EXPECT_EQ(reveal.value("said", std::string("?")), "") << r.dump(2);
  EXPECT_FALSE(reveal.value("unavailable", true)) << r.dump(2);
  ASSERT_TRUE(folders.wait_opened(5000)) << r.dump(2);
  EXPECT_EQ(folders.opened(), std::filesystem::canonical(out_.path() / "exports").string() + "\n");
  // Named from the title by the rule the program names a redacted copy with; the recording's
  // Markdown is its fixed form of notes and transcript; the PDF is one page with the
  // title and the date over the notes, the title also its own, and every word of it found by a search.
  for (const auto& e : std::filesystem::directory_iterator(out_.path() / "exports", ec)) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(name.starts_with("flac planning.wav") && name.find(".wav.") != std::string::npos) << e.path();
  }
  const std::string& md = files["md"];
  for (const char* piece : {"# flac planning.wav", "# Launch plan", "## Transcript", "The launch moves to the second week of May."})
    EXPECT_NE(md.find(piece), std::string::npos) << piece << " missing from:\n" << md;
  const auto pdf = out_.path() / "exports" / "flac planning.wav.pdf";
  if (std::system("command -v pdftotext >/dev/null 2>&1 && command -v pdfinfo >/dev/null 2>&1") == 0 &&
      std::filesystem::exists(pdf)) {
    auto info = vtest::run("/usr/bin/pdfinfo", {pdf.string()});
    ASSERT_TRUE(info.has_value());
    EXPECT_NE(info->out.find("Pages:           1\n"), std::string::npos) << info->out;
    EXPECT_NE(info->out.find("Title:           flac planning.wav\n"), std::string::npos) << info->out;
    auto words = vtest::run("/usr/bin/pdftotext", {pdf.string(), "-"});
    ASSERT_TRUE(words.has_value());
    // The recording was imported today: the date line carries this year.
    const std::time_t now = std::time(nullptr);
    std::tm today{};
    ::gmtime_r(&now, &today);
    const std::string year = std::to_string(1900 + today.tm_year);
    for (const std::string& piece : {std::string("flac planning.wav"), year, std::string("Ana books the venue")})
      EXPECT_NE(words->out.find(piece), std::string::npos) << piece << " missing from the PDF:\n" << words->out;
  } else {
    ADD_FAILURE() << "no PDF at " << pdf << " or no pdftotext/pdfinfo to read it";
  }
}

// The same road over the real servers that scripts/build-engines built, installed as the program's
// runtime packages, with generated models of the real architectures: their text is meaningless, so
// this checks the flow and the shapes (lines transcribed, notes written, every export saved), never
// the words.
TEST_F(FrontendViews, AnImportedWavGoesThroughTheRealServersToNotesAndExports) {
  VTEST_REQUIRE_ENGINE("whisper-server", whisper_server);
  VTEST_REQUIRE_ENGINE("llama-server", llama_server);
  vtest::TempDir data;
  ASSERT_NO_FATAL_FAILURE(store_workspace(data));
  vtest::ProbeOptions options;
  // The probe's home is its own: it finds the built servers where this test did.
  options.env = {"XDG_DATA_HOME=" + out_.file("share").string(), "VESPERLYN_ENGINES_DIR=" + vtest::engines_dir().string()};
  // Nearly all CTest gives one test: on a loaded machine the generated models' worst-case decoding
  // takes minutes (a four-second clip transcribed in 141 s), and the report says where it waited.
  options.timeout = std::chrono::milliseconds(580'000);
  // Two processors for the program and its servers, which size their threads by what they may use
  // (two at the least): the servers' threads wait for each other spinning, and on a machine the
  // rest of the suite keeps busy every extra one costs far more than it brings. The speech server
  // alone, on this clip, at a load of 58 on 15 cores: 0.9 s with one thread, 39 s with two and
  // 217 s with four on four processors.
  cpu_set_t saved;
  ASSERT_EQ(::sched_getaffinity(0, sizeof(saved), &saved), 0);
  cpu_set_t two;
  CPU_ZERO(&two);
  for (int c = 0, n = 0; c < CPU_SETSIZE && n < 2; ++c)
    if (CPU_ISSET(c, &saved)) {
      CPU_SET(c, &two);
      ++n;
    }
  ASSERT_EQ(::sched_setaffinity(0, sizeof(two), &two), 0);
  auto probe = run_probe("frontend_views_probe",
                         {data.path().string(), out_.path().string(), "1280", "820", "light", "process-real"}, options);
  ASSERT_EQ(::sched_setaffinity(0, sizeof(saved), &saved), 0);
  ASSERT_TRUE(probe) << probe.error().message;
  const Json& r = probe->report;
  RecordProperty("process_real_report", r.dump());
  ASSERT_FALSE(r.contains("error")) << r.dump(2);
  ASSERT_EQ(r.value("import_state", std::string()), "ok") << r.dump(2);
  EXPECT_FALSE(r.value("lines", Json::array()).empty()) << r.dump(2);
  EXPECT_EQ(r.value("errors", Json::array()), Json::array()) << r.dump(2);
  EXPECT_EQ(r.value("badge", std::string()), "Notes ready") << r.dump(2);
  EXPECT_FALSE(r.value("notes", std::string()).empty()) << r.dump(2);
  const Json offered = r.value("offered", Json::array());
  EXPECT_FALSE(offered.empty()) << r.dump(2);
  for (const Json& f : offered)
    EXPECT_TRUE(r.value("exports", Json::object()).value(f.get<std::string>(), Json::object()).value("ok", false))
        << f << ": " << r.dump(2);
}
#endif

// The recording view through the real recorder and capture library on a private audio server:
// start from the pipe source, stop, and the saved memo opens and joins the library.
// The MCP activity history of 120 events in Settings: read 50 at a time to its end, exported whole
// as a file, and cleared of its completed events after asking, which leaves the clearing itself.
TEST_F(FrontendViews, TheMcpActivityIsPagedExportedAndCleared) {
  vtest::TempDir data;
  ASSERT_NO_FATAL_FAILURE(store_workspace(data));
  {
    auto ws = workspace::Workspace::open(data.path());
    ASSERT_TRUE(ws) << ws.error().message();
    auto guard = workspace_database::lock_writer_checked(ws->writer());
    ASSERT_TRUE(guard);
    ASSERT_TRUE(mcp_audit::ensure_table(guard->connection()));
    for (int i = 0; i < 120; ++i)
      ASSERT_TRUE(mcp_audit::record_event(guard->connection(), i % 2 ? "connection_revoked" : "mcp_disabled",
                                          std::nullopt, Json::object()));
  }
  auto probe = run_probe("frontend_views_probe",
                         {data.path().string(), out_.path().string(), "900", "640", "light", "mcp-activity"}, page_options("en"));
  ASSERT_TRUE(probe) << probe.error().message;
  const Json& r = probe->report;
  ASSERT_FALSE(r.contains("error")) << r.dump();
  keep_shots({"settings-mcp-activity"}, "900x640-light-en-");
  EXPECT_EQ(r.value("pages", Json::array()), Json::array({50, 100, 120})) << r.dump();
  EXPECT_TRUE(r.value("more_first", false)) << r.dump();
  EXPECT_FALSE(r.value("more_last", true)) << r.dump();
  // The export is the whole history, in the file the dialog named.
  const auto file = out_.path() / "exports" / "vesperlyn-mcp-activity.json";
  EXPECT_EQ(r.value("export_line", std::string()), "History exported to " + file.string()) << r.dump();
  auto text = core::fs::read_file(file);
  ASSERT_TRUE(text) << file;
  const Json exported = Json::parse(*text);
  EXPECT_EQ(exported.value("events", Json::array()).size(), 120u);
  EXPECT_EQ(r.value("asked", std::string()),
            "Clear the completed activity from the history? Activity still in progress stays.") << r.dump();
  const Json after = r.value("after_clear", Json::array());
  ASSERT_EQ(after.size(), 1u) << r.dump();
  EXPECT_EQ(after[0].get<std::string>().rfind("Activity history cleared", 0), 0u) << r.dump();
  EXPECT_EQ(r.value("clear_line", std::string()), "Completed activity cleared.") << r.dump();
  EXPECT_EQ(r.value("problems", Json::array()), Json::array()) << r.dump();
}

// A meeting application using the microphone with meeting detection set to ask: the notice's page
// offers to record it, in words; Record there starts the recording of that meeting in the main
// window's Record view, and the notice's offer ends.
TEST_F(FrontendViews, TheMeetingNoticeOffersTheMeetingAndRecordStartsItInTheMainWindow) {
  auto pulse = vtest::PulseServer::start();
  if (!pulse) GTEST_SKIP() << "no private audio server";
  vtest::MicrophoneFeed feed(pulse->microphone_fifo(), vtest::tone(440.0, 0.4));
  ASSERT_TRUE(feed.ok());
  vtest::TempDir data;
  ASSERT_NO_FATAL_FAILURE(store_workspace(data));
  recording::RecordingPreferences prefs;
  prefs.mode = "ask";
  prefs.meeting_apps = {"zoom"};
  prefs.system_audio = false;
  std::filesystem::create_directories(data.path() / "recording");
  ASSERT_TRUE(recording::write_recording_preferences(data.path() / "recording" / "preferences.json", prefs));
  vtest::ProbeOptions options = page_options("en");
  options.env.push_back("PULSE_SERVER=" + pulse->address());
  auto probe = run_probe("frontend_views_probe",
                         {data.path().string(), out_.path().string(), "900", "640", "light", "meeting-notice"}, options);
  ASSERT_TRUE(probe) << probe.error().message << "\n" << pulse->log();
  const Json& r = probe->report;
  ASSERT_FALSE(r.contains("error")) << r.dump();
  keep_shots({"meeting-recording"}, "900x640-light-en-");
  const Json notice = r.value("notice", Json::object());
  EXPECT_EQ(notice.value("title", std::string()), "Zoom is using the microphone") << r.dump();
  EXPECT_EQ(notice.value("ask", std::string()), "Record this meeting?") << r.dump();
  EXPECT_EQ(notice.value("record", std::string()), "Record") << r.dump();
  EXPECT_EQ(notice.value("later", std::string()), "Not now") << r.dump();
  EXPECT_TRUE(r.value("recording", false)) << r.dump();
  EXPECT_EQ(r.value("hash", std::string()), "#/record") << r.dump();
  // The hand-over went through: nothing is offered any more while Zoom goes on.
  EXPECT_TRUE(r.value("after", Json::object()).value("app", Json()).is_null()) << r.dump();
  EXPECT_TRUE(r.value("stopped", false)) << r.dump();
}

// The quick-recording popover as the tray's item opens it, in the dark theme and at its smallest
// height: it says the recorder's state in words, records from the pipe source and stops, and no
// control sticks out of the panel or is cut off.
TEST_F(FrontendViews, TheQuickRecordingPopoverRecordsAtItsSmallestHeightInTheDarkTheme) {
  auto pulse = vtest::PulseServer::start();
  if (!pulse) GTEST_SKIP() << "no private audio server";
  vtest::MicrophoneFeed feed(pulse->microphone_fifo(), vtest::tone(440.0, 0.4));
  ASSERT_TRUE(feed.ok());
  vtest::TempDir data;
  ASSERT_NO_FATAL_FAILURE(store_workspace(data));
  vtest::ProbeOptions options = page_options("en");
  options.env.push_back("PULSE_SERVER=" + pulse->address());
  auto probe = run_probe("frontend_views_probe",
                         {data.path().string(), out_.path().string(), "900", "640", "dark", "recording-popover"}, options);
  ASSERT_TRUE(probe) << probe.error().message << "\n" << pulse->log();
  const Json& r = probe->report;
  ASSERT_FALSE(r.contains("error")) << r.dump();
  keep_shots({"popover-idle", "popover-smallest", "popover-recording"}, "dark-en-");
  EXPECT_EQ(r.value("title", std::string()), "Vesperlyn Quick Recording") << r.dump();
  // The dark panel on a window that shows the desktop through its rounded corners.
  EXPECT_EQ(r.value("background", std::string()), "rgb(32, 35, 42)") << r.dump();
  EXPECT_EQ(r.value("radius", std::string()), "14px") << r.dump();
  EXPECT_EQ(r.value("page", std::string()), "rgba(0, 0, 0, 0)") << r.dump();
  const Json idle = r.value("idle", Json::object());
  EXPECT_EQ(idle.value("width", 0), 360) << r.dump();
  EXPECT_EQ(idle.value("phase", std::string()), "Ready to record") << r.dump();
  EXPECT_EQ(idle.value("start", std::string()), "Start recording") << r.dump();
  EXPECT_EQ(idle.value("open", std::string()), "Open Vesperlyn") << r.dump();
  EXPECT_TRUE(idle.value("stop", Json()).is_null()) << r.dump();
  const Json smallest = r.value("smallest", Json::object());
  EXPECT_EQ(smallest.value("height", 0), 180) << r.dump();
  for (const Json* step : {&idle, &smallest, &r["running"]}) {
    EXPECT_EQ(step->value("cut", Json::array()), Json::array()) << r.dump();
    EXPECT_TRUE(step->value("reachable", false)) << r.dump();
    // Words only: no code, no value of the program's own.
    const std::string text = step->value("text", std::string());
    EXPECT_EQ(text.find('_'), std::string::npos) << text;
    EXPECT_EQ(text.find('{'), std::string::npos) << text;
  }
  EXPECT_TRUE(r.value("started", false)) << r.dump();
  const Json running = r.value("running", Json::object());
  EXPECT_EQ(running.value("phase", std::string()), "Recording") << r.dump();
  EXPECT_TRUE(std::regex_match(running.value("time", std::string()), std::regex("[0-9]+:[0-9]{2}"))) << r.dump();
  EXPECT_EQ(running.value("pause", std::string()), "Pause") << r.dump();
  EXPECT_EQ(running.value("stop", std::string()), "Stop") << r.dump();
  EXPECT_TRUE(running.value("start", Json()).is_null()) << r.dump();
  EXPECT_TRUE(r.value("stopped", false)) << r.dump();
  EXPECT_EQ(r.value("after", Json::object()).value("phase", std::string()), "Ready to record") << r.dump();
  EXPECT_TRUE(r.value("after", Json::object()).value("problem", Json()).is_null()) << r.dump();
  EXPECT_EQ(r.value("saved", 0), 1) << "the recording is a memo of the workspace: " << r.dump();
  // The shots show a painted panel, not a blank window.
  const Json shots = r.value("popover_pixels", Json::object());
  for (const char* shot : {"popover-idle", "popover-smallest", "popover-recording"})
    EXPECT_GT(shots.value(shot, Json::object()).value("colours", 0), 8) << shot << " " << r.dump();
}

// The microphone a recording takes as the system's default goes away (its module unloaded from the
// private audio server) and comes back: the Record view says meanwhile, in the page's language,
// that its sound is not being recorded while the recording goes on with the system audio; once it
// is back the sentence goes, and the saved recording holds the microphone's tone again at its end.
TEST_F(FrontendViews, AMicrophoneThatGoesAwayIsSaidWhileItIsGoneAndRecordedAgainWhenBack) {
  struct Run {
    const char* lang;
    const char* theme;
    const char* said;  // the sentence's beginning
  };
  for (const Run& run : {Run{"en", "light", "A microphone or audio output in use went away"},
                         Run{"ru", "dark", "Используемый микрофон"}, Run{"zh", "light", "正在使用的麦克风"}}) {
    SCOPED_TRACE(run.lang);
    auto pulse = vtest::PulseServer::start();
    if (!pulse) GTEST_SKIP() << "no private audio server";
    vtest::TempDir data;
    ASSERT_NO_FATAL_FAILURE(store_workspace(data));
    vtest::ProbeOptions options = page_options(run.lang);
    options.env.push_back("PULSE_SERVER=" + pulse->address());
    auto probe = run_probe("frontend_views_probe",
                           {data.path().string(), out_.path().string(), "900", "640", run.theme, "record-source-lost"}, options);
    ASSERT_TRUE(probe) << probe.error().message << "\n" << pulse->log();
    const Json& r = probe->report;
    ASSERT_FALSE(r.contains("error")) << r.dump();
    keep_shots({"record-source-lost"}, std::string("900x640-") + run.theme + "-" + run.lang + "-");
    ASSERT_TRUE(r.value("recording", false)) << r.dump();
    EXPECT_EQ(r.value("before", std::string("?")), "") << r.dump();
    ASSERT_TRUE(r.value("said", false)) << r.dump();
    EXPECT_EQ(r.value("lost_phase", std::string()), "recording") << r.dump();
    EXPECT_TRUE(r.value("lost_text", std::string()).starts_with(run.said)) << r.dump();
    EXPECT_TRUE(r.value("still_said", false)) << r.dump();
    EXPECT_EQ(r.value("problems", Json::array()), Json::array()) << r.dump();
    EXPECT_TRUE(r.value("back", false)) << r.dump();
    EXPECT_EQ(r.value("back_phase", std::string()), "recording") << r.dump();
    ASSERT_TRUE(r.value("opened", false)) << r.dump();
    const std::string hash = r.value("hash", std::string());
    const std::string id = hash.substr(hash.rfind('/') + 1);
    const auto wav = data.path() / "uploads" / id / "recording.wav";
    std::ifstream in(wav, std::ios::binary);
    ASSERT_TRUE(in) << wav;
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(bytes.size(), 44u + 2u * 48000u);
    // The last second, past the header: the tone again, mixed at half with the silent system audio.
    int loud = 0;
    for (size_t at = bytes.size() - 2u * 48000u; at + 1 < bytes.size(); at += 2) {
      const auto s = static_cast<int16_t>(static_cast<uint8_t>(bytes[at]) | (static_cast<uint8_t>(bytes[at + 1]) << 8));
      loud += std::abs(int(s)) > 1000 ? 1 : 0;
    }
    EXPECT_GT(loud, 20000) << "the recording after the microphone came back is silent";
  }
}

// A sound system whose devices cannot be listed: the Record view says that no recording can start
// and why, in the page's language, instead of "Ready to record" over a Start that does nothing.
// Once the devices can be read again, the view says it is ready on its own, with nothing pressed.
TEST_F(FrontendViews, WithoutReadableAudioDevicesTheRecordViewSaysRecordingCannotStart) {
  struct Run {
    Size at;
    std::string phase;
    std::string again;
    std::string ready;
  };
  const Run runs[] = {
      {{900, 640, "light", "en"},
       "Recording cannot start: The audio devices could not be read. Check that the sound system of this computer is "
       "running, then try again.",
       "Check the audio devices again", "Ready to record"},
      {{900, 640, "dark", "ru"},
       "Запись не может начаться. Не удалось получить список звуковых устройств. Проверьте, что звуковая система "
       "компьютера работает, и повторите попытку.",
       "Проверить звуковые устройства снова", "Готово к записи"},
      {{900, 640, "light", "zh"}, "无法开始录音：无法读取音频设备。请检查本机的声音系统是否在运行，然后重试。", "重新检查音频设备",
       "可以开始录音"},
  };
  for (const Run& run : runs) {
    const std::string at = std::to_string(run.at.width) + "x" + std::to_string(run.at.height) + "-" + run.at.theme + "-" + run.at.lang;
    SCOPED_TRACE(at);
    vtest::TempDir data;
    ASSERT_NO_FATAL_FAILURE(store_workspace(data));
    vtest::ProbeOptions options = page_options(run.at.lang);
    // The sound system is broken while this file exists; the walk removes it.
    const std::filesystem::path broken = data.path() / "sound-system-broken";
    std::ofstream(broken) << "broken";
    options.env.push_back("VESPERLYN_PROBE_DEVICES_FAIL=" + broken.string());
    auto probe = run_probe("frontend_views_probe",
                           {data.path().string(), out_.path().string(), std::to_string(run.at.width), std::to_string(run.at.height),
                            run.at.theme, "record-no-devices"},
                           options);
    ASSERT_TRUE(probe) << probe.error().message;
    const Json& r = probe->report;
    ASSERT_FALSE(r.contains("error")) << r.dump();
    keep_shots({"record-no-devices", "record-devices-back"}, at + "-");
    EXPECT_TRUE(r.value("blocked", false)) << r.dump();
    for (const char* when : {"first", "again"}) {
      const Json seen = r.value(when, Json::object());
      EXPECT_EQ(seen.value("phase", std::string()), run.phase) << when << " " << r.dump();
      EXPECT_TRUE(seen.value("start_disabled", false)) << when << " " << r.dump();
      EXPECT_EQ(seen.value("again", std::string()), run.again) << when << " " << r.dump();
      EXPECT_EQ(seen.value("state", std::string("?")), "") << when << " " << r.dump();
    }
    EXPECT_EQ(r.value("problems", Json::array()), Json::array()) << r.dump();
    EXPECT_TRUE(r.value("back_ready", false)) << r.dump();
    const Json back = r.value("back", Json::object());
    EXPECT_EQ(back.value("phase", std::string()), run.ready) << r.dump();
    EXPECT_FALSE(back.value("start_disabled", true)) << r.dump();
    EXPECT_EQ(back.value("again", std::string("?")), "") << r.dump();
  }
}

TEST_F(FrontendViews, ARecordingFromThePipeSourceBecomesAMemoOfTheLibrary) {
  auto pulse = vtest::PulseServer::start();
  if (!pulse) GTEST_SKIP() << "no private audio server";
  vtest::MicrophoneFeed feed(pulse->microphone_fifo(), vtest::tone(440.0, 0.4));
  ASSERT_TRUE(feed.ok());
  struct Run {
    Size at;
    std::string live_why;  // why the live transcript stayed off: no speech model is downloaded
    std::string idle;      // the Record view's phase with no recording
  };
  const Run runs[] = {
      {{900, 640, "light", "en"},
       "The live transcript needs a speech model on this computer, and it is not downloaded yet. Download it in Models, then "
       "switch the live transcript on again. Open Models", "Ready to record"},
      {{900, 640, "dark", "en"},
       "The live transcript needs a speech model on this computer, and it is not downloaded yet. Download it in Models, then "
       "switch the live transcript on again. Open Models", "Ready to record"},
      {{900, 640, "light", "ru"},
       "Для живой расшифровки нужна модель распознавания речи на этом компьютере, а она ещё не загружена. Загрузите её в разделе "
       "«Модели» и снова включите живую расшифровку. Открыть модели", "Готово к записи"},
      {{900, 640, "dark", "zh"}, "实时转写需要这台电脑上的语音识别模型，但它尚未下载。请在“模型”中下载，然后重新开启实时转写。 打开模型", "可以开始录音"},
  };
  for (const Run& run : runs) {
    const std::string at = std::to_string(run.at.width) + "x" + std::to_string(run.at.height) + "-" + run.at.theme + "-" + run.at.lang;
    SCOPED_TRACE(at);
    vtest::TempDir data;
    ASSERT_NO_FATAL_FAILURE(store_workspace(data));
    vtest::ProbeOptions options = page_options(run.at.lang);
    options.env.push_back("PULSE_SERVER=" + pulse->address());
    auto probe = run_probe("frontend_views_probe",
                           {data.path().string(), out_.path().string(), std::to_string(run.at.width), std::to_string(run.at.height),
                            run.at.theme, "record"},
                           options);
    ASSERT_TRUE(probe) << probe.error().message << "\n" << pulse->log();
    const Json& r = probe->report;
    ASSERT_FALSE(r.contains("error")) << r.dump();
    RecordProperty("record_report_" + at, r.dump());
    keep_shots({"recording-indicator", "record-live-unavailable", "record-save-failed", "record-after-retry"}, at + "-");
    const Json devices = r.value("devices", Json::array());
    EXPECT_NE(std::find(devices.begin(), devices.end(), Json("mic")), devices.end()) << r.dump();
    EXPECT_EQ(r.value("start_error", std::string("?")), "") << r.dump();
    EXPECT_EQ(r.value("recording", false), true) << r.dump();
    EXPECT_EQ(r.value("phase", std::string()), "recording") << r.dump();
    EXPECT_EQ(r.value("stop_error", std::string("?")), "") << r.dump();
    // While recording, the library showed the time and a Stop, which stopped it; the live
    // transcript could be switched.
    const Json indicator = r.value("indicator", Json::object());
    EXPECT_TRUE(indicator.value("shown", false)) << r.dump();
    if (std::string(run.at.lang) == "en") {
      EXPECT_EQ(indicator.value("text", std::string()).rfind("Recording \u00b7 0:0", 0), 0u) << r.dump();
      EXPECT_NE(indicator.value("text", std::string()).find("Stop"), std::string::npos) << r.dump();
    }
    EXPECT_FALSE(r.value("indicator_after", true)) << r.dump();
    EXPECT_TRUE(r.value("live_switch", false)) << r.dump();
    // Switched on without a speech model, the live transcript stays off and says why, with the way to Models.
    EXPECT_TRUE(r.value("live_why_shown", false)) << r.dump();
    EXPECT_EQ(r.value("live_why", std::string()), run.live_why) << r.dump();
    EXPECT_EQ(r.value("live_why_link", std::string()), "#/models") << r.dump();
    EXPECT_FALSE(r.value("live_on", true)) << r.dump();
    EXPECT_EQ(r.value("live_problems", Json::array()), Json::array()) << r.dump();
    // The disk was full when it stopped: the save failed and said so, once (its reason has no
    // sentence of its own); with room again, Retry saving saved it, and the Record view no longer
    // shows the failure, in its line or as a notice.
    EXPECT_TRUE(r.value("save_failed", false)) << r.dump();
    EXPECT_FALSE(r.value("failed_phase", std::string()).empty()) << r.dump();
    EXPECT_EQ(r.value("failed_state", std::string("?")), "") << r.dump();
    EXPECT_EQ(r.value("after_state", std::string("?")), "") << r.dump();
    EXPECT_EQ(r.value("after_phase", std::string()), run.idle) << r.dump();
    for (const Json& n : r.value("after_notices", Json::array()))
      EXPECT_EQ(n.get<std::string>().find(r.value("failed_phase", std::string("?"))), std::string::npos) << r.dump();
    const std::string hash = r.value("hash", std::string());
    ASSERT_EQ(hash.rfind("#/memo/", 0), 0u) << r.dump();
    // The saved audio is as long as the recording ran: at least the 1.5 s the page went on recording
    // after its clock first moved, and not much longer than from the start click to the stop click
    // (the stop reaches the recorder up to a few seconds late on a loaded machine, but a runaway
    // recording stands out).
    const Json audio = r.value("audio", Json::object());
    EXPECT_EQ(audio.value("error", -1), 0) << r.dump();
    const double recorded = r.value("record_seconds", 0.0);
    EXPECT_GE(audio.value("duration", 0.0), 1.4) << r.dump();
    EXPECT_LE(audio.value("duration", 0.0), recorded * 1.5 + 3.0) << r.dump();
    const Json titles = r.value("titles", Json::array());
    EXPECT_EQ(titles.size(), 3u) << r.dump();
  }
}

// The desktop's language as GTK reads it (the LANGUAGE list before LANG, "C" naming none), and a
// dark theme named by the desktop that GTK itself lacks (it falls back to its light theme while the
// page is drawn dark): the page speaks the listed language, the menu bar is as dark as the page,
// and no view shows a code of the program.
TEST_F(FrontendViews, TheDesktopsLanguageListAndDarkThemeNameAreFollowed) {
  const struct {
    std::vector<std::string> env;
    const char* lang;
    bool dark;
  } cases[] = {
      {{"LANGUAGE=ru", "LANG=C.UTF-8"}, "ru", false},
      {{"LANGUAGE=zh_CN:en", "LANG=C.UTF-8", "GTK_THEME=Adwaita-dark"}, "zh", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.front() + " " + c.env.back());
    vtest::TempDir data;
    ASSERT_NO_FATAL_FAILURE(store_workspace(data));
    vtest::ProbeOptions options = page_options("en");
    options.env.insert(options.env.end(), c.env.begin(), c.env.end());
    // The probe asks for the light preference: only the desktop's theme name makes the page dark.
    auto probe = run_probe("frontend_views_probe", {data.path().string(), out_.path().string(), "900", "640", "light"}, options);
    ASSERT_TRUE(probe) << probe.error().message;
    keep_all_shots(std::string("900x640-desktop-") + c.lang + (c.dark ? "-dark-" : "-light-"));
    const Json& report = probe->report;
    ASSERT_TRUE(report.contains("views") && report["views"].is_array()) << report.dump();
    for (const Json& v : report["views"]) {
      const std::string name = v.value("view", std::string());
      SCOPED_TRACE(name);
      const auto lower = [](std::string t) {
        for (char& ch : t) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return t;
      };
      const std::string text = lower(v.value("text", std::string()));
      for (const std::string& piece : kExpected.at(c.lang).at(name))
        EXPECT_NE(text.find(lower(piece)), std::string::npos) << piece << " missing from:\n" << text;
      for (const Json& error : v.value("errors", Json::array())) {
        const std::string said = error.is_string() ? error.get<std::string>() : error.dump();
        EXPECT_EQ(said.find('_'), std::string::npos) << said;
        EXPECT_EQ(said.find("os error"), std::string::npos) << said;
      }
      const Json& px = report["pixels"].value(name, Json::object());
      if (c.dark) EXPECT_LT(px.value("top_luma", 255.0), 110.0) << px.dump();
      else EXPECT_GT(px.value("top_luma", 0.0), 150.0) << px.dump();
    }
  }
}

// A recording asked for where the recorder cannot read the audio devices (no sound system runs):
// the Record view's state line and the notices say why in the page's language, light and dark, at
// the window's minimum size, never with the program's code or an error number.
TEST_F(FrontendViews, ARecordingThatCannotStartSaysWhyInWords) {
  const struct {
    const char* theme;
    const char* lang;
  } cases[] = {{"light", "en"}, {"dark", "ru"}, {"light", "zh"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.theme) + " " + c.lang);
    vtest::TempDir data;
    ASSERT_NO_FATAL_FAILURE(store_workspace(data));
    vtest::ProbeOptions options = page_options(c.lang);
    options.env.push_back("PULSE_SERVER=unix:" + out_.file("no-sound-system").string());
    auto probe = run_probe("frontend_views_probe", {data.path().string(), out_.path().string(), "900", "640", c.theme, "record"}, options);
    ASSERT_TRUE(probe) << probe.error().message;
    keep_shot_as("record", std::string("900x640-") + c.theme + "-" + c.lang + "-record-refused.png");
    const Json& r = probe->report;
    ASSERT_FALSE(r.contains("error")) << r.dump();
    RecordProperty(std::string("refused_") + c.lang, r.dump());
    std::vector<std::string> said{r.value("start_error", std::string())};
    for (const Json& n : r.value("notices", Json::array())) said.push_back(n.is_string() ? n.get<std::string>() : n.dump());
    EXPECT_FALSE(said.front().empty()) << r.dump();
    for (const std::string& text : said) {
      EXPECT_EQ(text.find('_'), std::string::npos) << text;
      EXPECT_EQ(text.find("os error"), std::string::npos) << text;
      if (std::string(c.lang) != "en") {
        std::string latin = text;
        for (const char* name : {"Vesperlyn"})
          for (auto at = latin.find(name); at != std::string::npos; at = latin.find(name)) latin.erase(at, std::string(name).size());
        int run = 0;
        for (char ch : latin) {
          run = std::isalpha(static_cast<unsigned char>(ch)) ? run + 1 : 0;
          EXPECT_LT(run, 3) << "English in " << c.lang << ": " << text;
          if (run >= 3) break;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, FrontendViews,
                         ::testing::Values(Size{1280, 820, "light"}, Size{900, 640, "light"}, Size{1280, 820, "dark"},
                                           Size{900, 640, "dark"}, Size{900, 640, "light", "ru"},
                                           Size{900, 640, "dark", "zh"}),
                         [](const auto& p) {
                           return std::to_string(p.param.width) + "x" + std::to_string(p.param.height) + "_" +
                                  p.param.theme + "_" + p.param.lang;
                         });

}  // namespace
