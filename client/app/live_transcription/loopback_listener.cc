/*
 * Decides whether a process listens on a loopback port by joining two views under /proc: the
 * socket inodes behind its open descriptors, and the rows of its TCP table. The inodes are
 * collected first, and a row counts only when state, local address and inode all match. Whatever
 * cannot be read leads to 0.
 */
#include "live_transcription/loopback_listener.h"

#include <bit>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <system_error>

namespace live_transcription {

namespace {

// Socket inodes of the process's open descriptors ("socket:[12345]").
std::set<uint64_t> socket_inodes(pid_t pid) {
  std::set<uint64_t> out;
  std::error_code ec;
  const std::filesystem::path fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  for (std::filesystem::directory_iterator it(fd_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(it->path(), link_ec).string();
    // A descriptor may close between the listing and this read, so a failed link is skipped rather
    // than ending the scan.
    if (link_ec || !target.starts_with("socket:[") || !target.ends_with("]")) continue;
    uint64_t inode = 0;
    // Skips the 8 characters of "socket:[", and `last` stops before "]", so "socket:[12345]"
    // parses as 12345.
    const char* first = target.data() + 8;
    const char* last = target.data() + target.size() - 1;
    if (auto [p, err] = std::from_chars(first, last, inode); err == std::errc() && p == last) out.insert(inode);
  }
  return out;
}

}  // namespace

int ql_owns_loopback_listener(pid_t pid, uint16_t port) {
  if (pid <= 0) return 0;
  const auto inodes = socket_inodes(pid);
  if (inodes.empty()) return 0;
  // The table of the process's own network namespace; local address in host-order hex per
  // 32-bit word, so 127.0.0.1 reads "0100007F" on little-endian machines.
  std::ifstream table("/proc/" + std::to_string(pid) + "/net/tcp");
  if (!table) return 0;
  char wanted[16];
  const uint32_t loopback = 0x7F000001u;
  const uint32_t word = std::endian::native == std::endian::little ? std::byteswap(loopback) : loopback;
  // Port 8080 on a little-endian machine gives "0100007F:1F90"; only the address depends on byte
  // order.
  std::snprintf(wanted, sizeof wanted, "%08X:%04X", word, static_cast<unsigned>(port));
  std::string line;
  std::getline(table, line);  // header
  while (std::getline(table, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    uint64_t inode = 0;
    if (!(in >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
    // "0A" is the LISTEN state. The inode check rules out a listener that belongs to another
    // process.
    if (state == "0A" && local == wanted && inodes.contains(inode)) return 1;
  }
  return 0;
}

}  // namespace live_transcription
