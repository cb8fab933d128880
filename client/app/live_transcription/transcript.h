#pragma once
// The live transcript of one recording session, as kept in `live-transcript.json` beside the
// recording's audio: `Transcript` with its `Segment`s, each with timed `Paragraph`s and
// `AcousticToken`s. Times are seconds from the start of the recording.
//
// Reading skips unknown members (segments stored in a memo carry many more); nothing is checked
// beyond the member types. Writing keeps declared order and leaves out the empty optional parts.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "core/record.h"

namespace live_transcription {

inline constexpr std::string_view kLiveTranscriptFileName = "live-transcript.json";

struct Paragraph {
  double start = 0;
  double end = 0;
  std::string text;

  static const core::json::Schema<Paragraph>& schema();
  static core::Result<Paragraph> from_json(std::string_view text);
};

// Note the order: the text comes first, unlike Paragraph.
struct AcousticToken {
  std::string text;
  double start = 0;
  double end = 0;

  static const core::json::Schema<AcousticToken>& schema();
  static core::Result<AcousticToken> from_json(std::string_view text);
};

struct Segment {
  uint64_t id = 0;
  double start = 0;
  double end = 0;
  std::string text;
  bool finalized = false;
  std::vector<Paragraph> paragraphs;  // written only when not empty
  std::vector<AcousticToken> tokens;  // written only when not empty

  static const core::json::Schema<Segment>& schema();
  static core::Result<Segment> from_json(std::string_view text);
  // The segment's object, members in key order.
  core::json::Value to_json() const;
};

struct Transcript {
  std::string session_id;
  std::string model;
  std::string status;
  std::string error;
  double processed_seconds = 0;
  uint64_t revision = 0;
  std::vector<Segment> segments;
  core::json::Value translation;                  // left out when null
  core::json::Value cloud;                        // left out when null
  std::vector<core::json::Value> live_intervals;  // left out when empty
  std::string language;
  core::json::Value live_metrics;  // always written, null included

  static const core::json::Schema<Transcript>& schema();
  static core::Result<Transcript> from_json(std::string_view text);
  // Compact text in declared order (the evaluation harness's form).
  std::string to_json() const;
  // The layout of `live-transcript.json`.
  std::string to_pretty_json() const;
  // The record as a value tree, members in key order.
  core::json::Value to_value() const;
};

// Replaces `path` with the transcript's pretty text through a temporary file beside it; retries
// permission-denied, would-block and interrupted failures after 10 ms and 30 ms. The previous file
// stays whole on any failure. Errors are the operating system's text, or "recursion limit
// exceeded" for a transcript nesting too deep to be read back (deep `live_metrics`, say).
core::Status write_live_transcript(const std::filesystem::path& path, const Transcript& transcript);

// A missing file, an unreadable one and one that does not read as a Transcript all mean "no live
// transcript"; none of them is an error for the caller. Reading first sweeps the stale temporary
// files that killed writes left beside the file (see core::fs::sweep_stale_temps; `clock` decides
// their age).
std::optional<Transcript> read_live_transcript(const std::filesystem::path& path,
                                               const core::Clock& clock = core::real_clock());

}  // namespace live_transcription
