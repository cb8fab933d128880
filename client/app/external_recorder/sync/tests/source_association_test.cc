// The association of a new session's listing with what the workspace already knows, over a
// scripted recorder: only an original listed as it was, not being captured and read back whole
// gets its hash recorded.
#include "external_recorder/sync/source_association.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <span>

#include "../../tests/scratch_document.h"
#include "external_recorder/batches/batch_run.h"
#include "external_recorder/batches/recorder_files.h"
#include "external_recorder/files/receive_job.h"

namespace rs = external_recorder::sync;
namespace batches = external_recorder::batches;
namespace tr = external_recorder::transport;
using core::json::Value;

TEST(SourceAssociation, OnlyAnOriginalListedAsItWasAndReadBackWholeIsHashed) {
  // The original as an earlier listing had it. resized differs in its size alone, so the case that
  // uses it fails to match for that reason only.
  const tr::DeviceFile known{"a", "REC", "2026-12-27 09:30:00.wav", 1000, 12.0};
  tr::DeviceFile resized = known;
  resized.size_bytes = 1200;
  struct Case {
    const char* what;
    tr::FileListing listing;
    // Number of bytes the scripted recorder delivers, kept apart from the listed size so that a
    // short read can be played: 999 bytes against 1000 listed.
    uint64_t read_size;
    std::optional<std::string> error;  // none: the association succeeds
    bool hashed;
    const char* check_phase;  // the live integrity check's end; none when nothing was read back
    const char* live_session = "session-1";  // the session the live state shows meanwhile
    bool library = true;                       // the checked recorder library opens
  };
  // A changed or vanished original is no error: the association succeeds and records nothing. A
  // capturing recorder, a short read and a library that can't be opened do fail, each with its own
  // message.
  const std::vector<Case> cases = {
      {"unchanged", {false, {known}}, 1000, std::nullopt, true, "completed"},
      {"listed with another size now", {false, {resized}}, 1200, std::nullopt, false, nullptr},
      {"gone from the listing", {false, {}}, 1000, std::nullopt, false, nullptr},
      {"the recorder is capturing", {true, {known}}, 1000, batches::kStopRecorderText, false, nullptr},
      {"fewer bytes read back than listed", {false, {known}}, 999, batches::kSourceSizeChangedText, false, "failed"},
      {"read whole while the live state shows another session", {false, {known}}, 1000, std::nullopt, false,
       "completed", "session-2"},
      {"no recorder library", {false, {known}}, 1000, "Recorder library is unavailable", false, nullptr, "session-1",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vtest::TempDir dir;
    std::unique_ptr<workspace_database::WorkspaceWriter> writer;
    std::shared_ptr<external_recorder::RecorderService> service;
    std::unique_ptr<batches::ManagementDocument> document;
    // A fatal assertion inside the helper would only leave the helper. This wrapper ends the test
    // too, before the pointers it fills are used.
    ASSERT_NO_FATAL_FAILURE(recorder_test::open_scratch_document(dir, writer, service, document));
    // The association below always runs for session-1. When the live state shows session-2, the
    // read still completes but its hash must not be recorded.
    service->publish_connecting(Value{{"id", "dev-1"}, {"name", "KVB"}}, c.live_session);
    const std::string key = *batches::recorder_source_key("dev-1", known);
    // An exclusion stored under the source key makes the original one the workspace already knows.
    // It carries a time and no hash.
    ASSERT_TRUE(document->update([&](Value& d) -> core::Result<Value> {
      d["devices"]["dev-1"]["excluded"][key] = Value{{"at", 1}};
      return Value();
    }));
    batches::RecorderAccess access;
    access.list_files = [&](const std::atomic<uint32_t>&) -> core::Result<tr::FileListing> { return c.listing; };
    // The original is read into a receive job staged in the library, gone again afterwards.
    const std::filesystem::path library = dir.path() / "library";
    std::filesystem::create_directories(library);
    access.receive_root = dir.path() / "data";
    // Without a library the callback stays unset instead of returning an error, and the
    // association has to answer that with a message of its own.
    if (c.library) access.open_library = [&]() -> core::Result<std::filesystem::path> { return library; };
    bool staged = false;
    access.read_back = [&](const tr::DeviceFile&, external_recorder::wifi::ReceiveSink& sink,
                           const std::atomic<uint32_t>&) -> core::Status {
      // The staging folder is looked for during the read, because it must be gone once the
      // association returns and could not be observed then.
      for (const auto& entry : std::filesystem::directory_iterator(library))
        staged |= entry.path().filename().string().starts_with(external_recorder::files::kTemporaryFolderPrefix);
      // The content arrives as one chunk of read_size bytes. The write's status is passed on, so a
      // refusal by the sink reaches the caller.
      const std::string bytes(c.read_size, 'a');
      return sink.write_chunk(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    };
    const std::atomic<uint32_t> cancel{0};
    const core::Status associated = rs::associate_sources(*document, access, "session-1", {known}, "dev-1", cancel);
    if (c.error) {
      ASSERT_FALSE(associated);
      EXPECT_EQ(associated.error().message, *c.error);
    } else {
      EXPECT_TRUE(associated) << associated.error().message;
    }
    // Hashes are kept per pair of source key and session, so the lookup names session-1 even when
    // the live state shows another.
    EXPECT_EQ(service->linked_sources().count({key, "session-1"}), c.hashed ? 1u : 0u);
    // Staging and an integrity check go together: a case without a check must not have started a
    // read.
    EXPECT_EQ(staged, c.check_phase != nullptr);
    // Holds for the failed read as well, so a partial receive job may not stay behind.
    EXPECT_TRUE(std::filesystem::is_empty(library));
    const Value check = service->live_state_copy()["integrity_check"];
    if (!c.check_phase) {
      EXPECT_TRUE(check.is_null()) << check.dump();
      continue;
    }
    // The whole object is compared, so an added member would fail the test. The total is the
    // listed 1000 even when 999 bytes came, and received_bytes is 0 at either end.
    EXPECT_EQ(check, (Value{{"file_id", "a"},
                            {"name", known.name},
                            {"phase", c.check_phase},
                            {"received_bytes", 0},
                            {"total_bytes", 1000},
                            {"warning", Value::array()}}));
  }
}
