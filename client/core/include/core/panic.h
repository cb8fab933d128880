#pragma once
// The process-wide fault hook. A fault of ours (a failed MUST, core::panic, an exception that
// escapes a thread) runs the installed hook on the faulting thread and then aborts. The default
// hook prints "file:line: message"; a journal hook takes the previous one and calls it after
// recording where the fault happened.
#include <cstdint>
#include <functional>
#include <source_location>
#include <string_view>

namespace core {

struct PanicInfo {
  std::string_view file;  // the raising source file as compiled; may be empty
  uint32_t line = 0;
  std::string_view message;
};

using PanicHook = std::function<void(const PanicInfo&)>;

// Takes the installed hook out (the default report when none was installed), leaving the default.
PanicHook take_panic_hook();
void set_panic_hook(PanicHook hook);
// Runs the installed hook; a fault inside the hook itself falls back to the default report.
void run_panic_hook(const PanicInfo& info);

[[noreturn]] void panic(std::string_view message, std::source_location where = std::source_location::current());

}  // namespace core
