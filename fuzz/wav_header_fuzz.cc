// WAV headers: a header that parses describes integer samples of whole bytes whose data begins
// inside the bytes read.
#include "core/wav_reader.h"
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint64_t offset = 0;
  auto format = core::parse_wav_header({data, size}, &offset);
  if (!format) return 0;
  FUZZ_CHECK(format->channels > 0 && format->bits_per_sample > 0 && format->bits_per_sample % 8 == 0);
  FUZZ_CHECK(offset >= 20 && offset <= size);
  return 0;
}
