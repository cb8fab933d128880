#pragma once
// Whether a process is itself the listener of a loopback port, read from the kernel's tables
// without connecting: the socket inodes of /proc/<pid>/fd against the IPv4 TCP table that the
// process sees (/proc/<pid>/net/tcp). A server is trusted only while the child we started holds
// the listening socket, so another process that grabbed the port is never taken for ours.
#include <cstdint>
#include <filesystem>
#include <sys/types.h>

extern "C" {
// 1 when `pid` holds an IPv4 TCP socket listening on exactly 127.0.0.1:`port` (host order), 0 in
// every other case, every error included (no such process, descriptors we may not read).
int ql_owns_loopback_listener(int32_t pid, uint16_t port);
}

namespace local_ai_runtime {

// The same test against another /proc root (tests point it at a made-up tree).
bool owns_loopback_listener(const std::filesystem::path& proc_root, pid_t pid, uint16_t port);

}  // namespace local_ai_runtime
