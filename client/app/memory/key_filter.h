#pragma once
// Narrowing a keyed map to the keys a request names.
#include <map>
#include <set>
#include <string>

namespace memory {

// Removes (and discards) every entry whose key is not in `keys`; the rest keep their order. An
// empty key set empties the map.
template <class V, class Less>
void retain_keys_in(std::map<std::string, V, Less>& map, const std::set<std::string>& keys) {
  std::erase_if(map, [&](const auto& entry) { return !keys.contains(entry.first); });
}

}  // namespace memory
