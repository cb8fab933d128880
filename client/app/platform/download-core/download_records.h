#pragma once
// The download engine's records and the side files beside a destination D:
//   D.download.json   the state (segment plan and what ties it to its source), written through
//                     D.download.json.tmp and renamed over
//   D.pause           its existence asks a running download to pause (any process may write it)
//   D.part.<i>        the bytes of range i
//   D.assembling      the file being joined
// Which of these exist tells a destination's state: state file (partial, or paused with the
// marker), destination alone (completed).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/record.h"

namespace calbrest_download_core {

struct DownloadRequest {
  std::string url;
  std::filesystem::path destination;
  std::optional<uint64_t> expected_size;
  std::optional<std::string> expected_sha256;
  std::map<std::string, std::string> headers;
  bool overwrite = false;

  static DownloadRequest make(std::string url, std::filesystem::path destination);
};

struct DownloadOptions {
  uint64_t segments = 4;
  std::chrono::milliseconds connect_timeout{15'000};
  std::chrono::milliseconds request_timeout{1'800'000};
  // The trusted certificate authorities (PEM); empty: the system's set.
  std::filesystem::path ca_file;
};

struct Probe {
  std::optional<uint64_t> size;
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  bool accepts_ranges = false;
};

struct ByteRange {
  uint64_t start = 0;
  std::optional<uint64_t> end;  // inclusive; none: to the end of the resource

  bool operator==(const ByteRange&) const = default;
  static const core::json::Schema<ByteRange>& schema();
};

struct DownloadState {
  uint32_t schema_version = 1;
  std::string url_fingerprint;
  std::optional<uint64_t> expected_size;
  std::optional<std::string> expected_sha256;
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  std::vector<ByteRange> ranges;

  bool operator==(const DownloadState&) const = default;
  static const core::json::Schema<DownloadState>& schema();
};

struct DownloadStatus {
  std::string destination;
  std::string state;  // "completed", "partial" or "paused"
  uint64_t downloaded_bytes = 0;
  std::optional<uint64_t> total_bytes;
  std::optional<double> progress;
  uint64_t segments = 0;

  static const core::json::Schema<DownloadStatus>& schema();
};

struct DownloadResult {
  std::string destination;
  uint64_t size_bytes = 0;
  std::string sha256;
  bool resumed = false;
  uint64_t segments = 0;

  static const core::json::Schema<DownloadResult>& schema();
};

// The pause flag a caller may hold; copies share it.
class DownloadControl {
 public:
  DownloadControl() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  bool is_paused() const { return flag_->load(std::memory_order_acquire); }
  void request_pause() const { flag_->store(true, std::memory_order_release); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

inline constexpr uint64_t kMaxSegments = 32;

core::Status validate_request(const DownloadRequest& request, const DownloadOptions& options);
core::Result<std::string> normalize_sha256(std::string_view text);
// SHA-256 of the URL without its query and fragment, scheme and host lower-cased, default port
// dropped: signed links whose tokens change between runs share their saved state.
core::Result<std::string> url_fingerprint(std::string_view url);

std::filesystem::path suffix_path(const std::filesystem::path& path, std::string_view suffix);
std::filesystem::path state_path(const std::filesystem::path& destination);
std::filesystem::path pause_path(const std::filesystem::path& destination);
std::filesystem::path part_path(const std::filesystem::path& destination, uint64_t index);
std::filesystem::path assembly_path(const std::filesystem::path& destination);

// Nothing when the file is not there; "invalid download state: " + the reader's text.
core::Result<std::optional<DownloadState>> load_state(const std::filesystem::path& file);
core::Status write_state(const std::filesystem::path& file, const DownloadState& state);

DownloadState create_state(std::string fingerprint, std::optional<uint64_t> expected_size,
                           std::optional<std::string> expected_sha256, const Probe& probe, uint64_t segments);
// Whether saved state may be continued: a validator exists (a digest, or an ETag or Last-Modified
// on both sides), everything recorded agrees, and the plan is one this engine could have made
// (1 to 32 contiguous ranges from 0 covering the expected size), since its ranges name the part
// files that will be trusted and appended to.
bool state_matches(const DownloadState& state, std::string_view fingerprint, std::optional<uint64_t> expected_size,
                   const std::optional<std::string>& expected_sha256, const Probe& probe);

// Whether the path's metadata can be read (links followed); removal of a file only if it is there.
bool path_exists(const std::filesystem::path& path);
core::Status remove_if_present(const std::filesystem::path& path);

core::Status pause(const std::filesystem::path& destination);
core::Status clear_pause(const std::filesystem::path& destination);
core::Result<DownloadStatus> status(const std::filesystem::path& destination);
std::optional<double> progress(uint64_t downloaded, std::optional<uint64_t> total);

}  // namespace calbrest_download_core
