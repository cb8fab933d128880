// Recorder notifications as the device sends them: cut into notifications at the input's 0x01
// bytes, reassembled and decoded. The receive buffer never exceeds its bound, a refused
// notification leaves it as it was, and every decoded reply keeps the protocol's limits.
#include <string>

#include "external_recorder/transport/protocol.h"
#include "harness.h"

namespace {

using namespace external_recorder::transport;

// Each get yields null unless the reply holds that kind, so only the matching checks run; a kind
// not listed here passes unchecked. Both the drained frames and the whole-input parse come through
// here.
void check_reply(const RecorderReply& r) {
  if (const auto* c = r.get<reply::HotspotCredentials>()) {
    FUZZ_CHECK(c->password.size() <= kMaxArgumentBytes, "an overlong hotspot password");
    FUZZ_CHECK(RecorderCommand::check_argument(c->network_name).has_value(), "an unsafe hotspot name");
  }
  if (const auto* d = r.get<reply::DirectoryEntry>())
    FUZZ_CHECK(RecorderCommand::check_argument(d->name).has_value(), "an unsafe directory name");
  if (const auto* f = r.get<reply::FileEntry>()) {
    FUZZ_CHECK(RecorderCommand::check_argument(f->directory).has_value(), "an unsafe file directory");
    FUZZ_CHECK(RecorderCommand::check_argument(f->name).has_value(), "an unsafe file name");
  }
  if (const auto* n = r.get<reply::FileCount>()) FUZZ_CHECK(n->count <= kMaxListEntries, "a list count over the limit");
  if (const auto* n = r.get<reply::DirectoryCount>())
    FUZZ_CHECK(n->count <= kMaxListEntries, "a directory count over the limit");
  if (const auto* b = r.get<reply::Battery>()) FUZZ_CHECK(b->percent <= 100, "a battery level over 100");
  // A total of zero fails, while free equal to total is accepted.
  if (const auto* s = r.get<reply::Storage>()) FUZZ_CHECK(s->total >= 1 && s->free <= s->total, "bad storage");
  // Six pairs of digits and five separators make 17 characters.
  if (const auto* m = r.get<reply::MacAddress>()) FUZZ_CHECK(m->address.size() == 17, "a malformed MAC address");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::text(data, size);
  // The buffer outlives each notification, so a frame split over several pieces can still be
  // completed.
  std::string buffer;
  size_t start = 0;
  // With <= rather than <, an empty input or one ending in 0x01 still delivers a last, empty
  // notification. For "A" followed by 0x01 the pieces are "A" and "".
  while (start <= input.size()) {
    size_t end = input.find('\x01', start);
    if (end == std::string_view::npos) end = input.size();
    // drain_frames edits the buffer in place, so the copy has to be taken before the call.
    const std::string before = buffer;
    auto replies = RecorderReply::drain_frames(buffer, input.substr(start, end - start));
    FUZZ_CHECK(buffer.size() <= kMaxReceiveBufferBytes, "the receive buffer grew past its bound");
    // Only the buffer-limit refusal promises an unchanged buffer; other errors are not held to it.
    // Feeding goes on after either.
    if (!replies && replies.error().message == kBufferLimitText) FUZZ_CHECK(buffer == before, "a refused notification changed the buffer");
    if (replies)
      for (const auto& r : *replies) check_reply(r);
    start = end + 1;
  }
  // The same bytes are also parsed as one reply, with separators left in and no buffer involved.
  if (auto whole = RecorderReply::parse(input)) check_reply(*whole);
  return 0;
}
