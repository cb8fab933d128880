// Entry of the desktop program.
#include <signal.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "capture_callbacks/capture_library.h"
#include "firmware_usb/usb_library.h"
#include "main_entry/entry.h"
#include "quarrix_config/startup_resolution.h"
#include "shell/gtk/gtk_shell.h"

namespace {

// A termination signal that came before the shell watched for them: asked again once it does.
volatile std::sig_atomic_t g_early_quit_signal = 0;

extern "C" void keep_early_quit_signal(int sig) { g_early_quit_signal = sig; }

// The program's first code: the loader runs it once it has mapped and linked the libraries and
// before any of them runs its own start-up code, which takes most of the time before main. A
// signal from here on is a quit request like any other.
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

void watch_quit_signals() {
  shell::watch_quit_signals();
  if (const int sig = g_early_quit_signal) (void)::raise(sig);
}

void release_quit_signals() {
  (void)std::signal(SIGTERM, SIG_DFL);
  (void)std::signal(SIGINT, SIG_DFL);
  if (const int sig = g_early_quit_signal) (void)::raise(sig);
}

}  // namespace

int main(int argc, char** argv) {
  // Before the first thread: the choice is an environment variable.
  shell::choose_web_renderer();
  std::vector<std::string> args(argv, argv + argc);
  // Before the worker modes, which query the library at once; a plain start loads it once its
  // window is made, beside set-up (its users wait for it). A failure is kept for those that need it.
  if (args.size() == 1) recording::defer_capture_library_bind(recording::default_capture_library_path());
  else (void)recording::bind_capture_library(recording::default_capture_library_path());
  // Only the real USB library is bound here; tests bind its fake build by path.
  (void)firmware_usb::bind_usb_library(firmware_usb::default_usb_library_path());
  main_entry::EntryOptions options;
  options.snapshot_request = quarrix_config::startup_resolve_config;
  options.watch_quit_signals = watch_quit_signals;
  options.release_quit_signals = release_quit_signals;
  options.windows_made = recording::start_deferred_capture_library_bind;
  options.make_shell = []() -> std::unique_ptr<shell::Shell> {
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((!x11 || !*x11) && (!wayland || !*wayland)) return nullptr;
    auto gtk = shell::create_gtk_shell();
    if (!gtk) {
      std::fprintf(stderr, "[app] %s\n", gtk.error().message.c_str());
      return nullptr;
    }
    return std::move(*gtk);
  };
  return main_entry::run_main(args, std::move(options));
}
