#pragma once
// The install's secret that keys the journal's identifier pseudonyms. A recorder's MAC address or
// a file identifier hashed without a key could be found again by hashing candidates; keyed with a
// random value kept only on this computer, a pseudonym stays stable across runs here and means
// nothing elsewhere. The file is created once (0600, never replaced, never followed through a
// link) and its bytes are never journaled or shown.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace external_recorder::diagnostics {

inline constexpr std::string_view kPseudonymSaltFileName = "recorder-journal-salt";
inline constexpr size_t kPseudonymSaltBytes = 32;

// The stored salt, or a new one written first.
core::Result<std::string> load_or_create_pseudonym_salt(const std::filesystem::path& file);
// The process's salt; the first one installed stays.
void install_pseudonym_salt(std::string salt);
bool pseudonym_salt_installed();
// The first 24 lower-case hex digits of HMAC-SHA-256 of `id` under `salt`.
std::string salted_pseudonym(std::string_view salt, std::string_view id);
// Under the installed salt; before one is installed (tests), the plain SHA-256 prefix.
std::string installed_pseudonym(std::string_view id);

}  // namespace external_recorder::diagnostics
