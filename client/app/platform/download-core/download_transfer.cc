/*
 * Sends the download engine's HTTPS requests through libcurl, first to learn a resource's size,
 * validators and range support, then to stream a byte range into its part file. A request runs in
 * an Exchange, which borrows a handle from the Client, collects the response head and passes head
 * and body to callbacks that may end the transfer. The part file's length on disk decides where a
 * range continues. Concurrent workers can share one Client and one Counters: a mutex guards the
 * handle pool and the counters are atomic. A Client comes from make_client and must outlive its
 * requests.
 */
#include "download_transfer.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <exception>
#include <mutex>
#include <utility>

#include "core/error.h"
#include "core/fs.h"

namespace calbrest_download_core {
namespace fs = std::filesystem;

namespace {

constexpr const char* kUserAgent = "Calbrest-Desktop-Download/0.1.0";
constexpr size_t kChunk = 131'072;
// 1 MiB between "progress" events, measured over the shared counters and so over all segments
// together, not per segment.
constexpr uint64_t kProgressStep = 1'048'576;

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

bool is_token_char(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// A header value counts only when it is visible ASCII or tab.
std::optional<std::string_view> counted(const ResponseHeaders& h, const std::string& name) {
  // The result is a view into the map's own string, so it is valid only while the headers live
  // unchanged. A value with a byte outside the allowed set is treated as if the header were
  // absent.
  auto it = h.find(name);
  if (it == h.end()) return std::nullopt;
  for (unsigned char c : it->second)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return std::nullopt;
  return std::string_view(it->second);
}

// Accepts digits with at most one leading plus: "+42" gives 42, while "", "++42" and "4 2" give
// nothing. A number above the 64-bit maximum also gives nothing, because from_chars reports it as
// out of range instead of wrapping.
std::optional<uint64_t> parse_u64(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// Hands a request's handle back to its client's pool.
struct EasyReturn {
  // Not owning: the handle goes back to this client's pool when the Easy dies, so no Easy may
  // outlive its Client.
  const Client* owner = nullptr;
  void operator()(CURL* c) const;
};
using Easy = std::unique_ptr<CURL, EasyReturn>;

class Client {
 public:
  explicit Client(DownloadOptions options) : options_(std::move(options)) {}
  ~Client() {
    idle_.clear();  // before the share they are attached to
    if (share_) curl_share_cleanup(share_);
  }
  // The share holds this object's address as its lock user data, so a Client must stay where it
  // was built. Deleting the copies also leaves it without moves.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Must succeed before easy() is called. On failure share_ stays null, which the destructor
  // allows for.
  core::Status init() {
    share_ = curl_share_init();
    if (!share_) return core::fail("download request failed");
    // Both callbacks are set before any data is shared, since handles on different threads use the
    // DNS and TLS session caches at the same time.
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Client::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Client::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    return {};
  }

  // A configured handle for one request. The run's connections are pooled in its handles, not in
  // the share: libcurl does not support one connection cache used by concurrent threads, while a
  // handle keeps its open connection between requests and serves one thread at a time. So a later
  // request, on any thread, rides a connection an earlier one left open.
  Easy easy() const {
    std::unique_ptr<CURL, EasyDeleter> taken;
    {
      // Held just long enough to take a handle; creating a new one happens outside the lock. The
      // handle returned last is taken first.
      std::lock_guard lock(pool_mu_);
      if (!idle_.empty()) {
        taken = std::move(idle_.back());
        idle_.pop_back();
      }
    }
    if (!taken) taken.reset(curl_easy_init());
    // When curl_easy_init fails this holds null, and unique_ptr does not run its deleter on null,
    // so nothing is handed back to the pool.
    Easy e(taken.release(), EasyReturn{this});
    if (!e) return e;
    CURL* h = e.get();
    curl_easy_setopt(h, CURLOPT_SHARE, share_);
    curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options_.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options_.ca_file.c_str());
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
    // The request time-out bounds every wait on the server, not the whole transfer.
    const long wait_s = std::max<long>(1, static_cast<long>(options_.request_timeout.count() / 1000));
    // Fewer than 1 byte per second for wait_s seconds ends the transfer. The default 1'800'000 ms
    // gives 1800 s; a time-out under one second would divide to 0, which libcurl takes as no
    // limit, so the floor is 1.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, wait_s);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(kChunk));
    // Keeps libcurl from using signals for its time-outs, which cannot be done reliably in a
    // process with several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    return e;
  }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    // The modulo keeps the index inside the array, and unlock computes the same one, so a lock is
    // released on the mutex it was taken on. The access kind is ignored: shared readers also
    // exclude each other.
    static_cast<Client*>(self)->locks_[static_cast<size_t>(data) % kLocks].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Client*>(self)->locks_[static_cast<size_t>(data) % kLocks].unlock();
  }

  // Cleared of the last request's options; its connection stays open.
  void give_back(CURL* c) const {
    // Without the reset a pooled handle would keep pointers to the finished Exchange and its
    // header list.
    curl_easy_reset(c);
    std::unique_ptr<CURL, EasyDeleter> handle(c);
    // This runs as a unique_ptr deleter, inside a noexcept destructor, where an escaping exception
    // would end the process. If push_back throws, the local handle still owns the connection.
    try {
      std::lock_guard lock(pool_mu_);
      idle_.push_back(std::move(handle));
    } catch (...) {
      // Not pooled: the handle and its connection close here.
    }
  }
  friend struct EasyReturn;

  static constexpr size_t kLocks = 16;
  DownloadOptions options_;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, kLocks> locks_;
  mutable std::mutex pool_mu_;
  mutable std::vector<std::unique_ptr<CURL, EasyDeleter>> idle_;  // guarded by pool_mu_
};

void EasyReturn::operator()(CURL* c) const { owner->give_back(c); }

core::Result<std::shared_ptr<Client>> make_client(const DownloadOptions& options) {
  auto c = std::make_shared<Client>(options);
  TRY(c->init());
  return c;
}

namespace {

// One request: its final response's head goes to `on_head` once (before the first body byte, or
// at the end for an empty body), the body to `on_body`; either may stop the transfer.
class Exchange {
 public:
  enum class Step { Go, Stop };
  // Both callbacks must be set before perform. An error returned from either one while libcurl is
  // running ends up in callback_error, not in perform's result.
  std::function<core::Result<Step>(long status, const ResponseHeaders&)> on_head;
  std::function<core::Result<Step>(std::string_view)> on_body;

  // The transport's own failure, or (when a callback stopped the transfer) nothing.
  core::Status perform(const Client& client, const std::string& url, bool head,
                       const std::vector<std::string>& header_lines) {
    auto e = client.easy();
    if (!e) return core::fail("download request failed");
    CURL* h = e.get();
    std::unique_ptr<curl_slist, ListDeleter> list;
    for (const auto& line : header_lines) {
      curl_slist* grown = curl_slist_append(list.get(), line.c_str());
      // A failed append leaves the earlier list intact and still owned by the smart pointer, which
      // frees it on this return.
      if (!grown) return core::fail("download request failed");
      (void)list.release();
      // Append returns the list's head, usually the same pointer as before. Ownership is released
      // first, because resetting to a pointer already held would free the list just extended.
      list.reset(grown);
    }
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    if (head) curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Exchange::header_cb);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Exchange::body_cb);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
    const CURLcode rc = curl_easy_perform(h);
    // The callbacks' own stops are examined before rc, since returning 0 from body_cb makes
    // libcurl report a write error that would hide the real cause.
    if (fault_) std::rethrow_exception(std::exchange(fault_, nullptr));
    if (stopped_) return {};
    if (rc != CURLE_OK) {
      // The head counts as seen only once it was delivered, so a connection lost after the headers
      // but before the first body byte still gets one of the request messages below.
      if (head_seen_) return core::fail(curl_easy_strerror(rc));  // the body's read failed
      if (rc == CURLE_OPERATION_TIMEDOUT) return core::fail("download request timed out");
      if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST)
        return core::fail("download server connection failed");
      return core::fail("download request failed");
    }
    // A HEAD reply or an empty body never reaches body_cb, so the head is delivered here. For
    // download_range this is what creates the part file of an empty resource. The transfer is
    // over, so Go and Stop mean the same and an error is returned directly.
    if (!head_seen_) {
      auto step = deliver_head();
      if (!step) return std::unexpected(step.error());
    }
    return {};
  }

  // A callback's error that stopped the transfer.
  std::optional<core::Error> callback_error;

 private:
  core::Result<Step> deliver_head() {
    head_seen_ = true;
    return on_head(status_, headers_);
  }

  static size_t header_cb(char* data, size_t size, size_t count, void* self) {
    auto* ex = static_cast<Exchange*>(self);
    std::string_view line(data, size * count);
    // Each response in a redirect chain starts with its own status line. Clearing here leaves just
    // the last response's headers, so a redirect's Content-Length cannot pass for the file's.
    // "HTTP/1.1 206 Partial Content" gives 206.
    if (line.starts_with("HTTP/")) {
      ex->headers_.clear();
      const auto sp = line.find(' ');
      ex->status_ = sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      std::string name(line.substr(0, colon));
      for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      // Assignment makes a repeated name keep its last value; trim also takes off the line ending
      // libcurl passes along.
      ex->headers_[name] = trim(line.substr(colon + 1));
    }
    return size * count;
  }

  // Called from libcurl's C frames: nothing may unwind through them, so a fault in our code (the
  // caller's progress callback included) stops the transfer and is thrown again once they are left.
  static size_t body_cb(char* data, size_t size, size_t count, void* self) {
    auto* ex = static_cast<Exchange*>(self);
    try {
      if (!ex->head_seen_) {
        auto step = ex->deliver_head();
        if (!step || *step == Step::Stop) return ex->stop(step);
      }
      auto step = ex->on_body(std::string_view(data, size * count));
      if (!step || *step == Step::Stop) return ex->stop(step);
      return size * count;
    } catch (...) {
      ex->fault_ = std::current_exception();
      ex->stopped_ = true;
      return 0;
    }
  }

  size_t stop(const core::Result<Step>& step) {
    stopped_ = true;
    if (!step) callback_error = step.error();
    return 0;  // libcurl ends the transfer
  }

  long status_ = 0;
  ResponseHeaders headers_;
  // Neither this nor stopped_ is cleared by perform, so an Exchange serves one request; callers
  // build a new one for each.
  bool head_seen_ = false;
  bool stopped_ = false;
  std::exception_ptr fault_;  // thrown again once curl's frames are left
};

}  // namespace

core::Result<std::vector<std::string>> apply_headers(const std::map<std::string, std::string>& headers) {
  std::vector<std::string> lines;
  for (const auto& [name, value] : headers) {
    bool ok = !name.empty();
    for (unsigned char c : name) ok = ok && is_token_char(c);
    if (!ok) return core::fail("invalid download header name: " + name);
    // Refuses control characters other than tab. A line break let through would end this header
    // and start another in the request.
    for (unsigned char c : value)
      if ((c < 0x20 && c != '\t') || c == 0x7f) return core::fail("invalid download header value");
    // libcurl reads "Name:" as "drop this header"; "Name;" sends it empty.
    lines.push_back(value.empty() ? name + ";" : name + ": " + value);
  }
  return lines;
}

// The total in Content-Range is read first because Content-Length counts only the bytes sent: a
// reply to "bytes=0-0" with "bytes 0-0/5000" has a Content-Length of 1, but the size is 5000.
Probe probe_from_response(const ResponseHeaders& h, bool granted) {
  Probe p;
  if (auto cr = counted(h, "content-range"); cr && cr->find('/') != std::string_view::npos)
    p.size = parse_u64(cr->substr(cr->rfind('/') + 1));
  if (!p.size)
    if (auto cl = counted(h, "content-length")) p.size = parse_u64(*cl);
  // A granted range (status 206) proves support by itself; otherwise Accept-Ranges must say
  // "bytes", in any letter case.
  if (granted) {
    p.accepts_ranges = true;
  } else if (auto ar = counted(h, "accept-ranges"); ar && ar->size() == 5) {
    std::string lower(*ar);
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    p.accepts_ranges = lower == "bytes";
  }
  if (auto e = counted(h, "etag")) p.etag = std::string(*e);
  if (auto lm = counted(h, "last-modified")) p.last_modified = std::string(*lm);
  return p;
}

// Guards the append: bytes from another offset would land in the wrong place in the part. With
// 1000 expected, "bytes 1000-1999/5000" passes and "bytes 0-1999/5000" fails. Only the start is
// compared; download_range checks the byte count when the range has an end.
core::Status verify_content_range(const ResponseHeaders& h, uint64_t expected_start) {
  auto cr = counted(h, "content-range");
  if (!cr) return core::fail("partial response is missing Content-Range");
  if (!cr->starts_with("bytes ")) return core::fail("invalid Content-Range");
  std::string_view range = cr->substr(6);
  range = range.substr(0, range.find('/'));
  const auto dash = range.find('-');
  if (dash == std::string_view::npos) return core::fail("invalid Content-Range start");
  auto start = parse_u64(range.substr(0, dash));
  if (!start) return core::fail("invalid Content-Range start");
  if (*start != expected_start) return core::fail("download server returned an unexpected byte range");
  return {};
}

core::Result<Probe> probe(Client& client, const DownloadRequest& request) {
  const auto lines = TRY(apply_headers(request.headers));
  std::optional<Probe> found;
  {
    Exchange head;
    head.on_head = [&](long status, const ResponseHeaders& h) -> core::Result<Exchange::Step> {
      if (status >= 200 && status <= 299) {
        Probe p = probe_from_response(h, false);
        // A HEAD that is refused, or tells neither size nor range support, is no error; found
        // stays empty and the GET below decides. A transport failure of the HEAD does end the
        // probe.
        if (p.accepts_ranges || p.size) found = p;
      }
      return Exchange::Step::Stop;
    };
    head.on_body = [](std::string_view) -> core::Result<Exchange::Step> { return Exchange::Step::Stop; };
    TRY(head.perform(client, request.url, /*head=*/true, lines));
  }
  if (found) return *found;
  Exchange get;
  std::optional<core::Error> failed;
  get.on_head = [&](long status, const ResponseHeaders& h) -> core::Result<Exchange::Step> {
    if (status < 200 || status > 299) {
      failed = core::Error("download server returned HTTP " + std::to_string(status));
    } else {
      found = probe_from_response(h, status == 206);
    }
    // Stops at the first body byte, so a server that ignores the range and sends the whole file is
    // not read to its end.
    return Exchange::Step::Stop;
  };
  get.on_body = [](std::string_view) -> core::Result<Exchange::Step> { return Exchange::Step::Stop; };
  auto ranged = lines;
  ranged.emplace_back("Range: bytes=0-0");
  TRY(get.perform(client, request.url, /*head=*/false, ranged));
  if (failed) return std::unexpected(*failed);
  if (!found) return core::fail("download request failed");
  return *found;
}

bool is_paused(const DownloadControl& control, const fs::path& destination) {
  // The in-memory flag comes first, which spares the file lookup once it is set. If the marker
  // cannot be examined, the download counts as not paused.
  if (control.is_paused()) return true;
  struct stat st {};
  return ::stat(pause_path(destination).c_str(), &st) == 0;
}

// Runs the callback on the calling thread and takes no lock around it, so workers sharing a
// callback may enter it at the same time.
void emit_progress(const ProgressCallback& callback, std::string_view event, uint64_t downloaded,
                   std::optional<uint64_t> total, bool resumed) {
  if (!callback) return;
  callback(DownloadProgress{std::string(event), downloaded, total, progress(downloaded, total), resumed});
}

core::Result<WorkerOutcome> download_range(Client& client, const DownloadRequest& request, const RangeJob& job,
                                           const DownloadControl& control, Counters& counters,
                                           const ProgressCallback& callback) {
  const fs::path part = part_path(request.destination, job.index);
  struct stat st {};
  uint64_t existing = ::stat(part.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  const auto& r = job.range;
  // The end is inclusive: 0 to 999 is 1000 bytes. An open-ended range has no length, so it is
  // never taken as complete from its part file alone.
  const std::optional<uint64_t> length = r.end ? std::optional<uint64_t>(*r.end - r.start + 1) : std::nullopt;
  // Tested before the pause check, so a finished range reports Completed even while a pause is
  // requested.
  if (length && existing == *length) return WorkerOutcome::Completed;
  if (is_paused(control, request.destination)) return WorkerOutcome::Paused;
  const auto caller = TRY(apply_headers(request.headers));

  for (int attempt = 0;; ++attempt) {
    const uint64_t offset = r.start + existing;
    // A fresh single range asks for the plain resource and accepts an ordinary 200, which lets
    // servers without range support work. Any resumed range, and every range of a larger plan,
    // needs a 206.
    const bool ranged = !(job.plan_size < 2 && existing == 0);
    auto lines = caller;
    if (ranged)
      lines.push_back("Range: bytes=" + std::to_string(offset) + "-" + (r.end ? std::to_string(*r.end) : std::string()));

    Exchange ex;
    core::fs::UniqueFd part_fd;
    bool restart = false;
    uint64_t received = existing;
    std::optional<WorkerOutcome> outcome;
    ex.on_head = [&](long status, const ResponseHeaders& h) -> core::Result<Exchange::Step> {
      // In a plan of several ranges a 200 would bring the whole file into one part, so it is an
      // error. A single range can instead start over.
      if (ranged && status != 206) {
        if (job.plan_size >= 2) return core::fail("download server stopped honoring byte ranges");
        restart = true;
        return Exchange::Step::Stop;
      }
      if (status < 200 || status > 299) return core::fail("download server returned HTTP " + std::to_string(status));
      if (status == 206) TRY(verify_content_range(h, offset));
      // Opened only after the status and offset were accepted, so a refused request leaves the
      // saved bytes alone. Appending matches the requested offset, start plus existing; truncating
      // drops old bytes after a restart.
      const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (existing > 0 ? O_APPEND : O_TRUNC);
      const int fd = ::open(part.c_str(), flags, 0666);
      if (fd < 0) return core::fail(core::os_error_text(errno));
      part_fd.reset(fd);
      return Exchange::Step::Go;
    };
    ex.on_body = [&](std::string_view chunk) -> core::Result<Exchange::Step> {
      // The chunk in hand is dropped unwritten. That loses nothing, as the next run asks again
      // from the part file's length.
      if (is_paused(control, request.destination)) {
        outcome = WorkerOutcome::Paused;
        return Exchange::Step::Stop;
      }
      if (length) {
        // Counting began at the bytes already on disk, so the sum compares with the full length:
        // 400 saved plus 600 received fills a range of 1000. The test comes before the write, so
        // an overshooting chunk is not stored.
        received += chunk.size();
        if (received > *length) return core::fail("downloaded segment exceeded its declared range");
      }
      size_t done = 0;
      while (done < chunk.size()) {
        const ssize_t n = ::write(part_fd.get(), chunk.data() + done, chunk.size() - done);
        if (n < 0) {
          if (errno == EINTR) continue;
          return core::fail(core::os_error_text(errno));
        }
        // A write may take only part of the chunk; the loop carries on from there.
        done += static_cast<size_t>(n);
      }
      const uint64_t now = counters.downloaded.fetch_add(chunk.size()) + chunk.size();
      uint64_t seen = counters.reported.load(std::memory_order_relaxed);
      // Another worker may have moved the mark past now, and the unsigned subtraction would then
      // wrap, hence the first test. The exchange lets one worker report a step; a loser skips it.
      // With the mark at 0, a total of 1'100'000 is reported and the next event waits for
      // 2'148'576.
      if (now > seen && now - seen >= kProgressStep &&
          counters.reported.compare_exchange_strong(seen, now, std::memory_order_relaxed))
        emit_progress(callback, "progress", now, job.expected_total, job.resumed);
      return Exchange::Step::Go;
    };
    TRY(ex.perform(client, request.url, /*head=*/false, lines));
    // A stopped transfer makes perform return success, so the callback's error, then a pause, must
    // be looked at before the range can count as complete.
    if (ex.callback_error) return std::unexpected(*ex.callback_error);
    if (outcome) return *outcome;
    if (restart && attempt == 0) {
      // A single range whose server ignored the Range header: fetch it whole from the start.
      const uint64_t before = counters.downloaded.fetch_sub(existing);
      // The subtraction relies on the caller having counted the part's existing bytes in
      // downloaded beforehand. The mark drops with the total; left at 1'500'000, say, it would
      // silence progress until the new transfer had passed it.
      counters.reported.store(before >= existing ? before - existing : 0, std::memory_order_release);
      existing = 0;
      continue;
    }
    if (restart) return core::fail("download server stopped honoring byte ranges");
    // Catches a reply that ended early though libcurl saw no error. The bytes stay in the part
    // file, and an open-ended range has no length to check.
    if (length && received != *length) return core::fail("downloaded segment is incomplete");
    return WorkerOutcome::Completed;
  }
}

}  // namespace calbrest_download_core
