/*
 * Builds a throwaway certificate authority and a loopback server certificate signed by it, then
 * leaves both, with their keys, as PEM files in a temporary folder. The constructor does all the
 * work in order: the CA comes first because its name, key identifier and private key go into the
 * server certificate. The OpenSSL objects are freed when the constructor ends, so users work from
 * the files. Any failure prints OpenSSL's error queue and aborts the process.
 */
#include "testing/test_ca.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <string>
#include <unistd.h>

namespace vtest {

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "TestCa: %s failed\n", what);
  ERR_print_errors_fp(stderr);
  std::abort();
}

// Unlike assert, this also runs with NDEBUG defined, so calls with side effects can be wrapped in
// it.
void check(bool ok, const char* what) {
  if (!ok) die(what);
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

Pkey make_key() {
  Pkey key(EVP_EC_gen("P-256"));
  check(key != nullptr, "EVP_EC_gen");
  return key;
}

// The value is in OpenSSL's configuration syntax. Some values are computed from the context:
// "hash" needs the public key already set in cert, and "keyid:always" needs the issuer's subject
// key identifier.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "X509V3_EXT_conf_nid");
  check(X509_add_ext(cert, ext, -1) == 1, "X509_add_ext");
  // X509_add_ext stored a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

// A certificate for `key` named `cn`, signed by `issuer_key` (issuer == nullptr: self-signed).
Cert make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial, bool ca) {
  Cert cert(X509_new());
  check(cert != nullptr, "X509_new");
  X509* c = cert.get();
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  check(X509_set_version(c, 2) == 1, "X509_set_version");
  check(ASN1_INTEGER_set(X509_get_serialNumber(c), serial) == 1, "serial");
  // Starting an hour back tolerates small clock differences; with the end 24 hours ahead, the
  // validity spans 25 hours.
  check(X509_gmtime_adj(X509_getm_notBefore(c), -3600) != nullptr, "notBefore");
  check(X509_gmtime_adj(X509_getm_notAfter(c), 24 * 3600) != nullptr, "notAfter");
  check(X509_set_pubkey(c, key) == 1, "X509_set_pubkey");
  X509_NAME* name = X509_get_subject_name(c);
  check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("Vesperlyn tests"), -1, -1, 0) == 1,
        "subject O");
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1,
                                   -1, 0) == 1,
        "subject CN");
  // A self-signed certificate is its own issuer, so its subject has to be complete before it is
  // copied as the issuer name.
  X509* signer = issuer ? issuer : c;
  check(X509_set_issuer_name(c, X509_get_subject_name(signer)) == 1, "issuer");
  add_ext(c, signer, NID_subject_key_identifier, "hash");
  if (issuer) add_ext(c, signer, NID_authority_key_identifier, "keyid:always");
  if (ca) {
    add_ext(c, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(c, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(c, signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_ext(c, signer, NID_ext_key_usage, "serverAuth");
    add_ext(c, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  // Signing comes last because the signature covers every field above. The call returns the
  // signature's length, hence the test for more than 0.
  check(X509_sign(c, issuer_key ? issuer_key : key, EVP_sha256()) > 0, "X509_sign");
  return cert;
}

// Writes PEM through a descriptor created with `mode`, so keys are never readable by others.
template <class Write>
void write_pem(const std::filesystem::path& path, mode_t mode, Write write) {
  // O_EXCL makes an existing file an error, so a key never lands in a file that has other
  // permissions.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  check(fd >= 0, "open PEM file");
  FILE* f = ::fdopen(fd, "w");
  check(f != nullptr, "fdopen");
  check(write(f) == 1, "PEM write");
  // Buffered data may reach the disk only here, so a full disk can first show up as a failed
  // close.
  check(std::fclose(f) == 0, "fclose");
}

}  // namespace

// The path initializers call dir_, so dir_ has to be declared before them in the class.
TestCa::TestCa()
    : ca_cert_(dir_.file("ca.pem")),
      ca_key_(dir_.file("ca-key.pem")),
      server_cert_(dir_.file("server.pem")),
      server_key_(dir_.file("server-key.pem")) {
  Pkey ca_key = make_key();
  Cert ca = make_cert(ca_key.get(), "Vesperlyn test CA", nullptr, nullptr, 1, true);
  Pkey server_key = make_key();
  Cert server = make_cert(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), 2, false);

  write_pem(ca_cert_, 0644, [&](FILE* f) { return PEM_write_X509(f, ca.get()); });
  write_pem(ca_key_, 0600, [&](FILE* f) {
    // No cipher and no passphrase: the key is written unencrypted and loads without a prompt.
    return PEM_write_PrivateKey(f, ca_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  write_pem(server_cert_, 0644, [&](FILE* f) { return PEM_write_X509(f, server.get()); });
  write_pem(server_key_, 0600, [&](FILE* f) {
    return PEM_write_PrivateKey(f, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
}

}  // namespace vtest
