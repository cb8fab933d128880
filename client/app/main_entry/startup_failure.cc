/*
 * A shell that already runs gets the dialog directly; an earlier failure runs a shell just for it,
 * with the dialog opened from the set-up callback.
 */
#include "main_entry/startup_failure.h"

#include <cstdio>

#include "app_runtime/app.h"

namespace main_entry {

void show_startup_failure(shell::Shell& shell, const std::string& text) {
  for (const auto& window : shell.windows()) {
    (void)window->hide();
    (void)window->load_url("about:blank");
  }
  shell::MessageDialog dialog;
  dialog.kind = shell::DialogKind::Error;
  dialog.title = app::kAppName;
  dialog.message = text;
  shell.show_message(dialog, [&shell](bool) { shell.quit(1); });
}

int report_startup_failure(const std::function<std::shared_ptr<shell::Shell>()>& make_shell, const std::string& text) {
  // Written and flushed before a shell is made, so the line is out even when make_shell is empty
  // or gives null.
  std::fputs((text + "\n").c_str(), stderr);
  std::fflush(stderr);
  std::shared_ptr<shell::Shell> shell = make_shell ? make_shell() : nullptr;
  if (!shell) return 1;
  (void)shell->run({}, [&]() -> core::Status {
    show_startup_failure(*shell, text);
    return {};
  });
  return 1;
}

}  // namespace main_entry
