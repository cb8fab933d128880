/*
 * Decides whether a memo's stored timing still belongs to its audio by comparing the hashes the
 * memo records with the files and with the timing receipt. Both checks first get the normalised
 * hash and then pass it to expected_source_media_sha256, because that hash selects which source
 * record applies. normalized_audio_state hashes the files themselves, while timing_receipt_current
 * compares recorded values with digests recomputed from the memo.
 */
#include "transcript_timing/audio_contract.h"

#include <system_error>

#include "core/paths.h"
#include "shared_objects/service_slots.h"
#include "transcript_timing/attribution_rules.h"
#include "transcript_timing/media_hash.h"
#include "transcript_timing/provenance.h"

namespace transcript_timing {

using core::json::member;

namespace {

// The error_code overload makes a path that cannot be examined answer false instead of throwing.
bool regular_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

// One component that cannot climb out of `uploads` or name a root.
bool plain_component(std::string_view id) {
  // Only the whole names "." and ".." are refused, so "a..b" passes; a NUL is refused because
  // system calls would end the path there.
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

bool hash_matches(const std::filesystem::path& p, std::string_view expected) {
  auto hash = cached_file_sha256(p);
  // A file that cannot be hashed counts as a mismatch, so callers report it as changed.
  return hash && *hash == expected;
}

}  // namespace

std::string expected_normalized_sha256(const Value& memo) {
  const Value& asr = at_path(memo, {"provenance", "asr"});
  // The audio_normalization record is used only when the profile is cloud and the receipt already
  // has the current contract; failing either, the hash comes from the asr record.
  if (text_is(member(asr, "profile"), "cloud") &&
      text_is(at_path(memo, {"provenance", "transcript_timing", "contract"}), kTimingContract))
    return text_or(at_path(memo, {"audio_normalization", "normalized_sha256"}));
  return text_or(member(asr, "normalized_sha256"));
}

std::string expected_source_media_sha256(const Value& memo, std::string_view normalized_sha256) {
  const Value& norm = member(memo, "audio_normalization");
  // The source hash of audio_normalization counts only if that record describes the same
  // normalised audio; otherwise the asr record answers, so a source hash is not paired with
  // another run's audio.
  if (text_is(member(norm, "normalized_sha256"), normalized_sha256) && member(norm, "source_media_sha256").is_string())
    return member(norm, "source_media_sha256").get<std::string>();
  return text_or(at_path(memo, {"provenance", "asr", "source_media_sha256"}));
}

core::Result<std::filesystem::path> memo_data_dir() {
  if (auto root = shared_objects::local_model_data_root()) return std::filesystem::path(*root);
  return core::paths::app_data_dir();
}

std::optional<std::filesystem::path> normalized_audio_path(const Value& memo) {
  const Value& id = member(memo, "id");
  if (!id.is_string() || !plain_component(id.get_ref<const std::string&>())) return std::nullopt;
  auto dir = memo_data_dir();
  if (!dir) return std::nullopt;
  return *dir / "uploads" / id.get<std::string>() / "normalized.wav";
}

NormalizedAudioState normalized_audio_state(const Value& memo) {
  const Value& source = member(memo, "source_path");
  if (!source.is_string() || !regular_file(source.get<std::string>())) return {"missing", false};
  // The order of the checks decides the state: a changed source is reported before normalized.wav
  // is looked at, so "normalized-audio-missing" implies that the source file still matched its
  // hash.
  const std::string n = expected_normalized_sha256(memo);
  const std::string s = expected_source_media_sha256(memo, n);
  if (s.empty()) return {"unverified", false};
  if (!hash_matches(source.get<std::string>(), s)) return {"changed", false};
  auto normalized = normalized_audio_path(memo);
  if (!normalized) return {"unverified", false};
  if (!regular_file(*normalized)) return {"normalized-audio-missing", false};
  if (!hash_matches(*normalized, n)) return {"normalized-audio-changed", false};
  return {"current", true};
}

std::string source_version(const Value& memo, std::string_view normalized_sha256) {
  return source_version_digest(memo, normalized_sha256, expected_source_media_sha256(memo, normalized_sha256));
}

// Any failed comparison makes the receipt stale. The plain member comparisons come first, so the
// text and source digests are computed only for a receipt whose contract, position unit and audio
// hashes already match.
bool timing_receipt_current(const Value& memo, const std::vector<SegmentMembers>* read) {
  const Value& r = at_path(memo, {"provenance", "transcript_timing"});
  const Value& version = member(r, "source_version");
  if (!version.is_string()) return false;
  if (!text_is(member(r, "contract"), kTimingContract)) return false;
  if (!text_is(member(r, "position_unit"), kPositionUnit)) return false;
  const std::string n = expected_normalized_sha256(memo);
  if (n.empty()) return false;
  const std::string s = expected_source_media_sha256(memo, n);
  if (!text_is(member(r, "audio_sha256"), n) || s.empty()) return false;
  if (!text_is(member(r, "source_media_sha256"), s)) return false;
  const SourceDigests digests = source_and_text_digests(memo, n, s, read);
  if (!text_is(member(r, "text_sha256"), digests.text_sha256)) return false;
  // A receipt stamped with the legacy digest form is still accepted; that digest is computed only
  // when the present form differs.
  if (digests.source_version != version.get_ref<const std::string&>() &&
      legacy_source_version_digest(memo, n, s) != version.get_ref<const std::string&>())
    return false;
  const Value& validation = member(r, "validation");
  if (!text_is(member(validation, "policy"), kValidationPolicy)) return false;
  // A "partial" receipt can be current too: being current says nothing about how many segments had
  // validated words.
  if (!text_is(member(validation, "status"), "partial") && !text_is(member(validation, "status"), "validated"))
    return false;
  if (!core::json::strict_equal(member(r, "diarization"), at_path(memo, {"provenance", "speaker_diarization"})))
    return false;
  // attribution_version is recomputed from the receipt's own members and the timeline policy name,
  // so changing that policy makes older receipts stale.
  return text_is(member(r, "attribution_version"), attribution_version(r));
}

}  // namespace transcript_timing
