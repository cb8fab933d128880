// The recorder simulator behind the fake BlueZ: linked with the capture tests' fake BlueZ, it
// answers every command written to the recorder's command characteristic, so the program's tests
// reach the simulator through the real Bluetooth bridge of the capture library.
//   recorder_bluez <bus address> <mode> <setup.json>
// The setup file: {"folders":[{"name":…,"files":[{"name":…,"duration_sec":…,"size_bytes":…}]}],
// "binding_key":…, "recording":…, "reply_delay_ms":…, "chunk_bytes":…, "drop":[…], "hold":[…]}.
#include <fstream>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "fake_bluez_recorder.h"
#include "testing/recorder_simulator.h"

namespace fake_bluez {

namespace {
std::unique_ptr<vtest::RecorderSimulator> g_recorder;
}  // namespace

bool configure_recorder(int argc, char** argv) {
  if (argc < 4) return false;
  std::ifstream in(argv[3]);
  std::stringstream text;
  text << in.rdbuf();
  const auto doc = nlohmann::json::parse(text.str(), nullptr, false);
  if (!doc.is_object()) return false;
  vtest::RecorderSimulatorSetup setup;
  for (const auto& folder : doc.value("folders", nlohmann::json::array())) {
    vtest::SimulatedFolder f{folder.value("name", ""), {}};
    for (const auto& file : folder.value("files", nlohmann::json::array()))
      f.files.push_back({file.value("name", ""), file.value("duration_sec", uint64_t{0}), file.value("size_bytes", uint64_t{0})});
    setup.folders.push_back(std::move(f));
  }
  if (doc.contains("binding_key") && doc["binding_key"].is_string()) setup.binding_key = doc["binding_key"].get<std::string>();
  setup.recording = doc.value("recording", false);
  g_recorder = std::make_unique<vtest::RecorderSimulator>(std::move(setup));
  g_recorder->set_reply_delay(std::chrono::milliseconds(doc.value("reply_delay_ms", 0)));
  g_recorder->set_chunk_bytes(doc.value("chunk_bytes", size_t{0}));
  for (const auto& c : doc.value("drop", nlohmann::json::array())) g_recorder->drop_answers_of(c.get<std::string>());
  for (const auto& c : doc.value("hold", nlohmann::json::array())) g_recorder->hold_answer_of(c.get<std::string>());
  return true;
}

// A recorder negotiates a link that takes its longest command in one write.
int recorder_mtu() { return 247; }

std::vector<Answer> answer_command(const std::vector<uint8_t>& written) {
  std::vector<Answer> out;
  if (!g_recorder) return out;
  const std::string command(written.begin(), written.end());
  // The shutdown command stops a running file stream at once, before it is answered in turn.
  if (command == "TRLM_BLE&SHUT") g_recorder->stop_stream();
  // Each notification waits its delay after the previous one, as over the in-process bridge.
  for (auto& n : g_recorder->answer(command)) {
    const std::string bytes = n.payload();
    out.push_back({std::vector<uint8_t>(bytes.begin(), bytes.end()), static_cast<unsigned>(n.delay.count()), n.audio,
                   n.stream});
  }
  return out;
}

bool stream_stopped() { return g_recorder && g_recorder->stream_stopped(); }

}  // namespace fake_bluez
