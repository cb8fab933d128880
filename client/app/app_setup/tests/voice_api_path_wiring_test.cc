// The speakers of a merged recording ("m0:SPEAKER_00") as the page reaches them: each path segment
// sent encoded, through the real command table, decoded by the router after the path is split.
#include <string>

#include <gtest/gtest.h>

#include "command_table_app.h"
#include "core/uuid.h"
#include "workspace/voice_api_path.h"
#include "workspace_database/memo_store.h"
#include "workspace_database/record_store.h"
#include "workspace_database/writer.h"

namespace {

using app::Json;

class MergedSpeakerPaths : public vtest::CommandTableApp {
 protected:
  Json memo() {
    auto locked = workspace_database::lock_writer(ws().writer());
    return workspace_database::load_record(locked.guard.connection(), "memo", id_).value();
  }

  // Stored as the merge composes it: each source's speakers under "m<i>:".
  void save_merged_recording() {
    auto locked = workspace_database::lock_writer(ws().writer());
    ASSERT_FALSE(locked.poisoned);
    Json segments = Json::array();
    for (auto [n, speaker] : {std::pair{1, "m0:SPEAKER_00"}, {2, "m1:SPEAKER_00"}})
      segments.push_back(Json{{"id", n}, {"start", n * 3.0}, {"end", n * 3.0 + 2}, {"speaker", speaker},
                              {"text", "Line " + std::to_string(n)}});
    ASSERT_TRUE(storage::save_memo(
        locked.guard.connection(),
        Json{{"id", id_}, {"title", "Combined"}, {"status", "ready"}, {"revision", 1}, {"merged", true},
             {"segments", segments},
             {"speaker_names", Json{{"m0:SPEAKER_00", "Speaker 1"}, {"m1:SPEAKER_00", "Speaker 2"}}}}));
  }

  const std::string id_ = core::new_uuid_v4();
};

// As the page's encodeURIComponent writes it.
constexpr const char* kEncoded = "m0%3ASPEAKER_00";

TEST_F(MergedSpeakerPaths, AMergedRecordingsSpeakerIsRenamedLinkedAndOfferedForEnrolment) {
  ASSERT_TRUE(setup_ok_);
  save_merged_recording();
  const std::string speaker = "memos/" + id_ + "/speakers/" + kEncoded;

  auto renamed = voice_api("PATCH", speaker, Json{{"name", "Ann"}});
  ASSERT_TRUE(renamed.ok) << renamed.value.dump();
  EXPECT_EQ(memo()["speaker_names"]["m0:SPEAKER_00"], "Ann");
  EXPECT_EQ(memo()["speaker_names"]["m1:SPEAKER_00"], "Speaker 2");

  // Found: a person who has no voice samples yet is refused as such, and clearing the link is kept.
  auto person = voice_api("POST", "speakers", Json{{"name", "Ann Lee"}});
  ASSERT_TRUE(person.ok) << person.value.dump();
  auto linked = voice_api("POST", speaker + "/association",
                          Json{{"speaker_id", person.value["id"]}, {"use_person_name", true}});
  ASSERT_FALSE(linked.ok);
  EXPECT_EQ(linked.value, "Select an explicitly enrolled speaker");
  auto cleared = voice_api("POST", speaker + "/association", Json{{"speaker_id", nullptr}});
  ASSERT_TRUE(cleared.ok) << cleared.value.dump();
  EXPECT_EQ(memo()["speaker_identities"]["m0:SPEAKER_00"]["localSpeaker"], "m0:SPEAKER_00");
  EXPECT_EQ(memo()["speaker_identities"]["m0:SPEAKER_00"]["source"], "manual-clear");

  auto samples = voice_api("GET", speaker + "/samples");
  ASSERT_TRUE(samples.ok) << samples.value.dump();
  // Found: the enrolment goes on to ask for a preview of its excerpts.
  auto enrolled = voice_api("POST", speaker + "/enroll",
                            Json{{"confirmed", true}, {"request_id", "r1"}, {"revision", "no-such-preview"},
                                 {"name", "Ann"}, {"sample_ids", Json::array({"s1"})}});
  ASSERT_FALSE(enrolled.ok);
  EXPECT_EQ(enrolled.value, "Preview these excerpts before enrolling");
}

TEST_F(MergedSpeakerPaths, ASegmentThatDoesNotDecodeIsRefusedAndAnEncodedSlashStaysInItsSegment) {
  ASSERT_TRUE(setup_ok_);
  save_merged_recording();
  const std::string memo_path = "memos/" + id_ + "/speakers/";
  for (const char* bad : {"m0%3", "m0%zzSPEAKER_00", "m0%00", "m0%FF", "%"}) {
    auto refused = voice_api("PATCH", memo_path + bad, Json{{"name", "Ann"}});
    EXPECT_FALSE(refused.ok) << bad;
    EXPECT_EQ(refused.value, std::string(workspace::kInvalidRequestPath)) << bad;
  }
  // "m0/SPEAKER_00" is one segment, a speaker this recording does not have: never a route of its own.
  auto slash = voice_api("PATCH", memo_path + "m0%2FSPEAKER_00", Json{{"name", "Ann"}});
  EXPECT_FALSE(slash.ok);
  EXPECT_EQ(slash.value, "Recording speaker not found");
  auto slash_action = voice_api("GET", memo_path + "m0%2FSPEAKER_00/samples");
  EXPECT_FALSE(slash_action.ok);
  EXPECT_EQ(slash_action.value, "Recording speaker not found");
  EXPECT_EQ(memo()["speaker_names"]["m0:SPEAKER_00"], "Speaker 1");
  EXPECT_EQ(memo()["revision"], 1);
}

}  // namespace
