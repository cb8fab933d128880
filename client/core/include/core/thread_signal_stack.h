#pragma once
// Alternate signal stacks for every thread. sigaltstack is per thread, and a thread without one that
// overflows its stack dies with no crash report: the fault handler has no stack left to run on.
// A program that loads the core library gets one on each thread pthread_create starts (ours, the
// standard library's and the system libraries' alike), made before the thread's own code runs and
// freed when the thread ends. Sanitized builds leave threads to the sanitizer, which intercepts
// pthread_create itself: the address sanitizer gives every thread a stack of its own, the thread
// sanitizer none (there a second thread's overflow leaves no report).
#include <cstddef>

namespace core {

// Usable bytes of each stack, with a page below it that nothing may touch, so a handler that runs
// out faults instead of writing over whatever lies beneath.
inline constexpr size_t kThreadSignalStackBytes = 64 * 1024;

// Gives the calling thread an alternate signal stack of its own unless it has one already (its own,
// a sanitizer's or the crash handler's); ours is freed when the thread ends. False when none was
// there and none could be made.
bool ensure_thread_signal_stack();

// Whether threads get their stack at creation in this build (false in sanitized builds).
bool thread_signal_stacks_at_creation();

}  // namespace core
