#include "media_import/media_import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>

#include "core/journal.h"
#include "core/unicode.h"
#include "media_core_binding/media_ops.h"
#include "workspace_database/memo_queries.h"

namespace media_import {

namespace {

// A large-file pointer names its format on its first line, under the format's own fixed address.
constexpr std::string_view kLfsVersionLine = "version https://git-lfs.github.com/s" "pec/v1";

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

core::Result<std::optional<double>> refuse(std::string_view operation_id, std::string_view reason) {
  runtime_journal::record("import", "rejected",
                          {{"operation_id", operation_id}, {"reason_code", reason}, {"outcome", "rejected"}});
  return core::fail(std::string(kNotValidAudio));
}

bool plain_text(std::string_view bytes) {
  if (!core::unicode::is_valid_utf8(bytes)) return false;
  for (char32_t c : core::unicode::decode_utf8(bytes)) {
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (c < 32 || (c >= 127 && c <= 159)) return false;
  }
  return true;
}

}  // namespace

std::string_view journal_format(const std::optional<std::string>& container_format) {
  static constexpr std::array<std::string_view, 16> kKnown = {"matroska", "webm", "adts", "flac", "opus", "aac",
                                                              "amr",      "mp3",  "wav",  "ogg",  "asf",  "mov",
                                                              "mp4",      "m4a",  "avi",  "wma"};
  if (container_format)
    for (auto k : kKnown)
      if (*container_format == k) return k;
  return "other";
}

core::Result<std::optional<double>> admit_media_file(const std::filesystem::path& path,
                                                    std::string_view operation_id) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return refuse(operation_id, "media-unreadable");
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return refuse(operation_id, "media-unreadable");
  if (!S_ISREG(st.st_mode) || st.st_size < 44) return refuse(operation_id, "media-too-short");
  std::array<char, 4096> head{};
  const ssize_t n = ::read(fd.get(), head.data(), head.size());
  if (n < 0) return refuse(operation_id, "media-unreadable");
  const std::string_view bytes(head.data(), static_cast<size_t>(n));
  if (bytes.size() > 41 && bytes.starts_with(kLfsVersionLine)) return refuse(operation_id, "media-lfs-pointer");
  if (plain_text(bytes)) return refuse(operation_id, "media-plain-text");
  auto probe = media_core::probe_import_audio(path);
  if (!probe) return refuse(operation_id, "media-probe-failed");
  if (probe->duration_seconds) return probe->duration_seconds;
  runtime_journal::record("import", "duration_unknown",
                          {{"operation_id", operation_id},
                           {"reason_code", "import_duration_unknown"},
                           {"format", journal_format(probe->container_format)},
                           {"duration_estimation_method", probe->duration_source},
                           {"outcome", "unknown"}});
  return std::optional<double>();
}

core::Status reject_duplicate_name(storage::Connection& conn, std::string_view file_name,
                                   std::string_view operation_id) {
  if (!TRY(storage::memo_exists_with_source_name(conn, file_name))) return {};
  runtime_journal::record("import", "rejected",
                          {{"operation_id", operation_id}, {"reason_code", "duplicate_name"}, {"outcome", "rejected"}});
  return core::fail(std::string(kDuplicateName));
}

}  // namespace media_import
