#pragma once
// The event contract compiled into the SDK: levels, actions with their stages, outcomes, reason
// codes, triggers, field keys, and the word lists the field rules and report gaps read.
#include <cstdint>
#include <map>
#include <unordered_set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace diagnostic_sdk {

class Contract {
 public:
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  using Set = std::unordered_set<std::string, TextHash, std::equal_to<>>;

  // Parses the built-in text afresh. Errors are the fixed texts ("contract_version missing", ...).
  static core::Result<Contract> embedded();
  // The same checks over any document text (tests feed broken ones).
  static core::Result<Contract> from_text(std::string_view text);

  bool valid_level(std::string_view s) const { return levels_.contains(s); }
  bool valid_outcome(std::string_view s) const { return outcomes_.contains(s); }
  bool valid_reason(std::string_view s) const { return reason_codes_.contains(s); }
  bool valid_trigger(std::string_view s) const { return triggers_.contains(s); }
  bool valid_field_key(std::string_view s) const { return field_keys_.contains(s); }
  bool valid_action_stage(std::string_view action, std::string_view stage) const;
  bool has_levels() const { return !levels_.empty(); }
  uint64_t version() const { return 1; }

 private:
  Set levels_, outcomes_, reason_codes_, triggers_, field_keys_;
  std::map<std::string, Set, std::less<>> actions_;
};

// The built-in document text.
std::string_view contract_text();
// Process-wide results, made once on first use.
const core::Result<Contract>& shared_contract();
const core::json::Value& contract_document();
// Whether the document's list `member` (an array of texts) holds `word`.
bool contract_list_has(std::string_view member, std::string_view word);
// Whether field_values lists `key`, and whether that list holds `word`.
bool contract_has_field_values(std::string_view key);
bool contract_field_values_has(std::string_view key, std::string_view word);
// From the first `limit` codes, those the contract's gap_codes lists, in order.
std::vector<std::string> known_gap_codes(const std::vector<std::string>& codes, size_t limit);

}  // namespace diagnostic_sdk
