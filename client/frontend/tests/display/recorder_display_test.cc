// The Recorder view in the real window against the recorder simulator: scan, pick, the binding key
// asked for, a wrong key refused in words, the right one binding, then the connection state,
// storage, battery, the copied diagnostics and the files with their sizes. At the largest and the
// smallest window size, light and dark. VESPERLYN_FRONTEND_SHOTS=<folder> keeps the screenshots.
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include "core/json.h"
#include "testing/display_test.h"
#include "testing/temp_dir.h"

namespace {

using Json = core::json::Value;

struct Size {
  int width;
  int height;
  const char* theme;
};

class RecorderView : public vtest::DisplayTest, public ::testing::WithParamInterface<Size> {};

TEST_P(RecorderView, ScanBindWithTheKeyAndShowTheRecordersFiles) {
  const Size size = GetParam();
  vtest::TempDir data;
  vtest::ProbeOptions options = page_options();
  // The key, the list, a paced import, the settings and the deletion plan: at the largest size on
  // a loaded machine the walk has taken 86 s.
  options.timeout = std::chrono::seconds(150);
  auto probe = run_probe("frontend_recorder_probe",
                         {data.path().string(), out_.path().string(), std::to_string(size.width),
                          std::to_string(size.height), size.theme},
                         options);
  ASSERT_TRUE(probe) << probe.error().message;
  const Json& r = probe->report;
  ASSERT_FALSE(r.contains("error")) << r.dump(2);
  keep_shots({"recorder-scan", "recorder-key", "recorder-files", "recorder-batch-moving", "recorder-imports", "recorder-settings",
              "recorder-deletion"},
             std::to_string(size.width) + "x" + std::to_string(size.height) + "-" + size.theme + "-");
  EXPECT_EQ(r.value("before", std::string()), "Not connected") << r.dump(2);
  EXPECT_TRUE(r.value("found", false)) << r.dump(2);
  // The recorder comes first, though the headphones' signal is stronger.
  EXPECT_EQ(r.value("candidates", Json::array()), (Json::array({"KVB-200", "Headphones"}))) << r.dump(2);
  EXPECT_TRUE(r.value("key_asked", false)) << r.dump(2);
  EXPECT_EQ(r.value("asked_phase", std::string()), "This recorder asks for its binding key") << r.dump(2);
  EXPECT_TRUE(r.value("refused", false)) << r.dump(2);
  EXPECT_NE(r.value("refusal", std::string()).find("Binding key was rejected"), std::string::npos) << r.dump(2);
  EXPECT_TRUE(r.value("ready", false)) << r.dump(2);
  EXPECT_EQ(r.value("phase", std::string()), "Connected and ready") << r.dump(2);
  const Json files = r.value("files", Json::array());
  ASSERT_EQ(files.size(), 3u) << r.dump(2);
  EXPECT_NE(files[0].get<std::string>().find("REC20261227-0930.wav"), std::string::npos) << r.dump(2);
  EXPECT_NE(files[0].get<std::string>().find("30:34"), std::string::npos) << r.dump(2);
  EXPECT_EQ(r.value("files_state", std::string()), "3 files") << r.dump(2);
  const std::string facts = r.value("facts", std::string());
  EXPECT_NE(facts.find("KVB-200"), std::string::npos) << facts;
  EXPECT_NE(facts.find("Battery87 %"), std::string::npos) << facts;
  EXPECT_NE(facts.find("free of"), std::string::npos) << facts;
  // The copied diagnostics name the recorder and what it reported, and hold no key or file name.
  EXPECT_TRUE(r.value("focused", false)) << "the window never took the focus";
  EXPECT_EQ(r.value("copy_status", std::string()), "Diagnostics copied") << r.dump(2);
  const std::string copied = r.value("copied", std::string());
  for (const char* shown : {"KVB-200", "Battery: 87", "Firmware: ", "Storage: ", "Files on the recorder: 3", "journal: "})
    EXPECT_NE(copied.find(shown), std::string::npos) << shown << " in " << copied;
  for (const char* hidden : {"0123456789abcdef", "wrong-key", "REC2026"})
    EXPECT_EQ(copied.find(hidden), std::string::npos) << hidden << " in " << copied;
  // The import queue shows the batch once it has run, with its recording and steps.
  EXPECT_TRUE(r.value("import_offered", false)) << r.dump(2);
  EXPECT_EQ(r.value("imports_heading", std::string()), "Import queue") << r.dump(2);
  const Json batches = r.value("batches", Json::array());
  ASSERT_EQ(batches.size(), 1u) << r.dump(2);
  EXPECT_NE(batches[0].get<std::string>().find("of 1 imported"), std::string::npos) << r.dump(2);
  EXPECT_EQ(batches[0].get<std::string>().find("Running"), std::string::npos) << r.dump(2);
  const Json items = r.value("items", Json::array());
  ASSERT_EQ(items.size(), 1u) << r.dump(2);
  EXPECT_NE(items[0].get<std::string>().find("REC20261227-1410.wav"), std::string::npos) << r.dump(2);
  EXPECT_NE(items[0].get<std::string>().find("Download: saved"), std::string::npos) << r.dump(2);
  // The batch as a whole: its channel, the files downloaded and their bytes.
  EXPECT_EQ(r.value("batch_bytes", Json::array()), Json::array({"Over Bluetooth · 1 of 1 downloaded · 2.0 MB of 2.0 MB (100%)"}))
      << r.dump(2);
  // While its one file still arrives, the batch's line already moves with the bytes received.
  ASSERT_TRUE(r.value("batch_moved", false)) << r.dump(2);
  EXPECT_GT(r.value("batch_moving_value", 0.0), 0.0) << r.dump(2);
  EXPECT_LT(r.value("batch_moving_value", 1.0), 1.0) << r.dump(2);
  const std::string moving = r.value("batch_moving_bytes", std::string());
  EXPECT_EQ(moving.rfind("Over Bluetooth · 0 of 1 downloaded · ", 0), 0u) << moving;
  EXPECT_NE(moving.find("of 2.0 MB"), std::string::npos) << moving;
  // The recorder's sync settings with its stored choices (a recorder not yet confirmed: the defaults).
  EXPECT_EQ(r.value("settings", Json::array()),
            (Json::array({"Import new recordings automatically", "Transcribe imported recordings",
                          "Write notes for imported recordings",
                          "Delete originals on the recorder once they are safely imported"})))
      << r.dump(2);
  EXPECT_EQ(r.value("settings_ticked", Json::array()), (Json::array({true, true, false, false}))) << r.dump(2);
  // The deletion plan of two listed files: the one the import queue brought in has a verified copy
  // here, the other none, and that risk must be acknowledged before anything can be confirmed.
  EXPECT_EQ(r.value("deletion_start", std::string()), "Delete from the recorder (2)…") << r.dump(2);
  EXPECT_TRUE(r.value("deletion_plan", false)) << r.dump(2);
  const Json planned = r.value("deletion_items", Json::array());
  ASSERT_EQ(planned.size(), 2u) << r.dump(2);
  EXPECT_NE(planned[0].get<std::string>().find("REC20261227-0930.wav"), std::string::npos) << r.dump(2);
  EXPECT_NE(planned[0].get<std::string>().find("No verified copy"), std::string::npos) << r.dump(2);
  EXPECT_NE(planned[1].get<std::string>().find("REC20261227-1410.wav"), std::string::npos) << r.dump(2);
  EXPECT_NE(planned[1].get<std::string>().find("A verified copy is on this computer"), std::string::npos) << r.dump(2);
  EXPECT_TRUE(r.value("deletion_ack_shown", false)) << r.dump(2);
  EXPECT_TRUE(r.value("deletion_confirm_locked", false)) << r.dump(2);
  EXPECT_TRUE(r.value("deletion_closed", false)) << r.dump(2);
  EXPECT_EQ(r.value("problems", Json::array()), Json::array()) << r.dump(2);
  // The key reached the recorder only inside its command, and the wrong one was tried first.
  const Json written = r.value("written", Json::array());
  EXPECT_EQ(std::count(written.begin(), written.end(), Json("TRLM_BLE&SK&<redacted>")), 2) << written.dump();
  for (const char* step : {"recorder-scan", "recorder-key", "recorder-files", "recorder-batch-moving", "recorder-imports",
                           "recorder-settings", "recorder-deletion"}) {
    ASSERT_TRUE(r["pixels"].contains(step)) << r["pixels"].dump();
    EXPECT_GE(r["pixels"][step].value("colours", 0), 16) << step;
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, RecorderView,
                         ::testing::Values(Size{1280, 800, "light"}, Size{1280, 800, "dark"}, Size{800, 600, "light"},
                                           Size{800, 600, "dark"}),
                         [](const auto& p) {
                           return std::to_string(p.param.width) + "x" + std::to_string(p.param.height) + "_" + p.param.theme;
                         });

// Single downloads from the recorder's list at the smallest window, in the page's three
// languages: a short one is received whole (and refused once decoded: the simulator's bytes are
// no audio); a long recording slowed to a radio link's pace shows its bytes, speed and channel and
// is canceled from the page; one the recorder overruns by a byte fails with the program's words.
struct DownloadRun {
  const char* theme;
  const char* lang;
  const char* downloading;  // the start of the running line
  const char* canceled;
  const char* failed_phase;
  const char* not_audio;
  const char* failed;
  const char* two_mb;  // sizes in the language's units
  const char* file_size;
};

class RecorderDownloads : public vtest::DisplayTest, public ::testing::WithParamInterface<DownloadRun> {};

TEST_P(RecorderDownloads, ProgressSpeedChannelCancelAndTheFailureText) {
  const DownloadRun run = GetParam();
  vtest::TempDir data;
  vtest::ProbeOptions options = page_options(run.lang);
  // Three downloads of a 56 MB file at the simulator's pace: under the sanitizers on a loaded
  // machine the walk has taken over 90 s.
  options.timeout = std::chrono::seconds(180);
  auto probe = run_probe("frontend_recorder_probe",
                         {data.path().string(), out_.path().string(), "900", "640", run.theme, "downloads"}, options);
  ASSERT_TRUE(probe) << probe.error().message;
  const Json& r = probe->report;
  ASSERT_FALSE(r.contains("error")) << r.dump(2);
  const char* shots[] = {"recorder-download", "recorder-download-canceled", "recorder-download-failed"};
  keep_shots(shots, std::string("900x640-") + run.theme + "-" + run.lang + "-");
  ASSERT_TRUE(r.value("whole", false)) << r.dump(2);
  const std::string whole = r.value("whole_state", std::string());
  EXPECT_EQ(whole.rfind(std::string(run.failed_phase) + " · " + run.two_mb, 0), 0u) << whole;
  EXPECT_NE(whole.find("100%"), std::string::npos) << whole;
  EXPECT_EQ(r.value("whole_text", std::string()), run.not_audio) << r.dump(2);
  ASSERT_TRUE(r.value("progress_seen", false)) << r.dump(2);
  EXPECT_EQ(r.value("running_name", std::string()), "REC20261227-0930.wav") << r.dump(2);
  const std::string running = r.value("running_state", std::string());
  EXPECT_EQ(running.rfind(run.downloading, 0), 0u) << running;
  // The bytes of the total and the measured speed: "<got> of <total> (<n>%) · <rate>/s".
  EXPECT_NE(running.find(run.file_size), std::string::npos) << running;
  EXPECT_EQ(r.value("running_channel", std::string()), "bluetooth") << r.dump(2);
  EXPECT_GT(r.value("running_value", 0.0), 0.0) << r.dump(2);
  EXPECT_LT(r.value("running_value", 1.0), 0.5) << r.dump(2);
  EXPECT_TRUE(r.value("others_disabled", false)) << r.dump(2);
  EXPECT_TRUE(r.value("cancel_offered", false)) << r.dump(2);
  ASSERT_TRUE(r.value("canceled", false)) << r.dump(2);
  EXPECT_EQ(r.value("canceled_phase", std::string()), "canceled") << r.dump(2);
  EXPECT_EQ(r.value("canceled_text", std::string()), run.canceled) << r.dump(2);
  // The cancel stopped the recorder's stream.
  const Json written = r.value("written", Json::array());
  EXPECT_NE(std::find(written.begin(), written.end(), Json("TRLM_BLE&SHUT")), written.end()) << written.dump();
  EXPECT_TRUE(r.value("enabled_again", false)) << r.dump(2);
  ASSERT_TRUE(r.value("failed", false)) << r.dump(2);
  EXPECT_EQ(r.value("failed_text", std::string()), run.failed) << r.dump(2);
  EXPECT_EQ(r.value("failed_role", std::string()), "alert") << r.dump(2);
  EXPECT_EQ(r.value("problems", Json::array()), Json::array()) << r.dump(2);
  for (const char* step : shots) {
    ASSERT_TRUE(r["pixels"].contains(step)) << r["pixels"].dump();
    EXPECT_GE(r["pixels"][step].value("colours", 0), 16) << step;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Languages, RecorderDownloads,
    ::testing::Values(DownloadRun{"light", "en", "Downloading over Bluetooth · ", "The download was canceled", "Failed",
                                  "File is not valid audio", "Recorder sent more bytes than the declared file size", "2.0 MB", "56 MB"},
                      DownloadRun{"dark", "en", "Downloading over Bluetooth · ", "The download was canceled", "Failed",
                                  "File is not valid audio", "Recorder sent more bytes than the declared file size", "2.0 MB", "56 MB"},
                      DownloadRun{"light", "ru", "Скачивается по Bluetooth · ", "Загрузка отменена", "Не удалось",
                                  "Файл не содержит допустимого аудио",
                                  "Диктофон прислал больше байтов, чем объявленный размер файла", "2,0 МБ", "56 МБ"},
                      DownloadRun{"dark", "zh", "正在通过蓝牙下载 · ", "下载已取消", "失败", "此文件不是有效的音频",
                                  "录音笔发送的字节数超过了声明的文件大小", "2.0 MB", "56 MB"}),
    [](const auto& p) { return std::string(p.param.theme) + "_" + p.param.lang; });

// A recorder that records while it is connected: its list is shown, the phase says why nothing
// can be downloaded, and every download stays disabled. At the smallest size, in the three
// languages.
struct CapturingRun {
  const char* theme;
  const char* lang;
  const char* phase;
};

class RecorderCapturing : public vtest::DisplayTest, public ::testing::WithParamInterface<CapturingRun> {};

TEST_P(RecorderCapturing, TheListOfARecordingRecorderIsShownWithItsReason) {
  const CapturingRun run = GetParam();
  vtest::TempDir data;
  vtest::ProbeOptions options = page_options(run.lang);
  auto probe = run_probe("frontend_recorder_probe",
                         {data.path().string(), out_.path().string(), "800", "600", run.theme, "capturing"}, options);
  ASSERT_TRUE(probe) << probe.error().message;
  const Json& r = probe->report;
  ASSERT_FALSE(r.contains("error")) << r.dump(2);
  keep_shot_as("recorder-files", std::string("800x600-") + run.theme + "-" + run.lang + "-recorder-capturing.png");
  ASSERT_TRUE(r.value("ready", false)) << r.dump(2);
  EXPECT_EQ(r.value("phase", std::string()), run.phase) << r.dump(2);
  EXPECT_EQ(r.value("files", Json::array()).size(), 3u) << r.dump(2);
  EXPECT_TRUE(r.value("downloads_disabled", false)) << r.dump(2);
  // Nothing beyond the list was asked of a recorder that records.
  const Json written = r.value("written", Json::array());
  EXPECT_EQ(std::find(written.begin(), written.end(), Json("TRLM_BLE&BAT")), written.end()) << written.dump();
  EXPECT_EQ(r.value("problems", Json::array()), Json::array()) << r.dump(2);
  ASSERT_TRUE(r["pixels"].contains("recorder-files")) << r["pixels"].dump();
  EXPECT_GE(r["pixels"]["recorder-files"].value("colours", 0), 16);
}

INSTANTIATE_TEST_SUITE_P(
    Languages, RecorderCapturing,
    ::testing::Values(
        CapturingRun{"light", "en", "Connected; the recorder is recording. End the recording on the device to download"},
        CapturingRun{"dark", "en", "Connected; the recorder is recording. End the recording on the device to download"},
        CapturingRun{"light", "ru", "Подключён; диктофон записывает. Остановите запись на устройстве, чтобы скачать записи"},
        CapturingRun{"dark", "zh", "已连接；录音笔正在录音。请在设备上结束录音后再下载"}),
    [](const auto& p) { return std::string(p.param.theme) + "_" + p.param.lang; });

// A scan on a computer without Bluetooth says so and what to do, instead of nothing: at the
// smallest size, light and dark, in the three languages, nothing cut off.
struct NoBluetoothRun {
  const char* theme;
  const char* lang;
  const char* note;
};

class RecorderWithoutBluetooth : public vtest::DisplayTest, public ::testing::WithParamInterface<NoBluetoothRun> {};

TEST_P(RecorderWithoutBluetooth, AScanSaysThatBluetoothIsNotAvailable) {
  const NoBluetoothRun run = GetParam();
  vtest::TempDir data;
  vtest::ProbeOptions options = page_options(run.lang);
  auto probe = run_probe("frontend_recorder_probe",
                         {data.path().string(), out_.path().string(), "900", "640", run.theme, "no-bluetooth"}, options);
  ASSERT_TRUE(probe) << probe.error().message;
  const Json& r = probe->report;
  ASSERT_FALSE(r.contains("error")) << r.dump(2);
  keep_shot_as("recorder-scan", std::string("900x640-") + run.theme + "-" + run.lang + "-recorder-no-bluetooth.png");
  ASSERT_TRUE(r.value("noted", false)) << r.dump(2);
  EXPECT_EQ(r.value("scan_note", std::string()), run.note) << r.dump(2);
  EXPECT_TRUE(r.value("scan_enabled", false)) << r.dump(2);
  EXPECT_EQ(r.value("problems", Json::array()), Json::array()) << r.dump(2);
  ASSERT_TRUE(r["pixels"].contains("recorder-scan")) << r["pixels"].dump();
  EXPECT_GE(r["pixels"]["recorder-scan"].value("colours", 0), 16);
}

INSTANTIATE_TEST_SUITE_P(
    Languages, RecorderWithoutBluetooth,
    ::testing::Values(
        NoBluetoothRun{"light", "en", "Bluetooth is not available on this computer, so recorders cannot be found. Turn Bluetooth on or connect an adapter, then scan again."},
        NoBluetoothRun{"dark", "en", "Bluetooth is not available on this computer, so recorders cannot be found. Turn Bluetooth on or connect an adapter, then scan again."},
        NoBluetoothRun{"light", "ru", "Bluetooth на этом компьютере недоступен, поэтому диктофоны найти нельзя. Включите Bluetooth или подключите адаптер и повторите поиск."},
        NoBluetoothRun{"dark", "zh", "此电脑上的蓝牙不可用，因此无法查找录音笔。请打开蓝牙或连接蓝牙适配器，然后重新查找。"}),
    [](const auto& p) { return std::string(p.param.theme) + "_" + p.param.lang; });

// A batch of three recordings, the middle one no audio: the batch's line counts the bytes of the
// whole batch and only grows, each row shows its own bytes while it arrives, and the row that
// failed says where it stopped instead of "waiting" for steps that will not come. At the smallest
// size, light and dark, in the three languages.
struct BatchRun {
  const char* theme;
  const char* lang;
  const char* failed_steps;  // the failed row's steps: where it stopped, nothing after
  const char* failed_count;  // the batch line's count of failed recordings
  const char* failed_size;   // the failed recording's own size
};

class RecorderBatch : public vtest::DisplayTest, public ::testing::WithParamInterface<BatchRun> {};

TEST_P(RecorderBatch, TheBatchLineGrowsOverTheWholeBatchAndEachRowSaysItsOwnState) {
  const BatchRun run = GetParam();
  vtest::TempDir data;
  vtest::ProbeOptions options = page_options(run.lang);
  options.timeout = std::chrono::seconds(150);
  auto probe = run_probe("frontend_recorder_probe",
                         {data.path().string(), out_.path().string(), "900", "640", run.theme, "batch"}, options);
  ASSERT_TRUE(probe) << probe.error().message;
  const Json& r = probe->report;
  ASSERT_FALSE(r.contains("error")) << r.dump(2);
  const char* shots[] = {"recorder-batch-second", "recorder-batch-done"};
  keep_shots(shots, std::string("900x640-") + run.theme + "-" + run.lang + "-");
  ASSERT_TRUE(r.value("batch_started", false)) << r.dump(2);
  ASSERT_TRUE(r.value("settled", false)) << r.dump(2);
  // The bar over the whole batch only grows, through the refused recording, and ends full.
  const Json trail = r.value("trail", Json::array());
  ASSERT_GE(trail.size(), 3u) << r.dump(2);
  double last = 0;
  bool past_first = false;
  for (const Json& seen : trail) {
    const double value = seen.value("value", -1.0);
    EXPECT_GE(value, last) << trail.dump(2);
    last = std::max(last, value);
    past_first |= value > 0.45 && value < 0.95;
  }
  EXPECT_TRUE(past_first) << trail.dump(2);
  EXPECT_DOUBLE_EQ(last, 1.0) << trail.dump(2);
  EXPECT_NE(r.value("final_bytes", std::string()).find(run.failed_count), std::string::npos) << r.dump(2);
  // While the second recording arrives its row shows its own bytes of its own size.
  ASSERT_TRUE(r.value("second_moving", false)) << r.dump(2);
  const Json moving = r.value("moving_items", Json::array());
  ASSERT_EQ(moving.size(), 3u) << r.dump(2);
  EXPECT_EQ(moving[1].value("download", std::string()), "running") << r.dump(2);
  const std::string moving_bytes = moving[1].value("bytes", std::string());
  EXPECT_NE(moving_bytes.find(run.failed_size), std::string::npos) << moving_bytes;
  EXPECT_NE(moving_bytes.find('%'), std::string::npos) << moving_bytes;
  // The refused one says where it stopped; the others went on.
  const Json items = r.value("final_items", Json::array());
  ASSERT_EQ(items.size(), 3u) << r.dump(2);
  EXPECT_EQ(items[1].value("download", std::string()), "failed") << r.dump(2);
  EXPECT_EQ(items[1].value("steps", std::string()), run.failed_steps) << r.dump(2);
  EXPECT_EQ(items[1].value("bytes", std::string()), run.failed_size) << r.dump(2);
  EXPECT_EQ(items[0].value("download", std::string()), "saved") << r.dump(2);
  EXPECT_EQ(items[2].value("download", std::string()), "saved") << r.dump(2);
  EXPECT_EQ(r.value("problems", Json::array()), Json::array()) << r.dump(2);
  for (const char* step : shots) {
    ASSERT_TRUE(r["pixels"].contains(step)) << r["pixels"].dump();
    EXPECT_GE(r["pixels"][step].value("colours", 0), 16) << step;
  }
}

INSTANTIATE_TEST_SUITE_P(Languages, RecorderBatch,
                         ::testing::Values(BatchRun{"light", "en", "Download: failed", "1 failed", "625 KB"},
                                           BatchRun{"dark", "en", "Download: failed", "1 failed", "625 KB"},
                                           BatchRun{"light", "ru", "Загрузка: ошибка", "не удалось: 1", "625 КБ"},
                                           BatchRun{"dark", "zh", "下载: 失败", "1 个失败", "625 KB"}),
                         [](const auto& p) { return std::string(p.param.theme) + "_" + p.param.lang; });

}  // namespace
