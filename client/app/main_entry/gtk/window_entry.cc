// The desktop application's start from the program's executable, with the GTK shell.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "capture_callbacks/capture_library.h"
#include "firmware_usb/usb_library.h"
#include "main_entry/entry.h"
#include "main_entry/program_entry.h"
#include "quarrix_config/startup_resolution.h"
#include "shell/gtk/gtk_shell.h"

namespace {

VesperlynEarlyQuitSignal g_early_quit_signal = nullptr;

int early_quit_signal() { return g_early_quit_signal ? g_early_quit_signal() : 0; }

void watch_quit_signals() {
  shell::watch_quit_signals();
  if (const int sig = early_quit_signal()) (void)::raise(sig);
}

void release_quit_signals() {
  (void)std::signal(SIGTERM, SIG_DFL);
  (void)std::signal(SIGINT, SIG_DFL);
  if (const int sig = early_quit_signal()) (void)::raise(sig);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int vesperlyn_window_main(int argc, char** argv,
                                                                            VesperlynEarlyQuitSignal early) {
  g_early_quit_signal = early;
  // Before the first thread: the choice is an environment variable.
  shell::choose_web_renderer();
  std::vector<std::string> args(argv, argv + argc);
  // A plain start loads the capture library once its window is made, beside set-up (its users wait
  // for it). A failure is kept for those that need it.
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
