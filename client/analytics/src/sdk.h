#pragma once
// The SDK layer behind the library: one configured application per process, the collection
// switch, the consent state and user properties. Accepted events go to a bounded outbox file
// (mode 0600) in the program's data folder; nothing leaves the machine.
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

struct QLTellomarOptions {
  std::string app_id;
  std::string sender_id;
  std::string api_key;
  std::string project_id;
  std::string bundle_id;
};

namespace tellomar {

enum class Consent { Granted, Denied };

inline constexpr uint64_t kOutboxCap = 1u << 20;

class Sdk {
 public:
  std::optional<QLTellomarOptions> default_app() const;
  void configure(const QLTellomarOptions& options);
  size_t app_count() const;
  void set_data_collection_default(bool on);
  void set_collection(bool on);
  // Names only the given types; others keep their value.
  void set_consents(const std::map<std::string, Consent>& consents);
  void set_user_property(const std::string& name, const std::string& value);
  void log_event(const std::string& name, const nlohmann::json& params);

  bool collection() const;
  bool data_collection_default() const;
  std::map<std::string, Consent> consents() const;
  std::map<std::string, std::string> user_properties() const;
  // The outbox: `<data home>/com.calbrest.vesperlyn/tellomar/outbox.jsonl`.
  static std::filesystem::path outbox_path();

 private:
  mutable std::mutex mu_;
  std::optional<QLTellomarOptions> app_;                 // guarded by mu_
  bool collection_ = false;                              // guarded by mu_
  bool data_collection_default_ = false;                 // guarded by mu_
  std::map<std::string, Consent> consents_;              // guarded by mu_
  std::map<std::string, std::string> user_properties_;  // guarded by mu_
};

// The process's SDK; never destroyed.
Sdk& sdk();

// The folder whose Info.plist and service property list count as the bundle: the program's own
// folder, or the one a test sets.
std::filesystem::path bundle_dir();
void set_bundle_dir_for_tests(std::optional<std::filesystem::path> dir);

// Device properties (user properties set when collection goes on).
std::string ram_bucket(std::optional<uint64_t> bytes);
std::string chip_family(std::optional<std::string> cpuinfo);
std::string os_major(std::optional<std::string> os_release);

}  // namespace tellomar
