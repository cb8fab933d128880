/*
 * Checks how the speakers of a recording are linked to registered people, first through functions
 * that edit a memo value in memory, then through enroll_speaker against a real workspace database.
 * The fixture opens a fresh workspace for each test, so a test saves the recording and people it
 * needs before it acts. Results are read from the returned memo, from the stored record and from
 * captured journal events. Other cases cover what opening a workspace does to its key file and to
 * leftover preview files, and that the workspace's edit services reach the same checks.
 */
#include "speaker_enrollment/recording_speakers.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/fs.h"
#include "core/journal.h"
#include "speaker_enrollment/speaker_actions.h"
#include "speaker_identity/voiceprint_key.h"
#include "speaker_workspace_support.h"
#include "workspace/edits/edit_services.h"

namespace speaker_enrollment {
namespace {

// Serves both as the record id and as the name of the recording's folder under uploads.
constexpr const char* kMemo = "11111111-1111-4111-8111-111111111111";

class RecordingSpeakers : public ::testing::Test, public test::SpeakerWorkspaceFixture {
 protected:
  // Builds a new SpeakerWorkspace for each call over the fixture's one writer, so what one
  // association leaves for the next passes through the database alone. On success the result is
  // the updated memo.
  core::Result<Value> associate(const Value& body, const std::string& speaker = "SPEAKER_00") {
    SpeakerWorkspace ws{state().writer(), dir() / "uploads", state().voiceprint_key()};
    return enroll_speaker(ws, kMemo, speaker, "association", "POST", body);
  }
};

TEST_F(RecordingSpeakers, OpeningMakesTheTablesAndKeepsTheKey) {
  EXPECT_EQ(state().voiceprint_key().size(), 32u);
  struct stat st {};
  ASSERT_EQ(::stat((dir() / "voiceprints.key").c_str(), &st), 0);
  // st_mode also carries the file type, so the mask keeps just the permission bits: read and write
  // for the owner, nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Reading from the same folder again has to return the stored bytes, not a new key, or
  // voiceprints encrypted earlier could no longer be decrypted.
  auto reread = speaker_identity::voiceprint_key(dir());
  ASSERT_TRUE(reread);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(reread->data()), 32), state().voiceprint_key());
  // add_person also stores a voiceprint and inserts into explicit_voiceprints, so this fails if
  // opening did not make those tables.
  EXPECT_TRUE(add_person("Ann").enrolled);
}

TEST_F(RecordingSpeakers, AKeyFileOfTheWrongLengthStopsTheOpen) {
  vtest::TempDir other;
  // One byte short of the 32 a key has, so the file is present but unusable, and the open must
  // report it.
  ASSERT_TRUE(core::fs::write_new_file(other.file("voiceprints.key"), std::string(31, 'k')));
  auto ws = workspace::Workspace::open(other.path());
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error().message(), "The local voiceprint encryption key is invalid");
}

TEST_F(RecordingSpeakers, OpeningRemovesListeningCopiesThatKilledRequestsLeft) {
  vtest::TempDir other;
  const auto folder = other.path() / "uploads" / kMemo;
  std::filesystem::create_directories(folder);
  const auto left = folder / ".speaker-preview-1b4e28ba-2fa1-4d2b-883f-0016d3cca427.wav";
  ASSERT_TRUE(core::fs::write_new_file(left, "RIFF"));
  // Shares the folder with the leftover copy, which shows that the cleanup picks files by name and
  // does not empty the folder.
  ASSERT_TRUE(core::fs::write_new_file(folder / "normalized.wav", "RIFF"));
  auto ws = workspace::Workspace::open(other.path());
  ASSERT_TRUE(ws) << ws.error().message();
  EXPECT_FALSE(std::filesystem::exists(left));
  EXPECT_TRUE(std::filesystem::exists(folder / "normalized.wav"));
}

TEST_F(RecordingSpeakers, ManageableRecordingsNameTheSpeakerAndAreNeitherInTrashNorBusy) {
  // Passes the check as it stands, even without a status. Each case lays its changes over a copy,
  // so a row lists just what differs.
  const Value base{{"id", kMemo}, {"segments", Value::array({Value{{"speaker", "SPEAKER_00"}}})}, {"deleted_at", nullptr}};
  struct Case {
    const char* name;
    std::string speaker;
    Value changes;
    const char* error;
  };
  // The Trash row also has a processing status, which pins the order: deleted_at is looked at
  // first, so the user is told to restore before being told to wait.
  const Case cases[] = {
      {"manageable", "SPEAKER_00", Value::object(), nullptr},
      {"empty id", "", Value::object(), "Recording speaker not found"},
      {"unknown id", "SPEAKER_09", Value::object(), "Recording speaker not found"},
      {"in Trash while processing", "SPEAKER_00", {{"deleted_at", "2026-01-01"}, {"status", "diarizing"}},
       "Restore this recording before managing speakers"},
      {"processing", "SPEAKER_00", {{"status", "transcribing"}},
       "Wait for this recording to finish processing before managing speakers"},
  };
  for (const Case& c : cases) {
    Value memo = base;
    memo.update(c.changes);
    auto ok = ensure_recording_manageable(memo, c.speaker);
    if (c.error) {
      ASSERT_FALSE(ok) << c.name;
      EXPECT_EQ(ok.error().message, c.error) << c.name;
    } else {
      EXPECT_TRUE(ok) << c.name;
    }
  }
}

TEST_F(RecordingSpeakers, NamingConversionKeepsTheUsersNamesAsOverrides) {
  // SPEAKER_00 is the one automatic name here, so "Cand" gives way to "Speaker 1". The others keep
  // theirs: SPEAKER_01 has no identity at all, SPEAKER_03 has no source, SPEAKER_04 is enrolled,
  // and SPEAKER_02, though a candidate, has another source and a displayName. The overrides are
  // rebuilt from speaker_names and not merged, so the "stale" entry disappears.
  Value memo = core::json::parse(R"({
    "speaker_names": {"SPEAKER_00": "Cand", "SPEAKER_01": "Typed", "SPEAKER_02": "Shown", "SPEAKER_03": "Half",
                      "SPEAKER_04": "Other"},
    "speaker_identities": {
      "SPEAKER_00": {"status": "candidate", "source": "candidate-matched", "label": "Cand"},
      "SPEAKER_02": {"status": "candidate", "source": "new-candidate", "label": "Shown", "displayName": "Shown"},
      "SPEAKER_03": {"status": "candidate", "label": "Half"},
      "SPEAKER_04": {"status": "enrolled", "source": "new-candidate", "label": "Other"}},
    "speaker_name_overrides": {"stale": "x"}})").value();
  read_recording_speaker(memo);
  EXPECT_EQ(memo["speaker_names"]["SPEAKER_00"], "Speaker 1");
  // Only a candidate status together with a candidate source marks a name as automatic.
  EXPECT_EQ(memo["speaker_name_overrides"],
            (Value{{"SPEAKER_01", "Typed"}, {"SPEAKER_02", "Shown"}, {"SPEAKER_03", "Half"}, {"SPEAKER_04", "Other"}}));
  EXPECT_EQ(memo["speaker_naming_version"], 1);

  // A memo already at version 1 keeps its overrides. It has no speaker_names, so a second
  // conversion would rebuild them from nothing and lose "Kept". The missing names and the "broken"
  // identities both become objects, so later code can index into them.
  Value converted{{"speaker_naming_version", 1}, {"speaker_name_overrides", {{"SPEAKER_05", "Kept"}}},
                  {"speaker_identities", "broken"}};
  read_recording_speaker(converted);
  EXPECT_EQ(converted["speaker_name_overrides"], (Value{{"SPEAKER_05", "Kept"}}));
  EXPECT_TRUE(converted["speaker_names"].is_object());
  EXPECT_TRUE(converted["speaker_identities"].is_object());
}

TEST_F(RecordingSpeakers, BindingWritesTheWholeIdentityAndLeavesTypedNames) {
  speaker_identity::StoredSpeaker ann;
  ann.id = "p1";
  ann.name = "Ann";
  // Already marked as converted, so "Boss" stands as a typed name. There are no speaker_names or
  // speaker_identities yet; binding has to create them.
  Value memo{{"speaker_naming_version", 1}, {"speaker_name_overrides", {{"SPEAKER_01", "Boss"}}}};
  bind_recording_speaker(memo, "SPEAKER_00", &ann, "explicit-enrollment");
  bind_recording_speaker(memo, "SPEAKER_01", &ann, "explicit-enrollment");
  // Comparing the whole object makes a missing or extra key fail too. The person's id is written
  // under two keys, and the label stays the neutral "Speaker 1" while displayName carries the
  // person's name. The scores are null because the link was chosen and not matched.
  EXPECT_EQ(memo["speaker_identities"]["SPEAKER_00"],
            (Value{{"speakerId", "p1"}, {"speaker_id", "p1"}, {"localSpeaker", "SPEAKER_00"}, {"label", "Speaker 1"},
                   {"displayName", "Ann"}, {"status", "enrolled"}, {"source", "explicit-enrollment"},
                   {"score", nullptr}, {"runnerUpScore", nullptr}, {"suggestedName", nullptr},
                   {"suggestedScore", nullptr}}));
  EXPECT_EQ(memo["speaker_names"]["SPEAKER_00"], "Ann");
  EXPECT_FALSE(memo["speaker_names"].contains("SPEAKER_01")) << "the user's name stays in charge";
  // With use_name off the person's name must not show: displayName becomes null and the recording
  // falls back to the label.
  ann.use_name = false;
  bind_recording_speaker(memo, "SPEAKER_00", &ann, "manual-association");
  EXPECT_TRUE(memo["speaker_identities"]["SPEAKER_00"]["displayName"].is_null());
  EXPECT_EQ(memo["speaker_names"]["SPEAKER_00"], "Speaker 1");
  // A null person clears the link, and the stored source becomes "manual-clear" whatever source
  // the caller passes, here "manual-association".
  bind_recording_speaker(memo, "SPEAKER_00", nullptr, "manual-association");
  EXPECT_EQ(memo["speaker_identities"]["SPEAKER_00"]["source"], "manual-clear");
  EXPECT_EQ(memo["speaker_identities"]["SPEAKER_00"]["status"], "unrecognized");
  EXPECT_TRUE(memo["updated_at"].is_string());
}

TEST_F(RecordingSpeakers, AssociationRefusalsComeInTheirOrderAndChangeNothing) {
  // save_memo returns the record as read back from the database, so it can be compared whole with
  // a later load.
  const Value saved = save_memo({{"id", kMemo}});
  const auto ann = add_person("Ann");
  // Registered without a voiceprint, so the person is found but does not count as enrolled.
  const auto bob = add_person("Bob", false);
  struct Case {
    const char* name;
    Value body;
    std::string speaker;
    const char* error;
  };
  // An absent speaker_id is refused, while an explicit null is a valid target that means
  // unlinking. The last row therefore fails only because it also asks for a person's name.
  const Case cases[] = {
      {"flag as text, before the id is read", {{"use_person_name", "true"}, {"speaker_id", 7}}, "SPEAKER_00",
       "use_person_name must be a boolean"},
      {"unknown recording speaker", {{"speaker_id", ann.id}}, "SPEAKER_07", "Recording speaker not found"},
      {"no target", Value::object(), "SPEAKER_00", "speaker_id must be an enrolled speaker ID or null"},
      {"unknown person", {{"speaker_id", "nobody"}}, "SPEAKER_00", "Speaker not found"},
      {"not enrolled", {{"speaker_id", bob.id}}, "SPEAKER_00", "Select an explicitly enrolled speaker"},
      {"a name without a person", {{"speaker_id", nullptr}, {"use_person_name", true}}, "SPEAKER_00",
       "Using a person's name requires an enrolled speaker target"},
  };
  runtime_journal::ScopedCapture journal;
  for (const Case& c : cases) {
    auto r = associate(c.body, c.speaker);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.error) << c.name;
  }
  // The whole record is compared, so a refusal that touched just the revision or a timestamp would
  // show here as well.
  EXPECT_EQ(load_memo(kMemo), saved);
  auto rejected = journal.sink().events_named("edit_rejected");
  ASSERT_EQ(rejected.size(), std::size(cases));
  EXPECT_EQ(rejected[0].fields["reason_code"], "validation");
  EXPECT_EQ(rejected[0].fields["kind"], "association");
  // Events follow the order of the cases, so index 5 is the row with a null speaker_id. It is
  // logged as an unlink although it was refused.
  EXPECT_EQ(rejected[5].fields["speaker_operation"], "unlink");
  // The same recording and person are accepted with a proper body, so the refusals above came from
  // the requests and not from the setup.
  EXPECT_EQ(associate({{"speaker_id", ann.id}}, "SPEAKER_00").has_value(), true);
  SpeakerWorkspace ws{state().writer(), dir() / "uploads", state().voiceprint_key()};
  EXPECT_EQ(enroll_speaker(ws, kMemo, "SPEAKER_00", "enroll", "GET", Value::object()).error().message,
            "This speaker action is not supported");
}

TEST_F(RecordingSpeakers, AssociationLinksUnlinksAndBumpsTheRevisionOnlyWhenNamesChange) {
  save_memo({{"id", kMemo}, {"speaker_naming_version", 1}, {"speaker_name_overrides", {{"SPEAKER_00", "Chair"}}}});
  const auto ann = add_person("Ann");
  runtime_journal::ScopedCapture journal;

  // Without use_person_name just the identity changes. The typed name "Chair" still wins, so no
  // automatic name is written.
  auto linked = associate({{"speaker_id", ann.id}});
  ASSERT_TRUE(linked) << linked.error().message;
  EXPECT_EQ((*linked)["speaker_identities"]["SPEAKER_00"]["source"], "manual-association");
  EXPECT_FALSE((*linked)["speaker_names"].contains("SPEAKER_00")) << "the chosen name is kept";
  const Value revision = (*linked)["revision"];

  // Asking for the person's name removes the typed override. The visible name goes from "Chair" to
  // "Ann", which raises the revision by exactly one.
  auto with_name = associate({{"speaker_id", ann.id}, {"use_person_name", true}});
  ASSERT_TRUE(with_name);
  EXPECT_EQ((*with_name)["speaker_names"]["SPEAKER_00"], "Ann");
  EXPECT_FALSE((*with_name)["speaker_name_overrides"].contains("SPEAKER_00"));
  EXPECT_EQ((*with_name)["speaker_identities"]["SPEAKER_00"]["displayName"], "Ann");
  EXPECT_EQ((*with_name)["revision"], revision.get<int64_t>() + 1);

  // The override is gone by now, so the name stays "Ann" without the flag. Nothing visible changes
  // and the revision stays, though the edit is still committed and logged.
  auto again = associate({{"speaker_id", ann.id}});
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["revision"], (*with_name)["revision"]) << "the same name again keeps the revision";

  auto unlinked = associate({{"speaker_id", nullptr}});
  ASSERT_TRUE(unlinked);
  EXPECT_EQ((*unlinked)["speaker_names"]["SPEAKER_00"], "Speaker 1");
  EXPECT_EQ((*unlinked)["speaker_identities"]["SPEAKER_00"]["source"], "manual-clear");
  // Checks the stored record, since the returned memo alone would not prove that the edit was
  // saved.
  EXPECT_EQ(load_memo(kMemo)["speaker_identities"], (*unlinked)["speaker_identities"]);

  // Four successful associations give four pairs of prepared and committed events, including the
  // one that kept its revision.
  EXPECT_EQ(journal.sink().events_named("edit_prepared").size(), 4u);
  auto committed = journal.sink().events_named("edit_committed");
  ASSERT_EQ(committed.size(), 4u);
  EXPECT_EQ(committed[3].fields["speaker_operation"], "unlink");
  EXPECT_EQ(committed[3].fields["count"], 1);
}

TEST_F(RecordingSpeakers, AFailedLoadIsAPersistenceFailure) {
  runtime_journal::ScopedCapture journal;
  // No recording was saved in this test, so loading the memo fails before a revision is known.
  // That is why the event has no revision field, and why it is logged as failed and not as
  // rejected.
  auto r = associate({{"speaker_id", nullptr}});
  ASSERT_FALSE(r);
  auto failed = journal.sink().events_named("edit_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].fields["reason_code"], "persistence");
  EXPECT_FALSE(failed[0].fields.contains("revision"));
}

TEST_F(RecordingSpeakers, TheWorkspaceEditsUseTheseChecks) {
  const auto edits = workspace::edit_services();
  // Goes through the service object instead of the direct function; the same message shows that
  // both reach the same check. With no segments, no speaker id can be found.
  EXPECT_EQ(edits->ensure_recording_manageable(Value{{"segments", Value::array()}}, "X").error().message,
            "Recording speaker not found");
  Value memo = Value::object();
  ASSERT_TRUE(edits->read_recording_speaker(memo));
  EXPECT_EQ(memo["speaker_naming_version"], 1);
}

}  // namespace
}  // namespace speaker_enrollment
