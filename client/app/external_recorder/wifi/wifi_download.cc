#include "external_recorder/wifi/wifi_download.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "core/fs.h"
#include "external_recorder/recorder_service.h"
#include "external_recorder/transport/protocol.h"
#include "external_recorder/transport/recorder_link.h"

namespace external_recorder::wifi {

using core::json::Value;
using namespace std::chrono_literals;
using transport::RecorderLink;

namespace {

constexpr auto kTurn = 10ms;  // one wait for the stream or the link; the loop's timer

struct ReceiveState {
  uint64_t declared = 0;
  core::Clock::MonoTime started, last_data, last_published;
  std::optional<core::Clock::MonoTime> settle_since;
  bool size_acknowledged = false, trailer_verified = false, end_signalled = false;
  std::vector<uint8_t> trailer;
};

bool allowed_endpoint(const Endpoint& e) {
  const Endpoint recorder = recorder_endpoint();
  return (e.address == recorder.address && e.port == recorder.port) || e.address == "127.0.0.1";
}

// Bytes when the stream had some within `limit`, 0 at its end, none when nothing came.
core::Result<std::optional<size_t>> read_some(int fd, std::span<uint8_t> buffer, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(limit.count()));
  if (ready < 0) return errno == EINTR ? core::Result<std::optional<size_t>>(std::nullopt) : core::fail(core::os_error_text(errno));
  if (ready == 0) return std::optional<size_t>();
  const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::optional<size_t>();
    return core::fail(core::os_error_text(errno));
  }
  size_t got = static_cast<size_t>(n);
  // What else the stream holds now goes into the same buffer: fewer hand-overs to the writers. An
  // end or an error found here is left for the next read to report.
  while (got > 0 && got < buffer.size()) {
    const ssize_t more = ::recv(fd, buffer.data() + got, buffer.size() - got, MSG_DONTWAIT);
    if (more <= 0) break;
    got += static_cast<size_t>(more);
  }
  return std::optional<size_t>(got);
}

// Hands the stream's bytes to the sink on threads of its own, so that receiving the next bytes
// overlaps storing the last ones, and the digest of a sink that keeps it apart overlaps the writes:
// receiving, writing and hashing each take about as long. A few buffers go round: the receiver
// fills a free one, each worker takes the buffers in order, and a buffer is free again once every
// worker is done with it. A slow disk makes the receiver wait for a buffer, as a slow write did
// before. After a failed write the rest is left unwritten and that error ends the transfer.
class WifiWriteBehind {
 public:
  static constexpr size_t kSlots = 6;

  explicit WifiWriteBehind(ReceiveSink& sink)
      : sink_(sink), workers_(sink.digests_apart() ? 2 : 1), stored_(sink.received_bytes()) {
    for (auto& slot : slots_) slot.bytes.assign(kReadBufferBytes, 0);
    for (size_t w = 0; w < workers_; ++w) threads_[w] = std::thread([this, w] { run(w); });
  }
  ~WifiWriteBehind() { (void)finish(); }
  WifiWriteBehind(const WifiWriteBehind&) = delete;
  WifiWriteBehind& operator=(const WifiWriteBehind&) = delete;

  // The next buffer to receive into, the same one until submit(); waits while none is free.
  std::span<uint8_t> buffer() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return submitted_ - least_done() < kSlots; });
    return slots_[submitted_ % kSlots].bytes;
  }
  // The first `n` bytes of that buffer go to the sink, after everything submitted before.
  void submit(size_t n) {
    {
      std::lock_guard lock(mu_);
      slots_[submitted_ % kSlots].length = n;
      ++submitted_;
    }
    cv_.notify_all();
  }
  // The sink's count of what it stored so far; safe on the receiving thread.
  uint64_t stored() const { return stored_.load(std::memory_order_acquire); }
  core::Status error() const {
    std::lock_guard lock(mu_);
    return error_;
  }
  // Everything submitted is handled and the threads are gone; the sink belongs to the caller's
  // thread again.
  core::Status finish() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    return error();
  }

 private:
  struct Slot {
    std::vector<uint8_t> bytes;
    size_t length = 0;
  };

  uint64_t least_done() const { return workers_ == 1 ? done_[0] : std::min(done_[0], done_[1]); }

  // Worker 0 stores (the whole write_chunk of a sink that keeps no digest apart), worker 1 hashes.
  void run(size_t worker) {
    while (true) {
      uint64_t seq = 0;
      bool skip = false;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return done_[worker] < submitted_ || closing_; });
        if (done_[worker] == submitted_) return;
        seq = done_[worker];
        skip = !error_;
      }
      const Slot& slot = slots_[seq % kSlots];
      const std::span<const uint8_t> bytes(slot.bytes.data(), slot.length);
      core::Status wrote;
      if (worker == 1) {
        sink_.digest_chunk(bytes);
      } else if (!skip) {
        wrote = workers_ == 2 ? sink_.store_chunk(bytes) : sink_.write_chunk(bytes);
        stored_.store(sink_.received_bytes(), std::memory_order_release);
      }
      {
        std::lock_guard lock(mu_);
        if (!wrote && error_) error_ = wrote;
        ++done_[worker];
      }
      cv_.notify_all();
    }
  }

  ReceiveSink& sink_;
  const size_t workers_;
  std::array<Slot, kSlots> slots_;  // slot k % kSlots holds submission k while it is pending
  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t submitted_ = 0;          // guarded by mu_
  std::array<uint64_t, 2> done_{};  // per worker, submissions handled; guarded by mu_
  core::Status error_;              // the first failed write; guarded by mu_
  bool closing_ = false;            // guarded by mu_
  std::atomic<uint64_t> stored_;
  std::array<std::thread, 2> threads_;
};

}  // namespace

Endpoint recorder_endpoint() { return Endpoint{"192.168.200.1", 8475}; }

core::Result<core::fs::UniqueFd> connect_endpoint(const Endpoint& endpoint, std::chrono::milliseconds limit) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(endpoint.port);
  if (!allowed_endpoint(endpoint) || ::inet_pton(AF_INET, endpoint.address.c_str(), &addr.sin_addr) != 1)
    return core::fail(core::os_error_text(EINVAL));
  core::fs::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return core::fail(core::os_error_text(errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (errno != EINPROGRESS) return core::fail(core::os_error_text(errno));
  pollfd p{fd.get(), POLLOUT, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(limit.count()));
  if (ready == 0) return core::fail(kConnectionTimedOutText, "timeout");
  int err = 0;
  socklen_t len = sizeof err;
  if (ready < 0) err = errno;
  else if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) return core::fail(core::os_error_text(err));
  return fd;
}

DownloadReports service_reports(RecorderService& service) {
  DownloadReports r;
  r.job_id = [&service] { return core::json::member_text(core::json::member(service.state_snapshot(), "job"), "id"); };
  r.progress = [&service](uint64_t received, uint64_t total) { service.publish_wifi_download_progress(received, total); };
  r.transferred = [&service](uint64_t received) { service.publish_job_transfer(received); };
  r.file_failed = [&service] { service.publish_job_file(); };
  return r;
}

core::Status download_file(RecorderLink& link, ReceiveSink& sink, const transport::DeviceFile& file,
                           const std::atomic<uint32_t>& cancel, const DownloadReports& reports, const Endpoint& endpoint) {
  if (!file.size_bytes || *file.size_bytes == 0) return core::fail(kNoSizeText);
  const std::string job_id = reports.job_id ? reports.job_id() : std::string();
  const auto journal = [&](std::string_view event, Value fields) {
    fields["session_id"] = link.session_id;
    fields["job_id"] = job_id;
    if (link.journal) link.journal(event, std::move(fields));
  };
  ReceiveState s;
  s.declared = *file.size_bytes;
  journal("wifi_tcp_connect", Value{{"total_bytes", s.declared}});
  auto connected = connect_endpoint(endpoint, kConnectLimit);
  if (!connected) {
    if (connected.error().reason_code == "timeout") return core::fail(kConnectTimedOutText);
    return core::fail("Recorder Wi-Fi connection failed: " + connected.error().message);
  }
  core::fs::UniqueFd socket = std::move(*connected);
  journal("wifi_tcp_connected", Value{{"ok", true}});

  core::Status written = [&]() -> core::Status {
    TRY(transport::RecorderCommand::check_argument(file.directory));
    TRY(transport::RecorderCommand::check_argument(file.name));
    const std::string request = TRY(transport::RecorderCommand::wifi_send_file(file.directory, file.name));
    return transport::write_command(link, request);
  }();
  if (!written) {
    journal("wifi_download_command_failed", Value{{"ok", false}, {"error", written.error().message}});
    return written;
  }
  journal("wifi_download_command_sent", Value{{"ok", true}, {"total_bytes", s.declared}});

  const core::Clock& clock = link.clock;
  s.started = s.last_data = s.last_published = clock.mono_now();
  // Until it finishes, the sink is the writer's: its count is read through the writer, and what
  // went to the writer is counted here. Every way out waits for it.
  WifiWriteBehind writer(sink);
  uint64_t handed = sink.received_bytes();
  std::vector<uint8_t> final_read(kCompletionTrailer.size() + 1, 0);
  const auto counts = [&] { return Value{{"received_bytes", writer.stored()}, {"total_bytes", s.declared}}; };

  const core::Status result = [&]() -> core::Status {
    while (true) {
      if (cancel.load(std::memory_order_acquire) != 0) return core::fail(kCanceledText);
      TRY(writer.error());
      const auto now = clock.mono_now();
      if (now - s.started > kFileLimit || now - s.last_data > kStallLimit) return core::fail(kStalledText);

      // The control channel: whatever the link holds now, without waiting while the stream runs.
      auto read = transport::next_reply(link, s.trailer_verified ? kTurn : 0ms);
      if (!read) {
        TRY(writer.finish());
        Value f = counts();
        f["ok"] = false;
        f["error"] = read.error().message;
        journal("wifi_ble_control_failed", std::move(f));
        return std::unexpected(read.error());
      }
      if (std::holds_alternative<transport::AudioBytes>(*read)) return core::fail(kUnexpectedResponseText);
      if (const auto* r = std::get_if<transport::RecorderReply>(&*read)) {
        namespace rp = transport::reply;
        if (const auto* size = r->get<rp::WifiSendSize>()) {
          if (size->size != s.declared) return core::fail(kSizeMismatchText);
          s.size_acknowledged = true;
          journal("wifi_ble_size_ack", Value{{"total_bytes", s.declared}});
        } else if (r->is<rp::TransferOff>()) {
          s.end_signalled = true;
          journal("wifi_ble_off", Value{{"ble_off", true}});
        } else if (r->is<rp::SendRefused>()) {
          if (reports.file_failed) reports.file_failed();
          return core::fail(kCannotOpenText);
        } else if (const auto* state = r->get<rp::RecordingState>()) {
          if (state->capturing) return core::fail(kCaptureBeganText);
        } else if (!r->is<rp::Unrecognised>()) {
          return core::fail(kUnexpectedResponseText);
        }
      }

      // The stream, until the trailer is in; after that it is read only once more, at the end.
      if (!s.trailer_verified) {
        const std::span<uint8_t> buffer = writer.buffer();
        auto got = read_some(socket.get(), buffer, kTurn);
        if (!got) {
          TRY(writer.finish());
          Value f = counts();
          f["ok"] = false;
          f["error"] = got.error().message;
          journal("wifi_tcp_read_failed", std::move(f));
          return core::fail("Wi-Fi read failed: " + got.error().message);
        }
        if (*got && **got == 0) {
          TRY(writer.finish());
          Value f = counts();
          f["complete"] = false;
          f["trailer"] = s.trailer_verified;
          f["ble_off"] = s.end_signalled;
          journal("wifi_tcp_closed_early", std::move(f));
          return core::fail(kClosedEarlyText);
        }
        if (*got) {
          const size_t n = **got;
          s.last_data = clock.mono_now();
          const uint64_t remaining = handed < s.declared ? s.declared - handed : 0;
          const size_t data = static_cast<size_t>(std::min<uint64_t>(n, remaining));
          s.trailer.insert(s.trailer.end(), buffer.begin() + static_cast<std::ptrdiff_t>(data),
                           buffer.begin() + static_cast<std::ptrdiff_t>(n));
          if (data > 0) {
            writer.submit(data);
            handed += data;
          }
          if (s.trailer.size() > kCompletionTrailer.size() ||
              !std::equal(s.trailer.begin(), s.trailer.end(), kCompletionTrailer.begin()))
            return core::fail(kTrailingDataText);
          if (s.trailer.size() == kCompletionTrailer.size()) {
            // Every byte is in: the write error, if any, comes before the trailer's news.
            TRY(writer.finish());
            s.trailer_verified = true;
            Value f = counts();
            f["trailer"] = true;
            journal("wifi_trailer", std::move(f));
          }
        }
      }

      if (clock.mono_now() - s.last_published > kProgressInterval) {
        if (reports.progress) reports.progress(writer.stored(), s.declared);
        s.last_published = clock.mono_now();
      }

      if (!(s.trailer_verified && s.size_acknowledged && s.end_signalled && writer.stored() == s.declared)) continue;
      if (!s.settle_since) s.settle_since = clock.mono_now();
      if (clock.mono_now() - *s.settle_since < kSettle) continue;
      if (!TRY(transport::ingress_drained(link))) continue;  // unread notifications first
      auto last = read_some(socket.get(), final_read, kFinalReadLimit);
      if (!last) return core::fail("Wi-Fi completion check failed: " + last.error().message);
      if (*last && **last > 0) return core::fail(kExtraDataText);
      TRY(transport::link_failure(link));
      Value f = counts();
      for (const char* k : {"trailer", "ble_off", "settled", "complete"}) f[k] = true;
      journal("wifi_completion_verified", std::move(f));
      link.response_boundary.store(false, std::memory_order_release);
      if (reports.transferred) reports.transferred(sink.received_bytes());
      return {};
    }
  }();
  // Every byte given to the writer came before whatever ended the file: a write that failed on
  // one of them is the cause, as it was when each write came before the next read.
  if (!result)
    if (auto stored = writer.finish(); !stored) return stored;
  return result;
}

}  // namespace external_recorder::wifi
