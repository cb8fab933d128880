// The live cloud session's throughput: one hour of audio (CLOUD_LIVE_BENCH_SECONDS, default
// 3600) in 100 ms chunks, fed as fast as the session takes it, streamed to the stand-in WebSocket
// speech service of the cloud speech tests on 127.0.0.1, with every permission check, run save,
// result, publication and the final proof against the saved recording included. Reported as
// times real time (target: realtime_factor >= 50).
// The file upload: a 256 MiB recording posted through the guarded reader (the send-permission
// check before every 16 KiB) to a loopback service, against curl --data-binary posting the same
// file to the same service in the same run (target: ratio_vs_curl >= 0.8).
#include <benchmark/benchmark.h>
#include <poll.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "bench_support.h"
#include "cloud_ai/config.h"
#include "cloud_ai/keys.h"
#include "cloud_ai/tables.h"
#include "cloud_speech/authorize.h"
#include "cloud_speech/file_send.h"
#include "cloud_speech/live_session.h"
#include "cloud_speech/runs.h"
#include "core/process.h"
#include "core/wav_reader.h"
#include "platform/secret-store/secret_store.h"
#include "storage/schema.h"
#include "testing/loopback_server.h"
#include "workspace_database/record_store.h"

namespace {

using core::json::Value;
using namespace std::chrono_literals;

// A 220 Hz tone with noise. The tone repeats every 2,400 samples (eleven periods), so it is read
// from a table: the audio is made inside the timed session (its receive port), and working out a
// sine for every sample cost a sixth of the session's time.
int16_t bench_sample(uint64_t i) {
  // The table is built on the first call and shared afterwards. 48,000 / 220 samples a period
  // times eleven periods is exactly 2,400, so wrapping the index leaves no jump in the tone.
  static const std::vector<double> tone = [] {
    std::vector<double> t(2400);
    for (size_t k = 0; k < t.size(); ++k) t[k] = 8000.0 * std::sin(2.0 * M_PI * 220.0 * static_cast<double>(k) / 48000.0);
    return t;
  }();
  // The noise runs from -500 to 499 and the tone stays within 8,000 either way, so the sum fits 16
  // bits. The value depends on the index alone, which makes the saved file and the live feed carry
  // the same audio.
  return static_cast<int16_t>(tone[i % tone.size()] + static_cast<double>((i * 2654435761u) % 1000) - 500.0);
}

// The saved recording, written in 100 ms pieces so an hour never sits in memory.
void write_bench_recording(const std::filesystem::path& path, uint64_t samples) {
  std::ofstream out(path, std::ios::binary);
  // An empty recording yields just the header, whose two length fields are filled in below because
  // the samples are streamed out later.
  const std::string header = core::pcm16_wav_bytes(48000, 1, std::vector<int16_t>());
  std::string h = header;
  // Two bytes a sample: an hour is 172,800,000 samples or 345,600,000 bytes, well within the
  // header's 32-bit field.
  const uint32_t data_bytes = static_cast<uint32_t>(samples * 2);
  // The RIFF length counts everything after its own first 8 bytes, so it is the rest of the header
  // plus the audio.
  const uint32_t riff = static_cast<uint32_t>(h.size() - 8 + data_bytes);
  std::memcpy(h.data() + 4, &riff, 4);
  // This relies on the data length being the last four bytes of the header, directly before the
  // samples.
  std::memcpy(h.data() + h.size() - 4, &data_bytes, 4);
  out << h;
  std::vector<int16_t> chunk;
  // 4,800 samples are 100 ms at 48 kHz. The inner bound cuts the last piece short when the total
  // isn't a multiple of that.
  for (uint64_t at = 0; at < samples; at += 4800) {
    chunk.clear();
    for (uint64_t i = at; i < std::min(samples, at + 4800); ++i) chunk.push_back(bench_sample(i));
    out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size() * 2));
  }
}

// Prepares the recording, database and key once, then for each iteration starts a speech service,
// writes a configuration pointing at it, authorises a session and times run_live_session alone.
void BM_LiveSessionHourOfAudio(benchmark::State& state) {
  const int seconds = bench::env_int("CLOUD_LIVE_BENCH_SECONDS", 3600);
  // Widened before multiplying, since a plain int would overflow from 44,740 seconds on.
  const uint64_t samples = static_cast<uint64_t>(seconds) * 48000;
  bench::TempFolder dir("vesperlyn-live-bench");
  const std::filesystem::path folder = dir.path() / "uploads" / "s1";
  std::filesystem::create_directories(folder);
  // The recording must be complete before the session runs, because the session's final proof is
  // made against it.
  write_bench_recording(folder / "recording.wav", samples);

  auto conn = storage::Connection::open((dir.path() / "voice.sqlite3").string());
  bench::check(conn, "open");
  // The journal settings a workspace opens its database with.
  bench::check(conn->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"), "pragmas");
  bench::check(storage::ensure_core_schema(*conn), "schema");
  bench::check(cloud_ai::create_tables(*conn), "cloud tables");
  bench::check(cloud_asr::open_runs_table(*conn), "runs table");
  workspace_database::WorkspaceWriter writer(std::move(*conn), false);
  cloud_ai::set_secret_store(std::make_shared<secret_store::MemoryStore>());
  // The name must equal the key_ref of the connection configured below, which is how the key is
  // found.
  bench::check(cloud_ai::store_connection_key("conn-c", "bench-key"), "key");

  for (auto _ : state) {
    core::process::SpawnOptions o;
    o.program = FAKE_LISTEN_PEER;
    o.stderr_mode = core::process::Stdio::Null;
    auto peer = core::process::Child::spawn(o);
    bench::check(peer, "peer");
    std::string line;
    // The service announces its port as a first line on its output. It is read a byte at a time so
    // nothing past the newline is taken, and the loop ends if 10 seconds pass without a byte or
    // the output closes.
    pollfd p{peer->stdout_fd(), POLLIN, 0};
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 10'000) > 0) {
      char c = 0;
      if (::read(peer->stdout_fd(), &c, 1) != 1) break;
      line += c;
    }
    // Covers a timeout or an early exit of the service, where the line is empty or something else.
    if (!line.starts_with("PORT ")) bench::die("peer port");
    {
      // The configuration is rewritten for each iteration because each new service reports its own
      // port. The lock ends with the block, before the writer is used for authorising.
      auto g = workspace_database::lock_writer(writer);
      Value config = cloud_ai::load_cloud_config(g.guard.connection()).value();
      // The port is the line without its 5-character prefix and the newline: "PORT 40123\n" has 11
      // characters, so substr(5, 5) gives "40123".
      config["connections"] = Value::array({Value{{"id", "c"}, {"revision", "cr1"}, {"key_ref", "conn-c"},
                                                  {"protocol", "deepgram"},
                                                  {"base_url", "http://127.0.0.1:" + line.substr(5, line.size() - 6)}}});
      config["models"] = Value::array({Value{{"id", "im1"}, {"connection_id", "c"}, {"revision", "mr1"},
                                             {"model_id", "nova-3"}, {"name", "Nova"},
                                             {"capabilities", Value::array({"transcription_live"})},
                                             {"verified", {{"transcription_live", {{"state", "verified"}}}}}}});
      config["selections"]["global"]["transcription_live"] = Value{{"mode", "cloud"}, {"model_id", "im1"}};
      config["authorization"]["transcription_live"] = true;
      // The authorised destination repeats the ids and revisions of the connection and model
      // above. Change one of them and the other has to follow, or the authorisation describes a
      // different destination.
      config["authorization_destinations"]["transcription_live"] =
          Value{{"connection_id", "c"}, {"model_id", "im1"}, {"connection_revision", "cr1"},
                {"provider_model_id", "nova-3"}, {"model_revision", "mr1"}};
      bench::check(cloud_ai::save_cloud_config(g.guard.connection(), config), "config");
    }
    auto record = cloud_asr::authorize_live_session(writer, Value::object(), "en");
    // Two separate outcomes are checked: an error while authorising, and a success that carries no
    // destination. Only after both may the record be dereferenced twice below.
    bench::check(record, "authorisation");
    if (!*record) bench::die("no live destination");

    // The session reaches these locals through pointers and reference captures, so they must
    // outlive run_live_session.
    cloud_asr::LiveCompletion completion;
    std::atomic<bool> cancelled{false};
    uint64_t fed = 0;
    bool stopped = false;
    size_t publications = 0;
    cloud_asr::LiveSessionInput in;
    in.writer = &writer;
    in.session_id = "s1";
    in.session_path = folder / "live-transcript.json";
    in.cancelled = &cancelled;
    in.destination = **record;
    // Stands in for the microphone: it hands out chunks until all samples are fed, then one Stop
    // command, then Empty on each later poll. An hour makes 36,000 chunks. It never waits, so the
    // session sets the pace.
    in.ports.receive = [&](cloud_asr::LiveAudioCommand& c) {
      if (fed >= samples) {
        if (stopped) return cloud_asr::LivePoll::Empty;
        stopped = true;
        c.kind = cloud_asr::LiveAudioCommand::Kind::Stop;
        return cloud_asr::LivePoll::Command;
      }
      c.kind = cloud_asr::LiveAudioCommand::Kind::Samples;
      c.samples.clear();
      // Dividing by 32,768 maps 16-bit samples to floats from -1 up to just below 1. The same
      // indexes produced the saved file, so the two match sample for sample.
      for (uint64_t i = fed; i < std::min(samples, fed + 4800); ++i) c.samples.push_back(bench_sample(i) / 32768.0f);
      fed += c.samples.size();
      return cloud_asr::LivePoll::Command;
    };
    // Publications are only counted. The empty Status means success, so the session carries on.
    in.ports.publish = [&](const Value&, std::string_view) -> core::Status {
      ++publications;
      return {};
    };
    // Both deadline ports work on the same completion and the same clock: this one starts the stop
    // deadline, and the next reports what is left of it.
    in.ports.arm_stop_deadline = [&] { cloud_asr::release_session_lock(completion, core::real_clock()); };
    in.ports.stop_deadline_remaining = [&] { return cloud_asr::stop_deadline_remaining(completion, core::real_clock()); };
    const auto t0 = std::chrono::steady_clock::now();
    // Runs on this thread until the session ends, so the counters captured by the ports can be
    // read afterwards without locking.
    const core::Status result = cloud_asr::run_live_session(in);
    const double ms = bench::ms_since(t0);
    bench::check(result, "live session");
    (void)peer->read_all(30s);
    // Manual time is given in seconds. It leaves out starting the service, the configuration and
    // the authorisation.
    state.SetIterationTime(ms / 1000.0);
    state.counters["audio_seconds"] = seconds;
    state.counters["session_ms"] = ms;
    // Audio time over wall time, both in milliseconds: 3,600 s of audio in 72,000 ms gives exactly
    // the target of 50.
    state.counters["realtime_factor"] = seconds * 1000.0 / ms;
    state.counters["target_factor"] = 50;
    state.counters["publications"] = static_cast<double>(publications);
  }
}
BENCHMARK(BM_LiveSessionHourOfAudio)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Sends one file twice in each iteration, first through post_audio_file and then through curl, to
// the same loopback server. Only the first is the benchmark's reported time; the second appears in
// the counters.
void BM_FileUpload256MiB(benchmark::State& state) {
  // Widened first, as 2,048 MiB would already overflow a 32-bit int. The default comes to
  // 268,435,456 bytes.
  const uint64_t bytes = static_cast<uint64_t>(bench::env_int("CLOUD_UPLOAD_BENCH_MIB", 256)) * 1024 * 1024;
  bench::TempFolder dir("vesperlyn-upload-bench");
  const std::filesystem::path audio = dir.path() / "send.wav";
  {
    std::ofstream out(audio, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131) & 0xFF);
    // The size is a whole number of MiB and the block is 1 MiB, so the writes end exactly on it:
    // 256 of them by default.
    for (uint64_t at = 0; at < bytes; at += block.size()) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  // The answer covers 1 s; the upload's own cost is the measure.
  Value word = Value{{"start", 0.1}, {"end", 0.4}, {"speaker", 0}, {"word", "hello"}, {"punctuated_word", "Hello"}};
  // The answer has the service's nesting of channels, alternatives and words, with one word inside
  // the 1 s duration. That duration equals the submitted_seconds given with the upload.
  Value alternative = Value{{"transcript", "Hello"}, {"words", Value::array({word})}};
  Value answer = Value{{"metadata", {{"duration", 1.0}, {"request_id", "r"}}},
                       {"results", {{"channels", Value::array({Value{{"alternatives", Value::array({alternative})}}})}}}};
  vtest::LoopbackServer server;
  server.reply("POST", "/listen", {200, answer.dump(), "application/json"});

  auto conn = storage::Connection::open((dir.path() / "voice.sqlite3").string());
  bench::check(conn, "open");
  bench::check(conn->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"), "pragmas");
  bench::check(storage::ensure_core_schema(*conn), "schema");
  bench::check(cloud_ai::create_tables(*conn), "cloud tables");
  bench::check(cloud_asr::open_runs_table(*conn), "runs table");
  workspace_database::WorkspaceWriter writer(std::move(*conn), false);
  int64_t generation = 0;
  {
    // The memo has to be saved before its lifecycle generation can be read, and both happen under
    // one lock.
    auto g = workspace_database::lock_writer(writer);
    bench::check(workspace_database::save_record(g.guard.connection(), "memo", Value{{"id", "m"}, {"title", "t"}}), "memo");
    auto gen = cloud_ai::memo_lifecycle_generation(g.guard.connection(), "m");
    bench::check(gen, "generation");
    generation = *gen;
  }
  // Written by hand rather than resolved from a stored configuration. The generation is the one
  // just read, so the destination refers to the memo as it now stands.
  Value destination = Value{{"submission", "manual"}, {"owner_kind", "memo"}, {"connection_id", "c"},
                            {"model_id", "nova-3"}, {"protocol", "deepgram"}, {"role", "transcription_file"},
                            {"connection_revision", "cr1"}, {"internal_model_id", "im1"}, {"model_revision", "mr1"},
                            {"base_url", "http://127.0.0.1:" + std::to_string(server.port())},
                            {"memo_generation", generation}};
  for (auto _ : state) {
    cloud_asr::FilePostInput in;
    in.writer = &writer;
    in.memo_id = "m";
    in.destination = destination;
    // The key travels in the input itself, so no secret store is set up here.
    in.key = "bench-key";
    in.path = audio;
    in.submitted_seconds = 1.0;
    const auto t0 = std::chrono::steady_clock::now();
    auto posted = cloud_asr::post_audio_file(in);
    const double ours_ms = bench::ms_since(t0);
    bench::check(posted, "upload");
    // -f turns an HTTP error status into a failing exit code, which the check below relies on. The
    // quotes keep the shell from splitting the path.
    const std::string command = "/usr/bin/curl -s -f -o /dev/null -H 'Content-Type: audio/wav' --data-binary @'" +
                                audio.string() + "' 'http://127.0.0.1:" + std::to_string(server.port()) + "/listen'";
    // curl's time includes starting the shell and the curl process, a fixed cost that weighs more
    // the smaller the file is.
    const auto t1 = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) bench::die("curl failed");
    const double curl_ms = bench::ms_since(t1);
    state.SetIterationTime(ours_ms / 1000.0);
    // Bytes to MiB, then over seconds: 256 MiB in 128 ms is 2,000 MiB/s.
    state.counters["ours_mib_per_s"] = static_cast<double>(bytes) / 1048576.0 / (ours_ms / 1000.0);
    state.counters["curl_mib_per_s"] = static_cast<double>(bytes) / 1048576.0 / (curl_ms / 1000.0);
    // Both sides send the same bytes, so the inverse ratio of the times is the ratio of the rates:
    // curl at 100 ms and ours at 125 ms give 0.8, just on target.
    state.counters["ratio_vs_curl"] = curl_ms / ours_ms;
    state.counters["target_ratio"] = 0.8;
  }
}
BENCHMARK(BM_FileUpload256MiB)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
