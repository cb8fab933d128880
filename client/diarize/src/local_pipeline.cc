// The package of this build: the program's own local diarisation (segmentation, embeddings and
// clustering on the CPU) over the two speaker model files in the model folder, under the names
// the speaker models are installed with.
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <thread>

#include "diarize/diarize.h"
#include "local_speaker_diarization/local_run.h"
#include "speaker_models/model_files.h"

namespace diarize {

namespace {

namespace lsd = local_speaker_diarization;

// Receives the stage and progress reports of a run and drops them, since standard output may carry
// nothing but the ready line and turns.
class Silent final : public lsd::RunEvents {
 public:
  void stage(std::string_view, std::string_view, nlohmann::json) override {}
  void progress(int32_t, int32_t) override {}
};

// stat follows symbolic links, so a link to a regular file passes; a directory or any stat error
// counts as absent.
bool regular_file(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// "SPEAKER_07" -> 7.
std::optional<int64_t> speaker_index(std::string_view label) {
  constexpr std::string_view prefix = "SPEAKER_";
  if (!label.starts_with(prefix) || label.size() == prefix.size()) return std::nullopt;
  label.remove_prefix(prefix.size());
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(label.data(), label.data() + label.size(), n);
  // from_chars reads a minus and stops at the first other character, so "SPEAKER_-1" fails on the
  // range and "SPEAKER_7x" on the unread rest.
  if (ec != std::errc() || end != label.data() + label.size() || n < 0) return std::nullopt;
  return n;
}

class LocalPipeline final : public Pipeline {
 public:
  explicit LocalPipeline(std::filesystem::path models) : models_(std::move(models)) {}

  core::Result<std::vector<Segment>> diarize(std::span<const float> samples, uint32_t sample_rate,
                                             std::optional<int64_t> speakers) override {
    // Nothing here resamples, so any other rate is refused before the models are looked at.
    if (sample_rate != 16000) return core::fail("The diarisation models need 16 kHz audio");
    const auto& set = speaker_models::builtin_model_set();
    const lsd::SpeakerModelFiles files{models_ / set.segmentation.name, models_ / set.embedding.name, "", ""};
    Silent events;
    lsd::RunPorts ports;
    // ports points at a local object and the lambda below captures files by reference; both
    // outlive the run call.
    ports.events = &events;
    // The caller checked the folder before it started us; here the files only have to be there.
    ports.verify_models = [&]() -> core::Status {
      if (!regular_file(files.segmentation) || !regular_file(files.embedding))
        return core::fail("The diarisation models are missing");
      return {};
    };
    std::optional<int32_t> count;
    // Capped before narrowing: 5000000000 becomes 2147483647, where a bare cast would give
    // 705032704.
    if (speakers) count = static_cast<int32_t>(std::min<int64_t>(*speakers, std::numeric_limits<int32_t>::max()));
    const unsigned cores = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 when the number is unknown; the clamp makes that 1 thread,
    // and 16 cores become 4.
    const lsd::LocalRunRequest request{false, count, static_cast<int32_t>(std::clamp(cores, 1u, 4u))};
    const auto run = TRY(lsd::run_local_diarization(files, lsd::RunAudio{std::nullopt, samples}, request, ports));
    std::vector<Segment> out;
    out.reserve(run.turns.size());
    for (const auto& t : run.turns) {
      Segment s{t.start, t.end, {}};
      // A label that can't be read leaves the speakers empty, which run() answers with
      // kNoSingleSpeaker.
      if (const auto index = speaker_index(t.speaker)) s.speakers.push_back(*index);
      out.push_back(std::move(s));
    }
    return out;
  }

 private:
  std::filesystem::path models_;
};

}  // namespace

// The factory only stores the folder path, so run() can write the ready line before any model file
// is touched.
PipelineFactory builtin_pipeline() {
  return [](const std::filesystem::path& models) -> core::Result<std::unique_ptr<Pipeline>> {
    return std::unique_ptr<Pipeline>(std::make_unique<LocalPipeline>(models));
  };
}

}  // namespace diarize
