// The worker with its real local engine, as a real child: generated speaker models installed
// under a temporary model root through the install path (digests made here), and a conversation
// of two synthetic voices as its audio.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/digest.h"
#include "core/fs.h"
#include "core/process.h"
#include "speaker_audio_support.h"
#include "speaker_models/model_install.h"
#include "speaker_process/events.h"
#include "speaker_process/helper_engine.h"
#include "speaker_process/worker_main.h"
#include "testing/speaker_models.h"
#include "testing/temp_dir.h"

namespace sp = speaker_process;
namespace sm = speaker_models;
namespace fs = std::filesystem;
using core::json::Value;

namespace {

// Runs the speaker worker end to end with small generated models and checks the events it reports.
// The fixture builds the models, records their sizes and digests in one set, and shares that set
// with the child through a JSON file in the data root. A test writes the audio, installs the
// models, then starts the child with one request and reads its event lines until it exits. The
// cases cover a full run, damaged models, the built-in engine and the helper backend. Installing
// must come before any change to the model files, since those changes are made to the installed
// copies.
std::string bytes_of(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

class LocalEngineWorker : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared, so tmp_ must stay above root_: this
  // initialiser already reads its path.
  LocalEngineWorker() : root_(fs::canonical(tmp_.path())) {
    namespace gen = vtest::speaker_models;
    bytes_["seg.onnx"] = bytes_of(gen::segmentation_model(gen::small_segmentation(), 7));
    bytes_["emb.onnx"] = bytes_of(gen::embedding_model(gen::small_embedding(), 7));
    for (auto* f : {&set_.segmentation, &set_.embedding}) {
      // The address tells which of the two entries is being filled. The name has to be set first,
      // because the size and digest lines below look the bytes up by it.
      f->name = f == &set_.segmentation ? "seg.onnx" : "emb.onnx";
      f->bytes = bytes_[f->name].size();
      f->sha256 = core::sha256_hex(bytes_[f->name]);
      f->download_path = "generated/" + f->name;
    }
    fs::create_directories(models());
    fs::create_directories(data() / "uploads" / "m1");
    // Only the test knows the generated set: the stand-in program reads it from the data root.
    const auto entry = [](const sm::ModelFile& f) { return Value{{"name", f.name}, {"bytes", f.bytes}, {"sha256", f.sha256}}; };
    // The temporary stream closes at the end of this statement, so the file is complete before any
    // child starts. Its keys must match what the probe's model_set reads: name, bytes and sha256
    // under segmentation and embedding.
    std::ofstream(data() / "models.json") << Value{{"segmentation", entry(set_.segmentation)},
                                                   {"embedding", entry(set_.embedding)}}.dump();
  }
  fs::path models() const { return root_ / "store"; }
  fs::path data() const { return root_ / "data"; }
  fs::path wav() const { return data() / "uploads" / "m1" / "normalized.wav"; }

  core::Status install() {
    // Takes the place of a download: the bytes come from memory, found by file name, and land at
    // the partial path. The progress and cancel callbacks and the entry's download_path play no
    // part.
    const sm::DownloadFile fetch = [this](const sm::ModelFile& f, const fs::path& partial, const sm::ProgressCallback&,
                                          const sm::CancelCallback&) -> core::Status {
      return core::fs::atomic_replace(partial, bytes_[f.name]);
    };
    return sm::ensure_speaker_models(models(), nullptr, nullptr, set_, fetch);
  }

  // The worker's event lines for one request, read until it exits (its standard input stays open).
  std::vector<sp::Event> run_worker(sp::SpeakerBackend backend = sp::SpeakerBackend::Sherpa) {
    core::process::SpawnOptions o;
    // A helper run leads a process group of its own, so a signal sent to that group cannot reach
    // the test program.
    o.new_process_group = backend == sp::SpeakerBackend::DiarizeHelper;
    o.program = SPEAKER_WORKER_PROBE;
    // The probe removes the flag and then takes the second remaining argument as the data root,
    // where it looks for script.json, helper_gate and models.json. The order of the two paths
    // therefore matters.
    o.args = {"--speaker-inference-worker", models().string(), data().string()};
    o.stdin_mode = core::process::Stdio::Pipe;
    o.stderr_mode = core::process::Stdio::Null;
    auto child = core::process::Child::spawn(o);
    // ASSERT macros need a function returning void, so this records the failure and the next line
    // leaves with an empty list, which callers must check for.
    EXPECT_TRUE(child) << child.error().message;
    if (!child) return {};
    sp::Request request;
    request.wav = wav();
    request.threads = 2;
    request.backend = backend;
    auto line = request.to_line();
    EXPECT_TRUE(line && child->write_stdin(*line, std::chrono::seconds(5)));
    // Output is drained before waiting for the exit: a child blocked on a full pipe would never
    // end.
    auto out = child->read_all(std::chrono::seconds(120));
    EXPECT_TRUE(out && !out->timed_out);
    auto status = child->wait(std::chrono::seconds(10));
    // Three layers are checked: the wait worked, the child has exited, and its code is 0. Code 0
    // is also expected of runs that end in an error text or a refused request, since those tests
    // pass through here too.
    EXPECT_TRUE(status && *status && (**status).code == 0);
    std::vector<sp::Event> events;
    if (!out) return events;
    std::string_view rest = out->out;
    while (!rest.empty()) {
      // Each pass takes one line, its newline included, off the front. With "a\nb\n", nl is 1,
      // "a\n" is parsed and two characters are dropped, leaving "b\n". Text after the last newline
      // is reported and ends the loop.
      const size_t nl = rest.find('\n');
      EXPECT_NE(nl, std::string_view::npos) << "an unterminated line";
      if (nl == std::string_view::npos) break;
      auto event = sp::parse_event_line(rest.substr(0, nl + 1));
      EXPECT_TRUE(event) << rest.substr(0, nl);
      // A line that does not parse has already failed the test above; it is skipped so that the
      // later lines are still read.
      if (event) events.push_back(std::move(*event));
      rest.remove_prefix(nl + 1);
    }
    return events;
  }

  vtest::TempDir tmp_;
  fs::path root_;
  // Model bytes by file name. They stay unaltered after the constructor, so tests can copy them to
  // make a damaged file or to fill a second model folder.
  std::map<std::string, std::string> bytes_;
  // Used both by install() and, through models.json, by the child, so the two agree on sizes and
  // digests.
  sm::ModelSet set_;
};

// Matches phase and name exactly but says nothing about order or repeats; an empty list gives
// false.
bool has_stage(const std::vector<sp::Event>& events, sp::StagePhase phase, std::string_view name) {
  for (const auto& e : events)
    if (auto* s = std::get_if<sp::StageEvent>(&e); s && s->phase == phase && s->name == name) return true;
  return false;
}

TEST_F(LocalEngineWorker, DiarisesTwoVoicesIntoLabelledTurns) {
  const auto& conversation = speaker_test::two_voice_conversation();
  ASSERT_FALSE(conversation.empty()) << "espeak-ng or ffmpeg could not make the conversation";
  speaker_test::write_pcm16_wav(wav(), conversation);
  ASSERT_TRUE(install());

  const auto events = run_worker();
  // Guards both the events.size() arithmetic and the events.back() below.
  ASSERT_FALSE(events.empty());
  // Every stage is reported as it runs, the terminal Result last and only once.
  for (size_t k = 0; k + 1 < events.size(); ++k) EXPECT_FALSE(sp::is_terminal(events[k])) << k;
  for (const auto& e : events) {
    if (auto* s = std::get_if<sp::StageEvent>(&e)) {
      EXPECT_TRUE(sp::is_stage_name(s->name)) << s->name;
    }
  }
  // Each of these stages must have both begun and ended; their order relative to one another is
  // not checked.
  for (std::string_view stage : {"model-validation", "audio-validation", "vad", "diarizer-inference"}) {
    EXPECT_TRUE(has_stage(events, sp::StagePhase::Begin, stage)) << stage;
    EXPECT_TRUE(has_stage(events, sp::StagePhase::End, stage)) << stage;
  }
  EXPECT_TRUE(std::any_of(events.begin(), events.end(),
                          [](const sp::Event& e) { return std::holds_alternative<sp::ProgressEvent>(e); }));

  const auto* result = std::get_if<sp::ResultEvent>(&events.back());
  ASSERT_NE(result, nullptr);
  const auto* ok = std::get_if<sp::DiarizationOutput>(&result->payload);
  // The streamed text is evaluated only if the assertion fails, when the payload holds the
  // worker's error text instead of an output.
  ASSERT_NE(ok, nullptr) << std::get<std::string>(result->payload);
  EXPECT_EQ(ok->result.backend, sp::kSherpaBackend);
  EXPECT_EQ(ok->result.model, sp::kSherpaModelId);
  EXPECT_EQ(ok->result.descriptor["segmentation_sha256"], set_.segmentation.sha256);
  // The 2 is the thread count that run_worker puts in the request, so this shows the request's
  // value reaching the engine's description.
  EXPECT_EQ(ok->result.descriptor["num_threads"], 2);
  ASSERT_GE(ok->result.turns.size(), 1u);
  std::set<std::string> labels;
  for (const auto& t : ok->result.turns) {
    EXPECT_LT(t.start, t.end);
    // "SPEAKER_0" has nine characters, so exactly one more may follow: "SPEAKER_07" passes and
    // "SPEAKER_10" does not.
    EXPECT_TRUE(t.speaker.size() == 10 && t.speaker.starts_with("SPEAKER_0")) << t.speaker;
    labels.insert(t.speaker);
  }
  // The set is sorted, so its first element is the lowest label. The earlier check for at least
  // one turn keeps this dereference valid.
  EXPECT_EQ(*labels.begin(), "SPEAKER_00");
  EXPECT_EQ(ok->result.speaker_count, labels.size());
  // Checked one way only: an embedding must belong to a speaker with a turn, but a speaker may
  // lack an embedding.
  for (const auto& e : ok->embeddings) EXPECT_TRUE(labels.contains(e.speaker)) << e.speaker;
  // The install's marker still holds, so the worker trusted it without hashing again.
  EXPECT_TRUE(fs::exists(sm::speaker_model_dir(models()) / std::string(sm::kMarkerName)));
}

TEST_F(LocalEngineWorker, ModelsFailingVerificationEndTheRunWithTheirText) {
  const auto& conversation = speaker_test::two_voice_conversation();
  ASSERT_FALSE(conversation.empty());
  speaker_test::write_pcm16_wav(wav(), conversation);
  ASSERT_TRUE(install());
  // One byte changed, same size, a different time: the marker is stale and the digest differs.
  const fs::path seg = sm::speaker_model_dir(models()) / set_.segmentation.name;
  std::string changed = bytes_[set_.segmentation.name];
  // XOR with a nonzero value always changes the byte, so the digest must differ while the size
  // stays as recorded.
  changed[changed.size() / 2] = static_cast<char>(changed[changed.size() / 2] ^ 0x5a);
  ASSERT_TRUE(core::fs::atomic_replace(seg, changed));
  // Access and modification time, in that order. A fixed moment long past differs from the install
  // time even if the rewrite came within the same clock tick.
  const timespec times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, seg.c_str(), times, 0), 0);

  const auto events = run_worker();
  ASSERT_FALSE(events.empty());
  const auto* result = std::get_if<sp::ResultEvent>(&events.back());
  ASSERT_NE(result, nullptr);
  ASSERT_TRUE(std::holds_alternative<std::string>(result->payload));
  EXPECT_EQ(std::get<std::string>(result->payload), sm::kChecksumFailed);
  // The stage is closed even though validation failed, and the next check shows that the run went
  // no further.
  EXPECT_TRUE(has_stage(events, sp::StagePhase::End, "model-validation"));
  EXPECT_FALSE(has_stage(events, sp::StagePhase::Begin, "vad"));

  // A model of the wrong size is not installed at all.
  ASSERT_TRUE(core::fs::atomic_replace(seg, changed + "x"));
  const auto again = run_worker();
  ASSERT_FALSE(again.empty());
  const auto* missing = std::get_if<sp::ResultEvent>(&again.back());
  ASSERT_NE(missing, nullptr);
  ASSERT_TRUE(std::holds_alternative<std::string>(missing->payload));
  // The file is now one byte longer than recorded, which gives a different text from the same-size
  // file with a wrong digest above.
  EXPECT_EQ(std::get<std::string>(missing->payload), sm::kNotInstalled);
}

TEST_F(LocalEngineWorker, TheProgramsEngineFindsNoVerifiableModelsInThisBuild) {
  // The built-in set carries no digests, and no files of its names are installed.
  std::ofstream(wav()) << "RIFF";
  sp::Request request;
  request.wav = wav();
  request.threads = 1;
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  // Nobody reads yet, but one short line fits in the pipe's buffer, so the write does not block.
  // The worker runs in this process here and its output is likewise read only after it returns.
  ASSERT_TRUE(core::fs::write_all(in[1], *request.to_line()));
  ::close(in[1]);
  EXPECT_TRUE(sp::run_worker_main({models().string(), data().string()}, sp::builtin_engine(), in[0], out[1], false));
  ::close(in[0]);
  ::close(out[1]);
  // Both pipe ends given to the worker are closed by now; with the writing end still open, the
  // read loop would never see end of file.
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  // Starting at size - 2 steps over the final newline, so this finds the one before the last line.
  // For "A\nB\n" the search starts at 2 and finds 1, and the substring from 2 is "B\n". With a
  // single line nothing is found and the text is taken from 0.
  const size_t last = got.rfind('\n', got.size() - 2);
  auto terminal = sp::parse_event_line(got.substr(last == std::string::npos ? 0 : last + 1));
  ASSERT_TRUE(terminal) << got;
  const auto* result = std::get_if<sp::ResultEvent>(&*terminal);
  ASSERT_NE(result, nullptr) << got;
  ASSERT_TRUE(std::holds_alternative<std::string>(result->payload));
  EXPECT_EQ(std::get<std::string>(result->payload), sm::kNotInstalled);
}

// Through the test-only gate the worker diarises with the helper program beside it (the real
// one, whose package is the same local engine over its own copy of the models) and embeds the
// helper's speakers itself.
TEST_F(LocalEngineWorker, TheHelperBackendRunsTheHelperProgramAndEmbedsItsSpeakers) {
  const auto& conversation = speaker_test::two_voice_conversation();
  ASSERT_FALSE(conversation.empty());
  speaker_test::write_pcm16_wav(wav(), conversation);
  ASSERT_TRUE(install());
  const auto& builtin = sm::builtin_model_set();
  const fs::path bundle = models() / "models" / "diarize-helper";
  fs::create_directories(bundle);
  // The bundle holds the generated bytes under the built-in set's file names, whereas install()
  // stored them under the generated names.
  ASSERT_TRUE(core::fs::atomic_replace(bundle / builtin.segmentation.name, bytes_[set_.segmentation.name]));
  ASSERT_TRUE(core::fs::atomic_replace(bundle / builtin.embedding.name, bytes_[set_.embedding.name]));

  // Closed, the gate refuses helper requests on this system.
  auto events = run_worker(sp::SpeakerBackend::DiarizeHelper);
  // The refusal is the only event: no stage starts and no Result follows.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<sp::FailureEvent>(events[0]));

  // The probe tests only that this file exists, so it can be empty. Each run starts a new child,
  // which looks again, and the gate stays open for the rest of this test.
  std::ofstream(data() / "helper_gate") << "";
  events = run_worker(sp::SpeakerBackend::DiarizeHelper);
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(std::any_of(events.begin(), events.end(),
                          [](const sp::Event& e) { return std::holds_alternative<sp::HelperReadyEvent>(e); }));
  for (std::string_view name : {"model-validation", "diarizer-inference", "embedding-inference"})
    EXPECT_TRUE(has_stage(events, sp::StagePhase::End, name)) << name;
  const auto* result = std::get_if<sp::ResultEvent>(&events.back());
  ASSERT_NE(result, nullptr);
  const auto* ok = std::get_if<sp::DiarizationOutput>(&result->payload);
  ASSERT_NE(ok, nullptr) << std::get<std::string>(result->payload);
  EXPECT_EQ(ok->result.backend, sp::kHelperBackend);
  EXPECT_EQ(ok->result.model, sp::kHelperModelId);
  EXPECT_EQ(ok->result.speech_prefilter, "none");
  EXPECT_EQ(ok->result.descriptor["embedding_sha256"], set_.embedding.sha256);
  ASSERT_GE(ok->result.turns.size(), 1u);
  std::set<std::string> labels;
  for (const auto& t : ok->result.turns) {
    EXPECT_LT(t.start, t.end);
    labels.insert(t.speaker);
  }
  EXPECT_EQ(ok->result.speaker_count, labels.size());
  for (const auto& e : ok->embeddings) EXPECT_TRUE(labels.contains(e.speaker)) << e.speaker;

  // Without its bundle the helper backend stops at model validation.
  fs::remove_all(bundle);
  // The gate file is still there, so this run gets past the refusal seen at the start and the
  // missing bundle is what ends it.
  events = run_worker(sp::SpeakerBackend::DiarizeHelper);
  ASSERT_FALSE(events.empty());
  // Assigning events replaced the elements that result pointed into, so it must be fetched again
  // before use.
  result = std::get_if<sp::ResultEvent>(&events.back());
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(std::get<std::string>(result->payload), sp::kHelperModelsInvalid);
}

}  // namespace
