/*
 * Builds the one schema that reads a sample from an object or from a two-element array,
 * source_chars first, and applies it to a JSON value.
 */
#include "summary_eta/summary_sample.h"

namespace summary_eta {

namespace cj = core::json;

const cj::Schema<Sample>& Sample::schema() {
  static const auto s = cj::Schema<Sample>("Sample")
                            .field(cj::required("source_chars", &Sample::source_chars))
                            .field(cj::required("elapsed_ms", &Sample::elapsed_ms))
                            .allow_array_form();
  return s;
}

core::Result<Sample> read_sample(cj::Value value) { return cj::read_value<Sample>(value); }

}  // namespace summary_eta
