#pragma once
// A program folder with the stand-in update helper beside a stand-in executable, and an
// application data folder with its private hand-off folder, for the helper and hand-off tests.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/fs.h"
#include "testing/temp_dir.h"
#include "updates/helper_files.h"
#include "updates/helper_process.h"

namespace updates::test {

namespace fs = std::filesystem;

class HelperFixture {
 public:
  vtest::TempDir tmp;
  fs::path root = fs::canonical(tmp.path());
  fs::path program_dir = root / "program";
  fs::path executable = program_dir / "vesperlyn_app";
  fs::path data_dir = root / "data";
  fs::path dir = data_dir / kUpdaterDirName;

  HelperFixture() {
    fs::create_directories(program_dir);
    std::ofstream(executable) << "#!/bin/sh\n";
    fs::create_directory(data_dir);
    ::chmod(data_dir.c_str(), 0700);
    fs::create_directory(dir);
    ::chmod(dir.c_str(), 0700);
  }

  void install_helper(const fs::path& program = FAKE_UPDATE_HELPER) {
    fs::copy_file(program, program_dir / kHelperProgramName, fs::copy_options::overwrite_existing);
  }
  void scenario(const std::string& steps) const { std::ofstream(dir / "fake-scenario", std::ios::trunc) << steps; }
  void write(const fs::path& p, const std::string& text) const {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  }
  std::string read(const fs::path& p) const {
    auto r = core::fs::read_file(p);
    return r ? *r : std::string();
  }
  static std::string state_json(const std::string& state, const std::string& target = "0.3.0") {
    return R"({"state":")" + state + R"(","currentVersion":"0.2.1","targetVersion":")" + target +
           R"(","receivedBytes":0,"totalBytes":null,"progress":0,"message":"","error":null,"releaseNotes":null,"silent":true})";
  }

  // Starts the stand-in helper directly (not through a hand-off) with this folder's scenario.
  HelperProcess start_fake() const {
    auto h = spawn_update_helper({.program = FAKE_UPDATE_HELPER,
                                  .args = {(dir / kPolicyName).native(), (dir / kRequestName).native()},
                                  .env = {"PATH=/usr/bin:/bin"}});
    if (!h) std::abort();
    return std::move(*h);
  }
  // Waits (real time, bounded) until `done` holds.
  template <class F>
  static bool eventually(F done, std::chrono::milliseconds limit = std::chrono::minutes(2)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
  }
};

}  // namespace updates::test
