// vesperlyn-diarize with a stand-in package: MODELS/package.json gives the segments, a delay
// before them and whether diarising fails, so the tests reach every exit of the real program.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/fs.h"
#include "core/json.h"
#include "diarize/diarize.h"

namespace {

// Plays back the parsed script instead of analysing sound; samples, rate and speaker count are
// ignored.
class ScriptedPipeline final : public diarize::Pipeline {
 public:
  explicit ScriptedPipeline(core::json::Value script) : script_(std::move(script)) {}
  core::Result<std::vector<diarize::Segment>> diarize(std::span<const float>, uint32_t,
                                                      std::optional<int64_t>) override {
    // Runs inside diarize(), after run() has written the ready line, so a test can observe the
    // program while it is still working.
    if (const auto ms = core::json::as_unsigned(core::json::member(script_, "delay_ms")))
      std::this_thread::sleep_for(std::chrono::milliseconds(*ms));
    if (core::json::is_true(core::json::member(script_, "fail"))) return core::fail("models missing");
    std::vector<diarize::Segment> out;
    // The speaker list is handed on unchanged, empty or with several entries, which is how tests
    // reach exit code 3.
    for (const auto& s : core::json::member(script_, "segments"))
      out.push_back({s["start"].get<double>(), s["end"].get<double>(), s["speakers"].get<std::vector<int64_t>>()});
    return out;
  }

 private:
  core::json::Value script_;
};

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  return diarize::run(args, [](const std::filesystem::path& models) -> core::Result<std::unique_ptr<diarize::Pipeline>> {
    // Read while the pipeline is created: a missing or malformed script ends with code 1 before
    // the ready line, while "fail" ends with code 1 after it.
    auto text = core::fs::read_file(models / "package.json");
    if (!text) return core::fail("no package");
    return std::unique_ptr<diarize::Pipeline>(std::make_unique<ScriptedPipeline>(TRY(core::json::parse(*text))));
  });
}
