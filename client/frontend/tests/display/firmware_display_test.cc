// The firmware update in the Recorder view against the recorder simulator: a whole update started
// from the page, its progress, and the check of the recorder's new firmware; and after a crash in
// the middle of an update: at the next start the update reads as uncertain, other recorder work is
// refused in words, a check the recorder refuses without its binding key leaves the update (and
// its record) in place, and the check with the key settles it. Over the USB cable against the USB
// library's test build: no recorder on USB, one the system keeps from the program (the page says
// how to allow it), then the recorder chosen, its access allowed, the write with its progress and
// the check. At the smallest window size (900 × 640), light and dark, in the page's three languages.
// VESPERLYN_FRONTEND_SHOTS=<folder> keeps the screenshots.
#include <gtest/gtest.h>

#include <chrono>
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
  vtest::ProbeOptions options = page_options(run.lang);
  auto probe = run_probe("frontend_firmware_probe", {data.path().string(), out_.path().string(), "900", "640", run.theme, "recovery"}, options);
  ASSERT_TRUE(probe) << probe.error().message;
  const Json& r = probe->report;
  ASSERT_FALSE(r.contains("error")) << r.dump(2);
  const char* shots[] = {"firmware-uncertain", "firmware-check-refused", "firmware-recovered"};
  keep_shots(shots, std::string("900x640-") + run.theme + "-" + run.lang + "-");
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
  vtest::ProbeOptions options = page_options(run.lang);
  auto probe = run_probe("frontend_firmware_probe", {data.path().string(), out_.path().string(), "900", "640", run.theme, "run"}, options);
  ASSERT_TRUE(probe) << probe.error().message;
  const Json& r = probe->report;
  ASSERT_FALSE(r.contains("error")) << r.dump(2);
  const char* shots[] = {"firmware-ready", "firmware-progress", "firmware-succeeded"};
  keep_shots(shots, std::string("900x640-") + run.theme + "-" + run.lang + "-");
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

struct UsbCase {
  const char* theme;
  const char* lang;
  const char* via_usb;     // the cable's transport button
  const char* none;        // the empty device list
  const char* rule;        // a piece of the explanation of the missing device rule
  const char* device;      // the recorder's entry
  const char* chosen;      // its mark once chosen
  const char* authorize;   // the access button
  const char* succeeded;   // the settled phase
  const char* read_back;   // how the write was proven
};

class FirmwareUsbView : public vtest::DisplayTest, public ::testing::WithParamInterface<UsbCase> {};

TEST_P(FirmwareUsbView, AnUpdateOverTheUsbCableFromChoosingTheRecorderToTheCheck) {
  const UsbCase run = GetParam();
  vtest::TempDir data;
  vtest::ProbeOptions options = page_options(run.lang);
  options.timeout = std::chrono::seconds(180);  // the write syncs every step of its evidence
  auto probe = run_probe("frontend_firmware_probe", {data.path().string(), out_.path().string(), "900", "640", run.theme, "usb"}, options);
  ASSERT_TRUE(probe) << probe.error().message;
  const Json& r = probe->report;
  ASSERT_FALSE(r.contains("error")) << r.dump(2);
  const char* shots[] = {"firmware-usb-none", "firmware-usb-provisioning", "firmware-usb-ready", "firmware-usb-progress",
                         "firmware-usb-succeeded"};
  keep_shots(shots, std::string("900x640-") + run.theme + "-" + run.lang + "-");
  EXPECT_TRUE(r.value("usb_hidden_before", false)) << "no transport choice before a package";
  ASSERT_TRUE(r.value("offered", false)) << "the factory package offers the cable: " << r.dump(2);
  EXPECT_EQ(r["transport_labels"][1], run.via_usb);
  ASSERT_TRUE(r.value("usb_chosen", false)) << r.dump(2);
  EXPECT_EQ(r.value("usb_pressed", std::string()), "true");
  EXPECT_EQ(r.value("none_devices", Json::array()), Json::array({run.none})) << r.dump(2);
  EXPECT_FALSE(r.value("none_reason", std::string()).empty()) << "why the update waits, in words";
  EXPECT_TRUE(r.value("none_start_disabled", false));

  ASSERT_TRUE(r.value("provisioning", false)) << r.dump(2);
  EXPECT_NE(r.value("provisioning_reason", std::string()).find(run.rule), std::string::npos) << r.dump(2);
  EXPECT_NE(r.value("provisioning_reason", std::string()).find("udev"), std::string::npos) << r.dump(2);

  ASSERT_TRUE(r.value("listed", false)) << r.dump(2);
  EXPECT_EQ(r.value("listed_devices", Json::array()), Json::array({run.device})) << r.dump(2);
  ASSERT_TRUE(r.value("authorize_offered", false)) << r.dump(2);
  EXPECT_EQ(r.value("chosen_devices", Json::array()), Json::array({std::string(run.device) + run.chosen})) << r.dump(2);
  EXPECT_EQ(r.value("authorize_label", std::string()), run.authorize);
  ASSERT_TRUE(r.value("ready", false)) << r.dump(2);
  const Json ready = r.value("ready_facts", Json::array());
  ASSERT_EQ(ready.size(), 4u) << r.dump(2);
  EXPECT_EQ(ready[3], "V1.3.2") << "the version the package offers";
  EXPECT_TRUE(r.value("asked", false)) << "the update asks before it starts";
  EXPECT_NE(r.value("question", std::string()).find("V1.3.2"), std::string::npos) << r.dump(2);

  ASSERT_TRUE(r.value("sent", false)) << r.dump(2);
  EXPECT_EQ(r.value("sent_phase_code", std::string()), "awaiting_verification") << r.dump(2);
  EXPECT_TRUE(r.value("progress_shot", false)) << "the write's progress was shown: " << r.dump(2);
  EXPECT_GE(r.value("progress_texts", Json::array()).size(), 2u) << r.dump(2);
  EXPECT_FALSE(r.value("sent_recovery", std::string()).empty()) << "the check is asked for: " << r.dump(2);
  EXPECT_EQ(r.value("usb_sectors_written", 0), 322);
  EXPECT_TRUE(r.value("usb_image_written", false)) << "the recorder's flash holds the package's image";
  ASSERT_TRUE(r.value("verified", false)) << r.dump(2);
  EXPECT_EQ(r.value("done_phase", std::string()), run.succeeded);
  const Json done = r.value("done_facts", Json::array());
  ASSERT_EQ(done.size(), 3u) << r.dump(2);
  EXPECT_EQ(done[2], run.read_back) << "the proof in words";
  EXPECT_FALSE(r.value("record_kept", true)) << "a proven check archives the record";
  EXPECT_FALSE(r.value("fence_on", true)) << "recorder work resumes";
  EXPECT_EQ(r.value("usb_open_sessions", -1), 0) << "the recorder is handed back";

  const std::string text = r.value("page_text", std::string());
  for (const char* code : {"firmware_", "recorder_", "awaiting_verification", "succeeded", "usb_", "_required", "usb_app_only", "msc"})
    EXPECT_EQ(text.find(code), std::string::npos) << code << " shown in:\n" << text;
  EXPECT_EQ(r.value("problems", Json::array()), Json::array()) << r.dump(2);
  for (const char* shot : shots) {
    ASSERT_TRUE(r["pixels"].contains(shot)) << r["pixels"].dump();
    EXPECT_GE(r["pixels"][shot].value("colours", 0), 16) << shot;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Languages, FirmwareUsbView,
    ::testing::Values(UsbCase{"light", "en", "USB cable", "No recorder on USB", "device rule", "Recorder on USB", "Chosen", "Allow access",
                          "The firmware was updated", "Read back from the recorder: matches the package"},
                      UsbCase{"dark", "en", "USB cable", "No recorder on USB", "device rule", "Recorder on USB", "Chosen", "Allow access",
                          "The firmware was updated", "Read back from the recorder: matches the package"},
                      UsbCase{"light", "ru", "USB-кабель", "Нет диктофона на USB", "правило устройства", "Диктофон на USB", "Выбран",
                          "Разрешить доступ", "Прошивка обновлена", "Прочитано с диктофона: совпадает с пакетом"},
                      UsbCase{"dark", "zh", "USB 数据线", "USB 上没有录音笔", "设备规则", "USB 录音笔", "已选择", "允许访问", "固件已更新", "已从录音笔读回：与固件包一致"}),
    [](const auto& p) { return std::string(p.param.theme) + "_" + p.param.lang; });

// An MP3 chosen as the firmware package: the view names no version it does not have and says why
// the update cannot start. At the smallest size, light and dark, in the three languages.
struct NotFirmwareCase {
  const char* theme;
  const char* lang;
  const char* offered;  // the offered-version label, which must not appear
};

class FirmwareNotAPackage : public vtest::DisplayTest, public ::testing::WithParamInterface<NotFirmwareCase> {};

TEST_P(FirmwareNotAPackage, ASoundFileOffersNoVersion) {
  const NotFirmwareCase run = GetParam();
  vtest::TempDir data;
  vtest::ProbeOptions options = page_options(run.lang);
  auto probe = run_probe("frontend_firmware_probe", {data.path().string(), out_.path().string(), "900", "640", run.theme, "not-firmware"}, options);
  ASSERT_TRUE(probe) << probe.error().message;
  const Json& r = probe->report;
  ASSERT_FALSE(r.contains("error")) << r.dump(2);
  keep_shot_as("firmware-not-firmware", std::string("900x640-") + run.theme + "-" + run.lang + "-firmware-not-a-package.png");
  ASSERT_TRUE(r.value("settled", false)) << r.dump(2);
  for (const Json& fact : r.value("facts", Json::array())) {
    EXPECT_NE(fact, Json(run.offered)) << r.dump(2);
    EXPECT_NE(fact, Json("V1.3.2")) << r.dump(2);
  }
  EXPECT_FALSE(r.value("reason", std::string()).empty()) << "why it cannot start, in words: " << r.dump(2);
  EXPECT_EQ(r.value("problems", Json::array()), Json::array()) << r.dump(2);
  ASSERT_TRUE(r["pixels"].contains("firmware-not-firmware")) << r["pixels"].dump();
  EXPECT_GE(r["pixels"]["firmware-not-firmware"].value("colours", 0), 16);
}

INSTANTIATE_TEST_SUITE_P(Languages, FirmwareNotAPackage,
                         ::testing::Values(NotFirmwareCase{"light", "en", "Offered version"}, NotFirmwareCase{"dark", "en", "Offered version"},
                                           NotFirmwareCase{"light", "ru", "Предлагаемая версия"}, NotFirmwareCase{"dark", "zh", "可用版本"}),
                         [](const auto& p) { return std::string(p.param.theme) + "_" + p.param.lang; });

}  // namespace
