/*
 * Describes NativeFrame once in a schema and lets both the reader and the writer work from it, so
 * that the two agree on the member names.
 */
#include "crash_metadata/native_frame.h"

namespace crash_metadata {

namespace cj = core::json;

// The table is built on the first call and shared afterwards. extract_native_stack writes the same
// eight keys by hand, so a renamed or added member has to change there too.
const cj::Schema<NativeFrame>& NativeFrame::schema() {
  static const auto s = cj::Schema<NativeFrame>("NativeFrame")
                            .field(cj::required("frame_index", &NativeFrame::frame_index))
                            .field(cj::required("image_index", &NativeFrame::image_index))
                            .field(cj::required("module", &NativeFrame::module))
                            .field(cj::required("module_category", &NativeFrame::module_category))
                            .field(cj::required("image_uuid", &NativeFrame::image_uuid))
                            .field(cj::required("image_arch", &NativeFrame::image_arch))
                            .field(cj::required("image_offset", &NativeFrame::image_offset))
                            .field(cj::required("image_size", &NativeFrame::image_size))
                            .unknown(cj::UnknownMembers::Refuse)
                            .allow_array_form();
  return s;
}

core::Result<NativeFrame> read_native_frame(cj::Value value) { return cj::read_value<NativeFrame>(value); }

cj::Ordered write_native_frame(const NativeFrame& frame) { return cj::to_ordered_value(frame); }

}  // namespace crash_metadata
