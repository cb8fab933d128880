// The cloud speech road through the page, in a real GtkShell under a private Xvfb at the minimum
// window size: a speech connection is added in Settings, its model checked on a recording chosen
// there and chosen for transcription; a recording's audio is then reviewed in its detail view and
// sent only after the confirmation, to a loopback speech service, and the page shows the result once
// the program replaced the transcript.
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "testing/display_test.h"
#include "testing/temp_dir.h"
#include "workspace/workspace.h"
#include "workspace_database/record_store.h"
#include "workspace_database/writer.h"

namespace {

using Json = core::json::Value;

// The recordings the probe's cloud speech mode opens.
constexpr const char* kWithAudio = "3f2b8c1e-5d4a-4e7b-9c1f-2a6d8e0b4c71";
constexpr const char* kWithoutAudio = "9a1c3e5f-7b2d-4f6a-8c0e-1d3b5f7a9c2e";
constexpr const char* kWaiting = "5c7e9a1b-3d5f-4b7a-9e1c-3f5a7c9e1b3d";

// Four seconds of a rising tone, 16 kHz mono 16-bit PCM.
void write_tone_wav(const std::filesystem::path& path) {
  constexpr uint32_t kRate = 16000;
  constexpr uint32_t kSamples = kRate * 4;
  std::string body;
  auto u16 = [&body](uint16_t v) { body.push_back(static_cast<char>(v & 0xff)), body.push_back(static_cast<char>(v >> 8)); };
  auto u32 = [&](uint32_t v) { u16(static_cast<uint16_t>(v & 0xffff)), u16(static_cast<uint16_t>(v >> 16)); };
  body += "RIFF";
  u32(36 + kSamples * 2);
  body += "WAVEfmt ";
  u32(16), u16(1), u16(1), u32(kRate), u32(kRate * 2), u16(2), u16(16);
  body += "data";
  u32(kSamples * 2);
  for (uint32_t i = 0; i < kSamples; ++i) {
    const double t = static_cast<double>(i) / kRate;
    u16(static_cast<uint16_t>(static_cast<int16_t>(8000 * std::sin(2 * std::numbers::pi * (220 + 60 * t) * t))));
  }
  std::ofstream(path, std::ios::binary) << body;
}

class CloudSpeechViews : public vtest::DisplayTest {
 protected:
  // One recording with its audio and an earlier transcript, one without audio, and one imported
  // whose automatic transcript waited for a local speech model.
  static void store_workspace(const vtest::TempDir& data) {
    const std::filesystem::path folder = data.path() / "uploads" / kWithAudio;
    std::filesystem::create_directories(folder);
    write_tone_wav(folder / "planning.wav");
    auto ws = workspace::Workspace::open(data.path());
    ASSERT_TRUE(ws) << ws.error().message();
    auto guard = workspace_database::lock_writer_checked(ws->writer());
    ASSERT_TRUE(guard);
    const Json segments = Json::array({Json{{"id", 0}, {"start", 0.0}, {"end", 3.5}, {"text", "Good morning, let us start."},
                                            {"speaker", "SPEAKER_00"}}});
    Json m1{{"id", kWithAudio}, {"title", "Quarterly planning"}, {"status", "ready"}, {"duration", 4.0},
            {"created_at", "2024-05-01T10:00:00+00:00"}, {"source_path", (folder / "planning.wav").string()},
            {"source_name", "planning.wav"}, {"segments", segments}, {"asr_complete", true}};
    ASSERT_TRUE(workspace_database::save_record(guard->connection(), "memo", m1));
    Json m2{{"id", kWithoutAudio}, {"title", "Hiring sync"}, {"status", "ready"}, {"created_at", "2024-05-02T10:00:00+00:00"}};
    ASSERT_TRUE(workspace_database::save_record(guard->connection(), "memo", m2));
    const std::filesystem::path waiting = data.path() / "uploads" / kWaiting;
    std::filesystem::create_directories(waiting);
    write_tone_wav(waiting / "interview.wav");
    Json m3{{"id", kWaiting}, {"title", "Imported interview"}, {"status", "draft"}, {"duration", 4.0},
            {"created_at", "2024-05-03T10:00:00+00:00"}, {"source_path", (waiting / "interview.wav").string()},
            {"source_name", "interview.wav"}, {"auto_processing", {{"transcription", "waiting-model"}, {"summary", "off"}}}};
    ASSERT_TRUE(workspace_database::save_record(guard->connection(), "memo", m3));
  }
};

TEST_F(CloudSpeechViews, ARecordingIsSentToTheCheckedSpeechModelOnlyAfterItsPreviewIsConfirmed) {
  struct Run {
    const char* theme;
    const char* lang;
    std::string refusal;
    std::vector<std::string> settings;
    std::string verdict;
    std::vector<std::string> preview;
    std::vector<std::string> result;
    std::vector<std::string> confirm;  // the processing panel's request for the person's word, and its buttons
    std::vector<std::string> route;    // the processing panel of a recording the cloud model will transcribe
    std::string waits;                 // its sentence for a transcript that waits for a local model
    std::string library_badge;         // the library's badge of that recording
  };
  const Run runs[] = {
      {"light", "en", "Recording audio is unavailable",
       {"Speech service", "Probe speech", "Checked on a recording", "Transcribes recordings"},
       "It can transcribe recordings.",
       {"Transcribe with the cloud speech model", "The entire audio of “Quarterly planning” leaves this computer: 0:04.",
        "It goes to Probe speech at http://127.0.0.1", "The service may charge for it.", "Send the audio"},
       {"The cloud transcript covers the whole recording and replaced the transcript."},
       {"Nothing has been sent yet: the cloud model gets this recording’s audio once you review it and send it",
        "Review the audio and send it", "Always send this model new recordings"},
       {"“Transcribe” sends the recording’s audio to Probe speech at http://127.0.0.1", "the cloud model chosen for transcription",
        "Waiting for your permission to send the audio", "Automatic transcription waits for your permission to send the audio to Probe speech",
        "Review the audio and send it", "Always send this model new recordings"},
       "waits for a speech model", "Waiting for your permission to send the audio"},
      {"dark", "ru", "Звук записи недоступен",
       {"Speech service", "Проверена на записи", "Расшифровывает записи"},
       "Ею можно расшифровывать записи.",
       {"Расшифровать облачной моделью речи", "С этого компьютера уходит весь звук записи «Quarterly planning»: 0:04.",
        "Он уходит в Probe speech по адресу http://127.0.0.1", "Отправить звук"},
       {"Облачная расшифровка охватывает всю запись и заменила прежнюю."},
       {"Пока ничего не отправлено: облачная модель получит звук этой записи",
        "Посмотреть звук и отправить", "Всегда отправлять новые записи этой модели"},
       {"«Расшифровать» отправит звук записи в Probe speech по адресу http://127.0.0.1", "Ждёт вашего разрешения отправить звук",
        "Автоматическая расшифровка ждёт вашего разрешения", "Посмотреть звук и отправить"},
       "Расшифровке нужна модель распознавания речи", "Ждёт вашего разрешения отправить звук"},
      {"light", "zh", "录音音频不可用",
       {"Speech service", "已用录音检查", "转写录音"},
       "它可以转写录音。",
       {"用云端语音模型转写", "“Quarterly planning”的全部音频将离开这台电脑：0:04。", "的 Probe speech", "发送音频"},
       {"云端转写覆盖了整段录音，并已替换转写稿。"},
       {"尚未发送任何内容", "查看音频并发送", "总是把新录音发送给这个模型"},
       {"“转写”会将录音的音频发送到 http://127.0.0.1", "上的 Probe speech", "等待您允许发送音频", "自动转写正在等待您允许", "查看音频并发送"},
       "转写需要语音识别模型", "等待您允许发送音频"},
  };
  for (const Run& run : runs) {
    SCOPED_TRACE(std::string(run.theme) + " " + run.lang);
    vtest::TempDir data;
    ASSERT_NO_FATAL_FAILURE(store_workspace(data));
    vtest::ProbeOptions options = page_options(run.lang);
    auto probe =
        run_probe("frontend_views_probe", {data.path().string(), out_.path().string(), "900", "640", run.theme, "cloud-speech"}, options);
    ASSERT_TRUE(probe) << probe.error().message;
    const char* shots[] = {"settings-cloud-speech-verdict", "settings-cloud-speech", "cloud-speech-library", "cloud-speech-route", "cloud-speech-confirm",
                           "cloud-speech-preview", "cloud-speech-result", "cloud-speech-processing-after"};
    keep_shots(shots, std::string("900x640-") + run.theme + "-" + run.lang + "-");
    const Json& r = probe->report;
    ASSERT_FALSE(r.contains("error")) << r.dump();
    for (const char* step : {"settings_shown", "connection_added", "model_added", "check_previewed", "checked", "chosen", "route_shown",
                             "panel_shown", "previewed", "sent"})
      ASSERT_TRUE(r.value(step, false)) << step << ": " << r.dump();
    // A recording without audio is refused in words, and nothing leaves for it.
    EXPECT_NE(r.value("refusal", std::string()).find(run.refusal), std::string::npos) << r.dump();
    const std::string settings = r.value("settings_text", std::string());
    for (const auto& piece : run.settings) EXPECT_NE(settings.find(piece), std::string::npos) << piece << " missing from:\n" << settings;
    EXPECT_NE(r.value("verdict", std::string()).find(run.verdict), std::string::npos) << r.dump();
    const std::string preview = r.value("preview", std::string());
    for (const auto& piece : run.preview) EXPECT_NE(preview.find(piece), std::string::npos) << piece << " missing from:\n" << preview;
    // Before anything is sent, the processing panel asks for the person's word with the two ways to give it.
    const Json& confirm = r.value("confirm", Json::object());
    const std::string asked = confirm.value("text", std::string());
    for (const auto& piece : run.confirm) EXPECT_NE(asked.find(piece), std::string::npos) << piece << " missing from:\n" << asked;
    EXPECT_EQ(confirm.value("buttons", Json::array()).size(), 2u) << r.dump();
    // A way on, not a failure: said in the page's own colour, not as an alert.
    EXPECT_EQ(confirm.value("state", std::string()), "ok") << r.dump();
    EXPECT_FALSE(confirm.value("alert", true)) << r.dump();
    EXPECT_EQ(confirm.value("problems", Json::array()), Json::array()) << r.dump();
    // Before anything is sent, a recording that waited for a local speech model names the cloud
    // route its transcript takes, and no longer waits for a download.
    const std::string route = r.value("route_processing", std::string());
    for (const auto& piece : run.route) EXPECT_NE(route.find(piece), std::string::npos) << piece << " missing from:\n" << route;
    EXPECT_EQ(route.find(run.waits), std::string::npos) << route;
    // The library says the same of it: it waits for the person's word to send its audio.
    EXPECT_TRUE(r.value("library_row_shown", false)) << r.dump();
    EXPECT_EQ(r.value("library_badge", std::string()), run.library_badge) << r.dump();
    // Once the cloud transcript replaced the old one, the request for the person's word is gone.
    const std::string processing = r.value("processing", std::string());
    EXPECT_EQ(processing.find(run.confirm.front()), std::string::npos) << processing;
    const std::string text = r.value("text", std::string());
    for (const auto& piece : run.result) EXPECT_NE(text.find(piece), std::string::npos) << piece << " missing from:\n" << text;
    EXPECT_EQ(r.value("result_state", std::string()), "ok") << r.dump();
    EXPECT_EQ(r.value("state", std::string("?")), "") << r.dump();
    EXPECT_EQ(r.value("transcript_before", std::string()), "Good morning, let us start.");
    EXPECT_EQ(r.value("transcript_after", std::string()), "The launch moves to the second week of May.") << r.dump();
    for (const char* list : {"problems", "preview_problems", "settings_problems", "route_problems"})
      EXPECT_EQ(r.value(list, Json::array()), Json::array()) << list << ": " << r.dump();
    EXPECT_FALSE(r.value("scrolls_sideways", true));
    EXPECT_FALSE(r.value("page_holds_key", true));
    // The check and the transcription, nothing for the previews or the refusal; the key only in the header.
    const Json& seen = r["provider_requests"];
    ASSERT_EQ(seen.size(), 2u) << r.dump();
    for (const Json& q : seen)
      EXPECT_NE(q.value("authorization", std::string()).find("sk-probe-speech-key"), std::string::npos) << q.dump();
    // No send or check copy of the audio stays beside it.
    for (const auto& entry : std::filesystem::directory_iterator(data.path() / "uploads" / kWithAudio)) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name.rfind("cloud-send-", 0) != 0 && name.rfind("audio-verify-", 0) != 0) << name;
    }
    for (const char* shot : shots) {
      ASSERT_TRUE(r["pixels"].contains(shot)) << r["pixels"].dump();
      EXPECT_GE(r["pixels"][shot].value("colours", 0), 16) << r["pixels"][shot].dump();
    }
  }
}

}  // namespace
