#pragma once
// The timing receipt `provenance.transcript_timing` of a memo and the digests it is built from.
//
// Every digest is the lower-case hex SHA-256 of the canonical compact text of a JSON value
// (members in byte order, no white space, whole floats written with ".0"), so 1 and 1.0 give
// different digests. All operations here are total: missing or ill-typed members read as null.
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/digest.h"

namespace transcript_timing {

using core::json::Value;

inline constexpr std::string_view kTimingContract = "transcript-timing-v1";
inline constexpr std::string_view kCloudContract = "cloud-audio-v1";
inline constexpr std::string_view kPositionUnit = "utf8-byte";
inline constexpr std::string_view kValidationPolicy = "timing-validation-v1";

// The members of a transcript segment that the timing passes read, found in one walk over it
// (null for a missing member or a segment that is not an object): a pass that reads the segments
// for several purposes walks them once.
struct SegmentMembers {
  const Value* asr_source;
  const Value* end;
  const Value* id;
  const Value* recognition;
  const Value* speaker;
  const Value* speaker_attribution;
  const Value* speaker_basis;
  const Value* start;
  const Value* text;
};
SegmentMembers read_segment(const Value& segment);
// One per element of `segments` (nothing when it is not an array).
std::vector<SegmentMembers> read_segments(const Value& segments);

// (start, end) when both are numbers, start finite and >= 0, end finite and start < end.
std::optional<std::pair<double, double>> segment_interval(const Value& record);
std::optional<std::pair<double, double>> interval_of(const Value& start, const Value& end);
std::string json_sha256(const Value& value);
// Digest of [[id, text], ...] of the segments; times and speakers do not enter it.
std::string transcript_text_sha256(const Value& segments);
// Digest of [memo id, source version, segment id].
std::string segment_source_id(const Value& memo, std::string_view source_version, const Value& segment);
// The same digest for many segments of one memo and version: the shared text is written once.
class SegmentSourceIds {
 public:
  SegmentSourceIds(const Value& memo, std::string_view source_version);
  // Valid until the next call.
  const std::string& of(const Value& segment_id);

 private:
  std::string text_;
  std::string hex_;
  size_t prefix_ = 0;
  core::Sha256 hash_;  // reused: finishing starts a fresh digest
};
// The digest of {namespace, audio, source_media, asr, rows}: the source version of a timing
// receipt, written without building the document (audio_contract.h supplies the hashes).
std::string source_version_digest(const Value& memo, std::string_view audio, std::string_view source_media);
// The same identity over rows written as objects: what earlier versions stored. A receipt that
// holds it is still current, so stored timing does not turn stale when the program is updated.
std::string legacy_source_version_digest(const Value& memo, std::string_view audio, std::string_view source_media);
// That digest and transcript_text_sha256 of the memo's segments, from one walk over them.
struct SourceDigests {
  std::string source_version;
  std::string text_sha256;
};
// `read`, when given, is read_segments of the memo's segments.
SourceDigests source_and_text_digests(const Value& memo, std::string_view audio, std::string_view source_media,
                                      const std::vector<SegmentMembers>* read = nullptr);
// {model, runtime, version, profile, assets, sources} from `provenance.asr`.
Value asr_summary(const Value& memo);


// The per-segment row of a source version: [id, text, start, end], then the object of the
// localisation flags of its `asr_source` when that is an object.
Value segment_timing_row(const Value& segment);
// [[id, text], ...]
Value segment_id_text_pairs(const Value& segments);
// One {source_id, original_id, text, start, end} per segment.
Value original_segment_records(const Value& segments, const Value& memo, std::string_view source_version);
Value original_segment_entry(const Value& segment, const Value& memo, std::string_view source_version);
Value asr_source_entry(const Value& source_memo);
Value alignment_source_entry(const Value& source_memo, double offset_seconds, bool pcm_equal);

// Small lookups shared by the timing modules.
inline const Value& null_value() {
  static const Value null;
  return null;
}
// A member name against a literal, once the caller matched their lengths (a switch on the name's
// size): a compare of known size, which the compiler writes out in place.
template <size_t N>
bool name_is(const std::string& name, const char (&literal)[N]) {
  return std::memcmp(name.data(), literal, N - 1) == 0;
}
// The members named by `keys` of an object, found in one walk over its members: the passes over
// every span and word of a transcript read each object once. Names are compared by length first,
// so the long names of members nobody asked for are not read. Null for a missing member or a
// non-object.
template <size_t N>
std::array<const Value*, N> read_members(const Value& v, const std::array<std::string_view, N>& keys) {
  const Value* const null = &null_value();
  std::array<const Value*, N> out;
  out.fill(null);
  if (!v.is_object()) return out;
  size_t found = 0;
  for (const auto& [name, value] : v.get_ref<const Value::object_t&>()) {
    for (size_t k = 0; k < N; ++k)
      if (out[k] == null && name.size() == keys[k].size() &&
          std::char_traits<char>::compare(name.data(), keys[k].data(), name.size()) == 0) {
        out[k] = &value;
        ++found;
        break;
      }
    if (found == N) break;
  }
  return out;
}

// The member `key` of `object` (made an object when null), added as null when missing. Unlike
// operator[] it builds no key text for a member that exists.
Value& member_slot(Value& object, std::string_view key);
// Whether two values are written as the same text: same types, floats equal to the bit (0.0 and
// -0.0 differ), members and elements alike. A written node is never identical to anything.
bool identical(const Value& a, const Value& b);
// Writes `v` over `slot` only when they are not identical: a view that finds the stored value
// already right neither copies nor frees it.
void assign_if_differs(Value& slot, const Value& v);
void assign_if_differs(Value& slot, Value&& v);
void assign_text_if_differs(Value& slot, std::string_view text);
// Makes `slot` identical to `v`, keeping the members, elements and text buffers the two share:
// a stored record of another shape takes the given one without being freed and built again.
void assign_reusing(Value& slot, const Value& v);

const Value& at_path(const Value& v, std::initializer_list<std::string_view> path);
using core::json::text_is;
std::string text_or(const Value& v, std::string_view fallback = {});
// A float as JSON, null when not finite.
Value finite_or_null(double d);
// The segments array of a memo, or an empty array.
const Value& segments_of(const Value& memo);

}  // namespace transcript_timing
