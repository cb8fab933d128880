/*
 * Builds a throwaway SQLite database with the speaker tables and fills it through the store's own
 * create and store calls. Opening the connection comes before creating the schema, and both finish
 * in the constructor, so the other methods find the tables ready. New speakers and voiceprints
 * draw their times from one shared counter, which makes row order by time predictable.
 */
#include "speaker_store_support.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace speaker_identity::test {

SpeakerDb::SpeakerDb() {
  auto conn = storage::Connection::open(dir_.file("voice.sqlite3").string());
  EXPECT_TRUE(conn) << conn.error().message;
  conn_ = std::move(*conn);
  auto schema = ensure_speaker_schema(conn_);
  EXPECT_TRUE(schema) << schema.error().message;
  // A fixed key keeps runs alike: byte 0 is 1, byte 1 is 8, and byte 31 is 218, so no value wraps.
  for (size_t i = 0; i < key_.size(); ++i) key_[i] = static_cast<uint8_t>(i * 7 + 1);
}

StoredSpeaker SpeakerDb::add_speaker(const std::string& name, bool use_name) {
  auto s = create_speaker(conn_, name, use_name, fmt::format("2026-01-01T00:00:{:02}+00:00", clock_++));
  EXPECT_TRUE(s) << s.error().message;
  return s ? *s : StoredSpeaker{};
}

std::string SpeakerDb::add_voiceprint(const std::string& speaker_id, const std::vector<float>& values, double seconds,
                                      bool explicit_row) {
  // Minute 01 dates a voiceprint after the speakers, which get minute 00, even when a speaker is
  // added later. Two-digit seconds keep text order equal to call order while the counter stays
  // below 100.
  const std::string now = fmt::format("2026-01-01T00:01:{:02}+00:00", clock_++);
  auto id = store_voiceprint(conn_, key_, speaker_id, "memo-1", {"SPEAKER_00", values, seconds}, now);
  EXPECT_TRUE(id) << id.error().message;
  if (!id) return {};
  if (explicit_row) {
    auto st = conn_.prepare(
        "INSERT INTO explicit_voiceprints(voiceprint_id,source_revision,source_ranges,confirmed_at,request_id) "
        "VALUES(?1,'rev','{}',?2,'req')");
    EXPECT_TRUE(st);
    EXPECT_TRUE(st->bind_text(1, *id));
    EXPECT_TRUE(st->bind_text(2, now));
    EXPECT_TRUE(st->execute());
  }
  return *id;
}

int64_t SpeakerDb::count(const std::string& table) {
  auto n = conn_.query_int64("SELECT COUNT(*) FROM " + table);
  EXPECT_TRUE(n);
  // A real count is never negative, so -1 cannot pass for an empty table.
  return n ? *n : -1;
}

std::vector<float> vec(float a, float b, float c, size_t dim) {
  std::vector<float> v(dim, 0.0f);
  // Needs dim of at least 2; with exactly 2, c is dropped.
  v[0] = a;
  v[1] = b;
  if (dim > 2) v[2] = c;
  return v;
}

}  // namespace speaker_identity::test
