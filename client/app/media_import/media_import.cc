#include "media_import/media_import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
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

uint32_t le(std::string_view b, size_t at, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + static_cast<size_t>(i)]);
  return v;
}

// Where an integer PCM WAV's samples are and how its header frames them, when both chunks lie in
// `head`.
struct PcmWavLayout {
  uint16_t channels = 0;
  uint16_t bits = 0;
  uint16_t block_align = 0;
  uint64_t data_offset = 0;
  uint64_t data_bytes = 0;  // as the header states it
};

std::optional<PcmWavLayout> pcm_wav_layout(std::string_view head) {
  if (head.size() < 12 || head.substr(0, 4) != "RIFF" || head.substr(8, 4) != "WAVE") return std::nullopt;
  PcmWavLayout out;
  bool have_format = false;
  for (size_t pos = 12; pos + 8 <= head.size();) {
    const std::string_view id = head.substr(pos, 4);
    const uint64_t size = le(head, pos + 4, 4);
    if (id == "fmt ") {
      if (size < 16 || pos + 8 + 16 > head.size()) return std::nullopt;
      const uint32_t tag = le(head, pos + 8, 2);
      if (tag != 1 && tag != 0xFFFE) return std::nullopt;
      out.channels = static_cast<uint16_t>(le(head, pos + 10, 2));
      out.block_align = static_cast<uint16_t>(le(head, pos + 20, 2));
      out.bits = static_cast<uint16_t>(le(head, pos + 22, 2));
      have_format = true;
    } else if (id == "data") {
      if (!have_format) return std::nullopt;
      out.data_offset = pos + 8;
      out.data_bytes = size;
      return out;
    }
    pos += 8 + size + (size & 1);
  }
  return std::nullopt;
}

// The WAV's header with its sizes set for `data_bytes` of samples and its whole frames after it;
// what followed the samples is left out.
core::Status write_whole_frames(int source, std::string_view head, const PcmWavLayout& wav, uint64_t data_bytes,
                                int target) {
  std::string header(head.substr(0, wav.data_offset));
  auto put = [&header](size_t at, uint64_t v) {
    for (size_t i = 0; i < 4; ++i) header[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
  };
  put(4, wav.data_offset - 8 + data_bytes);
  put(wav.data_offset - 4, data_bytes);
  TRY(core::fs::write_all(target, header));
  std::string block(1 << 16, '\0');
  for (uint64_t done = 0; done < data_bytes;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(block.size(), data_bytes - done));
    const ssize_t n = ::pread(source, block.data(), want, static_cast<off_t>(wav.data_offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::fail(core::os_error_text(errno));
    if (n == 0) return core::fail("the WAV file ended while it was copied");
    TRY(core::fs::write_all(target, std::string_view(block.data(), static_cast<size_t>(n))));
    done += static_cast<uint64_t>(n);
  }
  return {};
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
  // A PCM WAV's frames are as wide as its header's block align says. One that says otherwise is
  // read at the wrong width by every decoder; one cut inside its last frame leaves the decoder a
  // piece it refuses while converting: its whole frames are the recording.
  // (A frame wider than a block align can say is left to the decoder, which refuses it.)
  if (const auto wav = pcm_wav_layout(bytes);
      wav && wav->channels > 0 && wav->bits > 0 && wav->bits % 8 == 0 && wav->channels * (wav->bits / 8) <= 0xFFFF) {
    if (wav->block_align != static_cast<uint32_t>(wav->channels) * (wav->bits / 8))
      return refuse(operation_id, "media-wav-block-align");
    const uint64_t held =
        std::min<uint64_t>(wav->data_bytes, static_cast<uint64_t>(st.st_size) > wav->data_offset
                                                 ? static_cast<uint64_t>(st.st_size) - wav->data_offset
                                                 : 0);
    if (held % wav->block_align != 0) {
      if (decoded_copy.empty()) return refuse(operation_id, "media-truncated");
      auto whole = core::fs::create_temp_for(decoded_copy.parent_path() / "whole-frames.wav",
                                             core::fs::TempNaming::TmpPrefix);
      if (!whole) return refuse(operation_id, "media-unreadable");
      struct Remove {
        std::filesystem::path path;
        ~Remove() {
          std::error_code ec;
          std::filesystem::remove(path, ec);
        }
      } remove{whole->path};
      if (!write_whole_frames(fd.get(), bytes, *wav, held - held % wav->block_align, whole->fd.get()))
        return refuse(operation_id, "media-unreadable");
      whole->fd.reset();
      auto copy = write_decoded_copy(whole->path, decoded_copy);
      if (!copy) return refuse(operation_id, "media-truncated");
      return AdmittedMedia{*copy, decoded_copy};
    }
  }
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
