// The capture tests' recorder: every command is answered by "ACK:" and the bytes written.
#include "fake_bluez_recorder.h"

namespace fake_bluez {

bool configure_recorder(int, char**) { return true; }

int recorder_mtu() { return 23; }

bool stream_stopped() { return false; }

std::vector<Answer> answer_command(const std::vector<uint8_t>& written) {
  std::vector<uint8_t> ack = {'A', 'C', 'K', ':'};
  ack.insert(ack.end(), written.begin(), written.end());
  return {{std::move(ack), 0}};
}

}  // namespace fake_bluez
