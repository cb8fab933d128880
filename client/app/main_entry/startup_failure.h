#pragma once
// What stops start-up is said twice: one line on standard error and, since a program started from a
// desktop menu has no standard error anyone sees, the same text in a native error dialog. The
// program ends (status 1) once the dialog is answered.
#include <functional>
#include <memory>
#include <string>

#include "shell/shell.h"

namespace main_entry {

// Blanks and hides every window so no half-started page runs behind the dialog, then shows `text`
// in a plain error dialog; answering it ends `shell`'s loop with status 1. Main thread.
void show_startup_failure(shell::Shell& shell, const std::string& text);

// For failures before the program's shell runs: prints `text`, then shows it on a shell of its
// own (when `make_shell` gives one; without a display there is only the line). Returns 1.
int report_startup_failure(const std::function<std::shared_ptr<shell::Shell>()>& make_shell, const std::string& text);

}  // namespace main_entry
