/*
 * Aligns the two texts in two passes. The first drops the known citations from the cited text and
 * remembers where each remaining character stood; the second walks that list against the plain
 * text and collects the positions. Characters must match one for one, except that runs of spaces
 * are compared by length, and the first mismatch gives up the whole alignment.
 */
#include "redaction_editor/citation_map.h"

#include <set>
#include <string>

#include <unicode/uchar.h>

namespace redaction_editor {

namespace {

// Labels of the lines that begin with "[^" digits "]:" (digits of any script).
std::set<std::u32string> definition_labels(std::u32string_view text) {
  std::set<std::u32string> labels;
  for (size_t line = 0; line < text.size();) {
    if (text.substr(line).starts_with(U"[^")) {
      size_t at = line + 2;
      while (at < text.size() && u_charType(static_cast<UChar32>(text[at])) == U_DECIMAL_DIGIT_NUMBER) ++at;
      // At least one digit is required, so a bare "[^]:" gives no label, while "[^12]: x" gives
      // 12.
      if (at > line + 2 && text.substr(at).starts_with(U"]:")) labels.emplace(text.substr(line + 2, at - line - 2));
    }
    const size_t feed = text.find(U'\n', line);
    if (feed == std::u32string_view::npos) break;
    line = feed + 1;
  }
  return labels;
}

bool ends_clause(char32_t c) {
  return std::u32string_view(U"\t\n\f\r .,;:!?").find(c) != std::u32string_view::npos;
}

struct Kept {
  char32_t c;
  size_t index;
  bool optional;
};

}  // namespace

std::optional<std::vector<size_t>> citation_position_map(std::u32string_view plain, std::u32string_view cited,
                                                         std::u32string_view definitions) {
  const std::set<std::u32string> known = definition_labels(definitions);
  std::vector<Kept> kept;
  for (size_t i = 0; i < cited.size();) {
    if (cited[i] == U'[' && i + 1 < cited.size() && cited[i + 1] == U'^') {
      size_t j = i + 2;
      while (j < cited.size() && cited[j] >= U'0' && cited[j] <= U'9') ++j;
      // A citation without a definition stays as ordinary text, so the plain text must contain it
      // too.
      if (j < cited.size() && cited[j] == U']' && !known.empty() && known.contains(std::u32string(cited.substr(i + 2, j - i - 2)))) {
        const bool lone_space = !kept.empty() && kept.back().c == U' ' && (kept.size() < 2 || kept[kept.size() - 2].c != U' ');
        // In "Yes [^1]." the space at 3 becomes optional, so "Yes." still aligns and maps to 0, 1,
        // 2, 8.
        if (lone_space && (j + 1 == cited.size() || ends_clause(cited[j + 1]))) kept.back().optional = true;
        i = j + 1;
        continue;
      }
    }
    kept.push_back({cited[i], i, false});
    ++i;
  }

  std::vector<size_t> map;
  map.reserve(plain.size());
  size_t p = 0;
  for (size_t k = 0; k < kept.size();) {
    if (kept[k].c == U' ') {
      size_t end = k, required = 0;
      while (end < kept.size() && kept[end].c == U' ') required += kept[end++].optional ? 0 : 1;
      size_t b = 0;
      while (p + b < plain.size() && plain[p + b] == U' ') ++b;
      // The plain run may lack only optional spaces. "a [^1] b" keeps spaces 1 (optional) and 6,
      // so "a b" has one space for the required one and maps to 0, 6, 7.
      if (b < required || b > end - k) return std::nullopt;
      size_t optional_left = b - required;
      for (size_t x = k; x < end; ++x) {
        if (!kept[x].optional) {
          map.push_back(kept[x].index);
        } else if (optional_left > 0) {
          map.push_back(kept[x].index);
          --optional_left;
        }
      }
      p += b;
      k = end;
      continue;
    }
    if (p >= plain.size() || plain[p] != kept[k].c) return std::nullopt;
    map.push_back(kept[k].index);
    ++p;
    ++k;
  }
  // Leftover plain text fails too, so a returned map has exactly one entry per character of plain.
  if (p != plain.size()) return std::nullopt;
  return map;
}

}  // namespace redaction_editor
