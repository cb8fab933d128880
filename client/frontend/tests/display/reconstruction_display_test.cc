// The Recorder view's conversations regrouped from recorder fragments, in the real window: the
// recorder's last regrouping in words, the combined conversation split back after the page asked,
// and the silent recording restored; at the largest and the smallest window size, light and dark.
// VESPERLYN_FRONTEND_SHOTS=<folder> keeps the screenshots.
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <cstdlib>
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
  vtest::ProbeOptions options;
  options.env = {"XDG_DATA_HOME=" + out_.file("share").string()};
  auto probe = run_probe("frontend_reconstruction_probe",
                         {data.path().string(), out_.path().string(), std::to_string(size.width),
                          std::to_string(size.height), size.theme},
                         options);
  ASSERT_TRUE(probe) << probe.error().message;
  const Json& r = probe->report;
  ASSERT_FALSE(r.contains("error")) << r.dump(2);
  if (const char* keep = std::getenv("VESPERLYN_FRONTEND_SHOTS")) {
    for (const char* step : {"reconstruction", "reconstruction-undo", "reconstruction-after"}) {
      std::error_code ec;
      std::filesystem::copy_file(out_.path() / (std::string(step) + ".png"),
                                 std::filesystem::path(keep) / (std::to_string(size.width) + "x" + std::to_string(size.height) +
                                                                "-" + size.theme + "-" + step + ".png"),
                                 std::filesystem::copy_options::overwrite_existing, ec);
    }
  }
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
};

class ReconstructionLanguages : public vtest::DisplayTest, public ::testing::WithParamInterface<ReconstructionLanguage> {};

TEST_P(ReconstructionLanguages, SaysTheRegroupingInThePagesLanguage) {
  const ReconstructionLanguage run = GetParam();
  vtest::TempDir data;
  vtest::ProbeOptions options;
  options.env = {"XDG_DATA_HOME=" + out_.file("share").string()};
  if (std::string(run.lang) == "ru") options.env.push_back("LANG=ru_RU.UTF-8");
  if (std::string(run.lang) == "zh") options.env.push_back("LANG=zh_CN.UTF-8");
  auto probe = run_probe("frontend_reconstruction_probe",
                         {data.path().string(), out_.path().string(), "800", "600", run.theme}, options);
  ASSERT_TRUE(probe) << probe.error().message;
  const Json& r = probe->report;
  ASSERT_FALSE(r.contains("error")) << r.dump(2);
  if (const char* keep = std::getenv("VESPERLYN_FRONTEND_SHOTS")) {
    for (const char* step : {"reconstruction", "reconstruction-undo"}) {
      std::error_code ec;
      std::filesystem::copy_file(out_.path() / (std::string(step) + ".png"),
                                 std::filesystem::path(keep) / (std::string("800x600-") + run.theme + "-" + run.lang + "-" + step + ".png"),
                                 std::filesystem::copy_options::overwrite_existing, ec);
    }
  }
  ASSERT_TRUE(r.value("shown", false)) << r.dump(2);
  EXPECT_EQ(r.value("heading", std::string()), run.heading) << r.dump(2);
  const Json jobs = r.value("jobs", Json::array());
  ASSERT_EQ(jobs.size(), 1u) << r.dump(2);
  EXPECT_NE(jobs[0].get<std::string>().find(run.status), std::string::npos) << r.dump(2);
  EXPECT_EQ(jobs[0].get<std::string>().find("waiting_for_model"), std::string::npos) << r.dump(2);
  EXPECT_EQ(r.value("question", std::string()), run.question) << r.dump(2);
  EXPECT_TRUE(r.value("undone", false)) << r.dump(2);
  EXPECT_TRUE(r.value("restored", false)) << r.dump(2);
  EXPECT_EQ(r.value("problems", Json::array()), Json::array()) << r.dump(2);
}

INSTANTIATE_TEST_SUITE_P(
    Languages, ReconstructionLanguages,
    ::testing::Values(ReconstructionLanguage{"light", "ru", "Разговоры из фрагментов диктофона", "Ждёт локальную языковую модель",
                                             "Разделить разговор обратно на 2 записи? Собранная запись попадёт в корзину."},
                      ReconstructionLanguage{"dark", "zh", "由录音笔片段组成的对话", "正在等待本地语言模型",
                                             "将此对话拆回 2 段录音？合并后的录音将移到废纸篓。"}),
    [](const auto& p) { return std::string(p.param.theme) + "_" + p.param.lang; });

}  // namespace
