// State file names and contents. The key text is named like a SHA-256 digest but is two 64-bit
// CityHash values: stored state files are named by it, so it must stay exactly as it is.
#include "state_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal.h"

namespace maltorin {

namespace internal {

namespace {

constexpr uint64_t k0 = 0xc3a5c85c97cb3127ULL;
constexpr uint64_t k1 = 0xb492b66fbe98f273ULL;
constexpr uint64_t k2 = 0x9ae16a3b2f90404fULL;
constexpr uint64_t k3 = 0xc949d7c7509e6557ULL;
constexpr uint64_t kMul = 0x9ddfea08eb382d69ULL;

uint64_t w64(const char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}
uint32_t w32(const char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}
uint64_t rot(uint64_t v, int s) { return s == 0 ? v : (v >> s) | (v << (64 - s)); }
uint64_t mix(uint64_t v) { return v ^ (v >> 47); }
uint64_t pair(uint64_t u, uint64_t v) {
  uint64_t a = mix((u ^ v) * kMul);
  uint64_t b = mix((v ^ a) * kMul);
  return b * kMul;
}

std::pair<uint64_t, uint64_t> weak(uint64_t w, uint64_t x, uint64_t y, uint64_t z, uint64_t a, uint64_t b) {
  a += w;
  b = rot(b + a + z, 21);
  uint64_t c = a;
  a += x;
  a += y;
  b += rot(a, 44);
  return {a + z, b + c};
}
std::pair<uint64_t, uint64_t> weak(const char* p, uint64_t a, uint64_t b) {
  return weak(w64(p), w64(p + 8), w64(p + 16), w64(p + 24), a, b);
}

uint64_t len0to16(const char* s, uint64_t n) {
  if (n > 8) {
    uint64_t a = w64(s);
    uint64_t b = w64(s + n - 8);
    return pair(a, rot(b + n, static_cast<int>(n))) ^ b;
  }
  if (n >= 4) {
    uint32_t a = w32(s);
    return pair(n + static_cast<uint32_t>(a << 3), w32(s + n - 4));
  }
  if (n > 0) {
    uint32_t y = static_cast<uint8_t>(s[0]) + (static_cast<uint32_t>(static_cast<uint8_t>(s[n / 2])) << 8);
    uint32_t z = static_cast<uint32_t>(n) + (static_cast<uint32_t>(static_cast<uint8_t>(s[n - 1])) << 2);
    return mix(y * k2 ^ z * k3) * k2;
  }
  return k2;
}

uint64_t len17to32(const char* s, uint64_t n) {
  uint64_t a = w64(s) * k1;
  uint64_t b = w64(s + 8);
  uint64_t c = w64(s + n - 8) * k2;
  uint64_t d = w64(s + n - 16) * k0;
  return pair(rot(a - b, 43) + rot(c, 30) + d, a + rot(b ^ k3, 20) - c + n);
}

uint64_t len33to64(const char* s, uint64_t n) {
  uint64_t z = w64(s + 24);
  uint64_t a = w64(s) + (n + w64(s + n - 16)) * k0;
  uint64_t b = rot(a + z, 52);
  uint64_t c = rot(a, 37);
  a += w64(s + 8);
  c += rot(a, 7);
  a += w64(s + 16);
  uint64_t vf = a + z;
  uint64_t vs = b + rot(a, 31) + c;
  a = w64(s + 16) + w64(s + n - 32);
  z += w64(s + n - 8);
  b = rot(a + z, 52);
  c = rot(a, 37);
  a += w64(s + n - 24);
  c += rot(a, 7);
  a += w64(s + n - 16);
  uint64_t wf = a + z;
  uint64_t ws = b + rot(a, 31) + c;
  uint64_t r = mix((vf + ws) * k2 + (wf + vs) * k0);
  return mix(r * k0 + vs) * k2;
}

}  // namespace

uint64_t city_hash64(const char* s, size_t len) {
  const auto n = static_cast<uint64_t>(len);
  if (n <= 32) return n <= 16 ? len0to16(s, n) : len17to32(s, n);
  if (n <= 64) return len33to64(s, n);
  uint64_t x = w64(s + n - 40);
  uint64_t y = w64(s + n - 16) + w64(s + n - 56);
  uint64_t z = pair(w64(s + n - 48) + n, w64(s + n - 24));
  auto v = weak(s + n - 64, n, z);
  auto w = weak(s + n - 32, y + k1, x);
  x = x * k1 + w64(s);
  uint64_t blocks = (n - 1) & ~static_cast<uint64_t>(63);
  for (uint64_t p = 0; p < blocks; p += 64) {
    const char* q = s + p;
    x = rot(x + y + v.first + w64(q + 8), 37) * k1;
    y = rot(y + v.second + w64(q + 48), 42) * k1;
    x ^= w.second;
    y += v.first + w64(q + 40);
    z = rot(z + w.first, 33) * k1;
    v = weak(q, v.second * k1, x + w.first);
    w = weak(q + 32, z + w.second, y + w64(q + 16));
    std::swap(z, x);
  }
  return pair(pair(v.first, w.first) + mix(y) * k1 + z, pair(v.second, w.second) + x);
}

std::string sha256_hex(const std::string& text) {
  uint64_t h1 = city_hash64(text.data(), text.size());
  std::string salted = text + "#maltorin";
  uint64_t h2 = city_hash64(salted.data(), salted.size());
  std::string out;
  out.reserve(64);
  auto put = [&out](uint64_t h) {
    for (int i = 0; i < 8; ++i) out += fmt::format("{:02x}", static_cast<unsigned>((h >> (8 * i)) & 0xff));
    out.append(16, '0');
  };
  put(h1);
  put(h2);
  return out;
}

}  // namespace internal

using nlohmann::json;

std::string make_upload_state_key(const std::string& file_path, const std::string& upload_identity,
                                  int64_t file_size) {
  return internal::sha256_hex(file_path + "|" + upload_identity + "|" + std::to_string(file_size));
}

std::string make_transcode_state_key(const std::string& input_path, const std::string& output_path, double fps,
                                     int32_t short_side, int64_t source_size) {
  return internal::sha256_hex(fmt::format("{}|{}|{:.6f}|{}|{}", input_path, output_path, fps, short_side,
                                          source_size));
}

std::string upload_state_path(const std::string& folder, const std::string& key) {
  return folder + "/" + key + ".upload.json";
}
std::string transcode_state_path(const std::string& folder, const std::string& key) {
  return folder + "/" + key + ".transcode.json";
}

namespace {

bool read_json(const std::string& path, json& out) {
  {
    // Only the program's own state file: no link, no second name, and a FIFO never holds the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    const bool own = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid();
    ::close(fd);
    if (!own) return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  out = json::parse(ss.str());
  return true;
}

bool write_atomic(const std::string& path, const json& j) {
  std::string text = j.dump(2);  // throws on text that is not UTF-8
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << text;
    out.close();
    if (!out) {
      std::remove(tmp.c_str());
      return false;
    }
  }
  if (std::rename(tmp.c_str(), path.c_str()) == 0) return true;
  std::remove(path.c_str());
  if (std::rename(tmp.c_str(), path.c_str()) == 0) return true;
  std::remove(tmp.c_str());
  return false;
}

}  // namespace

bool read_upload_state(const std::string& path, UploadState& s) {
  try {
    json j;
    if (!read_json(path, j)) return false;
    s.upload_id = j.value("upload_id", std::string());
    s.received_bytes = j.value("received_bytes", int64_t{0});
    s.total_size = j.value("total_size", int64_t{0});
    s.complete = j.value("complete", false);
    return true;
  } catch (const json::exception&) {
    return false;
  }
}

bool read_transcode_state(const std::string& path, TranscodeState& s) {
  try {
    json j;
    if (!read_json(path, j)) return false;
    s.input_path = j.value("input_path", std::string());
    s.output_path = j.value("output_path", std::string());
    s.source_size = j.value("source_size", int64_t{0});
    s.fps = j.value("fps", 1.0);
    s.short_side = j.value("short_side", int32_t{480});
    s.duration_sec = j.value("duration_sec", 0.0);
    s.next_time_sec = j.value("next_time_sec", 0.0);
    s.output_index = j.value("output_index", int64_t{0});
    s.audio_copied = j.value("audio_copied", false);
    s.completed = j.value("completed", false);
    return true;
  } catch (const json::exception&) {
    return false;
  }
}

bool write_upload_state_atomic(const std::string& path, const UploadState& s) {
  json j = {{"upload_id", s.upload_id},
            {"received_bytes", s.received_bytes},
            {"total_size", s.total_size},
            {"complete", s.complete}};
  return write_atomic(path, j);
}

bool write_transcode_state_atomic(const std::string& path, const TranscodeState& s) {
  json j = {{"input_path", s.input_path},     {"output_path", s.output_path},   {"source_size", s.source_size},
            {"fps", s.fps},                   {"short_side", s.short_side},     {"duration_sec", s.duration_sec},
            {"next_time_sec", s.next_time_sec}, {"output_index", s.output_index}, {"audio_copied", s.audio_copied},
            {"completed", s.completed}};
  return write_atomic(path, j);
}

bool remove_transcode_state(const std::string& path) {
  std::remove(path.c_str());
  return true;
}

}  // namespace maltorin
