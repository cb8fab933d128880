#pragma once
// One transfer attempt from one source into the partial file: one request below 50 MiB, 32 MiB
// ranges on at most two parallel requests above, always appended in file order.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "asset_download/range_events.h"
#include "core/error.h"
#include "asset_download_ranges/written_digest.h"
#include "download_http/download_http.h"

namespace asset_download_ranges {

inline constexpr uint64_t kRangeBytes = 33'554'432;      // 32 MiB
inline constexpr uint64_t kFullBodyLimit = 2'097'152;    // 2 MiB
inline constexpr size_t kMaxRangeTasks = 2;
inline constexpr size_t kMaxBufferedRanges = 3;

// The last byte a 200/206 answer serves for the request first..last of a file of `file_size`
// bytes, judged by its Content-Range (and Content-Length); none when the answer does not fit.
std::optional<uint64_t> check_content_range(const download_http::ResponseHead& head, uint64_t first,
                                            uint64_t last, uint64_t file_size);
// What a download refuses to write into: a link, anything but a regular file, a file of another
// user or one with a second name (each would carry the asset's bytes to a file not ours).
inline constexpr std::string_view kNotOurPartialFile =
    "Download destination is not a regular file of this user; nothing was written to it";

// Opens the partial file with `flags` (never following a link, never waiting on a pipe) and keeps
// it only when fstat finds a regular file of ours with one name; kNotOurPartialFile otherwise, or
// the operating system's text. O_TRUNC is applied only after the check.
core::Result<int> open_partial_file(const std::filesystem::path& path, int flags);
// The partial file's length, 0 when there is none, read without following a link;
// kNotOurPartialFile when something else stands at the path.
core::Result<uint64_t> partial_file_length(const std::filesystem::path& path);

// The same on the header texts alone (for fuzzing).
std::optional<uint64_t> check_content_range_value(long status, std::optional<std::string_view> content_range,
                                                  std::optional<uint64_t> content_length, uint64_t first,
                                                  uint64_t last, uint64_t file_size);

}  // namespace asset_download_ranges

namespace asset_download {

struct TransferInputs {
  const download_http::DownloadClientSet* clients = nullptr;
  std::string proxy_mode;
  const Source* source = nullptr;
  std::filesystem::path destination;
  uint64_t file_size = 0;
  uint64_t saved = 0;
  uint64_t last_byte = 0;
  std::string expected_sha256;
  MonoTime* last_progress = nullptr;
  MonoTime last_progress_at_start{};
  SourceSpeedWindow* window = nullptr;
  MonoTime operation_start{};
  MonoTime attempt_start{};
  uint32_t attempt = 0;
  uint32_t* pass = nullptr;
  std::string* final_host = nullptr;
  std::set<std::string>* contributing = nullptr;
  const AssetProgressSink* sink = nullptr;
  const Cancellation* cancel = nullptr;
  TransferStats* stats = nullptr;
  uint32_t* consecutive_failures = nullptr;
  // Told of every byte written and every cut, when set.
  asset_download_ranges::WrittenDigest* digest = nullptr;
};

// Success, or how the attempt failed.
std::optional<TransferFailure> transfer_from_source(const TransferInputs& in);

}  // namespace asset_download
