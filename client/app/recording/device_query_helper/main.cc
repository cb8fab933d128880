// The recorder's device and permission questions, asked in a process that loads the capture
// library and little else: a child of the whole program pays for its few hundred libraries each
// time, and the recorder asks every 2 s.
#include <cstdio>
#include <string_view>

#include "capture_callbacks/capture_library.h"
#include "recording/device_query.h"

int main(int argc, char** argv) {
  // Like the program, the mode is the first argument; what follows it is ignored.
  const std::string_view mode = argc >= 2 ? argv[1] : "";
  // A failure is kept for the mode that reports it.
  (void)recording::bind_capture_library(recording::default_capture_library_path());
  if (mode == "--query-audio-devices") return recording::device_query_child_main();
  if (mode == "--query-system-audio-permission") return recording::system_audio_permission_child_main();
  std::fputs("Usage: vesperlyn_device_query --query-audio-devices | --query-system-audio-permission\n", stderr);
  return 2;
}
