/*
 * Moves one asset's bytes from an HTTP source into a partial file and returns a TransferFailure,
 * or nothing on success. File size picks the path: sequential writes chunks as they arrive, while
 * ranged runs several requests and restores file order through a buffer per range and the
 * BackgroundAppender thread. Both append, so in.saved must equal the partial file's length when
 * they start. Status and range headers are checked before a body is used, and bytes from a source
 * that oversteps its range are cut off again. The optional digest follows the file: it hears of
 * growth after a write and is rewound before a cut.
 */
#include "asset_download_ranges/transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/digest.h"
#include "core/error.h"
#include "core/fs.h"

namespace asset_download_ranges {

namespace {

// Accepts decimal digits with one optional leading plus, and leaves `out` untouched on failure.
// The bound is tested before multiplying, so the value cannot wrap: after 1844674407370955161 a
// further 5 gives exactly UINT64_MAX and passes, while a 6 is refused.
bool parse_u64(std::string_view s, uint64_t& out) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    if (v > (UINT64_MAX - static_cast<uint64_t>(c - '0')) / 10) return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  out = v;
  return true;
}

// A second hard link is refused because writing or truncating here would change the content seen
// under the other name too.
bool ours(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1;
}

}  // namespace

// Opens first and checks the descriptor afterwards, so the file checked is the very file later
// written, even if the path is replaced in between. On success the caller owns the returned
// descriptor and must close it.
core::Result<int> open_partial_file(const std::filesystem::path& path, int flags) {
  // Truncation is held back until the ownership checks have passed; with O_TRUNC in the open call,
  // a file that is not ours would already be emptied.
  const bool truncate = (flags & O_TRUNC) != 0;
  // Non-blocking while opening: a FIFO planted at the path would hold a writer's open forever.
  auto opened = core::fs::open_nofollow(path, (flags & ~O_TRUNC) | O_NONBLOCK, 0666);
  if (!opened) {
    // A link (ELOOP) or a pipe with no reader (ENXIO).
    const std::string& text = opened.error().message;
    if (text == core::os_error_text(ELOOP) || text == core::os_error_text(ENXIO))
      return core::fail(std::string(kNotOurPartialFile));
    return std::unexpected(opened.error());
  }
  core::fs::UniqueFd fd(*opened);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return core::fail(core::os_error_text(errno));
  if (!ours(st)) return core::fail(std::string(kNotOurPartialFile));
  // Setting just the append bit also clears O_NONBLOCK, which was wanted for the open alone.
  if (::fcntl(fd.get(), F_SETFL, flags & O_APPEND) != 0) return core::fail(core::os_error_text(errno));
  if (truncate && ::ftruncate(fd.get(), 0) != 0) return core::fail(core::os_error_text(errno));
  return fd.release();
}

// A missing file counts as length 0, so a first attempt needs no special case. lstat looks at a
// link itself, which then fails the regular-file test instead of reporting its target's length.
core::Result<uint64_t> partial_file_length(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return uint64_t{0};
    return core::fail(core::os_error_text(errno));
  }
  if (!ours(st)) return core::fail(std::string(kNotOurPartialFile));
  return static_cast<uint64_t>(st.st_size);
}

// Returns the last byte the answer covers, which may lie before the one requested. For a request
// of 0 to 99 in a 1000-byte file, "bytes 0-49/1000" gives 49, and a Content-Length, if present,
// must then be 50. Callers have to work from the returned value, not from `last`.
std::optional<uint64_t> check_content_range_value(long status, std::optional<std::string_view> cr,
                                                  std::optional<uint64_t> content_length, uint64_t first,
                                                  uint64_t last, uint64_t file_size) {
  if (status != 206 && status != 200) return std::nullopt;
  if (!cr) return std::nullopt;
  for (char c : *cr)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  if (cr->size() < 6 || !cr->starts_with("bytes ")) return std::nullopt;
  std::string_view rest = cr->substr(6);
  const auto dash = rest.find('-');
  const auto slash = rest.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
  uint64_t f = 0, l = 0, total = 0;
  if (!parse_u64(rest.substr(0, dash), f) || !parse_u64(rest.substr(dash + 1, slash - dash - 1), l) ||
      !parse_u64(rest.substr(slash + 1), total))
    return std::nullopt;
  // Start and total must match exactly, while the end may fall short. Refusing f > l also keeps
  // the subtraction on the next line from wrapping.
  if (f != first || total != file_size || f > l || l > last) return std::nullopt;
  if (content_length && *content_length != l - f + 1) return std::nullopt;
  return l;
}

std::optional<uint64_t> check_content_range(const download_http::ResponseHead& head, uint64_t first, uint64_t last,
                                            uint64_t file_size) {
  return check_content_range_value(head.status, head.header("content-range"), head.content_length, first, last,
                                   file_size);
}

}  // namespace asset_download_ranges

namespace asset_download {

namespace {

using asset_download_ranges::kRangeBytes;
using download_http::Exchange;
using download_http::Pump;

// What an exchange may hold between two takes: a fast peer would otherwise hand over tens of MiB
// per turn of the pump, each in fresh memory.
constexpr size_t kBodyBound = 1 << 20;

struct File {
  int fd = -1;
  ~File() {
    if (fd >= 0) ::close(fd);
  }
};

// write may take part of the data, so the loop drops what was taken and goes on with the rest. An
// error can therefore leave a first part of `data` in the file. An empty result means everything
// was written.
std::optional<std::string> append_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::os_error_text(errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return std::nullopt;
}

TransferFailure io_failure(std::string text) { return TransferFailure{std::move(text), {}, false, true}; }

// A status that is not worth retrying rejects the source. The Retry-After header is read for 429
// alone; with other statuses it is ignored.
TransferFailure status_failure(const download_http::ResponseHead& head) {
  TransferFailure f;
  f.message = fmt::format("HTTP {}", head.status);
  f.reject_source = !is_retryable_status(static_cast<uint16_t>(head.status));
  if (head.status == 429) f.retry_after = parse_retry_after(head.header("retry-after"));
  return f;
}

TransferFailure request_failure(const std::string& text) {
  return TransferFailure{text, {}, !download_http::is_transient_error(text), false};
}

// The guard reports its stops as text, so the comparison with kSlowerText is what separates a slow
// source from the other stops. Changing that text in one place would alter the last flag.
TransferFailure guard_failure(std::string text) {
  const bool slower = text == kSlowerText;
  return TransferFailure{std::move(text), {}, false, !slower};
}

RangeEventContext context_of(const TransferInputs& in) {
  RangeEventContext ctx;
  ctx.final_host = in.final_host;
  ctx.operation_start = in.operation_start;
  ctx.attempt_start = in.attempt_start;
  ctx.attempt = in.attempt;
  ctx.pass = in.pass;
  ctx.destination = in.destination;
  ctx.source = in.source;
  ctx.contributing = in.contributing;
  ctx.last_report = download_clock().mono_now();
  ctx.last_saved = in.saved;
  ctx.sink = in.sink;
  ctx.last_progress = in.last_progress;
  ctx.window = in.window;
  ctx.stats = in.stats;
  ctx.consecutive_failures = in.consecutive_failures;
  ctx.cancel = in.cancel;
  ctx.proxy_mode = in.proxy_mode;
  return ctx;
}

void sink(const TransferInputs& in, uint64_t n) {
  if (in.sink && *in.sink) (*in.sink)(n);
}

void grown(const TransferInputs& in, uint64_t length) {
  if (in.digest) in.digest->grown(length);
}
void rewind(const TransferInputs& in, uint64_t length) {
  if (in.digest) in.digest->rewind(length);
}

// Runs the pump until `ready()` holds, under the guard; a stop text ends it.
template <class Ready>
std::optional<TransferFailure> pump_until(Pump& pump, const TransferInputs& in, const std::function<bool()>& slower,
                                          Ready ready) {
  // Readiness is tested before the pump runs, so a condition that already holds costs no tick, and
  // again afterwards, so new data is noticed in the same turn.
  auto r = await_with_download_guard<bool>(*in.last_progress, *in.cancel, slower,
                                           [&](std::chrono::nanoseconds tick) -> std::optional<bool> {
                                             if (ready()) return true;
                                             pump.run(tick);
                                             if (ready()) return true;
                                             return std::nullopt;
                                           });
  if (!r) return guard_failure(std::move(r.error()));
  return std::nullopt;
}

// Uses one request for everything from in.saved to in.last_byte. The answer may be a range, which
// is appended, or a whole file with status 200, which is appended when nothing is saved and
// otherwise replaces the partial file after verification.
std::optional<TransferFailure> sequential(const TransferInputs& in) {
  Pump pump(download_clock());
  const std::function<bool()> slower = [&] { return source_much_slower(*in.window); };
  // Left empty on purpose: it stands in for `slower` while a replacement body is read.
  const std::function<bool()> never;
  auto ex = pump.start(*in.clients, in.source->url, download_http::ByteRange{in.saved, in.last_byte}, true);
  ex->bound_body(kBodyBound);
  if (auto f = pump_until(pump, in, slower, [&] { return ex->head() || ex->failure(); })) return f;
  // The wait ends with a head or a failure, so without a head the failure is set and may be
  // dereferenced.
  if (!ex->head()) return request_failure(*ex->failure());
  const auto& head = *ex->head();
  *in.final_host = head.host;
  const auto status = static_cast<uint16_t>(head.status);
  if (head.status < 200 || head.status > 299) {
    auto f = status_failure(head);
    record_operation_phase("request_headers", in.operation_start, in.attempt_start, in.attempt, *in.pass, in.saved,
                           f.retry_after, status);
    return f;
  }
  // A plain 200 answer counts as the whole file up to a size limit, because with saved bytes
  // present it has to be held in memory. A stated length must match; a missing one is settled by
  // counting the body.
  const bool full_body = head.status == 200 && in.file_size <= asset_download_ranges::kFullBodyLimit &&
                         (!head.content_length || *head.content_length == in.file_size);
  const auto served = asset_download_ranges::check_content_range(head, in.saved, in.last_byte, in.file_size);
  if (!full_body && !served) return TransferFailure{"Source returned wrong byte range or size", {}, true, false};
  report_source_status("downloading", *in.source, head.host, "", head.route);
  record_operation_phase("body_read", in.operation_start, in.attempt_start, in.attempt, *in.pass, in.saved,
                         std::nullopt, status);
  sink(in, in.saved);
  in.contributing->insert(in.source->id + " (" + head.host + ")");

  // The source ignored the range and sent the file from its start, so appending would duplicate
  // the saved bytes. The body is collected in memory and the partial file stays as it was until
  // size and SHA-256 both match.
  if (full_body && !served && in.saved > 0) {
    std::string body, chunk;
    for (;;) {
      if (auto f = pump_until(pump, in, never, [&] { return ex->has_body() || ex->done(); })) return f;
      ex->take_body_into(chunk);
      add_network_bytes(chunk.size(), in.operation_start);
      // Checked before the append, so the collected body cannot grow beyond the file size.
      if (body.size() + chunk.size() > in.file_size)
        return TransferFailure{"Source exceeded full body size", {}, true, false};
      body += chunk;
      sink(in, in.saved);
      if (ex->has_body()) continue;
      if (ex->failure()) return TransferFailure{*ex->failure(), {}, false, false};
      if (ex->complete()) break;
    }
    if (body.size() < in.file_size) return TransferFailure{"Source body ended early", {}, false, false};
    if (core::sha256_hex(body) != in.expected_sha256)
      return TransferFailure{"Replacement full body failed SHA-256 verification", {}, true, true};
    File out;
    // The digest goes back to 0 before the file is emptied, so it does not keep counting bytes
    // that are gone.
    rewind(in, 0);
    auto opened = asset_download_ranges::open_partial_file(in.destination, O_WRONLY | O_CREAT | O_TRUNC);
    if (!opened) return io_failure(opened.error().message);
    out.fd = *opened;
    if (auto err = append_all(out.fd, body)) return io_failure(*err);
    grown(in, in.file_size);
    *in.last_progress = download_clock().mono_now();
    sink(in, in.file_size);
    return std::nullopt;
  }

  // With 100 bytes saved and an answer ending at byte 299, 200 bytes are due. Without a served
  // range this is a full body with nothing saved, as the other full-body case returned above, so
  // the whole file size is due.
  const uint64_t expected = (served ? *served : in.file_size - 1) - in.saved + 1;
  File out;
  auto opened = asset_download_ranges::open_partial_file(in.destination, O_WRONLY | O_APPEND | O_CREAT);
  if (!opened) return io_failure(opened.error().message);
  out.fd = *opened;
  uint64_t received = 0;
  std::string chunk;
  for (;;) {
    if (auto f = pump_until(pump, in, slower, [&] { return ex->has_body() || ex->done(); })) return f;
    ex->take_body_into(chunk);
    if (!chunk.empty()) {
      // One byte too many discredits the whole answer, so everything this attempt appended is
      // removed, not just the excess. The progress time is put back as well, since those bytes no
      // longer count as progress.
      if (received + chunk.size() > expected) {
        *in.last_progress = in.last_progress_at_start;
        rewind(in, in.saved);
        if (::ftruncate(out.fd, static_cast<off_t>(in.saved)) != 0) return io_failure(core::os_error_text(errno));
        sink(in, in.saved);
        return TransferFailure{"Source exceeded requested body range", {}, true, false};
      }
      if (auto err = append_all(out.fd, chunk)) return io_failure(*err);
      received += chunk.size();
      grown(in, in.saved + received);
      add_network_bytes(chunk.size(), in.operation_start);
      *in.last_progress = download_clock().mono_now();
      if (const auto& b = download_analytics().with_download_state_b) b(status);
      record_operation_phase("body_read", in.operation_start, in.attempt_start, in.attempt, *in.pass,
                             in.saved + received, std::nullopt, status);
      sink(in, in.saved + received);
      // Speed is judged only while bytes are still due, so a finished body is not thrown away for
      // being slow. After the minimum time the window restarts from the current byte count, which
      // keeps an early fast stretch from hiding a later slow one.
      if (received < expected) {
        if (source_much_slower(*in.window)) return slower_failure();
        const auto now = download_clock().mono_now();
        if (now - in.window->start >= in.window->minimum) {
          in.window->start = now;
          in.window->bytes_at_start = current_network_bytes();
        }
      }
    }
    // Body bytes still held are taken before failure or completion is looked at, so what arrived
    // ahead of a broken connection is kept in the file.
    if (ex->has_body()) continue;
    if (ex->failure()) return TransferFailure{*ex->failure(), {}, false, false};
    if (ex->complete()) break;
  }
  if (received == expected) return std::nullopt;
  // A short body leaves its bytes in the file for a later attempt and does not reject the source;
  // an answer with no bytes at all does reject it.
  if (received > 0) return TransferFailure{"Source body ended before requested range", {}, false, false};
  return TransferFailure{"Source closed the response without delivering bytes", {}, true, false};
}

// Appends to the partial file on a thread of its own, in the order given, so the pump goes on
// reading the sockets while the page cache takes the bytes. After a failed write nothing more is
// written, so the file never holds a gap.
class BackgroundAppender {
 public:
  // The limit is tested before a buffer is queued, not after, so it can be passed by one buffer:
  // with 8 MiB waiting, a further 32 MiB range is still accepted and makes 40 MiB.
  static constexpr size_t kPendingBytes = 8 << 20;
  // Written buffers are kept for reuse, by size: a buffer freed on this thread and allocated again
  // on the pump's comes back as fresh memory that faults in page by page.
  static constexpr size_t kLargeRoom = kRangeBytes / 2;
  static constexpr size_t kSmallSpares = 24;
  static constexpr size_t kLargeSpares = 3;

  BackgroundAppender(int fd, asset_download_ranges::WrittenDigest* digest, uint64_t length)
      : fd_(fd), digest_(digest), length_(length), thread_([this] { run(); }) {}
  // The order matters. Draining comes first so queued bytes reach the file, then the digest lets
  // go of its buffers, because it was given a pointer to give_back_, which dies with this object.
  // Stopping and joining come last.
  ~BackgroundAppender() {
    (void)drain();
    if (digest_) digest_->release_fed();
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  BackgroundAppender(const BackgroundAppender&) = delete;
  BackgroundAppender& operator=(const BackgroundAppender&) = delete;

  // Queues `bytes`; waits while more than kPendingBytes wait for the disk.
  void append(std::string bytes) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return pending_ <= kPendingBytes || error_; });
    // After a write error the bytes are dropped without a word; callers learn of it through
    // error() or drain().
    if (error_) return;
    pending_ += bytes.size();
    queue_.push_back(std::move(bytes));
    cv_.notify_all();
  }
  // The first write error so far.
  std::optional<std::string> error() {
    std::lock_guard lock(mu_);
    return error_;
  }
  // Waits until everything queued is in the file; the first write error, if any.
  std::optional<std::string> drain() {
    std::unique_lock lock(mu_);
    // An empty queue is not enough, because run takes a buffer off the queue before writing it;
    // busy_ covers that gap.
    cv_.wait(lock, [&] { return queue_.empty() && !busy_; });
    return error_;
  }
  // An emptied written buffer, one with room for `room` bytes when `large`; an empty text when
  // none came back.
  std::string spare(bool large, size_t room = 0) {
    std::lock_guard lock(mu_);
    auto& pool = large ? large_spares_ : small_spares_;
    for (auto it = pool.begin(); it != pool.end(); ++it)
      if (it->capacity() >= room) {
        std::string out = std::move(*it);
        pool.erase(it);
        return out;
      }
    return {};
  }

 private:
  // Writes with mu_ released, so the pump can queue more meanwhile. It ends when stop_ is set and
  // the queue is empty, so a stop does not discard queued buffers.
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      std::string bytes = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      // After an error the loop goes on taking buffers without writing them, so pending_ still
      // falls and drain() can finish.
      const bool writing = !error_;
      lock.unlock();
      std::optional<std::string> err;
      // The size is noted before the buffer may be moved to the digest, since pending_ must shrink
      // by the same amount that append added.
      const size_t size = bytes.size();
      bool handed_over = false;
      if (writing) {
        err = append_all(fd_, bytes);
        if (!err) {
          const uint64_t at = length_;
          length_ += size;
          // The digest hashes the written bytes from this buffer and gives it back for reuse.
          if (digest_) {
            // Called while mu_ is released: give_back_ locks mu_ itself, so a call from inside
            // appended would otherwise deadlock. `at` is where the buffer starts in the file; 50
            // bytes written at length 100 are passed with 100, and length_ becomes 150.
            digest_->appended(at, std::move(bytes), &give_back_);
            handed_over = true;
          }
        }
      }
      lock.lock();
      busy_ = false;
      if (err && !error_) error_ = std::move(err);
      pending_ -= size;
      if (!handed_over) keep_spare_locked(std::move(bytes));
      cv_.notify_all();
    }
  }

  // The caller must hold mu_. clear() empties the text and in practice keeps its capacity, which
  // decides the pool: from half a range upwards it is large. When that pool is full the buffer is
  // freed.
  void keep_spare_locked(std::string&& bytes) {
    bytes.clear();
    auto& pool = bytes.capacity() >= kLargeRoom ? large_spares_ : small_spares_;
    if (pool.size() < (&pool == &large_spares_ ? kLargeSpares : kSmallSpares)) pool.push_back(std::move(bytes));
  }

  const int fd_;
  asset_download_ranges::WrittenDigest* const digest_;
  uint64_t length_;  // on the writing thread
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  size_t pending_ = 0;
  bool busy_ = false;
  bool stop_ = false;
  std::optional<std::string> error_;
  std::vector<std::string> small_spares_, large_spares_;
  const asset_download_ranges::WrittenDigest::GiveBack give_back_ = [this](std::string&& bytes) {
    std::lock_guard lock(mu_);
    keep_spare_locked(std::move(bytes));
    cv_.notify_all();
  };
  // Declared last because members are built in declaration order and the thread enters run() at
  // once; the mutex, queue and give_back_ must exist by then.
  std::thread thread_;
};

struct RangeBuffer {
  std::string bytes;
  bool finished = false;
};

// One range in flight, which may take several requests when the source answers in shorter pieces.
// `index` and `last` stay fixed, `first` moves on after each complete answer, and expected,
// served_last and received describe the current answer.
struct RangeTask {
  uint64_t index = 0;
  uint64_t first = 0;  // next byte still to request
  uint64_t last = 0;
  std::unique_ptr<Exchange> exchange;
  bool head_handled = false;
  uint64_t expected = 0;
  uint64_t served_last = 0;
  uint64_t received = 0;  // of the current answer
  bool out_of_range = false;
  std::string chunk;  // handed back to the exchange each time
};

// Splits what is missing into ranges numbered from in.saved. `completed` is the cursor: the lowest
// range not yet wholly handed over. Its bytes go straight to the appender, those of later ranges
// wait in `buffers` until the cursor reaches them.
std::optional<TransferFailure> ranged(const TransferInputs& in) {
  Pump pump(download_clock());
  RangeEventContext ctx = context_of(in);
  const uint64_t base = in.saved;
  // Rounds up so that a shorter last range is counted: 90 MiB missing gives three ranges of 32, 32
  // and 26 MiB.
  const uint64_t count = (in.file_size - base + kRangeBytes - 1) / kRangeBytes;
  uint64_t next = 0;
  uint64_t completed = 0;
  uint64_t in_file = base;
  std::map<uint64_t, RangeBuffer> buffers;
  std::vector<std::unique_ptr<RangeTask>> tasks;
  File out;
  auto opened = asset_download_ranges::open_partial_file(in.destination, O_WRONLY | O_APPEND | O_CREAT);
  if (!opened) return io_failure(opened.error().message);
  out.fd = *opened;
  // Declared after `out`, so it is destroyed first and its thread has ended before the descriptor
  // is closed.
  BackgroundAppender appender(out.fd, in.digest, base);

  auto event = [&](const RangeEvent& e) { return handle_range_event(ctx, e); };
  auto ranges_event = [&] { return event(range_event::Ranges{tasks.size(), completed}); };
  auto start_request = [&](RangeTask& t) {
    t.exchange = pump.start(*in.clients, in.source->url, download_http::ByteRange{t.first, t.last}, true);
    t.exchange->bound_body(kBodyBound);
    t.head_handled = false;
    t.received = 0;
  };
  // `in_file` counts what was handed to the appender: the file holds it once the appender drained.
  auto write_cursor = [&](std::string bytes) -> std::optional<TransferFailure> {
    if (auto err = appender.error()) return io_failure(*err);
    in_file += bytes.size();
    appender.append(std::move(bytes));
    return event(range_event::Saved{in_file});
  };
  // Hands over buffered bytes from the cursor onwards and stops at the first unfinished range. If
  // range 1 finished while 0 was running, the end of 0 hands over all of 1 and moves the cursor to
  // 2. An unfinished range at the cursor gives up what it has so far, and its later bytes bypass
  // the buffer.
  auto flush = [&]() -> std::optional<TransferFailure> {
    for (;;) {
      auto it = buffers.find(completed);
      if (it == buffers.end()) return std::nullopt;
      if (!it->second.bytes.empty()) {
        std::string bytes = std::move(it->second.bytes);
        it->second.bytes = std::string();
        if (auto f = write_cursor(std::move(bytes))) return f;
      }
      if (!it->second.finished) return std::nullopt;
      buffers.erase(it);
      completed += 1;
    }
  };
  // The failed range's bytes go when its source served bytes outside the range.
  auto fail_range = [&](RangeTask& t, TransferFailure f) -> TransferFailure {
    if (t.out_of_range) {
      // The appender must be idle before the cut, or a queued buffer would land after it. The file
      // is kept up to the start of the failed range, or as it is when shorter: from base 0 with 40
      // MiB handed over, a failure in range 1 keeps 32 MiB, one in range 2 keeps all 40.
      if (auto err = appender.drain()) return io_failure(*err);
      const uint64_t keep = std::min(in_file, base + t.index * kRangeBytes);
      rewind(in, keep);
      if (::ftruncate(out.fd, static_cast<off_t>(keep)) != 0) return io_failure(core::os_error_text(errno));
      in_file = keep;
      (void)event(range_event::Saved{in_file});
    }
    return f;
  };

  // One turn of the task: its head, its body bytes, its end.
  auto step_task = [&](RangeTask& t, bool& finished) -> std::optional<TransferFailure> {
    finished = false;
    auto& ex = *t.exchange;
    if (!t.head_handled && ex.head()) {
      t.head_handled = true;
      const auto& head = *ex.head();
      if (auto f = event(range_event::Response{head.host, head.route, static_cast<uint16_t>(head.status)})) return f;
      if (head.status < 200 || head.status > 299) return fail_range(t, status_failure(head));
      auto served = asset_download_ranges::check_content_range(head, t.first, t.last, in.file_size);
      if (!served) {
        t.out_of_range = true;
        return fail_range(t, TransferFailure{"Source returned wrong byte range or size", {}, true, false});
      }
      t.served_last = *served;
      t.expected = *served - t.first + 1;
    }
    if (!t.head_handled) {
      if (ex.failure()) return fail_range(t, request_failure(*ex.failure()));
      return std::nullopt;
    }
    if (ex.has_body()) {
      std::string& chunk = t.chunk;
      ex.take_body_into(chunk);
      // Tested before the chunk is counted or passed on, so the excess chunk itself does not reach
      // the file; earlier chunks of the range may have, and fail_range removes them.
      if (t.received + chunk.size() > t.expected) {
        t.out_of_range = true;
        return fail_range(t, TransferFailure{"Source exceeded requested body range", {}, true, false});
      }
      t.received += chunk.size();
      const bool at_cursor = t.index == completed;
      if (auto f = event(range_event::Received{chunk.size(), !at_cursor})) return f;
      if (at_cursor) {
        std::string bytes = std::move(chunk);
        // The chunk's memory has gone to the appender, so a written buffer takes its place for the
        // next read, or an empty text if none is free.
        chunk = appender.spare(false);
        if (auto f = write_cursor(std::move(bytes))) return f;
      } else {
        // Room for the whole range at once (a written range's buffer when one came back: fresh
        // memory faults in page by page), so a buffered range is copied in once, never regrown.
        std::string& kept = buffers[t.index].bytes;
        // Measured from the start of the range and not from t.first, which has moved on when this
        // is a follow-up request.
        const auto room = static_cast<size_t>(t.last - (base + t.index * kRangeBytes) + 1);
        // A spare may replace the buffer only while it holds nothing; later the swap would lose
        // bytes already received.
        if (kept.capacity() < room && kept.empty()) kept = appender.spare(true, room);
        if (kept.empty()) kept.reserve(room);
        kept += chunk;
      }
    }
    // Reached after this turn's body bytes were handled, so they still count when the connection
    // fails. Such a failure leaves the file uncut.
    if (ex.failure()) return fail_range(t, TransferFailure{*ex.failure(), {}, false, false});
    if (!ex.complete()) return std::nullopt;
    if (t.received < t.expected) {
      return fail_range(t, TransferFailure{"Source body ended before requested range", {}, t.received == 0, false});
    }
    // A complete answer may cover just part of the request. If 0 to 99 was asked and 0 to 49 came,
    // the same task now asks for 50 to 99. Each answer covers at least one byte, so this comes to
    // an end.
    t.first = t.served_last + 1;
    if (t.first <= t.last) {
      start_request(t);
      return std::nullopt;
    }
    finished = true;
    return std::nullopt;
  };

  auto run = [&]() -> std::optional<TransferFailure> {
    for (;;) {
      if (completed == count) return std::nullopt;
      // Two limits apply: tasks bounds the requests in flight, and buffers, which also counts
      // finished ranges waiting for the cursor, bounds memory when an early range is slow.
      while (tasks.size() < asset_download_ranges::kMaxRangeTasks && next < count &&
             buffers.size() < asset_download_ranges::kMaxBufferedRanges) {
        auto t = std::make_unique<RangeTask>();
        t->index = next;
        t->first = base + next * kRangeBytes;
        t->last = std::min(base + (next + 1) * kRangeBytes, in.file_size) - 1;
        // The entry is made at the start, even though a range at the cursor stores no bytes in it,
        // because flush needs it to see the range as finished and move on.
        buffers[next] = RangeBuffer{};
        start_request(*t);
        tasks.push_back(std::move(t));
        next += 1;
        if (auto f = ranges_event()) return f;
      }
      if (auto f = event(range_event::Tick{})) return f;
      pump.run(kGuardTick);
      for (size_t i = 0; i < tasks.size();) {
        bool finished = false;
        if (auto f = step_task(*tasks[i], finished)) return f;
        if (finished) {
          const uint64_t idx = tasks[i]->index;
          // The index is read before the task is erased, and `i` stays put because the next task
          // has moved into this place.
          tasks.erase(tasks.begin() + static_cast<std::ptrdiff_t>(i));
          buffers[idx].finished = true;
          if (auto f = flush()) return f;
          if (auto f = ranges_event()) return f;
          continue;
        }
        ++i;
      }
    }
  };
  auto result = run();
  // Drops the exchanges still running, so the last event reports no tasks, and does so while the
  // pump that started them still exists.
  tasks.clear();
  // A failed write outweighs whatever else ended the attempt.
  if (auto err = appender.drain()) result = io_failure(*err);
  (void)ranges_event();
  return result;
}

}  // namespace

// The choice rests on the size of the whole file, not on what is missing, so a large file with a
// few bytes left still goes through ranged. A file of exactly kLargeFileBytes counts as large.
std::optional<TransferFailure> transfer_from_source(const TransferInputs& in) {
  if (in.file_size < kLargeFileBytes) return sequential(in);
  return ranged(in);
}

}  // namespace asset_download
