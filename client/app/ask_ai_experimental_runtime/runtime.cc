/*
 * Picks the host's package out of the pinned manifest, derives the folder it is installed in and
 * checks that folder's receipt before handing out the path of the server program. The public
 * verify functions run the caller's check, read the stored backend preference, choose the package
 * and pass it with its folder to verify_receipt. Files whose digest matched are remembered in a
 * process-wide map under a mutex, so a later verification of an unchanged file costs an lstat
 * instead of a hash. The package compared with the receipt must come from the same manifest the
 * preparation used, or the receipt is refused.
 */
#include "ask_ai_experimental_runtime/runtime.h"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "core/json.h"
#include "core/owned_file.h"
#include "local_ai_models/storage.h"
#include "local_ai_runtime/runtime_manifest.h"
#include "local_ai_runtime/speech_runtime_host.h"

namespace ask_ai_experimental_runtime {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Macros rather than constants, because only literals can be joined with the raw strings around
// them into one compile-time text.
#define LOCAL_SOURCE_INTEGRITY \
  "sha512-E3N0Ev2Va0wzydvXYFwM9Hvyo07PoWjt8T/9GMc43Cvt8YkV/NU/tYUgEMC1grTPv2o9PRjQi0G3Wb5P/awiMg=="
#define RELEASE_URL "https://github.com/ggml-org/llama.cpp/releases/download/b11577/"
// The archives' digests come with the release; until they are filled in, an empty digest never
// matches, so nothing unverified is installed. The release has no Linux build: on Linux the server
// is the one scripts/build-engines builds from the pinned npm source of the language-model engine
// (its server has the projector and embedding support), named by that source's integrity.
constexpr std::string_view kManifest =
    R"({"version":"b11577","commit":"cbe28bb3c",)"
    R"("origin":"https://github.com/ggml-org/llama.cpp/releases/tag/b11577","packages":[)"
    R"({"platform":"macos-aarch64","backend":"metal","archive":")" RELEASE_URL
    R"(llama-b11577-bin-macos-arm64.tar.gz","bytes":12112274,"sha256":"","executable":"llama-b11577/llama-server"},)"
    R"({"platform":"macos-x86_64","backend":"cpu","archive":")" RELEASE_URL
    R"(llama-b11577-bin-macos-x64.tar.gz","bytes":11608121,"sha256":"","executable":"llama-b11577/llama-server"},)"
    R"({"platform":"windows-x86_64","backend":"cpu","archive":")" RELEASE_URL
    R"(llama-b11577-bin-win-cpu-x64.zip","bytes":19509426,"sha256":"","executable":"llama-server.exe"},)"
    R"({"platform":"windows-x86_64","backend":"vulkan","archive":")" RELEASE_URL
    R"(llama-b11577-bin-win-vulkan-x64.zip","bytes":32112073,"sha256":"","executable":"llama-server.exe"},)"
    R"({"platform":"linux-x86_64","backend":"cpu","archive":"source:)" LOCAL_SOURCE_INTEGRITY
    R"(","executable":"llama-server"}]})";
#undef RELEASE_URL
#undef LOCAL_SOURCE_INTEGRITY

// Size and modification time of a file; two equal stamps are taken to mean that it was not
// rewritten in between.
struct Stamp {
  uint64_t size = 0;
  int64_t sec = 0;
  int64_t nsec = 0;
  bool operator==(const Stamp&) const = default;
};

std::mutex g_verified_mu;
// Keyed by full path. An entry is stored only after the file's digest matched, and a replaced file
// has another stamp, so it is hashed again and its entry overwritten.
std::map<std::string, Stamp> g_verified;  // guarded by g_verified_mu

Stamp stamp_of(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec),
          static_cast<int64_t>(st.st_mtim.tv_nsec)};
}

// A missing key and a value that is not a string both give "", which matches no host platform or
// backend in host_package.
std::string text_of(const json& package, const char* key) {
  const auto it = package.find(key);
  return it != package.end() && it->is_string() ? it->get<std::string>() : std::string();
}

core::Result<std::string> read_text(const fs::path& p) {
  // The receipt the preparation wrote: only the program's own file, never waited on as a FIFO.
  auto text = core::fs::read_owned_file_or_set_aside(p, "experimental-receipt", std::nullopt,
                                                     core::fs::kOwnedReadableByOthers);
  // Whatever made the read fail, the caller gets the one message that tells the user what to do.
  if (!text) return core::fail("Prepare experimental multimodal files in Settings");
  return std::move(*text);
}

}  // namespace

std::string_view pinned_manifest() { return kManifest; }

// The preference is judged before the packages are looked at, so Vulkan and CUDA fail whatever the
// manifest lists. Otherwise the first entry with the host's platform and backend wins: for the
// pinned manifest that is the "linux-x86_64", "cpu" one. A missing or malformed package list ends
// in the same error as a list without a match.
core::Result<json> host_package(std::string_view manifest_text, local_ai_runtime::BackendPreference preference) {
  const json manifest = TRY(core::json::parse(manifest_text));
  using local_ai_runtime::BackendPreference;
  if (preference == BackendPreference::Vulkan)
    return core::fail("Vulkan is unavailable for this experimental linux runtime");
  if (preference == BackendPreference::Cuda)
    return core::fail("Experimental multimodal runtime supports CPU or Vulkan on Windows. Choose one in Settings.");
  const auto packages = manifest.is_object() ? manifest.find("packages") : manifest.end();
  if (packages != manifest.end() && packages->is_array())
    for (const auto& p : *packages)
      if (p.is_object() && text_of(p, "platform") == kHostPlatform && text_of(p, "backend") == kHostBackend) return p;
  return core::fail("Experimental multimodal runtime is unavailable for this platform");
}

core::Result<json> runtime_manifest() {
  // Without a storage root there is no setting to read: the preference is auto.
  const auto root = local_ai_models::model_storage_root();
  return host_package(kManifest, root ? local_ai_runtime::read_backend_preference(*root)
                                      : local_ai_runtime::BackendPreference::Auto);
}

fs::path runtime_dir_under(const fs::path& storage_root, const json& package) {
  return storage_root / std::string(kRuntimeFolder) / std::string(kPinFolder) /
         (text_of(package, "platform") + "-" + text_of(package, "backend"));
}

core::Result<fs::path> runtime_dir(const json& package) {
  return runtime_dir_under(TRY(local_ai_models::model_storage_root()), package);
}

// Normalising is purely lexical: it touches no file and follows no link.
core::Result<fs::path> checked_archive_path(std::string_view text) {
  auto checked = local_ai_runtime::checked_runtime_path(text);
  if (!checked) return core::fail("Unsafe experimental runtime archive path");
  return fs::path(*checked).lexically_normal();
}

// Goes from cheap to costly: the receipt's package, then each recorded file, then the presence of
// the executable. The check is also passed into the hashing, so a caller can stop in the middle of
// a large file.
core::Result<fs::path> verify_receipt(const json& package, const fs::path& dir, const local_ai_models::ContinueCheck& check) {
  const std::string text = TRY(read_text(dir / "receipt.json"));
  const json receipt = TRY(core::json::parse(text));
  // The whole package is compared, so a change to any of its fields, such as the source integrity
  // in "archive", makes an older installation fail here before a file is hashed. The contains test
  // must come first: operator[] on a const object needs the key to exist.
  if (!receipt.is_object() || !receipt.contains("package") || receipt["package"] != package)
    return core::fail("Experimental runtime receipt does not match this release; prepare it again");
  const auto files = receipt.find("files");
  if (files == receipt.end() || !files->is_array()) return core::fail("Experimental runtime receipt is incomplete");
  // An empty list would pass the loop below without checking anything.
  if (files->empty()) return core::fail("Experimental runtime files are missing");
  for (const auto& entry : *files) {
    TRY(check());
    const auto path = entry.is_object() ? entry.find("path") : entry.end();
    if (path == entry.end() || !path->is_string()) return core::fail("Invalid runtime receipt");
    // The path is checked before the join, since joining an absolute path would discard dir.
    const fs::path full = dir / TRY(checked_archive_path(path->get_ref<const std::string&>()));
    struct stat st {};
    // lstat shows a symbolic link as a link, so the next line refuses it instead of hashing its
    // target.
    if (::lstat(full.c_str(), &st) != 0) return core::fail(core::os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return core::fail("Experimental runtime file is not a regular file");
    const Stamp before = stamp_of(st);
    {
      // The lock covers the lookup only, not the hashing. Two threads may therefore hash the same
      // file at once; both then store the same stamp.
      std::lock_guard lock(g_verified_mu);
      const auto it = g_verified.find(full.string());
      // A hit skips the digest but not the file type check above.
      if (it != g_verified.end() && it->second == before) continue;
    }
    const std::string digest = TRY(local_ai_models::sha256_file(full, check));
    const auto expected = entry.find("sha256");
    if (expected == entry.end() || !expected->is_string() || expected->get_ref<const std::string&>() != digest)
      return core::fail("Experimental runtime verification failed; prepare it again");
    // Compares the file with its stamp from before the hashing. If it was rewritten meanwhile, the
    // digest may not describe what is there now, so the call fails and nothing is remembered.
    if (::stat(full.c_str(), &st) != 0) return core::fail(core::os_error_text(errno));
    if (stamp_of(st) != before) return core::fail("Experimental runtime changed during verification");
    std::lock_guard lock(g_verified_mu);
    g_verified[full.string()] = before;
  }
  const auto executable = package.find("executable");
  if (executable == package.end() || !executable->is_string()) return core::fail("Missing experimental executable");
  const fs::path program = dir / TRY(checked_archive_path(executable->get_ref<const std::string&>()));
  std::error_code ec;
  // The overload with an error code returns false for a missing file instead of throwing.
  if (!fs::is_regular_file(program, ec)) return core::fail("Experimental runtime executable is missing");
  return program;
}

namespace {
// The preference comes from the given storage root, so a stored choice of Vulkan fails in
// host_package before any receipt is read.
core::Result<fs::path> verify_host(const fs::path& storage_root, const local_ai_models::ContinueCheck& check) {
  const json package = TRY(host_package(kManifest, local_ai_runtime::read_backend_preference(storage_root)));
  return verify_receipt(package, runtime_dir_under(storage_root, package), check);
}
}  // namespace

core::Result<fs::path> verify_runtime_receipt_under(const fs::path& storage_root, const local_ai_models::ContinueCheck& check) {
  TRY(check());
  return verify_host(storage_root, check);
}

core::Result<fs::path> verify_runtime_receipt(const local_ai_models::ContinueCheck& check) {
  // Runs before the storage root is looked up, so a caller that has already stopped gets its own
  // error first.
  TRY(check());
  return verify_host(TRY(local_ai_models::model_storage_root()), check);
}

}  // namespace ask_ai_experimental_runtime
