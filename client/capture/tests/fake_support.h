/*
 * Records what capture sources deliver and gives each test the same four devices. The callbacks
 * have no context argument, so they write to one process-wide recorder, where handles keep the
 * sources apart. SetUp resets the library, clears the recorder and then adds the devices; tests
 * start sources, push audio and read copies back under the recorder's mutex.
 */
#pragma once
// A fixture over the deterministic build: devices in memory, audio pushed by the test, and a
// recorder of what the source callbacks received.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vesperlyn_capture_fake.h"

namespace capture_test {

struct Received {
  std::mutex mu;
  std::map<uint64_t, std::vector<float>> samples;
  std::map<uint64_t, double> rates;
  // Filled in step with codes: the same index in both belongs to one failure.
  std::vector<std::pair<uint64_t, std::string>> failures;
  std::vector<int32_t> codes;
};

inline Received& received() {
  static Received r;
  return r;
}

inline void on_audio(uint64_t handle, const float* samples, int32_t count, double rate) {
  std::lock_guard lock(received().mu);
  auto& v = received().samples[handle];
  // Appends, so several pushes to one handle add up.
  v.insert(v.end(), samples, samples + count);
  received().rates[handle] = rate;
}

inline void on_failure(uint64_t handle, const char* message, int32_t code) {
  std::lock_guard lock(received().mu);
  received().failures.emplace_back(handle, message);
  received().codes.push_back(code);
}

// Takes a library text (NULL gives "") and releases it.
inline std::string take(char* text) {
  // Copied before the release below, which ends the life of the text.
  std::string s = text ? text : "";
  ql_recording_free(text);
  return s;
}

class FakeCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    ql_fake_reset();
    std::lock_guard lock(received().mu);
    received().samples.clear();
    received().rates.clear();
    received().failures.clear();
    received().codes.clear();
    ql_fake_add_input("mic-stereo", "Stereo microphone", 2, 48000, true);
    ql_fake_add_input("mic-mono", "Mono microphone", 1, 16000, false);
    ql_fake_add_output("speakers", "Speakers", 2, 48000, true);
    ql_fake_add_output("headset", "Headset", 2, 44100, false);
  }
  void TearDown() override { ql_fake_reset(); }

  std::string start(const char* device, int32_t kind, uint64_t handle) {
    return take(ql_recording_source_start(device, kind, handle, on_audio, on_failure));
  }
  std::vector<float> samples_of(uint64_t handle) {
    std::lock_guard lock(received().mu);
    // A handle that received nothing yields an empty vector, since the lookup creates its entry.
    return received().samples[handle];
  }
  std::vector<std::pair<uint64_t, std::string>> failures() {
    std::lock_guard lock(received().mu);
    return received().failures;
  }
};

}  // namespace capture_test
