// The library's exports: the checks of initialise over the program folder's property lists, the
// configure step, the collection switch and the event filter.
#include <plist/plist.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>

#include "sdk.h"
#include "vesperlyn_tellomar.h"

namespace {

using tellomar::Consent;

constexpr const char* kServiceFile = "TellomarService-Info.plist";
constexpr std::array<const char*, 5> kPrivacyKeys{
    "TellomarDataCollectionDefaultEnabled", "TellomarAnalyticsCollectionEnabled",
    "TellomarAdPersonalizationSignalsAllowed", "TellomarVendorIdentifierCollectionEnabled",
    "TellomarAutomaticScreenReportingEnabled"};
constexpr std::array<const char*, 11> kEvents{
    "app_ready",          "model_download_started", "model_download_source_finished", "model_download_finished",
    "processing_started", "processing_stage",       "processing_finished",            "result_action",
    "feature_blocked",    "recording_finished",     "audio_import_finished"};

const std::map<std::string, Consent> kAdConsents{
    {"ad_storage", Consent::Denied}, {"ad_user_data", Consent::Denied}, {"ad_personalization", Consent::Denied}};

// On Linux the thread id of a process's first thread equals the process id, so no state has to be
// recorded at start.
bool on_main_thread() { return ::syscall(SYS_gettid) == ::getpid(); }

// UTF-16 code units of a UTF-8 text, or nothing when it is not valid UTF-8.
std::optional<size_t> utf16_units(std::string_view s) {
  size_t units = 0;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    uint32_t cp = 0;
    if (c < 0x80) { len = 1; cp = c; }
    else if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    else return std::nullopt;
    // Checked before the continuation loop, which would otherwise read past the end on a truncated
    // sequence.
    if (i + len > s.size()) return std::nullopt;
    for (size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // The smallest code point each length may carry, indexed by length. It rejects overlong forms:
    // C0 AF decodes to 0x2F, below the two-byte minimum 0x80. Surrogates D800 to DFFF and values
    // above 0x10FFFF are refused as well.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    // Code points from 0x10000 up take a surrogate pair: F0 9F 98 80 decodes to 0x1F600 and counts
    // 2.
    units += cp >= 0x10000 ? 2 : 1;
    i += len;
  }
  return units;
}

struct PlistFree {
  void operator()(plist_t p) const { plist_free(p); }
};
using Plist = std::unique_ptr<void, PlistFree>;

std::optional<std::string> read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  // An empty file gives an empty string, not nothing: inserting no characters sets failbit on out,
  // while only in is tested afterwards.
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

Plist parse_plist(const std::string& bytes) {
  plist_t p = nullptr;
  // The parser takes a 32-bit length, so a longer text is refused here instead of being cut by the
  // cast.
  if (bytes.size() > UINT32_MAX) return nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &p);
  return Plist(p);
}

std::optional<std::string> string_item(plist_t dict, const char* key) {
  // The item still belongs to dict and is not freed here; the string fetched from it is a separate
  // copy that has to be.
  plist_t item = plist_dict_get_item(dict, key);
  if (!item || plist_get_node_type(item) != PLIST_STRING) return std::nullopt;
  char* value = nullptr;
  plist_get_string_val(item, &value);
  if (!value) return std::nullopt;
  std::string out(value);
  std::free(value);
  return out;
}

std::optional<uint64_t> physical_memory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page <= 0) return std::nullopt;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page);
}

std::optional<std::string> cpu_brand() {
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("model name")) continue;
    const auto colon = line.find(':');
    if (colon == std::string::npos) return std::nullopt;
    std::string brand = line.substr(colon + 1);
    brand.erase(0, brand.find_first_not_of(" \t"));
    if (!utf16_units(brand)) return std::nullopt;
    return brand;
  }
  return std::nullopt;
}

std::optional<std::string> os_version_id() {
  std::ifstream in("/etc/os-release");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("VERSION_ID=")) continue;
    std::string v = line.substr(11);
    // Strips one matching pair of quotes, so "22.04" gives 22.04. The size test keeps a lone quote
    // from counting as both ends.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    return v;
  }
  return std::nullopt;
}

// The order of the checks decides which code is answered when several things are wrong: thread,
// bundle_id, Info.plist, privacy keys, then the service file. Nothing reaches the SDK until
// QLTellomarConfigure at the end, so a failed check leaves an earlier configuration as it was.
int32_t initialize(const char* bundle_id) {
  if (!on_main_thread()) return -1;
  if (!bundle_id || !utf16_units(bundle_id)) return -4;
  const std::string wanted(bundle_id);
  const auto dir = tellomar::bundle_dir();

  const auto info_bytes = read_whole(dir / "Info.plist");
  Plist info = info_bytes ? parse_plist(*info_bytes) : nullptr;
  if (!info || plist_get_node_type(info.get()) != PLIST_DICT) return -4;
  const auto main_id = string_item(info.get(), "CFBundleIdentifier");
  if (!main_id || *main_id != wanted) return -4;
  for (const char* key : kPrivacyKeys) {
    plist_t item = plist_dict_get_item(info.get(), key);
    if (!item || plist_get_node_type(item) != PLIST_BOOLEAN) return -5;
    // Starts as 1 so that a value left unwritten counts as not false.
    uint8_t v = 1;
    plist_get_bool_val(item, &v);
    if (v != 0) return -5;
  }

  const auto service = dir / kServiceFile;
  struct stat st {};
  if (::stat(service.c_str(), &st) != 0) return errno == ENOENT ? -2 : -3;
  if (!S_ISREG(st.st_mode)) return -2;
  // The size is bounded before the file is read into memory; 1 and 65,536 bytes both pass this
  // test.
  if (st.st_size < 1 || st.st_size > 65536) return -3;
  const auto bytes = read_whole(service);
  if (!bytes) return -3;
  Plist config = parse_plist(*bytes);
  if (!config || plist_get_node_type(config.get()) != PLIST_DICT) return -3;

  QLTellomarOptions o;
  static const std::regex kAppId("^1:[0-9]+:ios:[0-9a-fA-F]+$");
  const auto app_id = string_item(config.get(), "APP_ID");
  // 1:1234:ios:ABCdef09 passes; 1:1234:ios:abc:1 fails on the extra colon, since the pattern is
  // anchored at both ends.
  if (!app_id || !std::regex_search(*app_id, kAppId)) return -3;
  o.app_id = *app_id;
  for (auto [key, out] : {std::pair{"SENDER_ID", &o.sender_id}, {"API_KEY", &o.api_key}, {"PROJECT_ID", &o.project_id}}) {
    const auto v = string_item(config.get(), key);
    if (!v || v->empty()) return -3;
    *out = *v;
  }
  const auto file_bundle = string_item(config.get(), "BUNDLE_ID");
  if (!file_bundle) return -3;
  o.bundle_id = *file_bundle;
  if (o.bundle_id != wanted) return -4;
  return QLTellomarConfigure(&o);
}

int32_t collection(int32_t enabled) {
  if (!on_main_thread()) return -1;
  auto& sdk = tellomar::sdk();
  // Without an application there is nothing to switch off, so off succeeds and only on is refused.
  if (sdk.app_count() == 0) return enabled ? -8 : 1;
  sdk.set_data_collection_default(false);
  sdk.set_collection(false);
  if (!enabled) {
    sdk.set_consents(kAdConsents);
    return 1;
  }
  auto on = kAdConsents;
  on["analytics_storage"] = Consent::Granted;
  sdk.set_consents(on);
  sdk.set_collection(true);
  // event() accepts only this same thread, so it cannot log an event between switching on and
  // setting the three properties.
  sdk.set_user_property("ql_ram_bucket", tellomar::ram_bucket(physical_memory()));
  sdk.set_user_property("ql_chip_family", tellomar::chip_family(cpu_brand()));
  sdk.set_user_property("ql_os_major", tellomar::os_major(os_version_id()));
  return 1;
}

int32_t event(const char* name, const char* params_json) {
  if (!name || !params_json || !on_main_thread()) return -1;
  // Tested before the name and parameters are validated, so an unconfigured process answers -8
  // even for invalid input.
  if (tellomar::sdk().app_count() == 0) return -8;
  const std::string_view n(name);
  const std::string_view text(params_json);
  const auto name_units = utf16_units(n);
  if (!name_units || *name_units > 40) return -3;
  const auto text_units = utf16_units(text);
  if (!text_units || *text_units > 8192) return -3;
  if (std::find(kEvents.begin(), kEvents.end(), n) == kEvents.end()) return -3;
  // With exceptions off, bad JSON comes back as a discarded value. Repeated keys collapse while
  // parsing, so {"a":1,"a":2} counts as one member against the limit of 25.
  nlohmann::json params = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (params.is_discarded() || !params.is_object() || params.size() > 25) return -3;
  for (auto& [key, value] : params.items()) {
    if (value.is_boolean()) {
      // Assigning through the reference changes params itself, which is what gets logged.
      value = value.get<bool>() ? 1 : 0;
    } else if (value.is_number()) {
    } else if (value.is_string()) {
      const auto units = utf16_units(value.get_ref<const std::string&>());
      if (!units || *units > 100) return -3;
    } else {
      return -3;
    }
  }
  tellomar::sdk().log_event(std::string(n), params);
  // 1 means accepted, not stored: log_event answers nothing and drops the event while collection
  // is off.
  return 1;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int32_t vesperlyn_tellomar_sdk_linked(void) { return 1; }

// The catch-all keeps C++ exceptions from crossing the C interface; the other exports that can
// throw do the same.
__attribute__((visibility("default"))) int32_t vesperlyn_tellomar_initialize(const char* bundle_id) {
  try {
    return initialize(bundle_id);
  } catch (...) {
    return -7;
  }
}

__attribute__((visibility("default"))) int32_t QLTellomarConfigure(const QLTellomarOptions* options) {
  try {
    if (!options) return -8;
    auto& sdk = tellomar::sdk();
    const auto existing = sdk.default_app();
    // Only these two fields decide a conflict; different values elsewhere still answer 2 and the
    // first configuration stays. Returning here, before any setter, leaves collection as it was.
    if (existing && (existing->app_id != options->app_id || existing->project_id != options->project_id)) return -6;
    // Configuring again with the same application switches a running collection off; the caller
    // has to switch it on again.
    sdk.set_collection(false);
    sdk.set_consents(kAdConsents);
    if (!existing) sdk.configure(*options);
    if (!sdk.default_app()) return -8;
    sdk.set_data_collection_default(false);
    sdk.set_collection(false);
    sdk.set_consents(kAdConsents);
    return existing ? 2 : 1;
  } catch (...) {
    return -7;
  }
}

__attribute__((visibility("default"))) int32_t vesperlyn_tellomar_collection(int32_t enabled) {
  try {
    return collection(enabled);
  } catch (...) {
    return -7;
  }
}

__attribute__((visibility("default"))) int32_t vesperlyn_tellomar_event(const char* name, const char* params_json) {
  try {
    return event(name, params_json);
  } catch (...) {
    return -7;
  }
}

}  // extern "C"
