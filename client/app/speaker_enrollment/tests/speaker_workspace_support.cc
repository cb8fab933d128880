#include "speaker_workspace_support.h"

#include <gtest/gtest.h>

#include "core/time.h"
#include "speaker_enrollment/install.h"
#include "speaker_identity/voiceprint_key.h"
#include "workspace_database/record_store.h"

namespace speaker_enrollment::test {

SpeakerWorkspaceFixture::SpeakerWorkspaceFixture() {
  install_services();
  auto ws = workspace::Workspace::open(dir_.path());
  EXPECT_TRUE(ws) << ws.error().message();
  if (ws) state_ = std::make_unique<workspace::WorkspaceState>(std::move(*ws));
}

Value SpeakerWorkspaceFixture::save_memo(Value memo) {
  if (!memo.contains("segments"))
    memo["segments"] = Value::array({Value{{"start", 0.0}, {"end", 2.0}, {"text", "hello"}, {"speaker", "SPEAKER_00"}},
                                     Value{{"start", 2.0}, {"end", 4.0}, {"text", "hi"}, {"speaker", "SPEAKER_01"}}});
  if (!memo.contains("title")) memo["title"] = "A meeting";
  if (!memo.contains("status")) memo["status"] = "ready";
  if (!memo.contains("revision")) memo["revision"] = 3;
  if (!memo.contains("created_at")) memo["created_at"] = core::now_rfc3339();
  auto guard = workspace_database::lock_writer_checked(state_->writer());
  EXPECT_TRUE(guard);
  auto saved = workspace_database::save_record(guard->connection(), "memo", memo);
  EXPECT_TRUE(saved) << saved.error().message;
  return workspace_database::load_record(guard->connection(), "memo", memo["id"].get<std::string>()).value();
}

Value SpeakerWorkspaceFixture::load_memo(const std::string& id) {
  auto guard = workspace_database::lock_writer_checked(state_->writer());
  return workspace_database::load_record(guard->connection(), "memo", id).value();
}

speaker_identity::StoredSpeaker SpeakerWorkspaceFixture::add_person(const std::string& name, bool enrolled,
                                                                   bool use_name) {
  auto guard = workspace_database::lock_writer_checked(state_->writer());
  auto& conn = guard->connection();
  auto s = speaker_identity::create_speaker(conn, name, use_name, core::now_rfc3339());
  EXPECT_TRUE(s) << s.error().message;
  if (enrolled) {
    const auto key = speaker_identity::key_from_bytes(state_->voiceprint_key()).value();
    std::vector<float> values(192, 0.1f);
    auto vp = speaker_identity::store_voiceprint(conn, key, s->id, "m", {"SPEAKER_00", values, 6}, core::now_rfc3339());
    EXPECT_TRUE(vp);
    auto st = conn.prepare("INSERT INTO explicit_voiceprints VALUES(?1,'r','{}','t','q')");
    EXPECT_TRUE(st->bind_text(1, *vp));
    EXPECT_TRUE(st->execute());
  }
  return speaker_identity::get_speaker(conn, s->id).value();
}

}  // namespace speaker_enrollment::test
