// The firmware update in the Recorder view against the recorder simulator: a whole update started
// from the page, its progress, and the check of the recorder's new firmware; and after a crash in
// the middle of an update: at the next start the update reads as uncertain, other recorder work is
// refused in words, a check the recorder refuses without its binding key leaves the update (and
// its record) in place, and the check with the key settles it. At the smallest window size (900 × 640), light and dark, in the page's three languages.
// VESPERLYN_FRONTEND_SHOTS=<folder> keeps the screenshots.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/json.h"
#include "testing/display_test.h"
#include "testing/temp_dir.h"

namespace {

using Json = core::json::Value;

struct FirmwareCase {
  const char* theme;
  const char* lang;
  const char* heading;
  const char* phase;
  const char* recovery;      // a piece of the recovery sentence
  const char* scan_refusal;  // the recorder's own work, refused while the update is unsettled
  const char* installed;     // the installed-version label
  const char* key_asked;     // the check refused for the missing binding key
};

class FirmwareView : public vtest::DisplayTest, public ::testing::WithParamInterface<FirmwareCase> {};

TEST_P(FirmwareView, AnUpdateCutShortByACrashReadsUncertainAndHoldsTheRecorder) {
  const FirmwareCase run = GetParam();
  vtest::TempDir data;
  vtest::ProbeOptions options;
  options.env = {"XDG_DATA_HOME=" + out_.file("share").string()};
  if (std::string(run.lang) == "ru") options.env.push_back("LANG=ru_RU.UTF-8");
  if (std::string(run.lang) == "zh") options.env.push_back("LANG=zh_CN.UTF-8");
  auto probe = run_probe("frontend_firmware_probe", {data.path().string(), out_.path().string(), "900", "640", run.theme, "recovery"}, options);
  ASSERT_TRUE(probe) << probe.error().message;
  const Json& r = probe->report;
  ASSERT_FALSE(r.contains("error")) << r.dump(2);
  const char* shots[] = {"firmware-uncertain", "firmware-check-refused", "firmware-recovered"};
  if (const char* keep = std::getenv("VESPERLYN_FRONTEND_SHOTS")) {
    for (const char* shot : shots) {
      std::error_code ec;
      std::filesystem::copy_file(out_.path() / (std::string(shot) + ".png"),
                                 std::filesystem::path(keep) / (std::string("900x640-") + run.theme + "-" + run.lang + "-" + shot + ".png"),
                                 std::filesystem::copy_options::overwrite_existing, ec);
    }
  }
  ASSERT_TRUE(r.value("uncertain", false)) << r.dump(2);
  EXPECT_EQ(r.value("heading", std::string()), run.heading);
  EXPECT_EQ(r.value("phase", std::string()), run.phase);
  EXPECT_TRUE(r.value("recovery_shown", false)) << r.dump(2);
  EXPECT_NE(r.value("recovery", std::string()).find(run.recovery), std::string::npos) << r.dump(2);
  EXPECT_FALSE(r.value("start_shown", true)) << "nothing new starts before the check";
  EXPECT_TRUE(r.value("choose_disabled", false));
  const Json facts = r.value("facts", Json::array());
  ASSERT_GE(facts.size(), 4u) << r.dump(2);
  EXPECT_EQ(facts[0], run.installed);
  EXPECT_EQ(facts[3], "V1.3.2") << "the version the interrupted update offered";
  EXPECT_FALSE(r.value("reason", std::string()).empty()) << "why the update waits, in words";

  EXPECT_TRUE(r.value("scan_refused", false)) << r.dump(2);
  EXPECT_EQ(r.value("scan_refusal", std::string()), run.scan_refusal);
  EXPECT_EQ(r.value("job_error", std::string()), "firmware_recovery_required") << r.dump(2);

  // Without the key the recorder refuses the check: still unsettled, the record kept, said in words.
  EXPECT_TRUE(r.value("checked", false)) << r.dump(2);
  EXPECT_EQ(r.value("after_phase", std::string()), "uncertain") << r.dump(2);
  EXPECT_TRUE(r.value("after_recovery_shown", false));
  EXPECT_EQ(r.value("after_reason", std::string()), run.key_asked) << r.dump(2);
  EXPECT_TRUE(r.value("record_after_refusal", false)) << "only a proven check archives the record";

  // With the key the check proves the new firmware: settled, the record archived, the fence down.
  ASSERT_TRUE(r.value("recovered", false)) << r.dump(2);
  const Json facts_after = r.value("recovered_facts", Json::array());
  ASSERT_FALSE(facts_after.empty()) << r.dump(2);
  EXPECT_EQ(facts_after.back(), "V1.3.2") << r.dump(2);
  EXPECT_EQ(r.value("key_left", std::string("?")), "") << "the key does not stay in the field";
  EXPECT_FALSE(r.value("record_kept", true));
  EXPECT_FALSE(r.value("fence_on", true));
  EXPECT_TRUE(r.value("scan_after", false)) << "recorder work runs again: " << r.dump(2);
  // The key reached the recorder only inside its command.
  for (const Json& line : r.value("written", Json::array()))
    EXPECT_EQ(line.get<std::string>().find("0123456789abcdef"), std::string::npos) << line.dump();

  // No code of the program reaches the page.
  const std::string text = r.value("page_text", std::string());
  for (const char* code : {"firmware_", "recorder_", "awaiting_verification", "usb_", "_required", "V1.2"})
    EXPECT_EQ(text.find(code), std::string::npos) << code << " shown in:\n" << text;
  EXPECT_EQ(r.value("problems", Json::array()), Json::array()) << r.dump(2);
  for (const char* shot : shots) {
    ASSERT_TRUE(r["pixels"].contains(shot)) << r["pixels"].dump();
    EXPECT_GE(r["pixels"][shot].value("colours", 0), 16) << shot;
  }
}

TEST_P(FirmwareView, AWholeUpdateFromThePageWithItsProgressAndTheCheck) {
  const FirmwareCase run = GetParam();
  vtest::TempDir data;
  vtest::ProbeOptions options;
  options.env = {"XDG_DATA_HOME=" + out_.file("share").string()};
  if (std::string(run.lang) == "ru") options.env.push_back("LANG=ru_RU.UTF-8");
  if (std::string(run.lang) == "zh") options.env.push_back("LANG=zh_CN.UTF-8");
  auto probe = run_probe("frontend_firmware_probe", {data.path().string(), out_.path().string(), "900", "640", run.theme, "run"}, options);
  ASSERT_TRUE(probe) << probe.error().message;
  const Json& r = probe->report;
  ASSERT_FALSE(r.contains("error")) << r.dump(2);
  const char* shots[] = {"firmware-ready", "firmware-progress", "firmware-succeeded"};
  if (const char* keep = std::getenv("VESPERLYN_FRONTEND_SHOTS")) {
    for (const char* shot : shots) {
      std::error_code ec;
      std::filesystem::copy_file(out_.path() / (std::string(shot) + ".png"),
                                 std::filesystem::path(keep) / (std::string("900x640-") + run.theme + "-" + run.lang + "-" + shot + ".png"),
                                 std::filesystem::copy_options::overwrite_existing, ec);
    }
  }
  ASSERT_TRUE(r.value("connected", false)) << r.dump(2);
  ASSERT_TRUE(r.value("ready", false)) << r.dump(2);
  const Json ready = r.value("ready_facts", Json::array());
  ASSERT_EQ(ready.size(), 4u) << r.dump(2);
  EXPECT_EQ(ready[0], run.installed);
  EXPECT_EQ(ready[1], "V1.2") << "the recorder's own version";
  EXPECT_EQ(ready[3], "V1.3.2") << "the version the package offers";
  EXPECT_TRUE(r.value("asked", false)) << "the update asks before it starts";
  EXPECT_NE(r.value("question", std::string()).find("V1.3.2"), std::string::npos) << r.dump(2);
  ASSERT_TRUE(r.value("sent", false)) << r.dump(2);
  EXPECT_TRUE(r.value("progress_shot", false)) << "the transfer's progress was shown: " << r.dump(2);
  EXPECT_FALSE(r.value("progress_texts", Json::array()).empty()) << r.dump(2);
  EXPECT_FALSE(r.value("sent_recovery", std::string()).empty()) << "the check is asked for: " << r.dump(2);
  EXPECT_TRUE(r.value("image_received", false)) << "the recorder assembled the whole image";
  EXPECT_EQ(r.value("ota_problems", Json::array()), Json::array());
  ASSERT_TRUE(r.value("verified", false)) << r.dump(2);
  const Json done = r.value("done_facts", Json::array());
  ASSERT_EQ(done.size(), 6u) << r.dump(2);
  EXPECT_EQ(done[5], "V1.3.2") << "the version found after the update";
  EXPECT_FALSE(r.value("record_kept", true)) << "a proven check archives the record";
  EXPECT_FALSE(r.value("fence_on", true)) << "recorder work resumes";
  const std::string text = r.value("page_text", std::string());
  for (const char* code : {"firmware_", "recorder_", "awaiting_verification", "succeeded", "usb_", "_required", "standard_actions"})
    EXPECT_EQ(text.find(code), std::string::npos) << code << " shown in:\n" << text;
  EXPECT_EQ(r.value("problems", Json::array()), Json::array()) << r.dump(2);
  for (const char* shot : shots) {
    ASSERT_TRUE(r["pixels"].contains(shot)) << r["pixels"].dump();
    EXPECT_GE(r["pixels"][shot].value("colours", 0), 16) << shot;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Languages, FirmwareView,
    ::testing::Values(FirmwareCase{"light", "en", "Firmware update", "The result of the last update is uncertain", "was interrupted",
                          "Check the recorder’s firmware first", "Installed version",
                          "The recorder asks for its binding key: enter it and check again"},
                      FirmwareCase{"dark", "en", "Firmware update", "The result of the last update is uncertain", "was interrupted",
                          "Check the recorder’s firmware first", "Installed version",
                          "The recorder asks for its binding key: enter it and check again"},
                      FirmwareCase{"light", "ru", "Обновление прошивки", "Результат последнего обновления неясен", "было прервано",
                          "Сначала проверьте прошивку диктофона", "Установленная версия",
                          "Диктофон просит ключ привязки: введите его и проверьте снова"},
                      FirmwareCase{"dark", "zh", "固件更新", "上次更新的结果不确定", "被中断", "请先检查录音笔固件", "已安装版本",
                          "录音笔需要绑定密钥：请输入后再检查"}),
    [](const auto& p) { return std::string(p.param.theme) + "_" + p.param.lang; });

}  // namespace
