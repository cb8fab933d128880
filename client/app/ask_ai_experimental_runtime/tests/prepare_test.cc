// Preparation over a loopback mirror, the extraction's refusals and the limits of one archive.
#include "ask_ai_experimental_runtime/prepare.h"

#include <archive_entry.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "ask_ai_experimental_runtime/runtime.h"
#include "core/digest.h"
#include "local_ai_models/storage.h"
#include "local_ai_runtime/capability_gate.h"
#include "model_catalog/running_downloads.h"
#include "testing/loopback_server.h"
#include "testing/ranged_file.h"
#include "testing/temp_dir.h"
#include "testing/zip.h"

namespace ask_ai_experimental_runtime {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vtest::ZipEntry;

const std::string kServer = "#!/bin/sh\necho llama\n";

// A file that cannot be opened reads as "", so a missing file shows up as a failed comparison.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Uses lstat, so a symbolic link is reported as a link and not as the file it names.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode;
}

// Sorted because directory order is unspecified. A folder that does not exist gives an empty list,
// the same as an empty folder.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A linux-x86_64 package served by a loopback mirror, with the pinned manifest's other fields.
class Prepare : public ::testing::Test {
 protected:
  // Size and digest are computed from the served archive, so they match until a test patches the
  // package. The file name matters too: its ending decides whether the archive is read as ZIP or
  // tar.gz.
  void publish(const std::string& archive, const std::string& name = "llama-b11577-bin-linux-x64.tar.gz") {
    body = std::make_shared<const std::string>(archive);
    ranged = std::make_unique<vtest::RangedFile>(mirror, "/" + name, body);
    package = {{"platform", "linux-x86_64"},      {"backend", "cpu"},
               {"archive", mirror.url("/" + name)}, {"bytes", archive.size()},
               {"sha256", core::sha256_hex(archive)}, {"executable", "llama-b11577/llama-server"}};
  }
  // Built from the package as it is at the time of the call, so a test can change a field after
  // publish. The preference stays Auto, and engines_dir stays empty because this package is
  // downloaded.
  PrepareRequest request() const {
    PrepareRequest r;
    r.storage_root = root.path();
    r.manifest_text =
        json{{"version", "b11577"}, {"commit", "cbe28bb3c"}, {"packages", json::array({package})}}.dump();
    r.proxy_mode = "direct";
    r.progress = [this](const uint64_t&) {
      return asset_download::AssetProgressSink([this](uint64_t received) { last_progress.store(received); });
    };
    r.operation_id = "embeddinggemma-2";
    return r;
  }
  // Spelled out instead of using kRuntimeFolder and kPinFolder, so a change to either constant
  // fails these tests.
  fs::path pin_folder() const { return root.path() / "ask-ai-experimental-runtime" / "b11577-cbe28bb3c"; }
  fs::path runtime() const { return pin_folder() / "linux-x86_64-cpu"; }
  // Needs a string in "sha256"; get throws for a package patched to null there.
  fs::path archive_file() const { return pin_folder() / (package["sha256"].get<std::string>() + ".download"); }
  // Folds success and failure into one string, so a single comparison also prints the unexpected
  // message.
  std::string prepare_error() {
    auto r = prepare_runtime(request());
    return r ? std::string("prepared") : r.error().message;
  }

  vtest::TempDir root;
  // Declared before ranged, which is built on it, so ranged is destroyed first.
  vtest::LoopbackServer mirror;
  std::shared_ptr<const std::string> body;
  std::unique_ptr<vtest::RangedFile> ranged;
  json package;
  // Mutable because request() is const and its sink writes here; atomic because preparations may
  // run on two threads at once.
  mutable std::atomic<uint64_t> last_progress{0};
};

// libggml.so names libggml.so.0, which names libggml.so.0.1, the last entry of the archive. No
// link can be copied when it is met, and the first one needs the copy of the second.
TEST_F(Prepare, DownloadsInstallsAndVerifiesOnceAndLinksBecomeCopies) {
  // The links come before the files they name, and one names another link.
  publish(vtest::make_tar_gz({{"llama-b11577/", "", 0755, true},
                              {"llama-b11577/libggml.so", "", 0777, false, "libggml.so.0"},
                              {"llama-b11577/libggml.so.0", "", 0777, false, "libggml.so.0.1"},
                              {"llama-b11577/llama-server", kServer, 04777},
                              {"llama-b11577/libggml.so.0.1", "library", 0666}}));
  ASSERT_EQ(prepare_error(), "prepared");
  EXPECT_EQ(last_progress.load(), body->size());

  // Only the runtime folder is left: no archive, no staging.
  EXPECT_EQ(names_in(pin_folder()), std::vector<std::string>{"linux-x86_64-cpu"});
  const json receipt = json::parse(read_all(runtime() / "receipt.json"));
  EXPECT_EQ(read_all(runtime() / "receipt.json"), receipt.dump());  // compact, keys in order
  EXPECT_EQ(receipt["package"], package);
  ASSERT_TRUE(receipt["files"].is_array());
  // libggml.so.0 can be copied as soon as the regular files are there, libggml.so only after that
  // copy, so the links are recorded in the reverse of their archive order.
  std::vector<std::string> paths;
  for (const auto& f : receipt["files"]) paths.push_back(f.value("path", ""));
  // Archive order, then the link copies in the order they resolved.
  EXPECT_EQ(paths, (std::vector<std::string>{"llama-b11577/llama-server", "llama-b11577/libggml.so.0.1",
                                             "llama-b11577/libggml.so.0", "llama-b11577/libggml.so"}));
  for (const auto* link : {"libggml.so", "libggml.so.0"}) {
    // verify_receipt accepts regular files only, so a link left in the runtime folder would fail
    // every later verification.
    EXPECT_TRUE(S_ISREG(mode_of(runtime() / "llama-b11577" / link))) << link;
    EXPECT_EQ(read_all(runtime() / "llama-b11577" / link), "library") << link;
  }
  // Stored 04777, installed runnable but neither set-id nor writable by others.
  EXPECT_EQ(mode_of(runtime() / "llama-b11577" / "llama-server") & 07777, 0755u);
  // 0666 masked with 0755 leaves 0644. Comparing under 07777 keeps the set-id bits in view, so a
  // surviving 04000 on the server above would show.
  EXPECT_EQ(mode_of(runtime() / "llama-b11577" / "libggml.so.0.1") & 07777, 0644u);

  auto verified = verify_receipt(package, runtime(), local_ai_models::always_continue);
  ASSERT_TRUE(verified) << verified.error().message;
  EXPECT_EQ(*verified, runtime() / "llama-b11577" / "llama-server");

  // A second preparation, also two at once, finds it verified and downloads nothing.
  const uint64_t requests = ranged->requests();
  std::string first, second;
  // Each thread writes its own string, and both are read only after the join.
  std::thread other([&] { first = prepare_error(); });
  second = prepare_error();
  other.join();
  EXPECT_EQ(first, "prepared");
  EXPECT_EQ(second, "prepared");
  EXPECT_EQ(ranged->requests(), requests);
}

TEST_F(Prepare, AZipPackageInstallsAndADamagedRuntimeIsReplaced) {
  publish(vtest::make_zip({{"llama-b11577/", "", 0755, true}, {"llama-b11577/llama-server", kServer, 04777}}),
          "llama-b11577-bin-linux-x64.zip");
  // A runtime of an earlier attempt whose receipt no longer verifies.
  fs::create_directories(runtime());
  // The empty package differs from the published one, so verify_receipt refuses this receipt and
  // the preparation goes on to install.
  std::ofstream(runtime() / "receipt.json") << R"({"files":[],"package":{}})";
  // A file the archive does not contain: it would survive if the new files were merely written
  // over the old folder.
  std::ofstream(runtime() / "leftover") << "old";
  ASSERT_EQ(prepare_error(), "prepared");
  EXPECT_FALSE(fs::exists(runtime() / "leftover"));
  EXPECT_EQ(mode_of(runtime() / "llama-b11577" / "llama-server") & 07777, 0755u);
  EXPECT_TRUE(verify_receipt(package, runtime(), local_ai_models::always_continue));
}

// The archive passes the size and digest checks, since both were computed from it, and fails only
// after extraction because no entry is the package's executable.
TEST_F(Prepare, AFailedInstallationKeepsTheArchiveAndRemovesStaging) {
  publish(vtest::make_tar_gz({{"llama-b11577/other", "x", 0755}}));
  EXPECT_EQ(prepare_error(), "Experimental package lacks llama-server");
  // The verified archive stays for a retry; nothing else.
  EXPECT_EQ(names_in(pin_folder()), std::vector<std::string>{archive_file().filename().string()});
  EXPECT_EQ(read_all(archive_file()), *body);
}

// Each case breaks one field and expects the message for that field; a mirror without requests
// shows that the refusal came first.
TEST_F(Prepare, PackageFieldsAreCheckedBeforeAnyDownload) {
  publish(vtest::make_tar_gz({{"llama-b11577/llama-server", kServer, 0755}}));
  const json good = package;
  const std::vector<std::pair<json, std::string>> cases = {
      {{{"bytes", -1}}, "Missing runtime size"},
      {{{"bytes", "12"}}, "Missing runtime size"},
      {{{"archive", 3}}, "Missing runtime URL"},
      {{{"sha256", nullptr}}, "Missing runtime pin"},
  };
  // The package is restored on each pass, so the patches do not add up.
  for (const auto& [patch, text] : cases) {
    package = good;
    package.update(patch);
    EXPECT_EQ(prepare_error(), text) << patch.dump();
  }
  EXPECT_EQ(ranged->requests(), 0u);
  EXPECT_EQ(names_in(pin_folder()), std::vector<std::string>{});
}

// The program's preparation takes the pinned package's server out of the engines folder; a
// folder whose build is missing or of another source installs nothing.
TEST(PinnedPrepare, OnlyABuildOfThePinnedSourceIsInstalled) {
  vtest::TempDir root;
  // The two-argument prepare_runtime and verify_runtime_receipt take no root as a parameter; both
  // find the one set here.
  local_ai_models::set_model_storage_root(root.path());
  const auto host = host_package(pinned_manifest(), local_ai_runtime::BackendPreference::Auto);
  ASSERT_TRUE(host) << host.error().message;
  const json pinned = *host;
  // Dropping the 7 characters of "source:" leaves the integrity that engine.json must name.
  const std::string integrity = pinned["archive"].get<std::string>().substr(kLocalSourcePrefix.size());
  // Name and version are the same in each record, so only the source integrity can decide a case.
  const auto record = [](const std::string& source) {
    return json{{"name", "llama-server"}, {"version", "0.4.0-dev"}, {"sourceIntegrity", source}}.dump();
  };
  // Without engine_json no record is written. The case sets at most one of server_file and
  // server_link, as both would take the same path.
  struct Case {
    const char* name;
    std::optional<std::string> engine_json;
    bool server_file;
    bool server_link;
    std::string text;
  };
  // A missing record, a missing server and a linked server share the "not built here" message.
  // Only a readable record with another integrity gets the "pinned source" one; that case has a
  // proper server file, so the record alone is the cause.
  const std::vector<Case> cases = {
      {"nothing built", std::nullopt, false, false, "Experimental runtime is not built here; run scripts/build-engines"},
      {"another source", record("sha512-AAAA"), true, false,
       "Experimental runtime build is not of the pinned source; run scripts/build-engines"},
      {"no record", std::nullopt, true, false, "Experimental runtime is not built here; run scripts/build-engines"},
      {"record, no server", record(integrity), false, false,
       "Experimental runtime is not built here; run scripts/build-engines"},
      {"server is a link", record(integrity), false, true,
       "Experimental runtime is not built here; run scripts/build-engines"},
  };
  for (const auto& c : cases) {
    // A new folder per case, so no build file carries over to the next.
    vtest::TempDir engines;
    const fs::path build = engines.path() / "llama-server";
    fs::create_directories(build / "bin");
    if (c.engine_json) std::ofstream(build / "engine.json") << *c.engine_json;
    if (c.server_file) std::ofstream(build / "bin" / "llama-server") << kServer;
    if (c.server_link) {
      // The link's target exists and holds the right bytes, so the refusal is due to the link
      // itself and not to a dangling one.
      std::ofstream(engines.path() / "elsewhere") << kServer;
      fs::create_symlink(engines.path() / "elsewhere", build / "bin" / "llama-server");
    }
    ::setenv("VESPERLYN_ENGINE_CACHE", engines.path().c_str(), 1);
    // The variable is unset right after the call, before the assertions: a failing ASSERT leaves
    // the test at once and would otherwise leave it set for later tests.
    auto r = prepare_runtime(nullptr, "embeddinggemma-2");
    ::unsetenv("VESPERLYN_ENGINE_CACHE");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.text) << c.name;
    // The pin folder is made, and holds no staging or runtime folder afterwards.
    EXPECT_EQ(names_in(root.path() / "ask-ai-experimental-runtime" / "b11577-cbe28bb3c"), std::vector<std::string>{})
        << c.name;
  }

  // A build of the pinned source is staged, its digest taken and recorded, and verifies.
  vtest::TempDir engines;
  const fs::path build = engines.path() / "llama-server";
  fs::create_directories(build / "bin");
  std::ofstream(build / "engine.json") << record(integrity);
  std::ofstream(build / "bin" / "llama-server") << kServer;
  // Set-id and writable by others on purpose; the installed copy must come out as 0755.
  fs::permissions(build / "bin" / "llama-server", fs::perms(04777));
  ::setenv("VESPERLYN_ENGINE_CACHE", engines.path().c_str(), 1);
  auto r = prepare_runtime(nullptr, "embeddinggemma-2");
  ::unsetenv("VESPERLYN_ENGINE_CACHE");
  ASSERT_TRUE(r) << r.error().message;
  const fs::path dir = root.path() / "ask-ai-experimental-runtime" / "b11577-cbe28bb3c" / "linux-x86_64-cpu";
  EXPECT_EQ(names_in(dir.parent_path()), std::vector<std::string>{"linux-x86_64-cpu"});
  const json receipt = json::parse(read_all(dir / "receipt.json"));
  EXPECT_EQ(receipt["package"], pinned);
  // The server is taken from bin/llama-server of the build but recorded as "llama-server", the
  // path that the pinned package's "executable" names.
  EXPECT_EQ(receipt["files"], json::parse(R"([{"path":"llama-server","sha256":")" + core::sha256_hex(kServer) + R"("}])"));
  EXPECT_EQ(mode_of(dir / "llama-server") & 07777, 0755u);
  // Takes neither package nor folder from the test, so it passes only if preparation and
  // verification derive the same ones from the manifest and the storage root.
  auto verified = verify_runtime_receipt(local_ai_models::always_continue);
  ASSERT_TRUE(verified) << verified.error().message;
  EXPECT_EQ(*verified, dir / "llama-server");
}

// Archives installed straight from a file: the refusals of extraction.
class Install : public ::testing::Test {
 protected:
  // Calls install_runtime directly, so nothing is downloaded and the URL only selects the format
  // by its ending. The staging folder is created here and not removed, so a test can look into it
  // afterwards.
  std::string install(const std::string& archive, const std::string& url = "https://example.invalid/a.tar.gz") {
    const fs::path file = root.path() / "archive";
    std::ofstream(file, std::ios::binary) << archive;
    staging = root.path() / "staging-1";
    fs::create_directories(staging);
    const json package = {{"platform", "linux-x86_64"}, {"backend", "cpu"}, {"archive", url},
                          {"bytes", archive.size()},     {"sha256", core::sha256_hex(archive)},
                          {"executable", "bin/llama-server"}};
    auto r = install_runtime(operation, staging, package, file, root.path() / "runtime");
    return r ? std::string("installed") : r.error().message;
  }

  vtest::TempDir root;
  fs::path staging;
  std::string operation = "install-test";
};

TEST_F(Install, UnsafeOrUnsupportedEntriesAreRefused) {
  // Put first in most archives below, so that the entry under test causes the error and not a
  // missing server.
  const ZipEntry server{"bin/llama-server", kServer, 0755};
  struct Case {
    const char* name;
    std::string archive;
    std::string url;
    std::string error;
  };
  const std::string zip = "https://example.invalid/a.zip";
  const std::string tar = "https://example.invalid/a.tar.gz";
  // For the climbing link, "bin/../etc/passwd" would normalise to "etc/passwd" inside staging, yet
  // the ".." in its target is refused. In the ring, a waits for b and b for a, so resolving has to
  // stop once no link makes progress, with the same error as for a target that is nowhere. A link
  // in a ZIP is refused even when its target exists, while tar links become copies.
  const std::vector<Case> cases = {
      {"tar link climbing", vtest::make_tar_gz({server, {"bin/lib", "", 0777, false, "../etc/passwd"}}), tar,
       "Unsafe experimental runtime archive path"},
      {"tar link absolute", vtest::make_tar_gz({server, {"bin/lib", "", 0777, false, "/etc/passwd"}}), tar,
       "Unsafe experimental runtime archive path"},
      {"tar link never found", vtest::make_tar_gz({server, {"bin/lib", "", 0777, false, "missing.so"}}), tar,
       "Runtime link target is unavailable"},
      {"tar links in a ring", vtest::make_tar_gz({server, {"a", "", 0777, false, "b"}, {"b", "", 0777, false, "a"}}),
       tar, "Runtime link target is unavailable"},
      {"tar file climbing", vtest::make_tar_gz({{"../llama-server", kServer, 0755}}), tar,
       "Unsafe experimental runtime archive path"},
      {"tar fifo", vtest::make_tar_gz({server, {"bin/pipe", "", 0644, false, "", AE_IFIFO}}), tar,
       "Unsupported runtime archive entry"},
      {"zip link to an existing file", vtest::make_zip({server, {"bin/lib", "", 0777, false, "llama-server"}}), zip,
       "Runtime symlinks are unsupported"},
      {"zip climbing", vtest::make_zip({{"../llama-server", kServer, 0755}}), zip, "Unsafe runtime ZIP entry"},
      {"zip absolute", vtest::make_zip({{"/tmp/llama-server", kServer, 0755}}), zip, "Unsafe runtime ZIP entry"},
      {"no server", vtest::make_tar_gz({{"bin/other", kServer, 0755}}), tar, "Experimental package lacks llama-server"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(install(c.archive, c.url), c.error) << c.name;
    // In several cases the server entry comes before the refused one; still no runtime folder may
    // appear.
    EXPECT_FALSE(fs::exists(root.path() / "runtime")) << c.name;
    EXPECT_FALSE(fs::exists(root.path() / "etc")) << c.name;
    // install() uses the same staging path each time, so files of one case would otherwise still
    // be there in the next.
    fs::remove_all(staging);
  }
}

TEST_F(Install, AnUnreadableArchiveIsAnError) {
  // The wording of the error is left open; only the refusal and the missing runtime folder are
  // fixed.
  EXPECT_NE(install("plain text"), "installed");
  EXPECT_FALSE(fs::exists(root.path() / "runtime"));
}

TEST_F(Install, CancellationStopsBeforeTheNextFile) {
  // Registered under the id that install() passes on, and cancelled before the installation
  // starts, so the first entry already meets the request.
  model_catalog::register_download(operation);
  model_catalog::request_cancel(operation);
  EXPECT_EQ(install(vtest::make_tar_gz({{"bin/llama-server", kServer, 0755}})), std::string(kCancelledText));
  // is_empty throws for a missing path, so this also requires that the staging folder itself is
  // still there.
  EXPECT_TRUE(fs::is_empty(staging));
  // The registration lives outside the fixture, so it has to be undone by hand.
  model_catalog::unregister_download(operation);
}

// One file's bytes through write_archive_entry.
EntryReader reader_of(std::shared_ptr<std::string> data) {
  // The offset lives in the closure and moves on with each call. With "abcd" and a buffer of 3 the
  // calls return 3, 1 and then 0, the end mark that EntryReader asks for.
  return [data, offset = size_t{0}](std::span<char> buffer) mutable -> core::Result<size_t> {
    const size_t n = std::min(buffer.size(), data->size() - offset);
    std::copy_n(data->data() + offset, n, buffer.data());
    offset += n;
    return n;
  };
}

class Entry : public ::testing::Test {
 protected:
  Entry() { state.staging = root.path(); }
  // The declared size is passed apart from the data so that the two can disagree. The state
  // carries over between calls, as it does between the entries of one archive.
  std::string write(std::string_view path, const std::string& data, uint64_t declared, mode_t mode = 0644) {
    auto r = write_archive_entry(state, path, mode, reader_of(std::make_shared<std::string>(data)), declared);
    return r ? std::string("written") : r.error().message;
  }
  vtest::TempDir root;
  InstallState state;
};

// With 4 bytes declared, 3 and 5 bytes fail alike; data beyond the declared size is not cut off
// silently.
TEST_F(Entry, DataMustMatchTheDeclaredSizeExactly) {
  EXPECT_EQ(write("short", "abc", 4), "Incomplete runtime entry");
  EXPECT_EQ(write("long", "abcde", 4), "Incomplete runtime entry");
  EXPECT_EQ(write("exact", "abcd", 4), "written");
  // The byte 0xff never occurs in valid UTF-8.
  EXPECT_EQ(write("bad\xff", "", 0), "Invalid runtime path");
  // Refused as it stands, not normalised to "x".
  EXPECT_EQ(write("./x", "", 0), "Unsafe experimental runtime archive path");
  // Refused entries leave no record, so the receipt lists only files that were written completely.
  ASSERT_EQ(state.files.size(), 1u);
  EXPECT_EQ(state.files[0], (json{{"path", "exact"}, {"sha256", core::sha256_hex("abcd")}}));
}

TEST_F(Entry, SizeAndFileCountLimits) {
  // The loop runs to kMaxRecordedFiles inclusive: an entry is still accepted with 4096 recorded
  // and refused once there are 4097.
  for (size_t i = 0; i <= kMaxRecordedFiles; ++i) ASSERT_EQ(write("f/" + std::to_string(i), "", 0), "written") << i;
  EXPECT_EQ(state.files.size(), 4097u);
  EXPECT_EQ(write("one-too-many", "", 0), "Experimental runtime archive exceeds limits");

  InstallState fresh;
  fresh.staging = root.path() / "big";
  state = fresh;
  // The data is empty, yet the error is the limit and not "Incomplete runtime entry", so the
  // declared size is judged before the data.
  EXPECT_EQ(write("big", "", kMaxRuntimeBytes + 1), "Experimental runtime archive exceeds limits");
  state = fresh;
  state.total_bytes = 10;
  // 10 + (UINT64_MAX - 5) wraps around to 4, far below the limit, so the overflow has to be
  // detected before the sum is compared.
  EXPECT_EQ(write("huge", "", UINT64_MAX - 5), "Runtime size overflow");
  // The staging folder of both refused entries was never made, so the size checks come before
  // anything is created on disk.
  EXPECT_FALSE(fs::exists(root.path() / "big"));
}

}  // namespace
}  // namespace ask_ai_experimental_runtime
