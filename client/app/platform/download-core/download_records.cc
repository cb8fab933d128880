/*
 * Keeps the on-disk record of a download: it checks the request, reduces the URL to a fingerprint,
 * splits the size into byte ranges and stores that plan as JSON next to the destination. A run
 * validates first, then loads the saved plan and lets the matching check choose between continuing
 * it and creating a new one, which is written before any range is fetched. Status reads the same
 * side files rather than the memory of a run, so the file names and the JSON keys are what ties
 * one run to the next.
 */
#include "download_records.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/digest.h"
#include "core/fs.h"
#include "core/owned_file.h"
#include "core/unicode.h"
#include "core/url_text.h"

namespace calbrest_download_core {
namespace fs = std::filesystem;
namespace j = core::json;

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

// Read as the URL standard reads it: what that tidies (surrounding spaces, tabs and newlines,
// spaces and the like to percent-encode) is tidied first, as curl refuses it.
std::optional<Url> parse_url(std::string_view text) {
  Url u(curl_url());
  const std::string tidied = core::url_text::as_parsed(text);
  // Schemes that curl cannot transfer still parse here, so validate_request can answer that HTTPS
  // is needed instead of calling the URL invalid.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, tidied.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  return u;
}

// A component the URL lacks makes curl return an error code, which becomes nullopt. The text
// belongs to curl, so it is copied before curl_free releases it.
std::optional<std::string> part(const Url& u, CURLUPart which, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u.get(), which, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

}  // namespace

bool path_exists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// An absent file counts as success, so cleanup can run over part numbers that were never created
// and can be repeated after a partial failure.
core::Status remove_if_present(const fs::path& p) {
  if (!path_exists(p)) return {};
  if (::unlink(p.c_str()) != 0) return core::fail(core::os_error_text(errno));
  return {};
}

DownloadRequest DownloadRequest::make(std::string url, fs::path destination) {
  DownloadRequest r;
  r.url = std::move(url);
  r.destination = std::move(destination);
  return r;
}

// Built once, on the first call, and shared afterwards. A missing end marks an open range, one
// that runs to wherever the body stops.
const j::Schema<ByteRange>& ByteRange::schema() {
  static const auto s = j::Schema<ByteRange>("ByteRange")
                            .field(j::required("start", &ByteRange::start))
                            .field(j::optional("end", &ByteRange::end));
  return s;
}

// These keys are the format of the state file that a later run reads back, so renaming one breaks
// the match with files already on disk.
const j::Schema<DownloadState>& DownloadState::schema() {
  using S = DownloadState;
  static const auto s = j::Schema<S>("DownloadState")
                            .field(j::required("schemaVersion", &S::schema_version))
                            .field(j::required("urlFingerprint", &S::url_fingerprint))
                            .field(j::optional("expectedSize", &S::expected_size))
                            .field(j::optional("expectedSha256", &S::expected_sha256))
                            .field(j::optional("etag", &S::etag))
                            .field(j::optional("lastModified", &S::last_modified))
                            .field(j::required("ranges", &S::ranges));
  return s;
}

const j::Schema<DownloadStatus>& DownloadStatus::schema() {
  using S = DownloadStatus;
  static const auto s = j::Schema<S>("DownloadStatus")
                            .field(j::required("destination", &S::destination))
                            .field(j::required("state", &S::state))
                            .field(j::required("downloadedBytes", &S::downloaded_bytes))
                            .field(j::optional("totalBytes", &S::total_bytes))
                            .field(j::optional("progress", &S::progress))
                            .field(j::required("segments", &S::segments));
  return s;
}

const j::Schema<DownloadResult>& DownloadResult::schema() {
  using R = DownloadResult;
  static const auto s = j::Schema<R>("DownloadResult")
                            .field(j::required("destination", &R::destination))
                            .field(j::required("sizeBytes", &R::size_bytes))
                            .field(j::required("sha256", &R::sha256))
                            .field(j::required("resumed", &R::resumed))
                            .field(j::required("segments", &R::segments));
  return s;
}

core::Status validate_request(const DownloadRequest& request, const DownloadOptions& options) {
  auto url = parse_url(request.url);
  if (!url) return core::fail("download URL is invalid");
  if (core::unicode::to_lower(part(*url, CURLUPART_SCHEME).value_or("")) != "https")
    return core::fail("download URL must use HTTPS");
  // Having a value at all is what counts: curl reports an absent user or password as an error,
  // which part turns into nullopt.
  if (part(*url, CURLUPART_USER) || part(*url, CURLUPART_PASSWORD))
    return core::fail("download URL must not contain credentials");
  if (request.destination.empty()) return core::fail("download destination is required");
  if (options.segments < 1 || options.segments > kMaxSegments)
    return core::fail("download segments must be between 1 and 32");
  // Called for its check alone; download() normalises the digest again and keeps that text.
  if (request.expected_sha256) TRY(normalize_sha256(*request.expected_sha256));
  return {};
}

core::Result<std::string> normalize_sha256(std::string_view text) {
  std::string out(text);
  bool ok = out.size() == 64;
  for (char& c : out) {
    // Folded to lower case before the check, because later comparisons with computed digests are
    // plain string equality.
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) ok = false;
  }
  if (!ok) return core::fail("download SHA256 must contain 64 hexadecimal characters");
  return out;
}

core::Result<std::string> url_fingerprint(std::string_view text) {
  auto url = parse_url(text);
  if (!url) return core::fail("download URL is invalid");
  CURLU* u = url->get();
  curl_url_set(u, CURLUPART_QUERY, nullptr, 0);
  curl_url_set(u, CURLUPART_FRAGMENT, nullptr, 0);
  if (auto host = part(*url, CURLUPART_HOST)) curl_url_set(u, CURLUPART_HOST, core::unicode::to_lower(*host).c_str(), 0);
  if (auto scheme = part(*url, CURLUPART_SCHEME))
    curl_url_set(u, CURLUPART_SCHEME, core::unicode::to_lower(*scheme).c_str(), CURLU_NON_SUPPORT_SCHEME);
  auto serialised = part(*url, CURLUPART_URL, CURLU_NO_DEFAULT_PORT);
  if (!serialised) return core::fail("download URL is invalid");
  return core::sha256_hex(*serialised);
}

// Appends to the whole name instead of replacing the extension: a.iso gives a.iso.part.0. Side
// files therefore share the destination's directory, which lets assemble move its output into
// place with a plain rename.
fs::path suffix_path(const fs::path& path, std::string_view suffix) { return fs::path(path.native() + std::string(suffix)); }
fs::path state_path(const fs::path& d) { return suffix_path(d, ".download.json"); }
fs::path pause_path(const fs::path& d) { return suffix_path(d, ".pause"); }
fs::path part_path(const fs::path& d, uint64_t i) { return suffix_path(d, ".part." + std::to_string(i)); }
fs::path assembly_path(const fs::path& d) { return suffix_path(d, ".assembling"); }

// No file answers an empty optional, while a file that does not parse is an error, which
// download() returns instead of starting a new plan.
core::Result<std::optional<DownloadState>> load_state(const fs::path& file) {
  if (!path_exists(file)) return std::optional<DownloadState>();
  const std::string text = TRY(core::fs::read_owned_file_or_set_aside(file, "download-state", uint64_t{1} << 20, core::fs::kOwnedReadableByOthers));
  auto state = j::from_text<DownloadState>(text);
  if (!state) return core::fail("invalid download state: " + state.error().message);
  return std::optional<DownloadState>(std::move(*state));
}

core::Status write_state(const fs::path& file, const DownloadState& state) {
  const fs::path temp = suffix_path(file, ".tmp");
  const std::string bytes = TRY(j::to_checked_text(state));
  {
    // The inner block closes the descriptor before the rename. A failed write returns from here
    // with the previous state file untouched.
    core::fs::UniqueFd fd(TRY(core::fs::open_nofollow(temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)));
    TRY(core::fs::write_all(fd.get(), bytes));
  }
  // Renamed over the old state: a reader (status, a resume) never finds none.
  if (::rename(temp.c_str(), file.c_str()) != 0) return core::fail(core::os_error_text(errno));
  return {};
}

DownloadState create_state(std::string fingerprint, std::optional<uint64_t> size, std::optional<std::string> sha256,
                           const Probe& probe, uint64_t segments) {
  DownloadState s;
  s.url_fingerprint = std::move(fingerprint);
  s.expected_size = size;
  s.expected_sha256 = std::move(sha256);
  s.etag = probe.etag;
  s.last_modified = probe.last_modified;
  // An unknown or zero size gets one open range; for zero, size - 1 would wrap around.
  if (!size || *size == 0) {
    s.ranges.push_back({0, std::nullopt});
  } else if (segments < 2 || !probe.accepts_ranges) {
    s.ranges.push_back({0, *size - 1});
  } else {
    // Capped by the size so that no range is empty. The first extra ranges take one byte more: 10
    // bytes in 4 segments give base 2 and extra 2, hence 0-2, 3-5, 6-7 and 8-9, with both ends
    // inclusive.
    const uint64_t n = std::min(*size, segments);
    const uint64_t base = *size / n, extra = *size % n;
    uint64_t start = 0;
    for (uint64_t i = 0; i < n; ++i) {
      const uint64_t len = base + (i < extra ? 1 : 0);
      s.ranges.push_back({start, start + len - 1});
      start += len;
    }
  }
  return s;
}

namespace {

// Contiguous from 0, at most 32, only the last one open, and ending where the size does.
bool plan_is_sound(const std::vector<ByteRange>& ranges, std::optional<uint64_t> size) {
  if (ranges.empty() || ranges.size() > kMaxSegments) return false;
  uint64_t next = 0;
  for (size_t i = 0; i < ranges.size(); ++i) {
    const auto& r = ranges[i];
    if (r.start != next) return false;
    // An open range must be the last and is accepted only while the size is unknown or zero.
    if (!r.end) return i + 1 == ranges.size() && (!size || *size == 0);
    // The largest value is refused because the end + 1 below would wrap to 0.
    if (*r.end < r.start || *r.end == UINT64_MAX) return false;
    next = *r.end + 1;
  }
  // Closed ranges need a known size: the plan 0-2, 3-5, 6-7, 8-9 leaves next at 10, which must
  // equal it.
  return size && next == *size;
}

}  // namespace

bool state_matches(const DownloadState& state, std::string_view fingerprint, std::optional<uint64_t> size,
                   const std::optional<std::string>& sha256, const Probe& probe) {
  // Continuing needs some evidence that the parts belong to the same content: a digest to check at
  // assembly, or an ETag or Last-Modified present on both sides. Without it the plan is replaced,
  // even when fingerprint and size agree.
  const bool validator = sha256 || (state.etag && probe.etag) || (state.last_modified && probe.last_modified);
  if (!validator || state.schema_version != 1 || state.url_fingerprint != fingerprint) return false;
  if (state.expected_size != size || state.expected_sha256 != sha256) return false;
  // A validator present on one side alone does not refuse the match; two that differ do.
  if (state.etag && probe.etag && *state.etag != *probe.etag) return false;
  if (state.last_modified && probe.last_modified && *state.last_modified != *probe.last_modified) return false;
  return plan_is_sound(state.ranges, size);
}

// The marker is an empty file whose existence is the whole message, so pausing twice is harmless.
// download() clears it before probing and sets it again when a run ends paused.
core::Status pause(const fs::path& destination) {
  const fs::path marker = pause_path(destination);
  if (marker.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(marker.parent_path(), ec);
    if (ec) return core::fail(core::os_error_text(ec.value()));
  }
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return core::fail(core::os_error_text(errno));
  ::close(fd);
  return {};
}

core::Status clear_pause(const fs::path& destination) { return remove_if_present(pause_path(destination)); }

// No fraction exists for an unknown or zero total, which also avoids dividing by zero. Otherwise
// 50 of 200 gives 0.25, and 250 of 200 is capped at 1.0.
std::optional<double> progress(uint64_t downloaded, std::optional<uint64_t> total) {
  if (!total || *total == 0) return std::nullopt;
  return std::min(1.0, static_cast<double>(downloaded) / static_cast<double>(*total));
}

core::Result<DownloadStatus> status(const fs::path& destination) {
  DownloadStatus out;
  out.destination = destination.string();
  struct stat st {};
  // A state file beside an existing destination means a run has not finished its cleanup, as when
  // an old file is being overwritten, so that case is counted from the parts below.
  if (::stat(destination.c_str(), &st) == 0 && S_ISREG(st.st_mode) && !path_exists(state_path(destination))) {
    out.state = "completed";
    out.downloaded_bytes = static_cast<uint64_t>(st.st_size);
    out.total_bytes = out.downloaded_bytes;
    out.progress = 1.0;
    return out;
  }
  auto state = TRY(load_state(state_path(destination)));
  if (!state) return core::fail("download state does not exist");
  for (uint64_t i = 0; i < state->ranges.size(); ++i) {
    const fs::path p = part_path(destination, i);
    if (::stat(p.c_str(), &st) == 0) {
      out.downloaded_bytes += static_cast<uint64_t>(st.st_size);
    } else if (errno != ENOENT) {
      return core::fail(core::os_error_text(errno));
    }
  }
  out.total_bytes = state->expected_size;
  out.progress = progress(out.downloaded_bytes, out.total_bytes);
  out.state = path_exists(pause_path(destination)) ? "paused" : "partial";
  out.segments = state->ranges.size();
  return out;
}

}  // namespace calbrest_download_core
