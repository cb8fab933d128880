// FIXME: the transcode and the analysis frames are not built yet; both answer a clear failure.
// Grep marker: pending("subsystem 9: video transcode and analysis frames")
#include "internal.h"
#include "operations.h"

namespace maltorin {

namespace {
constexpr const char* kPending = "Not available in this build yet (subsystem 9: video transcode and analysis frames)";
}

int32_t transcode_video(const char*, const char*, double, int32_t, const char*, bool, const int32_t*, MediaProgressFn,
                        void*) {
  return internal::fail_native(-1, "transcode_video", kPending);
}

int32_t extract_analysis_frames(const char*, const char*, double, int32_t, bool, const int32_t*, MediaProgressFn,
                                void*, int32_t* out_frame_count) {
  if (out_frame_count != nullptr) *out_frame_count = 0;
  return internal::fail_native(-1, "extract_thumbnail", kPending);
}

}  // namespace maltorin
