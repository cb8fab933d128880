/*
 * Computes the digests and records of a timing receipt, and supplies the lookups, comparisons and
 * in-place assignments for the JSON values involved. Digested text is written piece by piece in
 * canonical form, with object members in byte order of their names, so changing a name, an order
 * or a default changes the identities that stored receipts are compared with. One walk over the
 * segments feeds the source version and, on request, the digest of ids and texts, each through its
 * own buffer that is hashed in parts.
 */
#include "transcript_timing/provenance.h"

#include <bit>
#include <cmath>
#include <cstdint>

#include "core/digest.h"
#include "core/written_json.h"
#include "transcript_timing/shares.h"

namespace transcript_timing {

using core::json::member;

// The result refers into `v` or to a shared null, so it must not be used after `v` is changed or
// destroyed. A missing step gives null, and the remaining keys are then looked up in that null.
const Value& at_path(const Value& v, std::initializer_list<std::string_view> path) {
  const Value* cur = &v;
  for (auto key : path) cur = &member(*cur, key);
  return *cur;
}

// The pointers lead into `segment` and hold only while it is unchanged. They are never nullptr, so
// callers may dereference them without a check.
SegmentMembers read_segment(const Value& segment) {
  const Value* const null = &null_value();
  SegmentMembers m{null, null, null, null, null, null, null, null, null};
  if (!segment.is_object()) return m;
  // name_is compares as many bytes as its literal has and does not check the length itself, so
  // each name must stand under the case of its own size.
  for (const auto& [key, value] : segment.get_ref<const Value::object_t&>()) {
    // The names differ in length: one comparison of known size each.
    switch (key.size()) {
      case 2:
        if (name_is(key, "id")) m.id = &value;
        break;
      case 3:
        if (name_is(key, "end")) m.end = &value;
        break;
      case 4:
        if (name_is(key, "text")) m.text = &value;
        break;
      case 5:
        if (name_is(key, "start")) m.start = &value;
        break;
      case 7:
        if (name_is(key, "speaker")) m.speaker = &value;
        break;
      case 10:
        if (name_is(key, "asr_source")) m.asr_source = &value;
        break;
      case 11:
        if (name_is(key, "recognition")) m.recognition = &value;
        break;
      case 13:
        if (name_is(key, "speaker_basis")) m.speaker_basis = &value;
        break;
      case 19:
        if (name_is(key, "speaker_attribution")) m.speaker_attribution = &value;
        break;
      default:
        break;
    }
  }
  return m;
}

std::vector<SegmentMembers> read_segments(const Value& segments) {
  std::vector<SegmentMembers> out;
  if (!segments.is_array()) return out;
  // Sized before the threads start, so that each writes its own elements and none makes the vector
  // move.
  out.resize(segments.size());
  // A long transcript's segments are read on a few threads: the walk waits on memory.
  in_shares(segments.size(), 512, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) out[i] = read_segment(segments[i]);
  });
  return out;
}

Value& member_slot(Value& object, std::string_view key) {
  if (!object.is_object()) return object[std::string(key)];  // null becomes an object; others throw
  auto& members = object.get_ref<Value::object_t&>();
  // The position found also serves as the hint for the insertion, which saves a second search for
  // a missing key.
  auto it = members.lower_bound(key);
  if (it != members.end() && it->first == key) return it->second;
  return members.emplace_hint(it, std::string(key), nullptr)->second;
}

bool identical(const Value& a, const Value& b) {
  // The stored type counts as well as the value: an integer 1 and a float 1.0 are not identical.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Value::value_t::number_float:
      // Comparing bits tells 0.0 from -0.0 and lets a NaN match the same NaN, which == would not
      // do.
      return std::bit_cast<uint64_t>(a.get<double>()) == std::bit_cast<uint64_t>(b.get<double>());
    case Value::value_t::array: {
      const auto& x = a.get_ref<const Value::array_t&>();
      const auto& y = b.get_ref<const Value::array_t&>();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i)
        if (!identical(x[i], y[i])) return false;
      return true;
    }
    case Value::value_t::object: {
      const auto& x = a.get_ref<const Value::object_t&>();
      const auto& y = b.get_ref<const Value::object_t&>();
      if (x.size() != y.size()) return false;
      // Both objects keep their members sorted by name, so equal objects agree step by step. The
      // size check above keeps the second iterator from running past its end.
      for (auto i = x.begin(), k = y.begin(); i != x.end(); ++i, ++k)
        if (i->first != k->first || !identical(i->second, k->second)) return false;
      return true;
    }
    case Value::value_t::binary:
      return false;
    default:
      return a == b;
  }
}

void assign_if_differs(Value& slot, const Value& v) {
  if (!identical(slot, v)) slot = v;
}

void assign_if_differs(Value& slot, Value&& v) {
  // When the values are identical, `v` is not moved from and keeps its content.
  if (!identical(slot, v)) slot = std::move(v);
}

// Works down through both values, reusing whatever has the same type at the same place. `v` must
// not be a part of `slot`, since members and elements of `slot` are erased while `v` is still
// being read.
void assign_reusing(Value& slot, const Value& v) {
  if (slot.type() != v.type()) {
    slot = v;
    return;
  }
  switch (v.type()) {
    case Value::value_t::string: {
      auto& to = slot.get_ref<std::string&>();
      const auto& from = v.get_ref<const std::string&>();
      if (to != from) to.assign(from);
      return;
    }
    case Value::value_t::number_float:
      slot.get_ref<Value::number_float_t&>() = v.get_ref<const Value::number_float_t&>();
      return;
    case Value::value_t::array: {
      auto& to = slot.get_ref<Value::array_t&>();
      const auto& from = v.get_ref<const Value::array_t&>();
      // Surplus elements go first, so the loop below can index both arrays up to the same length:
      // taking 3 elements into an array of 5 drops 2 and assigns 3 in place.
      if (to.size() > from.size()) to.erase(to.begin() + static_cast<long>(from.size()), to.end());
      for (size_t i = 0; i < to.size(); ++i) assign_reusing(to[i], from[i]);
      to.reserve(from.size());
      for (size_t i = to.size(); i < from.size(); ++i) to.push_back(from[i]);
      return;
    }
    case Value::value_t::object: {
      // Both in byte order of the names: one merge walk.
      auto& to = slot.get_ref<Value::object_t&>();
      auto at = to.begin();
      for (const auto& [key, value] : v.get_ref<const Value::object_t&>()) {
        while (at != to.end() && at->first < key) at = to.erase(at);
        if (at != to.end() && at->first == key) {
          assign_reusing(at->second, value);
          ++at;
        } else {
          // Steps past the new member, back to the one that followed it, which may match the next
          // key.
          at = std::next(to.emplace_hint(at, key, value));
        }
      }
      to.erase(at, to.end());
      return;
    }
    default:
      slot = v;
  }
}

void assign_text_if_differs(Value& slot, std::string_view text) {
  if (!slot.is_string()) {
    slot = text;
    return;
  }
  // A text of another value keeps its buffer.
  auto& s = slot.get_ref<std::string&>();
  if (s != text) s.assign(text);
}

std::string text_or(const Value& v, std::string_view fallback) {
  return v.is_string() ? v.get<std::string>() : std::string(fallback);
}

Value finite_or_null(double d) { return std::isfinite(d) ? Value(d) : Value(nullptr); }

const Value& segments_of(const Value& memo) {
  // Static, so that the reference returned for a memo without segments stays valid after the call.
  static const Value empty = Value::array();
  const Value& s = member(memo, "segments");
  return s.is_array() ? s : empty;
}

std::optional<std::pair<double, double>> segment_interval(const Value& record) {
  return interval_of(member(record, "start"), member(record, "end"));
}

std::optional<std::pair<double, double>> interval_of(const Value& s, const Value& e) {
  if (!s.is_number() || !e.is_number()) return std::nullopt;
  const double start = s.get<double>();
  const double end = e.get<double>();
  // An interval of no length is refused too: 2.0 to 2.0 gives nothing. The negated comparison
  // keeps the test in the form in which an accepted pair has start < end.
  if (!std::isfinite(start) || start < 0 || !std::isfinite(end) || !(start < end)) return std::nullopt;
  return std::pair(start, end);
}

std::string json_sha256(const Value& value) { return core::sha256_hex(core::json::canonical(value)); }

Value segment_id_text_pairs(const Value& segments) {
  Value out = Value::array();
  if (!segments.is_array()) return out;
  // A segment without an id or text still gets its pair, with null in that place, so the pairs
  // keep the count and order of the segments.
  for (const auto& seg : segments) out.push_back(Value::array({member(seg, "id"), member(seg, "text")}));
  return out;
}

namespace {

// Appends the canonical text of `v`; scalars are written as the compact writer writes them, which
// is their canonical form.
void put(std::string& out, const Value& v) {
  if (v.is_string())
    core::json::append_quoted(out, v.get_ref<const std::string&>());
  else if (v.is_structured() || core::json::written_text(v))
    out += core::json::canonical(v);
  else
    core::json::append_compact(out, v);
}

}  // namespace

// Written straight into the digested text: the same bytes as json_sha256 of the pairs, without
// building them.
std::string transcript_text_sha256(const Value& segments) {
  // One segment with id "s1" and text "Hi" gives [["s1","Hi"]]. An empty array and a value that is
  // no array both give [].
  std::string text = "[";
  bool first = true;
  if (segments.is_array())
    for (const auto& seg : segments) {
      if (!first) text += ',';
      first = false;
      const auto [id, words] = read_members<2>(seg, {"id", "text"});
      text += '[';
      put(text, *id);
      text += ',';
      put(text, *words);
      text += ']';
    }
  text += ']';
  return core::sha256_hex(text);
}

namespace {

// A long text digested as it is written: what a flush hands on stays in the cache, and no buffer
// of the whole text is built.
struct DigestedText {
  // The buffer is checked between rows, so it may pass this limit by up to one row. Twice the
  // limit is reserved so that rows of ordinary length do not make it grow.
  static constexpr size_t kFlushBytes = 16 * 1024;
  std::string text;
  core::Sha256 hash;
  DigestedText() { text.reserve(2 * kFlushBytes); }
  void flush_if_full() {
    if (text.size() < kFlushBytes) return;
    // SHA-256 depends only on the bytes in sequence, so where the text is divided does not affect
    // the digest.
    hash.update(text);
    text.clear();
  }
  std::string finish_hex() {
    // Hands on what has gathered since the last flush; without this the end of the text would be
    // missing from the digest.
    hash.update(text);
    text.clear();
    return hash.finish_hex();
  }
};

// Digests the source version's text into `version`, and with `pairs_out` the text of
// [[id, text], ...] of the same segments in the same walk (transcript_text_sha256 of them). Each
// row is the array [id, text, start, end] with, for an `asr_source` object, the object of its
// four flags. `legacy` writes the rows as objects instead (members in byte order of their names),
// the form earlier versions stored their identities in.
void digest_source_version(const Value& memo, std::string_view audio, std::string_view source_media,
                           DigestedText& version, DigestedText* pairs_out, const std::vector<SegmentMembers>* read,
                           bool legacy = false) {
  std::string& text = version.text;
  std::string* pairs = pairs_out ? &pairs_out->text : nullptr;
  // The members follow in byte order: asr, audio, namespace, rows, source_media. A new member must
  // be written at its sorted place to keep the text canonical.
  text += "{\"asr\":";
  put(text, asr_summary(memo));
  text += ",\"audio\":";
  core::json::append_quoted(text, audio);
  text += ",\"namespace\":";
  put(text, member(memo, "id"));
  text += ",\"rows\":[";
  if (pairs) pairs->push_back('[');
  const Value& segments = segments_of(memo);
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) {
      text += ',';
      if (pairs) *pairs += ',';
    }
    const SegmentMembers m = read && read->size() == segments.size() ? (*read)[i] : read_segment(segments[i]);
    const Value& src = *m.asr_source;
    const bool flags = src.is_object();
    // Offsets, not pointers, mark the id and the text within the row, because the buffer may move
    // as it grows.
    size_t id_at = 0, id_end = 0, text_at = 0, text_end = 0;
    if (!legacy) {
      text += '[';
      id_at = text.size();
      put(text, *m.id);
      id_end = text.size();
      text += ',';
      text_at = text.size();
      put(text, *m.text);
      text_end = text.size();
      text += ',';
      put(text, *m.start);
      text += ',';
      put(text, *m.end);
      // The four flags are in byte order as well. A row has five elements with them and four
      // without, so a segment lacking an `asr_source` object differs from one whose flags are all
      // null.
      if (flags) {
        text += ",{\"crosses_source_jump\":";
        put(text, member(src, "crosses_source_jump"));
        text += ",\"interval_fallback\":";
        put(text, member(src, "interval_fallback"));
        text += ",\"mapping_unavailable\":";
        put(text, member(src, "mapping_unavailable"));
        text += ",\"source_support\":";
        put(text, member(src, "source_support"));
        text += '}';
      }
      text += ']';
    } else {
      // Here the flags stand among the other members, sorted with them: the first comes before
      // "end", the other three between "id" and "start". Without flags a row reads
      // {"end":1.5,"id":"s1","start":0.0,"text":"Hi"}.
      text += '{';
      if (flags) {
        text += "\"crosses_source_jump\":";
        put(text, member(src, "crosses_source_jump"));
        text += ',';
      }
      text += "\"end\":";
      put(text, *m.end);
      text += ",\"id\":";
      id_at = text.size();
      put(text, *m.id);
      id_end = text.size();
      if (flags) {
        text += ",\"interval_fallback\":";
        put(text, member(src, "interval_fallback"));
        text += ",\"mapping_unavailable\":";
        put(text, member(src, "mapping_unavailable"));
        text += ",\"source_support\":";
        put(text, member(src, "source_support"));
      }
      text += ",\"start\":";
      put(text, *m.start);
      text += ",\"text\":";
      text_at = text.size();
      put(text, *m.text);
      text_end = text.size();
      text += '}';
    }
    if (pairs) {
      *pairs += '[';
      // Copies the bytes just written for the version instead of writing them again. In the row
      // ["s1","Hi",0.0,1.5] the id takes bytes 1 to 4 and the text bytes 6 to 9, quotes included.
      pairs->append(text, id_at, id_end - id_at);
      *pairs += ',';
      pairs->append(text, text_at, text_end - text_at);
      *pairs += ']';
      pairs_out->flush_if_full();
    }
    // Must come after the pairs have taken their bytes: a flush empties the buffer that the
    // offsets refer to.
    version.flush_if_full();
  }
  text += "],\"source_media\":";
  core::json::append_quoted(text, source_media);
  text += '}';
  // Closes the list even when there are no segments, which gives [], the same text as
  // transcript_text_sha256 writes.
  if (pairs) *pairs += ']';
}

}  // namespace

std::string source_version_digest(const Value& memo, std::string_view audio, std::string_view source_media) {
  DigestedText version;
  digest_source_version(memo, audio, source_media, version, nullptr, nullptr);
  return version.finish_hex();
}

std::string legacy_source_version_digest(const Value& memo, std::string_view audio, std::string_view source_media) {
  DigestedText version;
  digest_source_version(memo, audio, source_media, version, nullptr, nullptr, true);
  return version.finish_hex();
}

SourceDigests source_and_text_digests(const Value& memo, std::string_view audio, std::string_view source_media,
                                      const std::vector<SegmentMembers>* read) {
  DigestedText version, pairs;
  // Both buffers still hold unhashed text after the walk, so each digest is complete only once
  // finish_hex has run.
  digest_source_version(memo, audio, source_media, version, &pairs, read);
  SourceDigests out;
  out.source_version = version.finish_hex();
  out.text_sha256 = pairs.finish_hex();
  return out;
}

std::string segment_source_id(const Value& memo, std::string_view source_version, const Value& segment) {
  // The reference that `of` returns belongs to the temporary object; it is copied into the
  // returned string before that object is destroyed.
  return SegmentSourceIds(memo, source_version).of(member(segment, "id"));
}

// The canonical text of [memo id, version, segment id] is the shared "[id,version," and the
// segment id's own text.
SegmentSourceIds::SegmentSourceIds(const Value& memo, std::string_view source_version) {
  text_.push_back('[');
  put(text_, member(memo, "id"));
  text_ += ',';
  core::json::append_quoted(text_, source_version);
  text_ += ',';
  // Marks the end of the shared text. For memo "m1" and version "ab" that text is ["m1","ab", and
  // the prefix is 11 bytes long.
  prefix_ = text_.size();
}

const std::string& SegmentSourceIds::of(const Value& segment_id) {
  // Cuts off the previous segment's id and closing bracket, leaving the shared text for this one.
  text_.resize(prefix_);
  put(text_, segment_id);
  text_ += ']';
  hash_.update(text_);
  // The hex digits are appended, so the previous result has to go first. This is also what ends
  // the validity of the reference returned before.
  hex_.clear();
  core::append_hex_lower(hex_, hash_.finish());
  return hex_;
}

Value asr_summary(const Value& memo) {
  const Value& asr = at_path(memo, {"provenance", "asr"});
  // The first three members turn anything but a string into "unknown", while the last three are
  // taken as they are, null included. Both defaults enter the source version digest.
  return Value{{"model", text_or(member(asr, "model"), "unknown")},
               {"runtime", text_or(member(asr, "runtime"), "unknown")},
               {"version", text_or(member(asr, "runtime_version"), "unknown")},
               {"profile", member(asr, "profile")},
               {"assets", member(asr, "assets")},
               {"sources", member(asr, "sources")}};
}

// Builds as a value the row that digest_source_version writes directly as text in its current
// form, so the two must be changed together.
Value segment_timing_row(const Value& segment) {
  Value row = Value::array({member(segment, "id"), member(segment, "text"), member(segment, "start"), member(segment, "end")});
  const Value& src = member(segment, "asr_source");
  if (src.is_object()) {
    Value flags = Value::object();
    // The order of these keys does not matter, because the object sorts its members by name.
    for (auto key : {"source_support", "crosses_source_jump", "interval_fallback", "mapping_unavailable"})
      flags[key] = member(src, key);
    row.push_back(std::move(flags));
  }
  return row;
}

// pre_edit_timing_view reads these records back: id, start and end must still equal the segment's,
// while a different text marks the segment as edited.
Value original_segment_entry(const Value& segment, const Value& memo, std::string_view source_version) {
  return Value{{"source_id", segment_source_id(memo, source_version, segment)},
               {"original_id", member(segment, "id")},
               {"text", member(segment, "text")},
               {"start", member(segment, "start")},
               {"end", member(segment, "end")}};
}

Value original_segment_records(const Value& segments, const Value& memo, std::string_view source_version) {
  Value out = Value::array();
  if (!segments.is_array()) return out;
  // Keeps one record per segment in the same order, which the later pairing by position depends
  // on.
  for (const auto& seg : segments) out.push_back(original_segment_entry(seg, memo, source_version));
  return out;
}

Value asr_source_entry(const Value& source_memo) {
  return Value{{"memo_id", member(source_memo, "id")}, {"asr", at_path(source_memo, {"provenance", "asr"})}};
}

Value alignment_source_entry(const Value& source_memo, double offset_seconds, bool pcm_equal) {
  return Value{{"memo_id", member(source_memo, "id")},
               {"offset", finite_or_null(offset_seconds)},
               {"pcm_equal", pcm_equal},
               {"receipt", at_path(source_memo, {"provenance", "transcript_timing"})}};
}

}  // namespace transcript_timing
