// The Recorder view's conversations regrouped from recorder fragments, in the real window: the
// recorder's last regrouping in words, the combined conversation split back after the page asked,
// and the silent recording restored; at the largest and the smallest window size, light and dark.
// VESPERLYN_FRONTEND_SHOTS=<folder> keeps the screenshots.
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "core/json.h"
#include "testing/display_test.h"
#include "testing/temp_dir.h"

namespace {

using Json = core::json::Value;

struct ReconstructionSize {
  int width;
  int height;
  const char* theme;
};

class ReconstructionView : public vtest::DisplayTest, public ::testing::WithParamInterface<ReconstructionSize> {};

TEST_P(ReconstructionView, ShowsTheRegroupingSplitsAConversationBackAndRestoresASilentRecording) {
  const ReconstructionSize size = GetParam();
  vtest::TempDir data;
  vtest::ProbeOptions options = page_options();
  auto probe = run_probe("frontend_reconstruction_probe",
                         {data.path().string(), out_.path().string(), std::to_string(size.width),
                          std::to_string(size.height), size.theme},
                         options);
  ASSERT_TRUE(probe) << probe.error().message;
  const Json& r = probe->report;
  ASSERT_FALSE(r.contains("error")) << r.dump(2);
  keep_shots({"reconstruction", "reconstruction-fragments", "reconstruction-undo", "reconstruction-after", "library-regroup",
              "library-regroup-started"},
             std::to_string(size.width) + "x" + std::to_string(size.height) + "-" + size.theme + "-");
  ASSERT_TRUE(r.value("shown", false)) << r.dump(2);
  EXPECT_EQ(r.value("heading", std::string()), "Conversations from recorder fragments") << r.dump(2);
  const Json jobs = r.value("jobs", Json::array());
  ASSERT_EQ(jobs.size(), 1u) << r.dump(2);
  const std::string job = jobs[0].get<std::string>();
  // The status and counts in words; the way to the models; never the program's own codes.
  for (const char* text : {"This recorder", "Waiting for a local language model", "1 conversation combined",
                           "1 recording waiting", "1 recording to combine by hand", "1 silent recording set aside", "Try again",
                           "Restore"})
    EXPECT_NE(job.find(text), std::string::npos) << text << "\n" << job;
  for (const char* code : {"waiting_for_model", "AA:11", "rk"}) EXPECT_EQ(job.find(code), std::string::npos) << code;
  EXPECT_TRUE(r.value("models_link", false)) << r.dump(2);
  const Json conversations = r.value("conversations", Json::array());
  ASSERT_EQ(conversations.size(), 1u) << r.dump(2);
  EXPECT_NE(conversations[0].get<std::string>().find("Standup + 1 more"), std::string::npos) << r.dump(2);
  EXPECT_NE(conversations[0].get<std::string>().find("2 recordings"), std::string::npos) << r.dump(2);
  // The conversation's recordings by their titles, each a way to it, and a way to the conversation.
  EXPECT_TRUE(r.value("fragments_shown", false)) << r.dump(2);
  EXPECT_EQ(r.value("fragments", Json::array()), Json::array({"Standup", "Standup, later"})) << r.dump(2);
  EXPECT_EQ(r.value("fragment_links", Json::array()), Json::array({"#/memo/frag-1", "#/memo/frag-2"})) << r.dump(2);
  EXPECT_EQ(r.value("open_link", std::string()), "Open") << r.dump(2);
  EXPECT_TRUE(r.value("fragments_hidden", false)) << r.dump(2);
  // Splitting back is asked first, then done: the combined recording goes to the Trash and its
  // recordings come back on their own.
  EXPECT_TRUE(r.value("asked", false)) << r.dump(2);
  EXPECT_EQ(r.value("question", std::string()),
            "Split this conversation back into its 2 recordings? The combined recording goes to the Trash.")
      << r.dump(2);
  EXPECT_TRUE(r.value("undone", false)) << r.dump(2);
  const Json& ws = r["workspace"];
  EXPECT_EQ(ws["conv-1"]["status"], "trashed") << ws.dump(2);
  EXPECT_EQ(ws["frag-1"]["recorder_reconstruction"]["state"], "released") << ws.dump(2);
  EXPECT_EQ(ws["frag-1"]["recorder_reconstruction"]["corrected_by_user"], true) << ws.dump(2);
  // The silent recording is an ordinary one again, and the page no longer offers it.
  EXPECT_TRUE(r.value("restored", false)) << r.dump(2);
  EXPECT_EQ(ws["quiet-1"]["recorder_silence"]["state"], "restored") << ws.dump(2);
  // The recording chosen in the library was regrouped as a selection: its empty transcript was
  // classified and the recorder's job ended.
  const Json titles = r.value("library_titles", Json::array());
  EXPECT_NE(std::find(titles.begin(), titles.end(), Json("Call")), titles.end()) << r.dump(2);
  EXPECT_EQ(std::find(titles.begin(), titles.end(), Json("Standup + 1 more")), titles.end()) << r.dump(2);
  EXPECT_TRUE(r.value("regroup_offered", false)) << r.dump(2);
  EXPECT_EQ(r.value("regroup_label", std::string()), "Regroup into conversations") << r.dump(2);
  EXPECT_TRUE(r.value("regroup_started", false)) << r.dump(2);
  EXPECT_EQ(r.value("regroup_state", std::string()), "Regrouping started. The Voice recorder view shows how it goes.") << r.dump(2);
  EXPECT_TRUE(r.value("regrouped", false)) << r.dump(2);
  EXPECT_EQ(ws["wait-1"]["recorder_reconstruction"]["state"], "empty_transcript") << ws.dump(2);
  EXPECT_EQ(r.value("problems", Json::array()), Json::array()) << r.dump(2);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ReconstructionView,
                         ::testing::Values(ReconstructionSize{1280, 800, "light"}, ReconstructionSize{1280, 800, "dark"},
                                           ReconstructionSize{800, 600, "light"}, ReconstructionSize{800, 600, "dark"}),
                         [](const auto& p) {
                           return std::to_string(p.param.width) + "x" + std::to_string(p.param.height) + "_" + p.param.theme;
                         });

// The same walk in the page's other languages at the smallest window: every text in words of the
// language, none of the program's codes.
struct ReconstructionLanguage {
  const char* theme;
  const char* lang;
  const char* heading;
  const char* status;
  const char* question;
  const char* regroup;
};

class ReconstructionLanguages : public vtest::DisplayTest, public ::testing::WithParamInterface<ReconstructionLanguage> {};

TEST_P(ReconstructionLanguages, SaysTheRegroupingInThePagesLanguage) {
  const ReconstructionLanguage run = GetParam();
  vtest::TempDir data;
  vtest::ProbeOptions options = page_options(run.lang);
  auto probe = run_probe("frontend_reconstruction_probe",
                         {data.path().string(), out_.path().string(), "800", "600", run.theme}, options);
  ASSERT_TRUE(probe) << probe.error().message;
  const Json& r = probe->report;
  ASSERT_FALSE(r.contains("error")) << r.dump(2);
  keep_shots({"reconstruction", "reconstruction-fragments", "reconstruction-undo", "library-regroup-started"},
             std::string("800x600-") + run.theme + "-" + run.lang + "-");
  ASSERT_TRUE(r.value("shown", false)) << r.dump(2);
  EXPECT_EQ(r.value("heading", std::string()), run.heading) << r.dump(2);
  const Json jobs = r.value("jobs", Json::array());
  ASSERT_EQ(jobs.size(), 1u) << r.dump(2);
  EXPECT_NE(jobs[0].get<std::string>().find(run.status), std::string::npos) << r.dump(2);
  EXPECT_EQ(jobs[0].get<std::string>().find("waiting_for_model"), std::string::npos) << r.dump(2);
  EXPECT_EQ(r.value("question", std::string()), run.question) << r.dump(2);
  EXPECT_TRUE(r.value("undone", false)) << r.dump(2);
  EXPECT_TRUE(r.value("restored", false)) << r.dump(2);
  EXPECT_EQ(r.value("regroup_label", std::string()), run.regroup) << r.dump(2);
  EXPECT_TRUE(r.value("regroup_started", false)) << r.dump(2);
  EXPECT_EQ(r.value("problems", Json::array()), Json::array()) << r.dump(2);
}

INSTANTIATE_TEST_SUITE_P(
    Languages, ReconstructionLanguages,
    ::testing::Values(ReconstructionLanguage{"light", "ru", "Разговоры из фрагментов диктофона", "Ждёт локальную языковую модель",
                                             "Разделить разговор обратно на 2 записи? Собранная запись попадёт в корзину.",
                                             "Собрать в разговоры"},
                      ReconstructionLanguage{"dark", "zh", "由录音笔片段组成的对话", "正在等待本地语言模型",
                                             "将此对话拆回 2 段录音？合并后的录音将移到废纸篓。", "重组为对话"}),
    [](const auto& p) { return std::string(p.param.theme) + "_" + p.param.lang; });

}  // namespace
