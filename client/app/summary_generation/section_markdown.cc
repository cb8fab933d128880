/*
 * Renders summary sections as Markdown, with the action items of each section under its text. A
 * first pass over all sections finds where each action appears last; the second writes the output,
 * and gives the task checkbox only to that last appearance. Actions are matched by a key made of
 * their text and source ids. Unverified actions are left out of both passes, so they cannot take
 * the checkbox from a verified one.
 */
#include "summary_generation/section_markdown.h"

#include <map>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "core/unicode.h"
#include "summary_generation/readable_content.h"

namespace summary_generation {

namespace json = core::json;
namespace uni = core::unicode;
using json::Value;

namespace {

using core::json::member_text;

// Unusable ids are skipped one by one and the rest kept: [4, -1, "x", 2] gives [4, 2].
std::vector<uint64_t> action_source_ids(const Value& action) {
  std::vector<uint64_t> ids;
  const Value& s = json::member(action, "source_ids");
  if (!s.is_array()) return ids;
  for (const auto& e : s) {
    if (e.is_number_unsigned()) ids.push_back(e.get<uint64_t>());
    else if (e.is_number_integer() && e.get<int64_t>() >= 0) ids.push_back(static_cast<uint64_t>(e.get<int64_t>()));
  }
  return ids;
}

bool unverified(const Value& action) { return member_text(action, "verification") == "unverified"; }

}  // namespace

// Works byte by byte, which is sound for UTF-8 because the escaped characters are ASCII and never
// occur inside a longer sequence.
std::string escape_markdown(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::string_view("\\[]*_`<>~|").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// White space and the order or repetition of ids make no difference: "Send  report" with [3, 1, 3]
// and "Send report" with [1, 3] share one key.
std::string action_identity_key(const Value& action) {
  std::set<uint64_t> ids;
  for (uint64_t id : action_source_ids(action)) ids.insert(id);
  Value key = Value::array({uni::collapse_white_space(member_text(action, "text")), Value(std::vector<uint64_t>(ids.begin(), ids.end()))});
  return json::write_compact(key);
}

core::Result<SectionsMarkdown> render_sections_markdown(const Value& sections) {
  using Position = std::pair<size_t, size_t>;
  std::map<std::string, Position> last;
  std::map<std::string, std::set<uint64_t>> cited;
  const size_t count = sections.is_array() ? sections.size() : 0;
  for (size_t i = 0; i < count; ++i) {
    const Value& actions = json::member(sections[i], "actions");
    if (!actions.is_array()) return core::fail(std::string(kSectionActionsMissing));
    for (size_t j = 0; j < actions.size(); ++j) {
      if (unverified(actions[j])) continue;
      std::string key = action_identity_key(actions[j]);
      // Later appearances overwrite earlier ones, so the final position is left once the pass
      // ends.
      last[key] = {i, j};
      for (uint64_t id : action_source_ids(actions[j])) cited[key].insert(id);
    }
  }
  SectionsMarkdown result;
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    const Value& section = sections[i];
    std::string body;
    const Value& items = json::member(section, "items");
    // A section marked empty loses its text unless it has items; its actions are written all the
    // same.
    const bool suppressed = json::member(section, "empty") == Value(true) && !(items.is_array() && !items.empty());
    if (!suppressed) {
      const std::string markdown = member_text(section, "markdown");
      std::string_view md = uni::trim(markdown);
      if (!md.empty()) {
        body.append(md);
        body.append("\n\n");
      }
    }
    const Value& actions = json::member(section, "actions");
    if (!actions.is_array()) return core::fail(std::string(kSectionActionsMissing));
    std::set<std::string> written;
    for (size_t j = 0; j < actions.size(); ++j) {
      const Value& action = actions[j];
      if (unverified(action)) continue;
      const bool pending = member_text(action, "verification") == "pending";
      std::string display;
      if (pending) {
        std::string quote;
        const std::string accepted = member_text(action, "acceptance_quote");
        auto lines = split_lines(accepted);
        for (size_t k = 0; k < lines.size(); ++k) {
          // Quote lines are joined with spaces, as a line break would split the list item.
          if (k) quote.push_back(' ');
          quote.append(escape_markdown(lines[k]));
        }
        display = fmt::format("**{}**: {}", member_text(action, "pending_label"), quote);
      } else {
        display = std::string(uni::trim(member_text(action, "text")));
      }
      const std::string key = action_identity_key(action);
      const Position at = last[key];
      // Within one section an action is written once: at its last place if that lies here, else at
      // its first. The same action in sections 0 and 2 is a plain "-" item in 0 and "- [ ]" in 2,
      // with `restated` at 1.
      if ((at.first == i && at.second != j) || written.contains(key)) {
        ++result.restated;
        continue;
      }
      written.insert(key);
      std::string marker = "-";
      // Pending actions never get a checkbox, and writing one does not raise `restated`.
      if (!pending) {
        if (at == Position{i, j}) marker = "- [ ]";
        else ++result.restated;
      }
      std::string citations;
      // The set yields the citations in ascending order, each once.
      for (uint64_t id : cited[key]) citations += fmt::format("[S{}]", id);
      body += citations.empty() ? fmt::format("{} {}\n", marker, display) : fmt::format("{} {} {}\n", marker, display, citations);
    }
    // A section with neither text nor written actions disappears together with its heading.
    if (!uni::trim(body).empty()) out += fmt::format("## {}\n\n{}\n", member_text(section, "heading"), body);
  }
  result.markdown = std::string(uni::trim(out));
  return result;
}

}  // namespace summary_generation
