// A recording that dies: records <ms> of audio through the deterministic capture library into the
// workspace folder, then kills itself with SIGKILL, leaving "active.json" and a WAV file whose
// header was never finished. Arguments: workspace folder, capture library, milliseconds, or
// "at:<event>" to die inside the start as it journals that event.
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>

#include "../recorder_fixture_support.h"
#include "core/journal.h"

namespace {

class KillAt final : public runtime_journal::Sink {
 public:
  explicit KillAt(std::string event) : event_(std::move(event)) {}
  void write(const runtime_journal::Entry& entry) noexcept override {
    if (entry.event == event_) std::raise(SIGKILL);
  }

 private:
  std::string event_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string when = argv[3];
  rectest::FakeCapture fake;
  if (!rectest::bind_fake_capture(argv[2], fake)) return 3;
  fake.reset();
  fake.add_input("mic", "Microphone", 1, 48000, true);
  fake.add_output("speakers", "Speakers", 1, 48000, true);
  rectest::Rig rig(argv[1]);
  rig.fake = fake;
  if (!rig.ws || !rig.settle_devices()) return 4;
  if (when.starts_with("at:")) runtime_journal::set_sink(std::make_shared<KillAt>(when.substr(3)));
  auto started = rig.worker->handle_action("start", core::json::Value::object());
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().message.c_str());
    return 5;
  }
  if (when.starts_with("at:")) return 7;  // the event never came
  rig.record(std::stoi(when), 0.25f, 0.25f);
  std::fflush(stdout);
  std::raise(SIGKILL);
  return 6;
}
