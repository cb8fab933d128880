/*
 * Plays the recorder's end of an over-the-air update, one written frame at a time. take() checks
 * the header, answers the handshake commands, and from command 9 on asks for the setup's ranges in
 * turn, copying the data frames into the image. What is wrong with a frame goes into a list for
 * the test to read afterwards; no error is sent back. The public calls that touch this state lock
 * mu_, and next_request() relies on take() holding it.
 */
#include <algorithm>

#include "testing/recorder_simulator.h"

namespace vtest {

namespace {

// Bit by bit, on purpose unlike the program's table: the peer checks with its own arithmetic.
uint32_t crc32_bitwise(const uint8_t* data, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= data[i];
    // 0 - (c & 1) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // applied without a branch.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// Low byte first: C8 00 reads as 200. The inner cast keeps bytes from 0x80 up from sign-extending
// over the higher ones. The caller ensures that at + width lies within b.
uint64_t little(const std::string& b, size_t at, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(b[at + i])) << (8 * i);
  return v;
}

}  // namespace

std::string SimulatedOtaRecorder::frame(uint8_t command, const std::string& payload) {
  std::string out = {'\x09', static_cast<char>(command), static_cast<char>(0x80), static_cast<char>(payload.size() & 0xff),
                     static_cast<char>((payload.size() >> 8) & 0xff)};
  return out + payload;
}

// Type, two-byte width, then the value, low byte first: field(3, 200, 2) gives 03 02 00 C8 00.
std::string SimulatedOtaRecorder::field(uint8_t type, uint64_t value, size_t width) {
  std::string out = {static_cast<char>(type), static_cast<char>(width & 0xff), static_cast<char>(width >> 8)};
  for (size_t i = 0; i < width; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  return out;
}

SimulatedOtaRecorder::SimulatedOtaRecorder(OtaRecorderSetup setup, size_t image_size)
    : setup_(std::move(setup)), image_(image_size, 0) {}

std::string SimulatedOtaRecorder::next_request() {
  if (setup_.first_request_override && !override_sent_) {
    override_sent_ = true;
    return *setup_.first_request_override;
  }
  const auto [offset, length] = setup_.ranges[next_range_++];
  at_ = offset;
  end_ = uint64_t{offset} + length;
  // Numbering restarts with each range, and wraps from 255 to 0 within a long one.
  expected_sequence_ = 0;
  return frame(3, field(1, offset, 4) + field(2, length, 4) + field(3, 0, 1));
}

SimulatedOtaRecorder::Answer SimulatedOtaRecorder::take(std::string_view written) {
  std::lock_guard lock(mu_);
  const std::string f(written);
  if (f.size() < 5 || f[0] != '\x09' || static_cast<uint8_t>(f[2]) != 0x80 || little(f, 3, 2) != f.size() - 5) {
    problems_.push_back("malformed frame");
    return {};
  }
  const uint8_t command = static_cast<uint8_t>(f[1]);
  if (command == 1) return {{frame(1, field(127, setup_.hello_result, 4) + field(9, setup_.support, 1))}, false};
  if (command == 2)
    return {{frame(2, field(3, setup_.packet_size, 2) + field(1, 0, 2) + field(2, 0, 2) + field(4, 0, 2) + field(5, 0, 1))},
            false};
  if (command == 9) {
    started_ = true;
    if (setup_.ranges.empty() && !setup_.first_request_override) return {{frame(6, field(1, setup_.result, 1))}, false};
    return {{next_request()}, false};
  }
  if (command != 0x0b || !started_) {
    problems_.push_back("unexpected command " + std::to_string(command));
    return {};
  }
  // Five header bytes, one sequence byte and four CRC bytes precede the data.
  if (f.size() < 10) {
    problems_.push_back("short data frame");
    return {};
  }
  const uint8_t sequence = static_cast<uint8_t>(f[5]);
  sequences_.push_back(sequence);
  const auto* data = reinterpret_cast<const uint8_t*>(f.data() + 10);
  const size_t n = f.size() - 10;
  largest_ = std::max(largest_, n);
  if (sequence != expected_sequence_) problems_.push_back("sequence " + std::to_string(sequence));
  ++expected_sequence_;
  if (crc32_bitwise(data, n) != little(f, 6, 4)) problems_.push_back("crc");
  if (n > setup_.packet_size || at_ + n > end_) problems_.push_back("data beyond the request");
  // Bounded by the image as well as checked against the range: a frame noted as a problem is still
  // stored, but cannot write past the end.
  for (size_t i = 0; i < n && at_ + i < image_.size(); ++i) image_[at_ + i] = data[i];
  at_ += n;
  // Silent until the range is full: 500 bytes sent as 200, 200 and 100 get their answer after the
  // third frame.
  if (at_ < end_) return {};
  if (next_range_ < setup_.ranges.size()) return {{next_request()}, false};
  return {{frame(6, field(1, setup_.result, 1))}, setup_.leave_after_result};
}

std::vector<uint8_t> SimulatedOtaRecorder::received() const {
  std::lock_guard lock(mu_);
  return image_;
}
std::vector<std::string> SimulatedOtaRecorder::problems() const {
  std::lock_guard lock(mu_);
  return problems_;
}
std::vector<uint8_t> SimulatedOtaRecorder::sequences() const {
  std::lock_guard lock(mu_);
  return sequences_;
}
size_t SimulatedOtaRecorder::data_frames() const {
  std::lock_guard lock(mu_);
  return sequences_.size();
}
size_t SimulatedOtaRecorder::largest_data() const {
  std::lock_guard lock(mu_);
  return largest_;
}

}  // namespace vtest
