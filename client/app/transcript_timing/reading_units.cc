/*
 * Works out from diarised turns who leads at each moment, and numbers a transcript's sentences so
 * that one split over several segments keeps one number. build_reading_unit_index cuts each text
 * with sentence_boundaries and hands the running number and an open flag on to the next segment.
 * The lookups turn a byte offset, a text or a record into unit numbers, which passage_range uses
 * to group segments and apply_unit_speaker to carry a sentence's speaker onto an attribution.
 * Offsets are UTF-8 bytes and hold only for the text the index was built from. An index built
 * without dominant speakers must go through add_dominant_speakers before passage_range.
 */
#include "transcript_timing/reading_units.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "core/unicode.h"
#include "record_orderings/service_orderings.h"
#include "transcript_timing/provenance.h"

namespace transcript_timing {

using core::json::member;

std::string_view segment_text(const Value& segment) {
  const Value& t = member(segment, "text");
  return t.is_string() ? std::string_view(t.get_ref<const std::string&>()) : std::string_view();
}

namespace {

// The first step j > k whose probe t0 + s·j + s/2 reaches x, computed with the same expression as
// the walk so that no step is skipped or taken twice; at most `steps`.
size_t first_step_reaching(double x, double t0, double s, size_t k, size_t steps) {
  auto probe = [&](size_t j) { return t0 + s * static_cast<double>(j) + s / 2; };
  // Division can round to either side of the true step, so this only starts the search and the two
  // loops settle it with the probe itself. With t0 = 0, s = 0.01 and x = 1 it is ceil(99.5) = 100:
  // probe 100 is 1.005 and reaches x, probe 99 is 0.995 and does not.
  const double estimate = std::ceil((x - t0 - s / 2) / s);
  // The cap is applied while the value is still a double, because converting one too large for
  // size_t is undefined. An estimate at or before k + 1, negative ones included, becomes k + 1, so
  // the caller always moves forward.
  size_t j = estimate > static_cast<double>(k + 1) ? static_cast<size_t>(std::min(estimate, static_cast<double>(steps)))
                                                   : k + 1;
  while (j > k + 1 && probe(j - 1) >= x) --j;
  while (j < steps && probe(j) < x) ++j;
  return std::min(j, steps);
}

}  // namespace

// Samples the turns at the middle of equal steps and joins neighbouring steps with the same
// outcome. Without a valid turn both lists stay empty.
SpeakerTimeline speaker_timeline(std::span<const SpeakerTurn> turns) {
  SpeakerTimeline out;
  std::vector<SpeakerTurn> sorted;
  for (const auto& t : turns)
    if (turn_valid(t)) sorted.push_back(t);
  if (sorted.empty()) return out;
  // The sweep admits turns through `next` and never looks back, and t0 is taken from the first
  // turn, so both depend on ascending starts.
  record_orderings::sort_timed_turns(sorted, [](const SpeakerTurn& t) {
    return record_orderings::TimedTurnKey{t.speaker, t.start, t.end};
  });
  double t0 = sorted.front().start, t1 = sorted.front().end;
  for (const auto& t : sorted) t1 = std::max(t1, t.end);
  if (!(t0 < t1)) return out;
  // Steps are 0.01 s up to a total of 10,000 s and grow beyond that, which holds the walk to about
  // a million steps: 20,000 s gives steps of 0.02 s.
  const double s = std::max((t1 - t0) / 1'000'000.0, 0.01);
  const auto steps = static_cast<size_t>(std::ceil((t1 - t0) / s));
  size_t next = 0;
  std::vector<size_t> active;
  bool previous_active = false;
  for (size_t k = 0; k < steps; ++k) {
    const double t = t0 + s * static_cast<double>(k);
    // A turn counts for a step when start <= p < end, so one that ends exactly at the probe is
    // already out and one that starts there is in.
    const double p = t + s / 2;
    while (next < sorted.size() && sorted[next].start <= p) active.push_back(next++);
    std::erase_if(active, [&](size_t i) { return sorted[i].end <= p; });
    if (active.empty()) {
      previous_active = false;
      if (next < sorted.size()) {
        const size_t upto = first_step_reaching(sorted[next].start, t0, s, k, steps);
        // The loop's own increment lands on `upto`, the first step at which the next turn is
        // active.
        if (upto > k + 1) k = upto - 1;
      }
      continue;
    }
    // Two active turns of the same speaker are not overlapped speech; a second name is required.
    bool several = false;
    for (size_t i : active)
      if (sorted[i].speaker != sorted[active.front()].speaker) several = true;
    if (several) {
      // The stored end and `t` come from different floating-point expressions and may differ
      // slightly for adjoining steps. Half a step absorbs that, yet still separates stretches a
      // whole step apart.
      if (!out.overlaps.empty() && std::abs(out.overlaps.back().second - t) <= s / 2)
        out.overlaps.back().second = t + s;
      else
        out.overlaps.emplace_back(t, t + s);
    }
    // The leader is the turn in which the probe lies deepest, measured to its nearer end. At p = 5
    // a turn 0–6 has depth 1 and a turn 3–9 has depth 2, so the second leads. Equal depths go to
    // the earlier start, then to the lesser speaker name, which keeps the result independent of
    // input order.
    const SpeakerTurn* best = nullptr;
    double depth = 0;
    for (size_t i : active) {
      const auto& c = sorted[i];
      const double d = std::min(p - c.start, c.end - p);
      if (!best || d > depth || (d == depth && (c.start < best->start || (c.start == best->start && c.speaker < best->speaker)))) {
        best = &c;
        depth = d;
      }
    }
    // A step without speech clears previous_active, so the same speaker before and after a pause
    // gets two runs.
    if (previous_active && !out.runs.empty() && out.runs.back().speaker == best->speaker)
      out.runs.back().end = t + s;
    else
      out.runs.push_back({t, t + s, best->speaker});
    previous_active = true;
    // With one speaker active nothing changes until the next turn starts or this one ends: the
    // steps in between only extend the run, so they are taken in one go.
    if (active.size() == 1) {
      double x = sorted[active.front()].end;
      if (next < sorted.size()) x = std::min(x, sorted[next].start);
      const size_t upto = first_step_reaching(x, t0, s, k, steps);  // the next step that may differ
      if (upto > k + 1) {
        // Same expression as the end of a step taken singly, with upto - 1 as the step, so a jump
        // leaves the same end as walking would.
        out.runs.back().end = t0 + s * static_cast<double>(upto - 1) + s;
        k = upto - 1;
      }
    }
  }
  // Filtered only after merging, since a single step is usually far shorter than the one second
  // required.
  std::erase_if(out.overlaps, [](const auto& o) { return o.second - o.first < 1.0; });
  return out;
}

// Both ends are inclusive: a turn 2–5 touches the range 5–8. Speakers come in turn order and
// repeat when several of their turns touch.
std::vector<std::string> turns_touching(std::span<const SpeakerTurn> turns, double start, double end) {
  std::vector<std::string> out;
  for (const auto& t : turns)
    if (turn_valid(t) && t.start <= end && t.end >= start) out.push_back(t.speaker);
  return out;
}

namespace {

// Needs i < s.size() and always advances by at least one byte, so loops over any bytes end. A bad
// lead byte or a sequence cut off by the end of the text counts as one U+FFFD. The bytes E3 80 82
// give 3, then 0xC0, then 0x3002.
size_t decode(std::string_view s, size_t i, char32_t& c) {
  const auto b = static_cast<unsigned char>(s[i]);
  size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  if (i + len > s.size()) len = 1;
  if (len == 1) {
    c = b < 0x80 ? b : 0xFFFD;
    return 1;
  }
  char32_t v = len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < len; ++k) v = (v << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  c = v;
  return len;
}

bool is_terminator(char32_t c) {
  return c == U'.' || c == U'!' || c == U'?' || c == 0x2026 || c == 0x3002 || c == 0xFF01 || c == 0xFF0E || c == 0xFF1F;
}

bool is_closing(char32_t c) {
  switch (c) {
    case U'"': case U'\'': case U')': case U']': case U'}': case 0x00BB: case 0x2019: case 0x201D:
    case 0x300D: case 0x300F: case 0x3011: case 0xFF09:
      return true;
    default:
      return false;
  }
}

// White_Space; the ASCII answers (tab to carriage return and space) without the property lookup.
bool white(char32_t c) {
  if (c < 0x80) return c == U' ' || (c >= U'\t' && c <= U'\r');
  return core::unicode::is_white_space(c);
}

bool is_ascii_space_or_white(char32_t c) { return white(c); }

// core::unicode::is_blank, with the ASCII lead of the text answered without property lookups.
bool blank(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    // Everything before i is white space, so the rest alone decides.
    if (b >= 0x80) return core::unicode::is_blank(text.substr(i));
    if (!white(b)) return false;
  }
  return true;
}

// Beyond ASCII, a letter is lower case when lowercasing keeps it and uppercasing changes it;
// letters without case therefore do not count.
bool is_lower_letter(char32_t c) {
  if (c < 0x80) return c >= U'a' && c <= U'z';
  if (!core::unicode::is_alphabetic(c)) return false;
  const std::string enc = core::unicode::encode_utf8(c);
  return core::unicode::to_lower(enc) == enc && core::unicode::to_upper(enc) != enc;
}

// Entries are lower case and lack the final full stop, as sentence_boundaries compares them. The
// array size must equal the number of entries: a spare element would be an empty string and match
// a full stop that follows white space.
constexpr std::array<std::string_view, 20> kAbbreviations = {"mr",  "ms",  "dr",  "st",  "vs",   "jr",  "sr",
                                                             "mt",  "al",  "pp",  "cf",  "mrs",  "inc", "ltd",
                                                             "etc", "fig", "vol", "prof", "dept", "approx"};

// The last white-space-separated word of `before`.
std::string_view last_word(std::string_view before) {
  // Walks back from the end, so the cost depends on the word and not on the text. The result is
  // empty when `before` ends in white space and all of it when there is none.
  size_t i = before.size();
  while (i > 0) {
    // Step back one scalar.
    size_t j = i - 1;
    while (j > 0 && (static_cast<unsigned char>(before[j]) & 0xC0) == 0x80) --j;
    char32_t c = 0;
    decode(before, j, c);
    if (white(c)) break;
    i = j;
  }
  return before.substr(i);
}

}  // namespace

// The offsets come out strictly ascending, which the binary search in boundaries_at_or_before
// relies on.
std::vector<size_t> sentence_boundaries(std::string_view text) {
  std::vector<size_t> out;
  for (size_t i = 0; i < text.size();) {
    // Most bytes are ASCII that ends no sentence: stepped over without decoding.
    if (const auto b = static_cast<unsigned char>(text[i]); b < 0x80 && b != '.' && b != '!' && b != '?') {
      ++i;
      continue;
    }
    char32_t c = 0;
    const size_t len = decode(text, i, c);
    const size_t after_term = i + len;
    if (!is_terminator(c)) {
      i = after_term;
      continue;
    }
    size_t cand = after_term;
    while (cand < text.size()) {
      char32_t m = 0;
      const size_t ml = decode(text, cand, m);
      if (!is_closing(m)) break;
      cand += ml;
    }
    bool boundary = true;
    const bool ascii = c == U'.' || c == U'!' || c == U'?';
    // An ASCII mark ends a sentence only before white space or the end of the text, so "3.5" is
    // not cut and "What?!" is cut once, at 6. The wide marks need no space after them.
    if (ascii && cand < text.size()) {
      char32_t n = 0;
      decode(text, cand, n);
      if (!is_ascii_space_or_white(n)) boundary = false;
    }
    if (boundary && c == U'.') {
      const std::string_view word = last_word(text.substr(0, i));
      const std::string lower = core::unicode::to_lower(word);
      if (std::find(kAbbreviations.begin(), kAbbreviations.end(), lower) != kAbbreviations.end()) {
        // "Dr. Smith" stays whole even though a capital follows.
        boundary = false;
      } else if (word.find('.') != std::string_view::npos) {
        // A word with an inner full stop is ambiguous, so the next visible character decides:
        // "e.g. this" goes on, "U.S. We" is cut. "Wait... what" goes on too, its last word being
        // "Wait..". At the end of the text the boundary stands.
        size_t k = cand;
        while (k < text.size()) {
          char32_t n = 0;
          const size_t nl = decode(text, k, n);
          if (!white(n)) {
            if (is_lower_letter(n)) boundary = false;
            break;
          }
          k += nl;
        }
      }
    }
    if (boundary) out.push_back(cand);
    i = after_term;
  }
  return out;
}

namespace {

// With boundaries {3, 8}, offset 2 gives 0 and offset 3 gives 1: the byte at a boundary belongs to
// the piece after it.
size_t boundaries_at_or_before(const std::vector<size_t>& b, size_t offset) {
  return static_cast<size_t>(std::upper_bound(b.begin(), b.end(), offset) - b.begin());
}

// Offsets of the first non-white-space character and of the start of the last one; both the
// text length for a blank text.
std::pair<size_t, size_t> content_edges(std::string_view text) {
  size_t first = text.size(), last = text.size();
  // The first one: the walk stops there.
  for (size_t i = 0; i < text.size();) {
    char32_t c = 0;
    const size_t len = decode(text, i, c);
    if (!white(c)) {
      first = i;
      break;
    }
    i += len;
  }
  if (first == text.size()) return {first, last};
  // The last one, read from the end when the text ends in ASCII: an ASCII byte whose four
  // predecessors are ASCII too starts a character of the forward walk, as do the bytes after it.
  size_t t = text.size();
  auto ascii_white = [](unsigned char b) { return b == ' ' || (b >= '\t' && b <= '\r'); };
  while (t > 0 && ascii_white(static_cast<unsigned char>(text[t - 1]))) --t;
  if (t > first) {
    bool ascii = true;
    for (size_t k = t - 1 - std::min<size_t>(t - 1, 4); k < t && ascii; ++k)
      ascii = static_cast<unsigned char>(text[k]) < 0x80;
    if (ascii) return {first, t - 1};
  }
  // Non-ASCII bytes near the end may belong to a longer character or be white space themselves, so
  // the text is decoded forward from the first visible character.
  for (size_t i = first; i < text.size();) {
    char32_t c = 0;
    const size_t len = decode(text, i, c);
    if (!white(c)) {
      if (first == text.size()) first = i;
      last = i;
    }
    i += len;
  }
  return {first, last};
}

}  // namespace

namespace {

std::optional<std::string> dominant_of(const SegmentMembers& m, std::span<const SpeakerTurn> turns, TurnOrder order) {
  return segment_dominant_speaker(*m.asr_source, *m.recognition, interval_of(*m.start, *m.end), turns, order);
}

}  // namespace

void add_dominant_speakers(ReadingUnitIndex& index, const Value& segments, std::span<const SpeakerTurn> turns,
                           const std::vector<SegmentMembers>* read) {
  index.dominant.clear();
  if (!segments.is_array()) return;
  const TurnOrder order = turn_order(turns);
  const size_t n = segments.size();
  // A `read` of another length cannot be matched by position and is ignored; the segments are then
  // read here.
  const bool have_read = read && read->size() == n;
  index.dominant.reserve(n);
  for (size_t i = 0; i < n; ++i)
    index.dominant.push_back(dominant_of(have_read ? (*read)[i] : read_segment(segments[i]), turns, order));
}

ReadingUnitIndex build_reading_unit_index(const Value& segments, std::span<const SpeakerTurn> turns,
                                          const std::vector<SegmentMembers>* read, bool dominant) {
  ReadingUnitIndex index;
  if (!segments.is_array()) return index;
  uint64_t running = 0;
  bool open = false;
  size_t position = 0;
  const TurnOrder order = turn_order(turns);
  const size_t n = segments.size();
  index.boundaries.reserve(n);
  index.units.reserve(n);
  if (dominant) index.dominant.reserve(n);
  index.position_of_id.reserve(n);
  const bool have_read = read && read->size() == n;
  for (size_t i = 0; i < n; ++i) {
    const SegmentMembers m = have_read ? (*read)[i] : read_segment(segments[i]);
    const Value *id = m.id, *text_v = m.text;
    const std::string_view text =
        text_v->is_string() ? std::string_view(text_v->get_ref<const std::string&>()) : std::string_view();
    auto b = sentence_boundaries(text);
    std::vector<uint64_t> units;
    for (size_t j = 0; j <= b.size(); ++j) {
      // "Hi. How" followed by "are you?" gives units {1, 2} and {2, 3}: the open sentence lends
      // its number to the next segment's first piece. Unit 3 is the empty piece after the question
      // mark, and the segment after that starts at 4, so numbers may be skipped.
      const uint64_t entry = (j == 0 && open) ? running : running + 1;
      running = entry;
      units.push_back(entry);
    }
    // A blank segment leaves `open` alone, so a sentence continues across it. Otherwise it stays
    // open when visible text follows the last boundary.
    if (!blank(text)) open = b.empty() ? true : !blank(text.substr(b.back()));
    index.boundaries.push_back(std::move(b));
    index.units.push_back(std::move(units));
    if (dominant) index.dominant.push_back(dominant_of(m, turns, order));
    if (id->is_string()) index.position_of_id.try_emplace(id->get<std::string>(), position);
    ++position;
  }
  return index;
}

uint64_t unit_at_offset(const ReadingUnitIndex& index, size_t position, size_t offset) {
  // 0 means no unit, as numbering starts at 1.
  if (position >= index.units.size()) return 0;
  const auto& units = index.units[position];
  const size_t k = boundaries_at_or_before(index.boundaries[position], offset);
  return units[std::min(k, units.size() - 1)];
}

// Measured between the first and last visible characters, so the empty or white piece after a
// final terminator is left out: "Hi. " spans one unit, not two.
std::pair<uint64_t, uint64_t> unit_range(const ReadingUnitIndex& index, size_t position, std::string_view text) {
  const auto [a, b] = content_edges(text);
  return {unit_at_offset(index, position, a), unit_at_offset(index, position, b)};
}

// A sentence shared with a neighbouring segment becomes covered for that segment as well.
void mark_units_covered(ReadingUnitIndex& index, size_t position, std::string_view text) {
  const auto [first, last] = unit_range(index, position, text);
  for (uint64_t u = first; u <= last; ++u) index.covered.insert(u);
}

// One covered unit is enough for false; a position outside the segments counts as uncovered.
bool units_uncovered(const ReadingUnitIndex& index, const Value& segments, size_t position) {
  if (!segments.is_array() || position >= segments.size()) return true;
  const auto [first, last] = unit_range(index, position, segment_text(segments[position]));
  return !index.covered.any_in(first, last);
}

// Gives nothing unless the record has a text id found in the index and an unsigned start offset.
std::optional<uint64_t> unit_at_position(const ReadingUnitIndex& index, const Value& segments, const Value& record) {
  const Value& id = member(record, "source_segment_id");
  if (!id.is_string() || !segments.is_array()) return std::nullopt;
  auto it = index.position_of_id.find(id.get_ref<const std::string&>());
  if (it == index.position_of_id.end()) return std::nullopt;
  auto offset = core::json::as_unsigned(at_path(record, {"source_span", "start"}));
  if (!offset) return std::nullopt;
  return unit_at_offset(index, it->second, static_cast<size_t>(*offset));
}

std::pair<size_t, size_t> passage_range(const Value& segments, size_t i, std::span<const SpeakerTurn> turns,
                                        const ReadingUnitIndex& index) {
  const size_t n = segments.is_array() ? segments.size() : 0;
  if (i >= n) return {i, i};
  auto range_of = [&](size_t k) { return unit_range(index, k, segment_text(segments[k])); };
  // Only the unit in which segment i begins is followed. With "Hi. How" and "are you?", i = 1
  // gives {0, 1} because both hold unit 2, while i = 0 follows unit 1 and gives {0, 0}.
  const uint64_t u = range_of(i).first;
  size_t first = i, last = i;
  while (first > 0 && range_of(first - 1).second >= u) --first;
  while (last + 1 < n && range_of(last + 1).first <= u) ++last;
  double lo = 0, hi = 0;
  bool any = false;
  for (size_t k = first; k <= last; ++k) {
    auto iv = segment_interval(segments[k]);
    if (!iv) continue;
    lo = any ? std::min(lo, iv->first) : iv->first;
    hi = any ? std::max(hi, iv->second) : iv->second;
    any = true;
  }
  // A passage under 20 s, or one without any usable interval, is kept whole.
  if (!any || hi - lo < 20.0) return {first, last};
  const bool uncovered = !index.covered.contains(u);
  // An unknown dominant speaker never causes a break. For an uncovered unit a change of speaker is
  // enough; a covered one also needs a pause of at least 3 s across which the turns change
  // speaker.
  auto break_between = [&](size_t j) {  // between j and j + 1
    const auto& a = index.dominant[j];
    const auto& b = index.dominant[j + 1];
    if (!a || !b || *a == *b) return false;
    if (uncovered) return true;
    auto ia = segment_interval(segments[j]);
    auto ib = segment_interval(segments[j + 1]);
    return ia && ib && ib->first - ia->second >= 3.0 && speaker_changes_across(turns, ia->second, ib->first);
  };
  // The search goes outward from i to the nearest break on each side, so i stays inside. For
  // segments 4–9 with i = 6 and breaks after 4 and after 7, the result is {5, 7}.
  size_t start = first, end = last;
  for (size_t p = i; p > first; --p)
    if (break_between(p - 1)) {
      start = p;
      break;
    }
  for (size_t q = i; q < last; ++q)
    if (break_between(q)) {
      end = q;
      break;
    }
  return {start, end};
}

// Changes only an attribution that is already assigned, and only when the segment's units have a
// known speaker.
void apply_unit_speaker(const Value& segments, size_t i, const ReadingUnitIndex& index, const UnitSpeakers& unit_speakers,
                        std::span<const SpeakerTurn> turns, Value& attribution) {
  if (!text_is(member(attribution, "state"), "assigned") || !segments.is_array() || i >= segments.size()) return;
  const std::string_view text = segment_text(segments[i]);
  if (blank(text)) return;
  const auto [first, last] = unit_range(index, i, text);
  std::set<std::string> speakers;
  for (auto it = unit_speakers.lower_bound(first); it != unit_speakers.end() && it->first <= last; ++it)
    speakers.insert(it->second.begin(), it->second.end());
  if (speakers.empty()) return;
  std::string choice = *speakers.begin();
  if (speakers.size() > 1) {
    const auto overlaps = segment_speaker_overlaps(segments[i], turns);
    // Starting below zero lets a speaker without any overlap be chosen. The strict comparison
    // leaves ties to the first name in set order.
    double best = -1;
    for (const auto& s : speakers) {
      auto it = overlaps.find(s);
      const double secs = it == overlaps.end() ? 0.0 : it->second;
      if (secs > best) {
        best = secs;
        choice = s;
      }
    }
  }
  // When the speaker already agrees, the earlier reason and basis are kept.
  if (!text_is(member(attribution, "speaker"), choice)) {
    attribution["speaker"] = choice;
    attribution["reason"] = "sentence-dominant-speaker";
    attribution["basis"] = "sentence-overlap";
  }
}

}  // namespace transcript_timing
