#pragma once
// What the bridge hands on, seen through its event tap (also while no SDK is published).
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "diagnostic_bridge/sdk_start.h"

namespace diagnostic_bridge::testing {

// Ids of the forms the SDK keeps.
inline constexpr const char* kMemo = "20250301T081530Z-0a1b2c3d";
inline constexpr const char* kOp = "0f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
inline constexpr const char* kTask = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";

struct Seen {
  diagnostic_sdk::EventInput input;
  std::optional<diagnostic_sdk::ReportPlan> plan;
};

class BridgeCapture {
 public:
  // The runtime journal shows the bridge every record as a "runtime" event, before its start too;
  // a test of the bridge's own recorders leaves those out unless it asks for them.
  enum class JournalRecords { Left, Seen };
  explicit BridgeCapture(JournalRecords journal = JournalRecords::Left)
      : tap_([this, journal](const diagnostic_sdk::EventInput& e, const std::optional<diagnostic_sdk::ReportPlan>& p) {
          if (journal == JournalRecords::Left && e.module == "runtime") return;
          std::lock_guard lock(mu_);
          seen_.push_back({e, p});
        }) {}
  std::vector<Seen> events() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  Seen only() const {
    auto all = events();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? Seen{} : all.back();
  }
  void clear() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  ScopedEventTap tap_;
};

}  // namespace diagnostic_bridge::testing
