/*
 * Maps a timing sample to and from JSON through one schema, built once, with two required members
 * and an array form allowed beside the object form.
 */
#include "transcription_eta/transcription_sample.h"

namespace transcription_eta {

namespace cj = core::json;

const cj::Schema<Sample>& Sample::schema() {
  static const auto s = cj::Schema<Sample>("Sample")
                            .field(cj::required("audio_seconds", &Sample::audio_seconds))
                            .field(cj::required("elapsed_ms", &Sample::elapsed_ms))
                            .allow_array_form();
  return s;
}

core::Result<Sample> read_sample(cj::Value value) { return cj::read_value<Sample>(value); }

}  // namespace transcription_eta
