/*
 * Checks how server_launch_candidates turns a list of devices into labelled argument lists, asking
 * a memory check once per device for threads, layers and context size. A recording probe stands in
 * for that check, so the tests see both the results and the questions asked.
 */
#include "local_ai_runtime/server_launch.h"

#include <gtest/gtest.h>

namespace local_ai_runtime {
namespace {

using Args = std::vector<std::string>;

struct Probe {
  std::vector<std::optional<std::string>> queries;
  // The returned function points back at this Probe, which must outlive it. Each query is copied
  // into an owned string because a string_view may not outlast the call.
  GpuMemoryCheck check() {
    return [this](std::optional<std::string_view> query) {
      queries.emplace_back(query ? std::optional<std::string>(*query) : std::nullopt);
      return LaunchSizes{6, "auto", query ? 8192u : 32768u};
    };
  }
};

TEST(ServerLaunchCandidate, BuildsTheArgumentsOfEachKind) {
  Probe probe;
  std::vector<DeviceCandidate> candidates{NamedDevice{"Vulkan0", "gpu:0"}, ProcessorDevice{}, PlatformDefaultDevice{}};
  auto out = server_launch_candidates(candidates, probe.check(), nullptr);
  ASSERT_TRUE(out) << out.error().message;
  ASSERT_EQ(out->size(), 3u);
  EXPECT_EQ((*out)[0].label, "Vulkan0");
  EXPECT_EQ((*out)[0].arguments, (Args{"--threads", "6", "--n-gpu-layers", "auto", "--device", "Vulkan0", "--main-gpu", "0"}));
  EXPECT_EQ((*out)[0].context_limit, 8192u);
  EXPECT_EQ((*out)[1].label, "CPU");
  EXPECT_EQ((*out)[1].arguments, (Args{"--threads", "6", "--n-gpu-layers", "0", "--device", "none"}));
  // The probe offers 32768 without a device query, yet the CPU candidate is held to 16384; its "0"
  // layers likewise override the probe's "auto".
  EXPECT_EQ((*out)[1].context_limit, 16384u);
  EXPECT_EQ((*out)[2].label, "platform-default");
  EXPECT_EQ((*out)[2].arguments, (Args{"--threads", "6", "--n-gpu-layers", "auto"}));
  EXPECT_EQ(probe.queries, (std::vector<std::optional<std::string>>{"gpu:0", std::nullopt, std::nullopt}));
}

TEST(ServerLaunchCandidate, CancellationStopsBeforeProbing) {
  Probe probe;
  core::CancelFlag cancel;
  cancel.cancel();
  std::vector<DeviceCandidate> candidates{ProcessorDevice{}, PlatformDefaultDevice{}};
  auto out = server_launch_candidates(candidates, probe.check(), &cancel);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "Ask AI was cancelled");
  EXPECT_TRUE(probe.queries.empty());
}

}  // namespace
}  // namespace local_ai_runtime
