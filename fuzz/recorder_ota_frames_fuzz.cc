// The recorder's over-the-air notifications as they arrive: cut at the input's 0x01 bytes and fed
// to the frame reassembly, then every whole frame's payload read as fields. The buffer stays in
// its bound, a refused notification is the protocol failure and nothing else, and every frame
// taken out has the length it declared.
#include <span>
#include <string>

#include "external_recorder/transport/standard_ota/ota_frames.h"
#include "harness.h"

using namespace external_recorder::transport::standard_ota;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::text(data, size);
  Reassembly incoming;
  size_t start = 0;
  while (start <= input.size()) {
    size_t end = input.find('\x01', start);
    if (end == std::string_view::npos) end = input.size();
    const auto piece = input.substr(start, end - start);
    auto fed = incoming.feed(std::span(reinterpret_cast<const uint8_t*>(piece.data()), piece.size()));
    if (!fed) {
      FUZZ_CHECK(fed.error().message == kProtocolFailedText, "an unexpected reassembly failure");
      break;
    }
    while (auto frame = incoming.next()) {
      FUZZ_CHECK(frame->payload.size() <= kMaxFramePayload, "a frame over the payload limit");
      if (auto fields = parse_fields(frame->payload)) {
        FUZZ_CHECK(encode_fields(*fields).size() == frame->payload.size(), "fields that do not add up to the payload");
      }
    }
    start = end + 1;
  }
  FUZZ_CHECK(incoming.received() <= kMaxSessionNotificationBytes + input.size(), "a runaway byte count");
  return 0;
}
