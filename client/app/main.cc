// Entry of the desktop program.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "main_entry/entry.h"
#include "shell/gtk/gtk_shell.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  main_entry::EntryOptions options;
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
