/*
 * Maps the transcript records to JSON and keeps the transcript in its file. Each record has one
 * schema, which drives reading, both text forms and the value tree, so a member is added or
 * changed in one place. Writing checks that the text can be read back and then replaces the file
 * through a temporary one. Reading sweeps old temporary files first and turns any failure into an
 * empty result.
 */
#include "live_transcription/transcript.h"

#include <chrono>

#include "core/fs.h"
#include "core/owned_file.h"

namespace live_transcription {

namespace cj = core::json;
using namespace std::chrono_literals;

// The schema is built on first use and lives until the program ends, so the reference stays valid;
// C++ makes that first use safe across threads. The order of the `field` calls is the order in the
// written text.
const cj::Schema<Paragraph>& Paragraph::schema() {
  static const auto s = cj::Schema<Paragraph>("Paragraph")
                            .field(cj::required("start", &Paragraph::start))
                            .field(cj::required("end", &Paragraph::end))
                            .field(cj::required("text", &Paragraph::text));
  return s;
}

core::Result<Paragraph> Paragraph::from_json(std::string_view text) { return cj::from_text<Paragraph>(text); }

const cj::Schema<AcousticToken>& AcousticToken::schema() {
  static const auto s = cj::Schema<AcousticToken>("AcousticToken")
                            .field(cj::required("text", &AcousticToken::text))
                            .field(cj::required("start", &AcousticToken::start))
                            .field(cj::required("end", &AcousticToken::end));
  return s;
}

core::Result<AcousticToken> AcousticToken::from_json(std::string_view text) {
  return cj::from_text<AcousticToken>(text);
}

const cj::Schema<Segment>& Segment::schema() {
  static const auto s =
      cj::Schema<Segment>("Segment")
          .field(cj::required("id", &Segment::id))
          .field(cj::required("start", &Segment::start))
          .field(cj::required("end", &Segment::end))
          .field(cj::required("text", &Segment::text))
          .field(cj::required("finalized", &Segment::finalized))
          .field(cj::defaulted("paragraphs", &Segment::paragraphs).omit_if([](const Segment& seg) {
            return seg.paragraphs.empty();
          }))
          .field(cj::defaulted("tokens", &Segment::tokens).omit_if([](const Segment& seg) {
            return seg.tokens.empty();
          }));
  return s;
}

core::Result<Segment> Segment::from_json(std::string_view text) { return cj::from_text<Segment>(text); }

cj::Value Segment::to_json() const { return cj::to_value(*this); }

// `language` and `live_metrics` are defaulted but have no omit rule, so a text without them is
// readable, yet they are written even when empty or null.
const cj::Schema<Transcript>& Transcript::schema() {
  static const auto s =
      cj::Schema<Transcript>("Transcript")
          .field(cj::required("session_id", &Transcript::session_id))
          .field(cj::required("model", &Transcript::model))
          .field(cj::required("status", &Transcript::status))
          .field(cj::required("error", &Transcript::error))
          .field(cj::required("processed_seconds", &Transcript::processed_seconds))
          .field(cj::required("revision", &Transcript::revision))
          .field(cj::required("segments", &Transcript::segments))
          .field(cj::defaulted("translation", &Transcript::translation).omit_if([](const Transcript& t) {
            // Only null is left out; an empty object is still written.
            return t.translation.is_null();
          }))
          .field(cj::defaulted("cloud", &Transcript::cloud).omit_if([](const Transcript& t) {
            return t.cloud.is_null();
          }))
          .field(cj::defaulted("live_intervals", &Transcript::live_intervals).omit_if([](const Transcript& t) {
            return t.live_intervals.empty();
          }))
          .field(cj::defaulted("language", &Transcript::language))
          .field(cj::defaulted("live_metrics", &Transcript::live_metrics));
  return s;
}

core::Result<Transcript> Transcript::from_json(std::string_view text) { return cj::from_text<Transcript>(text); }

std::string Transcript::to_json() const { return cj::to_text(*this); }

std::string Transcript::to_pretty_json() const { return cj::to_pretty_text(*this); }

cj::Value Transcript::to_value() const { return cj::to_value(*this); }

core::Status write_live_transcript(const std::filesystem::path& path, const Transcript& transcript) {
  // A record the reader would refuse is not written: it would read back as nothing to recover.
  const std::string text = TRY(cj::to_checked_pretty_text(transcript));
  // The two waits allow three attempts in all. The naming must match the one used by the sweep in
  // `read_live_transcript`, or files left by killed writes would not be found.
  return core::fs::atomic_replace(path, text,
                                  {.naming = core::fs::TempNaming::ExtensionUuidTmp, .retry_waits = {10ms, 30ms}});
}

// The sweep runs even when there is no transcript to read, and its result is ignored because
// leftover files do not affect the read.
std::optional<Transcript> read_live_transcript(const std::filesystem::path& path, const core::Clock& clock) {
  (void)core::fs::sweep_stale_temps(path.parent_path(), core::fs::TempNaming::ExtensionUuidTmp,
                                    path.filename().string(), {.clock = &clock});
  auto text = core::fs::read_owned_file_or_set_aside(path, "live-transcript", std::nullopt, core::fs::kOwnedReadableByOthers);
  if (!text) return std::nullopt;
  auto transcript = Transcript::from_json(*text);
  // The parse error is dropped here, so a caller that needs the reason has to use
  // `Transcript::from_json` itself.
  if (!transcript) return std::nullopt;
  return std::move(*transcript);
}

}  // namespace live_transcription
