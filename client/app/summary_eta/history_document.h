#pragma once
// The processing-time history documents (`summary-eta-history-v1.json` and
// `transcription-eta-history-v1.json`): the timings of finished jobs grouped into profiles keyed by
// 64 hexadecimal digits. Both documents share the four top-level keys, ignore any other key and
// are pruned of unusable profiles the same way; they differ only in their Sample record.
//
// This is the record form only: the loaders check `version` and the installation id themselves
// and normalise what they read.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/record.h"
#include "summary_eta/summary_sample.h"

namespace summary_eta {

template <class S>
struct HistoryDocument {
  uint64_t version = 0;
  std::string installation_id;
  std::vector<std::string> profile_order;
  std::map<std::string, std::vector<S>> profiles;

  bool operator==(const HistoryDocument&) const = default;

  static const core::json::Schema<HistoryDocument>& schema() {
    namespace cj = core::json;
    static const auto s = cj::Schema<HistoryDocument>("History")
                              .field(cj::required("version", &HistoryDocument::version))
                              .field(cj::required("installation_id", &HistoryDocument::installation_id))
                              .field(cj::required("profile_order", &HistoryDocument::profile_order))
                              .field(cj::required("profiles", &HistoryDocument::profiles))
                              .allow_array_form();
    return s;
  }
};

using History = HistoryDocument<Sample>;

// Key recognition of a history object: the index of one of the four keys (exact match, case
// included), Ignore for any other key, End when the object has no more keys.
enum class HistoryKey { Version = 0, InstallationId = 1, ProfileOrder = 2, Profiles = 3, Ignore, End };
HistoryKey history_key(std::optional<std::string_view> next_key);

// Exactly 64 characters, each 0-9, a-f or A-F.
bool is_valid_profile_key(std::string_view key);

// Removes, in one pass over the map, every profile whose key is not valid or whose sample list is
// empty. The other entries and their samples stay untouched; profile_order is not the map's
// business and is left to the caller.
template <class S>
void prune_history_profiles(std::map<std::string, std::vector<S>>& profiles) {
  for (auto it = profiles.begin(); it != profiles.end();) {
    if (!is_valid_profile_key(it->first) || it->second.empty()) {
      it = profiles.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace summary_eta
