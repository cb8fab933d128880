#include "core/digest.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/read_ahead.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// Detached threads (the journal's executable hash) may still be hashing while the process exits;
// OpenSSL's exit-time clean-up would free its state under them. Asked not to clean up, it still does
// where something initialised it first, so exiting is also marked by a handler registered after
// OpenSSL's own (exit handlers run last-registered first): a digest that fails once the process is
// exiting parks its thread until the process is gone instead of aborting it.
std::atomic<bool> g_exiting{false};
[[maybe_unused]] const int kNoExitCleanup = [] {
  const int ok = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  std::atexit([] { g_exiting.store(true); });
  return ok;
}();

}  // namespace

namespace core {

namespace {

constexpr size_t kFileChunk = 64 * 1024;

[[noreturn]] void openssl_failed(const char* what) {
  if (g_exiting.load()) {
    for (;;) ::pause();
  }
  // Only allocation failure makes these calls fail; there is no sensible way to continue.
  std::fprintf(stderr, "OpenSSL %s failed\n", what);
  std::abort();
}

std::string hmac_hex(const EVP_MD* md, std::string_view key, std::string_view data) {
  // An empty view may carry a null pointer, which HMAC() would read as "no key given".
  static const unsigned char kEmpty[1] = {0};
  const void* key_ptr = key.empty() ? kEmpty : static_cast<const void*>(key.data());
  const auto* data_ptr = data.empty() ? kEmpty : reinterpret_cast<const unsigned char*>(data.data());
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(md, key_ptr, static_cast<int>(key.size()), data_ptr, data.size(), out, &len) == nullptr) {
    openssl_failed("HMAC");
  }
  return hex_lower(std::span<const uint8_t>(out, len));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;

  Impl() {
    ctx = EVP_MD_CTX_new();
    if (ctx == nullptr) openssl_failed("EVP_MD_CTX_new");
    init();
  }
  ~Impl() { EVP_MD_CTX_free(ctx); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  void init() {
    if (EVP_DigestInit_ex2(ctx, sha256_algorithm(), nullptr) != 1) openssl_failed("EVP_DigestInit_ex2");
  }

  // Fetched once and never freed: an implicit fetch at every start costs more than hashing a short
  // text, and hashing threads may still run at exit.
  static const EVP_MD* sha256_algorithm() {
    static const EVP_MD* const md = [] {
      EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
      if (fetched == nullptr) openssl_failed("EVP_MD_fetch");
      return fetched;
    }();
    return md;
  }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

Sha256 Sha256::copy() const {
  Sha256 out;
  if (EVP_MD_CTX_copy_ex(out.impl_->ctx, impl_->ctx) != 1) openssl_failed("EVP_MD_CTX_copy_ex");
  return out;
}

void Sha256::update(std::span<const uint8_t> data) {
  if (data.empty()) return;
  if (EVP_DigestUpdate(impl_->ctx, data.data(), data.size()) != 1) openssl_failed("EVP_DigestUpdate");
}

void Sha256::update(std::string_view data) {
  update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

// Finishing starts a fresh digest, so the object can be used again.
Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(impl_->ctx, out.data(), &len) != 1 || len != out.size()) {
    openssl_failed("EVP_DigestFinal_ex");
  }
  impl_->init();
  return out;
}

std::string Sha256::finish_hex() { return hex_lower(finish()); }

Sha256Digest sha256(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.finish();
}

std::string sha256_hex(std::string_view data) { return hex_lower(sha256(data)); }

std::string sha256_hex(std::span<const uint8_t> data) {
  Sha256 h;
  h.update(data);
  return h.finish_hex();
}

Result<std::string> sha256_file_hex(const std::filesystem::path& path, const CancelFlag* cancel) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(fmt::format("Could not open {}: {}", path.string(), os_error_text(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) >= kReadAheadFileBytes) {
    Sha256 h;
    auto read = read_ahead(fd.get(), SIZE_MAX, [&](std::span<const uint8_t> bytes) -> Status {
      if (cancel != nullptr && cancel->cancelled()) return fail("cancelled");
      h.update(bytes);
      return {};
    });
    if (!read && read.error().reason_code == kReadFailedReason)
      return fail(fmt::format("Could not read {}: {}", path.string(), read.error().message));
    if (!read) return fail(read.error());
    return h.finish_hex();
  }

  Sha256 h;
  std::vector<uint8_t> buf(kFileChunk);
  for (;;) {
    if (cancel != nullptr && cancel->cancelled()) return fail("cancelled");
    const ssize_t got = ::read(fd.get(), buf.data(), buf.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(fmt::format("Could not read {}: {}", path.string(), os_error_text(errno)));
    }
    if (got == 0) break;
    h.update(std::span<const uint8_t>(buf.data(), static_cast<size_t>(got)));
  }
  return h.finish_hex();
}

Result<std::string> sha256_file_checked(const std::filesystem::path& path, const std::function<Status()>& check,
                                        size_t chunk) {
  auto go_on = [&]() -> Status { return check ? check() : Status{}; };
  TRY(go_on());
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(os_error_text(errno));
  Sha256 hash;
  TRY(go_on());
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) >= kReadAheadFileBytes) {
    // Large files: reading on other threads leaves this one only the digest.
    TRY(read_ahead(fd.get(), chunk, [&](std::span<const uint8_t> bytes) -> Status {
      hash.update(bytes);
      return go_on();
    }));
    TRY(go_on());
    return hash.finish_hex();
  }
  std::vector<uint8_t> buf(chunk);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) break;
    hash.update(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
    TRY(go_on());
  }
  TRY(go_on());
  return hash.finish_hex();
}

void append_hex_lower(std::string& out, std::span<const uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Sized once and written by index: a digest per transcript segment goes through here.
  const size_t from = out.size();
  out.resize(from + bytes.size() * 2);
  char* at = out.data() + from;
  for (uint8_t b : bytes) {
    *at++ = kHex[b >> 4];
    *at++ = kHex[b & 0x0f];
  }
}

std::string hex_lower(std::span<const uint8_t> bytes) {
  std::string out;
  append_hex_lower(out, bytes);
  return out;
}

std::string hmac_sha256_hex(std::string_view key, std::string_view data) {
  return hmac_hex(EVP_sha256(), key, data);
}

std::string hmac_sha1_hex(std::string_view key, std::string_view data) {
  return hmac_hex(EVP_sha1(), key, data);
}

}  // namespace core
