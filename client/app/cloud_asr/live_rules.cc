/*
 * Stateless helpers: samples become bytes, numeric host text becomes a socket address, and one
 * address is chosen by the URL's scheme. The choice relies on the family that parsing stores in
 * the address.
 */
#include "cloud_asr/live_rules.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace cloud_asr {

std::string pcm16_bytes(std::span<const float> samples) {
  std::string out;
  out.resize(samples.size() * 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    const double scaled = std::round(static_cast<double>(samples[i]) * 32768.0);  // halves away from zero
    // 1.0 scales to 32768, one above the int16_t range, and becomes 32767. NaN passes through a
    // clamp and its integer conversion is undefined, so it becomes silence first.
    const double clamped = std::isnan(scaled) ? 0.0 : std::clamp(scaled, -32768.0, 32767.0);
    const auto v = static_cast<uint16_t>(static_cast<int16_t>(clamped));
    // Shifting fixes the order as low byte first, whatever the host's own byte order.
    out[2 * i] = static_cast<char>(v & 0xFF);
    out[2 * i + 1] = static_cast<char>(v >> 8);
  }
  return out;
}

std::optional<SocketAddress> SocketAddress::parse(std::string_view host, uint16_t port) {
  SocketAddress a;
  const std::string h(host);
  sockaddr_in v4{};
  // Accepts numeric text only, so a host name gives no address and no lookup takes place.
  if (::inet_pton(AF_INET, h.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    std::memcpy(&a.storage, &v4, sizeof v4);
    a.length = sizeof v4;
    return a;
  }
  sockaddr_in6 v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    std::memcpy(&a.storage, &v6, sizeof v6);
    a.length = sizeof v6;
    return a;
  }
  return std::nullopt;
}

bool SocketAddress::is_loopback() const {
  if (storage.ss_family == AF_INET) {
    sockaddr_in v4{};
    std::memcpy(&v4, &storage, sizeof v4);
    return (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
  }
  if (storage.ss_family == AF_INET6) {
    sockaddr_in6 v6{};
    std::memcpy(&v6, &storage, sizeof v6);
    return IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr);
  }
  return false;
}

std::optional<SocketAddress> choose_live_address(std::string_view url, std::span<const SocketAddress> addresses) {
  const auto colon = url.find(':');
  const std::string_view scheme = colon == std::string_view::npos ? std::string_view() : url.substr(0, colon);
  // Schemes are case-insensitive: "WS:" is as unencrypted as "ws:".
  if (scheme.size() == 2 && (scheme[0] | 0x20) == 'w' && (scheme[1] | 0x20) == 's') {
    for (const auto& a : addresses)
      if (a.is_loopback()) return a;
    return std::nullopt;
  }
  if (addresses.empty()) return std::nullopt;
  return addresses.front();
}

void drop_covered_intervals(std::vector<std::pair<double, double>>& intervals, double start, double end) {
  // An interval must lie wholly inside the widened range; one that merely overlaps it stays.
  std::erase_if(intervals, [&](const auto& i) { return i.first >= start - 0.05 && i.second <= end + 0.05; });
}

}  // namespace cloud_asr
