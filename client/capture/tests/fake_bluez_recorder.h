#pragma once
// The recorder's side of the fake BlueZ: what answers a command written to the recorder's command
// characteristic. The capture tests link an echo; the recorder's tests link a recorder simulator.
#include <cstdint>
#include <vector>

namespace fake_bluez {

struct Answer {
  std::vector<uint8_t> bytes;  // one notification of the command characteristic
  unsigned delay_ms = 0;       // after the previous answer
  bool audio = false;          // a file's bytes: on the audio characteristic instead
  bool stream = false;         // part of a file stream, dropped once the recorder stopped it
};

// Reads what the recorder needs from the command line (argv[3] on); false stops the fake.
bool configure_recorder(int argc, char** argv);
std::vector<Answer> answer_command(const std::vector<uint8_t>& written);
// The link MTU of the recorder's characteristics.
int recorder_mtu();
// Whether the recorder stopped the file stream it was sending (a later command asked it to).
bool stream_stopped();

}  // namespace fake_bluez
