/*
 * Turns the action items a model wrote in its answer into JSON items tied to the transcript
 * segments that support them. Candidates are read from the answer, dropped when they only say that
 * there is nothing to do or repeat an earlier one, and then scored against each segment by shared
 * tokens. The best segment and its fitting neighbours give the cited source ids and the quote. A
 * task without support is kept and marked uncited. The caller's tally collects counts and seen
 * keys, so passing the same one for several parts also drops repeats between them.
 */
#include "summary_generation/action_grounding.h"

#include "summary_generation/text_rules.h"
#include "summary_generation/text_similarity.h"

#include <algorithm>
#include <optional>

#include "core/unicode.h"
#include "summary_generation/action_text_checks.h"
#include "summary_generation/action_vocabulary.h"
#include "summary_generation/job_steps.h"
#include "summary_generation/summary_text_patterns.h"

namespace summary_generation {

namespace json = core::json;
namespace uni = core::unicode;
using json::Value;

namespace {

// Keeps each whole word in order, with short words and endings intact, because the caller looks
// for exact words such as after, which match_tokens may drop or shorten.
std::vector<std::string> lower_words(std::string_view text) {
  std::vector<std::string> out;
  std::u32string word;
  for (char32_t c : uni::decode_utf8(uni::to_lower(text))) {
    if (uni::is_alphanumeric(c)) {
      word += c;
    } else if (!word.empty()) {
      out.push_back(uni::encode_utf8(word));
      word.clear();
    }
  }
  if (!word.empty()) out.push_back(uni::encode_utf8(word));
  return out;
}

size_t overlap(const std::set<std::string>& a, const std::set<std::string>& b) {
  size_t n = 0;
  for (const auto& t : a) n += b.contains(t);
  return n;
}

// An empty text gives null; otherwise the source members start as null and are replaced only when
// a source is found.
Value plain_qualification(const std::string& text) {
  if (text.empty()) return Value();
  return {{"text", text}, {"source_id", nullptr}, {"speaker", nullptr}, {"evidence_quote", nullptr}};
}

const Value* segment_entry(const Value& part, uint64_t id) {
  const Value& segments = json::member(part, "source_segments");
  if (!segments.is_array()) return nullptr;
  for (const auto& s : segments)
    if (json::as_unsigned(json::member(s, "id")) == id) return &s;
  return nullptr;
}

std::string text_member(const Value& v, const char* name) {
  const Value& m = json::member(v, name);
  return m.is_string() ? m.get<std::string>() : "";
}

// The order of first appearance matters: front() of the result later supplies a fallback quote.
void append_unique(std::vector<uint64_t>& out, const std::vector<uint64_t>& ids) {
  for (uint64_t id : ids)
    if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
}

}  // namespace

// Reduces text to tokens that survive small differences in wording. Words with CJK characters
// become overlapping pairs, since there are no spaces to split at: 完成报告 gives 完成, 成报 and 报告. Other
// words lose at most one ending, so updates and updated both become updat.
std::set<std::string> match_tokens(std::string_view text) {
  static const std::set<std::string_view> kSkippedPairs = {"我们", "你们", "他们", "这个", "那个", "一下", "下周", "讨论"};
  std::set<std::string> out;
  std::vector<std::u32string> words;
  std::u32string word;
  for (char32_t c : uni::decode_utf8(text)) {
    if (uni::is_alphanumeric(c)) {
      word += c;
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  for (const auto& w : words) {
    if (std::any_of(w.begin(), w.end(), is_cjk)) {
      std::u32string lower;
      for (char32_t c : w) lower += uni::full_lowercase(c);
      if (lower.size() == 1) {
        out.insert(uni::encode_utf8(lower));
        continue;
      }
      for (size_t i = 0; i + 1 < lower.size(); ++i) {
        std::string pair = uni::encode_utf8(lower.substr(i, 2));
        if (!kSkippedPairs.contains(pair)) out.insert(std::move(pair));
      }
      continue;
    }
    if (w.size() <= 2) continue;
    std::u32string lower;
    for (char32_t c : w) lower += uni::full_lowercase(c);
    std::string t = uni::encode_utf8(lower);
    if (is_summary_stop_word(t)) continue;
    const size_t n = lower.size();
    // n counts code points while resize counts bytes; the two agree on these endings because they
    // are ASCII. notes has 5 letters, too few for the es rule, so it loses only its s.
    if (n >= 7 && t.ends_with("ing")) t.resize(t.size() - 3);
    else if (n >= 6 && (t.ends_with("ed") || t.ends_with("es"))) t.resize(t.size() - 2);
    else if (n >= 5 && t.ends_with("s")) t.resize(t.size() - 1);
    out.insert(std::move(t));
  }
  return out;
}

GroundedItems ground_action_items(std::string_view answer, const std::vector<SourceSegment>& segments,
                                  const CitationMap& citations, const Value& part, const std::map<uint64_t, std::string>& recording_texts,
                                  GroundingTally& tally, const SpeakerDisplayName& display_name) {
  const Value& speaker_names = json::member(part, "speaker_names");
  std::vector<std::string> names;
  if (speaker_names.is_object()) {
    for (const auto& [label, value] : speaker_names.items()) {
      if (value.is_string() && !uni::is_blank(value.get<std::string>())) names.emplace_back(uni::trim(value.get<std::string>()));
      names.push_back(display_name(label, speaker_names));
    }
  }
  if (const Value& ss = json::member(part, "source_segments"); ss.is_array()) {
    for (const auto& s : ss) {
      const std::string label = text_member(s, "speaker");
      if (label.empty()) continue;
      names.push_back(display_name(label, speaker_names));
      if (!label.starts_with("SPEAKER_")) names.push_back(label);
    }
  }
  // unique removes only neighbouring duplicates, so the list must be sorted first.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());

  ActionItemAnswer read = read_action_item_answer(answer, names);
  GroundedItems out{{}, read.list_item_count, read.table_item_count, read.restated_count, read.field_block_count};
  // Checkbox marks, heading marks and citation brackets the model kept are no part of a task.
  for (auto& c : read.candidates) c.text = normalize_item_text(c.text);
  const auto& candidates = read.candidates;
  if (candidates.empty()) return out;

  auto says_none = [](std::string_view t) { return is_no_action_statement(t) && !mentions_other_items(t); };
  // One statement that nothing is to be done raises the gate; the answer's sentences are searched
  // only if no candidate made it.
  bool gate = std::any_of(candidates.begin(), candidates.end(), [&](const ActionCandidate& c) { return says_none(c.text); });
  if (!gate) {
    std::vector<std::string> lines;
    std::vector<std::string_view> views;
    for (size_t at = 0;;) {
      size_t nl = answer.find('\n', at);
      views.push_back(answer.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
      if (nl == std::string_view::npos) break;
      at = nl + 1;
    }
    for (const auto& s : answer_sentences(views)) gate = gate || says_none(s);
  }
  if (gate) {
    // Tells a task from filler once the gate is up: an owner, a due date or an actionable
    // statement suffices, and so does a name label before an action verb, as in **Anna: send the
    // report**, where the asterisks come off first.
    auto real = [&](const ActionCandidate& c) {
      if (is_no_action_statement(c.text)) return false;
      if (!uni::trim(c.owner).empty() || !uni::trim(c.due).empty() || is_actionable_statement(c.text)) return true;
      std::string t(uni::trim(c.text));
      size_t b = t.find_first_not_of('*'), e = t.find_last_not_of('*');
      t = b == std::string::npos ? "" : uni::to_lower(uni::trim(t.substr(b, e - b + 1)));
      for (std::string_view sep : {":", "：", " to "}) {
        size_t at = t.find(sep);
        if (at == std::string::npos) continue;
        if (is_name_label(t.substr(0, at)) && starts_with_action_verb(t.substr(at + sep.size()))) return true;
      }
      return false;
    };
    // One real candidate is enough to pass the whole list on to the checks below; with none, all
    // of them count as dropped.
    if (std::none_of(candidates.begin(), candidates.end(), real)) {
      tally.candidate_count += candidates.size();
      tally.dropped_count += candidates.size();
      return out;
    }
  }

  std::vector<std::set<std::string>> segment_tokens;
  for (const auto& s : segments) segment_tokens.push_back(match_tokens(s.text));

  for (const auto& c : candidates) {
    // Candidates past the limit stay out of the tally too, because this stands before the count.
    if (out.items.size() >= kMaxActionItemsPerPart) break;
    ++tally.candidate_count;
    if (is_no_action_statement(c.text)) {
      ++tally.dropped_count;
      continue;
    }
    const std::string owner(uni::trim(c.owner)), due(uni::trim(c.due));
    // The same task for another owner or date has another key and stays. A bare || means that
    // nothing is left of all three parts.
    const std::string key = compact_key(c.text) + "|" + normalize_words(owner) + "|" + compact_key(due);
    if (key == "||" || !tally.keys.insert(key).second) {
      ++tally.dropped_count;
      continue;
    }
    const auto T = match_tokens(c.text), D = match_tokens(due);
    const std::string O = uni::to_lower(owner);
    // A task with more than two tokens must share two with a segment, a shorter one must share
    // one; a task with no tokens can't be grounded.
    const size_t m = T.size() <= 2 ? 1 : 2;
    std::vector<double> scores(segments.size(), 0);
    double best = 0;
    for (size_t i = 0; i < segments.size(); ++i) {
      const size_t o = overlap(T, segment_tokens[i]);
      // The bonuses below only rank segments that passed this test. Three shared tokens, a
      // matching owner and a shared due token give 3 + 1 + 0.5 = 4.5.
      if (o < m) continue;
      double score = static_cast<double>(o);
      const std::string speaker = uni::to_lower(segments[i].speaker);
      if (!O.empty() && O != "all" && O != "group" && (speaker.find(O) != std::string::npos || O.find(speaker) != std::string::npos))
        score += 1;
      if (!D.empty() && overlap(D, segment_tokens[i]) > 0) score += 0.5;
      scores[i] = score;
      best = std::max(best, score);
    }
    std::vector<size_t> grounded;
    // best is above zero only when some segment scored, so both searches below find a pick to
    // dereference.
    if (best > 0) {
      const auto words = lower_words(c.text);
      auto has = [&](std::string_view w) { return std::find(words.begin(), words.end(), w) != words.end(); };
      size_t primary = 0;
      // With these words the latest close match is taken: scores 3 and 2.5 on ids 4 and 9 pick 9.
      // Otherwise the higher score wins and a tie goes to the lower id.
      if (has("after") || has("before") || has("reconvene") || (has("next") && has("meeting"))) {
        std::optional<size_t> pick;
        for (size_t i = 0; i < segments.size(); ++i)
          if (scores[i] > 0 && scores[i] >= best - 0.5 && (!pick || segments[i].id >= segments[*pick].id)) pick = i;
        primary = *pick;
      } else {
        std::optional<size_t> pick;
        for (size_t i = 0; i < segments.size(); ++i) {
          if (scores[i] <= 0) continue;
          if (!pick || scores[i] > scores[*pick] || (scores[i] == scores[*pick] && segments[i].id < segments[*pick].id)) pick = i;
        }
        primary = *pick;
      }
      auto neighbour_ok = [&](size_t j) {
        return segments[j].speaker == segments[primary].speaker && overlap(T, segment_tokens[j]) >= m;
      };
      // Pushed in segment order, so front() is the previous neighbour when that one fits; the
      // quote, the acceptance ids and the owner's evidence then come from there and not from the
      // primary segment.
      if (primary > 0 && neighbour_ok(primary - 1)) grounded.push_back(primary - 1);
      grounded.push_back(primary);
      if (primary + 1 < segments.size() && neighbour_ok(primary + 1)) grounded.push_back(primary + 1);
    }
    std::vector<uint64_t> cited, acceptance;
    for (size_t g : grounded)
      if (auto it = citations.find(segments[g].id); it != citations.end()) append_unique(cited, it->second);
    if (!grounded.empty())
      if (auto it = citations.find(segments[grounded.front()].id); it != citations.end()) append_unique(acceptance, it->second);
    std::string quote_source = grounded.empty() ? "" : segments[grounded.front()].text;
    // An empty segment text falls back on the recording text of the first cited id.
    if (quote_source.empty() && !cited.empty())
      if (auto it = recording_texts.find(cited.front()); it != recording_texts.end()) quote_source = it->second;
    const bool usable = !grounded.empty() && !cited.empty() && !uni::trim(quote_source).empty();

    Value owner_q = plain_qualification(owner), due_q = plain_qualification(due);
    if (!usable) {
      ++tally.uncited_count;
    } else {
      if (!owner.empty()) {
        auto entry_ids = citations.find(segments[grounded.front()].id);
        const Value* entry = entry_ids != citations.end() && !entry_ids->second.empty() ? segment_entry(part, entry_ids->second.front()) : nullptr;
        const std::string label = entry ? text_member(*entry, "speaker") : "";
        const std::string text = entry ? std::string(uni::trim(text_member(*entry, "text"))) : "";
        if (entry && !label.empty() && !text.empty()) {
          const std::string lo = uni::to_lower(owner);
          // speaker is filled only if the owner equals the label, its display name or its entry in
          // speaker_names, ignoring case; the quote is attached either way.
          const bool matches = lo == uni::to_lower(label) || lo == uni::to_lower(display_name(label, speaker_names)) ||
                               lo == uni::to_lower(text_member(speaker_names, label.c_str()));
          owner_q = {{"text", owner}, {"source_id", entry_ids->second.front()},
                     {"speaker", matches ? Value(label) : Value()}, {"evidence_quote", text}};
        }
      }
      if (!due.empty()) {
        // Takes the first grounded segment whose entry contains the due text exactly as written;
        // if none does, due_q keeps its plain form without a source.
        for (size_t g : grounded) {
          auto ids = citations.find(segments[g].id);
          if (ids == citations.end() || ids->second.empty()) continue;
          const Value* entry = segment_entry(part, ids->second.front());
          if (!entry || text_member(*entry, "text").find(due) == std::string::npos) continue;
          due_q = {{"text", due}, {"source_id", ids->second.front()}, {"speaker", text_member(*entry, "speaker")},
                   {"evidence_quote", std::string(uni::trim(text_member(*entry, "text")))}};
          break;
        }
      }
    }
    Value item = Value::object();
    item["text"] = c.text;
    // An uncited item has the same members with empty values, so readers meet one shape.
    item["source_ids"] = usable ? Value(cited) : Value::array();
    item["verification"] = usable ? "source_matched" : "uncited";
    item["evidence_status"] = usable ? "quote-matched" : "no-source-line";
    item["acceptance_quote"] = usable ? first_chars(quote_source, 240) : "";
    item["acceptance_source_ids"] = usable ? Value(acceptance) : Value::array();
    item["owner"] = owner;
    item["due"] = due;
    item["metadata"] = {{"owner", owner_q}, {"due", due_q}};
    out.items.push_back(std::move(item));
  }
  return out;
}

}  // namespace summary_generation
