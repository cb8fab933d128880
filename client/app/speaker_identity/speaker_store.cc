/*
 * Keeps speakers and their sealed voiceprints in SQLite and reads them back together with their
 * totals. Both SELECTs share one column list, whose positions read_row relies on, and
 * query_speakers runs either of them. Creating, updating and profile changes end with get_speaker,
 * so the caller receives the row as stored, counts included. No function here begins a
 * transaction; a caller that needs several calls to succeed or fail together must hold one around
 * them.
 */
#include "speaker_identity/speaker_store.h"

#include "core/unicode.h"
#include "core/uuid.h"
#include "speaker_identity/voiceprint_cipher.h"

namespace speaker_identity {

namespace {

using storage::Connection;
using storage::Statement;

constexpr std::string_view kSchema =
    "PRAGMA foreign_keys=ON;"
    "CREATE TABLE IF NOT EXISTS speakers("
    "id TEXT PRIMARY KEY,"
    "name TEXT NOT NULL DEFAULT '',"
    "aliases TEXT NOT NULL DEFAULT '[]',"
    "avatar TEXT NOT NULL DEFAULT '',"
    "label TEXT NOT NULL,"
    "status TEXT NOT NULL CHECK(status IN ('candidate','confirmed')),"
    "use_name INTEGER NOT NULL DEFAULT 1,"
    "created_at TEXT NOT NULL,"
    "updated_at TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS voiceprints("
    "id TEXT PRIMARY KEY,"
    "speaker_id TEXT NOT NULL REFERENCES speakers(id) ON DELETE CASCADE,"
    "embedding BLOB NOT NULL,"
    "embedding_dim INTEGER NOT NULL,"
    "speech_seconds REAL NOT NULL,"
    "model TEXT NOT NULL,"
    "source_memo_id TEXT NOT NULL,"
    "source_speaker TEXT NOT NULL,"
    "created_at TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS voiceprints_speaker_id ON voiceprints(speaker_id);"
    "CREATE INDEX IF NOT EXISTS voiceprints_source ON voiceprints(source_memo_id, source_speaker);"
    "CREATE TABLE IF NOT EXISTS explicit_voiceprints("
    "voiceprint_id TEXT PRIMARY KEY REFERENCES voiceprints(id) ON DELETE CASCADE,"
    "source_revision TEXT NOT NULL,"
    "source_ranges TEXT NOT NULL,"
    "confirmed_at TEXT NOT NULL,"
    "request_id TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS speaker_sample_previews(revision TEXT PRIMARY KEY, payload TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS speaker_enrollment_requests("
    "request_id TEXT PRIMARY KEY,"
    "request_payload TEXT NOT NULL,"
    "response TEXT NOT NULL,"
    "created_at TEXT NOT NULL);";

// read_row reads these columns by position, so change both together. The LEFT JOINs keep a speaker
// that has no voiceprints, with counts of 0 and COALESCE turning the NULL sum into 0.0.
// voiceprint_id is a primary key, so a voiceprint joins at most one explicit row and its seconds
// are summed once: voiceprints of 10 and 20 seconds, one of them explicit, give 2, 30 and 1.
#define SPEAKER_COLUMNS                                                                   \
  "SELECT s.id,s.name,s.aliases,s.avatar,s.label,s.status,s.use_name,s.created_at,s.updated_at," \
  "COUNT(v.id),COALESCE(SUM(v.speech_seconds),0.0),COUNT(e.voiceprint_id) "                      \
  "FROM speakers s LEFT JOIN voiceprints v ON v.speaker_id=s.id "                                 \
  "LEFT JOIN explicit_voiceprints e ON e.voiceprint_id=v.id "
// updated_at is compared as text, so `now` values must use one format that sorts by time. Equal
// times fall back to the larger rowid, which keeps the order stable.
constexpr std::string_view kListSql =
    SPEAKER_COLUMNS "WHERE s.status='confirmed' GROUP BY s.id ORDER BY s.updated_at DESC, s.rowid DESC";
// One speaker by its key, so recognition's reads of a few speakers do not scan them all.
constexpr std::string_view kGetSql = SPEAKER_COLUMNS "WHERE s.status='confirmed' AND s.id=?1 GROUP BY s.id";
#undef SPEAKER_COLUMNS

// Text that does not parse or is no array reads as no aliases, and a single element that is not a
// string discards the entire list, so a malformed column does not make the speaker unreadable.
std::vector<std::string> parse_aliases(std::string_view text) {
  std::vector<std::string> out;
  auto parsed = core::json::parse(text);
  if (!parsed || !parsed->is_array()) return out;
  for (const auto& a : *parsed) {
    if (!a.is_string()) return {};
    out.push_back(a.get<std::string>());
  }
  return out;
}

StoredSpeaker read_row(const Statement& st) {
  StoredSpeaker s;
  s.id = st.text(0);
  s.name = st.text(1);
  s.aliases = parse_aliases(st.text(2));
  s.avatar = st.text(3);
  s.label = st.text(4);
  s.status = st.text(5);
  s.use_name = st.int64(6) != 0;
  s.created_at = st.text(7);
  s.updated_at = st.text(8);
  s.voiceprint_count = st.int64(9);
  s.speech_seconds = st.float64(10);
  s.eligible_voiceprint_count = st.int64(11);
  // Only voiceprints with an explicit_voiceprints row count: a speaker with three voiceprints and
  // no such row is not enrolled.
  s.enrolled = s.eligible_voiceprint_count > 0;
  return s;
}

core::Result<std::vector<StoredSpeaker>> query_speakers(Connection& conn, std::optional<std::string_view> id) {
  // kListSql has no parameter, so the same test picks the statement and decides whether to bind.
  Statement st = TRY(conn.prepare_cached(id ? kGetSql : kListSql));
  if (id) TRY(st.bind_text(1, *id));
  std::vector<StoredSpeaker> out;
  while (TRY(st.step())) out.push_back(read_row(st));
  return out;
}

}  // namespace

core::Status ensure_speaker_schema(Connection& writer) { return writer.exec(kSchema); }

core::Result<bool> name_taken(Connection& conn, std::string_view name, std::optional<std::string_view> ignore_id) {
  // Speakers of both statuses are counted, so a candidate's name is taken as well. COALESCE is
  // needed because a comparison with NULL is never true in SQL: without it, a call with no id to
  // ignore would find every name free.
  Statement st = TRY(conn.prepare_cached("SELECT COUNT(*) FROM speakers WHERE name=?1 AND id != COALESCE(?2, '')"));
  TRY(st.bind_text(1, name));
  if (ignore_id) TRY(st.bind_text(2, *ignore_id));
  else TRY(st.bind_null(2));
  if (!TRY(st.step())) return false;
  return st.int64(0) > 0;
}

core::Result<std::vector<StoredSpeaker>> list_speakers(Connection& conn) { return query_speakers(conn, std::nullopt); }

// A candidate is reported as not found too, since kGetSql filters on the confirmed status.
core::Result<StoredSpeaker> get_speaker(Connection& conn, std::string_view id) {
  auto found = TRY(query_speakers(conn, id));
  if (found.empty()) return core::fail(std::string(kSpeakerNotFound));
  return std::move(found.front());
}

core::Result<StoredSpeaker> create_speaker(Connection& conn, std::string_view name, bool use_name,
                                           std::string_view now) {
  if (name.empty()) return core::fail(std::string(kNameRule));
  // The name column has no UNIQUE constraint, so uniqueness rests on this check; the writer lock
  // must be held from here through the INSERT.
  if (TRY(name_taken(conn, name, std::nullopt))) return core::fail(std::string(kNameTaken));
  const std::string id = core::new_uuid_v4();
  // ?2 fills both name and label, and ?4 both timestamps. The status has to be confirmed for the
  // final get_speaker to find the row.
  Statement st = TRY(conn.prepare_cached(
      "INSERT INTO speakers(id,name,aliases,avatar,label,status,use_name,created_at,updated_at) "
      "VALUES(?1,?2,'[]','',?2,'confirmed',?3,?4,?4)"));
  TRY(st.bind_text(1, id));
  TRY(st.bind_text(2, name));
  TRY(st.bind_int64(3, use_name ? 1 : 0));
  TRY(st.bind_text(4, now));
  TRY(st.execute());
  return get_speaker(conn, id);
}

core::Result<StoredSpeaker> update_speaker(Connection& conn, std::string_view id, std::string_view name, bool use_name,
                                           std::string_view now) {
  // Called for its error alone. The UPDATE below sets the status to confirmed, so without this
  // check it would promote a candidate.
  TRY(get_speaker(conn, id));
  if (name.empty()) return core::fail("A confirmed speaker needs a name");
  // The speaker's own id is ignored, so a call that changes only use_name may pass the same name
  // again.
  if (TRY(name_taken(conn, name, id))) return core::fail(std::string(kNameTaken));
  Statement st = TRY(
      conn.prepare_cached("UPDATE speakers SET name=?2, label=?3, status=?4, use_name=?5, updated_at=?6 WHERE id=?1"));
  TRY(st.bind_text(1, id));
  TRY(st.bind_text(2, name));
  TRY(st.bind_text(3, name));
  TRY(st.bind_text(4, "confirmed"));
  TRY(st.bind_int64(5, use_name ? 1 : 0));
  TRY(st.bind_text(6, now));
  TRY(st.execute());
  return get_speaker(conn, id);
}

core::Result<StoredSpeaker> set_speaker_profile(Connection& conn, std::string_view id,
                                                const std::vector<std::string>& aliases, std::string_view avatar,
                                                std::string_view now) {
  core::json::Value kept = core::json::Value::array();
  for (const std::string& alias : aliases) {
    const std::string_view trimmed = core::unicode::trim(alias);
    if (trimmed.empty()) continue;
    // The limit applies after trimming, so surrounding blanks do not count towards the 200.
    if (core::unicode::scalar_count(trimmed) > 200) return core::fail("Use up to 20 aliases of at most 200 characters");
    kept.push_back(std::string(trimmed));
  }
  // Tested after blank entries are dropped: 25 entries with 5 blank ones pass. Duplicates are kept
  // and do count. This and the avatar check come before the UPDATE, so a refused call changes
  // nothing.
  if (kept.size() > 20) return core::fail("Use up to 20 aliases of at most 200 characters");
  if (core::unicode::scalar_count(avatar) > 2000)
    return core::fail("Avatar reference must contain at most 2,000 characters");
  Statement st = TRY(conn.prepare_cached("UPDATE speakers SET aliases=?2, avatar=?3, updated_at=?4 WHERE id=?1"));
  TRY(st.bind_text(1, id));
  TRY(st.bind_text(2, core::json::write_compact(kept)));
  TRY(st.bind_text(3, avatar));
  TRY(st.bind_text(4, now));
  TRY(st.execute());
  // An id that matches no row leaves the UPDATE without effect and is reported here as
  // kSpeakerNotFound.
  return get_speaker(conn, id);
}

core::Status delete_speaker(Connection& conn, std::string_view id) {
  Statement st = TRY(conn.prepare_cached("DELETE FROM speakers WHERE id=?1"));
  TRY(st.bind_text(1, id));
  // Zero affected rows means the id is unknown. The DELETE has no status filter, so it removes
  // candidates as well.
  if (TRY(st.execute()) == 0) return core::fail(std::string(kSpeakerNotFound));
  return {};
}

core::Result<std::string> store_voiceprint(Connection& conn, const VoiceprintKey& key, std::string_view speaker_id,
                                           std::string_view source_memo_id, const EmbeddingInput& embedding,
                                           std::string_view now) {
  // Sealing comes first, so a failure here leaves the database untouched.
  const std::vector<uint8_t> blob = TRY(seal_voiceprint(key, embedding.values));
  const std::string id = core::new_uuid_v4();
  // No explicit_voiceprints row is written here, so the new voiceprint raises the speaker's count
  // and seconds but does not make the speaker enrolled.
  Statement st = TRY(conn.prepare_cached(
      "INSERT INTO voiceprints(id,speaker_id,embedding,embedding_dim,speech_seconds,model,source_memo_id,"
      "source_speaker,created_at) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9)"));
  TRY(st.bind_text(1, id));
  TRY(st.bind_text(2, speaker_id));
  TRY(st.bind_blob(3, blob));
  // The number of floats, not the byte length of the sealed blob.
  TRY(st.bind_int64(4, static_cast<int64_t>(embedding.values.size())));
  TRY(st.bind_double(5, embedding.speech_seconds));
  TRY(st.bind_text(6, kVoiceprintModel));
  TRY(st.bind_text(7, source_memo_id));
  TRY(st.bind_text(8, embedding.speaker));
  TRY(st.bind_text(9, now));
  // With foreign keys on, an unknown speaker_id fails here, before the speaker's time is touched.
  TRY(st.execute());
  // A new voiceprint counts as a change of the speaker, which moves it up in the order of
  // list_speakers.
  Statement touch = TRY(conn.prepare_cached("UPDATE speakers SET updated_at=?2 WHERE id=?1"));
  TRY(touch.bind_text(1, speaker_id));
  TRY(touch.bind_text(2, now));
  TRY(touch.execute());
  return id;
}

core::json::Ordered speaker_json(const StoredSpeaker& s) {
  // The order of these assignments is the member order promised in the header, so add new members
  // with that in mind.
  core::json::Ordered out = core::json::Ordered::object();
  out["id"] = s.id;
  out["name"] = s.name;
  out["aliases"] = s.aliases;
  out["avatar"] = s.avatar;
  out["label"] = s.label;
  out["status"] = s.status;
  out["useName"] = s.use_name;
  out["voiceprintCount"] = s.voiceprint_count;
  out["enrolled"] = s.enrolled;
  out["eligibleVoiceprintCount"] = s.eligible_voiceprint_count;
  out["speechSeconds"] = s.speech_seconds;
  out["createdAt"] = s.created_at;
  out["updatedAt"] = s.updated_at;
  return out;
}

}  // namespace speaker_identity
