/*
 * Serves simulated files over a loopback TCP socket, one transfer at a time. take_command() looks
 * the file up, copies the knobs and starts a worker thread; serve() then accepts the connection,
 * reports the size through the control callback, streams the pattern and trailer, and waits for
 * the peer to close. Since the knobs are copied, a change applies from the next command on.
 * Destruction stops and joins the worker before closing the listener it accepts on.
 */
#include "testing/recorder_hotspot.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>

namespace vtest {

namespace {

constexpr uint8_t kTrailer[5] = {0xBA, 0x5A, 0x02, 0x8F, 0x04};

// send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a connection closed by
// the peer into a false result instead of a SIGPIPE that would end the test program.
bool send_all(int fd, const uint8_t* data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

void SimulatedHotspot::fill_content(uint64_t offset, std::span<uint8_t> out) {
  // offset * 131 repeats every 256 bytes and offset >> 13 changes every 8 KiB: two periods of the
  // first term, read from where each piece starts, plus the second term.
  static const std::array<uint8_t, 512> kPeriod = [] {
    std::array<uint8_t, 512> t{};
    for (size_t i = 0; i < t.size(); ++i) t[i] = static_cast<uint8_t>((i * 131u) & 0xffu);
    return t;
  }();
  for (size_t i = 0; i < out.size();) {
    const uint64_t at = offset + i;
    // A piece ends at the next 8 KiB boundary, where the second term changes, and is at most 256
    // bytes so that reading from index 255 at the latest stays inside the 512-byte table. For
    // offset 8190 and 300 bytes, the pieces are 2, 256 and 42.
    const size_t n = std::min<size_t>({out.size() - i, 256, 8192 - static_cast<size_t>(at & 8191u)});
    const auto high = static_cast<uint8_t>(at >> 13);
    const uint8_t* from = kPeriod.data() + (at & 255u);
    uint8_t* to = out.data() + i;
    for (size_t k = 0; k < n; ++k) to[k] = static_cast<uint8_t>(from[k] + high);
    i += n;
  }
}

SimulatedHotspot::SimulatedHotspot() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  (void)::listen(listener_, 4);
  // The address was bound with port 0, so the system chose a free port; it is read back here.
  socklen_t len = sizeof addr;
  (void)::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

SimulatedHotspot::~SimulatedHotspot() {
  stop_ = true;
  if (worker_.joinable()) worker_.join();
  ::close(listener_);
}

void SimulatedHotspot::add_file(std::string directory, std::string name, uint64_t size) {
  std::lock_guard lock(mu_);
  files_[{std::move(directory), std::move(name)}] = size;
}

void SimulatedHotspot::set_knobs(HotspotKnobs knobs) {
  std::lock_guard lock(mu_);
  knobs_ = knobs;
}

// Must not be called from the control callback, which runs on the worker: a thread cannot join
// itself. worker_ is not guarded by mu_, so calls to this and take_command() must not overlap.
void SimulatedHotspot::wait_idle() {
  if (worker_.joinable()) worker_.join();
}

bool SimulatedHotspot::take_command(std::string_view command, std::function<void(std::string)> control) {
  constexpr std::string_view kRequest = "TRLM_BLE&W&";
  if (!command.starts_with(kRequest)) return false;
  const std::string rest(command.substr(kRequest.size()));
  const size_t amp = rest.find('&');
  uint64_t size = 0;
  HotspotKnobs knobs;
  {
    std::lock_guard lock(mu_);
    // Split at the first '&': "A&b" is directory "A", name "b". Without one, the name is empty.
    const auto it = files_.find({rest.substr(0, amp), amp == std::string::npos ? "" : rest.substr(amp + 1)});
    knobs = knobs_;
    // An unknown file is refused through the control callback; the command still counts as taken.
    if (it == files_.end()) knobs.refuse = true;
    else size = it->second;
  }
  // Assigning to a thread that is still joinable would terminate the program, so the previous
  // transfer is joined first, with mu_ already released.
  wait_idle();
  worker_ = std::thread([this, size, knobs, control = std::move(control)] { serve(size, knobs, control); });
  return true;
}

void SimulatedHotspot::serve(uint64_t size, HotspotKnobs knobs, std::function<void(std::string)> control) {
  if (knobs.refuse) {
    control("TRLM_DEV&W&ERR\r\n");
    return;
  }
  pollfd p{listener_, POLLIN, 0};
  if (::poll(&p, 1, 5000) <= 0) return;
  // A reachability probe connects and closes before the transfer's own connection: a connection
  // its peer already ended is passed over, as a recorder serving each connection would.
  // When the one connection there was is already ended too, there is nothing left to serve.
  int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  char peek = 0;
  // A peeked result of 0 means the peer has closed; a live, silent connection gives -1, and
  // waiting data stays unread.
  while (::recv(fd, &peek, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
    pollfd next{listener_, POLLIN, 0};
    if (::poll(&next, 1, 50) != 1) break;
    const int another = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (another < 0) break;
    ::close(fd);
    fd = another;
  }
  control("TRLM_DEV&W&" + std::to_string(knobs.announced_size.value_or(size)) + "\r\n");
  if (knobs.off_first) control("TRLM_DEV&OFF\r\n");
  std::vector<uint8_t> chunk(std::max<size_t>(knobs.write_bytes, 1));
  const uint64_t half = size / 2;
  bool ok = true;
  for (uint64_t at = 0; at < size && ok && !stop_;) {
    // Cut so that one write ends exactly at the half, where the knobs below act: 200000 bytes in
    // writes of 65536 go out as 65536, 34464, 65536, 34464.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), (at < half ? half : size) - at));
    fill_content(at, std::span<uint8_t>(chunk.data(), n));
    ok = send_all(fd, chunk.data(), n);
    at += n;
    // Files of 0 or 1 byte have no half, so these knobs leave them alone.
    if (at == half && half > 0) {
      if (knobs.close_early) {
        ::close(fd);
        return;
      }
      if (knobs.start_recording) control("TRLM_DEV&STE&1\r\n");
      if (knobs.stall) {
        // Keeps the connection open, silent, until the program gives up and closes it.
        char c;
        while (!stop_ && ::recv(fd, &c, 1, 0) > 0) {
        }
        ::close(fd);
        return;
      }
    }
  }
  std::vector<uint8_t> tail(kTrailer, kTrailer + 5);
  if (knobs.trailer == HotspotKnobs::Trailer::Wrong) tail[3] ^= 0xff;
  if (knobs.trailer == HotspotKnobs::Trailer::Missing) tail.clear();
  if (knobs.sixth_byte) tail.push_back(0);
  // The pause makes it likely that the receiver gets the trailer in two reads, the first with two
  // bytes.
  if (ok && knobs.trailer == HotspotKnobs::Trailer::Split) {
    ok = send_all(fd, tail.data(), 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ok = ok && send_all(fd, tail.data() + 2, tail.size() - 2);
  } else if (ok && !tail.empty()) {
    ok = send_all(fd, tail.data(), tail.size());
  }
  if (!knobs.off_first) control("TRLM_DEV&OFF\r\n");
  if (knobs.trailer == HotspotKnobs::Trailer::Missing) {
    ::close(fd);
    return;
  }
  if (knobs.data_after_trailer) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const uint8_t extra = 0x42;
    (void)send_all(fd, &extra, 1);
  }
  // The recorder keeps the stream open until the program is done with it.
  char c;
  pollfd done{fd, POLLIN, 0};
  // The 100 ms timeout lets stop_ be noticed while the peer is idle. Bytes the peer sends are
  // dropped; a close or an error ends the wait.
  while (!stop_ && ::poll(&done, 1, 100) >= 0) {
    if ((done.revents & (POLLIN | POLLHUP)) != 0 && ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0) break;
  }
  ::close(fd);
}

}  // namespace vtest
