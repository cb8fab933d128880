#pragma once
// Keeping the computer from idle sleep while a recorder file is read: a "block" inhibitor of idle
// and sleep, asked of the login manager on the system bus, named for the download. The login
// manager keeps the inhibitor while its descriptor stays open, so the hold is that descriptor.
// Apart from the recording's own inhibitor: each download holds its own.
#include <functional>
#include <string>
#include <utility>

#include "core/error.h"

namespace external_recorder::pinned {

inline constexpr const char* kSleepHoldUnpreparedText = "Could not prepare the download sleep assertion";
inline constexpr const char* kDownloadHoldWhat = "sleep:idle";
inline constexpr const char* kDownloadHoldWho = "Vesperlyn";
inline constexpr const char* kDownloadHoldWhy = "Vesperlyn recorder download";
inline constexpr const char* kDownloadHoldMode = "block";

// "Could not prevent idle sleep during download (<status>)".
std::string sleep_hold_refused_text(int status);

// Held until dropped, however the transfer ended; an empty hold holds nothing.
class SleepHold {
 public:
  SleepHold() = default;
  explicit SleepHold(std::function<void()> release) : release_(std::move(release)) {}
  SleepHold(SleepHold&& other) noexcept : release_(std::exchange(other.release_, nullptr)) {}
  SleepHold& operator=(SleepHold&&) = delete;
  SleepHold(const SleepHold&) = delete;
  ~SleepHold() {
    if (release_) release_();
  }

 private:
  std::function<void()> release_;
};

// The login manager of the system bus the environment names now. No bus to reach: the unprepared
// text; the login manager's refusal, or none answering on the bus: the refused text with the
// call's error code.
core::Result<SleepHold> hold_download_sleep_assertion();

}  // namespace external_recorder::pinned
