/*
 * Decides whether a configuration snapshot is acceptable and keeps a copy of one on disk.
 * verify_snapshot checks the plain fields first, then rebuilds the signed text with signed_message
 * and checks the signature through OpenSSL with the key taken from the PEM text.
 * write_last_known_good stores what it is given without verifying it; read_last_known_good
 * verifies the stored copy on every read.
 */
#include "quarrix_config/config_snapshot.h"

#include <array>
#include <memory>

#include <openssl/evp.h>

#include "core/time.h"
#include "core/unicode.h"
#include "quarrix_config/canonical_json.h"
#include "shared/small_file.h"
#include "updates/update_files.h"

namespace quarrix_config {

namespace cj = core::json;

// All fields are required, so text that lacks one does not read. The schema is built once, on the
// first call.
const cj::Schema<Snapshot>& Snapshot::schema() {
  static const auto s = cj::Schema<Snapshot>("Snapshot")
                            .field(cj::required("revision", &Snapshot::revision))
                            .field(cj::required("etag", &Snapshot::etag))
                            .field(cj::required("expires_at", &Snapshot::expires_at))
                            .field(cj::required("values", &Snapshot::values))
                            .field(cj::required("signature", &Snapshot::signature));
  return s;
}
core::Result<Snapshot> Snapshot::from_json(std::string_view text) { return cj::from_text<Snapshot>(text); }
std::string Snapshot::to_json() const { return cj::to_text(*this); }

// The result must match the signed text byte for byte, so a change in the members or their form
// makes existing signatures fail. The signature itself is left out, and the order of the
// assignments does not matter because canonical_json orders the keys.
std::string signed_message(const Snapshot& s) {
  cj::Value message = cj::Value::object();
  message["revision"] = s.revision;
  message["etag"] = s.etag;
  message["expires_at"] = s.expires_at;
  cj::Value values = cj::Value::object();
  for (const auto& [k, v] : s.values) values[k] = v;
  message["values"] = std::move(values);
  return canonical_json(message);
}

std::optional<std::vector<uint8_t>> ed25519_key_from_pem(std::string_view pem) {
  static constexpr std::array<uint8_t, 12> kSpkiHeader = {0x30, 0x2A, 0x30, 0x05, 0x06, 0x03,
                                                         0x2B, 0x65, 0x70, 0x03, 0x21, 0x00};
  std::string body;
  size_t start = 0;
  // Joins the lines between the PEM markers without their line ends. For the last line, end
  // becomes pem.size(), so start moves one past it and the loop stops.
  while (start <= pem.size()) {
    size_t end = pem.find('\n', start);
    if (end == std::string_view::npos) end = pem.size();
    std::string_view line = pem.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.starts_with("-----")) body += line;
    start = end + 1;
  }
  auto der = decode_base64_strict(body);
  // 44 bytes are the 12 header bytes plus the 32-byte key. The size test must come before
  // std::equal, which would read past the end of a shorter buffer.
  if (!der || der->size() != 44 || !std::equal(kSpkiHeader.begin(), kSpkiHeader.end(), der->begin())) {
    return std::nullopt;
  }
  return std::vector<uint8_t>(der->begin() + 12, der->end());
}

namespace {

bool blank(std::string_view s) { return core::unicode::trim(s).empty(); }

bool ed25519_verify(const std::vector<uint8_t>& key, const std::vector<uint8_t>& signature, std::string_view message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), &EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Ed25519 takes no separate digest, so the digest type is null and the message goes through the
  // one-shot EVP_DigestVerify. Only a result of 1 means a match; 0 and negative results are
  // failures.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace

bool verify_snapshot(const Snapshot& s, bool check_expiry, std::string_view public_key_pem,
                     core::Clock::WallTime now) {
  if (s.revision == 0 || blank(s.etag) || blank(s.signature)) return false;
  // An empty map passes; any other key or a non-boolean value refuses the whole snapshot.
  for (const auto& [key, value] : s.values) {
    if (key != kTelemetryEnabledKey || !value.is_boolean()) return false;
  }
  auto expires = core::parse_rfc3339(s.expires_at);
  if (!expires) return false;
  // A snapshot whose expiry equals now has already expired.
  if (check_expiry && !(now < *expires)) return false;
  const std::string message = signed_message(s);
  auto key = ed25519_key_from_pem(public_key_pem);
  if (!key) return false;
  auto signature = decode_base64_strict(s.signature);
  if (!signature) return false;
  return ed25519_verify(*key, *signature, message);
}

bool write_last_known_good(const std::filesystem::path& path, const Snapshot& snapshot) {
  const std::string text = snapshot.to_json();
  // The limit is the one used for reading, so a file written here is not refused for its size
  // later: 65,536 bytes pass, 65,537 do not.
  if (text.size() > kMaxSnapshotBytes) return false;
  return static_cast<bool>(updates::write_update_file_atomic(path, text));
}

std::optional<Snapshot> read_last_known_good(const std::filesystem::path& path, std::string_view public_key_pem) {
  auto text = shared::read_small_regular_file(path, {.max_bytes = kMaxSnapshotBytes, .set_aside_role = "last-known-good"});
  if (!text) return std::nullopt;
  auto snapshot = Snapshot::from_json(*text);
  // With the expiry check off, the empty time passed as now is not used, so an expired copy can
  // still be returned.
  if (!snapshot || !verify_snapshot(*snapshot, false, public_key_pem, {})) return std::nullopt;
  return std::move(*snapshot);
}

}  // namespace quarrix_config
