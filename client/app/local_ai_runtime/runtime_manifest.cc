/*
 * Turns manifest text into one package the host can use and checks that package's fields and
 * paths. The manifest is parsed and its schema number tested, a package is picked by component,
 * platform and backend preference, and validation then ends in a download URL. The same lexical
 * path check guards the archive path, the executable path and the lookup below a root folder. Only
 * that last lookup touches the file system; the others work on their arguments and return the
 * first failure they meet.
 */
#include "local_ai_runtime/runtime_manifest.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>

#include "core/fs.h"
#include "core/paths.h"
#include "core/unicode.h"

namespace local_ai_runtime {

namespace cj = core::json;

std::string_view component_name(RuntimeComponent c) { return cj::enum_name(c); }

// Validation compares a package's executable with this name exactly, case included.
std::string_view component_executable(RuntimeComponent c) {
  return c == RuntimeComponent::Asr ? "whisper-server" : "llama-server";
}

const cj::Schema<RuntimePackage>& RuntimePackage::schema() {
  static const auto s = cj::Schema<RuntimePackage>("RuntimePackage")
                            .field(cj::required("component", &RuntimePackage::component))
                            .field(cj::required("platform", &RuntimePackage::platform))
                            .field(cj::required("arch", &RuntimePackage::arch))
                            .field(cj::required("backend", &RuntimePackage::backend))
                            .field(cj::required("version", &RuntimePackage::version))
                            .field(cj::required("archive", &RuntimePackage::archive))
                            .field(cj::required("sha256", &RuntimePackage::sha256))
                            .field(cj::required("sizeBytes", &RuntimePackage::size_bytes))
                            .field(cj::required("executable", &RuntimePackage::executable))
                            .field(cj::defaulted("sources", &RuntimePackage::sources));
  return s;
}

std::string RuntimePackage::to_pretty_json() const { return cj::to_pretty_text(*this); }

const cj::Schema<RuntimeManifest>& RuntimeManifest::schema() {
  static const auto s = cj::Schema<RuntimeManifest>("RuntimeManifest")
                            .field(cj::required("schemaVersion", &RuntimeManifest::schema_version))
                            .field(cj::required("packages", &RuntimeManifest::packages));
  return s;
}

core::Result<RuntimeManifest> RuntimeManifest::from_json(std::string_view text) {
  return cj::from_text<RuntimeManifest>(text);
}

// Parsing comes before the version test, so a manifest of another schema whose packages do not fit
// this layout is reported as invalid, not as unsupported. Any number but 1 is refused, 0 included.
core::Result<RuntimeManifest> read_supported_manifest(std::string_view text) {
  auto manifest = RuntimeManifest::from_json(text);
  if (!manifest) return core::fail(fmt::format("Invalid Local AI runtime manifest: {}", manifest.error().message));
  if (manifest->schema_version != 1) {
    return core::fail(fmt::format("Unsupported Local AI runtime manifest schema {}", manifest->schema_version));
  }
  return manifest;
}

HostPlatform HostPlatform::running(std::vector<std::string> backends, std::string backend_preference) {
  return HostPlatform{core::paths::platform_os(), core::paths::platform_arch(), std::move(backends),
                      std::move(backend_preference)};
}

std::string HostPlatform::platform_key() const { return platform + "-" + arch; }

namespace {

// Folds A to Z only and ignores the locale; other bytes, those of multi-byte characters included,
// must be equal.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool is_https_url_text(std::string_view s) { return s.size() > 7 && s.starts_with("https://"); }

// Checks syntax only and opens no connection. A handle that could not be allocated counts as a
// failed parse.
bool parses_as_url(const std::string& s) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  return u && curl_url_set(u.get(), CURLUPART_URL, s.c_str(), 0) == CURLUE_OK;
}

// A SHA-256 digest is 32 bytes, hence 64 hex digits; either letter case is accepted.
bool is_hex_digest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// The path's components, split at "/" and "\"; empty pieces (repeated or trailing separators) and
// "." after the first component are dropped.
std::vector<std::string_view> components(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // The index runs one past the end so that the last piece is closed like the others: "bin\tool"
  // gives "bin" and "tool". The pieces are views into the caller's text and must not outlive it.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '/' || text[i] == '\\') {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

}  // namespace

// Only the first preference counts, whereas package selection may fall back to a later one. With
// backends "vulkan", "cpu", a selected "cpu" package is therefore not reported as runnable here;
// with no backends the answer is false.
bool HostPlatform::runs_backend(std::string_view backend) const {
  return !backends.empty() && equal_ignoring_ascii_case(backend, backends.front());
}

core::Result<RuntimePackage> select_host_package(const std::vector<RuntimePackage>& packages,
                                                 RuntimeComponent component, const HostPlatform& host) {
  // Backends form the outer loop so that preference outweighs manifest order: for "vulkan", "cpu"
  // and a manifest listing the cpu package first, the vulkan one is still returned. An empty
  // backend list goes straight to the failure.
  for (const auto& backend : host.backends) {
    for (const auto& p : packages) {
      if (p.component == component && equal_ignoring_ascii_case(p.platform, host.platform) &&
          equal_ignoring_ascii_case(p.arch, host.arch) && equal_ignoring_ascii_case(p.backend, backend)) {
        return p;
      }
    }
  }
  return core::fail(fmt::format(
      "No release-approved {} runtime package is available for {}/{} with backend preference {}; existing "
      "installed runtimes are retained. An explicit custom runtime endpoint can supply additional packages",
      component_name(component), host.platform, host.arch, host.backend_preference));
}

core::Result<std::filesystem::path> checked_runtime_path(std::string_view text) {
  auto unsafe = [&] { return core::fail(fmt::format("Unsafe Local AI runtime path: {}", text)); };
  if (core::unicode::trim(text).empty()) return unsafe();
  // The blank test above ensures there is a first character to look at.
  if (text.front() == '/' || text.front() == '\\') return unsafe();
  const auto parts = components(text);
  size_t plain = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string_view part = parts[i];
    // Refused even where the path would stay inside, as in "a/../b", so no later step has to
    // resolve it.
    if (part == "..") return unsafe();
    if (part == ".") {
      // "./tool" is refused, while "bin/./tool" passes because its dot is not the first piece.
      if (i == 0) return unsafe();
      continue;
    }
    if (!part.empty()) ++plain;
  }
  if (plain == 0) return unsafe();
  return std::filesystem::path(std::string(text));
}

core::Result<std::string> resolve_source_url(std::string_view platform_url, std::string_view archive) {
  // A full URL is returned before the path check, which is meant for relative paths only.
  if (is_https_url_text(archive)) return std::string(archive);
  TRY(checked_runtime_path(archive));
  std::string relative(archive);
  // The check has already treated both separators alike, so this rewrite brings in no new piece:
  // "asr\server.zip" becomes "asr/server.zip" below the platform URL.
  for (char& c : relative)
    if (c == '\\') c = '/';
  return fmt::format("{}/{}", platform_url, relative);
}

core::Result<std::string> validate_package(const RuntimePackage& p, std::string_view platform_url) {
  if (core::unicode::trim(p.version).empty()) return core::fail("Local AI runtime package version is invalid");
  if (!is_hex_digest(p.sha256)) return core::fail("Local AI runtime package SHA-256 is invalid");
  // Both ends matter: zero is refused, and exactly kMaxRuntimeArchiveBytes is still accepted.
  if (p.size_bytes == 0 || p.size_bytes > kMaxRuntimeArchiveBytes) {
    return core::fail("Local AI runtime package size is outside the allowed range");
  }
  TRY(checked_runtime_path(p.executable));
  const auto parts = components(p.executable);
  std::string_view last;
  // Finds the file name behind odd separators: "bin//whisper-server/" leaves "whisper-server",
  // since empty and "." pieces are skipped.
  for (auto part : parts)
    if (!part.empty() && part != ".") last = part;
  if (!core::unicode::is_valid_utf8(last) || last != component_executable(p.component)) {
    return core::fail("Local AI runtime package executable does not match its component");
  }
  // An empty source list passes, three or more fail, and the loop stops at the first entry with a
  // blank id or an unusable URL.
  bool sources_ok = p.sources.size() <= 2;
  for (const auto& s : p.sources) {
    if (!sources_ok) break;
    sources_ok = !core::unicode::trim(s.id).empty() && is_https_url_text(s.url) && parses_as_url(s.url);
  }
  if (!sources_ok) return core::fail("Local AI runtime approved sources are invalid");
  return resolve_source_url(platform_url, p.archive);
}

core::Result<std::filesystem::path> resolve_beneath(const std::filesystem::path& root, std::string_view relative) {
  TRY(checked_runtime_path(relative));
  // The root is opened as an ordinary path, so links leading to it are followed; the ban on links
  // begins below it.
  core::fs::UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return core::fail(core::os_error_text(errno));
  std::string normal(relative);
  for (char& c : normal)
    if (c == '\\') c = '/';
  // RESOLVE_NO_SYMLINKS refuses a link in any component, the last one included.
  core::fs::UniqueFd fd(TRY(core::fs::open_beneath(dir.get(), normal, O_PATH)));
  // The walk used where openat2 is missing opens a final link itself instead of refusing it.
  struct stat st {};
  // O_PATH can yield a descriptor for a link itself, which is why the file type is tested after
  // the open. A failed fstat is reported with the same ELOOP text.
  if (::fstat(fd.get(), &st) == -1 || S_ISLNK(st.st_mode)) return core::fail(core::os_error_text(ELOOP));
  return root / normal;
}

}  // namespace local_ai_runtime
