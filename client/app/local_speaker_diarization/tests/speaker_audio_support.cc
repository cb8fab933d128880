/*
 * Builds the inputs of the speaker tests: model files generated from a seed, spoken audio and
 * PCM16 WAV files. The conversation is spoken line by line by espeak-ng, joined by ffmpeg into raw
 * 16-bit samples and read back as floats. One lazily built result serves both the samples and the
 * line bounds, so the two describe the same audio.
 */
#include "speaker_audio_support.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>

#include <fmt/format.h>

#include "testing/child.h"
#include "testing/speaker_models.h"

namespace speaker_test {
namespace {

// Reads the whole file as 16-bit samples in host byte order, which matches s16le on a
// little-endian machine. A file that cannot be opened gives an empty vector, and an odd last byte
// is dropped by the division.
std::vector<float> read_s16le(const std::filesystem::path& raw) {
  std::ifstream in(raw, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> samples(bytes.size() / 2);
  for (size_t k = 0; k < samples.size(); ++k) {
    int16_t s = 0;
    std::memcpy(&s, &bytes[2 * k], 2);
    // Dividing by 32768 maps -32768 to -1.0 and 16384 to 0.5; the largest value, 32767, stays just
    // under 1.
    samples[k] = static_cast<float>(s) / 32768.0F;
  }
  return samples;
}

struct Conversation {
  std::vector<float> samples;
  std::vector<Line> lines;
};

// Returns a reference to a static, valid for the rest of the process. Leaving the lambda early
// still counts as done for call_once, so a failed attempt is not repeated and later callers get
// the same result.
const Conversation& conversation() {
  static std::once_flag once;
  static Conversation made;
  std::call_once(once, [] {
    vtest::TempDir dir;
    const char* voices[2] = {"en-us+m3", "en-gb+f4"};
    const char* texts[4] = {"Good morning everyone, let us look at the budget for the next quarter.",
                            "Thank you. I think the travel costs are far too high this year.",
                            "We could move the workshop online and save most of that money.",
                            "That works for me, as long as the team can still meet in person once."};
    std::vector<std::string> args = {"-nostdin", "-loglevel", "error"};
    for (int k = 0; k < 4; ++k) {
      const auto wav = dir.file("line" + std::to_string(k) + ".wav");
      auto spoken = vtest::run("/usr/bin/espeak-ng", {"-v", voices[k % 2], "-s", "160", "-w", wav.string(), texts[k]});
      if (!spoken || spoken->exit_code != 0) {
        std::fprintf(stderr, "espeak-ng failed: %s\n", (spoken ? spoken->err : spoken.error().message).c_str());
        return;
      }
      // Input order matters: the k-th -i becomes stream [k:a] in the filter graph.
      args.insert(args.end(), {"-i", wav.string()});
    }
    // Each line resampled, followed by 0.4 s of silence, then all four in a row.
    std::string graph;
    // For k = 1 this adds "[1:a]aresample=16000,apad=pad_dur=0.4[l1];". Resampling comes before
    // the concat, which needs its inputs in one common format.
    for (int k = 0; k < 4; ++k) graph += fmt::format("[{0}:a]aresample=16000,apad=pad_dur=0.4[l{0}];", k);
    graph += "[l0][l1][l2][l3]concat=n=4:v=0:a=1[out]";
    const auto raw = dir.file("conversation.raw");
    args.insert(args.end(), {"-filter_complex", graph, "-map", "[out]", "-ac", "1", "-ar", "16000", "-f", "s16le",
                             "-c:a", "pcm_s16le", raw.string()});
    auto mixed = vtest::run("/usr/bin/ffmpeg", args);
    if (!mixed || mixed->exit_code != 0) {
      std::fprintf(stderr, "ffmpeg failed: %s\n", (mixed ? mixed->err : mixed.error().message).c_str());
      return;
    }
    // The lines' bounds: each line's own length, measured the same way.
    double at = 0;
    // Each line is decoded again without the padding, so its bounds cover the spoken file alone. A
    // first line of 3.0 s would give 0 to 3.0 and put the next start at 3.4.
    for (int k = 0; k < 4; ++k) {
      const auto one = dir.file("one" + std::to_string(k) + ".raw");
      auto r = vtest::run("/usr/bin/ffmpeg", {"-nostdin", "-loglevel", "error", "-i", dir.file("line" + std::to_string(k) + ".wav").string(),
                                              "-ar", "16000", "-ac", "1", "-f", "s16le", "-c:a", "pcm_s16le", one.string()});
      if (!r || r->exit_code != 0) return;
      const double seconds = static_cast<double>(read_s16le(one).size()) / 16000.0;
      made.lines.push_back({at, at + seconds, k % 2});
      at += seconds + 0.4;
    }
    // Assigned last, so a failure in any step above leaves the samples empty, which is what tests
    // look at to skip.
    made.samples = read_s16le(raw);
  });
  return made;
}

}  // namespace

std::unique_ptr<GeneratedModels> generated_models(uint32_t seed) {
  namespace sm = vtest::speaker_models;
  auto made = std::make_unique<GeneratedModels>();
  GeneratedModels& g = *made;
  g.files.segmentation = g.dir.file("pyannote-segmentation-3.0.int8.onnx");
  g.files.embedding = g.dir.file("3dspeaker_speech_eres2net_sv_en_voxceleb_16k.onnx");
  g.files.segmentation_sha256 = std::string(64, 'a');
  g.files.embedding_sha256 = std::string(64, 'b');
  (void)sm::write_file(g.files.segmentation, sm::segmentation_model(sm::small_segmentation(), seed));
  (void)sm::write_file(g.files.embedding, sm::embedding_model(sm::small_embedding(), seed));
  // A failed load leaves models default-constructed, and the paths are returned either way. Tests
  // that go through the files do not depend on it.
  auto loaded = local_speaker_diarization::SpeakerModels::load(g.files.segmentation, g.files.embedding);
  if (loaded) g.models = std::move(*loaded);
  return made;
}

const std::vector<float>& two_voice_conversation() { return conversation().samples; }
const std::vector<Line>& conversation_lines() { return conversation().lines; }

// Writes a 44-byte header and then the samples, repeating each mono sample on every channel.
// Integers go out in host byte order, which must be little-endian for RIFF.
void write_pcm16_wav(const std::filesystem::path& path, const std::vector<float>& mono, uint32_t rate, uint16_t channels) {
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  // Size of the audio in bytes: 1600 samples on 2 channels make 1600 * 2 * 2 = 6400.
  const auto data = static_cast<uint32_t>(mono.size() * channels * 2);
  out.write("RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes, so 36 of the 44 header bytes count.
  u32(36 + data);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(channels);
  u32(rate);
  u32(rate * channels * 2);
  u16(static_cast<uint16_t>(channels * 2));
  u16(16);
  out.write("data", 4);
  u32(data);
  for (float v : mono) {
    // The upper limit is one step below 1.0 because 1.0 would scale to 32768, which does not fit
    // in an int16_t. So 1.0 is written as 32767, -1.0 as -32768 and 0.25 as 8192.
    const auto s = static_cast<int16_t>(std::lround(std::clamp(v, -1.0F, 32767.0F / 32768.0F) * 32768.0F));
    for (uint16_t c = 0; c < channels; ++c) u16(static_cast<uint16_t>(s));
  }
}

}  // namespace speaker_test
