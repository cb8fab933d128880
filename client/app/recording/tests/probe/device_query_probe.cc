// Stands in for the program in its two query modes. DEVICE_QUERY_PROBE_MODE picks the behaviour:
// "ok" prints a snapshot, "hang" never answers, "exit124" exits as the watchdog would, "size:<n>"
// prints a valid JSON text of exactly n bytes, "env" reports whether the pid-file variable came
// through, "text:<t>" prints t as the permission answer, "wait:<path>" prints a valid snapshot
// once the file <path> exists.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const char* env = std::getenv("DEVICE_QUERY_PROBE_MODE");
  const std::string mode = env ? env : "ok";
  if (argc != 2) return 2;
  const std::string arg = argv[1];
  if (arg != "--query-audio-devices" && arg != "--query-system-audio-permission") return 2;
  if (mode == "hang") {
    for (;;) ::pause();
  }
  if (mode.rfind("wait:", 0) == 0) {
    const std::string gate = mode.substr(5);
    while (::access(gate.c_str(), F_OK) != 0) ::usleep(10'000);
    std::puts("{\"microphones\":[],\"outputs\":[],\"system_audio_supported\":false}");
    return 0;
  }
  if (mode == "exit124") return 124;
  if (mode == "fail") return 3;
  if (mode == "env") {
    std::printf("{\"pid_file\":%s}\n", std::getenv("VESPERLYN_DEV_PID_FILE") ? "true" : "false");
    return 0;
  }
  if (mode.rfind("size:", 0) == 0) {
    // ["xxx...x"] padded to the size.
    const size_t n = std::stoul(mode.substr(5));
    std::string text = "[\"" + std::string(n - 4, 'x') + "\"]";
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
  }
  if (mode.rfind("text:", 0) == 0) {
    std::fputs(mode.substr(5).c_str(), stdout);
    return 0;
  }
  std::puts("{\"microphones\":[{\"id\":\"mic\",\"is_default\":true}],\"outputs\":[],\"output_id\":null}");
  return 0;
}
