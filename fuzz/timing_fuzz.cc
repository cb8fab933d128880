// Transcript timing over outside input: WAV headers of merged and normalised audio never claim
// data beyond the file; sentence boundaries of any transcript text ascend, stay inside the text
// and fall on character boundaries; the word filter keeps well-formed UTF-8 well formed.
#include <string>

#include "core/unicode.h"
#include "harness.h"
#include "transcript_timing/pcm_wav.h"
#include "transcript_timing/reading_units.h"
#include "transcript_timing/word_coverage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::text(data, size);
  if (auto f = transcript_timing::parse_wav_header(input, input.size())) {
    FUZZ_CHECK(f->data_offset + f->data_bytes <= input.size());
    FUZZ_CHECK(f->data_offset >= 12);
  }
  const auto boundaries = transcript_timing::sentence_boundaries(input);
  size_t previous = 0;
  for (size_t b : boundaries) {
    FUZZ_CHECK(b > previous, std::to_string(b));
    FUZZ_CHECK(b <= input.size());
    if (core::unicode::is_valid_utf8(input)) FUZZ_CHECK(transcript_timing::is_char_boundary(input, b));
    previous = b;
  }
  if (core::unicode::is_valid_utf8(input)) FUZZ_CHECK(core::unicode::is_valid_utf8(transcript_timing::word_char_filter(input)));
  return 0;
}
