/*
 * Turns the model's points for each source part into section items, merges those items across
 * parts, and orders, renders and counts the result. A point becomes an item only if its line
 * numbers lead through the turn map to source segments. The merge then folds the items into
 * SectionLists, where `keys` holds positions in `items` of the same section, so the two must
 * change together. The other functions are small readers of loosely typed JSON and text, and a
 * missing or wrongly typed member mostly gives an empty result rather than an error.
 */
#include "summary_generation/job_steps.h"

#include "summary_generation/text_rules.h"
#include "summary_generation/text_similarity.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/journal.h"
#include "core/unicode.h"
#include "shared/json_collections.h"
#include "summary_generation/action_vocabulary.h"
#include "summary_generation/citation_checks.h"
#include "summary_generation/output_recovery.h"
#include "summary_generation/readable_content.h"
#include "summary_generation/source_lines.h"
#include "summary_generation/summary_orderings.h"
#include "summary_generation/support_routines.h"
#include "summary_generation/summary_text_patterns.h"

namespace summary_generation {

namespace json = core::json;
namespace uni = core::unicode;
using json::Value;

// The point step quotes only segments that have a text.
SegmentTexts segment_texts_by_id(const Value& request) {
  SegmentTexts out;
  const Value& segments = json::member(request, "source_segments");
  if (!segments.is_array()) return out;
  for (const auto& s : segments) {
    auto id = json::as_unsigned(json::member(s, "id"));
    const Value& t = json::member(s, "text");
    // When two segments carry the same id, the later text replaces the earlier one.
    if (id && t.is_string()) out[*id] = line_breaks_to_spaces(uni::trim(t.get<std::string>()));
  }
  return out;
}

SegmentTexts source_segment_texts(const Value& request) {
  SegmentTexts out;
  const Value& segments = json::member(request, "source_segments");
  if (!segments.is_array()) return out;
  for (const auto& s : segments) {
    // A line whose text is missing or not a string is an empty line, not an unknown one.
    auto id = json::as_unsigned(json::member(s, "id"));
    if (id) out[*id] = line_breaks_to_spaces(uni::trim(json::member_text(s, "text")));
  }
  return out;
}

// Only a marker at the very start of a line counts. For "[S12] Hello" the text handed to the
// number parser is "12".
std::set<uint64_t> cited_line_ids(std::string_view text) {
  std::set<uint64_t> ids;
  for (std::string_view line : split_lines(text)) {
    if (!line.starts_with("[S")) continue;
    // The number runs to the first "]", or to the end of a line without one.
    const std::string_view rest = line.substr(2);
    if (auto number = parse_segment_number(rest.substr(0, rest.find(']')))) ids.insert(*number);
  }
  return ids;
}

// Lines that parse_source_line does not accept are skipped, so the result may be shorter than the
// text. Order is kept and repeated numbers stay.
std::vector<SourceSegment> parse_turn_lines(std::string_view text) {
  std::vector<SourceSegment> out;
  for (std::string_view line : split_lines(text)) {
    if (auto source = parse_source_line(line))
      out.push_back({std::move(source->label), std::move(source->text), source->number});
  }
  return out;
}

// The quote is the segment's whole text, not an excerpt. An id without a text gives no quote, so
// there may be fewer quotes than ids.
Value evidence_quotes_for(const std::vector<uint64_t>& ids, const SegmentTexts& texts) {
  Value quotes = Value::array();
  for (uint64_t id : ids)
    if (auto it = texts.find(id); it != texts.end()) quotes.push_back({{"source_id", id}, {"quote", it->second}});
  return quotes;
}

// Gives nothing for a point without usable text or without a single source segment, so the caller
// must expect fewer items than points. The path is point lines, then turns, then segment ids, then
// quotes.
std::optional<Value> point_to_item(const Value& point, const std::set<uint64_t>& part_ids, const TurnMap& turns,
                                   const SegmentTexts& texts) {
  const Value& text = json::member(point, "text");
  if (!text.is_string()) return std::nullopt;
  std::string statement = uni::collapse_white_space(text.get<std::string>());
  if (statement.empty()) return std::nullopt;
  statement = first_chars(statement, 600);
  const Value& topic = json::member(point, "topic");
  const std::string label = first_chars(uni::collapse_white_space(topic.is_string() ? topic.get<std::string>() : ""), 60);
  std::vector<uint64_t> lines;
  // Entries that are not unsigned numbers, and lines outside this source part, are dropped, so a
  // point cannot be tied to a part the model was not given here.
  if (const Value& l = json::member(point, "lines"); l.is_array())
    for (const auto& e : l)
      if (auto id = json::as_unsigned(e); id && part_ids.contains(*id)) lines.push_back(*id);
  // std::unique removes only neighbouring repeats, so the sort must come first. The cap below then
  // keeps the six lowest line numbers: 9, 3, 3, 12 becomes 3, 9, 12.
  std::sort(lines.begin(), lines.end());
  lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
  if (lines.size() > 6) lines.resize(6);
  std::vector<uint64_t> sources;
  for (uint64_t line : lines) {
    auto it = turns.find(line);
    if (it == turns.end()) continue;
    // One line may stand for several segments, so there can be more than six sources. The search
    // keeps each id once, in the order first met.
    for (uint64_t id : it->second)
      if (std::find(sources.begin(), sources.end(), id) == sources.end()) sources.push_back(id);
  }
  if (sources.empty()) return std::nullopt;
  json::Ordered item;
  item["label"] = label;
  item["statement"] = statement;
  item["qualifications"] = "";
  item["category"] = "fact";
  item["source_ids"] = sources;
  // The quotes come from the segment texts, not from the model's answer. Writing and parsing them
  // again converts a Value into the json::Ordered type of the item.
  item["evidence_quotes"] = json::Ordered::parse(json::write_compact(evidence_quotes_for(sources, texts)));
  item["evidence_status"] = "quote-matched";
  return json::to_sorted(item);
}

// The numbers and weekdays of a statement, in a form that can be compared. White space inside a
// number match is removed, so a match "10 %" gives "10%", and the "weekday:" prefix keeps day
// names apart from number tokens.
std::set<std::string> item_anchors(std::string_view text) {
  std::set<std::string> anchors;
  const std::string t = uni::sanitize_utf8(text);
  (void)NUMBER_TOKEN_PATTERN->for_each_match(t, [&](const core::Match& m) {
    std::string a;
    for (char32_t c : uni::decode_utf8(m.group()))
      if (!uni::is_white_space(c)) a += uni::encode_utf8(c);
    anchors.insert(uni::to_lower(a));
    return true;
  });
  (void)WEEKDAY_PATTERN->for_each_match(t, [&](const core::Match& m) {
    anchors.insert("weekday:" + uni::to_lower(m.group()));
    return true;
  });
  return anchors;
}

// Index s means the same section in `part_items` and in `lists`; part lists beyond the known
// sections are ignored. The first wording of an item wins, and later duplicates add only their
// sources and quotes.
void merge_part_items(SectionLists& lists, const std::vector<std::vector<Value>>& part_items) {
  for (size_t s = 0; s < part_items.size() && s < lists.items.size(); ++s) {
    auto& section = lists.items[s];
    auto& keys = lists.keys[s];
    for (const auto& item : part_items[s]) {
      const Value& st = json::member(item, "statement");
      const std::string statement = st.is_string() ? st.get<std::string>() : "";
      const std::string key = compact_key(statement);
      // An item whose statement yields an empty key is dropped and not counted as a duplicate.
      if (key.empty()) continue;
      std::optional<size_t> into;
      if (auto it = keys.find(key); it != keys.end()) {
        into = it->second;
      } else {
        const auto a = similarity_tokens(statement);
        const auto anchors = item_anchors(statement);
        // Without an exact key the section is scanned from its start, and the first close enough
        // item ends the scan.
        for (size_t k = 0; k < section.size() && !into; ++k) {
          const Value& other = json::member(section[k], "statement");
          const std::string o = other.is_string() ? other.get<std::string>() : "";
          const auto b = similarity_tokens(o);
          if (a.empty() || b.empty()) continue;
          size_t shared = 0;
          for (const auto& t : a) shared += b.contains(t);
          const size_t unions = a.size() + b.size() - shared;
          // Shared tokens divided by all distinct tokens must reach 0.8: two statements of 9
          // tokens with 8 in common give 8 / 10 and merge, while 7 of 8 each give 7 / 9 and do
          // not. Equal anchors are required too, because statements that differ only in a number
          // or weekday are different facts.
          if (unions > 0 && static_cast<double>(shared) / static_cast<double>(unions) >= 0.8 && item_anchors(o) == anchors) into = k;
        }
      }
      if (!into) {
        // The position must be taken before push_back, while size() is still the index the new
        // item will get. A merged near duplicate does not register its own key, so its repeat goes
        // through the scan again.
        keys[key] = section.size();
        section.push_back(item);
        continue;
      }
      Value& earlier = section[*into];
      // The set makes the union sorted and free of repeats: sources 4, 9 and 2, 9 become 2, 4, 9.
      std::set<uint64_t> ids;
      for (const Value* v : {&json::member(earlier, "source_ids"), &json::member(item, "source_ids")})
        if (v->is_array())
          for (const auto& e : *v)
            if (auto id = json::as_unsigned(e)) ids.insert(*id);
      earlier["source_ids"] = std::vector<uint64_t>(ids.begin(), ids.end());
      Value quotes = json::member(earlier, "evidence_quotes").is_array() ? earlier["evidence_quotes"] : Value::array();
      if (const Value& add = json::member(item, "evidence_quotes"); add.is_array())
        for (const auto& q : add)
          if (std::find(quotes.begin(), quotes.end(), q) == quotes.end()) quotes.push_back(q);
      earlier["evidence_quotes"] = std::move(quotes);
      ++lists.duplicate_item_count;
    }
  }
}

std::string_view summary_progress_unit(std::string_view phase) {
  return phase == "draft" ? "source_parts" : "steps";
}

// An item whose text is "Send the report" with sources 3 and 7 becomes "Send the report [S3][S7]".
// A blank line separates items.
std::string render_items_markdown(const std::vector<Value>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    std::string markers;
    if (const Value& ids = json::member(items[i], "source_ids"); ids.is_array())
      for (const auto& e : ids)
        if (auto id = json::as_unsigned(e)) markers += fmt::format("[S{}]", *id);
    if (i) out += "\n\n";
    out += fmt::format("{} {}", action_item_text(items[i]).value_or(""), markers);
  }
  return out;
}

// Segments without a numeric start are left out of the map. That check also has to precede the
// s["start"] read, which requires the member to exist.
void order_actions_by_time(std::vector<Value>& actions, const Value& request) {
  SegmentStarts starts;
  if (const Value& segments = json::member(request, "source_segments"); segments.is_array())
    for (const auto& s : segments)
      if (auto id = json::as_unsigned(json::member(s, "id")); id && json::member(s, "start").is_number())
        starts[*id] = s["start"].get<double>();
  actions = sort_points_by_time(std::move(actions), starts);
}

void strip_reasoning_markup(Value& object, const char* member) {
  if (!object.is_object() || !json::member(object, member).is_string()) return;
  const std::string text = object[member].get<std::string>();
  // A search that fails and one that finds nothing both leave the member as it was, not even
  // trimmed.
  auto found = REASONING_MARKUP_PATTERN->find(text);
  if (!found || !*found) return;
  object[member] = std::string(uni::trim(remove_reasoning_markup(text)));
}

std::set<uint64_t> segment_id_set(const Value& request) {
  const Value& segments = json::member(request, "source_segments");
  return segments.is_array() ? shared::collect_numeric_ids(segments.get_ref<const Value::array_t&>()) : std::set<uint64_t>{};
}

uint64_t count_task_lines(std::string_view text) {
  uint64_t n = 0;
  // The marker is six characters long and must open the line, so indented tasks and ticked "- [x]
  // " lines are not counted.
  for (std::string_view line : split_lines(text)) n += line.size() > 5 && line.starts_with("- [ ] ");
  return n;
}

std::string model_identity_of(const Value& request) {
  const Value& m = json::member(request, "model_identity");
  return m.is_string() ? m.get<std::string>() : "";
}

// Blank text counts as automatic. Otherwise exactly four bytes must spell the word in any letter
// case: "AUTO" passes, while " auto" has five bytes and does not.
bool is_auto_language(std::string_view text) {
  if (uni::trim(text).empty()) return true;
  if (text.size() != 4) return false;
  for (size_t i = 0; i < 4; ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != "auto"[i]) return false;
  return true;
}

std::vector<std::string> collect_statements(const std::vector<std::vector<Value>>& lists) {
  std::vector<std::string> out;
  for (const auto& list : lists)
    for (const auto& item : list)
      if (const Value& s = json::member(item, "statement"); s.is_string()) out.push_back(s.get<std::string>());
  return out;
}

std::string normalize_item_text(std::string_view text) {
  std::string t = line_breaks_to_spaces(uni::trim(text));
  // The leading marks must go first, because a checkbox is recognised only at the start of the
  // text: "- [ ] Call back" becomes "[ ] Call back" and then "Call back". A text made only of
  // marks becomes empty.
  size_t lead = t.find_first_not_of("#*+->");
  t = std::string(uni::trim(lead == std::string::npos ? std::string_view() : std::string_view(t).substr(lead)));
  if (t.size() > 3 && (t.starts_with("[ ] ") || t.starts_with("[x] ") || t.starts_with("[X] "))) t.erase(0, 4);
  // Only the opening bracket is removed, so "[S3]" becomes "S3]", which cited_line_ids does not
  // read as a marker.
  for (size_t at = t.find("[S"); at != std::string::npos; at = t.find("[S", at)) t.erase(at, 1);
  return uni::collapse_white_space(t);
}

void journal_partial_content(const Value& request, std::string_view phase, uint64_t part_index, uint64_t part_count) {
  Value fields = chain_log_fields(request);
  fields["reason_code"] = "partial_content_recovered";
  fields["phase"] = std::string(phase);
  fields["chunk_index"] = part_index;
  fields["chunk_count"] = part_count;
  runtime_journal::record("chain", "stage_detail", std::move(fields));
}

}  // namespace summary_generation
