/*
 * Builds the inputs of an update test on disk. make_bundle lays out an application directory,
 * records each payload file's mode, size and digest in a seal, and signs it with a Publisher;
 * make_image then packs that directory into a tar. The Publisher also supplies the trust to check
 * against, and policy() names the same application as make_bundle's default bundle id.
 */
#pragma once
// Update test verbs: a publisher key made at test time, sealed bundles, tar images and a request
// and policy that fit them.
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "testing/ed25519_signer.h"
#include "core/digest.h"
#include "core/record.h"
#include "update_records.h"
#include "update_seal.h"

namespace calbrest_update_helper_core::test {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, not an error.
inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// trust() and sign() use the same key, so a test must take both from one object for the signature
// to match.
class Publisher {
 public:
  Trust trust() const { return Trust{key_.public_key_hex()}; }
  std::string sign(const std::string& message) const { return key_.sign(message); }

 private:
  vtest::Ed25519Signer key_;
};

// Writes bundle `dir` (N.app) holding the executable (a copy of `elf`), a data file, and its seal.
inline void make_bundle(const Publisher& pub, const fs::path& dir, const std::string& version, const fs::path& elf,
                        const std::string& bundle_id = "com.calbrest.vesperlyn") {
  fs::create_directories(dir / "share");
  fs::copy_file(elf, dir / "vesperlyn_app", fs::copy_options::overwrite_existing);
  // Modes are set explicitly because they go into the seal and would otherwise depend on the
  // source file or the umask.
  fs::permissions(dir / "vesperlyn_app", fs::perms(0755));
  std::ofstream(dir / "share" / "version.txt") << version;
  fs::permissions(dir / "share" / "version.txt", fs::perms(0644));
  Seal seal;
  seal.publisher = "CALBREST01";
  seal.bundle_id = bundle_id;
  seal.version = version;
  seal.executable = "vesperlyn_app";
  // Runs after the files are complete, as size and digest come from the disk. The seal's own two
  // files are not listed: the seal cannot contain its own digest.
  for (const char* rel : {"vesperlyn_app", "share/version.txt"}) {
    struct stat st {};
    ::stat((dir / rel).c_str(), &st);
    // The mask drops the file type bits: 0100755 becomes 0755.
    seal.files.push_back({rel, static_cast<uint32_t>(st.st_mode & 0777), static_cast<uint64_t>(st.st_size),
                          *core::sha256_file_hex(dir / rel)});
  }
  // One string is both written and signed, so the signature covers exactly the bytes in seal.json.
  const std::string text = core::json::to_text(seal);
  std::ofstream(dir / "seal.json", std::ios::binary) << text;
  std::ofstream(dir / "seal.sig", std::ios::binary) << pub.sign(text);
}

// A tar of `bundle` under its own name.
inline void make_image(const fs::path& bundle, const fs::path& image) {
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(), &archive_write_free);
  archive_write_set_format_pax_restricted(a.get());
  archive_write_open_filename(a.get(), image.c_str());
  // Names are relative to the parent, so /t/N.app/share is stored as N.app/share.
  const fs::path base = bundle.parent_path();
  auto add = [&](const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(), &archive_entry_free);
    archive_entry_set_pathname(e.get(), fs::relative(p, base).generic_string().c_str());
    archive_entry_copy_stat(e.get(), &st);
    archive_write_header(a.get(), e.get());
    // Directories consist of a header alone.
    if (S_ISREG(st.st_mode)) {
      const std::string data = slurp(p);
      archive_write_data(a.get(), data.data(), data.size());
    }
  };
  // The iterator does not yield its starting directory, so the bundle itself is added first.
  add(bundle);
  for (const auto& e : fs::recursive_directory_iterator(bundle)) add(e.path());
  archive_write_close(a.get());
}

// Passing another bundle_id to make_bundle gives a bundle that this policy does not list.
inline UpdatePolicy policy() {
  UpdatePolicy p;
  p.app_id = "com.calbrest.vesperlyn";
  p.app_name = "Vesperlyn";
  p.artifact_slug = "vesperlyn";
  p.allowed_data_directory_names = {"com.calbrest.vesperlyn"};
  p.windows_organization_serials = {"01"};
  p.macos_team_ids = {"calbrest01"};
  p.macos_bundle_ids = {"com.calbrest.vesperlyn"};
  return p;
}

}  // namespace calbrest_update_helper_core::test
