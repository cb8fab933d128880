// A recording that dies: records <ms> of audio through the deterministic capture library into the
// workspace folder, then kills itself with SIGKILL, leaving "active.json" and a WAV file whose
// header was never finished. Arguments: workspace folder, capture library, milliseconds.
#include <csignal>
#include <cstdio>
#include <string>

#include "../recorder_fixture_support.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  rectest::FakeCapture fake;
  if (!rectest::bind_fake_capture(argv[2], fake)) return 3;
  fake.reset();
  fake.add_input("mic", "Microphone", 1, 48000, true);
  fake.add_output("speakers", "Speakers", 1, 48000, true);
  rectest::Rig rig(argv[1]);
  rig.fake = fake;
  if (!rig.ws || !rig.settle_devices()) return 4;
  auto started = rig.worker->handle_action("start", core::json::Value::object());
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().message.c_str());
    return 5;
  }
  rig.record(std::stoi(argv[3]), 0.25f, 0.25f);
  std::fflush(stdout);
  std::raise(SIGKILL);
  return 6;
}
