#pragma once
// Reading a large file ahead of the thread that uses it: a thread of its own reads 4 MiB blocks up
// to eight blocks ahead while the caller's thread consumes them in file order, so reading costs the
// consumer no time of its own. The slack of eight blocks covers a reader that the scheduler holds
// back on a busy machine; a second reader measured slower there (it competes with the consumer).
#include <cstdint>
#include <functional>
#include <span>

#include "core/error.h"

namespace core {

// Files from this size on are worth the threads; below it, read them in turn.
inline constexpr uint64_t kReadAheadFileBytes = 32ull << 20;
inline constexpr const char* kReadFailedReason = "read_failed";

// Hands the bytes of the open file `fd` from its first byte to its end to `consume`, in order and
// on the calling thread, in pieces of at most `piece` bytes. Ends at the end of the file, at the
// first error of `consume` (answered as it is) or at a read error (the operating system's text,
// reason kReadFailedReason). The reading thread is joined before it returns.
Status read_ahead(int fd, size_t piece, const std::function<Status(std::span<const uint8_t>)>& consume);

}  // namespace core
