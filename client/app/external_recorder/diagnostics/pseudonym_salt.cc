/*
 * Keeps the random salt file and turns identifiers into short keyed digests. A caller loads or
 * creates the salt, then installs it once; installed_pseudonym reads it from then on without a
 * lock. Install it before the first pseudonym is made, because the same id gives a different one
 * before and after.
 */
#include "external_recorder/diagnostics/pseudonym_salt.h"

#include <sys/stat.h>

#include <atomic>
#include <mutex>

#include "core/digest.h"
#include "core/fs.h"
#include "core/owned_file.h"
#include "core/uuid.h"

namespace external_recorder::diagnostics {

namespace fs = std::filesystem;

namespace {

std::once_flag g_salt_once;
// Null until a salt is installed. The string is never freed or replaced, so a reader may use the
// pointer for as long as it likes.
std::atomic<const std::string*> g_salt{nullptr};

core::Result<std::string> read_existing_salt(const fs::path& file) {
  // A key known to whoever planted it would key nothing: only the program's own file is read.
  auto read = core::fs::read_owned_file(file, kPseudonymSaltBytes + 1);
  if (!read && (read.error().reason_code == core::fs::kOwnedNotRegular || read.error().reason_code == core::fs::kOwnedLink))
    return core::fail("The journal salt is not a regular file");
  if (!read && core::fs::is_owned_file_refusal(read.error())) return core::fail("The journal salt is not the program's own");
  std::string bytes = TRY(std::move(read));
  // A shorter or longer file is an error and is not regenerated, since a new salt would change all
  // pseudonyms.
  if (bytes.size() != kPseudonymSaltBytes) return core::fail("The journal salt is damaged");
  return bytes;
}

}  // namespace

core::Result<std::string> load_or_create_pseudonym_salt(const fs::path& file) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as present and is not taken
  // for a free name.
  if (fs::symlink_status(file, ec).type() != fs::file_type::not_found) return read_existing_salt(file);
  std::string salt(kPseudonymSaltBytes, '\0');
  core::random_bytes(salt.data(), salt.size());
  fs::create_directories(file.parent_path(), ec);
  if (auto written = core::fs::write_new_file(file, salt, 0600, true); !written) {
    // Another process of the program may have created it first.
    if (fs::symlink_status(file, ec).type() != fs::file_type::not_found) return read_existing_salt(file);
    return std::unexpected(written.error());
  }
  return salt;
}

void install_pseudonym_salt(std::string salt) {
  std::call_once(g_salt_once, [&] { g_salt.store(new std::string(std::move(salt)), std::memory_order_release); });
}

bool pseudonym_salt_installed() { return g_salt.load(std::memory_order_acquire) != nullptr; }

std::string salted_pseudonym(std::string_view salt, std::string_view id) {
  return core::hmac_sha256_hex(salt, id).substr(0, 24);
}

// Used by the allow-list: keyed once the program installed its salt.
std::string installed_pseudonym(std::string_view id) {
  if (const std::string* salt = g_salt.load(std::memory_order_acquire)) return salted_pseudonym(*salt, id);
  return core::sha256_hex(id).substr(0, 24);
}

}  // namespace external_recorder::diagnostics
