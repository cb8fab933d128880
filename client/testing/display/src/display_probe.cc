#include "testing/display_probe.h"

#include <glib.h>

#include <cstdio>
#include <utility>

#include "core/fs.h"
#include "shell/gtk/gtk_shell.h"

namespace vtest::probe {

std::unique_ptr<shell::Shell> create_shell() {
  auto created = shell::create_gtk_shell();
  if (!created) {
    std::fprintf(stderr, "probe: %s\n", created.error().message.c_str());
    return nullptr;
  }
  return std::move(*created);
}

int run(shell::Shell& sh, std::vector<shell::WindowConfig> windows, std::function<shell::Status()> on_ready,
        std::chrono::seconds limit) {
  auto code = sh.run(std::move(windows), [&]() -> shell::Status {
    if (on_ready) TRY(on_ready());
    g_timeout_add_seconds(
        static_cast<guint>(limit.count()),
        [](gpointer data) -> gboolean {
          static_cast<shell::Shell*>(data)->quit(3);
          return G_SOURCE_REMOVE;
        },
        &sh);
    return {};
  });
  if (!code) {
    std::fprintf(stderr, "probe: %s\n", code.error().message.c_str());
    return 2;
  }
  return *code;
}

void every(std::chrono::milliseconds interval, std::function<bool()> step) {
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(interval.count()),
      [](gpointer data) -> gboolean {
        return (*static_cast<std::function<bool()>*>(data))() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
      },
      new std::function<bool()>(std::move(step)),
      [](gpointer data) { delete static_cast<std::function<bool()>*>(data); });
}

void after(std::chrono::milliseconds delay, std::function<void()> fn) {
  every(delay, [fn = std::move(fn)] {
    fn();
    return false;
  });
}

void finish(shell::Shell& sh, const std::filesystem::path& out, const core::json::Value& report) {
  (void)core::fs::atomic_replace(out / "report.json", core::json::write_pretty(report));
  sh.quit(0);
}

}  // namespace vtest::probe
