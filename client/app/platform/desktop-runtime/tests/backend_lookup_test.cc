// A name server that takes every question and answers none: the request ends at its connect time,
// not when the resolver's own attempts run out. The request runs in a child with network and mount
// namespaces of its own (loopback only, its name server a silent peer on 127.0.0.1).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "backend_request.h"
#include "testing/temp_dir.h"

namespace calbrest_desktop_runtime {
namespace {

using namespace std::chrono_literals;

constexpr int kNoNamespaces = 77;

// The resolver would wait this long for its one attempt.
constexpr const char* kResolverConf = "nameserver 127.0.0.1\noptions timeout:20 attempts:1\n";

bool loopback_up() {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  up = up && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  ::close(s);
  return up;
}

// In the child: 0 when the request failed within its bounds, 1 when it failed late or answered.
[[noreturn]] void lookup_in_own_namespaces(const std::string& conf) {
  const int flags = CLONE_NEWNET | CLONE_NEWNS | (::geteuid() == 0 ? 0 : CLONE_NEWUSER);
  if (::unshare(flags) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 || !loopback_up() ||
      ::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
    ::_exit(kNoNamespaces);
  const int peer = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(53);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (peer < 0 || ::bind(peer, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) ::_exit(kNoNamespaces);
  BackendRequest r;
  r.url = "https://backend.invalid/api";
  r.connect_timeout = 300ms;
  r.total_timeout = 1s;
  const auto start = std::chrono::steady_clock::now();
  const auto reply = send_backend_request(r);
  const auto took = std::chrono::steady_clock::now() - start;
  // Far below the resolver's 20 s: the request's own bounds decided.
  ::_exit(!reply && took < 10s ? 0 : 1);
}

TEST(BackendLookup, ANameServerThatNeverAnswersEndsTheRequestAtItsConnectTime) {
  vtest::TempDir dir;
  const std::string conf = (dir.path() / "resolv.conf").string();
  std::ofstream(conf) << kResolverConf;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) lookup_in_own_namespaces(conf);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kNoNamespaces) GTEST_SKIP() << "no network and mount namespaces here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the request waited for the name server past its own bounds";
}

}  // namespace
}  // namespace calbrest_desktop_runtime
