#include "summary_eta/history_document.h"

namespace summary_eta {

HistoryKey history_key(std::optional<std::string_view> next_key) {
  if (!next_key) return HistoryKey::End;
  // The keys are those of the record's own table, so recognition and reading never disagree.
  const auto index = History::schema().index_of(*next_key);
  if (!index) return HistoryKey::Ignore;
  return static_cast<HistoryKey>(*index);
}

bool is_valid_profile_key(std::string_view key) {
  if (key.size() != 64) return false;
  for (char c : key) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace summary_eta
