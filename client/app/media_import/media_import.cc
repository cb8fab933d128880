#include "media_import/media_import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>

#include "core/fs.h"
#include "core/journal.h"
#include "core/unicode.h"
#include "media_core_binding/media_ops.h"
#include "workspace_database/memo_queries.h"

namespace media_import {

namespace {

// A large-file pointer names its format on its first line, under the format's own fixed address.
constexpr std::string_view kLfsVersionLine = "version https://git-lfs.github.com/s" "pec/v1";
// The media core's text for audio that ends before its declared length.
constexpr std::string_view kEndedEarly = "shorter than its declared stream duration";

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

core::Result<AdmittedMedia> refuse(std::string_view operation_id, std::string_view reason) {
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

// Writes what decodes of `input` to `target` (through a temporary file beside it, renamed once the
// copy itself validates) and answers its length in seconds.
core::Result<double> write_decoded_copy(const std::filesystem::path& input, const std::filesystem::path& target) {
  auto temp = TRY(core::fs::create_temp_for(target, core::fs::TempNaming::TmpPrefix));
  temp.fd.reset();
  struct Remove {
    std::filesystem::path path;
    ~Remove() {
      std::error_code ec;
      if (!path.empty()) std::filesystem::remove(path, ec);
    }
  } remove{temp.path};
  if (!TRY(media_core::extract_audio_wav(input, temp.path, kDecodedCopyRate, nullptr)))
    return core::fail("input has no audio stream");
  const auto copy = TRY(media_core::validate_recorder_audio(temp.path, {}, nullptr));
  core::fs::UniqueFd written(::open(temp.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!written || ::fsync(written.get()) != 0) return core::fail(core::os_error_text(errno));
  std::error_code ec;
  std::filesystem::rename(temp.path, target, ec);
  if (ec) return core::fail(core::os_error_text(ec.value()));
  remove.path.clear();
  TRY(core::fs::fsync_dir(target.parent_path()));
  return copy.duration_seconds;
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

core::Result<AdmittedMedia> admit_media_file(const std::filesystem::path& path, std::string_view operation_id,
                                             const std::filesystem::path& decoded_copy) {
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
  // The length is that of the audio the program can decode, not the container's claim: a cut-off
  // file says its whole length, and a video's streams differ from the container.
  auto decoded = media_core::validate_recorder_audio(path, {}, nullptr);
  if (decoded) return AdmittedMedia{decoded->duration_seconds, {}};
  // Every later step (processing, a cloud service, a merge) checks the audio it reads as strictly
  // as that: it reads the part that decodes, counted here.
  bool undecodable = media_core::audio_cannot_be_decoded(decoded.error().message);
  if (!decoded_copy.empty()) {
    auto copy = write_decoded_copy(path, decoded_copy);
    if (copy) return AdmittedMedia{*copy, decoded_copy};
    undecodable = media_core::audio_cannot_be_decoded(copy.error().message);
  }
  // Processing would refuse it the same way: the file ends before the length it declares.
  if (decoded.error().message.find(kEndedEarly) != std::string::npos) return refuse(operation_id, "media-truncated");
  // Nothing of it decodes (no decoder opens for what its header claims): no step could read it,
  // and the person is told at once, as for a file the probe refuses.
  if (undecodable) return refuse(operation_id, "media-probe-failed");
  if (probe->duration_seconds) return AdmittedMedia{probe->duration_seconds, {}};
  runtime_journal::record("import", "duration_unknown",
                          {{"operation_id", operation_id},
                           {"reason_code", "import_duration_unknown"},
                           {"format", journal_format(probe->container_format)},
                           {"duration_estimation_method", probe->duration_source},
                           {"outcome", "unknown"}});
  return AdmittedMedia{};
}

core::Status reject_duplicate_name(storage::Connection& conn, std::string_view file_name,
                                   std::string_view operation_id) {
  if (!TRY(storage::memo_exists_with_source_name(conn, file_name))) return {};
  runtime_journal::record("import", "rejected",
                          {{"operation_id", operation_id}, {"reason_code", "duplicate_name"}, {"outcome", "rejected"}});
  return core::fail(std::string(kDuplicateName));
}

}  // namespace media_import
