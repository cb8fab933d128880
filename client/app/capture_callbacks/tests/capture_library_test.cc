// The program's capture callbacks behind the real interface: the deterministic build of the capture
// library is loaded the way the program loads the shipped one, and the buffers and failures it
// produces reach the registered sources.
#include <dlfcn.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "capture_callbacks/capture_callbacks.h"
#include "recording/capture/capture_control.h"
#include "capture_callbacks/capture_library.h"
#include "external_recorder/transport/bluetooth_bridge.h"

namespace {

namespace cap = recording::capture;

struct FakeControls {
  void (*reset)();
  void (*add_input)(const char*, const char*, int32_t, double, bool);
  void (*add_output)(const char*, const char*, int32_t, double, bool);
  int32_t (*push)(const char*, const float*, int32_t);
  void (*remove)(const char*);
};

class BoundLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(recording::bind_capture_library(CAPTURE_FAKE_LIBRARY).has_value());
    lib_ = recording::capture_library();
    ASSERT_NE(lib_, nullptr);
    // The same library instance (dlopen hands back the loaded one).
    void* h = ::dlopen(CAPTURE_FAKE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr);
    fake_.reset = reinterpret_cast<void (*)()>(::dlsym(h, "ql_fake_reset"));
    fake_.add_input = reinterpret_cast<decltype(fake_.add_input)>(::dlsym(h, "ql_fake_add_input"));
    fake_.add_output = reinterpret_cast<decltype(fake_.add_output)>(::dlsym(h, "ql_fake_add_output"));
    fake_.push = reinterpret_cast<decltype(fake_.push)>(::dlsym(h, "ql_fake_push"));
    fake_.remove = reinterpret_cast<decltype(fake_.remove)>(::dlsym(h, "ql_fake_remove_device"));
    ASSERT_TRUE(fake_.reset && fake_.add_input && fake_.add_output && fake_.push && fake_.remove);
    fake_.reset();
    fake_.add_input("mic", "Microphone", 2, 48000, true);
    fake_.add_output("speakers", "Speakers", 2, 44100, true);
  }
  void TearDown() override {
    fake_.reset();
    recording::set_capture_library(nullptr);
  }

  const recording::CaptureLibrary* lib_ = nullptr;
  FakeControls fake_{};
};

TEST_F(BoundLibrary, SourcesReceiveMixedDownBuffersAndDeviceChanges) {
  cap::reset_failures_for_tests();
  auto shared = std::make_shared<cap::CaptureShared>();
  shared->enabled = {true, true};
  auto sink = std::make_shared<cap::AudioQueue>(8);
  auto mic = cap::register_source(0, shared, sink);
  auto system = cap::register_source(1, shared, sink);
  shared->current_handle = {mic.handle, system.handle};
  using recording::capture::on_source_audio;
  using recording::capture::on_source_failure;
  EXPECT_EQ(recording::take_capture_string(lib_->source_start("default", 0, mic.handle, on_source_audio, on_source_failure)), "");
  EXPECT_EQ(recording::take_capture_string(lib_->source_start("speakers", 1, system.handle, on_source_audio, on_source_failure)), "");

  const float frames[] = {0.5f, -0.5f, 0.25f, 0.75f};
  EXPECT_EQ(fake_.push("mic", frames, 2), 1);
  EXPECT_EQ(fake_.push("speakers", frames, 2), 1);
  auto mic_block = sink->try_pop();
  ASSERT_TRUE(mic_block.has_value());
  EXPECT_EQ(mic_block->slot, 0);
  EXPECT_EQ(mic_block->samples, (std::vector<float>{0.0f, 0.5f}));
  EXPECT_EQ(mic_block->sample_rate, 48000);
  auto sys_block = sink->try_pop();
  ASSERT_TRUE(sys_block.has_value());
  EXPECT_EQ(sys_block->slot, 1);
  EXPECT_EQ(sys_block->sample_rate, 44100);

  fake_.remove("mic");
  EXPECT_EQ(cap::take_pending_failure(), "audio-device-changed");
  EXPECT_EQ(cap::last_failure_kind(), "device_changed");
  EXPECT_FALSE(lib_->source_restart(mic.handle));

  lib_->source_stop(system.handle);
  EXPECT_EQ(fake_.push("speakers", frames, 2), 0);
  EXPECT_EQ(recording::take_capture_string(lib_->source_start("default", 2, 3, on_source_audio, on_source_failure)),
            "Invalid audio source.");
  lib_->source_stop(mic.handle);
  cap::unregister_source(mic);
  cap::unregister_source(system);
}

TEST_F(BoundLibrary, PlaybackOutputAndPermissionGoThroughTheLibrary) {
  std::atomic<bool> cancel{false};
  const auto now = core::real_clock().mono_now();
  EXPECT_EQ(recording::set_playback_output("speakers", cancel, now), "unchanged");
  EXPECT_EQ(recording::set_playback_output("nowhere", cancel, now), "rejected");
  cancel = true;
  EXPECT_EQ(recording::set_playback_output("speakers", cancel, now), "rejected");
  EXPECT_EQ(recording::take_capture_string(lib_->system_audio_permission()), "granted");
}

// The recorder bridge is created in the bound library with the program's event callback, and the
// library's reply to a request comes back to the request that waits for it.
TEST_F(BoundLibrary, TheRecorderBridgeAnswersThroughTheProgramsCallback) {
  auto& bridge = external_recorder::transport::shared_bluetooth_bridge();
  ASSERT_FALSE(bridge.create_error.has_value()) << bridge.create_error->message;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::pair<int32_t, std::string>> answer;
  {
    auto lock = bridge.mu.lock();
    bridge.waiting["5"] = [&](int32_t kind, std::string data) {
      std::lock_guard l(mu);
      answer.emplace(kind, std::move(data));
      cv.notify_all();
    };
  }
  const std::string request = R"({"op":"noSuchOperation"})";
  lib_->bluetooth_request(external_recorder::transport::kBluetoothBridgeHandle, 5,
                          reinterpret_cast<const uint8_t*>(request.data()), static_cast<intptr_t>(request.size()));
  std::unique_lock l(mu);
  ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return answer.has_value(); }));
  EXPECT_EQ(answer->first, 2);
  EXPECT_EQ(answer->second, "Unknown recorder Bluetooth operation");
}

TEST(CaptureLibraryBinding, AMissingLibraryIsReportedAndInstallsNothing) {
  recording::set_capture_library(nullptr);
  auto bound = recording::bind_capture_library("/nonexistent/libvesperlyn_capture.so");
  ASSERT_FALSE(bound.has_value());
  EXPECT_TRUE(bound.error().message.starts_with("Could not load the capture library: ")) << bound.error().message;
  EXPECT_EQ(recording::capture_library(), nullptr);
  ASSERT_TRUE(recording::capture_library_bind_error().has_value());
}

// A plain start binds the library on a thread of its own: whoever asks meanwhile waits for that
// bind's answer, the table or its failure, instead of reading the state from before it.
TEST(CaptureLibraryBinding, ABindBesideTheStartIsWaitedFor) {
  struct Case {
    const char* library;
    bool bound;
  };
  for (const Case& c : {Case{CAPTURE_FAKE_LIBRARY, true}, Case{"/nonexistent/libvesperlyn_capture.so", false},
                        Case{CAPTURE_FAKE_LIBRARY, true}}) {
    recording::set_capture_library(nullptr);
    recording::bind_capture_library_beside(c.library);
    EXPECT_EQ(recording::capture_library_bind_error().has_value(), !c.bound) << c.library;
    EXPECT_EQ(recording::capture_library() != nullptr, c.bound) << c.library;
  }
  recording::set_capture_library(nullptr);
}

// A plain start puts the bind off until its window is made. Whichever comes first, the start or a
// reader (set-up's own threads read it while the start goes on), binds once; a reader before the
// start gets the table (or the failure) all the same.
TEST(CaptureLibraryBinding, ADeferredBindIsMadeOnceByItsStartOrByTheFirstReader) {
  enum class Order { StartFirst, ReaderFirst, Together };
  struct Case {
    const char* library;
    Order order;
    bool bound;
  };
  const char* missing = "/nonexistent/libvesperlyn_capture.so";
  for (const Case& c : {Case{CAPTURE_FAKE_LIBRARY, Order::StartFirst, true}, Case{CAPTURE_FAKE_LIBRARY, Order::ReaderFirst, true},
                        Case{CAPTURE_FAKE_LIBRARY, Order::Together, true}, Case{missing, Order::StartFirst, false},
                        Case{missing, Order::ReaderFirst, false}}) {
    SCOPED_TRACE(std::string(c.library) + " order " + std::to_string(static_cast<int>(c.order)));
    recording::set_capture_library(nullptr);
    recording::defer_capture_library_bind(c.library);
    if (c.order == Order::StartFirst) recording::start_deferred_capture_library_bind();
    std::thread starter;
    if (c.order == Order::Together) starter = std::thread([] { recording::start_deferred_capture_library_bind(); });
    const auto* table = recording::capture_library();
    if (starter.joinable()) starter.join();
    EXPECT_EQ(table != nullptr, c.bound);
    EXPECT_EQ(recording::capture_library(), table);
    EXPECT_EQ(recording::capture_library_bind_error().has_value(), !c.bound);
    // Nothing is left to bind: a later start neither binds again nor replaces the table.
    recording::start_deferred_capture_library_bind();
    EXPECT_EQ(recording::capture_library(), table);
  }
  recording::set_capture_library(nullptr);
}

}  // namespace
