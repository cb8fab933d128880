#pragma once
// Test support of the media core library: the library loaded through dlopen as the program loads
// it, media made at test time with the ffmpeg and espeak-ng commands, and readers of WAV files.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "maltorin/maltorin_core.h"
#include "testing/child.h"
#include "testing/temp_dir.h"

namespace mtest {

namespace fs = std::filesystem;

// Every export the tests bind, listed once for the members and for the lookups.
#define MT_EXPORTS(X) \
  X(mt_extract_audio_wav) \
  X(mt_extract_audio_wav_bounded) \
  X(mt_probe_import_audio) \
  X(mt_probe_import_audio_with_duration) \
  X(mt_probe_import_audio_with_details) \
  X(mt_validate_recorder_audio) \
  X(mt_query_system_resources) \
  X(mt_query_system_resources_for_gpu) \
  X(mt_available_disk_bytes) \
  X(mt_transcode) \
  X(mt_export_highlight_clip) \
  X(mt_extract_thumbnail) \
  X(mt_extract_analysis_frames) \
  X(mt_upload) \
  X(mt_start_analysis) \
  X(mt_download_manifest) \
  X(mt_free) \
  X(mt_last_error) \
  X(mt_version)

// The built libmaltorin_core.so, opened once, with its exports bound by name.
struct Library {
  void* handle = nullptr;
#define MT_BIND(name) decltype(&::name) name = nullptr;
  MT_EXPORTS(MT_BIND)
#undef MT_BIND
  int bound = 0;

  static const Library& get() {
    static Library lib = load();
    return lib;
  }

  std::string last_error() const {
    const char* e = mt_last_error();
    return e ? e : "";
  }

 private:
  static Library load() {
    Library lib;
    lib.handle = dlopen(MALTORIN_CORE_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (lib.handle == nullptr) {
      ADD_FAILURE() << dlerror();
      std::abort();
    }
#define MT_BIND(name)                                                            \
  lib.name = reinterpret_cast<decltype(&::name)>(dlsym(lib.handle, #name));      \
  if (lib.name != nullptr) ++lib.bound;
    MT_EXPORTS(MT_BIND)
#undef MT_BIND
    return lib;
  }
};

inline const Library& lib() { return Library::get(); }

// The session log of the whole test program: a private file, so that no test writes into the
// real state folder. Tests that point the log elsewhere put this one back. GoogleTest deletes the
// environment at the end, which removes the folder.
class PrivateLog : public ::testing::Environment {
 public:
  PrivateLog() { instance() = this; }
  ~PrivateLog() override { instance() = nullptr; }
  void SetUp() override { setenv("MALTORIN_SESSION_LOG", path().c_str(), 1); }
  std::string path() const { return dir_.file("native.log").string(); }
  static PrivateLog*& instance() {
    static PrivateLog* p = nullptr;
    return p;
  }

 private:
  vtest::TempDir dir_;
};
inline void restore_log() {
  if (PrivateLog::instance() != nullptr) PrivateLog::instance()->SetUp();
}
inline ::testing::Environment* const kPrivateLog = ::testing::AddGlobalTestEnvironment(new PrivateLog);

// Runs the ffmpeg command with `args` (after the quiet, overwrite options); fails the test on error.
inline void ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
  all.insert(all.end(), args.begin(), args.end());
  vtest::RunOptions opts;
  opts.timeout = std::chrono::milliseconds(60'000);
  auto r = vtest::run("/usr/bin/ffmpeg", all, opts);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  ASSERT_EQ(r->exit_code, 0) << r->err;
}

// A folder of media made for one test.
class MediaDir {
 public:
  fs::path path(const std::string& name) const { return dir_.file(name); }
  std::string str(const std::string& name) const { return path(name).string(); }

  // A sine tone, encoded with `codec_args` into `name` (the extension picks the container).
  std::string tone(const std::string& name, double seconds, int rate, int channels,
                   const std::vector<std::string>& codec_args) const {
    std::vector<std::string> args = {"-f", "lavfi", "-i",
                                     "sine=frequency=440:sample_rate=" + std::to_string(rate) +
                                         ":duration=" + std::to_string(seconds)};
    if (channels == 6) {
      args.insert(args.end(), {"-af", "pan=5.1|c0=c0|c1=c0|c2=c0|c3=c0|c4=c0|c5=c0"});
    } else {
      args.insert(args.end(), {"-ac", std::to_string(channels)});
    }
    args.insert(args.end(), codec_args.begin(), codec_args.end());
    args.insert(args.end(), {"-map_metadata", "-1", "-fflags", "+bitexact", str(name)});
    ffmpeg(args);
    return str(name);
  }

  // A test picture of `w` x `h` with a tone beside it (no audio when `audio` is false).
  std::string video(const std::string& name, double seconds, int w, int h, bool audio = true) const {
    std::string d = std::to_string(seconds);
    std::vector<std::string> args = {"-f", "lavfi", "-i",
                                     "testsrc=size=" + std::to_string(w) + "x" + std::to_string(h) + ":rate=25:duration=" + d};
    if (audio) args.insert(args.end(), {"-f", "lavfi", "-i", "sine=duration=" + d});
    args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-pix_fmt", "yuv420p"});
    if (audio) args.insert(args.end(), {"-c:a", "aac", "-shortest"});
    args.push_back(str(name));
    ffmpeg(args);
    return str(name);
  }

  // Spoken words from espeak-ng as a WAV file (22050 Hz mono).
  std::string speech(const std::string& name, const std::string& words) const {
    auto r = vtest::run("/usr/bin/espeak-ng", {"-w", str(name), words});
    EXPECT_TRUE(r.has_value() && r->exit_code == 0);
    return str(name);
  }

  void write(const std::string& name, const std::string& bytes) const {
    std::ofstream(path(name), std::ios::binary) << bytes;
  }

 private:
  vtest::TempDir dir_;
};

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline uint32_t le32(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + static_cast<size_t>(i)]);
  return v;
}
inline uint16_t le16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | (static_cast<uint8_t>(b[at + 1]) << 8));
}

// The fields of a 16-bit PCM WAV header as the library writes it (44 or 68 bytes).
struct WavInfo {
  uint32_t riff_size = 0;
  uint16_t format = 0;
  uint16_t channels = 0;
  uint32_t rate = 0;
  uint32_t byte_rate = 0;
  uint16_t block_align = 0;
  uint16_t bits = 0;
  uint32_t channel_mask = 0;
  uint32_t data_bytes = 0;
  size_t header_size = 0;
  size_t file_size = 0;
};

inline WavInfo read_wav(const fs::path& p) {
  std::string b = read_file(p);
  WavInfo w;
  w.file_size = b.size();
  if (b.size() < 44 || b.compare(0, 4, "RIFF") != 0) return w;
  w.riff_size = le32(b, 4);
  uint32_t fmt_size = le32(b, 16);
  w.format = le16(b, 20);
  w.channels = le16(b, 22);
  w.rate = le32(b, 24);
  w.byte_rate = le32(b, 28);
  w.block_align = le16(b, 32);
  w.bits = le16(b, 34);
  size_t data_at = 20 + fmt_size;
  if (fmt_size == 40) w.channel_mask = le32(b, 40);
  if (b.size() < data_at + 8 || b.compare(data_at, 4, "data") != 0) return w;
  w.data_bytes = le32(b, data_at + 4);
  w.header_size = data_at + 8;
  return w;
}

}  // namespace mtest
