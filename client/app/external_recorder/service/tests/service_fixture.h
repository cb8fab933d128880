#pragma once
// A recorder service over the in-process bridge and the recorder simulator, with the journal
// lines it writes kept for the test (as the journal would keep them: allow-listed only).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "../../transport/tests/fake_bridge_support.h"
#include "external_recorder/diagnostics/journal_fields.h"
#include "external_recorder/recorder_service.h"
#include "external_recorder/transport/recorder_link.h"

namespace external_recorder::service::test {

namespace tr = external_recorder::transport;

struct JournalLine {
  std::string event;
  core::json::Value fields;
};

class ServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override { tr::test::use_test_bridge_state(); }
  void TearDown() override {
    link.reset();
    tr::install_bridge_wire(nullptr);
    bridge.reset();
  }

  void start(vtest::RecorderSimulatorSetup setup = one_folder()) {
    recorder = std::make_unique<vtest::RecorderSimulator>(std::move(setup));
    bridge = std::make_shared<tr::test::FakeBridge>(*recorder);
    bridge->candidates = {{"AA:01", "KVB-100", -70}};
    tr::install_bridge_wire(bridge);
    RecorderServicePorts ports;
    ports.emit = [this](std::string_view, const core::json::Value& payload) {
      if (auto probe = probe_of(publish_probe)) probe(payload);
      std::lock_guard lock(phases_mu);
      published_phases.push_back(core::json::text_or_empty(core::json::member(payload, "phase")));
    };
    ports.journal_event = [this](std::string_view event, core::json::Value fields) {
      if (auto probe = probe_of(journal_probe)) probe(event);
      std::lock_guard lock(journal_mu);
      journal.push_back({std::string(event), diagnostics::sanitize_fields(fields)});
    };
    service = RecorderService::create(std::move(ports));
  }

  static vtest::RecorderSimulatorSetup one_folder() {
    vtest::RecorderSimulatorSetup setup;
    setup.folders = {{"REC", {{"REC001.wav", 65, 1'040'000}, {"REC002.wav", 12, 192'000}}}};
    return setup;
  }

  std::unique_ptr<tr::RecorderLink> connect_link() {
    EXPECT_TRUE(tr::start_scan(scan, clock));
    auto found = tr::read_scan_candidates(scan, clock);
    EXPECT_TRUE(found) << found.error().message;
    auto connected = tr::connect(scan, found->front().id, clock);
    EXPECT_TRUE(connected) << connected.error().message;
    return connected ? std::move(*connected) : nullptr;
  }

  std::vector<std::string> phases_since(size_t from) {
    std::lock_guard lock(phases_mu);
    return {published_phases.begin() + static_cast<std::ptrdiff_t>(std::min(from, published_phases.size())),
            published_phases.end()};
  }
  size_t phases_published() {
    std::lock_guard lock(phases_mu);
    return published_phases.size();
  }

  std::vector<JournalLine> lines_of(std::string_view event) {
    std::lock_guard lock(journal_mu);
    std::vector<JournalLine> out;
    for (const auto& l : journal)
      if (l.event == event) out.push_back(l);
    return out;
  }

  tr::test::FastClock clock;
  tr::ScanState scan;
  std::unique_ptr<vtest::RecorderSimulator> recorder;
  std::shared_ptr<tr::test::FakeBridge> bridge;
  std::shared_ptr<RecorderService> service;
  std::unique_ptr<tr::RecorderLink> link;
  std::mutex journal_mu;
  std::vector<JournalLine> journal;  // guarded by journal_mu
  // The phase of every state the service published, in order.
  std::mutex phases_mu;
  std::vector<std::string> published_phases;  // guarded by phases_mu
  // Sees each event as it is written, on the writer's thread.
  std::function<void(std::string_view event)> journal_probe;  // guarded by probe_mu
  // Sees each published state, on the publisher's thread.
  std::function<void(const core::json::Value& payload)> publish_probe;  // guarded by probe_mu
  // Probes are set while the service's threads run (a scan goes on publishing): set and cleared
  // under probe_mu, and each call runs on a copy taken under it.
  std::mutex probe_mu;
  template <typename F>
  void set_probe(std::function<F>& slot, std::type_identity_t<std::function<F>> probe) {
    std::lock_guard lock(probe_mu);
    slot = std::move(probe);
  }
  template <typename F>
  std::function<F> probe_of(const std::function<F>& slot) {
    std::lock_guard lock(probe_mu);
    return slot;
  }
};

}  // namespace external_recorder::service::test
