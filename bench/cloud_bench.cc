// Cloud requests and the question's excerpts, each beside its baseline in the same run:
// - 1,000 sequential chat calls through send_request to a loopback service, against the curl
//   command making the same 1,000 calls in one process with a new connection each (target: our
//   rate at least 0.7 times curl's, ratio_vs_curl >= 0.7);
// - the excerpt choice of a question over 3,000 transcript segments (target: under 20 ms), beside
//   the bare lower-casing and substring count of the same segments;
// - one conversation turn with 24 messages of history against a loopback service that answers at
//   once (target: the turn's own work under 50 ms), beside the bare chat call of the same size.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "bench_support.h"
#include "cloud_ai/commands.h"
#include "cloud_ai/config.h"
#include "cloud_ai/conversations.h"
#include "cloud_ai/keys.h"
#include "cloud_ai/send.h"
#include "cloud_ai/tables.h"
#include "cloud_ai/turn.h"
#include "cloud_index/store.h"
#include "redaction/plan.h"
#include "storage/schema.h"
#include "workspace_database/record_store.h"
#include "core/unicode.h"
#include "core/uuid.h"
#include "testing/loopback_server.h"
#include "testing/temp_dir.h"

namespace {

// Both sides make this many calls, so the two rates divide the same count by their own times.
constexpr int kCalls = 1000;
constexpr const char* kReply = R"({"id":"chatcmpl-1","choices":[{"message":{"content":"OK"}}]})";

// The base ends in /v1 while the server's route is /v1/chat/completions, so send_request adds the
// rest of the path itself. The conversation benchmark reuses this input for its bare call.
cloud_ai::SendInput chat_input(const std::string& base) {
  return cloud_ai::SendInput{.protocol = "openai-chat",
                             .base_url = base,
                             .key = "sk-bench",
                             .model = "m",
                             .system_prompt = {},
                             .messages = {{{"role", "user"}, {"content", "Reply with the single word OK."}}},
                             .max_tokens = 8};
}

// Times our calls inside the loop, then runs curl once after it against the same server. Since
// ours_ms is overwritten by each pass and compared with that single curl run, the benchmark is
// registered for one iteration.
void BM_SequentialChatCalls(benchmark::State& state) {
  vtest::LoopbackServer server;
  server.reply("POST", "/v1/chat/completions", {200, kReply, "application/json"});
  const cloud_ai::SendInput in = chat_input(server.url("/v1"));
  double ours_ms = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    // A failed call aborts the program, so the time can only come from 1,000 successful calls.
    for (int i = 0; i < kCalls; ++i) bench::check(cloud_ai::send_request(in), "chat call");
    ours_ms = bench::ms_since(t0);
  }
  vtest::TempDir dir;
  const std::string config = (dir.path() / "calls.curlrc").string();
  {
    // The enclosing block closes this stream before curl starts. Without that, the tail of the
    // file could still sit in the stream's buffer when curl reads it.
    std::ofstream out(config);
    // The message and the token limit match chat_input, so both sides ask for the same thing.
    const std::string body = core::json::write_compact(
        cloud_ai::Value{{"model", "m"}, {"messages", cloud_ai::Value::array({in.messages[0]})}, {"max_tokens", 8}, {"temperature", 0}});
    // One section for each transfer. curl forgets a transfer's own options at "next", so the
    // address, headers, body and output are written again each time.
    for (int i = 0; i < kCalls; ++i) {
      out << "url = \"" << server.url("/v1/chat/completions") << "\"\n"
          << "header = \"Content-Type: application/json\"\nheader = \"Authorization: Bearer sk-bench\"\n"
          << "header = \"Connection: close\"\ndata = " << core::json::quote(body) << "\noutput = \"/dev/null\"\n";
      // "next" separates transfers: 1,000 calls need 999 of them, and one after the last would
      // open a transfer with no address.
      if (i + 1 < kCalls) out << "next\n";
    }
  }
  const std::string command = "/usr/bin/curl -s -f -K '" + config + "'";
  // Writing the config file is left out of curl's time, while starting the shell and curl and
  // reading that file are counted.
  const auto t0 = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) bench::die("curl failed");
  const double curl_ms = bench::ms_since(t0);
  // Milliseconds become seconds first: 1,000 calls in 500 ms give 1000 / 0.5 = 2,000 calls a
  // second.
  state.counters["ours_calls_per_s"] = kCalls / (ours_ms / 1000);
  state.counters["curl_calls_per_s"] = kCalls / (curl_ms / 1000);
  // With equal call counts, the ratio of the rates is the inverse ratio of the times. If curl
  // takes 1,000 ms and we take 800 ms, the result is 1.25, and above 1 we are faster.
  state.counters["ratio_vs_curl"] = curl_ms / ours_ms;
}
BENCHMARK(BM_SequentialChatCalls)->Unit(benchmark::kMillisecond)->Iterations(1);

// Builds a transcript with alternating speakers and a segment every 4.5 s, so segment 100 starts
// at 450 s. Only indexes divisible by 50, zero included, mention marketing: 60 segments of 3,000,
// or 8 of 400.
std::vector<cloud_ai::Value> segments_of(int n) {
  std::vector<cloud_ai::Value> segments;
  for (int i = 0; i < n; ++i)
    segments.push_back({{"id", i}, {"start", i * 4.5}, {"speaker", i % 2 ? "SPEAKER_01" : "SPEAKER_00"},
                        {"text", fmt::format("segment {} talks about the launch plan, hiring and the {} budget", i,
                                             i % 50 == 0 ? "marketing" : "hardware")}});
  return segments;
}

// The framework's loop gives the reported time, while the counters come from separate medians of
// 15 runs, taken the same way for the choice and for the scan.
void BM_ExcerptChoice(benchmark::State& state) {
  const auto segments = segments_of(3000);
  const cloud_ai::Value names = {{"SPEAKER_00", "Alice"}, {"SPEAKER_01", "Bob"}};
  const std::string question = "What did we decide about the marketing budget?";
  for (auto _ : state) benchmark::DoNotOptimize(cloud_ai::select_conversation_excerpts(segments, names, question));
  const double ours = bench::median_ms(15, [&] {
    benchmark::DoNotOptimize(cloud_ai::select_conversation_excerpts(segments, names, question));
  });
  // The least work a word search could do: lower-case each text and look for one word. The hits
  // are summed and kept so the optimiser can't drop the scan.
  const double scan = bench::median_ms(15, [&] {
    size_t hits = 0;
    for (const auto& s : segments)
      hits += core::unicode::to_lower(core::json::member_text(s, "text")).find("marketing") != std::string::npos;
    benchmark::DoNotOptimize(hits);
  });
  bench::report_ms(state, ours, "lowercase_scan_ms", scan, "ratio_vs_scan", 20);
}
BENCHMARK(BM_ExcerptChoice)->Unit(benchmark::kMillisecond);

// Runs a command through the program's own handler and returns its reply, from which later steps
// take the ids they need. A failure aborts, so callers can index the reply directly.
cloud_ai::Value bench_command(workspace_database::WorkspaceWriter& writer, std::string_view method, std::string_view path,
                              const cloud_ai::Value& body) {
  auto r = cloud_ai::handle_cloud_command(writer, path, method, body, "");
  bench::check(r, "cloud command");
  return *r;
}

void BM_ConversationTurn(benchmark::State& state) {
  vtest::TempDir dir;
  vtest::LoopbackServer server;
  server.reply("POST", "/v1/chat/completions", {200, kReply, "application/json"});
  // Installed before the connection command below, which hands over an API key, and taken out
  // again at the end of the benchmark.
  cloud_ai::set_secret_store(std::make_shared<secret_store::MemoryStore>());
  auto conn = storage::Connection::open((dir.path() / "voice.sqlite3").string());
  bench::check(conn, "open");
  bench::check(storage::ensure_core_schema(*conn), "schema");
  bench::check(cloud_ai::create_tables(*conn), "cloud tables");
  bench::check(cloud_index::create_tables(*conn), "index tables");  // a turn reads the memo's index choice
  bench::check(redaction::create_plan_table(*conn), "plan table");
  // The writer takes over the connection, so `conn` must not be used after this line. Tables are
  // therefore created before it, and later direct access goes through lock_writer.
  workspace_database::WorkspaceWriter writer(std::move(*conn), false);
  const cloud_ai::Value c = bench_command(writer, "POST", "cloud/connections",
                                          {{"name", "Bench"}, {"protocol", "openai-chat"}, {"base_url", server.url("/v1")},
                                           {"api_key", "sk-bench"}});
  const std::string model = bench_command(writer, "POST", "cloud/models",
                                          {{"connection_id", c["connections"][0]["id"]}, {"name", "M"}, {"model_id", "m"},
                                           {"capabilities", cloud_ai::Value::array({"chat"})}})["models"][0]["id"];
  {
    // The block keeps the lock only for these direct writes and releases it before the writer is
    // passed to the next command.
    auto g = workspace_database::lock_writer(writer);
    auto config = cloud_ai::load_cloud_config(g.guard.connection());
    bench::check(config, "config");
    (*config)["models"][0]["verified"]["chat"] = {{"state", "verified"}};
    // The chat capability is marked verified directly in the stored configuration, with no trial
    // request to the service.
    bench::check(cloud_ai::save_cloud_config(g.guard.connection(), *config), "config save");
    cloud_ai::Value segments = cloud_ai::Value::array();
    for (auto& s : segments_of(400)) segments.push_back(std::move(s));
    // The conversation command below refers to this memo by its id "m", so the record is saved
    // first.
    bench::check(workspace_database::save_record(g.guard.connection(), "memo",
                                                 {{"id", "m"}, {"title", "Bench"}, {"segments", segments}, {"revision", 1}}),
                 "memo");
  }
  const std::string conversation = bench_command(writer, "POST", "cloud/conversations", {{"memo_id", "m"}})["conversation"]["id"];
  const cloud_ai::Value d = bench_command(writer, "PUT", "cloud/conversations/" + conversation + "/selection",
                                          {{"mode", "cloud"}, {"model_id", model}})["resolved"]["destination"];
  // The ids and revisions are copied from the destination the selection just resolved to, so the
  // submission names exactly the stored connection and model.
  const cloud_ai::Value submission{{"mode", "manual"}, {"connection_id", d["connection_id"]},
                                   {"connection_revision", d["connection_revision"]},
                                   {"internal_model_id", d["internal_model_id"]}, {"model_revision", d["model_revision"]}};
  cloud_ai::CloudApp app;
  app.writer = &writer;
  std::atomic<int32_t> cancel{0};
  // Each call submits under a fresh UUID and adds to the same conversation. `cancel` stays 0
  // throughout, so no turn is asked to stop.
  auto turn = [&] {
    bench::check(cloud_ai::submit_run(app, conversation, "What did we decide about the marketing budget?",
                                      core::new_uuid_v4(), cancel, submission, cloud_ai::Value::object()),
                 "turn");
  };
  for (int i = 0; i < 12; ++i) turn();  // 24 messages of history from here on
  for (auto _ : state) turn();
  const double ours = bench::median_ms(15, turn);
  cloud_ai::SendInput bare = chat_input(server.url("/v1"));
  bare.messages.assign(25, bare.messages[0]);
  const double call = bench::median_ms(15, [&] { bench::check(cloud_ai::send_request(bare), "bare call"); });
  // The counters hold the whole turn, the service's answer included, beside the bare call. The
  // turn's own work is roughly the difference: 12 ms against 2 ms leaves about 10 ms.
  bench::report_ms(state, ours, "bare_call_ms", call, "ratio_vs_bare_call", 50);
  cloud_ai::set_secret_store(nullptr);
}
BENCHMARK(BM_ConversationTurn)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
