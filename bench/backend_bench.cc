// Backend client: the snapshot's verification beside one bare Ed25519 check of the same message;
// the resolution against a loopback backend beside one bare request to it; the resolution against
// a refused port beside one bare connect; and what the start-up pays on its own thread to start
// the resolution beside starting an empty thread.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "backend_request.h"
#include "bench_support.h"
#include "core/time.h"
#include "quarrix_config/config_snapshot.h"
#include "quarrix_config/resolve.h"
#include "quarrix_config/startup_resolution.h"
#include "testing/loopback_server.h"

namespace {

// A new Ed25519 pair for each object: the private half stays in `pkey` for signing, and `pem`
// holds only the public half, the form the resolver's config takes. Any failure in making the key
// ends the run.
struct Key {
  // The deleter is a plain function pointer, so it has to be given here; a unique_ptr of this type
  // has no default constructor.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey{nullptr, &EVP_PKEY_free};
  std::string pem;
  Key() {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                    &EVP_PKEY_CTX_free);
    EVP_PKEY* raw = nullptr;
    // `raw` is filled only by a successful keygen, and the next line hands its ownership to
    // `pkey`.
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) bench::die("keygen");
    pkey.reset(raw);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_PUBKEY(bio.get(), pkey.get());
    char* data = nullptr;
    // This returns a pointer into the BIO's own buffer, with no terminating zero, so the text is
    // copied by length while the BIO is still alive.
    const long n = BIO_get_mem_data(bio.get(), &data);
    pem.assign(data, static_cast<size_t>(n));
  }
  // Returns the signature in base64, as the snapshot carries it. `raw_sig`, when given, receives
  // the undecorated bytes, which the bare check needs.
  std::string sign(std::string_view m, std::vector<unsigned char>* raw_sig = nullptr) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    unsigned char sig[64];
    size_t len = sizeof sig;
    // Ed25519 hashes internally, so the digest argument is null and the message is signed in one
    // call, not in updates.
    if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(m.data()), m.size()) != 1)
      bench::die("sign");
    if (raw_sig) raw_sig->assign(sig, sig + len);
    // 64 bytes encode to 22 groups of 4 characters, 88 in all, and EVP_EncodeBlock adds a
    // terminating zero: 89 bytes, within the 100 here.
    unsigned char b64[100];
    const int n = EVP_EncodeBlock(b64, sig, static_cast<int>(len));
    return std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n));
  }
};

// The signature is set last because it covers the message made from the fields above; changing one
// of those afterwards could leave it not matching. The far expiry date keeps the snapshot current
// during a run.
quarrix_config::Snapshot make_snapshot(const Key& key, std::vector<unsigned char>* raw_sig = nullptr) {
  quarrix_config::Snapshot s;
  s.revision = 7;
  s.etag = "e1";
  s.expires_at = "2099-01-01T00:00:00Z";
  s.values[quarrix_config::kTelemetryEnabledKey] = true;
  s.signature = key.sign(quarrix_config::signed_message(s), raw_sig);
  return s;
}

void BM_SnapshotVerification(benchmark::State& state) {
  const Key key;
  std::vector<unsigned char> raw;
  const auto s = make_snapshot(key, &raw);
  // Built outside the timing, so the baseline pays for the signature check and its context but not
  // for composing the message.
  const std::string message = quarrix_config::signed_message(s);
  // One fixed instant for all passes: reading the clock is not timed, and the expiry is judged the
  // same way each time.
  const auto now = std::chrono::system_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(quarrix_config::verify_snapshot(s, true, key.pem, now));
  const double ours = bench::median_ms(200, [&] { (void)quarrix_config::verify_snapshot(s, true, key.pem, now); });
  const double base = bench::median_ms(200, [&] {
    // Each check gets a new context, so the baseline includes setting one up.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.pkey.get());
    benchmark::DoNotOptimize(EVP_DigestVerify(ctx.get(), raw.data(), raw.size(),
                                              reinterpret_cast<const unsigned char*>(message.data()), message.size()));
  });
  bench::report_ms(state, ours, "bare_verify_ms", base, "ratio", 2.0);
}
BENCHMARK(BM_SnapshotVerification)->Unit(benchmark::kMicrosecond);

// The config shared by the resolve benchmarks; they differ only in the base address, the folder
// and the key. The app id here must equal the one in the path that the loopback server answers.
quarrix_config::ResolveConfig config_for(const std::string& base, const std::filesystem::path& dir, const Key& key) {
  return {.base_url = base, .app_id = "com.example.app", .app_version = "0.2.1", .environment = "prod",
          .platform = "linux", .data_dir = dir, .public_key_pem = key.pem};
}

void BM_ResolveAgainstLoopbackBackend(benchmark::State& state) {
  const Key key;
  vtest::LoopbackServer server;
  // The snapshot is signed with the same key whose public half goes into the config below.
  server.reply("GET", "/api/client/apps/com.example.app/config/snapshot",
               {.status = 200, .body = make_snapshot(key).to_json()});
  // A tiny fixed reply, so the bare request costs little beyond the exchange itself.
  server.reply("GET", "/ping", {.status = 200, .body = "{}"});
  bench::TempFolder dir;
  const auto config = config_for(server.url(""), dir.path(), key);
  for (auto _ : state) benchmark::DoNotOptimize(quarrix_config::resolve(config));
  const double ours = bench::median_ms(20, [&] { (void)quarrix_config::resolve(config); });
  const double base = bench::median_ms(20, [&] {
    (void)calbrest_desktop_runtime::send_backend_request({.url = server.url("/ping")});
  });
  bench::report_ms(state, ours, "bare_request_ms", base, "ratio", 50.0);
}
// A fixed count keeps the library from repeating a network call until its minimum time is reached.
BENCHMARK(BM_ResolveAgainstLoopbackBackend)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_ResolveAgainstRefusedPort(benchmark::State& state) {
  const Key key;
  bench::TempFolder dir;
  // A port that was bound and released: nothing listens there now.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so bind picks a free one and getsockname writes the chosen number back
  // into `addr`.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    bench::die("bind");
  ::close(fd);
  // sin_port is in network byte order; without ntohs, port 8080 would read as 36895 on a
  // little-endian machine.
  const auto config = config_for("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), dir.path(), key);
  for (auto _ : state) benchmark::DoNotOptimize(quarrix_config::resolve(config));
  const double ours = bench::median_ms(20, [&] { (void)quarrix_config::resolve(config); });
  const double base = bench::median_ms(20, [&] {
    // A new socket for each pass, aimed at the same released port through `addr`. The connect is
    // expected to fail, so its result is only kept from the optimizer.
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    benchmark::DoNotOptimize(::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    ::close(s);
  });
  bench::report_ms(state, ours, "bare_connect_ms", base, "ratio", 100.0);
}
BENCHMARK(BM_ResolveAgainstRefusedPort)->Unit(benchmark::kMillisecond)->Iterations(20);

// A port whose accept queue is full: the kernel drops every further connection attempt, so the
// connect never completes, as with a backend behind a black hole. The bound is 3.2 seconds.
void BM_ResolveAgainstBlackHoledPort(benchmark::State& state) {
  const Key key;
  bench::TempFolder dir;
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 0) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    bench::die("listen");
  // Fill the queue; these are never accepted.
  std::vector<int> queued;
  // On Linux a backlog of 0 still admits one completed connection, so three attempts are more than
  // enough to fill the queue.
  for (int i = 0; i < 3; ++i) {
    // Non-blocking, since a blocking connect to the full queue would hang the setup itself.
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    (void)::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    queued.push_back(s);
  }
  // Gives the kernel time to settle these attempts before the first resolve is timed.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto config = config_for("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), dir.path(), key);
  for (auto _ : state) benchmark::DoNotOptimize(quarrix_config::resolve(config));
  // Only three passes, as each may wait out the whole limit: with the two iterations above, five
  // waits of 3 s take about 15 s.
  const double ours = bench::median_ms(3, [&] { (void)quarrix_config::resolve(config); });
  // The baseline is not measured but is the fixed limit of 3000 ms, so a resolve that takes 3150
  // ms gives a ratio of 1.05.
  bench::report_ms(state, ours, "connect_limit_ms", 3000.0, "ratio", 3200.0);
  // Closed only after the last measurement, because the queue must stay full until then.
  for (int s : queued) ::close(s);
  ::close(listener);
}
BENCHMARK(BM_ResolveAgainstBlackHoledPort)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
