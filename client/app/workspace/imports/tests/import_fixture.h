/*
 * Runs each import test against a workspace opened in a temporary folder, with the shared hooks
 * swapped for the length of the test. SetUp saves the installed open steps and import services,
 * installs its own, lets a derived class change them through tweak, and only then opens the
 * workspace; TearDown puts the saved ones back. Calls into the import code share one session
 * table, clock and event recorder through ctx(), so a session begun in one call is found by the
 * next.
 */
#pragma once
// A real workspace with an import-session table, a WAV probe standing in for the media check, and
// the journal captured.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/digest.h"
#include "core/fault.h"
#include "core/journal.h"
#include "core/uuid.h"
#include "core/wav_reader.h"
#include "external_recorder/files/recorder_library.h"
#include "testing/json.h"
#include "testing/temp_dir.h"
#include "trash/retention.h"
#include "version_access/version_access.h"
#include "workspace/event_emitter.h"
#include "workspace/imports/import_services.h"
#include "workspace/imports/import_sessions.h"
#include "workspace/open_steps.h"
#include "workspace/workspace.h"
#include "workspace/workspace_state.h"
#include "workspace_database/memo_store.h"
#include "workspace_database/record_store.h"
#include "workspace_database/writer.h"

namespace import_test {

using core::json::Value;

// 16 kHz mono 16-bit PCM of `samples` samples (a quiet ramp).
inline std::string make_wav(uint32_t samples) {
  // Two bytes a sample after a 44-byte header: 1600 samples make 3244 bytes and last 0.1 seconds.
  std::vector<int16_t> ramp(samples);
  for (uint32_t i = 0; i < samples; ++i) ramp[i] = static_cast<int16_t>(i % 512);
  return core::pcm16_wav_bytes(16000, 1, ramp);
}

// The duration of a PCM WAV from its header; anything else is not audio.
inline core::Result<workspace::ProbedDuration> probe_wav(const std::filesystem::path& path,
                                                         std::string_view) {
  std::ifstream in(path, std::ios::binary);
  std::string head(44, '\0');
  in.read(head.data(), 44);
  if (in.gcount() != 44 || head.compare(0, 4, "RIFF") != 0 || head.compare(8, 4, "WAVE") != 0)
    return core::fail("File is not valid audio");
  // Reads four bytes as little-endian by starting at the highest one, whatever the host's byte
  // order.
  auto u32 = [&](size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(head[at + i]);
    return v;
  };
  // Data size over byte rate: 32000 samples hold 64000 bytes at 32000 bytes a second, which gives
  // 2.0.
  double seconds = static_cast<double>(u32(40)) / static_cast<double>(u32(28));
  return workspace::ProbedDuration{true, seconds};
}

class ImportFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_steps_ = workspace::open_steps();
    saved_services_ = workspace::import_services();
    trash::install_open_steps();
    workspace::ImportServices services;
    services.validate_import_file = probe_wav;
    // The partial audio is owned through the recorder's identity checks, as the app installs them.
    services.claim_import_audio = external_recorder::files::record_import_ownership;
    services.remove_owned_import = external_recorder::files::clean_up_partial_import;
    // Runs after the defaults are set, so an override can replace them, and before the workspace
    // opens.
    tweak(services);
    workspace::set_import_services(services);
    auto opened = workspace::Workspace::open(dir_.path());
    ASSERT_TRUE(opened) << opened.error().message();
    state_ = std::make_unique<workspace::WorkspaceState>(std::move(*opened));
  }
  void TearDown() override {
    core::fault::disarm_all();
    // The workspace goes while the test's hooks are still installed; the saved ones return after
    // it.
    state_.reset();
    workspace::set_import_services(*saved_services_);
    workspace::set_open_steps(*saved_steps_);
  }
  virtual void tweak(workspace::ImportServices&) {}

  workspace::ImportContext ctx() { return {*state_, sessions_, &events_, &clock_}; }
  workspace::WorkspaceState& ws() { return *state_; }

  template <class F>
  auto with_writer(F&& f) {
    // The guard lives until f has returned, so all of f runs under one hold of the writer.
    auto locked = workspace_database::lock_writer(ws().writer());
    return f(locked.guard.connection());
  }
  std::optional<Value> stored_memo(const std::string& id) {
    return with_writer([&](storage::Connection& c) -> std::optional<Value> {
      // A failed load and an absent memo both come back as nullopt.
      auto m = storage::load_memo(c, id);
      return m ? *m : std::nullopt;
    });
  }
  void save(std::string_view kind, const Value& v) {
    with_writer([&](storage::Connection& c) {
      auto st = workspace_database::save_record(c, kind, v);
      EXPECT_TRUE(st) << st.error().message;
      return 0;
    });
  }
  // Sends `bytes` in chunks of `chunk` and finishes.
  core::Result<Value> import_bytes(const std::string& name, const std::string& bytes, const Value& options,
                                   size_t chunk = 4096) {
    auto id = TRY(workspace::upload_begin(ctx(), name, bytes.size()));
    // With the default size, 32044 bytes go as seven chunks of 4096 and one of 3372. A refused
    // chunk returns at once, without cancelling the session.
    for (size_t at = 0; at < bytes.size(); at += chunk) {
      size_t n = std::min(chunk, bytes.size() - at);
      TRY(workspace::upload_chunk(
          ctx(), id, at, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()) + at, n)));
    }
    return workspace::upload_finish(ctx(), id, options);
  }
  uint64_t accesses() const { return version_access::gate().active_accesses(); }

  vtest::TempDir dir_;
  core::ManualClock clock_;
  runtime_journal::ScopedCapture journal_;
  workspace::ImportSessionTable sessions_;
  workspace::RecordingEventEmitter events_;
  std::shared_ptr<const workspace::OpenSteps> saved_steps_;
  std::shared_ptr<const workspace::ImportServices> saved_services_;
  std::unique_ptr<workspace::WorkspaceState> state_;
};

// A view only: the string must outlive the call that reads it. The closing NUL of a literal is not
// counted.
inline std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace import_test
