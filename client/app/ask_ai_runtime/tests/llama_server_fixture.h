/*
 * Answers a server start from plain fields and hooks, while the program it is pointed at is a real
 * executable copied into a temporary folder. LlamaServerFixture makes the folder, then the
 * TestHost rooted in it, then copies the executable to the path the host reports. A model added
 * through the fixture puts its script on disk and its description in the host's map, where the
 * host later looks it up by id. What a started program recorded is read back from a file beside
 * the script.
 */
#pragma once
// A start host over the stand-in language-model server: the fake installed as "llama-server" in a
// runtimes folder, scripted models (the weights file is the fake's script), a registry of the
// test's own, and live count, candidates and clock the test controls.
#include <signal.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ask_ai_runtime/server_start.h"
#include "testing/temp_dir.h"

namespace llama_fixture {

namespace fs = std::filesystem;
using nlohmann::json;

class TestHost final : public ask_ai_runtime::StartHost {
 public:
  // The callbacks capture this and lock mu, so code holding mu must not call anything that reports
  // a child to the registry: one thread cannot lock a std::mutex twice.
  explicit TestHost(fs::path root)
      : root_(std::move(root)),
        registry_(ask_ai_runtime::OrphanRecords{[this](pid_t pid) {
                                                  std::lock_guard lock(mu);
                                                  orphans.insert(pid);
                                                },
                                                [this](pid_t pid) {
                                                  std::lock_guard lock(mu);
                                                  orphans.erase(pid);
                                                }}) {}

  ask_ai_runtime::RuntimeChildRegistry& registry() override { return registry_; }
  core::Result<bool> catalog_entry_is_answer_model(std::string_view id) override {
    // An unknown id is an error, so false can only mean a listed model whose answer_role() is
    // false.
    if (!models.contains(std::string(id))) return core::fail("Unknown local model");
    return models.at(std::string(id)).answer_role();
  }
  core::Status answer_model_capability_gate(std::string_view, std::string_view) override {
    if (gate_refusal) return core::fail(*gate_refusal);
    return {};
  }
  core::Result<ask_ai_runtime::ServedModel> resolve_installed_model(std::string_view id,
                                                                    const ask_ai_runtime::ContinueCheck& check) override {
    // Checked before the lookup: a cancelled start gets the check's error even for an id that is
    // not listed.
    TRY(check());
    auto it = models.find(std::string(id));
    if (it == models.end()) return core::fail("Unknown local model");
    return it->second;
  }
  core::Result<std::optional<fs::path>> llm_runtime_executable() override {
    // The hook wins over runtime_installed. An empty optional is a success that says nothing is
    // installed, which callers must tell apart from an error.
    if (runtime_lookup) return runtime_lookup();
    if (!runtime_installed) return std::optional<fs::path>();
    return std::optional<fs::path>(executable());
  }
  core::Result<fs::path> experimental_runtime_executable(const ask_ai_runtime::ContinueCheck& check) override {
    if (experimental_lookup) return experimental_lookup(check);
    TRY(check());
    return executable();
  }
  core::Result<ask_ai_runtime::Projector> verify_projector(std::string_view, const ask_ai_runtime::ContinueCheck&) override {
    return ask_ai_runtime::Projector{root_ / "projector.gguf", std::string(64, 'b')};
  }
  core::Result<std::string> llm_package_version() override { return std::string("b1-test"); }
  core::Result<std::vector<ask_ai_runtime::BackendCandidate>> backend_candidates(const core::CancelFlag*) override {
    return candidates;
  }
  // A constant, so replacing the program does not change its digest here. The filler letters
  // differ, a for weights, b for the projector and c for the program, so a mix-up shows.
  std::optional<std::string> executable_digest(const fs::path&) override { return std::string(64, 'c'); }
  uint64_t live_session_count() override { return live.load(); }
  const core::Clock& clock() override { return clock_ ? *clock_ : core::real_clock(); }

  fs::path executable() const { return root_ / "local-ai-runtimes" / "llm" / "llama-b1" / "llama-server"; }

  std::map<std::string, ask_ai_runtime::ServedModel> models;
  std::vector<ask_ai_runtime::BackendCandidate> candidates{{"platform-default", {}, 16384}};
  std::optional<std::string> gate_refusal;
  bool runtime_installed = true;
  // When set, where the installed runtime is looked up (the program's own reader, for example).
  std::function<core::Result<std::optional<fs::path>>()> runtime_lookup;
  // When set, how the experimental runtime is verified (a prepared receipt, for example).
  std::function<core::Result<fs::path>(const ask_ai_runtime::ContinueCheck&)> experimental_lookup;
  std::atomic<uint64_t> live{0};
  // Not owned: a clock set here must outlive its use by the host. Null means the real clock.
  const core::Clock* clock_ = nullptr;
  std::mutex mu;
  std::set<pid_t> orphans;

 private:
  fs::path root_;
  // Declared after mu and orphans, which its callbacks use, so they are built before it and
  // destroyed after it.
  ask_ai_runtime::RuntimeChildRegistry registry_;
};

// A clock whose sleeps pass twenty times as fast: deadlines of minutes pass in a few polls.
class FastClock final : public core::Clock {
 public:
  WallTime wall_now() const override { return std::chrono::system_clock::now() + offset(); }
  MonoTime mono_now() const override { return std::chrono::steady_clock::now() + offset(); }
  // Returns at once and moves both clocks on: a 250 ms sleep adds 5 s, so 24 such polls cover two
  // minutes. The flag is not looked at, so cancelling does not show in the result.
  bool sleep_for(std::chrono::nanoseconds d, const core::CancelFlag* = nullptr) const override {
    std::lock_guard lock(mu_);
    skipped_ += d * 20;
    return true;
  }

 private:
  std::chrono::nanoseconds offset() const {
    std::lock_guard lock(mu_);
    return skipped_;
  }
  mutable std::mutex mu_;
  mutable std::chrono::nanoseconds skipped_{0};
};

// Signal 0 is not delivered, only checked. A child that has exited but was not waited for still
// counts as existing.
inline bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0; }

// The generated micro qwen2 served as "micro-qwen2" with a chat template, at the given context and
// batch sizes.
inline ask_ai_runtime::ServedModel micro_qwen2(const fs::path& weights, uint64_t context_tokens, uint64_t batch_size,
                                               uint64_t ubatch_size) {
  ask_ai_runtime::ServedModel m;
  m.id = "micro-qwen2";
  m.revision = "r1";
  m.sha256 = std::string(64, 'a');
  m.weights_path = weights;
  m.context_tokens = context_tokens;
  m.batch_size = batch_size;
  m.ubatch_size = ubatch_size;
  m.chat_template = true;
  m.inference_json = {{"backend", "llama-server"}, {"context_tokens", context_tokens}};
  return m;
}

class LlamaServerFixture {
 public:
  LlamaServerFixture() {
    root_ = fs::canonical(dir_.path());
    fs::create_directories(root_ / "models");
    host = std::make_shared<TestHost>(root_);
    fs::create_directories(host->executable().parent_path());
    fs::copy_file(FAKE_LLAMA_SERVER, host->executable());
    fs::permissions(host->executable(), fs::perms::owner_all);
  }

  // An answer model whose weights file is the fake's script.
  ask_ai_runtime::ServedModel& answer_model(const std::string& id, const json& script = json::object()) {
    ask_ai_runtime::ServedModel m;
    m.id = id;
    m.revision = "r1";
    m.sha256 = std::string(64, 'a');
    m.weights_path = write_script(id, script);
    m.context_tokens = 8192;
    m.batch_size = 512;
    m.ubatch_size = 256;
    m.chat_template = true;
    m.inference_json = {{"backend", "llama-server"}, {"context_tokens", 8192}};
    // The reference is to the map's own entry, so edits through it reach the host, and std::map
    // keeps it valid while other models are added. The same id again replaces both entry and
    // script.
    return host->models[id] = m;
  }
  ask_ai_runtime::ServedModel& embedding_model(const std::string& id, const json& script = json::object()) {
    auto& m = answer_model(id, script);
    m.pooling = "mean";
    m.embedding_spec_json = {{"pooling", "mean"}};
    return m;
  }
  fs::path write_script(const std::string& id, const json& script) {
    const fs::path p = root_ / "models" / (id + ".gguf");
    // The temporary stream closes at the end of the statement, so the script is complete before
    // its path is handed on.
    std::ofstream(p) << script.dump();
    return p;
  }

  std::vector<json> starts(const std::string& id) const {
    std::vector<json> out;
    // A missing file reads as no starts. A line that is not whole JSON makes parse throw.
    std::ifstream in(root_ / "models" / (id + ".gguf.starts.jsonl"));
    std::string line;
    while (std::getline(in, line))
      if (!line.empty()) out.push_back(json::parse(line));
    return out;
  }

  const fs::path& root() const { return root_; }
  std::shared_ptr<TestHost> host;

 private:
  vtest::TempDir dir_;
  fs::path root_;
};

}  // namespace llama_fixture
