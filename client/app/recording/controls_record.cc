/*
 * Maps the capture controls to and from JSON through one schema, which both directions share.
 */
#include "recording/controls_record.h"

namespace recording::integrity {

namespace cj = core::json;

const cj::Schema<Controls>& Controls::schema() {
  // Built on the first call and kept for the life of the process. A new member of the struct needs
  // a line here, or it is neither read nor written.
  static const auto s = cj::Schema<Controls>("Controls")
                            .field(cj::required("microphone", &Controls::microphone))
                            .field(cj::required("microphone_muted", &Controls::microphone_muted))
                            .field(cj::required("system_audio", &Controls::system_audio))
                            .field(cj::required("output", &Controls::output))
                            .allow_array_form();
  return s;
}

core::Result<Controls> Controls::from_json(std::string_view text) { return cj::from_text<Controls>(text); }

std::string Controls::to_json() const { return cj::to_text(*this); }

}  // namespace recording::integrity
