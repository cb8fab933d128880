/*
 * Refuses generated documents that break the citation and layout rules, and builds one-line action
 * texts and distinct point titles. validate_document walks the sections in order, collects
 * citations from each body through parse_citations and from the actions through
 * read_action_source_ids, and stops at the first broken rule. Both readers are given the same set
 * of allowed IDs. action_item_text and disambiguate_point_titles work apart from that walk, on a
 * single item and on a list of points. No state is kept between calls.
 */
#include "summary_generation/citation_checks.h"

#include <map>

#include <fmt/format.h>

#include "core/unicode.h"
#include "summary_generation/point_utilities.h"
#include "summary_generation/readable_content.h"
#include "summary_generation/source_lines.h"
#include "summary_generation/summary_orderings.h"
#include "summary_generation/text_similarity.h"

namespace summary_generation {

namespace json = core::json;
namespace uni = core::unicode;
using json::Value;

namespace {

// Non-strings give false, so callers test this first and may then take a string reference to the
// same value.
bool visible(const Value& v) { return v.is_string() && !uni::trim(v.get_ref<const std::string&>()).empty(); }

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

bool starts_with_any(std::string_view s, std::string_view chars) { return !s.empty() && chars.find(s.front()) != std::string_view::npos; }

// Accepts an integer held as signed or unsigned; a negative number or any other kind of value
// gives nothing.
std::optional<uint64_t> as_index(const Value& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

}  // namespace

bool has_checkbox_markup(std::string_view text) { return has_task_markup(text); }

bool has_usable_content(std::string_view text) { return is_readable_content(text); }

core::Result<std::vector<uint64_t>> read_action_source_ids(const Value& action, const SourceIdSet& allowed) {
  return correction_evidence_ids(action, allowed);
}

// Each marker is read from its "[S" up to the next one, so a missing bracket cannot borrow the
// bracket of a later marker: "[S1 [S2]" fails as incomplete, while "[S4] and [S2][S4]" gives 4 and
// 2. Text without markers gives an empty set, which is not a failure; callers decide whether
// citations are required.
core::Result<std::unordered_set<uint64_t>> parse_citations(std::string_view text, const SourceIdSet& allowed) {
  std::unordered_set<uint64_t> found;
  size_t at = text.find("[S");
  while (at != std::string_view::npos) {
    const size_t body = at + 2;
    const size_t next = text.find("[S", body);
    std::string_view piece = text.substr(body, next == std::string_view::npos ? std::string_view::npos : next - body);
    size_t close = piece.find(']');
    if (close == std::string_view::npos) return core::fail("A citation is incomplete");
    auto number = parse_segment_number(piece.substr(0, close));
    if (!number) return core::fail("A citation does not contain a numeric ID");
    if (!allowed.contains(*number)) return core::fail(fmt::format("Citation [S{}] is not in this source", *number));
    found.insert(*number);
    at = next;
  }
  return found;
}

// Type tests come before the reads that rely on them, so the order of the checks matters as well
// as deciding which message is reported. The title limit counts Unicode scalars, including
// surrounding blanks.
std::optional<std::string> validate_document(const Value& doc, uint64_t template_sections, const SourceIdSet& allowed) {
  const Value& title = json::member(doc, "title");
  if (!visible(title) || uni::scalar_count(title.get_ref<const std::string&>()) > 200)
    return "Document title is missing or too long";
  const Value& sections = json::member(doc, "sections");
  if (!sections.is_array()) return "Document sections are missing";
  if (sections.size() != template_sections) return "Required sections are missing";
  std::unordered_set<uint64_t> document_citations;
  for (size_t i = 0; i < sections.size(); ++i) {
    const Value& section = sections[i];
    const Value& heading = json::member(section, "heading");
    // The stored index must equal the position, counted from 0; an unreadable index is an empty
    // optional and so never matches. The heading must pass visible before its string is taken.
    if (as_index(json::member(section, "index")) != std::optional<uint64_t>(i) || !visible(heading) ||
        has_line_break(heading.get_ref<const std::string&>()))
      return "Section indexes or headings are invalid";
    const Value& empty_flag = json::member(section, "empty");
    if (!empty_flag.is_boolean()) return "Section empty metadata is missing";
    const bool empty = empty_flag.get<bool>();
    const Value& markdown = json::member(section, "markdown");
    if (!markdown.is_string()) return "A section body is missing";
    const std::string& body = markdown.get_ref<const std::string&>();
    if (has_checkbox_markup(body)) return "Put explicit actions in the actions array; never put checkbox markup in markdown";
    auto body_citations = parse_citations(body, allowed);
    if (!body_citations) return body_citations.error().message;
    std::unordered_set<uint64_t> section_citations = std::move(*body_citations);
    // An empty section may still hold uncited text in its body; only citations and actions
    // contradict the flag.
    if (empty && !section_citations.empty())
      return "An empty section cannot contain cited content; mark it nonempty to preserve its evidence";
    const Value& actions = json::member(section, "actions");
    if (!actions.is_array()) return "Section actions are missing";
    if (empty && !actions.empty()) return "An empty section cannot contain actions";
    if (uni::trim(body).empty() && actions.empty()) {
      const Value& items = json::member(section, "items");
      // A blank section without actions passes only when it is flagged empty and its items member
      // is an array with no entries; a section without that array is refused.
      if (!empty || !(items.is_array() && items.empty())) return "A section needs a body or explicit actions";
    }
    for (const auto& action : actions) {
      const Value& text = json::member(action, "text");
      if (!visible(text)) return "Action text is missing";
      const std::string& t = text.get_ref<const std::string&>();
      std::string_view lead = t;
      // Leading blanks are skipped so that "  - call back" is caught as a list item too; min
      // covers the case where no other character is found.
      lead.remove_prefix(std::min(lead.find_first_not_of(" \t\r\n\f\v"), lead.size()));
      if (has_checkbox_markup(t) || has_line_break(t) || t.find("[S") != std::string::npos || starts_with_any(lead, "-*+#>"))
        return "Action text must be one line without list prefixes, checkbox markup or inline citations; use source_ids for citations";
      // Uncited actions skip only the source ID check; the text rules above have already been
      // applied to them.
      if (json::member(action, "verification") == Value("uncited")) continue;
      auto ids = read_action_source_ids(action, allowed);
      if (!ids) return ids.error().message;
      if (ids->empty()) return "An action must cite its original source IDs";
      // Action sources count as evidence for the section, so a body without markers passes if one
      // of its actions is cited.
      section_citations.insert(ids->begin(), ids->end());
    }
    // A single uncited action exempts its whole section from this rule, though not the document
    // from the one after the loop.
    if (!empty && section_citations.empty() && !has_uncited_action(actions))
      return "A substantive section must cite original evidence";
    document_citations.insert(section_citations.begin(), section_citations.end());
  }
  // At least one real citation is needed somewhere: a document made up only of empty sections and
  // uncited actions fails here.
  if (document_citations.empty()) return "The document contains no source citations";
  return std::nullopt;
}

// Joins the trimmed statement and qualifications: "Send the report" with "by Friday" gives "Send
// the report — by Friday". Blank qualifications leave the statement alone, but a qualifications
// value that is not a string is a failure.
core::Result<std::string> action_item_text(const Value& item) {
  const Value& statement = json::member(item, "statement");
  if (!statement.is_string() || !has_usable_content(statement.get_ref<const std::string&>()))
    return core::fail("Item statement has no usable generated content");
  const Value& qualifications = json::member(item, "qualifications");
  if (!qualifications.is_string()) return core::fail("Item qualifications are missing");
  std::string text(uni::trim(statement.get_ref<const std::string&>()));
  std::string_view q = uni::trim(qualifications.get_ref<const std::string&>());
  if (!q.empty()) text = fmt::format("{} — {}", text, q);
  // Testing the joined text covers both halves at once, and since each was trimmed, line breaks
  // around them do no harm.
  if (has_line_break(text) || text.find("[S") != std::string::npos || has_checkbox_markup(text))
    return core::fail("Item text must be one paragraph without internal citations or task markup");
  return text;
}

bool has_uncited_action(const Value& actions) {
  if (!actions.is_array()) return false;
  for (const auto& a : actions)
    if (json::member(a, "verification") == Value("uncited")) return true;
  return false;
}

// The first point with a given key keeps its title and later ones are rewritten. Rewritten titles
// enter the same key set, so a later point cannot repeat them either. Blank titles are left as
// they are and reserve no key.
void disambiguate_point_titles(std::vector<Value>& points) {
  std::set<std::string> keys;
  std::map<std::string, std::set<std::string>> facts_by_key;
  for (size_t index = 0; index < points.size(); ++index) {
    Value& point = points[index];
    const Value& title_value = json::member(point, "point");
    const std::string title = title_value.is_string() ? title_value.get<std::string>() : "";
    if (uni::trim(title).empty()) continue;
    const std::string key = point_title_key(strip_topic_label(title));
    const Value& detail = json::member(point, "detail");
    const std::set<std::string> facts = detail_facts(detail.is_string() ? detail.get<std::string>() : "");
    if (keys.insert(key).second) {
      facts_by_key[key].insert(facts.begin(), facts.end());
      continue;
    }
    std::vector<std::string> candidates(facts.begin(), facts.end());
    // Ordered against the facts already recorded for this key; the first candidate that yields an
    // unused title wins.
    sort_facts(candidates, facts_by_key[key]);
    std::optional<std::string> chosen;
    for (const auto& fact : candidates) {
      // Keeps what follows the first colon; without a colon, npos + 1 wraps to 0 and the whole
      // fact is used.
      std::string value = fact.substr(fact.find(':') + 1);
      if (uni::scalar_count(value) > 40) continue;
      std::string candidate = fmt::format("{} — {}", title, value);
      if (keys.insert(point_title_key(strip_topic_label(candidate))).second) {
        chosen = candidate;
        break;
      }
    }
    // The number starts at the point's position counted from 1, so a repeat at index 2 tries
    // "Title (3)", then "Title (4)" if that key is taken.
    for (size_t n = index + 1; !chosen; ++n) {
      std::string candidate = fmt::format("{} ({})", title, n);
      if (keys.insert(point_title_key(strip_topic_label(candidate))).second) chosen = candidate;
    }
    point["point"] = *chosen;
    // Recorded under the original key, not the rewritten one, so the next repeat of the same title
    // is ordered against these facts too.
    facts_by_key[key].insert(facts.begin(), facts.end());
  }
}

}  // namespace summary_generation
