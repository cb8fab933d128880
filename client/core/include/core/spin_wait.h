#pragma once
// A short busy wait before a thread sleeps. Waking a sleeping thread costs tens of microseconds
// on an idle machine (its core has gone to a deep idle state); an answer that comes within the
// spin is taken without that cost. The budget is processor time, not a deadline of the caller,
// so it is measured on the real clock whatever clock the caller waits on.
#include <chrono>
#include <functional>

namespace core {

inline constexpr std::chrono::microseconds kSpinBudget{100};

// Polls `ready` for at most `budget`; true once it held.
bool spin_until(const std::function<bool()>& ready, std::chrono::nanoseconds budget = kSpinBudget);

}  // namespace core
