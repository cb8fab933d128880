/*
 * Turns previewed excerpts that the user confirmed into a stored voiceprint and binds the
 * recording speaker to that person. A request first takes the writer lock to look for a receipt
 * and to read the recording and its stored preview, then gives the lock up for the slow work on
 * the audio. A last lock and transaction repeat the receipt, recording and revision checks before
 * writing. The preview revision ties these stages together: it hashes the transcript, speaker and
 * audio digest, so computing it again shows whether they changed. The receipt keeps only IDs, and
 * a replay loads the recording and person afresh.
 */
#include "speaker_enrollment/enrollment.h"

#include <algorithm>
#include <compare>

#include "core/digest.h"
#include "core/time.h"
#include "speaker_enrollment/recording_speakers.h"
#include "speaker_enrollment/sample_preview.h"
#include "speaker_identity/speaker_store.h"
#include "speaker_identity/voiceprint_key.h"
#include "version_access/version_access.h"
#include "workspace/memo_rules.h"
#include "workspace_database/record_store.h"

namespace speaker_enrollment {

namespace {

namespace si = speaker_identity;
using core::json::member;

constexpr std::string_view kChooseOne = "Choose either a new person's name or an existing speaker";

// A value that is not a string reads as nothing, while an empty string is returned as it is, so
// callers that need text test for empty themselves.
std::optional<std::string> text_of(const Value& body, const char* key) {
  const Value& v = member(body, key);
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

Value speaker_value(const si::StoredSpeaker& s) { return core::json::to_sorted(si::speaker_json(s)); }

// Does not commit: the row belongs to the caller's transaction and stands or falls with the
// voiceprint it names. `ranges` is JSON text that the caller has already written out.
core::Status insert_explicit(storage::Connection& conn, const std::string& voiceprint_id, std::string_view revision,
                             const std::string& ranges, std::string_view now, std::string_view request_id) {
  storage::Statement st = TRY(conn.prepare_cached(
      "INSERT INTO explicit_voiceprints(voiceprint_id,source_revision,source_ranges,confirmed_at,request_id) "
      "VALUES(?1,?2,?3,?4,?5)"));
  TRY(st.bind_text(1, voiceprint_id));
  TRY(st.bind_text(2, revision));
  TRY(st.bind_text(3, ranges));
  TRY(st.bind_text(4, now));
  TRY(st.bind_text(5, request_id));
  TRY(st.execute());
  return {};
}

// The payload is stored word for word because replay_enrollment_request compares it as text.
core::Status insert_receipt(storage::Connection& conn, std::string_view request_id, std::string_view payload,
                            const std::string& receipt, std::string_view now) {
  storage::Statement st = TRY(conn.prepare_cached(
      "INSERT INTO speaker_enrollment_requests(request_id,request_payload,response,created_at) VALUES(?1,?2,?3,?4)"));
  TRY(st.bind_text(1, request_id));
  TRY(st.bind_text(2, payload));
  TRY(st.bind_text(3, receipt));
  TRY(st.bind_text(4, now));
  TRY(st.execute());
  return {};
}

}  // namespace

core::Result<std::optional<Value>> replay_enrollment_request(storage::Connection& conn, std::string_view request_id,
                                                             std::string_view request_payload) {
  storage::Statement st =
      TRY(conn.prepare_cached("SELECT request_payload,response FROM speaker_enrollment_requests WHERE request_id=?1"));
  TRY(st.bind_text(1, request_id));
  if (!TRY(st.step())) return std::optional<Value>();
  // Plain text comparison, so order counts: sample_ids ["sample-0","sample-1"] and then
  // ["sample-1","sample-0"] under one request ID are different selections and the second is
  // refused.
  if (st.text(0) != request_payload)
    return core::fail("This enrollment request ID was already used for different selections");
  const Value receipt = TRY(core::json::parse(st.text(1)));
  // Accepts two receipt shapes: a flat ID, as enroll_recording_speaker writes it, or an object
  // holding "id". The flat one wins, and an empty string counts as missing in both.
  auto id_of = [&](const char* direct, const char* nested) -> std::string {
    if (auto t = text_of(receipt, direct); t && !t->empty()) return *t;
    if (auto t = text_of(member(receipt, nested), "id"); t && !t->empty()) return *t;
    return {};
  };
  const std::string memo_id = id_of("memo_id", "memo");
  if (memo_id.empty()) return core::fail("Invalid enrollment receipt: missing recording ID");
  const std::string speaker_id = id_of("speaker_id", "speaker");
  if (speaker_id.empty()) return core::fail("Invalid enrollment receipt: missing speaker ID");
  // Whatever the load error was, the caller gets this one message, because the enrolment itself
  // was already done and only its answer cannot be rebuilt.
  auto memo = workspace_database::load_record(conn, "memo", memo_id);
  if (!memo) return core::fail("The previously enrolled recording is no longer available");
  if (!member(*memo, "deleted_at").is_null())
    return core::fail("The previously enrolled recording is in Trash; restore it before retrying");
  auto person = si::get_speaker(conn, speaker_id);
  if (!person) return core::fail("The previously enrolled speaker is no longer available");
  return std::optional<Value>(Value{{"memo", std::move(*memo)}, {"speaker", speaker_value(*person)}});
}

// The recording is read twice. `loaded` only serves the checks made without the lock; `memo`, read
// inside the transaction, is the one changed and saved, so an edit made in between is not
// overwritten by an old copy.
core::Result<Value> enroll_recording_speaker(SpeakerWorkspace& ws, std::string_view memo_id, std::string_view speaker,
                                             const Value& body) {
  // Only the JSON value true passes; a missing field or the string "true" is refused.
  if (member(body, "confirmed") != Value(true))
    return core::fail("Listen to the excerpts and explicitly confirm before saving voice samples");
  const auto request_id = text_of(body, "request_id");
  // The limit of 200 counts bytes, not characters.
  if (!request_id || request_id->empty() || request_id->size() > 200) return core::fail("A request ID is required");
  const auto revision = text_of(body, "revision");
  if (!revision || revision->empty()) return core::fail("Refresh the voice sample preview first");
  // The whole body goes into the payload, so a change to any field, even one not read here, makes
  // a reused request ID a conflict.
  const std::string payload =
      core::json::write_compact(Value{{"body", body}, {"memo", memo_id}, {"speaker", speaker}});

  Value preview;
  Value loaded;
  {
    // The guard lives only in this block, which frees the writer before hashing and embedding.
    auto guard = TRY(workspace_database::lock_writer_checked(ws.writer));
    storage::Connection& conn = guard.connection();
    // Asked before the checks below, so a finished request still gets its answer when the
    // recording has since become busy or its preview is gone.
    if (auto replayed = TRY(replay_enrollment_request(conn, *request_id, payload))) return std::move(*replayed);
    loaded = TRY(workspace_database::load_record(conn, "memo", memo_id));
    TRY(ensure_recording_manageable(loaded, speaker));
    auto stored = TRY(load_sample_preview(conn, *revision));
    if (!stored) return core::fail("Preview these excerpts before enrolling");
    preview = std::move(*stored);
  }

  // Held in a local until the function returns, so it spans the embedding and the commit. A retry
  // answered above does not need it.
  auto access = TRY(version_access::acquire_version_access(true));

  const auto existing_id = text_of(body, "speaker_id");
  const auto new_name = text_of(body, "name");
  std::string name;
  // Exactly one of the two must be a string. A null speaker_id counts as not given and leads to
  // the name branch.
  if (existing_id) {
    if (new_name) return core::fail(std::string(kChooseOne));
    auto guard = TRY(workspace_database::lock_writer_checked(ws.writer));
    // The person found is dropped: this only makes an unknown ID fail before the slow work. The
    // transaction reads the person again.
    TRY(si::get_speaker(guard.connection(), *existing_id));
  } else {
    if (!new_name) return core::fail(std::string(kChooseOne));
    name = TRY(workspace_database::validate_name_field(body, "name"));
  }

  const Value& sample_ids = member(body, "sample_ids");
  if (!sample_ids.is_array() || sample_ids.empty() || sample_ids.size() > 100)
    return core::fail("Select voice excerpts first");
  const Value& samples = member(preview, "samples");
  if (!samples.is_array()) return core::fail("Invalid sample preview");
  std::vector<SampleRange> ranges;
  for (const Value& id : sample_ids) {
    // The request supplies IDs only; the times come from the stored preview, so a caller cannot
    // ask for a range that was not offered.
    const auto found = std::find_if(samples.begin(), samples.end(), [&](const Value& s) { return member(s, "id") == id; });
    if (found == samples.end()) return core::fail("A selected excerpt is not part of this preview");
    const auto interval = turn_interval(*found);
    if (!interval) return core::fail("Invalid excerpt range");
    ranges.push_back({interval->first, interval->second});
  }
  // Once sorted by start, comparing each range with the one before it is enough to find any
  // overlap.
  std::stable_sort(ranges.begin(), ranges.end(), [](const SampleRange& a, const SampleRange& b) {
    return std::strong_order(a.start, b.start) == std::strong_ordering::less;
  });
  double total = 0;
  // Touching ranges pass: 10-20 and 20-25 give 15 seconds. The same excerpt chosen twice gives
  // 10-20 and 10-20, and is refused because 10 is less than 20.
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (i > 0 && ranges[i].start < ranges[i - 1].end)
      return core::fail("Do not select duplicate or overlapping voice excerpts");
    total += ranges[i].end - ranges[i].start;
  }
  // Both limits are allowed values. The negated form also refuses a total that is not a number.
  if (!(total >= kMinimumSampleSeconds && total <= kMaximumSampleSeconds))
    return core::fail("Select between 5 and 30 seconds of speech");

  const std::filesystem::path wav = ws.uploads / std::string(memo_id) / "normalized.wav";
  // The system's own text, without the path, which the person has no use for.
  auto hashed = core::sha256_file_checked(wav, nullptr);
  if (!hashed) return core::fail("Source audio is unavailable: " + hashed.error().message);
  const std::string hash = *hashed;
  // The recording as read under the first lock: a later edit is caught inside the transaction.
  if (sample_preview_revision(loaded, speaker, hash) != *revision)
    return core::fail("The transcript or source audio changed; preview the excerpts again");
  // The model is verified before it is loaded: a file that fails its digest is never read.
  if (!ws.embedding_model_usable || !TRY(ws.embedding_model_usable()))
    return core::fail("Local speaker embedding model is missing or failed verification");
  if (!ws.embed_samples) return core::fail("Could not initialize the local speaker embedding model");
  const SampleEmbedding embedding = TRY(ws.embed_samples(wav, std::string(speaker), ranges));
  // The embedding reads the file by its path, so a second digest is compared with the first to
  // notice audio replaced during extraction.
  if (TRY(core::sha256_file_checked(wav, nullptr)) != hash) return core::fail("Source audio changed while extracting samples; preview again");
  // Converted before the lock is taken, so an unusable key fails without opening a transaction.
  const si::VoiceprintKey key = TRY(si::key_from_bytes(ws.voiceprint_key));

  auto guard = TRY(workspace_database::lock_writer_checked(ws.writer));
  storage::Connection& conn = guard.connection();
  auto tx = TRY(storage::Transaction::begin(conn));
  // The same request may have been completed by a parallel call while the lock was free. Without
  // this second look it would enrol twice.
  if (auto replayed = TRY(replay_enrollment_request(conn, *request_id, payload))) return std::move(*replayed);
  Value memo = TRY(workspace_database::load_record(conn, "memo", memo_id));
  TRY(ensure_recording_manageable(memo, speaker));
  if (sample_preview_revision(memo, speaker, hash) != *revision)
    return core::fail("The transcript changed while extracting samples; preview again");
  // One timestamp serves the new person, the voiceprint, its confirmation and the receipt.
  const std::string now = core::now_rfc3339();
  // A new person is created inside the transaction, so a later failure leaves no person without a
  // voiceprint.
  const si::StoredSpeaker person =
      existing_id ? TRY(si::get_speaker(conn, *existing_id)) : TRY(si::create_speaker(conn, name, true, now));
  const std::string voiceprint_id = TRY(si::store_voiceprint(
      conn, key, person.id, memo_id, {std::string(speaker), embedding.values, embedding.speech_seconds}, now));
  Value pairs = Value::array();
  // Written in sorted order, not in the order the user selected.
  for (const SampleRange& r : ranges) pairs.push_back(Value::array({r.start, r.end}));
  const std::string source_ranges = core::json::write_compact(
      Value{{"local_speaker", speaker}, {"policy", 1}, {"ranges", std::move(pairs)}, {"source_sha256", hash}});
  TRY(insert_explicit(conn, voiceprint_id, *revision, source_ranges, now, *request_id));
  // Read again after the voiceprint is stored, so the binding and the answer show the person as
  // the database now has them.
  const si::StoredSpeaker enrolled = TRY(si::get_speaker(conn, person.id));
  // Must be a copy taken before the binding, which edits the names in place; the revision step
  // below needs the old names beside the new.
  const Value names_before = member(memo, "speaker_names");
  bind_recording_speaker(memo, speaker, &enrolled, "explicit-enrollment");
  workspace::bump_revision_for_speaker_names(memo, names_before);
  TRY(workspace_database::save_record(conn, "memo", memo));
  const std::string receipt = core::json::write_compact(Value{{"memo_id", memo_id}, {"speaker_id", enrolled.id}});
  TRY(insert_receipt(conn, *request_id, payload, receipt, now));
  TRY(tx.commit());
  return Value{{"memo", std::move(memo)}, {"speaker", speaker_value(enrolled)}};
}

}  // namespace speaker_enrollment
