/*
 * Takes the program from its arguments to the printed turns in one fixed order: the command line
 * is checked, the audio decoded into memory, the pipeline created, the ready line written, and
 * only then are the segments computed and printed one by one. The first step that fails ends the
 * run with an exit code, and lines already written stay written. The functions share no state;
 * everything passes through arguments and results.
 */
#include "diarize/diarize.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/wav_reader.h"

namespace diarize {

namespace {

// Straight to the descriptor: a line held in a stdio buffer would reach a pipe only at exit,
// and the caller would take a healthy helper for one that never started.
bool write_line(int fd, std::string_view line) { return static_cast<bool>(core::fs::write_all(fd, line)); }

}  // namespace

std::optional<int64_t> parse_speaker_count(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string_view digits = text;
  bool negative = false;
  // std::from_chars accepts a minus but no plus, so the sign is split off here and only a minus is
  // put back.
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // Read with the sign, so that the signed 64-bit range decides what overflows.
  const std::string signed_text = (negative ? "-" : "") + std::string(digits);
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  // An overflow arrives as an error code: 9223372036854775807 is read, one more is refused.
  if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return std::nullopt;
  if (value < 1) return std::nullopt;
  return value;
}

std::optional<Arguments> parse_arguments(std::span<const std::string> args) {
  if (args.size() != 2 && args.size() != 3) return std::nullopt;
  Arguments a{args[0], args[1], std::nullopt};
  if (args.size() == 3) {
    a.speakers = parse_speaker_count(args[2]);
    // A bad count rejects the whole command line rather than falling back to no count.
    if (!a.speakers) return std::nullopt;
  }
  return a;
}

core::Result<Audio> load_audio(const std::filesystem::path& path) {
  auto reader = TRY(core::WavReader::open(path));
  const auto& format = reader.format();
  if (format.channels == 0 || format.sample_rate == 0 || format.bits_per_sample != 16)
    return core::fail("unsupported audio");
  Audio audio;
  audio.sample_rate = format.sample_rate;
  const size_t channels = format.channels;
  for (;;) {
    auto block = TRY(reader.read_i16(channels * 4096));
    if (block.empty()) break;
    // Steps by whole frames; an incomplete frame at the end of a block is dropped.
    for (size_t i = 0; i + channels <= block.size(); i += channels) {
      float sum = 0;
      // The channels are added, not averaged: two at -32768 give -2.0.
      for (size_t c = 0; c < channels; ++c) sum += static_cast<float>(block[i + c]) / 32768.0f;
      audio.samples.push_back(sum);
    }
  }
  return audio;
}

std::optional<std::string> encode_turn(float start, float end, int64_t speaker) {
  // JSON has no text for infinity or NaN.
  if (!std::isfinite(start) || !std::isfinite(end)) return std::nullopt;
  // The shortest text of each 32-bit value ("0.1", not its 64-bit widening).
  return fmt::format("{{\"start\":{},\"end\":{},\"speaker\":{}}}", start, end, speaker);
}

int run(std::span<const std::string> args, const PipelineFactory& factory, int out_fd) {
  const auto parsed = parse_arguments(args);
  if (!parsed) return kBadArguments;
  auto audio = load_audio(parsed->audio);
  if (!audio) return kFailed;
  auto pipeline = factory(parsed->models);
  // Covers both a failed result and a successful one that holds a null pointer.
  if (!pipeline || !*pipeline) return kFailed;
  if (!write_line(out_fd, kReadyLine)) return kFailed;
  auto segments = (*pipeline)->diarize(audio->samples, audio->sample_rate, parsed->speakers);
  if (!segments) return kFailed;
  for (const auto& s : *segments) {
    if (s.speakers.size() != 1) return kNoSingleSpeaker;
    const auto line = encode_turn(static_cast<float>(s.start), static_cast<float>(s.end), s.speakers[0]);
    if (!line) return kFailed;
    if (!write_line(out_fd, *line + "\n")) return kFailed;
  }
  return kOk;
}

}  // namespace diarize
