#pragma once
// Rules of live cloud transcription: float samples to the 16-bit little-endian PCM the service is
// told to expect ("linear16"), the resolved address an unencrypted WebSocket may use, and the
// pruning of interim results when a final one arrives.
#include <netinet/in.h>
#include <sys/socket.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cloud_asr {

std::string pcm16_bytes(std::span<const float> samples);

// One resolved address (IPv4 or IPv6).
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  static std::optional<SocketAddress> parse(std::string_view numeric_host, uint16_t port = 0);
  bool is_loopback() const;
};

// "ws" (plain) connects only to 127.0.0.0/8 or ::1, so no unencrypted audio leaves the machine;
// any other scheme takes the first address.
std::optional<SocketAddress> choose_live_address(std::string_view url, std::span<const SocketAddress> addresses);

void drop_covered_intervals(std::vector<std::pair<double, double>>& intervals, double start, double end);

template <class T>
void drop_entries_at(std::vector<std::pair<double, T>>& entries, double time) {
  std::erase_if(entries, [&](const auto& e) { return e.first - time <= 0.001 && time - e.first <= 0.001; });
}

}  // namespace cloud_asr
