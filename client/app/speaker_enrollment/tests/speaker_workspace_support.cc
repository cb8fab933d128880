/*
 * Gives the speaker tests a workspace in a temporary folder, helpers that put recordings and
 * people straight into its database, and a writer of WAV files. The constructor opens the
 * workspace once, and the helpers then share its writer, each locking it for its own call. The WAV
 * writer does not depend on the workspace and takes any path.
 */
#include "speaker_workspace_support.h"

#include <gtest/gtest.h>

#include "core/time.h"
#include "speaker_enrollment/install.h"
#include "speaker_identity/voiceprint_key.h"
#include "workspace_database/record_store.h"

namespace speaker_enrollment::test {

SpeakerWorkspaceFixture::SpeakerWorkspaceFixture() {
  // Has to come before the open, so that the speaker subsystem's own open steps take part in it.
  install_services();
  auto ws = workspace::Workspace::open(dir_.path());
  // ASSERT macros return from the function and cannot be used in a constructor, so a failed open
  // is recorded here and leaves state_ null. state() needs an open that succeeded.
  EXPECT_TRUE(ws) << ws.error().message();
  if (ws) state_ = std::make_unique<workspace::WorkspaceState>(std::move(*ws));
}

Value SpeakerWorkspaceFixture::save_memo(Value memo) {
  // Fills in just the keys the caller left out. The id has no default and must be given as text.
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
  // Reads the record back so that callers compare with what the database holds and not with their
  // input.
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
  // Loaded again because s was made before the voiceprint was stored and does not show the
  // enrolment.
  return speaker_identity::get_speaker(conn, s->id).value();
}

}  // namespace speaker_enrollment::test

namespace speaker_enrollment::test {

void write_wav(const std::filesystem::path& path, double seconds, uint32_t rate, uint16_t channels) {
  const uint32_t frames = static_cast<uint32_t>(seconds * rate);
  const uint32_t data = frames * channels * 2;
  std::string bytes;
  // WAV numbers are little-endian, so the lowest byte goes first whatever the host's byte order.
  auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(v >> (8 * i))); };
  auto u16 = [&](uint16_t v) { for (int i = 0; i < 2; ++i) bytes.push_back(static_cast<char>(v >> (8 * i))); };
  bytes += "RIFF";
  // The RIFF size leaves out its own first 8 bytes: 36 bytes of remaining header plus the samples.
  u32(36 + data);
  bytes += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(channels);
  u32(rate);
  u32(rate * channels * 2);
  u16(static_cast<uint16_t>(channels * 2));
  u16(16);
  bytes += "data";
  u32(data);
  for (uint32_t i = 0; i < frames * channels; ++i) {
    // A ramp that repeats every 64 samples, from -6400 up to 63 * 200 - 6400 = 6200. The
    // subtraction is unsigned and wraps below zero; the cast to 16 bits brings back the negative
    // value.
    const int16_t v = static_cast<int16_t>((i % 64) * 200 - 6400);
    u16(static_cast<uint16_t>(v));
  }
  // A recording's folder under uploads does not exist yet in a fresh workspace, and fopen does not
  // create folders.
  std::filesystem::create_directories(path.parent_path());
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

}  // namespace speaker_enrollment::test
