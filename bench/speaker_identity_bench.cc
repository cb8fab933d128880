// Speaker identities: recognising 8 recording speakers among 100 enrolled people with 10 sealed
// voiceprints of 192 values each, decryption included (target under 50 ms and at most 1.5x a bare
// decrypt loop over the same blobs); and the listening previews of a 2-hour recording with 3,000
// turns and 6 speakers from its cached plan (target under 150 ms), beside cutting the same clips
// alone.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include "bench_support.h"
#include "core/digest.h"
#include "core/time.h"
#include "pipeline/audio_measure.h"
#include "pipeline/normalize_stage.h"
#include "speaker_identity/speaker_store.h"
#include "speaker_identity/voiceprint_cipher.h"
#include "speaker_identity/voiceprint_matching.h"
#include "speaker_previews/listening_plan.h"
#include "speaker_previews/speaker_previews.h"
#include "workspace/workspace_state.h"
#include "workspace_database/record_store.h"

namespace {

namespace si = speaker_identity;
namespace sp = speaker_previews;
using core::json::Value;

// Normally distributed components divided by their length give a direction with no preferred axis.
// Independent draws in 192 dimensions are nearly perpendicular (their cosine is typically around
// 1/sqrt(192), about 0.07), so the enrolled people stay well apart.
std::vector<float> random_unit(std::mt19937& rng, size_t dim = 192) {
  std::normal_distribution<float> d;
  std::vector<float> v(dim);
  float n = 0;
  for (float& x : v) {
    x = d(rng);
    n += x * x;
  }
  for (float& x : v) x /= std::sqrt(n);
  return v;
}

// One enrolled database serves both the matcher and its baseline, so they read the same rows under
// the same key. `dir` is declared before `conn` because members are destroyed in reverse order:
// the connection goes first, then the folder holding its file.
struct EnrolledDb {
  bench::TempFolder dir{"vesperlyn-bench-speakers"};
  storage::Connection conn;
  si::VoiceprintKey key{};
  std::vector<si::RecordingSpeakerEmbedding> recording;

  EnrolledDb() {
    auto c = storage::Connection::open((dir.path() / "voice.sqlite3").string());
    bench::check(c, "open");
    conn = std::move(*c);
    bench::check(si::ensure_speaker_schema(conn), "schema");
    // The cast keeps the low eight bits, so i = 20 gives 265 and is stored as 9. The pattern is
    // fixed, and sealing, matching and the baseline must all use this same key.
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 13 + 5);
    std::mt19937 rng(7);
    // One transaction spans all the inserts; outside one, SQLite would commit each INSERT on its
    // own.
    bench::check(conn.exec("BEGIN"), "begin");
    std::vector<std::vector<float>> people;
    for (int p = 0; p < 100; ++p) {
      auto s = si::create_speaker(conn, "Person " + std::to_string(p), true, core::now_rfc3339());
      bench::check(s, "speaker");
      people.push_back(random_unit(rng));
      for (int v = 0; v < 10; ++v) {
        auto values = people.back();
        // Noise of 0.02 on each of 192 components has a length of about 0.02 * sqrt(192) = 0.28,
        // so a voiceprint keeps a cosine of about 0.96 with its person. The result is not scaled
        // back to unit length.
        for (float& x : values) x += 0.02f * std::normal_distribution<float>()(rng);
        auto id = si::store_voiceprint(conn, key, s->id, "m", {"SPEAKER_00", values, 8}, core::now_rfc3339());
        bench::check(id, "voiceprint");
        // With no column list the values go in by position, so their number and order must follow
        // the table's columns.
        auto st = conn.prepare("INSERT INTO explicit_voiceprints VALUES(?1,'r','{}','t','q')");
        bench::check(st, "prepare");
        bench::check(st->bind_text(1, *id), "bind");
        bench::check(st->execute(), "explicit");
      }
    }
    bench::check(conn.exec("COMMIT"), "commit");
    // Takes people 0, 11, 22 and so on up to 77, with their vectors as drawn, before the
    // voiceprint noise. The index must stay below the 100 enrolled.
    for (int r = 0; r < 8; ++r) recording.push_back({"SPEAKER_0" + std::to_string(r), people[size_t(r) * 11], 30});
  }

  // The baseline: the same blobs read and opened, nothing else.
  size_t decrypt_all() {
    auto st = conn.prepare_cached("SELECT embedding FROM voiceprints");
    bench::check(st, "select");
    size_t values = 0;
    // Built once outside the loop, so its setup is not paid again for each blob.
    si::VoiceprintOpener opener(key);
    while (*st->step()) values += opener.open(st->blob(0))->size();
    return values;
  }
};

void BM_MatchSpeakersAmongEnrolledPeople(benchmark::State& state) {
  EnrolledDb db;
  for (auto _ : state) {
    // Checked here because the median runs below discard their results.
    auto m = si::match_speakers_to_voiceprints(db.conn, db.key, db.recording);
    bench::check(m, "match");
    benchmark::DoNotOptimize(m);
  }
  const double ours = bench::median_ms(15, [&] { (void)si::match_speakers_to_voiceprints(db.conn, db.key, db.recording); });
  const double baseline = bench::median_ms(15, [&] { benchmark::DoNotOptimize(db.decrypt_all()); });
  bench::report_ms(state, ours, "decrypt_loop_ms", baseline, "ratio", 50);
}
BENCHMARK(BM_MatchSpeakersAmongEnrolledPeople)->Unit(benchmark::kMillisecond);

void write_long_wav(const std::filesystem::path& path, uint64_t samples) {
  std::vector<int16_t> second(16000);
  // The tone is about 127 Hz. One second of it is repeated throughout, and its phase jumps at each
  // join because 800 radians is not a whole number of turns.
  for (size_t i = 0; i < second.size(); ++i) second[i] = static_cast<int16_t>(8000 * std::sin(i * 0.05));
  const std::string header = sp::wav_bytes({}).substr(0, 44);
  std::string h = header;
  const uint32_t data = static_cast<uint32_t>(samples * 2);
  // Patches the two little-endian sizes in an empty clip's header: the data bytes at offset 40 and
  // the RIFF size, 36 more, at offset 4. Two hours give 230,400,000 data bytes, written 00 A0 BB
  // 0D. The 32-bit sizes limit how long a file this can describe.
  for (int i = 0; i < 4; ++i) h[40 + i] = static_cast<char>(data >> (8 * i));
  for (int i = 0; i < 4; ++i) h[4 + i] = static_cast<char>((36 + data) >> (8 * i));
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) bench::die("wav");
  std::fwrite(h.data(), 1, h.size(), f);
  // Writing second by second keeps only 16,000 samples in memory. The last write is cut to what
  // remains: 20,000 samples would go out as 16,000 and then 4,000.
  for (uint64_t done = 0; done < samples; done += second.size())
    std::fwrite(second.data(), 2, std::min<uint64_t>(second.size(), samples - done), f);
  std::fclose(f);
}

void BM_ListeningPreviewsFromACachedPlan(benchmark::State& state) {
  bench::TempFolder dir{"vesperlyn-bench-previews"};
  auto opened = workspace::Workspace::open(dir.path());
  if (!opened) bench::die(opened.error().message());
  workspace::WorkspaceState ws(std::move(*opened));
  {
    auto g = workspace_database::lock_writer_checked(ws.writer());
    bench::check(si::ensure_speaker_schema(g->connection()), "schema");
  }
  const std::string id = "55555555-5555-4555-8555-555555555555";
  const auto folder = dir.path() / "uploads" / id;
  std::filesystem::create_directories(folder);
  constexpr uint64_t kSamples = 2ull * 3600 * 16000;
  write_long_wav(folder / "normalized.wav", kSamples);
  // Turns start every 2.4 s and last 2.2 s, leaving 0.2 s gaps. The last ends at 2999 * 2.4 + 2.2
  // = 7199.8 s, just inside the 7200 s file, and the rotation gives each speaker 500 turns.
  Value turns = Value::array();
  for (int i = 0; i < 3000; ++i)
    turns.push_back(Value{{"start", i * 2.4}, {"end", i * 2.4 + 2.2}, {"speaker", "SPEAKER_0" + std::to_string(i % 6)}});
  {
    // Hashed from the file just written, so the memo's checksum matches its audio, and before the
    // writer lock is taken, so the lock is not held while the whole file is read.
    auto hash = core::sha256_file_hex(folder / "normalized.wav");
    bench::check(hash, "hash");
    auto g = workspace_database::lock_writer_checked(ws.writer());
    bench::check(workspace_database::save_record(
                     g->connection(), "memo",
                     Value{{"id", id}, {"title", "Long"}, {"status", "ready"}, {"revision", 1},
                           {"created_at", "2026-01-01T00:00:00+00:00"}, {"updated_at", "2026-01-01T00:00:00+00:00"},
                           {"source_kind", "local"}, {"source_path", (folder / "normalized.wav").string()},
                           {"audio_normalization", {{"normalized_sha256", *hash}}},
                           {"provenance", {{"speaker_diarization", {{"turns", turns}}}}}}),
                 "memo");
  }
  // The program's normaliser, as the shell hands it down (the cached plan's audio is already normalised).
  sp::PreviewWorkspace pw{ws.writer(), dir.path() / "uploads",
                          [](const std::filesystem::path& source, const std::filesystem::path& wav) -> core::Status {
                            pipeline::MaltorinMedia media;
                            TRY(pipeline::normalize_audio_16k(source, wav, media));
                            return {};
                          }};
  bench::check(sp::build_speaker_previews(pw, id, "bench"), "first preview");  // makes and caches the plan
  for (auto _ : state) {
    auto r = sp::build_speaker_previews(pw, id, "bench");
    bench::check(r, "preview");
    benchmark::DoNotOptimize(r);
  }
  // Planned outside the timing from the same turns and length, so the baseline measures cutting
  // alone.
  const sp::Plan plan = sp::plan_listening_clips(turns, kSamples, false, Value());
  const double ours = bench::median_ms(9, [&] { (void)sp::build_speaker_previews(pw, id, "bench"); });
  const double baseline = bench::median_ms(9, [&] {
    for (const auto& [speaker, ranges] : plan) benchmark::DoNotOptimize(sp::cut_clip(folder / "normalized.wav", ranges));
  });
  bench::report_ms(state, ours, "cut_clips_ms", baseline, "ratio", 150);
}
BENCHMARK(BM_ListeningPreviewsFromACachedPlan)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

// Stands outside the unnamed namespace because it defines the program's `main`.
BENCHMARK_MAIN();
