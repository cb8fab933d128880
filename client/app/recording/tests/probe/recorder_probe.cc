// A recording that dies: records <ms> of audio through the deterministic capture library into the
// workspace folder, then kills itself with SIGKILL, leaving "active.json" and a WAV file whose
// header was never finished. Arguments: workspace folder, capture library, milliseconds, or
// "at:<event>" to die inside the start as it journals that event. An import that dies instead
// with "import:<bytes>": it begins an import, receives that many bytes of it, prints its id and
// kills itself.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "../recorder_fixture_support.h"
#include "core/journal.h"
#include "workspace/imports/import_sessions.h"
#include "workspace/workspace_state.h"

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

int die_importing(const char* dir, uint64_t bytes) {
  auto opened = workspace::Workspace::open(dir);
  if (!opened) return 4;
  workspace::WorkspaceState state(std::move(*opened));
  workspace::ImportContext ctx{state, state.import_sessions()};
  auto id = workspace::upload_begin(ctx, "talk.wav", 2 * bytes);
  if (!id) return 5;
  const std::vector<uint8_t> piece(workspace::kMaxChunkBytes, 0x11);
  for (uint64_t at = 0; at < bytes; at += piece.size()) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), bytes - at));
    if (!workspace::upload_chunk(ctx, *id, at, std::span(piece.data(), n))) return 5;
  }
  std::printf("%s\n", id->c_str());
  std::fflush(stdout);
  std::raise(SIGKILL);
  return 6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string when = argv[3];
  if (when.starts_with("import:")) return die_importing(argv[1], std::stoull(when.substr(7)));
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
