/*
 * Ties the diarisation records to their JSON member names through one schema per type, with the
 * output's `result` member holding the other record.
 */
#include "speaker_process/diarization_output.h"

namespace speaker_process {

namespace cj = core::json;

const cj::Schema<DiarizationResult>& DiarizationResult::schema() {
  // Built on the first call and kept for the process, so the returned reference stays valid. A
  // further required field would make text written without it unreadable.
  static const auto s = cj::Schema<DiarizationResult>("DiarizationResult")
                            .field(cj::required("backend", &DiarizationResult::backend))
                            .field(cj::required("model", &DiarizationResult::model))
                            .field(cj::required("descriptor", &DiarizationResult::descriptor))
                            .field(cj::required("speaker_count", &DiarizationResult::speaker_count))
                            .field(cj::required("raw_speaker_count", &DiarizationResult::raw_speaker_count))
                            .field(cj::required("speech_prefilter", &DiarizationResult::speech_prefilter))
                            .field(cj::required("turns", &DiarizationResult::turns));
  return s;
}

const cj::Schema<DiarizationOutput>& DiarizationOutput::schema() {
  static const auto s = cj::Schema<DiarizationOutput>("DiarizationOutput")
                            .field(cj::required("result", &DiarizationOutput::result))
                            .field(cj::required("embeddings", &DiarizationOutput::embeddings));
  return s;
}

core::Result<DiarizationOutput> DiarizationOutput::from_json(std::string_view text) {
  return cj::from_text<DiarizationOutput>(text);
}
// event_line() places this text directly after `"Ok":` in a one-line event, so it must contain no
// raw line break.
std::string DiarizationOutput::to_json() const { return cj::to_text(*this); }
cj::Value DiarizationOutput::to_value() const { return cj::to_value(*this); }

}  // namespace speaker_process
