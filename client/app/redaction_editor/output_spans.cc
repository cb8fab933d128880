/*
 * Traces source candidates through two mappings, from source positions to the automatic copy and
 * from there through an edit's origins to the final text, and stores the result in the block.
 * build_output_spans drives this: valid_origins decides whether an edit can be used at all,
 * edited_spans turns one placed candidate into raw spans, and merge_output_spans folds raw spans
 * that share a stretch. Positions count characters, and output positions are relative to the
 * block. A candidate that fails a check on the way gives its id to the unmapped list and no span.
 */
#include "redaction_editor/output_spans.h"

#include <algorithm>
#include <string>
#include <vector>

#include "redaction/candidates.h"
#include "redaction/redaction_orderings.h"
#include "redaction_editor/export_spans.h"
#include "redaction_editor/selection_steps.h"

namespace redaction_editor {

namespace json = core::json;
using json::Value;

namespace {

using Origins = std::vector<std::optional<size_t>>;

std::u32string chars_member(const Value& block, std::string_view key) {
  return redaction::chars_of(json::member_text(block, key));
}

// The edit's origins when they tie every character of `text` to `automatic` in strictly rising order.
std::optional<Origins> valid_origins(const Value& block, const Value& edit, std::u32string_view automatic,
                                     std::u32string_view text) {
  // Origins are offsets into the automatic copy the edit was made on, so they mean nothing once
  // that copy or the source behind it differs from the block's.
  if (json::member(edit, "base_auto") != json::member(block, "automatic")) return std::nullopt;
  if (json::member(edit, "source_hash") != json::member(block, "source_hash")) return std::nullopt;
  const Value& list = json::member(edit, "origins");
  if (!list.is_array() || list.size() != text.size()) return std::nullopt;
  Origins origins;
  origins.reserve(list.size());
  std::optional<size_t> last;
  for (size_t i = 0; i < list.size(); ++i) {
    // A null entry is a typed character with no place in the automatic copy. It leaves `last`
    // alone, so the rising order is still checked across it.
    if (list[i].is_null()) {
      origins.emplace_back();
      continue;
    }
    auto origin = json::as_unsigned(list[i]);
    if (!origin || *origin >= automatic.size()) return std::nullopt;
    if (last && *origin <= *last) return std::nullopt;
    if (automatic[*origin] != text[i]) return std::nullopt;
    last = static_cast<size_t>(*origin);
    origins.push_back(last);
  }
  // A text of typed characters only has nothing to anchor it and is refused. An empty text with an
  // empty list passes and means that everything was deleted.
  if (!text.empty() && !last) return std::nullopt;
  return origins;
}

Value raw_span(const Value& candidate, uint64_t cs, uint64_t ce, size_t from, size_t to, std::string_view status) {
  return Value{{"candidate_ids", Value::array({json::member(candidate, "id")})},
               {"source_start", cs},
               {"source_end", ce},
               {"output_start", static_cast<uint64_t>(from)},
               {"output_end", static_cast<uint64_t>(to)},
               {"status", std::string(status)}};
}

// Where a wholly deleted range [as, ae) of the automatic copy stood in the final text.
std::optional<size_t> deletion_point(const Origins& origins, size_t as, size_t ae, size_t automatic_size) {
  if (!origins.empty() && origins.front() && *origins.front() >= ae) return 0;
  // Two neighbouring tied characters must enclose the range. With origins {0,1,4,5} and the range
  // [2,4), the entries 1 and 4 do so, and the result is 2.
  for (size_t i = 0; i + 1 < origins.size(); ++i)
    if (origins[i] && origins[i + 1] && *origins[i] < as && *origins[i + 1] >= ae) return i + 1;
  if (origins.empty() || (origins.back() && *origins.back() + 1 <= as && ae <= automatic_size)) return origins.size();
  // Reached, for example, when a typed run replaced more than the range: origins {0,null,5} have
  // no adjoining tied pair around [2,4), and the caller then reports the candidate as unmapped.
  return std::nullopt;
}

// The spans of one placed candidate [as, ae) of the automatic copy in an edited text.
void edited_spans(const Value& candidate, uint64_t cs, uint64_t ce, const Origins& origins, size_t as, size_t ae,
                  size_t automatic_size, std::string_view base_status, std::vector<Value>& raw, bool& unmapped) {
  const size_t n = origins.size();
  std::vector<bool> marked(n, false);
  size_t count = 0;
  bool edited = false;
  for (size_t i = 0; i < n; ++i) {
    if (origins[i] && *origins[i] >= as && *origins[i] < ae) {
      marked[i] = true;
      ++count;
    }
  }
  // Typed runs: inside the range when they replaced characters of it or were inserted strictly inside.
  for (size_t a = 0; a < n;) {
    if (origins[a]) {
      ++a;
      continue;
    }
    size_t b = a;
    while (b < n && !origins[b]) ++b;
    // [d, q) is the part of the automatic copy that the run stands in for. Runs are maximal, so
    // the entries just before and after one are tied and can be dereferenced. When d == q the run
    // is a pure insertion, which counts only away from the edges of the range.
    const size_t d = a == 0 ? 0 : *origins[a - 1] + 1;
    const size_t q = b == n ? automatic_size : *origins[b];
    if (d >= as && q <= ae && (d < q || (as < d && d < ae))) {
      std::fill(marked.begin() + static_cast<std::ptrdiff_t>(a), marked.begin() + static_cast<std::ptrdiff_t>(b), true);
      edited = true;
      count += q - d;
    }
    a = b;
  }
  if (std::ranges::none_of(marked, [](bool m) { return m; })) {
    auto p = deletion_point(origins, as, ae, automatic_size);
    if (!p) {
      unmapped = true;
      return;
    }
    raw.push_back(raw_span(candidate, cs, ce, *p, *p, "deleted"));
    return;
  }
  // `count` is how many automatic characters of the range are still there or were typed over. For
  // [2,6), origins {0,1,2,5,6} leave it at 2 of 4, so the span is partial. With {0,1,2,null,5,6}
  // the run adds 5 - 3 = 2, the count reaches 4 and the span is edited.
  const std::string_view status = count < ae - as ? "partial" : edited ? "edited" : base_status;
  for (size_t x = 0; x < n;) {
    if (!marked[x]) {
      ++x;
      continue;
    }
    size_t y = x;
    while (y < n && marked[y]) ++y;
    raw.push_back(raw_span(candidate, cs, ce, x, y, status));
    x = y;
  }
}

}  // namespace

int output_status_rank(const Value& status) {
  if (json::text_is(status, "partial")) return 4;
  if (json::text_is(status, "edited")) return 3;
  if (json::text_is(status, "replacement")) return 2;
  if (json::text_is(status, "kept")) return 1;
  return 0;
}

std::optional<Value> merge_output_spans(std::span<const Value> spans, uint64_t output_start, uint64_t output_end) {
  if (spans.empty()) return std::nullopt;
  std::vector<Value> ids;
  std::optional<uint64_t> source_start;
  std::optional<uint64_t> source_end;
  const Value* strongest = nullptr;
  for (const auto& span : spans) {
    const Value& list = json::member(span, "candidate_ids");
    if (list.is_array()) ids.insert(ids.end(), list.begin(), list.end());
    if (auto s = json::as_unsigned(json::member(span, "source_start"))) source_start = std::min(source_start.value_or(*s), *s);
    if (auto e = json::as_unsigned(json::member(span, "source_end"))) source_end = std::max(source_end.value_or(*e), *e);
    if (!strongest || output_status_rank(json::member(span, "status")) >= output_status_rank(json::member(*strongest, "status")))
      strongest = &span;
  }
  std::ranges::stable_sort(ids, [](const Value& a, const Value& b) {
    if (a.is_string() != b.is_string()) return !a.is_string();
    return a.is_string() && a.get_ref<const std::string&>() < b.get_ref<const std::string&>();
  });
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return Value{{"candidate_ids", std::move(ids)},
               {"source_start", source_start ? Value(*source_start) : Value(nullptr)},
               {"source_end", source_end ? Value(*source_end) : Value(nullptr)},
               {"output_start", output_start},
               {"output_end", output_end},
               {"status", json::member(*strongest, "status")}};
}

void build_output_spans(Value& block, const Value* edit, std::span<const Value> candidates, std::span<const Value> applied,
                        bool auto_ok) {
  const uint64_t s = json::as_unsigned(json::member(block, "source_start")).value_or(0);
  const uint64_t e = json::as_unsigned(json::member(block, "source_end")).value_or(0);
  const std::u32string original = chars_member(block, "original");
  const std::u32string automatic = chars_member(block, "automatic");
  const std::u32string text = chars_member(block, "text");
  const Value& surface = json::member(block, "surface");

  std::vector<Value> block_applied;
  for (const auto& span : applied)
    if (json::member(span, "surface") == surface) block_applied.push_back(span);
  // The block's own start in the automatic copy. Subtracting it turns positions there into
  // positions within the block.
  const auto a0 = output_position(s, block_applied, false);

  const bool has_edit = edit && edit->is_object();
  std::optional<Origins> origins;
  if (has_edit) origins = valid_origins(block, *edit, automatic, text);
  // Without usable origins no candidate of an edited block can be placed, so those that overlap it
  // all end up unmapped.
  const bool exact = auto_ok && (!has_edit || origins);

  std::vector<Value> raw;
  Value unmapped_ids = Value::array();
  for (const auto& candidate : candidates) {
    if (!overlaps_block(candidate, block)) continue;
    const uint64_t cs = *json::as_unsigned(json::member(candidate, "start"));
    const uint64_t ce = *json::as_unsigned(json::member(candidate, "end"));

    const auto candidate_text = json::as_string(json::member(candidate, "text"));
    // The order of the conditions matters: cs and ce are checked against the block before the
    // unsigned subtractions and substr. In a block starting at 100, the candidate [104,108) must
    // carry the four characters found at offset 4 of the original.
    const bool unchanged = exact && cs < ce && s <= cs && ce <= e && ce - s <= original.size() && candidate_text &&
                           redaction::chars_of(*candidate_text) == std::u32string_view(original).substr(cs - s, ce - cs);
    const auto auto_start = output_position(cs, block_applied, false);
    const auto auto_end = output_position(ce, block_applied, true);
    // Comparing with a0 first keeps the subtractions from wrapping. With a0 = 90 and automatic
    // positions [94,102), the candidate takes [4,12) of the block's automatic copy, which must
    // therefore hold at least 12 characters.
    const bool placed = unchanged && a0 && auto_start && auto_end && *auto_start >= *a0 && *auto_end > *auto_start &&
                        *auto_end - *a0 <= automatic.size();
    bool unmapped = !placed;
    if (placed) {
      const size_t as = *auto_start - *a0;
      const size_t ae = *auto_end - *a0;
      const bool replaced = std::ranges::any_of(block_applied, [&](const Value& span) {
        auto start = json::as_unsigned(json::member(span, "start"));
        auto end = json::as_unsigned(json::member(span, "end"));
        return start && end && *start < ce && cs < *end;
      });
      const std::string_view base_status = replaced ? "replacement" : "kept";
      if (!has_edit) {
        // With no edit there are no origins to map through, so automatic positions hold only if
        // the final text is the same string.
        if (text == automatic)
          raw.push_back(raw_span(candidate, cs, ce, as, ae, base_status));
        else
          unmapped = true;
      } else {
        edited_spans(candidate, cs, ce, *origins, as, ae, automatic.size(), base_status, raw, unmapped);
      }
    }
    if (unmapped) unmapped_ids.push_back(json::member(candidate, "id"));
  }

  // Candidates may overlap, so the output is cut at every span edge. Raw spans [0,10) and [4,6)
  // give the segments [0,4), [4,6) and [6,10), the middle one carrying the ids of both.
  std::vector<uint64_t> bounds;
  std::vector<uint64_t> deletions;
  for (const auto& span : raw) {
    const uint64_t from = span["output_start"].get<uint64_t>();
    const uint64_t to = span["output_end"].get<uint64_t>();
    if (from != to) {
      bounds.push_back(from);
      bounds.push_back(to);
    }
    if (json::text_is(span["status"], "deleted")) deletions.push_back(from);
  }
  std::ranges::sort(bounds);
  bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
  std::ranges::sort(deletions);
  deletions.erase(std::unique(deletions.begin(), deletions.end()), deletions.end());

  std::vector<Value> merged;
  std::vector<Value> covering;
  for (size_t i = 0; i + 1 < bounds.size(); ++i) {
    covering.clear();
    for (const auto& span : raw)
      if (output_span_covers(span, bounds[i], bounds[i + 1])) covering.push_back(span);
    // A gap between candidates has no covering span, so the merge gives nothing and the gap is
    // left out. A deleted span has no length and cannot cover a segment, which is why deletions
    // need the loop below.
    if (auto m = merge_output_spans(covering, bounds[i], bounds[i + 1])) merged.push_back(std::move(*m));
  }
  for (uint64_t p : deletions) {
    covering.clear();
    for (const auto& span : raw)
      if (json::text_is(span["status"], "deleted") && span["output_start"].get<uint64_t>() == p) covering.push_back(span);
    if (auto m = merge_output_spans(covering, p, p)) merged.push_back(std::move(*m));
  }
  redaction::sort_manual_edits(merged);
  block["output_spans"] = std::move(merged);
  block["unmapped_candidate_ids"] = std::move(unmapped_ids);
}

}  // namespace redaction_editor
