#pragma once
// The one request the main program sends to its own speaker-inference worker mode: written by the
// parent as one JSON line on the worker's standard input and read back by the worker.
//
// Unknown members are skipped. `backend` is the variant's name ("Sherpa" or "DiarizeHelper"); the
// tagged form {"Sherpa":null} reads too. The record bounds nothing: the worker checks `threads`
// and the audio path itself.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/record.h"

namespace speaker_process {

enum class SpeakerBackend {
  Sherpa,         // diarisation inside the worker
  DiarizeHelper,  // diarisation through the `vesperlyn-diarize` helper program
};

inline constexpr std::string_view kInvalidUtf8Path = "path contains invalid UTF-8 characters";

struct Request {
  std::filesystem::path wav;
  std::optional<int32_t> speaker_count;  // none: the diarisation decides
  int32_t threads = 0;
  SpeakerBackend backend = SpeakerBackend::Sherpa;

  bool operator==(const Request&) const = default;

  static const core::json::Schema<Request>& schema();
  static core::Result<Request> from_json(std::string_view text);
  // The request line: compact object (`wav`, `speaker_count`, `threads`, `backend`) and one line
  // feed. A `wav` path that is not valid UTF-8 fails with kInvalidUtf8Path.
  core::Result<std::string> to_line() const;
};

// Writes the request line to `fd` (the worker's standard input). Nothing is written when the
// path is not UTF-8; a failed write is returned as the system's input-output error.
core::Status write_request_json(int fd, const Request& request);

}  // namespace speaker_process

template <>
struct core::json::EnumNames<speaker_process::SpeakerBackend> {
  static constexpr bool object_form = true;
  static constexpr std::pair<speaker_process::SpeakerBackend, std::string_view> names[] = {
      {speaker_process::SpeakerBackend::Sherpa, "Sherpa"},
      {speaker_process::SpeakerBackend::DiarizeHelper, "DiarizeHelper"},
  };
};
