#include "ask_ai_runtime/server_start.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "ask_ai_runtime/start_wrappers.h"
#include "core/journal.h"
#include "runtime_journal/field_rules.h"
#include "llama_server_fixture.h"

namespace ask_ai_runtime {
namespace {

using llama_fixture::json;
using llama_fixture::process_exists;

// A new flag for each start, so a cancel in one start cannot end another.
std::shared_ptr<core::CancelFlag> flag() { return std::make_shared<core::CancelFlag>(); }

// Entries are whole NAME=value strings. A prefix ending in "=" asks whether the name is set at
// all, and one with the value appended checks the value too.
bool has_env(const json& start, const std::string& prefix) {
  for (const auto& e : start["env"])
    if (e.get<std::string>().starts_with(prefix)) return true;
  return false;
}

// Not a zombie either: the pid is gone once reaped.
bool reaped(pid_t pid) {
  // waitpid gives -1 once this process has no such child left. A running child would give 0, and
  // an exited one nobody had collected would give its pid, so both fail the check.
  return !process_exists(pid) && ::waitpid(pid, nullptr, WNOHANG) == -1;
}

// GoogleTest builds this object anew for each test, so hosts, recorded starts and registry entries
// do not carry over from one test to the next.
class ServerStart : public ::testing::Test {
 protected:
  llama_fixture::LlamaServerFixture fx;
};

TEST_F(ServerStart, StartsTheServerWithTheArgumentTableAndProvesItsIdentity) {
  auto& model = fx.answer_model("gemma-4-e4b");
  // The model is held by reference, so this edit reaches the start below and shows up as
  // "--reasoning off" in the expected arguments.
  model.reasoning = "off";
  ::setenv("LLAMA_ARG_N_GPU_LAYERS", "99", 1);
  ::setenv("NOT_LLAMA_ARG_X", "1", 1);
  // The variables are set only around this call: the child gets its environment when it is
  // spawned, so they can be removed as soon as the start returns.
  auto started = start_server(*fx.host, "gemma-4-e4b", flag(), 100, true, false);
  ::unsetenv("LLAMA_ARG_N_GPU_LAYERS");
  ::unsetenv("NOT_LLAMA_ARG_X");
  ASSERT_TRUE(started) << started.error().message;
  LocalRuntimeServer& server = *started;

  const auto starts = fx.starts("gemma-4-e4b");
  ASSERT_EQ(starts.size(), 1u);
  const auto args = starts[0]["args"].get<std::vector<std::string>>();
  const std::string port = std::to_string(server.port());
  // The part of the alias after "ql-" is not known beforehand, so the alias is read back from the
  // recorded arguments. Only its beginning is checked before it goes into the expected list.
  const std::string alias = args[std::find(args.begin(), args.end(), "--alias") - args.begin() + 1];
  ASSERT_TRUE(alias.starts_with("gemma-4-e4b,ql-")) << alias;
  // The whole list is compared, so an added, missing or reordered argument fails the test. The
  // bound of 100 passed to the start is raised to 512, which appears as both --ctx-size and
  // --fit-ctx.
  const std::vector<std::string> expected = {
      "--offline", "--no-webui", "--no-webui-mcp-proxy", "--no-slots", "--host", "127.0.0.1", "--port", port,
      "--model", model.weights_path.string(), "--alias", alias, "--ctx-size", "512", "--parallel", "1",
      "--flash-attn", "auto", "--batch-size", "512", "--ubatch-size", "256", "--no-mmproj", "--jinja",
      "--reasoning", "off", "--fit", "on", "--fit-target", "1024", "--fit-ctx", "512", "--cache-type-k", "q8_0",
      "--cache-type-v", "q8_0"};
  EXPECT_EQ(args, expected);
  // The key is in the child's environment, never on its command line.
  EXPECT_EQ(std::find(args.begin(), args.end(), server.access_key()), args.end());
  // Under the name the server reads; the look-alike LLAMA_ARG_API_KEY is never read by it.
  EXPECT_TRUE(has_env(starts[0], "LLAMA_API_KEY=" + server.access_key()));
  EXPECT_FALSE(has_env(starts[0], "LLAMA_ARG_API_KEY="));
  // The test set this variable in its own environment, so its absence here shows that inherited
  // LLAMA_ARG_ settings are removed and cannot override the argument table.
  EXPECT_FALSE(has_env(starts[0], "LLAMA_ARG_N_GPU_LAYERS="));
  // The rest of the environment reaches it, a name holding that text elsewhere too.
  EXPECT_TRUE(has_env(starts[0], "NOT_LLAMA_ARG_X=1"));
  EXPECT_TRUE(has_env(starts[0], "PATH="));

  EXPECT_EQ(server.base_address(), "http://127.0.0.1:" + port);
  EXPECT_EQ(server.access_key().size(), 36u);
  EXPECT_EQ(server.context_tokens(), 512u);
  EXPECT_EQ(server.runtime_fields()["runtime_reported_model"], "gemma-4-e4b.gguf");
  EXPECT_EQ(server.runtime_fields()["runtime_package_version"], "b1-test");
  EXPECT_EQ(server.runtime_fields()["backend"], "platform-default");
  EXPECT_EQ(*openai_base_url(server), server.base_address() + "/v1");

  // The server answers only with its key.
  httplib::Client client("127.0.0.1", server.port());
  auto refused = client.Get("/props");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  httplib::Headers auth = {{"Authorization", "Bearer " + server.access_key()}};
  auto chat = client.Post("/v1/chat/completions", auth,
                          R"({"stream":true,"messages":[{"role":"user","content":"hello there"}]})", "application/json");
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->status, 200);
  EXPECT_NE(chat->body.find("data: [DONE]"), std::string::npos);

  const auto entries = fx.host->registry().entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries[0].ready);
  EXPECT_EQ(entries[0].port, server.port());

  // The pid is copied first because the server is moved into a short scope next. Its destructor
  // there must stop and reap the child and clear the orphan and registry records.
  const pid_t pid = server.pid();
  EXPECT_TRUE(fx.host->orphans.contains(pid));
  { auto dropped = std::move(*started); }
  EXPECT_TRUE(reaped(pid));
  EXPECT_FALSE(fx.host->orphans.contains(pid));
  EXPECT_EQ(fx.host->registry().runtime_fields_count(), 0u);
}

TEST_F(ServerStart, EmbeddingModelsTakeTheirOwnContextAndPooling) {
  // The model reports 2048 tokens, fewer than the 8192 it is started with, so the two numbers can
  // be told apart below.
  fx.embedding_model("embed", {{"n_ctx", 2048}});
  auto started = start_server(*fx.host, "embed", flag(), 100, true, false);
  ASSERT_TRUE(started) << started.error().message;
  const auto args = fx.starts("embed")[0]["args"].get<std::vector<std::string>>();
  // The caller's bound of 100 does not shrink an embedding model: an answer model would get 512
  // here, while this one keeps 8192.
  EXPECT_EQ(args[std::find(args.begin(), args.end(), "--ctx-size") - args.begin() + 1], "8192");
  EXPECT_EQ(std::vector<std::string>(args.end() - 3, args.end()),
            (std::vector<std::string>{"--embedding", "--pooling", "mean"}));
  httplib::Client client("127.0.0.1", started->port());
  httplib::Headers auth = {{"Authorization", "Bearer " + started->access_key()}};
  auto embeddings = client.Post("/v1/embeddings", auth, R"({"input":["a","bb"]})", "application/json");
  ASSERT_TRUE(embeddings);
  EXPECT_EQ(json::parse(embeddings->body)["data"].size(), 2u);
  auto tokens = client.Post("/tokenize", auth, R"({"content":"one two three"})", "application/json");
  ASSERT_TRUE(tokens);
  EXPECT_EQ(json::parse(tokens->body)["tokens"].size(), 3u);
  auto prompt = client.Post("/apply-template", auth, R"({"messages":[{"role":"user","content":"hi"}]})",
                            "application/json");
  ASSERT_TRUE(prompt);
  EXPECT_EQ(json::parse(prompt->body)["prompt"], "<|user|>hi\n<|assistant|>");
  EXPECT_EQ(client.Post("/v1/embeddings", R"({"input":"a"})", "application/json")->status, 401);
  // A smaller reported context lowers the server's.
  EXPECT_EQ(started->context_tokens(), 2048u);
  EXPECT_EQ(started->runtime_fields()["runtime_reported_context_tokens"], 2048);
}

TEST_F(ServerStart, AChildThatExitsDuringLoadMovesToTheNextCandidate) {
  // Only the first start exits, so the second candidate finds a working server.
  fx.answer_model("m", {{"exit_starts", 1}});
  // Candidates are tried in order, and the third value caps the context. Falling back from Vulkan0
  // to CPU therefore lowers --ctx-size to 4096.
  fx.host->candidates = {{"Vulkan0", {"--n-gpu-layers", "auto"}, 16384}, {"CPU", {"--threads", "2"}, 4096}};
  auto started = start_server(*fx.host, "m", flag(), kNoContextBound, true, false);
  ASSERT_TRUE(started) << started.error().message;
  const auto starts = fx.starts("m");
  ASSERT_EQ(starts.size(), 2u);
  const auto second = starts[1]["args"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(second.begin(), second.end(), "--threads"), second.end());
  EXPECT_EQ(second[std::find(second.begin(), second.end(), "--ctx-size") - second.begin() + 1], "4096");
  EXPECT_EQ(started->runtime_fields()["backend"], "CPU");
}

TEST_F(ServerStart, APortConflictIsRetriedOnAFreshPortTwice) {
  // Two starts fail to bind and the third serves: one attempt plus two retries, the most that a
  // single start makes.
  fx.answer_model("twice", {{"bind_fail_starts", 2}});
  auto started = start_server(*fx.host, "twice", flag(), kNoContextBound, true, false);
  ASSERT_TRUE(started) << started.error().message;
  const auto starts = fx.starts("twice");
  ASSERT_EQ(starts.size(), 3u);
  // A set merges duplicates, so a size of three proves that no attempt reused an earlier key.
  std::set<std::string> keys;
  for (const auto& s : starts)
    for (const auto& e : s["env"])
      if (e.get<std::string>().starts_with("LLAMA_API_KEY=")) keys.insert(e.get<std::string>());
  EXPECT_EQ(keys.size(), 3u);  // a new key for every attempt

  // With a third failure the retries are used up, and the start gives up without a fourth spawn.
  fx.answer_model("thrice", {{"bind_fail_starts", 3}});
  auto failed = start_server(*fx.host, "thrice", flag(), kNoContextBound, true, false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, kCouldNotStart);
  EXPECT_EQ(fx.starts("thrice").size(), 3u);
}

TEST_F(ServerStart, AServerThatCannotProveItsIdentityIsRefused) {
  // The host keeps only the address of this local clock, so no start may still be using it when
  // the test body ends.
  llama_fixture::FastClock clock;
  fx.host->clock_ = &clock;
  for (const char* mode : {"wrong_alias", "bad_key"}) {
    fx.answer_model(mode, {{"mode", mode}});
    auto failed = start_server(*fx.host, mode, flag(), kNoContextBound, true, false);
    ASSERT_FALSE(failed) << mode;
    EXPECT_EQ(failed.error().message, kCouldNotStart) << mode;
  }
  for (const auto& e : fx.host->registry().entries()) EXPECT_EQ(e.child, nullptr);
}

TEST_F(ServerStart, PropsWithoutAPositiveIntegerContextKeepTheStartWaiting) {
  llama_fixture::FastClock clock;
  fx.host->clock_ = &clock;
  // Zero is not positive, 512.5 is not an integer, and "512" is the right number in the wrong
  // type. None of them may count as a ready server.
  for (const json& n_ctx : {json(0), json(512.5), json("512")}) {
    fx.answer_model("props", {{"props_n_ctx", n_ctx}});
    auto failed = start_server(*fx.host, "props", flag(), kNoContextBound, true, false);
    ASSERT_FALSE(failed) << n_ctx.dump();
  }
}

TEST_F(ServerStart, InterruptionsAndRefusalsComeBeforeAnySpawn) {
  fx.answer_model("m");
  // Each obstacle is removed before the next is set, so every error message has one possible
  // cause.
  fx.host->gate_refusal = "This model needs more memory";
  auto gated = start_server(*fx.host, "m", flag(), kNoContextBound, true, false);
  ASSERT_FALSE(gated);
  EXPECT_EQ(gated.error().message, "This model needs more memory");
  fx.host->gate_refusal.reset();

  fx.host->live = 1;
  auto yielded = start_server(*fx.host, "m", flag(), kNoContextBound, true, false);
  ASSERT_FALSE(yielded);
  EXPECT_EQ(yielded.error().message, kYieldingToLive);
  fx.host->live = 0;

  fx.host->runtime_installed = false;
  auto missing = start_server(*fx.host, "m", flag(), kNoContextBound, true, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, kLlmRuntimeNotInstalled);
  fx.host->runtime_installed = true;

  fx.host->models["m"].backend = "mlx";
  auto unsupported = start_server(*fx.host, "m", flag(), kNoContextBound, true, false);
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().message, kUnsupportedBackend);
  fx.host->models["m"].backend = "llama-server";

  // Shutdown comes last because nothing here reverses it: from then on the registry refuses every
  // start.
  fx.host->registry().shutdown_all();
  auto after = start_server(*fx.host, "m", flag(), kNoContextBound, true, false);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message, kCancelled);
  // One check covers all five refusals, since any spawn above would have left a record for this
  // model.
  EXPECT_TRUE(fx.starts("m").empty());
  EXPECT_EQ(fx.host->registry().spawn_registered_child({}, nullptr, json::object()).error().message, kSpawnRefused);
}

TEST_F(ServerStart, CancellingAWatchedStartDuringLoadEndsItQuicklyAndStopsTheChild) {
  // A stalled child never becomes ready, so only the cancel can end this start early.
  fx.answer_model("slow", {{"mode", "stall"}});
  auto cancel = flag();
  std::atomic<std::chrono::steady_clock::time_point> cancelled_at{std::chrono::steady_clock::now()};
  // The wait gives up after 500 sleeps of 5 ms, about 2.5 s, so the thread still cancels and can
  // be joined if no child appears.
  std::thread canceller([&] {
    // Wait for the child to exist, then cancel.
    for (int i = 0; i < 500 && fx.starts("slow").empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The time is taken before the cancel and the end before the join, so the interval covers the
    // whole reaction but not the thread's cleanup.
    cancelled_at = std::chrono::steady_clock::now();
    cancel->cancel();
  });
  auto result = start_with_cancel_watch(*fx.host, "slow", cancel, kNoContextBound, false, std::nullopt);
  const auto ended = std::chrono::steady_clock::now();
  canceller.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, kCancelled);
  // One watcher period plus one poll, with a wide margin for a loaded machine.
  EXPECT_LT(ended - cancelled_at.load(), std::chrono::seconds(1));
  for (const auto& e : fx.host->registry().entries()) EXPECT_EQ(e.child, nullptr);
  EXPECT_TRUE(fx.host->orphans.empty());
}

TEST_F(ServerStart, ALiveSessionInterruptsAWatchedStart) {
  fx.answer_model("slow", {{"mode", "stall"}});
  std::thread live([&] {
    for (int i = 0; i < 500 && fx.starts("slow").empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    fx.host->live = 1;
  });
  auto result = start_with_cancel_watch(*fx.host, "slow", flag(), kNoContextBound, false, std::nullopt);
  live.join();
  ASSERT_FALSE(result);
  // Either message counts as an interruption; the test does not fix which one is reported.
  EXPECT_TRUE(result.error().message == kCancelled || result.error().message == kYieldingToLive)
      << result.error().message;
  EXPECT_TRUE(fx.host->orphans.empty());
}

TEST_F(ServerStart, ShutdownStopsRunningServersAndALostServerFailsItsChecks) {
  fx.answer_model("m");
  auto started = start_server(*fx.host, "m", flag(), kNoContextBound, true, false);
  ASSERT_TRUE(started) << started.error().message;
  auto lost = std::make_shared<std::atomic<bool>>(false);
  auto guard = endpoint_guard(*started, lost);
  EXPECT_TRUE(guard(started->base_address() + "/v1"));
  EXPECT_FALSE(lost->load());
  // The address must match exactly: one trailing slash makes it a different endpoint and marks the
  // server lost.
  EXPECT_FALSE(guard(started->base_address() + "/v1/"));
  EXPECT_TRUE(lost->load());
  // Cleared by hand, so that the true value seen after the shutdown comes from the dead server and
  // not from the mismatch above.
  lost->store(false);

  const pid_t pid = started->pid();
  fx.host->registry().shutdown_all();
  EXPECT_TRUE(reaped(pid));
  ASSERT_TRUE(started->child()->exit);
  EXPECT_EQ(started->child()->exit->signal, SIGKILL);
  EXPECT_FALSE(ensure_server_alive(*started));
  EXPECT_FALSE(guard(started->base_address() + "/v1"));
  EXPECT_TRUE(lost->load());
  fx.host->registry().shutdown_all();  // twice stops nothing
  EXPECT_TRUE(fx.host->registry().is_shutting_down());
}

// The speech server takes half the processors while one runs.
TEST_F(ServerStart, AServerCountsAsTheLanguageModelAtWorkFromItsSpawnToItsStop) {
  fx.answer_model("m");
  // The query takes no host or registry, so its answer is program-wide. It must be false here, or
  // the later checks would prove nothing.
  EXPECT_FALSE(local_ai_runtime::language_server_running());
  auto started = start_server(*fx.host, "m", flag(), kNoContextBound, true, false);
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_TRUE(local_ai_runtime::language_server_running());
  // Stopped through the registry while the handle is still held, whereas the block below covers a
  // stop by dropping the handle.
  fx.host->registry().stop_server(*started->child());
  EXPECT_FALSE(local_ai_runtime::language_server_running());
  {
    auto again = start_server(*fx.host, "m", flag(), kNoContextBound, true, false);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_TRUE(local_ai_runtime::language_server_running());
  }
  EXPECT_FALSE(local_ai_runtime::language_server_running()) << "dropping the server stops it";
}

TEST_F(ServerStart, TheRestartClosureStartsANewServerOnce) {
  fx.answer_model("m");
  // The host is passed as the pointer itself, not dereferenced as for start_server, because the
  // restart closure needs it again after this call.
  auto first = await_runtime_ready_for_answer(fx.host, "m", flag());
  ASSERT_TRUE(first) << first.error().message;
  auto second = first->restart();
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_NE(second->port(), first->server.port());
  EXPECT_NE(second->access_key(), first->server.access_key());
  // The closure is spent after one successful restart, so a second call yields an error and no
  // third server.
  auto third = first->restart();
  ASSERT_FALSE(third);

  std::optional<LocalRuntimeServer> none;
  EXPECT_EQ(require_running_server(none).error().message, kCouldNotStart);
}

// The context is the bound raised to at least 512, then cut to the smaller of model and candidate.
// A bound of 100 gives 512, or 300 with a candidate of 300, or 256 with a model of 256. Without a
// bound, 8192 against 16384 gives 8192.
TEST(ServerArguments, ContextIsAtLeast512UnlessTheModelOrCandidateIsSmaller) {
  ServedModel m;
  m.context_tokens = 8192;
  EXPECT_EQ(attempt_context(m, {"c", {}, 16384}, 100), 512u);
  EXPECT_EQ(attempt_context(m, {"c", {}, 16384}, kNoContextBound), 8192u);
  EXPECT_EQ(attempt_context(m, {"c", {}, 300}, 100), 300u);
  m.context_tokens = 256;
  EXPECT_EQ(attempt_context(m, {"c", {}, 16384}, 100), 256u);
  EXPECT_EQ(backend_label("PLATFORM-DEFAULT"), "platform-default");
  EXPECT_EQ(backend_label("CPU"), "cpu");
}

}  // namespace
}  // namespace ask_ai_runtime

namespace ask_ai_runtime {
namespace {

TEST(ServerStartJournal, AFallbackStartJournalsItsAttemptsWholeAndTheStopOfItsChild) {
  llama_fixture::LlamaServerFixture fx;
  runtime_journal::ScopedCapture capture;
  fx.answer_model("gemma-4-e4b", {{"exit_starts", 1}});
  fx.host->candidates = {{"Vulkan0", {}, 16384}, {"CPU", {}, 4096}};
  {
    // The block drops the server before the journal is read, so the stop of the second child is
    // among the captured events.
    auto started = start_server(*fx.host, "gemma-4-e4b", flag(), kNoContextBound, true, false,
                                json{{"operation_id", "1b4e28ba-2fa1-41d2-883f-0016d3cca427"}});
    ASSERT_TRUE(started) << started.error().message;
  }
  auto& sink = capture.sink();
  const auto failed = sink.events_named("runtime_start_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].fields["exit_code"], 3);
  EXPECT_EQ(failed[0].fields["reason_code"], "model_load_failed");
  EXPECT_EQ(failed[0].fields["child_exited"], true);
  EXPECT_EQ(failed[0].fields["operation_id"], "1b4e28ba-2fa1-41d2-883f-0016d3cca427");
  const auto fallback = sink.events_named("runtime_backend_fallback");
  ASSERT_EQ(fallback.size(), 1u);
  // The journal carries the lower-case label of the candidate "CPU", while the server's
  // runtime_fields keep the candidate's own spelling.
  EXPECT_EQ(fallback[0].fields["backend"], "cpu");
  EXPECT_EQ(fallback[0].fields["reason_code"], "model_load_failed");
  // The failed attempt's span carries the class and exit code; the span of the start's success hangs
  // below the caller's fields.
  int failed_spans = 0;
  // Spans of other stages, and those without an error class such as the successful one, are
  // skipped. Exactly one failed attempt must remain.
  for (const auto& e : sink.events_named("stage_end")) {
    if (e.fields.value("stage", "") != "model_runtime" || !e.fields.contains("error_class")) continue;
    ++failed_spans;
    EXPECT_EQ(e.fields["error_class"], "model_load_failed");
    EXPECT_EQ(e.fields["exit_code"], 3);
    EXPECT_TRUE(e.fields.contains("reason_code"));
    EXPECT_NE(e.fields["outcome"], "success");
  }
  EXPECT_EQ(failed_spans, 1);
  const auto exits = sink.events_named("child_exit");
  // The first exit is the child that failed to load, the second the one stopped by the drop. A
  // child ended by a signal has a null exit code.
  ASSERT_EQ(exits.size(), 2u);
  EXPECT_EQ(exits[1].fields["signal"], 9);
  EXPECT_EQ(exits[1].fields["exit_code"], nullptr);
  EXPECT_EQ(exits[1].fields["reason_code"], "stop");
  // Each field is put to the journal's own rules, so a field those rules would reject fails here
  // by name.
  for (const char* event : {"runtime_resources_verified", "runtime_spawn_requested", "child_spawn", "runtime_ready",
                            "runtime_start_failed", "runtime_stop_requested", "child_exit", "runtime_backend_fallback"}) {
    const auto entries = sink.events_named(event);
    // Without this check, an event that was never written would pass, as the loop below would have
    // nothing to examine.
    ASSERT_FALSE(entries.empty()) << event;
    for (const auto& e : entries)
      for (const auto& [key, value] : e.fields.items())
        EXPECT_TRUE(runtime_journal::field_admitted(e.module, e.event, key, value, false) &&
                    runtime_journal::field_value_valid(key, value))
            << event << " drops " << key << "=" << value.dump();
  }
}

}  // namespace
}  // namespace ask_ai_runtime
