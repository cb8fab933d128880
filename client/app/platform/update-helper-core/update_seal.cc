/*
 * Decides whether an update package and the bundle unpacked from it come from a trusted publisher.
 * A seal is a JSON list of the bundle's files with their modes, sizes and digests, and seal.sig is
 * an Ed25519 signature over its exact bytes. verify_platform_trust checks seal and signer inside
 * the tar without unpacking it, extract_image unpacks it, and verify_bundle compares the folder on
 * disk with its seal. Both checks go through verify_signature, with the key held in Trust. All
 * failures come back as results, and a policy match alone is never enough.
 */
#include "update_seal.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <set>

#include "core/digest.h"
#include "core/fs.h"
#include "core/unicode.h"

#ifndef VESPERLYN_UPDATE_PUBLISHER_KEY
#define VESPERLYN_UPDATE_PUBLISHER_KEY ""
#endif

namespace calbrest_update_helper_core {
namespace fs = std::filesystem;
namespace j = core::json;

namespace {

constexpr uint64_t kMaxSealBytes = 4 << 20;
// 8 GiB across all files of one image, counted while unpacking.
constexpr uint64_t kMaxImageBytes = uint64_t{8} << 30;
constexpr const char* kBadArchive = "update image is not a valid application archive";
// signature_holds recognizes a refused signature by this very text, so verify_signature has to
// keep returning this constant for it.
constexpr const char* kSignatureRefused = "update package signature is invalid";
constexpr const char* kBadPackageSignature = "Linux package signature is invalid";
constexpr const char* kBadSignature = "Linux application bundle signature is invalid";

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

core::Result<std::unique_ptr<archive, ArchiveDeleter>> open_tar(const fs::path& image) {
  std::unique_ptr<archive, ArchiveDeleter> a(archive_read_new());
  if (!a) return core::fail(kBadArchive);
  // Only the tar format is enabled and no compression filter, so a compressed image is refused.
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), image.c_str(), 65536) != ARCHIVE_OK) return core::fail(kBadArchive);
  return a;
}

// "N.app/rest" split, refusing absolute paths, "." and ".." components and empty ones.
core::Result<std::pair<std::string, std::string>> split_entry(std::string_view name) {
  while (name.ends_with('/')) name.remove_suffix(1);
  // Stripping trailing slashes turns a directory entry "N.app/" into "N.app" with an empty rest. A
  // name made of slashes alone ends up empty and is refused here.
  if (name.empty() || name.starts_with('/')) return core::fail(kBadArchive);
  std::vector<std::string_view> parts;
  size_t at = 0;
  for (;;) {
    const size_t slash = name.find('/', at);
    auto part = name.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    // Refusing ".." keeps the joined path under the target folder. "." is refused too, so an
    // archive whose entries begin with "./" is not accepted.
    if (part.empty() || part == "." || part == "..") return core::fail(kBadArchive);
    parts.push_back(part);
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  std::string rest;
  // Joins everything after the first part again: "N.app/bin/tool" gives {"N.app", "bin/tool"}.
  for (size_t i = 1; i < parts.size(); ++i) {
    if (i > 1) rest += '/';
    rest += parts[i];
  }
  return std::pair{std::string(parts[0]), rest};
}

core::Result<std::string> read_entry_data(archive* a, uint64_t limit) {
  std::string out;
  char buf[65536];
  for (;;) {
    const la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    if (n < 0) return core::fail(kBadArchive);
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    // Counts the bytes actually read, not the size the header claims. An entry of exactly `limit`
    // bytes passes: with limit 64, a 65-byte signature is refused.
    if (out.size() > limit) return core::fail(kBadArchive);
  }
}

int elf_machine(Architecture a) { return a == Architecture::X64 ? 62 : 183; }  // EM_X86_64, EM_AARCH64

core::Result<std::string> read_no_follow(const fs::path& p, uint64_t limit) {
  core::fs::UniqueFd fd(TRY(core::fs::open_nofollow(p, O_RDONLY | O_CLOEXEC)));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) return core::fail(core::os_error_text(errno));
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > limit) return core::fail(kBadSignature);
  }
}

// Takes both letter cases and turns each pair of digits into one byte: "1f" gives 1 * 16 + 15 =
// 31. An odd length is refused first, which keeps hex[i + 1] in range.
core::Result<std::vector<uint8_t>> hex_bytes(std::string_view hex) {
  if (hex.size() % 2 != 0) return core::fail("update publisher key is invalid");
  std::vector<uint8_t> out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return core::fail("update publisher key is invalid");
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return out;
}

}  // namespace

// The keys are part of the signed text, so renaming one here makes seals that are already signed
// unreadable.
const j::Schema<SealFile>& SealFile::schema() {
  static const auto s = j::Schema<SealFile>("SealFile")
                            .field(j::required("path", &SealFile::path))
                            .field(j::required("mode", &SealFile::mode))
                            .field(j::required("size", &SealFile::size))
                            .field(j::required("sha256", &SealFile::sha256));
  return s;
}

const j::Schema<Seal>& Seal::schema() {
  static const auto s = j::Schema<Seal>("Seal")
                            .field(j::required("schemaVersion", &Seal::schema_version))
                            // A seal that names no publisher names the empty one, which no policy trusts.
                            .field(j::defaulted("publisher", &Seal::publisher, std::string()))
                            .field(j::required("bundleId", &Seal::bundle_id))
                            .field(j::required("version", &Seal::version))
                            .field(j::required("executable", &Seal::executable))
                            .field(j::required("files", &Seal::files));
  return s;
}

Trust built_in_trust() { return Trust{VESPERLYN_UPDATE_PUBLISHER_KEY}; }

// One-shot Ed25519 check over the raw message, with a 32-byte public key and a 64-byte signature.
// A missing or malformed key gets its own error, so a setup problem can be told apart from a
// refused package.
core::Status verify_signature(std::string_view message, std::string_view signature, const Trust& trust) {
  if (trust.publisher_key_hex.empty()) return core::fail("update package is unverifiable: no publisher key is configured");
  const auto key = TRY(hex_bytes(trust.publisher_key_hex));
  if (key.size() != 32) return core::fail("update publisher key is invalid");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // The order matters: a failed allocation or key stops the chain before a null pointer reaches
  // the EVP calls. The results are compared with 1 because OpenSSL can also return negative values
  // on errors, which would count as true.
  const bool ok = pkey && ctx && signature.size() == 64 &&
                  EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
                  EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                   reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  if (!ok) return core::fail(kSignatureRefused);
  return {};
}

namespace {

// The signature check with a refused signature given as `refused`; a missing or broken key keeps
// its own text.
core::Status signature_holds(std::string_view message, std::string_view signature, const Trust& trust,
                             const char* refused) {
  auto checked = verify_signature(message, signature, trust);
  if (!checked && checked.error().message == kSignatureRefused) return core::fail(refused);
  return checked;
}

}  // namespace

// Reads the archive once and keeps only seal.json and seal.sig; the other entries are passed over.
// Success means the seal is signed and its publisher is in the policy. File contents are not
// compared with the seal here; verify_bundle does that on the unpacked folder.
core::Status verify_platform_trust(const UpdatePolicy& policy, const fs::path& image, const Trust& trust) {
  if (trust.publisher_key_hex.empty()) return core::fail("update package is unverifiable: no publisher key is configured");
  auto a = TRY(open_tar(image));
  std::optional<std::string> seal, sig;
  archive_entry* e = nullptr;
  for (;;) {
    const int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    // Anything but a clean header ends the check, ARCHIVE_WARN included.
    if (rc != ARCHIVE_OK) return core::fail(kBadArchive);
    const char* raw = archive_entry_pathname(e);
    if (!raw) return core::fail(kBadArchive);
    auto [top, rest] = TRY(split_entry(raw));
    // Comes after split_entry, so the names of directories and links are checked as well.
    if (archive_entry_filetype(e) != AE_IFREG) continue;
    if (rest == "seal.json") seal = TRY(read_entry_data(a.get(), kMaxSealBytes));
    if (rest == "seal.sig") sig = TRY(read_entry_data(a.get(), 64));
  }
  if (!seal || !sig) return core::fail(kBadPackageSignature);
  // The signature covers the seal's bytes as stored, so it is checked on the raw text and the seal
  // is parsed only once it holds.
  TRY(signature_holds(*seal, *sig, trust, kBadPackageSignature));
  auto parsed = j::from_text<Seal>(*seal);
  if (!parsed) return core::fail(kBadPackageSignature);
  if (!is_trusted_macos_team(policy, parsed->publisher))
    return core::fail("Linux signer Team ID is not trusted by application policy");
  return {};
}

// Unpacks below `into` and returns the path of the single ".app" folder found at the top level. On
// failure, what was already written stays in `into`, so the caller needs a folder it can discard.
core::Result<fs::path> extract_image(const fs::path& image, const fs::path& into) {
  auto a = TRY(open_tar(image));
  std::set<std::string> tops;
  uint64_t total = 0;
  archive_entry* e = nullptr;
  for (;;) {
    const int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK) return core::fail(kBadArchive);
    const char* raw = archive_entry_pathname(e);
    if (!raw) return core::fail(kBadArchive);
    auto [top, rest] = TRY(split_entry(raw));
    tops.insert(top);
    const fs::path target = rest.empty() ? into / top : into / top / rest;
    const auto type = archive_entry_filetype(e);
    // Drops write permission for group and others and any set-id bits: 0664 becomes 0644, and
    // 04755 becomes 0755.
    const mode_t perm = archive_entry_perm(e) & 0755;
    std::error_code ec;
    if (type == AE_IFDIR) {
      fs::create_directories(target, ec);
      if (ec) return core::fail(core::os_error_text(ec.value()));
      continue;
    }
    // A link could point the copy outside the bundle: only plain files.
    if (type != AE_IFREG || archive_entry_hardlink(e) != nullptr) return core::fail(kBadArchive);
    fs::create_directories(target.parent_path(), ec);
    if (ec) return core::fail(core::os_error_text(ec.value()));
    // O_EXCL makes a second entry with the same path fail instead of overwriting the first one.
    core::fs::UniqueFd fd(TRY(core::fs::open_nofollow(target, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, perm | 0200)));
    char buf[65536];
    for (;;) {
      const la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
      if (n < 0) return core::fail(kBadArchive);
      if (n == 0) break;
      // The total runs over all entries, so many small files meet the same limit as one large
      // file.
      total += static_cast<uint64_t>(n);
      if (total > kMaxImageBytes) return core::fail(kBadArchive);
      TRY(core::fs::write_all(fd.get(), std::string_view(buf, static_cast<size_t>(n))));
    }
    // The mode given to open is reduced by the umask, so the final one is set explicitly;
    // verify_bundle later compares it bit for bit with the seal.
    if (::fchmod(fd.get(), perm) != 0) return core::fail(core::os_error_text(errno));
  }
  size_t bundles = 0;
  std::string bundle;
  // `tops` is a set, so a bundle with hundreds of entries counts once. "N.app" beside "docs" gives
  // N.app; "A.app" beside "B.app" is refused, and so is an image with neither.
  for (const auto& t : tops)
    if (fs::path(t).extension() == ".app") {
      ++bundles;
      bundle = t;
    }
  if (bundles != 1) return core::fail("mounted image must contain exactly one application bundle");
  return into / bundle;
}

core::Status validate_bundle_path(const fs::path& path, bool require_extension) {
  if (require_extension && path.extension() != ".app")
    return core::fail("Linux installation target must be an application bundle");
  struct stat st {};
  // lstat does not follow a link, so a link to a directory is refused like a plain file.
  if (::lstat(path.c_str(), &st) != 0) return core::fail(core::os_error_text(errno));
  if (!S_ISDIR(st.st_mode)) return core::fail("Linux application bundle must be a real directory");
  return {};
}

// Goes from the cheap property checks to the signature, the file comparison, the signer and
// finally the machine type. Returns the path of the executable, and only when every step has
// passed.
core::Result<fs::path> verify_bundle(const UpdatePolicy& policy, std::string_view version, Architecture architecture,
                                     const fs::path& bundle, const Trust& trust) {
  // No ".app" ending is asked for, so a bundle folder under another name can be checked too.
  TRY(validate_bundle_path(bundle, false));
  // The seal is the bundle's list of properties: each key is read in turn, and a seal that cannot
  // be read is missing every key. Its signature is checked only after the properties, as a step of
  // its own; nothing is accepted before it holds.
  std::optional<std::string> seal_text;
  std::optional<j::Value> properties;
  if (auto text = read_no_follow(bundle / "seal.json", kMaxSealBytes)) {
    seal_text = std::move(*text);
    if (auto parsed = j::parse(*seal_text); parsed && parsed->is_object()) properties = std::move(*parsed);
  }
  // Answers from the parsed seal, with blanks trimmed. If the seal could not be read or parsed,
  // the first key asked for is the one reported missing.
  auto property = [&](std::string_view key) -> core::Result<std::string> {
    const auto value = properties ? j::as_string(j::member(*properties, key)) : std::nullopt;
    if (!value) return core::fail("Linux application bundle is missing " + std::string(key));
    return std::string(core::unicode::trim(*value));
  };
  if (!is_trusted_macos_bundle_id(policy, TRY(property("bundleId"))))
    return core::fail("Linux application bundle identifier is not trusted by policy");
  // Compared as text after trimming the seal's value, so "v1.2.0" does not match "1.2.0".
  if (TRY(property("version")) != version)
    return core::fail("Linux application bundle version does not match update state");
  const std::string executable = TRY(property("executable"));
  // The name must be a single path component, so that the joined path does not lead into another
  // folder.
  if (executable.empty() || executable.find_first_of("/\\") != std::string::npos)
    return core::fail("Linux application bundle executable name is invalid");
  const fs::path exe = bundle / executable;
  struct stat st {};
  if (::lstat(exe.c_str(), &st) != 0) return core::fail(core::os_error_text(errno));
  // Links are refused here, since lstat reports the link itself. Names such as ".." contain no
  // slash and pass the test above, but they are directories and stop here.
  if (!S_ISREG(st.st_mode)) return core::fail("Linux application bundle executable is missing");

  // The signature: the seal signed by the publisher's key, and the folder exactly as sealed.
  auto sig = read_no_follow(bundle / "seal.sig", 64);
  if (!sig || !seal_text) return core::fail(kBadSignature);
  TRY(signature_holds(*seal_text, *sig, trust, kBadSignature));
  auto seal = j::from_text<Seal>(*seal_text);
  if (!seal) return core::fail(kBadSignature);
  // Exactly the sealed files: every one as sealed, nothing else (links included) in the folder.
  std::map<std::string, const SealFile*> listed;
  // The map points into seal->files, so that vector must not change while the walk below uses it.
  for (const auto& f : seal->files) listed[f.path] = &f;
  std::error_code ec;
  size_t seen = 0;
  // The iterator does not descend into linked directories. An error ends the loop just as reaching
  // the end does, so `ec` has to be looked at afterwards.
  for (auto it = fs::recursive_directory_iterator(bundle, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), bundle).generic_string();
    if (::lstat(it->path().c_str(), &st) != 0) return core::fail(core::os_error_text(errno));
    if (S_ISDIR(st.st_mode)) continue;
    // A seal cannot contain its own digest or that of its signature. Only these two at the top of
    // the bundle are exempt; "bin/seal.json" would have to be listed.
    if (rel == "seal.json" || rel == "seal.sig") continue;
    auto f = listed.find(rel);
    if (!S_ISREG(st.st_mode) || f == listed.end()) return core::fail(kBadSignature);
    // Mode and size are compared before the digest, which has to read the whole file. The sealed
    // mode is a plain number, so 0755 stands there as 493.
    if ((st.st_mode & 0777) != f->second->mode || static_cast<uint64_t>(st.st_size) != f->second->size)
      return core::fail(kBadSignature);
    if (TRY(core::sha256_file_hex(it->path())) != f->second->sha256) return core::fail(kBadSignature);
    ++seen;
  }
  if (ec) return core::fail(core::os_error_text(ec.value()));
  // Each file that was counted is in the list and visited once, so equal counts mean none is
  // missing. With three listed and two found, the bundle is refused.
  if (seen != listed.size()) return core::fail(kBadSignature);
  if (!is_trusted_macos_team(policy, seal->publisher))
    return core::fail("Linux application bundle signer is not trusted by policy");

  // Twenty bytes reach just far enough into the ELF header to include the machine field at offsets
  // 18 and 19.
  std::string head(20, '\0');
  {
    core::fs::UniqueFd fd(TRY(core::fs::open_nofollow(exe, O_RDONLY | O_CLOEXEC)));
    const ssize_t n = ::read(fd.get(), head.data(), head.size());
    head.resize(n > 0 ? static_cast<size_t>(n) : 0);
  }
  // The literal is split because 'E' is a hex digit and would otherwise become part of the \x7f
  // escape. Byte 5 equal to 1 means little-endian, which the next line relies on.
  const bool elf = head.size() >= 20 && head.starts_with("\x7f" "ELF") && head[5] == 1;
  // Low byte first: 0x3e 0x00 gives 62 for X64, and 0xb7 0x00 gives 183 for Arm64. The unsigned
  // casts keep 0xb7 from turning negative. -1 matches no machine, so a script or a short file is
  // refused.
  const int machine = elf ? (static_cast<unsigned char>(head[18]) | (static_cast<unsigned char>(head[19]) << 8)) : -1;
  if (machine != elf_machine(architecture))
    return core::fail("Linux application bundle architecture does not match the update request");
  return exe;
}

}  // namespace calbrest_update_helper_core
