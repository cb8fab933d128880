#pragma once
// An Ed25519 signing key made for one test run: the tests sign what a backend or a publisher
// would, and hand the code under test only the public half.
#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>

namespace vtest {

class Ed25519Signer {
 public:
  Ed25519Signer();
  // The public half as PEM, and as 64 lower-case hexadecimal digits.
  const std::string& public_pem() const { return pem_; }
  std::string public_key_hex() const;
  // The 64-byte signature, raw and in base64.
  std::string sign(std::string_view message) const;
  std::string sign_base64(std::string_view message) const;

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, &EVP_PKEY_free};
  std::string pem_;
};

}  // namespace vtest
