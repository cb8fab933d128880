#pragma once
// The transcript as people read it: turns of one speaker with a time stamp and a few paragraphs,
// for the plain-text export and the redaction review of such an export.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace workspace {

// Punctuation-only segments folded into their neighbours; opening punctuation goes in front of
// the next segment's text.
std::vector<core::json::Value> attach_punctuation_fragments(std::vector<core::json::Value> segments);

// "Speaker {n}" in `language` ("en", "ru" or "zh-CN").
std::string default_speaker_label_in(std::string_view language, uint64_t n);

// `language` is the recording's own (default speaker labels), `locale` the reader's (source labels).
std::string render_reading_transcript(const core::json::Value& memo, std::string_view language,
                                      std::string_view locale, bool omit_speakers);

}  // namespace workspace
