/*
 * Declares the JSON schema of Excerpt, with start and end both required, and leaves parsing and
 * writing to core::json.
 */
#include "speaker_previews/excerpt_record.h"

namespace speaker_previews {

namespace cj = core::json;

const cj::Schema<Excerpt>& Excerpt::schema() {
  // Built once, on the first call; being static, it outlives the returned reference's users during
  // normal running.
  static const auto s = cj::Schema<Excerpt>("Excerpt")
                            .field(cj::required("start", &Excerpt::start))
                            .field(cj::required("end", &Excerpt::end))
                            .allow_array_form();
  return s;
}

core::Result<Excerpt> Excerpt::from_json(std::string_view text) { return cj::from_text<Excerpt>(text); }

std::string Excerpt::to_json() const { return cj::to_text(*this); }

}  // namespace speaker_previews
