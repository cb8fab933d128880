/*
 * Holds the process-wide analytics state behind one mutex and appends accepted events to a local
 * file. The state object comes from sdk(); once configure has stored an application and collection
 * is on, log_event writes the event with the current user properties as one JSON line. The free
 * functions after it find the bundle folder and turn raw device readings into coarse labels for
 * the user properties.
 */
#include "sdk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace tellomar {

namespace {

std::mutex g_bundle_mu;
std::optional<std::filesystem::path> g_bundle_override;  // guarded by g_bundle_mu

// A relative XDG_DATA_HOME is skipped in favour of HOME; when neither is absolute the result is
// empty, outbox_path is empty too and log_event drops the event.
std::filesystem::path data_home() {
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x == '/') return x;
  if (const char* h = std::getenv("HOME"); h && *h == '/') return std::filesystem::path(h) / ".local/share";
  return {};
}

}  // namespace

std::optional<QLTellomarOptions> Sdk::default_app() const {
  std::lock_guard lock(mu_);
  return app_;
}

void Sdk::configure(const QLTellomarOptions& options) {
  std::lock_guard lock(mu_);
  // The first configuration wins; a later call leaves it untouched, so QLTellomarConfigure
  // compares default_app with its options beforehand.
  if (!app_) app_ = options;
}

size_t Sdk::app_count() const {
  std::lock_guard lock(mu_);
  return app_ ? 1 : 0;
}

void Sdk::set_data_collection_default(bool on) {
  std::lock_guard lock(mu_);
  data_collection_default_ = on;
}

void Sdk::set_collection(bool on) {
  std::lock_guard lock(mu_);
  collection_ = on;
}

void Sdk::set_consents(const std::map<std::string, Consent>& consents) {
  std::lock_guard lock(mu_);
  for (const auto& [k, v] : consents) consents_[k] = v;
}

void Sdk::set_user_property(const std::string& name, const std::string& value) {
  std::lock_guard lock(mu_);
  user_properties_[name] = value;
}

bool Sdk::collection() const {
  std::lock_guard lock(mu_);
  return collection_;
}

bool Sdk::data_collection_default() const {
  std::lock_guard lock(mu_);
  return data_collection_default_;
}

std::map<std::string, Consent> Sdk::consents() const {
  std::lock_guard lock(mu_);
  return consents_;
}

std::map<std::string, std::string> Sdk::user_properties() const {
  std::lock_guard lock(mu_);
  return user_properties_;
}

std::filesystem::path Sdk::outbox_path() {
  const auto home = data_home();
  if (home.empty()) return {};
  return home / "com.calbrest.vesperlyn" / "tellomar" / "outbox.jsonl";
}

void Sdk::log_event(const std::string& name, const nlohmann::json& params) {
  std::lock_guard lock(mu_);
  // Only while collection is on; the outbox is the SDK's own store and is never sent anywhere.
  if (!app_ || !collection_) return;
  const auto path = outbox_path();
  if (path.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  ::chmod(path.parent_path().c_str(), 0700);
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, and O_APPEND
  // puts the write at the current end of the file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  struct stat st {};
  const std::string line = nlohmann::json{{"name", name}, {"params", params}, {"user_properties", user_properties_}}
                               .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  // The cap includes the line about to be written: at 1,048,500 bytes a 76-byte line still fits,
  // reaching 1,048,576, and a 77-byte one is dropped.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) + line.size() <= kOutboxCap) {
    ssize_t n = ::write(fd, line.data(), line.size());
    (void)n;
  }
  ::close(fd);
}

Sdk& sdk() {
  // With no destructor run at exit, code in other static destructors can still use the object.
  static auto* s = new Sdk();
  return *s;
}

std::filesystem::path bundle_dir() {
  {
    std::lock_guard lock(g_bundle_mu);
    if (g_bundle_override) return *g_bundle_override;
  }
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : exe.parent_path();
}

void set_bundle_dir_for_tests(std::optional<std::filesystem::path> dir) {
  std::lock_guard lock(g_bundle_mu);
  g_bundle_override = std::move(dir);
}

std::string ram_bucket(std::optional<uint64_t> bytes) {
  if (!bytes) return "unknown";
  // Whole GiB, rounded down, so 9 GiB minus one byte counts as 8.
  const uint64_t gib = *bytes >> 30;
  if (gib <= 8) return "le_8";
  if (gib <= 16) return "9_16";
  if (gib <= 32) return "17_32";
  if (gib <= 48) return "33_48";
  return "gt_48";
}

std::string chip_family(std::optional<std::string> brand) {
  if (!brand || brand->size() > 255) return "unknown";
  for (const char* prefix : {"Apple M1", "Apple M2", "Apple M3", "Apple M4", "Apple M5", "Intel", "AMD"})
    if (brand->starts_with(prefix)) return prefix;
  return "unknown";
}

std::string os_major(std::optional<std::string> version_id) {
  if (!version_id || version_id->empty()) return "unknown";
  char* end = nullptr;
  const long major = std::strtol(version_id->c_str(), &end, 10);
  // No digits were read, so the text has no leading number; 22.04 on the other hand stops at the
  // dot and gives 22.
  if (end == version_id->c_str()) return "unknown";
  return std::to_string(major);
}

}  // namespace tellomar
