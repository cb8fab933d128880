#pragma once
// The desktop shell on GTK 3 and WebKitGTK 4.1 (X11 or Wayland; global shortcuts on X11 only).
#include <filesystem>
#include <memory>

#include "shell/shell.h"

namespace shell {

// The web views' renderer for this machine; call it first in main, before any thread starts
// (WebKit reads the choice from the environment, and its processes inherit it). Without a GPU
// render node in `dri_dir`, WebKit's DMA-BUF renderer would draw through a software OpenGL whose
// set-up alone delays the first window by about 80 ms, so the views draw without it. A choice
// already in the environment stands. True when this call made the choice.
bool choose_web_renderer(const std::filesystem::path& dri_dir = "/dev/dri");

// Initialises GTK on the calling thread, which becomes the main thread: run() must be called on
// it, and the shell destroyed on it. Install handlers and schemes there before run(); a call from
// another thread that needs the main thread waits until run() is going.
// Error "no display is available for the desktop shell" when GTK cannot open a display.
Result<std::unique_ptr<Shell>> create_gtk_shell();

// Catches SIGTERM and SIGINT from now on (the program's first moments, before any shell exists):
// each is handed, on the main loop, to the quit request handler of the shell that runs, or kept
// until one is installed. Idempotent; call it on the main thread of the desktop program only (a
// worker process keeps the signals' default action).
void watch_quit_signals();

}  // namespace shell
