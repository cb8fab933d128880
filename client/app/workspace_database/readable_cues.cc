#include "workspace_database/readable_cues.h"

#include <cmath>

#include "core/unicode.h"

namespace workspace {

namespace {

bool cue_wide(char32_t c) {
  return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) || (c >= 0xAC00 && c <= 0xD7A3) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
         (c >= 0xFFE0 && c <= 0xFFE6) || c >= 0x20000;
}

bool cue_space(char32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == 0x3000 || c == 0xA0; }

bool ends_sentence(char32_t c) {
  return c == '.' || c == '!' || c == '?' || c == 0x2026 || c == 0x3002 || c == 0xFF01 || c == 0xFF1F;
}
bool ends_clause(char32_t c) {
  return c == ',' || c == ';' || c == ':' || c == 0x2014 || c == 0xFF0C || c == 0x3001 || c == 0xFF1B ||
         c == 0xFF1A;
}
// Closing marks stay with the character before them, never open a line.
bool cue_closing(char32_t c) {
  return ends_sentence(c) || ends_clause(c) || c == ')' || c == 0xFF09 || c == 0x300D || c == 0x300F ||
         c == 0x201D || c == '"';
}

// A unit is a word, or one wide character with the marks that close it.
struct CueUnit {
  std::u32string text;
  bool space_before = false;
  size_t width = 0;
};

std::vector<CueUnit> cue_units(std::u32string_view text) {
  std::vector<CueUnit> units;
  bool space = false;
  for (char32_t c : text) {
    if (cue_space(c)) {
      space = !units.empty();
      continue;
    }
    const bool wide = cue_wide(c);
    const bool joins = !units.empty() && !space && (cue_closing(c) || (!wide && !cue_wide(units.back().text.back())));
    if (joins) {
      units.back().text += c;
      units.back().width += wide ? 2 : 1;
    } else {
      units.push_back({std::u32string(1, c), space, wide ? size_t{2} : size_t{1}});
    }
    space = false;
  }
  return units;
}

size_t span_width(const std::vector<CueUnit>& u, size_t a, size_t b) {
  size_t w = 0;
  for (size_t i = a; i < b; ++i) w += u[i].width + (i > a && u[i].space_before ? 1 : 0);
  return w;
}

std::string span_text(const std::vector<CueUnit>& u, size_t a, size_t b) {
  std::u32string out;
  for (size_t i = a; i < b; ++i) {
    if (i > a && u[i].space_before) out += U' ';
    out += u[i].text;
  }
  return core::unicode::encode_utf8(out);
}

// The boundary (a unit index in (a, b)) to cut at: a sentence end near the middle, else a clause
// end, else the boundary nearest the middle.
size_t cut_point(const std::vector<CueUnit>& u, size_t a, size_t b, bool by_sense) {
  const double total = static_cast<double>(span_width(u, a, b));
  size_t best = a + 1;
  double best_score = 1e9;
  for (size_t k = a + 1; k < b; ++k) {
    const double f = static_cast<double>(span_width(u, a, k)) / total;
    double score = std::abs(f - 0.5);
    if (by_sense && f >= 0.25 && f <= 0.75) {
      const char32_t last = u[k - 1].text.back();
      if (ends_sentence(last)) score -= 2;
      else if (ends_clause(last)) score -= 1;
    }
    if (score < best_score) {
      best_score = score;
      best = k;
    }
  }
  return best;
}

std::string wrapped(const std::vector<CueUnit>& u, size_t a, size_t b) {
  if (b - a < 2 || span_width(u, a, b) <= kCueLineWidth) return span_text(u, a, b);
  const size_t k = cut_point(u, a, b, false);
  return span_text(u, a, k) + "\n" + span_text(u, k, b);
}

void split_cues(const std::vector<CueUnit>& u, size_t a, size_t b, double t0, double t1,
                std::vector<ReadableCue>& out) {
  const bool fits = t1 - t0 <= kCueMaxSeconds && span_width(u, a, b) <= 2 * kCueLineWidth;
  if (fits || b - a < 2) {
    out.push_back({t0, t1, wrapped(u, a, b)});
    return;
  }
  const size_t k = cut_point(u, a, b, true);
  const double share = static_cast<double>(span_width(u, a, k)) /
                       static_cast<double>(span_width(u, a, k) + span_width(u, k, b));
  // Cue times are written in whole milliseconds: the cut is too.
  const double mid = std::round((t0 + (t1 - t0) * share) * 1000.0) / 1000.0;
  split_cues(u, a, k, t0, mid, out);
  split_cues(u, k, b, mid, t1, out);
}

}  // namespace

std::vector<ReadableCue> readable_cues(double start, double end, const std::string& text) {
  // Text already laid out in lines (an original over its translation) keeps its lines together.
  if (text.find('\n') != std::string::npos) return {{start, end, text}};
  const std::vector<CueUnit> units = cue_units(core::unicode::decode_utf8(text));
  if (units.empty()) return {{start, end, text}};
  // A cue that needs no cut keeps its times as they are, even reversed ones.
  if (end - start <= kCueMaxSeconds && span_width(units, 0, units.size()) <= 2 * kCueLineWidth)
    return {{start, end, wrapped(units, 0, units.size())}};
  std::vector<ReadableCue> out;
  split_cues(units, 0, units.size(), start, end >= start ? end : start, out);
  return out;
}

}  // namespace workspace
