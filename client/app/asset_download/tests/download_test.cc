/*
 * Exercises the asset download code from choosing a source to hashing the finished file, mostly
 * against a loopback server and files in a temporary directory. The transfer tests go through
 * Attempt, which owns the state a driver would keep and lends pointers to it for one transfer; the
 * bytes on disk, the returned failure and the running digest are then compared. Other tests call
 * the registry, redirect, stall, record and source-ordering functions directly. Several of these
 * work on process-wide state: the download clock, the extra CA file, the analytics hooks, the
 * current operation record and the speed cache. Tests that replace the clock, the CA file or the
 * hooks put them back as a late step, because the objects behind them are locals.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>

#include "asset_download/driver.h"
#include "asset_download/guard.h"
#include "asset_download/jobs.h"
#include "asset_download/manifest.h"
#include "asset_download/operation.h"
#include "asset_download/range_events.h"
#include "asset_download/prepare/whisper_status.h"
#include "asset_download/sources.h"
#include "ask_ai_models/catalog.h"
#include "ask_ai_models/install_files.h"
#include "asset_download_ranges/transfer.h"
#include "asset_download_ranges/written_digest.h"
#include "core/clock.h"
#include "core/digest.h"
#include "core/journal.h"
#include "download_http/download_http.h"
#include "model_catalog/running_downloads.h"
#include "speaker_models/model_files.h"
#include "testing/loopback_server.h"
#include "testing/ranged_file.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"

namespace ad = asset_download;
using namespace std::chrono_literals;

namespace {

constexpr uint64_t MiB = 1024 * 1024;

// Replaces whatever the file held, since an output stream opened this way truncates. The stream is
// a temporary, so it is closed and flushed before the call returns and the next reader sees the
// bytes.
void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}
// A file that cannot be opened reads as an empty string, so comparing with a non-empty body also
// catches a missing file.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One transfer attempt with its driver-owned state.
struct Attempt {
  // The proxy mode here must agree with the one run() puts in the inputs.
  download_http::DownloadClientSet clients{"direct"};
  ad::Source source;
  std::filesystem::path destination;
  // Read from the download clock when the Attempt is built, as is the start time in stats, so a
  // replacement clock has to be installed before that.
  ad::MonoTime last_progress = ad::download_clock().mono_now();
  ad::SourceSpeedWindow window;
  uint32_t pass = 1;
  std::string final_host;
  std::set<std::string> contributing;
  ad::AssetProgressSink sink = [](uint64_t) {};
  ad::Cancellation cancel;
  ad::TransferStats stats = ad::new_transfer_stats(ad::download_clock().mono_now(), true);
  uint32_t failures = 0;
  // Null until follow() is called; run() then passes a null digest and the transfer goes without
  // one.
  std::unique_ptr<asset_download_ranges::WrittenDigest> digest;

  // Follows the file with a running digest from here on, as the driver does.
  asset_download_ranges::WrittenDigest& follow() {
    // The digest is bound to the path at this moment, so destination must be set first, and a
    // partial file must already be written to be counted. The returned reference lasts until
    // digest is reset or follow() is called again.
    digest = std::make_unique<asset_download_ranges::WrittenDigest>(destination);
    std::error_code ec;
    // Bytes already on disk are reported as one growth, for example 40 MiB for a resumed file; a
    // missing file counts as 0.
    digest->grown(std::filesystem::exists(destination) ? std::filesystem::file_size(destination, ec) : 0);
    return *digest;
  }

  // Returns nothing on success and the failure otherwise. The inputs mostly point into this
  // Attempt, so pass, last_progress, contributing and failures carry over from one run to the
  // next.
  std::optional<ad::TransferFailure> run(uint64_t size, std::string sha) {
    ad::TransferInputs in;
    in.clients = &clients;
    in.proxy_mode = "direct";
    in.source = &source;
    in.destination = destination;
    in.file_size = size;
    std::error_code ec;
    // The saved length is taken from disk on each run, which is what turns a second run into a
    // resume. Both calls follow links: a link to a 300 KiB file counts as 300 KiB saved, a
    // dangling one as 0.
    in.saved = std::filesystem::exists(destination) ? std::filesystem::file_size(destination, ec) : 0;
    // The last byte is inclusive: a size of 1048576 gives 1048575. The size must be at least 1,
    // because 0 would wrap round to the largest 64-bit value.
    in.last_byte = size - 1;
    in.expected_sha256 = std::move(sha);
    in.last_progress = &last_progress;
    // A copy of the time as the attempt begins, beside the pointer above, through which the time
    // can move on during the transfer.
    in.last_progress_at_start = last_progress;
    in.window = &window;
    in.pass = &pass;
    in.final_host = &final_host;
    in.contributing = &contributing;
    in.sink = &sink;
    in.cancel = &cancel;
    in.stats = &stats;
    in.consecutive_failures = &failures;
    in.digest = digest.get();
    return ad::transfer_from_source(in);
  }
};

// Gives the Range header of each recorded request that has one. Parallel ranges may be recorded in
// either order, so callers sort the result or search it.
std::vector<std::string> ranges_of(const vtest::LoopbackServer& s) {
  std::vector<std::string> out;
  for (const auto& r : s.requests())
    if (r.headers.count("Range")) out.push_back(r.headers.find("Range")->second);
  return out;
}

// The built-in registry lists each language model, projector and speech model the program
// downloads, with the sources a download of its address may switch to, in their fixed order.
TEST(SourceRegistry, BuiltInFilesHaveTheirMirrorAndHubSources) {
  // The ids are compared as a whole vector, so a missing, extra or reordered source fails the
  // case.
  struct Case {
    const char* model;
    bool projector;
    std::vector<std::string> ids;
  } cases[] = {
      {"gemma-4-e2b", false, {"modelscope", "hf-mirror", "huggingface"}},
      {"gemma-4-e2b", true, {"modelscope", "hf-mirror", "huggingface"}},
      {"qwen3.5-2b", false, {"modelscope", "hf-mirror", "huggingface"}},
      {"qwen3.5-4b", false, {"modelscope", "hf-mirror", "huggingface"}},
      {"qwen3-embedding-0.6b", false, {"maltorin", "modelscope", "hf-mirror", "huggingface"}},
      {"gemma-4-e4b", false, {"maltorin", "modelscope", "hf-mirror", "huggingface"}},
      {"gemma-4-e4b", true, {"maltorin", "modelscope", "hf-mirror", "huggingface"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.model) + (c.projector ? " projector" : ""));
    auto entry = ask_ai_models::catalog_entry(c.model);
    ASSERT_TRUE(entry) << entry.error().message;
    std::string_view file = entry->file, sha256 = entry->sha256;
    uint64_t size = entry->size_bytes;
    if (c.projector) {
      auto p = ask_ai_models::projector_spec(c.model);
      ASSERT_TRUE(p);
      file = p->file, sha256 = p->sha256, size = p->size_bytes;
    }
    // A registry entry is found only when size, digest and address all agree. If one of them
    // differed from the catalog, the answer would be the single source "configured" and the id
    // comparison below would fail.
    const auto sources = ad::source_registry_for(ask_ai_models::file_address(*entry, file), size, sha256);
    std::vector<std::string> ids;
    for (const auto& s : sources) {
      ids.push_back(s.id);
      // The hosts differ, but each address must be HTTPS and end in the same file name, so
      // switching source cannot switch to another file.
      EXPECT_TRUE(s.url.starts_with("https://") && s.url.ends_with("/" + std::string(file))) << s.url;
    }
    EXPECT_EQ(ids, c.ids);
  }
  const auto& registry = ad::builtin_registry();
  // The two speaker models join once the build knows their digests.
  EXPECT_EQ(registry.assets.size(), speaker_models::builtin_model_set().verifiable() ? 12u : 10u);
  for (const char* whisper : {"ggml-large-v3-q5_0.bin", "ggml-large-v3-turbo-q5_0.bin", "ggml-small-q5_1.bin"}) {
    // The whisper files are looked up by the end of their last source's address. The emptiness
    // check comes first because back() on an empty vector is undefined.
    const bool listed = std::any_of(registry.assets.begin(), registry.assets.end(), [&](const auto& a) {
      return !a.sources.empty() && a.sources.back().url.ends_with(std::string("/") + whisper);
    });
    EXPECT_TRUE(listed) << whisper;
  }
}

// With the mirror's base changed (the environment's override, as a person points the program at a
// mirror of their own), the registry still names the built-in mirror: a managed model's address under
// the changed base is no registry entry, so its download comes from that base alone and never moves
// to the public hubs.
TEST(SourceRegistry, AFileFromAChangedMirrorBaseComesFromThatBaseAlone) {
  // The override is a process-wide environment variable, so its removal sits in a destructor: a
  // failing ASSERT returns from the test early and would otherwise leave it set for later tests. A
  // value set before the test is not restored.
  struct Env {
    Env() { ::setenv("VESPERLYN_LOCAL_AI_MODEL_BASE_URL", "http://127.0.0.1:9/own-mirror/", 1); }
    ~Env() { ::unsetenv("VESPERLYN_LOCAL_AI_MODEL_BASE_URL"); }
  } env;
  // The text is generated while the override is in force, so the loop below shows that the changed
  // base does not find its way into the registry's addresses.
  const std::string text = ad::registry_text_for(speaker_models::builtin_model_set());
  auto registry = ad::Registry::from_json(text);
  ASSERT_TRUE(registry) << registry.error().message;
  for (const auto& a : registry->assets)
    for (const auto& s : a.sources) EXPECT_EQ(s.url.find("127.0.0.1"), std::string::npos) << s.url;
  for (const bool projector : {false, true}) {
    SCOPED_TRACE(projector ? "projector" : "weights");
    auto entry = ask_ai_models::catalog_entry(ask_ai_models::kManagedGemmaModel);
    ASSERT_TRUE(entry) << entry.error().message;
    std::string_view file = entry->file, sha256 = entry->sha256;
    uint64_t size = entry->size_bytes;
    if (projector) {
      auto p = ask_ai_models::projector_spec(ask_ai_models::kManagedGemmaModel);
      ASSERT_TRUE(p);
      file = p->file, sha256 = p->sha256, size = p->size_bytes;
    }
    const std::string configured = ask_ai_models::file_address(*entry, file);
    ASSERT_TRUE(configured.starts_with("http://127.0.0.1:9/own-mirror/")) << configured;
    // Size and digest are still those of the built-in file, and the address alone differs. That is
    // enough to miss the registry entry and get the one-element fallback.
    const auto sources = ad::source_registry_for(*registry, configured, size, sha256);
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_EQ(sources[0].id, "configured");
    EXPECT_EQ(sources[0].url, configured);
  }
}

// The speaker models are in the registry exactly when their digests are known, with the program's
// own mirror first: the address the speaker install downloads from. Where the build gives a file's
// hub location, the hubs follow in their fixed order, pinned to that location's revision.
TEST(SourceRegistry, TheSpeakerModelsAreListedOnceTheirDigestsAreKnown) {
  const speaker_models::ModelSet& builtin = speaker_models::builtin_model_set();
  // Works on a copy with made-up digests of the right length, so the outcome does not depend on
  // whether the build knows the real ones.
  speaker_models::ModelSet known = builtin;
  known.segmentation.sha256 = std::string(64, 'a');
  known.embedding.sha256 = std::string(64, 'b');
  // Any hub location from the built-in set is removed here, which leaves the mirror as the one
  // expected source of the "known" set.
  for (speaker_models::ModelFile* f : {&known.segmentation, &known.embedding}) {
    f->hub_repository.clear();
    f->hub_revision.clear();
    f->hub_file.clear();
  }
  // Only the digests are cleared and the rest stays as built in, so the missing digests alone must
  // keep the two models out.
  speaker_models::ModelSet unknown = builtin;
  unknown.segmentation.sha256.clear();
  unknown.embedding.sha256.clear();
  // Copied from the set prepared above, so it already has digests and adds just the hub locations.
  // The copy has to come after those edits.
  speaker_models::ModelSet published = known;
  published.segmentation.hub_repository = "owner-s/segmentation";
  published.segmentation.hub_revision = std::string(40, 'c');
  published.segmentation.hub_file = "onnx/model.int8.onnx";
  published.embedding.hub_repository = "owner-e/embedding";
  published.embedding.hub_revision = std::string(40, 'd');
  published.embedding.hub_file = "embedding.onnx";
  // Holds a reference to its set, so the three sets must outlive the cases array.
  struct Case {
    const char* name;
    const speaker_models::ModelSet& set;
    bool listed;
  };
  const Case cases[] = {{"digests unknown", unknown, false},
                        {"digests known", known, true},
                        {"digests and hub locations known", published, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = ad::registry_text_for(c.set);
    auto registry = ad::Registry::from_json(text);
    ASSERT_TRUE(registry) << registry.error().message;
    ASSERT_EQ(registry->assets.size(), c.listed ? 12u : 10u);
    if (!c.listed) continue;
    // Format and revision are checked in the raw JSON, the other properties in the parsed
    // registry.
    const auto document = nlohmann::json::parse(text);
    // The speaker models follow the ten other assets: index 10 is segmentation and index 11 is
    // embedding.
    for (size_t i = 0; i < 2; ++i) {
      const speaker_models::ModelFile& file = i == 0 ? c.set.segmentation : c.set.embedding;
      const auto& asset = registry->assets[10 + i];
      EXPECT_EQ(asset.size_bytes, file.bytes);
      EXPECT_EQ(asset.sha256, file.sha256);
      EXPECT_EQ(document["assets"][10 + i]["format"], "onnx");
      const std::string mirror = ad::prepare::local_ai_model_base_url(file.download_path);
      ASSERT_FALSE(asset.sources.empty());
      EXPECT_EQ(asset.sources[0].id, "maltorin");
      EXPECT_EQ(asset.sources[0].group, std::optional<std::string>("maltorin"));
      EXPECT_EQ(asset.sources[0].url, mirror);
      EXPECT_TRUE(mirror.ends_with("/" + file.name)) << mirror;
      if (file.has_hub_location()) {
        // For the segmentation file this gives "owner-s/segmentation/resolve/", then forty times
        // "c", then "/onnx/model.int8.onnx". A revision in the path pins the download to one state
        // of the repository.
        const std::string hub = file.hub_repository + "/resolve/" + file.hub_revision + "/" + file.hub_file;
        EXPECT_EQ(document["assets"][10 + i]["revision"], file.hub_revision);
        ASSERT_EQ(asset.sources.size(), 4u);
        EXPECT_EQ(asset.sources[1].id, "modelscope");
        EXPECT_EQ(asset.sources[1].group, std::optional<std::string>("modelscope"));
        EXPECT_TRUE(asset.sources[1].url.ends_with("/models/" + hub)) << asset.sources[1].url;
        EXPECT_EQ(asset.sources[2].id, "hf-mirror");
        // The hub's mirror shares the hub's group while keeping its own id. select_sources uses
        // the group to keep two sources of one group from being tried first and second when
        // another group is available.
        EXPECT_EQ(asset.sources[2].group, std::optional<std::string>("huggingface"));
        EXPECT_TRUE(asset.sources[2].url.ends_with("/" + hub)) << asset.sources[2].url;
        EXPECT_EQ(asset.sources[3].id, "huggingface");
        EXPECT_EQ(asset.sources[3].group, std::optional<std::string>("huggingface"));
        EXPECT_TRUE(asset.sources[3].url.ends_with("/" + hub)) << asset.sources[3].url;
      } else {
        ASSERT_EQ(asset.sources.size(), 1u);
      }
      // The speaker install asks for the mirror's address with the file's size and digest, and
      // gets every source of the file.
      const auto sources = ad::source_registry_for(*registry, mirror, file.bytes, file.sha256);
      ASSERT_EQ(sources.size(), asset.sources.size());
      EXPECT_EQ(sources[0].id, "maltorin");
    }
  }
}

}  // namespace

// With 40 MiB of 100 MiB saved, 60 MiB remain. The first range takes 32 MiB, bytes 41943040 to
// 75497471, and the second the last 28 MiB, up to byte 104857599.
TEST(DownloadTransfer, ResumedHundredMebibytesTakesExactlyTwoRangesWrittenInOrder) {
  vtest::TempDir dir;
  vtest::LoopbackServer server;
  auto body = vtest::patterned_body(100 * MiB);
  // Range 0 answers late, so range 1 arrives first and waits in memory.
  vtest::RangedFile file(server, "/f", body, vtest::RangeKnobs{.delay_at = 40 * MiB, .delay = 300ms});
  Attempt a;
  a.source = {"configured", server.url("/f"), std::nullopt};
  a.destination = dir.file("f.part");
  write_file(a.destination, std::string_view(*body).substr(0, 40 * MiB));
  // Must come after the partial file is written and before the run, so that the digest starts with
  // the 40 MiB already there.
  auto& digest = a.follow();
  auto failure = a.run(body->size(), core::sha256_hex(*body));
  ASSERT_FALSE(failure) << failure->message;
  // The running digest covers the saved part and the ranges as they were written.
  EXPECT_EQ(digest.finish(body->size()), core::sha256_hex(*body));
  // The two tasks send their requests in either order.
  auto ranges = ranges_of(server);
  // Sorting as text gives numeric order here because both start offsets have eight digits.
  std::sort(ranges.begin(), ranges.end());
  EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=41943040-75497471", "bytes=75497472-104857599"}));
  EXPECT_TRUE(read_file(a.destination) == *body);
  // Contributors are kept as source id with the answering host in brackets.
  EXPECT_EQ(a.contributing, (std::set<std::string>{"configured (127.0.0.1)"}));
}

// The body is exactly kLargeFileBytes long and is fetched in ranges: 32 MiB, then the remaining 18
// MiB. Answers stop at 16 MiB, so both ranges need a follow-up request, and at least three
// requests must be seen in all.
TEST(DownloadTransfer, ShortAnswersAreContinuedWithinTheirRange) {
  vtest::TempDir dir;
  vtest::LoopbackServer server;
  auto body = vtest::patterned_body(52'428'800);
  vtest::RangedFile file(server, "/f", body, vtest::RangeKnobs{.max_answer = 16 * MiB});
  Attempt a;
  a.source = {"configured", server.url("/f"), std::nullopt};
  a.destination = dir.file("f.part");
  ASSERT_FALSE(a.run(body->size(), core::sha256_hex(*body)));
  const auto r = ranges_of(server);
  ASSERT_GE(r.size(), 3u);
  // The two ranges leave in either order; the first range is asked for whole.
  EXPECT_NE(std::find(r.begin(), r.end(), "bytes=0-33554431"), r.end());
  EXPECT_TRUE(read_file(a.destination) == *body);
}

// Each case pairs a misbehaving server with the text, the reject flag and the file length that
// must result. A rejected source is one to give up on, while an answer such as 503 leaves it
// eligible for another try. None of these failures is fatal to the whole download.
TEST(DownloadTransfer, BadServersEndTheAttemptWithTheirTextAndFlags) {
  struct Case {
    const char* name;
    uint64_t size;
    uint64_t saved;
    vtest::RangeKnobs knobs;
    std::string text;
    bool reject;
    uint64_t left;  // bytes in the file afterwards
  };
  // The size decides the path taken: the 60 MiB case is above kLargeFileBytes and goes through
  // ranges, the others are fetched sequentially. A full 3 MiB body in answer to a resume is
  // refused, whereas the next test lets a 1 MiB one replace the partial file.
  const Case cases[] = {
      {"wrong total", 1 * MiB, 0, {.total_text = "999"}, "Source returned wrong byte range or size", true, 0},
      {"star total", 1 * MiB, 100, {.total_text = "*"}, "Source returned wrong byte range or size", true, 100},
      {"ranged wrong total", 60 * MiB, 0, {.total_text = "12"}, "Source returned wrong byte range or size", true, 0},
      {"full body over 2 MiB", 3 * MiB, 300 * 1024, {.ignore_range = true}, "Source returned wrong byte range or size",
       true, 300 * 1024},
      {"over-long body", 1 * MiB, 1000, {.extra_bytes = 1}, "Source exceeded requested body range", true, 1000},
      {"503", 1 * MiB, 0, {.status = 503}, "HTTP 503", false, 0},
      {"404", 1 * MiB, 0, {.status = 404}, "HTTP 404", true, 0},
  };
  for (const auto& c : cases) {
    vtest::TempDir dir;
    vtest::LoopbackServer server;
    auto body = vtest::patterned_body(c.size);
    vtest::RangedFile file(server, "/f", body, c.knobs);
    Attempt a;
    a.source = {"configured", server.url("/f"), std::nullopt};
    a.destination = dir.file("f.part");
    // With nothing saved no file is created at all, so those cases start without a destination;
    // the length check below counts a missing file as 0.
    if (c.saved) write_file(a.destination, std::string_view(*body).substr(0, c.saved));
    auto& digest = a.follow();
    auto f = a.run(c.size, core::sha256_hex(*body));
    ASSERT_TRUE(f) << c.name;
    EXPECT_EQ(f->message, c.text) << c.name;
    EXPECT_EQ(f->reject_source, c.reject) << c.name;
    EXPECT_FALSE(f->fatal) << c.name;
    std::error_code ec;
    EXPECT_EQ(std::filesystem::exists(a.destination) ? std::filesystem::file_size(a.destination, ec) : 0, c.left)
        << c.name;
    // Whatever was written and cut back again, the digest is that of what the file keeps.
    EXPECT_EQ(digest.finish(c.left), core::sha256_hex(std::string_view(*body).substr(0, c.left))) << c.name;
  }
}

// The server ignores the Range header and sends the whole 1 MiB although 300 KiB are saved. The
// body is accepted as a replacement once its digest matches, and the running digest must then
// describe the new content, not the old part followed by the new.
TEST(DownloadTransfer, SmallFullBodyReplacesThePartialAfterItsDigest) {
  vtest::TempDir dir;
  vtest::LoopbackServer server;
  auto body = vtest::patterned_body(1 * MiB);
  vtest::RangedFile file(server, "/f", body, {.ignore_range = true});
  Attempt a;
  a.source = {"configured", server.url("/f"), std::nullopt};
  a.destination = dir.file("f.part");
  write_file(a.destination, std::string_view(*body).substr(0, 300 * 1024));
  auto& digest = a.follow();
  ASSERT_FALSE(a.run(body->size(), core::sha256_hex(*body)));
  EXPECT_TRUE(read_file(a.destination) == *body);
  EXPECT_EQ(digest.finish(body->size()), core::sha256_hex(*body));
  // finish() has spent the running digest, so it is dropped and the second run goes without one.
  a.digest.reset();
  // Cuts the completed file back to a 300 KiB partial, so that the second run is a resume again
  // and takes the same replacement path.
  write_file(a.destination, std::string_view(*body).substr(0, 300 * 1024));
  auto f = a.run(body->size(), std::string(64, '0'));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->message, "Replacement full body failed SHA-256 verification");
  // A mismatch over the complete body rejects the source and also ends the download, unlike the
  // bad answers in the previous test, which are not fatal.
  EXPECT_TRUE(f->reject_source && f->fatal);
}

// Each way an attempt opens the partial file (the full-body replacement, the sequential append,
// the ranged writer) refuses a link planted there, even one swapped in after the driver looked.
TEST(DownloadTransfer, EveryOpenOfThePartialFileRefusesALink) {
  // The cases are told apart by size and server behaviour: 1 MiB with Range ignored reaches the
  // replacement, 1 MiB with ranges honoured the append, and 64 MiB the ranged writer.
  vtest::TempDir dir;
  vtest::LoopbackServer server;
  auto small = vtest::patterned_body(1 * MiB);
  auto large = vtest::patterned_body(64 * MiB);
  vtest::RangedFile small_file(server, "/small", small, {.ignore_range = true});
  vtest::RangedFile small_ranged(server, "/small-ranged", small);
  vtest::RangedFile large_file(server, "/large", large);
  const std::string precious(300 * 1024, 'p');
  struct Case {
    const char* name;
    std::string path;
    std::shared_ptr<const std::string> body;
    bool outside_exists;
  };
  const std::vector<Case> cases = {
      {"full body over the saved bytes", "/small", small, true},
      {"sequential append", "/small-ranged", small, true},
      {"sequential append through a dangling link", "/small-ranged", small, false},
      {"ranged writer", "/large", large, true},
  };
  for (const auto& c : cases) {
    const auto outside = dir.file("outside.bin");
    if (c.outside_exists) write_file(outside, precious);
    Attempt a;
    a.source = {"configured", server.url(c.path), std::nullopt};
    a.destination = dir.file("f.part");
    // The link stands where the partial file belongs. Where the outside file exists, run() sees
    // its 300 KiB through the link and asks for a resume, so the refusal has to come from the
    // opening itself.
    std::filesystem::create_symlink(outside, a.destination);
    auto f = a.run(c.body->size(), core::sha256_hex(*c.body));
    ASSERT_TRUE(f) << c.name;
    EXPECT_EQ(f->message, asset_download_ranges::kNotOurPartialFile) << c.name;
    EXPECT_TRUE(f->fatal) << c.name;
    if (c.outside_exists) {
      EXPECT_TRUE(read_file(outside) == precious) << c.name;
    } else {
      // With a dangling link the danger is creating the target, so the outside file must still be
      // absent after the attempt.
      EXPECT_FALSE(std::filesystem::exists(outside)) << c.name;
    }
    // remove() deletes the link and not what it points to, so both names are cleared before the
    // next case uses them again. Removing a name that does not exist is no error.
    std::filesystem::remove(a.destination);
    std::filesystem::remove(outside);
  }
}

// A rewound digest starts over on the file as it is then; a length the writer never reported, or
// a file shorter than reported, gives no digest (the caller then hashes the file itself).
TEST(DownloadWrittenDigest, FollowsGrowthAndRewindsAndRefusesWhatItCannotVouchFor) {
  vtest::TempDir dir;
  const auto path = dir.file("f.part");
  // Five bytes past a whole number of MiB, so the last piece hashed is a short one.
  auto body = vtest::patterned_body(3 * MiB + 5);
  const std::string_view all(*body);
  {
    asset_download_ranges::WrittenDigest digest(path);
    write_file(path, all.substr(0, 2 * MiB));
    digest.grown(2 * MiB);
    // A byte of the second MiB is rewritten, then the rest follows; the file is never shorter
    // than the writer last said, as with the transfers.
    digest.rewind(MiB);
    std::string whole(all);
    // XOR with a non-zero value is sure to change the byte, so a digest still holding the old
    // second MiB cannot match.
    whole[MiB + 7] ^= 0x5a;
    {
      // Opening for both reading and writing changes one byte in place; opening for writing alone
      // would truncate the file below the 2 MiB already reported.
      std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
      f.seekp(static_cast<std::streamoff>(MiB + 7));
      f.put(whole[MiB + 7]);
    }
    // After the rewind to 1 MiB the digest counts nothing beyond it, so the second MiB must be
    // reported again before the rest is appended.
    digest.grown(2 * MiB);
    std::ofstream(path, std::ios::binary | std::ios::app) << all.substr(2 * MiB);
    digest.grown(whole.size());
    // A length one byte off the reported one yields no digest, yet does not spend it: the next
    // call with the right length still succeeds. After that success a third call gives nothing.
    EXPECT_EQ(digest.finish(whole.size() - 1), std::nullopt);
    EXPECT_EQ(digest.finish(whole.size()), core::sha256_hex(whole));
    EXPECT_EQ(digest.finish(whole.size()), std::nullopt) << "spent";
  }
  {
    asset_download_ranges::WrittenDigest digest(path);
    // Reports ten bytes more than the file holds, so reading back falls short and no digest may be
    // given.
    digest.grown(all.size() + 10);
    EXPECT_EQ(digest.finish(all.size() + 10), std::nullopt);
  }
  {
    asset_download_ranges::WrittenDigest digest(dir.file("never-written"));
    // Zero bytes need no file: the result is the digest of empty input although the path was never
    // created.
    EXPECT_EQ(digest.finish(0), core::sha256_hex(""));
  }
}

// Buffers handed over after their write are hashed from memory and all come back; what the file
// held before the first of them (a resumed file) is read back; a rewind, a spent digest and
// release_fed give every held buffer back at once.
TEST(DownloadWrittenDigest, HashesHandedOverBuffersAndGivesEveryOneBack) {
  vtest::TempDir dir;
  const auto path = dir.file("f.part");
  auto body = vtest::patterned_body(20 * MiB + 9);
  const std::string_view all(*body);
  std::mutex mu;
  size_t returned = 0;
  // Passed to the digest by pointer, so it is declared outside the blocks and outlives the digests
  // that hold it. The count is locked here and in given_back, which lets buffers come back on
  // another thread.
  const asset_download_ranges::WrittenDigest::GiveBack back = [&](std::string&& b) {
    std::lock_guard lock(mu);
    returned += 1;
    b.clear();
  };
  auto given_back = [&] {
    std::lock_guard lock(mu);
    return returned;
  };
  {
    asset_download_ranges::WrittenDigest digest(path);
    const uint64_t resumed = MiB + 3;
    write_file(path, all.substr(0, resumed));
    // These first bytes are reported without a buffer, so they can only be hashed by reading the
    // file; the buffers that follow continue from offset 1 MiB + 3.
    digest.grown(resumed);
    size_t fed = 0;
    // Pieces are 1.5 MiB each. From 1 MiB + 3 to 20 MiB + 9 that makes 13: twelve full ones and a
    // last of 1 MiB + 6 bytes, which substr shortens by itself.
    for (uint64_t at = resumed; at < all.size(); at += 3 * MiB / 2, ++fed) {
      const auto piece = all.substr(at, 3 * MiB / 2);
      // The bytes reach the file before the buffer is handed over, so a buffer returned unused can
      // still be made good by reading the file.
      std::ofstream(path, std::ios::binary | std::ios::app) << piece;
      // More than the bound in flight when the hash lags: those come back at once.
      digest.appended(at, std::string(piece), &back);
    }
    EXPECT_EQ(digest.finish(all.size()), core::sha256_hex(all));
    // Called before counting, so that no buffer is still held when the number returned is compared
    // with the number fed.
    digest.release_fed();
    EXPECT_EQ(given_back(), fed);
  }
  {
    returned = 0;
    std::filesystem::remove(path);
    asset_download_ranges::WrittenDigest digest(path);
    write_file(path, all.substr(0, 2 * MiB));
    digest.appended(0, std::string(all.substr(0, MiB)), &back);
    digest.appended(MiB, std::string(all.substr(MiB, MiB)), &back);
    // The second MiB is cut and written again differently: nothing handed over is used.
    digest.rewind(MiB);
    // The expected content differs from the handed-over buffers in one byte of the second MiB.
    // Hashing the stale buffer instead of the file would therefore give another digest.
    std::string other(all.substr(0, 2 * MiB));
    other[MiB + 1] ^= 0x21;
    {
      std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
      f.seekp(static_cast<std::streamoff>(MiB + 1));
      f.put(other[MiB + 1]);
    }
    digest.grown(2 * MiB);
    EXPECT_EQ(digest.finish(2 * MiB), core::sha256_hex(other));
    // Spent: a late hand-over comes straight back without waiting.
    digest.appended(2 * MiB, std::string(MiB, 'x'), &back);
    digest.release_fed();
    // Two buffers from before the rewind and the late one after finish() make three.
    EXPECT_EQ(given_back(), 3u);
  }
  {
    // A buffer within the bound, at the digest's position, is hashed without reading the file
    // back: here the file never got those bytes, so only the buffer can give this digest.
    returned = 0;
    asset_download_ranges::WrittenDigest digest(dir.file("memory-only"));
    digest.appended(0, std::string(all.substr(0, MiB)), &back);
    EXPECT_EQ(digest.finish(MiB), core::sha256_hex(all.substr(0, MiB)));
    digest.release_fed();
    EXPECT_EQ(given_back(), 1u);
  }
}

TEST(DownloadHttp, RedirectsCredentialsAndSchemes) {
  vtest::TestCa ca;
  // Set before the client set is built and before the first HTTPS fetch, so that the secure
  // server's certificate can be verified.
  download_http::set_extra_ca_file(ca.ca_file().string());
  vtest::LoopbackServer plain;
  vtest::LoopbackServer secure(ca);
  plain.reply("GET", "/end", {200, "done"});
  // Builds a chain of eleven redirects, /r0 to /r1 and on to /r11. Starting at /r0 takes one hop
  // too many, while starting at /r1 takes exactly the ten allowed.
  for (int i = 0; i < 11; ++i)
    plain.reply("GET", "/r" + std::to_string(i), {302, "", "text/plain", {{"Location", "/r" + std::to_string(i + 1)}}});
  plain.reply("GET", "/r11", {200, "eleven"});
  plain.reply("GET", "/ten", {302, "", "text/plain", {{"Location", "/r2"}}});
  secure.reply("GET", "/down", {302, "", "text/plain", {{"Location", plain.url("/end")}}});
  secure.reply("GET", "/up", {200, "secure"});
  plain.reply("GET", "/up", {301, "", "text/plain", {{"Location", secure.url("/up")}}});
  plain.reply("GET", "/nolocation", {302, ""});
  plain.reply("GET", "/300", {300, "choices"});

  download_http::DownloadClientSet clients("direct");
  download_http::Pump pump;
  // Returns the failure text with status 0, or the body with the HTTP status. The pump is driven
  // for at most 400 turns of 50 ms, about 20 seconds, so an exchange that does not finish fails
  // the comparison instead of blocking the test.
  auto fetch = [&](const std::string& url) -> std::pair<std::string, long> {
    auto ex = pump.start(clients, url, std::nullopt, true);
    for (int i = 0; i < 400 && !ex->done(); ++i) pump.run(50ms);
    std::string body = ex->take_body();
    if (ex->failure()) return {*ex->failure(), 0};
    return {body, ex->head() ? ex->head()->status : 0};
  };
  EXPECT_EQ(fetch(plain.url("/r0")).first, "Download exceeded 10 redirects");
  EXPECT_EQ(fetch(plain.url("/r1")), (std::pair<std::string, long>{"eleven", 200}));  // exactly 10 hops
  // The scheme may be raised but not lowered: a redirect from HTTPS to HTTP is refused, while the
  // next line follows one from HTTP to HTTPS.
  EXPECT_EQ(fetch(secure.url("/down")).first, "Download rejected an insecure HTTPS redirect or unsupported protocol");
  EXPECT_EQ(fetch(plain.url("/up")), (std::pair<std::string, long>{"secure", 200}));
  EXPECT_EQ(fetch(plain.url("/nolocation")).first, "Download redirect is missing a valid Location");
  // A 300 answer is not followed as a redirect; it comes back to the caller with its own status.
  EXPECT_EQ(fetch(plain.url("/300")).second, 300);
  const size_t before = plain.requests().size();
  // An empty user name with a password still counts as credentials, so looking at the user name
  // alone would not be enough.
  for (const std::string url : {"ftp://127.0.0.1/x", "http://user:pw@127.0.0.1/x", "http://:pw@127.0.0.1/x"})
    EXPECT_EQ(fetch(url).first, "Download URL must be HTTP(S) without embedded credentials") << url;
  EXPECT_EQ(fetch("not a url").first, "Download URL is invalid");
  EXPECT_EQ(plain.requests().size(), before);
  // A redirect target is checked for credentials too, with a text of its own, so the rule cannot
  // be bypassed after the first address.
  EXPECT_EQ(download_http::resolve_redirect("http://a/x", "http://u:p@b/y").error().message,
            "Download redirect contains embedded credentials");
  download_http::set_extra_ca_file("");
}

TEST(DownloadHttp, TransportTextsAndTheLoopbackGuard) {
  download_http::DownloadClientSet clients("system");
  download_http::Pump pump;
  // Nothing listens on this port.
  auto ex = pump.start(clients, "http://127.0.0.1:9/x", std::nullopt, true);
  // Waits at most 200 turns of 50 ms, about 10 seconds; the assertion that follows fails if there
  // is no result by then.
  for (int i = 0; i < 200 && !ex->done(); ++i) pump.run(50ms);
  ASSERT_TRUE(ex->failure());
  // A refused connection may pass (a server starting, a network coming back): it is retried.
  EXPECT_EQ(*ex->failure(), "127.0.0.1 via system proxy: connection, DNS, TLS or proxy failure");
  // The decision rests on the text alone, so a change to the wording of the transport failure must
  // be made in is_transient_error as well. The host in front may vary. HTTP statuses are judged
  // separately, by is_retryable_status.
  EXPECT_TRUE(download_http::is_transient_error(*ex->failure()));
  EXPECT_TRUE(download_http::is_transient_error("h via system proxy: connection, DNS, TLS or proxy failure"));
  EXPECT_FALSE(download_http::is_transient_error("timeout"));
  EXPECT_FALSE(download_http::is_transient_error("HTTP 503"));
  // A peer outside 127.0.0.0/8 is refused in the test build.
  download_http::DownloadClientSet direct("direct");
  auto outside = pump.start(direct, "http://192.0.2.1:80/x", std::nullopt, true);
  for (int i = 0; i < 200 && !outside->done(); ++i) pump.run(50ms);
  ASSERT_TRUE(outside->failure());
  // Only the end of the text is compared, because it begins with the host and the proxy mode.
  EXPECT_TRUE(outside->failure()->ends_with("connection, DNS, TLS or proxy failure")) << *outside->failure();
}

TEST(DownloadGuard, CancelBeatsStallBeatsSlowerOnAManualClock) {
  core::ManualClock clock;
  // The clock is a local handed over by pointer, so the last line must take it back before the
  // test returns.
  ad::set_download_clock(&clock);
  const auto start = clock.mono_now();
  // The name registered here must equal the one given to for_kind, which is how cancelling the
  // flag reaches the guard.
  auto flag = model_catalog::register_download("guard-test");
  const auto cancel = ad::Cancellation::for_kind(ad::AssetKind::LocalModel, "guard-test");
  const std::function<bool()> slower = [] { return true; };
  // An empty function stands for having no speed comparison, so the guard must test it before
  // calling it.
  const std::function<bool()> never;
  EXPECT_EQ(ad::guard_checks(start, cancel, slower), std::string(ad::kSlowerText));
  clock.advance(179'900ms);
  // At 179.9 s without progress the transfer is not yet stalled; the limit is 180 s.
  EXPECT_EQ(ad::guard_checks(start, cancel, never), std::nullopt);
  // The tick is the time left to the stall mark, capped at 50 ms: with 100 ms left it is 50 ms,
  // and after another 80 ms it is the remaining 20 ms. A waiter therefore wakes at the mark and
  // not past it.
  EXPECT_EQ(ad::guard_tick(start), 50ms);
  clock.advance(80ms);
  EXPECT_EQ(ad::guard_tick(start), 20ms);
  clock.advance(20ms);
  // Exactly 180 s counts as stalled, and the stall is reported although the slower check would
  // fire as well.
  EXPECT_EQ(ad::guard_checks(start, cancel, slower), std::string(ad::kStalledText));
  flag->cancel();
  EXPECT_EQ(ad::guard_checks(start, cancel, slower), std::string(ad::kCancelledText));
  model_catalog::unregister_download("guard-test");
  // A ten-minute back-off 170 s after the last progress ends at the stall mark.
  const auto late = clock.mono_now() - 170s;
  // Of the ten minutes only ten seconds remain before the 180 s mark, so the wait must end there
  // with the stall text.
  auto w = ad::guarded_backoff_wait(10min, late, ad::Cancellation{});
  EXPECT_EQ(w.error(), ad::kStalledText);
  EXPECT_LT(clock.mono_now() - late, 181s);
  EXPECT_TRUE(ad::guarded_backoff_wait(0s, clock.mono_now(), ad::Cancellation::by_predicate(nullptr)).has_value());
  // Even a wait of zero length looks at cancellation, so a cancelled download does not go straight
  // into its next attempt. A null predicate, as in the line above, does not cancel.
  EXPECT_EQ(ad::guarded_backoff_wait(0s, clock.mono_now(), ad::Cancellation::by_predicate([] { return true; })).error(),
            ad::kCancelledText);
  EXPECT_EQ(ad::projector_progress_model_id("gemma-4-e2b "), "embeddinggemma-2");
  EXPECT_TRUE(ad::is_retryable_status(503));
  EXPECT_FALSE(ad::is_retryable_status(501));
  ad::set_download_clock(nullptr);
}

TEST(DownloadRangeEvents, StallClockAndRangeCounters) {
  core::ManualClock clock;
  ad::set_download_clock(&clock);
  ad::begin_asset_operation("abc");
  std::string host;
  uint32_t pass = 3, failures = 2;
  ad::Source src{"hf-mirror", "http://x/", std::nullopt};
  std::set<std::string> contributing;
  ad::AssetProgressSink sink = [](uint64_t) {};
  auto last_progress = clock.mono_now();
  // The faster source with its speed in bytes per second, then the window's length, its start time
  // and the network byte count at that start.
  ad::SourceSpeedWindow window{std::make_pair(std::string("modelscope"), 10'000'000.0), 30s, clock.mono_now(), 0};
  ad::TransferStats stats = ad::new_transfer_stats(clock.mono_now(), true);
  ad::Cancellation cancel;
  // The context points at the locals above, so handling an event changes pass, failures,
  // last_progress and contributing in place. A handler result of nothing means the transfer goes
  // on.
  ad::RangeEventContext ctx;
  ctx.final_host = &host;
  ctx.pass = &pass;
  ctx.source = &src;
  ctx.contributing = &contributing;
  ctx.sink = &sink;
  ctx.last_progress = &last_progress;
  ctx.window = &window;
  ctx.stats = &stats;
  ctx.consecutive_failures = &failures;
  ctx.cancel = &cancel;
  // Ten bytes count as saved already, so the Saved event with 10 below brings no progress and must
  // leave the stall clock alone.
  ctx.last_saved = 10;
  EXPECT_FALSE(ad::handle_range_event(ctx, ad::range_event::Response{"h", "direct override", 206}));
  EXPECT_FALSE(ad::handle_range_event(ctx, ad::range_event::Response{"h", "direct override", 206}));
  EXPECT_FALSE(ad::handle_range_event(ctx, ad::range_event::Response{"h2", "direct override", 503}));
  // Two 206 answers from one host leave one entry, and the host that answered 503 is not listed,
  // since it delivered nothing.
  EXPECT_EQ(contributing, (std::set<std::string>{"hf-mirror (h)"}));
  clock.advance(10s);
  EXPECT_FALSE(ad::handle_range_event(ctx, ad::range_event::Saved{10}));  // same count: clock not reset
  EXPECT_EQ(clock.mono_now() - last_progress, 10s);
  // With zero as its second number the event leaves pass at 3. The next one, with 1 there, sets
  // pass back to 1 and clears the failure count.
  EXPECT_FALSE(ad::handle_range_event(ctx, ad::range_event::Ranges{2, 0}));
  EXPECT_EQ(pass, 3u);
  EXPECT_FALSE(ad::handle_range_event(ctx, ad::range_event::Ranges{1, 1}));
  EXPECT_EQ(pass, 1u);
  EXPECT_EQ(failures, 0u);
  // 4.9 MB/s against a faster 10 MB/s over the 30 s window is slower; 5.0 MB/s is not.
  window.start = clock.mono_now();
  window.bytes_at_start = ad::current_network_bytes();
  // 147,000,000 bytes over 30 s is 4.9 MB/s, below half of the faster source's 10 MB/s. The
  // 3,000,000 added later make it exactly 5.0 MB/s, which no longer counts as much slower.
  ad::add_network_bytes(147'000'000, clock.mono_now());
  clock.advance(30s);
  // Progress is moved up to the present, so the 180 s to the stall are counted from here and not
  // from the start of the test.
  last_progress = clock.mono_now();
  EXPECT_TRUE(ad::source_much_slower(window));
  ad::add_network_bytes(3'000'000, clock.mono_now());
  EXPECT_FALSE(ad::source_much_slower(window));
  // Without a faster source the speed check cannot end the attempt, so the Tick at 179.9 s tests
  // the stall limit alone.
  window.faster.reset();
  window.faster.reset();
  clock.advance(179'900ms);
  EXPECT_EQ(ad::handle_range_event(ctx, ad::range_event::Tick{}), std::nullopt);
  clock.advance(100ms);
  // The source is slower too, but the stall comes first.
  window.faster = std::make_pair(std::string("modelscope"), 1e18);
  EXPECT_EQ(ad::handle_range_event(ctx, ad::range_event::Tick{})->message, ad::kStalledText);
  ad::set_download_clock(nullptr);
}

TEST(DownloadRecord, JsonFormIsByteExact) {
  ad::begin_asset_operation("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
  // The operation id is made when the operation begins, so the expected text takes it from the
  // snapshot.
  auto fresh = *ad::snapshot_asset_operation();
  // The asset is named by the first twelve digits of its digest. A new asset operation writes its
  // network counters even when they are zero, while the manifest operation below leaves them out.
  EXPECT_EQ(ad::download_attempt_text(fresh),
            R"({"operation_id":")" + *fresh.operation_id +
                R"(","phase":"","source":"","final_host":"","reason":"","route":"","asset":"sha256:0123456789ab","network_bytes":0,"network_elapsed_ms":0})");
  ad::begin_runtime_manifest_operation();
  auto manifest = *ad::snapshot_asset_operation();
  EXPECT_EQ(ad::download_attempt_text(manifest), R"({"operation_id":")" + *manifest.operation_id +
                                                     R"(","phase":"","source":"","final_host":"","reason":"","route":"","asset":"runtime_manifest"})");
  // Built by hand without an operation id, an asset or network counters, so those keys must be
  // missing from the text. The speed entry without a value likewise drops bytes_per_second instead
  // of writing null.
  ad::AssetDownloadAttempt r;
  r.phase = "retrying";
  r.stage = "backoff";
  r.attempt = 2;
  r.retry_after_seconds = 3;
  r.http_status = 503;
  r.speeds = {{"modelscope", "cached", 3}, {"huggingface", "skipped", std::nullopt}};
  r.selected_source = "modelscope";
  r.selection = "cached";
  EXPECT_EQ(ad::download_attempt_text(r),
            R"({"phase":"retrying","source":"","final_host":"","reason":"","route":"","stage":"backoff","attempt":2,"retry_after_seconds":3,"http_status":503,"speeds":[{"source":"modelscope","state":"cached","bytes_per_second":3},{"source":"huggingface","state":"skipped"}],"selected_source":"modelscope","selection":"cached"})");
  // Clears the record left by the operations above, so that the following updates start from empty
  // fields.
  ad::store_asset_operation(ad::AssetDownloadAttempt{});
  ad::update_asset_operation("s", {}, {}, 1, 1, 0, 1200ms, 503);
  // Rounded up to whole seconds: 1200 ms becomes 2, so the record never states a shorter wait than
  // the real one.
  EXPECT_EQ(ad::snapshot_asset_operation()->retry_after_seconds, 2u);
  ad::update_asset_operation("s", {}, {}, 1, 1, 0, std::nullopt, std::nullopt);
  // An update without a status clears the 503 of the previous update; it does not keep the old
  // value.
  EXPECT_FALSE(ad::snapshot_asset_operation()->http_status);
  ad::set_operation_source_speed("a", "observed", 2.5);
  ad::set_operation_source_speed("a", "observed", -4);
  EXPECT_EQ(ad::snapshot_asset_operation()->speeds.size(), 1u);
  // A second speed for the same source replaces the first entry, and a negative speed is stored as
  // 0, as the field is unsigned.
  EXPECT_EQ(ad::snapshot_asset_operation()->speeds[0].bytes_per_second, 0u);

  // The download analytics hear of a source status only when it changes, with the reason it keeps.
  std::vector<std::string> told;
  ad::DownloadAnalytics hooks;
  // The hook captures the local vector by reference, so it must be taken out again before the test
  // ends.
  hooks.record_source_status = [&](const std::string& phase, const std::string&, const std::string& reason) {
    told.push_back(phase + "|" + reason);
  };
  ad::set_download_analytics(hooks);
  const ad::Source hub{"huggingface", "https://huggingface.co/x", std::nullopt};
  ad::report_source_status("retrying", hub, "h", "HTTP 503", "direct");
  ad::report_source_status("retrying", hub, "h", "HTTP 503", "direct");
  ad::report_source_status("switching_source", hub, "h", "", "direct");
  ad::set_download_analytics({});
  // Three reports give two calls, as the repeated one is dropped. The switch was reported with an
  // empty reason and so keeps the earlier "HTTP 503".
  EXPECT_EQ(told, (std::vector<std::string>{"retrying|HTTP 503", "switching_source|HTTP 503"}));
}

TEST(DownloadSources, RetryAfterAndSelection) {
  EXPECT_EQ(ad::parse_retry_after("120"), 120s);
  // Surrounding blanks and a leading plus sign are accepted.
  EXPECT_EQ(ad::parse_retry_after(" +120 "), 120s);
  // A negative number, a word, a stray control character, a date already past and a lone plus sign
  // all mean that there is no wait.
  for (const char* v : {"-5", "soon", "12\x01", "Wed, 21 Oct 2015 07:28:00 GMT", "+"})
    EXPECT_EQ(ad::parse_retry_after(v), 0ns) << v;
  EXPECT_EQ(ad::parse_retry_after(std::nullopt), 0ns);
  // A date far past what the clock can count waits as long as it can, without overflowing.
  EXPECT_EQ(ad::parse_retry_after("32221111+"), std::chrono::nanoseconds::max());
  // A signed 64-bit count of nanoseconds reaches about 292 years, so the distance to the year 9999
  // does not fit and the largest value is returned.
  EXPECT_EQ(ad::parse_retry_after("Fri, 31 Dec 9999 23:59:59 GMT"), std::chrono::nanoseconds::max());
  // The cache is shared by the whole process, so it is cleared before use and again at the end;
  // speeds left from elsewhere would change the order.
  ad::clear_source_speed_cache();
  std::vector<ad::Source> list{{"modelscope", "m", "modelscope"}, {"hf-mirror", "a", "huggingface"},
                               {"huggingface", "b", "huggingface"}};
  auto [order, speeds] = ad::select_sources(list, "system", true);
  // With nothing cached, the first source listed stays first.
  EXPECT_EQ(order[0].id, "modelscope");
  EXPECT_TRUE(speeds.empty());
  // The key joins proxy mode, id and address, here "system|hf-mirror|a". A speed measured under
  // another proxy mode or address is therefore not found.
  ad::remember_source_speed(ad::speed_key("system", "hf-mirror", "a"), 300);
  ad::remember_source_speed(ad::speed_key("system", "huggingface", "b"), 200);
  ad::remember_source_speed(ad::speed_key("system", "modelscope", "m"), 100);
  auto [order2, speeds2] = ad::select_sources(list, "system", true);
  ASSERT_EQ(order2.size(), 3u);
  // The fastest source of each group comes first, then the rest. hf-mirror leads its group with
  // 300, modelscope follows with 100, and huggingface comes last despite its 200 because it shares
  // the group of hf-mirror.
  EXPECT_EQ(order2[0].id, "hf-mirror");
  EXPECT_EQ(order2[1].id, "modelscope");
  EXPECT_EQ(order2[2].id, "huggingface");
  // An empty registry can match nothing, so the address asked for comes back as the single source.
  auto single = ad::source_registry_for(ad::Registry{}, "http://x/y", 5, "ab");
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(single[0].id, "configured");
  ad::clear_source_speed_cache();
}
