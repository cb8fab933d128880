#pragma once
// The recording's audio file: 16-bit PCM, 48 kHz, mono, "recording.wav" in the memo folder.
//
// The writer keeps the header valid from its first byte on (lengths 0) and writes the real lengths
// only when it is finished, so a recording cut short by a crash leaves a header that understates
// its data; `repair_recording_wav` mends exactly that case and refuses every other shape.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace recording {

class WavWriter {
 public:
  // Creates (truncates) the file and writes the empty header. Errors are the system's text.
  static core::Result<WavWriter> create(const std::filesystem::path& path);
  WavWriter(WavWriter&& other) noexcept;
  WavWriter& operator=(WavWriter&& other) noexcept;
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;
  ~WavWriter();

  // Buffered; a full buffer is written through.
  core::Status write_sample(int16_t sample);
  // Writes what is buffered (not the header).
  core::Status flush();
  // Flushes, writes the RIFF and data lengths and closes; the writer is spent afterwards.
  core::Status finalize();
  // Closes without finishing the header.
  void close();

  const std::filesystem::path& path() const { return path_; }
  uint64_t samples_written() const { return samples_; }

 private:
  WavWriter() = default;
  std::filesystem::path path_;
  int fd_ = -1;
  std::vector<int16_t> buffer_;
  uint64_t samples_ = 0;
};

// The validation and repair of a recording's file: the sample count once the header agrees with
// the bytes on disk, or "Ill-formed WAVE file: <reason>" / the system's error text. `fields` gets
// the journal fields `before_samples` and `after_samples` as they become known.
core::Result<uint64_t> repair_recording_wav(const std::filesystem::path& path, core::json::Value& fields);

}  // namespace recording
