// Entry of the desktop program. The query modes run here, with the capture library alone: the
// recorder asks every few seconds, so they load nothing else. The speaker worker loads the
// program's library; everything else loads the window library too.
#include <dlfcn.h>
#include <signal.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "capture_callbacks/capture_library.h"
#include "main_entry/program_entry.h"
#include "recording/device_query.h"

#ifdef VESPERLYN_UBSAN_SUPPRESSIONS
// A sanitizer build started by hand, without the test scripts' options, still knows the reports it
// must not stop on (the web view's engine releasing shared pointers through our instrumented copy);
// options given in UBSAN_OPTIONS still override these.
extern "C" __attribute__((visibility("default"), used)) const char* __ubsan_default_options() {
  return "print_stacktrace=1:suppressions=" VESPERLYN_UBSAN_SUPPRESSIONS;
}
#endif

namespace {

// A termination signal that came before the entry watched for them: asked again once it does.
volatile std::sig_atomic_t g_early_quit_signal = 0;

extern "C" void keep_early_quit_signal(int sig) { g_early_quit_signal = sig; }

// The program's first code: the loader runs it once it has mapped and linked the libraries and
// before any of them runs its own start-up code. A signal from here on is a quit request like any
// other.
void catch_early_quit_signals(int, char**, char**) {
  struct sigaction action {};
  action.sa_handler = keep_early_quit_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  (void)sigaction(SIGTERM, &action, nullptr);
  (void)sigaction(SIGINT, &action, nullptr);
}
[[gnu::section(".preinit_array"), gnu::used]] void (*g_catch_early_quit_signals)(int, char**, char**) =
    catch_early_quit_signals;

int early_quit_signal() { return g_early_quit_signal; }

// The worker modes do not watch for termination signals: one ends the process, one already caught
// included.
void release_quit_signals() {
  (void)std::signal(SIGTERM, SIG_DFL);
  (void)std::signal(SIGINT, SIG_DFL);
  if (const int sig = g_early_quit_signal) (void)::raise(sig);
}

#ifdef VESPERLYN_LOAD_PROGRAM_LIBRARIES
// Loads `file` from the executable's folder into the global scope, as if linked, and finds `entry`.
void* program_entry(const char* file, const char* entry) {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  const auto path = (ec ? std::filesystem::path(".") : exe.parent_path()) / file;
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
  void* found = handle ? ::dlsym(handle, entry) : nullptr;
  if (found == nullptr) {
    const char* why = ::dlerror();
    std::fprintf(stderr, "[app] Vesperlyn could not load %s: %s\n", path.c_str(), why ? why : entry);
  }
  return found;
}
#endif

int run_worker(int argc, char** argv) {
#ifdef VESPERLYN_LOAD_PROGRAM_LIBRARIES
  auto* entry = reinterpret_cast<decltype(&vesperlyn_worker_main)>(program_entry(VESPERLYN_PROGRAM_LIBRARY,
                                                                                 "vesperlyn_worker_main"));
  return entry ? entry(argc, argv) : 1;
#else
  return vesperlyn_worker_main(argc, argv);
#endif
}

int run_window(int argc, char** argv) {
#ifdef VESPERLYN_LOAD_PROGRAM_LIBRARIES
#ifdef VESPERLYN_FIRST_WINDOW_LIBRARY
  // The library whose relocations are found fastest when it comes first (see the build).
  (void)::dlopen(VESPERLYN_FIRST_WINDOW_LIBRARY, RTLD_NOW | RTLD_GLOBAL);
#endif
  auto* entry = reinterpret_cast<decltype(&vesperlyn_window_main)>(program_entry(VESPERLYN_WINDOW_LIBRARY,
                                                                                 "vesperlyn_window_main"));
  return entry ? entry(argc, argv, early_quit_signal) : 1;
#else
  return vesperlyn_window_main(argc, argv, early_quit_signal);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  // The worker modes, on the raw first argument, before anything else.
  const std::string_view mode = argc >= 2 ? std::string_view(argv[1]) : std::string_view();
  if (mode == "--query-audio-devices" || mode == "--query-system-audio-permission") {
    release_quit_signals();
    (void)recording::bind_capture_library(recording::default_capture_library_path());
    return mode == "--query-audio-devices" ? recording::device_query_child_main()
                                           : recording::system_audio_permission_child_main();
  }
  if (mode == "--speaker-inference-worker") {
    release_quit_signals();
    return run_worker(argc, argv);
  }
  return run_window(argc, argv);
}
