// FIXME: the transcode is not built yet; it answers a clear failure.
// Grep marker: pending("subsystem 9: video transcode")
#include "internal.h"
#include "operations.h"

namespace maltorin {

namespace {
constexpr const char* kPending = "Not available in this build yet (subsystem 9: video transcode)";
}

int32_t transcode_video(const char*, const char*, double, int32_t, const char*, bool, const int32_t*, MediaProgressFn,
                        void*) {
  return internal::fail_native(-1, "transcode_video", kPending);
}

}  // namespace maltorin
