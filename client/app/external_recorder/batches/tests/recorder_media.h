// Recordings for the simulated recorder, made here with ffmpeg: a second of a tone in the codec
// and container the arguments name, as the bytes the recorder streams.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testing/child.h"

namespace recorder_test {

// `encoding`: the codec and format arguments, e.g. {"-c:a", "alac", "-f", "ipod"}.
inline std::string made_recording(const std::filesystem::path& folder, const std::string& name,
                                  const std::vector<std::string>& encoding) {
  std::filesystem::create_directories(folder);
  const std::filesystem::path path = folder / name;
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-nostdin", "-y",  "-f",
                                   "lavfi",        "-i",        "sine=frequency=440:duration=1",
                                   "-ar",          "16000",     "-ac",    "1"};
  args.insert(args.end(), encoding.begin(), encoding.end());
  args.push_back(path.string());
  auto made = vtest::run("/usr/bin/ffmpeg", args);
  EXPECT_TRUE(made.has_value() && made->exit_code == 0) << name;
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace recorder_test
