/*
 * Puts one runtime package per component on disk, either downloaded as a ZIP or copied from a
 * server built on this machine, and reports what is installed. Both ways hold the component's lock
 * from before they read current.json until they return, fill a staging folder with a fresh name
 * beside the final one, and end in the same publishing step. The download way first settles the
 * base URL, the package and its archive URL, and returns early where an installed package already
 * serves. Status queries take no lock: they go by current.json and a look at the executable on
 * disk.
 */
#include "local_ai_runtime_packages/install.h"

#include <curl/curl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "asset_download/guard.h"
#include "asset_download/jobs.h"
#include "asset_download/manifest.h"
#include "core/poison_mutex.h"
#include "core/unicode.h"
#include "core/uuid.h"
#include "local_ai_models/file_hash.h"
#include "local_ai_models/storage.h"
#include "local_ai_runtime/capability_gate.h"
#include "local_ai_runtime/speech_runtime_host.h"
#include "local_ai_runtime_packages/name_parts.h"
#include "local_runtime_orphans/reaper.h"
#include "model_catalog/running_downloads.h"

namespace local_ai_runtime_packages {

namespace fs = std::filesystem;
namespace lar = local_ai_runtime;

namespace {

// Folds ASCII letters only, which is enough for hex digests: "AB12" equals "ab12", and other bytes
// must match exactly.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Uses stat, so a symbolic link to a regular file counts. A path that cannot be examined is simply
// not regular, with no error passed on.
bool is_regular(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// One mutex per component for the whole process, made on first use, so an "asr" install never
// waits for an "llm" one. It does not reach other processes.
core::PoisonableMutex& install_lock(RuntimeComponent c) {
  static core::PoisonableMutex asr, llm;
  return c == RuntimeComponent::Asr ? asr : llm;
}

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The position of the ":" that ends a URL's scheme (a letter, then letters, digits, "+", "-" or
// "."), or npos. The transfer library takes schemes no URL has, such as one starting with a digit.
size_t scheme_end(std::string_view url) {
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !ascii_alpha(url[0])) return std::string_view::npos;
  for (size_t i = 1; i < colon; ++i)
    if (!ascii_alpha(url[i]) && !ascii_digit(url[i]) && url[i] != '+' && url[i] != '-' && url[i] != '.')
      return std::string_view::npos;
  return colon;
}

// A URL by the generic syntax (a scheme, then URL characters only, every "%" with two hex digits)
// that names no host: nothing after the scheme's ":" starts with "//", or the part after "//" holds
// no host. The transfer library refuses these, but they are URLs of the wrong kind, not unreadable.
bool url_without_host(std::string_view url) {
  const auto alpha = ascii_alpha;
  const auto digit = ascii_digit;
  const auto hex = [&](char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  const size_t colon = scheme_end(url);
  if (colon == std::string_view::npos) return false;
  constexpr std::string_view kUrlMarks = "-._~:/?#[]@!$&'()*+,;=";
  for (size_t i = colon + 1; i < url.size(); ++i) {
    const char c = url[i];
    if (c == '%') {
      // The bound is tested before the two digits are read, so a text that ends in "%" or "%4" is
      // refused without reading past its end.
      if (i + 2 >= url.size() || !hex(url[i + 1]) || !hex(url[i + 2])) return false;
      i += 2;
    } else if (!alpha(c) && !digit(c) && kUrlMarks.find(c) == std::string_view::npos) {
      return false;
    }
  }
  const std::string_view rest = url.substr(colon + 1);
  // A URL such as "mailto:a" has no authority part at all, hence no host.
  if (!rest.starts_with("//")) return true;
  // Without "/", "?" or "#" the search gives npos, and npos - 2 is still a huge count that substr
  // cuts to the end of the text. For "//h/x" the search gives 3, so one character, "h", is taken.
  std::string_view host = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
  // User information ends at the last "@", so "u@:80" leaves ":80".
  if (const size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  // A bracketed IPv6 address is a host.
  if (host.starts_with('[')) return false;
  // What stands before the port decides: ":8080" leaves an empty host and gives true, "h:8080"
  // leaves "h" and gives false.
  return host.substr(0, host.find(':')).empty();
}

// http(s), a host, no user name or password. Gives the address to use: an empty user name's "@" is
// dropped, as a URL with an empty user name is the same address without it, so the requests made
// under it carry no user either.
core::Result<std::string> check_base_url(const std::string& base) {
  constexpr std::string_view kNotHttp = "Configured runtime base URL must be HTTP(S) without embedded credentials";
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url || scheme_end(base) == std::string::npos) return core::fail("Configured runtime base URL is invalid");
  // A text the parser refuses gets one of two messages: the HTTP(S) one if it is a well-formed URL
  // that merely lacks a host, otherwise the plain "invalid" one.
  if (curl_url_set(url.get(), CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return core::fail(std::string(url_without_host(base) ? kNotHttp : "Configured runtime base URL is invalid"));
  // Each part comes back as a string allocated by libcurl, which is copied and then released with
  // curl_free. A part the URL does not have gives nullopt, which keeps "no user" apart from "empty
  // user".
  auto part = [&](CURLUPart p) -> std::optional<std::string> {
    char* v = nullptr;
    if (curl_url_get(url.get(), p, &v, 0) != CURLUE_OK || !v) return std::nullopt;
    std::string out(v);
    curl_free(v);
    return out;
  };
  const auto scheme = part(CURLUPART_SCHEME);
  const auto host = part(CURLUPART_HOST);
  // Any scheme parses, so that one other than http(s) gets the scheme text; an empty user name is no
  // credential.
  const auto user = part(CURLUPART_USER);
  // The two are treated differently: an empty user name passes, but a password counts as soon as
  // the parser reports one, even an empty one.
  const bool credentials = (user && !user->empty()) || part(CURLUPART_PASSWORD).has_value();
  if (!scheme || (*scheme != "https" && *scheme != "http") || !host || host->empty() || credentials)
    return core::fail(std::string(kNotHttp));
  if (user) {
    const size_t authority = base.find("://");
    const size_t at = base.find('@', authority == std::string::npos ? 0 : authority + 3);
    if (authority != std::string::npos && at == authority + 3) return base.substr(0, at) + base.substr(at + 1);
  }
  return base;
}

// The staged package's executable checked, then the staging folder renamed into place, current.json
// written and what earlier installs left pruned.
core::Result<RuntimePackageStatus> publish_staged(const fs::path& staging, const RuntimePackage& package,
                                                  RuntimeComponent component, const fs::path& install_dir,
                                                  const fs::path& dir) {
  const std::string missing = "Downloaded " + std::string(lar::component_name(component)) + " runtime is missing " +
                              package.executable;
  auto executable = lar::checked_runtime_path(package.executable);
  // Checked before anything in the component folder is changed, so a package without its
  // executable leaves the present install and its record as they were.
  if (!executable || !is_regular(staging / *executable)) return core::fail(missing);
  std::error_code ec;
  // A folder of this name can remain from the same package, for instance when its executable was
  // deleted. It has to go first, because a rename does not replace a folder that has content.
  if (fs::exists(install_dir, ec)) {
    fs::remove_all(install_dir, ec);
    if (ec) return core::fail(ec.message());
  }
  // Both folders are siblings in the component folder, so the finished tree appears under its
  // final name in one step. The staging path no longer exists afterwards.
  fs::rename(staging, install_dir, ec);
  if (ec) return core::fail(ec.message());
  // The record keeps only the folder's name; installed_status joins it to the component folder
  // again.
  InstalledRuntime runtime{package, install_dir.filename().string()};
  // The record is written before the pruning. The other way round, a failed write would leave
  // current.json naming a folder that had just been deleted.
  TRY(lar::write_current_runtime(dir, runtime));
  TRY(prune_runtime_dir(dir, install_dir));
  return installed_status(dir, runtime);
}

// A failed extraction returns before publish_staged, so neither the install folder nor
// current.json has been touched.
core::Result<RuntimePackageStatus> publish_runtime(const fs::path& staging, const RuntimePackage& package,
                                                   RuntimeComponent component, const fs::path& install_dir,
                                                   const fs::path& dir, const fs::path& archive) {
  TRY(extract_runtime_zip(archive, staging));
  return publish_staged(staging, package, component, install_dir, dir);
}

}  // namespace

nlohmann::json RuntimePackageStatus::to_json() const {
  return nlohmann::json{{"backend", backend},
                        {"component", std::string(lar::component_name(component))},
                        {"executablePath", executable},
                        {"installed", installed},
                        {"version", version}};
}

std::optional<std::string> trim_base_url(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  std::string_view v = *value;
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!v.empty() && blank(v.front())) v.remove_prefix(1);
  while (!v.empty() && blank(v.back())) v.remove_suffix(1);
  if (v.empty()) return std::nullopt;
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  return std::string(v);
}

std::string runtime_manifest_url(const std::optional<std::string>& base, const lar::HostPlatform& host) {
  return (base ? *base : std::string(kBuiltInBaseUrl)) + "/" + host.platform_key();
}

fs::path component_dir(const fs::path& storage_root, RuntimeComponent component) {
  return storage_root / local_runtime_orphans::kRuntimesFolder / std::string(lar::component_name(component));
}

// Both relative paths are checked before they are joined, as they may come from a record read from
// disk. A missing executable is not an error: the status comes back filled in, with `installed`
// false.
core::Result<RuntimePackageStatus> installed_status(const fs::path& dir, const InstalledRuntime& runtime) {
  const fs::path install = TRY(lar::checked_runtime_path(runtime.install_dir));
  const fs::path executable = TRY(lar::checked_runtime_path(runtime.package.executable));
  const fs::path path = dir / install / executable;
  return RuntimePackageStatus{runtime.package.backend, runtime.package.version, path.string(), is_regular(path),
                              runtime.package.component};
}

core::Result<RuntimePackageStatus> installed_runtime(const fs::path& storage_root, RuntimeComponent component,
                                                     const lar::HostPlatform& host) {
  const fs::path dir = component_dir(storage_root, component);
  // The answer for "nothing usable": empty texts, `installed` false, and the component that was
  // asked about.
  const RuntimePackageStatus none{.component = component};
  auto current = TRY(lar::read_current_runtime(dir));
  if (!current) return none;
  auto status = TRY(installed_status(dir, *current));
  // A package whose backend this host does not run is reported as not installed, which lets
  // install_runtime_package go on and select another.
  if (!status.installed || !host.runs_backend(status.backend)) return none;
  status.component = component;
  return status;
}

core::Result<RuntimePackageStatus> installed_runtime(const fs::path& storage_root, RuntimeComponent component) {
  return installed_runtime(storage_root, component, lar::host_runtime_profile(storage_root));
}

core::Result<RuntimePackageStatus> install_runtime_package(RuntimeComponent component, const InstallRequest& req) {
  // Asked before the lock, so a request already cancelled returns without waiting for an install
  // in progress.
  if (model_catalog::is_cancel_requested(req.operation_id)) return core::fail(std::string(kInstallCancelled));
  // Held until the function returns. A second caller for the same component waits here, then finds
  // the first one's package just below and downloads nothing.
  auto locked = install_lock(component).lock();
  if (!locked) return core::fail("Local AI runtime download lock failed: " + locked.error().message);
  const fs::path dir = component_dir(req.storage_root, component);

  // Version and digest are not compared here: an installed package whose backend the host runs
  // ends the call before a manifest is fetched.
  if (auto status = TRY(installed_runtime(req.storage_root, component, req.host)); status.installed) return status;

  auto base = trim_base_url(req.base_url);
  // A setting of white space only is no base URL: the built-in manifest serves.
  if (base) base = TRY(check_base_url(*base));
  const std::string platform_url = runtime_manifest_url(base, req.host);
  std::vector<RuntimePackage> packages = req.builtin_packages;
  // With a base URL, the mirror's manifest replaces the built-in list altogether; the two are not
  // merged. The fetch is limited in size and carries the operation id.
  if (base) {
    const std::string text = TRY(asset_download::download_runtime_manifest_blocking(
        platform_url + "/manifest.json", req.proxy_mode, asset_download::kMaxRuntimeManifestBytes, req.operation_id));
    packages = TRY(lar::read_supported_manifest(text)).packages;
  }
  const RuntimePackage package = TRY(lar::select_host_package(packages, component, req.host));
  const std::string archive_url = TRY(lar::validate_package(package, platform_url));

  // Compares with the package just selected, not with what the host runs, so a record turned away
  // above still serves if it is this very package. If its executable is gone, the install goes on.
  if (auto current = TRY(lar::read_current_runtime(dir))) {
    if (current->package.version == package.version && current->package.backend == package.backend &&
        equal_ignoring_case(current->package.sha256, package.sha256)) {
      auto status = TRY(installed_status(dir, *current));
      if (status.installed) return status;
    }
  }

  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return core::fail(ec.message());
  // Version "1.2.0+b" with backend "cpu" gives "1_2_0_b-cpu-".
  const std::string stem = sanitize_name_part(package.version) + "-" + sanitize_name_part(package.backend) + "-";
  // The digest is taken in either case; the archive is named by its lower-case form.
  const std::string digest = core::unicode::to_lower(package.sha256);
  // The whole digest is in the name, so bytes saved by an interrupted download are taken up again
  // only for the same content.
  const fs::path archive = dir / (stem + digest + ".zip.download");

  asset_download::DownloadJob job;
  job.configured_url = archive_url;
  job.destination = archive;
  job.expected_size = package.size_bytes;
  job.expected_sha256 = digest;
  job.proxy_mode = req.proxy_mode;
  // Only built-in packages bring alternative sources; the package's own URL is listed ahead of
  // them. With a configured mirror, the job gets no source list.
  if (!base && !package.sources.empty()) {
    std::vector<asset_download::Source> sources{{"configured", archive_url, std::nullopt}};
    sources.insert(sources.end(), package.sources.begin(), package.sources.end());
    job.explicit_sources = std::move(sources);
  }
  if (req.progress) job.sink = req.progress(job.expected_size);
  job.cancel = asset_download::Cancellation::for_kind(component == RuntimeComponent::Asr
                                                          ? asset_download::AssetKind::SpeechRuntime
                                                          : asset_download::AssetKind::LocalModelRuntime,
                                                      req.operation_id);
  // A failed or cancelled download returns here, before a staging folder exists and with the
  // earlier install untouched.
  TRY(asset_download::download_asset_blocking(job));

  // Twelve digits of the digest keep two builds of the same version and backend apart, as in
  // "1_2_0-cpu-0123456789ab".
  const fs::path install_dir = dir / (stem + package.sha256.substr(0, 12));
  // A fresh name for each attempt, so files left by an interrupted install never mix with this
  // one's.
  const fs::path staging = dir / ("install-" + core::new_uuid_v4());
  fs::create_directories(staging, ec);
  if (ec) return core::fail(ec.message());
  // The result is kept rather than returned at once, so that the staging folder is removed on
  // failure too. After a success it has been renamed away, and removing a path that does not exist
  // is no error.
  auto published = publish_runtime(staging, package, component, install_dir, dir, archive);
  fs::remove_all(staging, ec);
  // A failed publication keeps the verified archive, so a retry does not download it again.
  if (published) fs::remove(archive, ec);
  return published;
}

// The storage root comes first because the host profile is read from it. The base URL is passed on
// untrimmed; the other overload trims and checks it.
core::Result<RuntimePackageStatus> install_runtime_package(RuntimeComponent component, std::string_view proxy_mode,
                                                           asset_download::ProgressSinkMaker progress,
                                                           std::string_view operation_id) {
  InstallRequest req;
  req.storage_root = TRY(local_ai_models::model_storage_root());
  req.host = lar::host_runtime_profile(req.storage_root);
  req.builtin_packages = lar::builtin_runtime_packages();
  req.base_url = core::unicode::text_env(std::string(kBaseUrlVariable).c_str());
  req.proxy_mode = std::string(proxy_mode);
  req.progress = std::move(progress);
  req.operation_id = std::string(operation_id);
  return install_runtime_package(component, req);
}

core::Result<RuntimePackageStatus> install_local_build(RuntimeComponent component, const fs::path& storage_root,
                                                       const lar::HostPlatform& host, const LocalBuild& build) {
  auto locked = install_lock(component).lock();
  if (!locked) return core::fail("Local AI runtime download lock failed: " + locked.error().message);
  // The name must match exactly, because the path recorded below is made from the component's
  // name, not from the build's.
  if (build.executable.filename() != lar::component_executable(component) || !is_regular(build.executable))
    return core::fail(fmt::format("Built {} runtime is missing {}", lar::component_name(component),
                                  lar::component_executable(component)));
  if (core::unicode::trim(build.version).empty()) return core::fail("Local AI runtime package version is invalid");
  const std::string digest = TRY(local_ai_models::sha256_file(build.executable, local_ai_models::always_continue));
  std::error_code ec;
  const uint64_t size = fs::file_size(build.executable, ec);
  if (ec) return core::fail(ec.message());

  // A record in the form of a downloaded package, with one difference: `sha256` and `size_bytes`
  // describe the executable itself, not a ZIP. The backend is the host's first, or "cpu" when it
  // lists none.
  RuntimePackage package;
  package.component = component;
  package.platform = host.platform;
  package.arch = host.arch;
  package.backend = host.backends.empty() ? std::string("cpu") : host.backends.front();
  package.version = build.version;
  package.archive = "source:" + build.source_integrity;
  package.sha256 = digest;
  package.size_bytes = size;
  package.executable = "bin/" + std::string(lar::component_executable(component));

  const fs::path dir = component_dir(storage_root, component);
  // The same build already installed: nothing to copy.
  if (auto current = TRY(lar::read_current_runtime(dir))) {
    // Only this same build ends the call early. Another package, even one the host can run, is
    // replaced.
    if (current->package.version == package.version && equal_ignoring_case(current->package.sha256, digest) &&
        current->package.backend == package.backend) {
      auto status = TRY(installed_status(dir, *current));
      if (status.installed) return status;
    }
  }
  fs::create_directories(dir, ec);
  if (ec) return core::fail(ec.message());
  const fs::path install_dir =
      dir / (sanitize_name_part(package.version) + "-" + sanitize_name_part(package.backend) + "-" + digest.substr(0, 12));
  const fs::path staging = dir / ("install-" + core::new_uuid_v4());
  // "bin" must exist beforehand, as copy_file creates no folders.
  fs::create_directories(staging / "bin", ec);
  if (ec) return core::fail(ec.message());
  // A lambda called at once, so that every early return in it, those of TRY included, still
  // reaches the removal of the staging folder.
  auto published = [&]() -> core::Result<RuntimePackageStatus> {
    const fs::path staged = staging / package.executable;
    fs::copy_file(build.executable, staged, ec);
    if (ec) return core::fail(ec.message());
    // Sets mode 0755 whatever the build's own mode was, so the installed server can be executed.
    fs::permissions(staged, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec, ec);
    if (ec) return core::fail(ec.message());
    // What was copied must be what was measured: a build replaced meanwhile is not recorded.
    const std::string copied = TRY(local_ai_models::sha256_file(staged, local_ai_models::always_continue));
    if (copied != digest) return core::fail(fmt::format("Built {} runtime changed while it was installed",
                                                        lar::component_name(component)));
    return publish_staged(staging, package, component, install_dir, dir);
  }();
  fs::remove_all(staging, ec);
  return published;
}

}  // namespace local_ai_runtime_packages
