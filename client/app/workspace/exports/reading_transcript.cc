/*
 * Turns a memo into plain text by copying its segments, folding stray punctuation into neighbours,
 * grouping them into turns, naming the speakers and laying out each turn as a header line and
 * paragraphs. Speaker names are settled before any turn is rendered, because numbering has to know
 * which labels are taken. The turns hold pointers into the local segment list, so that list must
 * stay untouched until rendering ends. The small text tests decode UTF-8 on every call and work on
 * code points, not bytes. Nothing is kept between calls.
 */
#include "workspace/exports/reading_transcript.h"

#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fmt/format.h>
#include <optional>
#include <map>
#include <set>

#include "core/unicode.h"
#include "speaker_identity/speaker_names.h"
#include "workspace/edits/edit_services.h"

namespace workspace {

namespace {

using core::json::Value;

// A pause is measured from the end of one segment to the start of the next. For one speaker, 2.5 s
// opens a paragraph and 8.0 s a new turn, so 7.9 s still stays within the turn as a new paragraph.
constexpr double kTurnGapSeconds = 8.0;
constexpr double kParagraphGapSeconds = 2.5;

const Value& member(const Value& v, const char* k) { return core::json::member(v, k); }
using core::json::member_text;
// A missing or non-numeric value reads as 0. A segment without "start" that follows one ending at
// 30 thus yields a gap of -30, which breaks neither turn nor paragraph.
double number_of(const Value& v, const char* k) {
  const Value& m = member(v, k);
  return m.is_number() ? m.get<double>() : 0.0;
}

bool is_punctuation(char32_t c) {
  const int8_t t = u_charType(static_cast<UChar32>(c));
  return t == U_DASH_PUNCTUATION || t == U_START_PUNCTUATION || t == U_END_PUNCTUATION ||
         t == U_CONNECTOR_PUNCTUATION || t == U_OTHER_PUNCTUATION || t == U_INITIAL_PUNCTUATION ||
         t == U_FINAL_PUNCTUATION;
}
bool is_opening(char32_t c) {
  const int8_t t = u_charType(static_cast<UChar32>(c));
  return t == U_START_PUNCTUATION || t == U_INITIAL_PUNCTUATION;
}
// Hangul is not tested for, so Korean words keep the spaces between segments.
bool is_cjk(char32_t c) {
  // Script extensions, so the ideographic full stop and comma count as Han too.
  const UChar32 u = static_cast<UChar32>(c);
  return uscript_hasScript(u, USCRIPT_HAN) || uscript_hasScript(u, USCRIPT_HIRAGANA) ||
         uscript_hasScript(u, USCRIPT_KATAKANA);
}
// Empty text yields false, unlike std::all_of on its own, so a blank segment is not mistaken for a
// punctuation fragment.
bool all_of(std::string_view text, bool (*pred)(char32_t)) {
  const std::u32string cps = core::unicode::decode_utf8(text);
  return !cps.empty() && std::all_of(cps.begin(), cps.end(), pred);
}
bool is_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

// One of . ! ? 。 ！ ？, then closing quotes or brackets, then white space, at the end.
bool ends_sentence(std::string_view text) {
  std::u32string cps = core::unicode::decode_utf8(text);
  while (!cps.empty() && is_space(cps.back())) cps.pop_back();
  // The stripping order matters: for `He left.") ` the space goes first, then the bracket and the
  // quote, which exposes the full stop.
  static const std::u32string closing = U"\"'\u201D\u2019\uFF09)";
  while (!cps.empty() && closing.find(cps.back()) != std::u32string::npos) cps.pop_back();
  static const std::u32string ends = U".!?\u3002\uFF01\uFF1F";
  return !cps.empty() && ends.find(cps.back()) != std::u32string::npos;
}
bool ends_cjk(std::string_view text) {
  const std::u32string cps = core::unicode::decode_utf8(text);
  return !cps.empty() && is_cjk(cps.back());
}
// Tells whether a text can follow another without a space. Opening brackets are not among the
// marks, so "see" and "(below)" still get one between them.
bool starts_cjk_or_punctuation(std::string_view text) {
  const std::u32string cps = core::unicode::decode_utf8(text);
  if (cps.empty()) return false;
  static const std::u32string marks = U",.!?;:\uFF0C\u3002\uFF01\uFF1F\uFF1B\uFF1A\u3001";
  return is_cjk(cps.front()) || marks.find(cps.front()) != std::u32string::npos;
}
// Paragraph limits are counted in UTF-16 units: a code point above U+FFFF, such as most emoji,
// counts as two.
size_t utf16_units(std::string_view text) {
  size_t n = 0;
  for (char32_t c : core::unicode::decode_utf8(text)) n += c > 0xFFFF ? 2 : 1;
  return n;
}
bool starts_space(std::string_view t) {
  const std::u32string cps = core::unicode::decode_utf8(t);
  return !cps.empty() && is_space(cps.front());
}
bool ends_space(std::string_view t) {
  const std::u32string cps = core::unicode::decode_utf8(t);
  return !cps.empty() && is_space(cps.back());
}

// True when a stored name is merely the label recorded with the identity: there is no displayName,
// the source is one of those listed, and the label equals the name exactly. Such a name is not
// treated as given, so the speaker is labelled afresh in the recording's language.
bool machine_label(const Value& memo, const std::string& id, const std::string& name) {
  const Value& identity = member(member(memo, "speaker_identities"), id.c_str());
  if (!identity.is_object() || !member(identity, "displayName").is_null()) return false;
  const std::string source = member_text(identity, "source");
  static constexpr std::string_view kSources[] = {"recording-local",     "automatic-match", "explicit-enrollment",
                                                  "manual-clear",        "candidate-matched", "new-candidate",
                                                  "manual-association"};
  if (std::find(std::begin(kSources), std::end(kSources), source) == std::end(kSources)) return false;
  return member_text(identity, "label") == name;
}

// Rules a and b: the user's or the stored name of an id.
std::optional<std::string> given_name(const Value& memo, const std::string& id) {
  // An override wins unconditionally. The stored name counts only if it is neither the raw id nor
  // a machine label; nullopt sends the caller on to numbered labels.
  const std::string over = member_text(member(memo, "speaker_name_overrides"), id.c_str());
  if (!over.empty()) return over;
  const std::string stored = member_text(member(memo, "speaker_names"), id.c_str());
  if (!stored.empty() && stored != id && !machine_label(memo, id, stored)) return stored;
  return std::nullopt;
}

std::string replace_n(std::string_view pattern, uint64_t n) {
  std::string out(pattern);
  if (auto at = out.find("{n}"); at != std::string::npos) out.replace(at, 3, std::to_string(n));
  return out;
}

// The suffix starts with its own space and dot, so it is appended directly to a name: "Anna"
// becomes "Anna · Source 2". Locales other than the two tested get the English form.
std::string source_label(std::string_view locale, uint64_t n) {
  if (locale == "zh-CN") return replace_n(" \u00B7 \u6765\u6E90 {n}", n);
  if (locale == "ru") return replace_n(" \u00B7 \u0418\u0441\u0442\u043E\u0447\u043D\u0438\u043A {n}", n);
  return replace_n(" \u00B7 Source {n}", n);
}

// NaN, infinities and negative starts become 0 first, as casting NaN or an infinity to an unsigned
// integer is undefined. Fractions are cut, not rounded: 75.8 gives "01:15", 3599.9 gives "59:59"
// and 3600 gives "1:00:00".
std::string time_stamp(double start) {
  if (!std::isfinite(start) || start < 0) start = 0;
  const uint64_t s = static_cast<uint64_t>(start);
  if (s < 3600) return fmt::format("{:02}:{:02}", s / 60, s % 60);
  return fmt::format("{}:{:02}:{:02}", s / 3600, (s / 60) % 60, s % 60);
}

}  // namespace

// Each fragment joins the nearest earlier kept segment that has words; blank segments are kept but
// passed over as hosts. Example: "(", "Hello", ")" becomes the single segment "(Hello)". Only text
// moves: the host keeps its own times and speaker.
std::vector<Value> attach_punctuation_fragments(std::vector<Value> segments) {
  auto trimmed = [](const Value& s) { return std::string(core::unicode::trim(member_text(s, "text"))); };
  auto punct = [&](const Value& s) { return all_of(trimmed(s), is_punctuation); };
  if (std::none_of(segments.begin(), segments.end(), punct)) return segments;
  std::vector<Value> out;
  std::string prefix;
  for (Value& seg : segments) {
    const std::string t = trimmed(seg);
    if (all_of(t, is_punctuation)) {
      auto host = std::find_if(out.rbegin(), out.rend(), [&](const Value& s) {
        const std::string ht = trimmed(s);
        return !ht.empty() && !all_of(ht, is_punctuation);
      });
      // Opening punctuation waits in the prefix only while no segment with words has been kept.
      // Other punctuation at that point has nothing to close and is dropped.
      if (host != out.rend())
        (*host)["text"] = member_text(*host, "text") + t;
      else if (all_of(t, is_opening))
        prefix += t;
      continue;
    }
    // A blank segment does not take the prefix, which waits for the next segment with text.
    if (!prefix.empty() && !t.empty()) {
      seg["text"] = prefix + member_text(seg, "text");
      prefix.clear();
    }
    out.push_back(std::move(seg));
  }
  return out;
}

// n counts from 1 while the callee counts from 0. Passing 0 would wrap around to the largest
// uint64_t.
std::string default_speaker_label_in(std::string_view language, uint64_t n) {
  return speaker_identity::localized_speaker_label(n - 1, language);
}

std::string render_reading_transcript(const Value& memo, std::string_view language, std::string_view locale,
                                      bool omit_speakers) {
  // Timing spans are preferred when the status call yields an array; otherwise the memo's own
  // segments are used. The values are copied because folding changes their text and the status
  // ends with this if statement. With neither list the result is an empty string.
  std::vector<Value> segments;
  if (auto status = edit_services()->timing_provenance_status(memo); status && status->spans && status->spans->is_array())
    segments.assign(status->spans->begin(), status->spans->end());
  else if (member(memo, "segments").is_array())
    segments.assign(memo["segments"].begin(), memo["segments"].end());
  segments = attach_punctuation_fragments(std::move(segments));

  std::vector<std::vector<const Value*>> turns;
  for (const Value& seg : segments) {
    // The gap is taken from the turn's last segment, not its first, so a long turn holds together
    // while its pauses are short. After an end of 12.0, a start of 19.5 joins and one of 20.0
    // opens a new turn. Overlapping segments give a negative gap and join; a true
    // reading_turn_start always splits.
    const bool joins = !turns.empty() && member_text(seg, "speaker") == member_text(*turns.back().back(), "speaker") &&
                       member(seg, "reading_turn_start") != true &&
                       number_of(seg, "start") - number_of(*turns.back().back(), "end") < kTurnGapSeconds;
    if (joins)
      turns.back().push_back(&seg);
    else
      turns.push_back({&seg});
  }

  // Ids are kept in order of first appearance without duplicates, since that position later
  // supplies speaker numbers.
  std::vector<std::string> ids;
  for (const char* list : {"segments", "transcript_spans"}) {
    const Value& arr = member(memo, list);
    if (!arr.is_array()) continue;
    for (const Value& s : arr) {
      const std::string id = member_text(s, "speaker");
      if (!id.empty() && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
  }
  // Given names and diarization labels are all reserved before any other id is numbered. Otherwise
  // an early unnamed id could take a label that a later speaker already owns.
  std::set<std::string> used;
  for (const std::string& id : ids) {
    if (auto name = given_name(memo, id))
      used.insert(*name);
    else if (auto n = speaker_identity::diarization_number(id))
      used.insert(default_speaker_label_in(language, *n + 1));
  }
  const bool merged = member(memo, "merged") == true;
  std::map<std::string, std::string> names;
  std::map<std::string, uint64_t> position;
  for (size_t i = 0; i < ids.size(); ++i) {
    const std::string& id = ids[i];
    const uint64_t pos = i + 1;
    position[id] = pos;
    if (auto name = given_name(memo, id)) {
      // The diarization number fixes the label whatever the position: number 2 gives "Speaker 3"
      // even if that id appears first.
      names[id] = *name;
    } else if (auto n = speaker_identity::diarization_number(id)) {
      // Merged recordings number by position and accept duplicates here; the source suffix tells
      // them apart when the turn is rendered.
      names[id] = default_speaker_label_in(language, *n + 1);
    } else if (merged) {
      names[id] = default_speaker_label_in(language, pos);
      used.insert(names[id]);
    } else {
      // Counts up to the first free label. If the first id is unnamed and the second is named
      // "Speaker 1", the first becomes "Speaker 2".
      uint64_t k = pos;
      while (used.contains(default_speaker_label_in(language, k))) ++k;
      names[id] = default_speaker_label_in(language, k);
      used.insert(names[id]);
    }
  }

  // Finds the 1-based merge source of an id: first through the sources' speaker maps, then through
  // the source_memo_id of the first segment with that speaker, and last by the id's own position.
  auto source_number = [&](const std::string& id) -> uint64_t {
    const Value& sources = member(memo, "merge_sources");
    if (sources.is_array()) {
      for (size_t i = 0; i < sources.size(); ++i)
        if (member(sources[i], "speaker_map").is_object() && sources[i]["speaker_map"].contains(id)) return i + 1;
      const Value& own = member(memo, "segments");
      if (own.is_array()) {
        for (const Value& s : own) {
          if (member_text(s, "speaker") != id) continue;
          const Value& from = member(s, "source_memo_id");
          for (size_t i = 0; i < sources.size(); ++i)
            if (member(sources[i], "memo_id") == from) return i + 1;
          break;
        }
      }
    }
    if (auto p = position.find(id); p != position.end()) return p->second;
    return 1;
  };

  std::vector<std::string> rendered;
  for (const auto& turn : turns) {
    const std::string id = member_text(*turn.front(), "speaker");
    std::string name = names.contains(id) ? names[id] : std::string();
    if (!id.empty() && merged) {
      // The count includes this id, so 2 means another id shares the name, and both receive a
      // suffix. Only the local copy is changed; altering the map would spoil the count for later
      // turns.
      const auto same = std::count_if(names.begin(), names.end(), [&](const auto& kv) { return kv.second == name; });
      if (same >= 2) name += source_label(locale, source_number(id));
    }
    std::vector<std::string> paragraphs{member_text(*turn.front(), "text")};
    size_t units = utf16_units(paragraphs.back());
    for (size_t i = 1; i < turn.size(); ++i) {
      const std::string prev = member_text(*turn[i - 1], "text");
      const std::string t = member_text(*turn[i], "text");
      const bool gap = number_of(*turn[i], "start") - number_of(*turn[i - 1], "end") >= kParagraphGapSeconds;
      // Tested before the segment is added, so a paragraph can pass 799 units by the length of its
      // last segment. At 450 units it breaks only if the previous segment ended a sentence; at 800
      // it breaks regardless.
      if (gap || units > 799 || (units > 449 && ends_sentence(prev))) {
        paragraphs.push_back(t);
        units = utf16_units(t);
        continue;
      }
      // A space is added only between texts that need one: "Hello" and "world" get it, whereas
      // Chinese or Japanese text, a leading comma or existing white space do not.
      const bool tight = prev.empty() || t.empty() || ends_space(prev) || starts_space(t) || ends_cjk(prev) ||
                         starts_cjk_or_punctuation(t);
      if (!tight) paragraphs.back() += ' ';
      paragraphs.back() += t;
      units += utf16_units(t);
    }
    std::string out;
    // A turn without a speaker id, or with labels omitted, is headed by the time stamp alone.
    if (!id.empty() && !omit_speakers) out += name + " \u00B7 ";
    out += time_stamp(number_of(*turn.front(), "start"));
    out += '\n';
    for (size_t i = 0; i < paragraphs.size(); ++i) out += (i ? "\n\n" : "") + paragraphs[i];
    rendered.push_back(std::move(out));
  }
  std::string all;
  for (size_t i = 0; i < rendered.size(); ++i) all += (i ? "\n\n" : "") + rendered[i];
  return all;
}

}  // namespace workspace
