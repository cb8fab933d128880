/*
 * Decides how a question is answered and picks the material for it by index. detect_overview can
 * supply a plan without a planner, and route_question turns a plan into an intent and a coverage
 * flag. For a recording answer, select_recordings yields memo ids, which select_passages takes to
 * choose passages from the same items and hits; an overview uses select_overview_passages instead.
 * Indices refer to positions in items, so the list must keep its order between these calls.
 * Results are ordered by priority, and duplicates are dropped at their later position in the
 * selections that use a seen set.
 */
#include "ask_ai_workflow/routing.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include "core/regex.h"
#include "core/unicode.h"

namespace ask_ai_workflow {

namespace json = core::json;
using ask_ai::PlanCoverage;
using ask_ai::PlanIntent;
using ask_ai::PlanSource;
using json::Value;

namespace {

// Anchored at both ends, so the whole question must be an overview request: "What's in my
// recordings?" matches, while the same words followed by "about the budget" do not and are left to
// the planner.
const core::LazyRegex kOverview(
    R"((?i)^(?:(?:你帮我|帮我|你|请)?(?:搜(?:索)?一下|查一下|看一下)?(?:我的?|所有|全部)?录音(?:里面?|中)?都?(?:有什么内容|有什么|讲了什么|说了什么)(?:吗)?|(?:请|帮我)?(?:总结|概括|概述)(?:一下)?(?:所有|全部|这些|我的)?录音(?:的内容)?|(?:please\s+)?(?:what(?:['’]s|\s+is)\s+in|what\s+(?:was|is)\s+said\s+in)\s+(?:all\s+)?(?:my|the|these)\s+recordings|(?:please\s+)?summari[sz]e\s+(?:everything|(?:all\s+)?(?:(?:my|the|these)\s+)?recordings))[?？!！.。]*$)",
    core::kBuiltinRegexOptions, "built-in overview pattern");

constexpr std::array<std::string_view, 6> kWholeScopeWords = {"全部", "所有", "整场", "all ", "every ", "entire "};
constexpr std::array<std::string_view, 8> kRewriteWords = {"上一",     "刚才",    "改写",      "翻译",
                                                           "previous", "rewrite", "translate", "shorten"};

struct Limits {
  size_t total;
  size_t per_recording;
  size_t summary_chars;
};

// Either way four recordings can fill the transcript total: 4 x 12 = 48 for full coverage, 4 x 6 =
// 24 otherwise. The summary limit applies per recording.
Limits limits_for(bool full) { return full ? Limits{48, 12, 2700} : Limits{24, 6, 1800}; }

template <size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

std::string memo_of(const Value& item) { return json::member_text(item, "memo_id"); }
bool kind_is(const Value& item, std::string_view kind) { return json::text_is(json::member(item, "kind"), kind); }

bool is_stamp_char(char32_t c) {
  return (c >= U'0' && c <= U'9') || c == U'.' || c == U':' || c == U'：' || c == U'．' || c == U'小' ||
         c == U'时' || c == U'分' || c == U'秒';
}

bool is_stamp_edge(char32_t c) {
  return core::unicode::is_white_space(c) || c == U'(' || c == U')' || c == U'[' || c == U']' || c == U'（' ||
         c == U'）';
}

// Strips spaces and brackets from both ends, then wants nothing but stamp characters and at least
// one digit. "(12:30)" passes; "(part 2)" fails on its letters and ":" fails for lack of a digit.
bool is_numeric_stamp(std::u32string_view s) {
  while (!s.empty() && is_stamp_edge(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_stamp_edge(s.back())) s.remove_suffix(1);
  if (s.empty()) return false;
  bool digit = false;
  for (char32_t c : s) {
    if (!is_stamp_char(c)) return false;
    if (c >= U'0' && c <= U'9') digit = true;
  }
  return digit;
}

// w = min(n, 5) entries from (n - w) / 2.
template <class T>
std::vector<T> middle_window(const std::vector<T>& list) {
  // A list of 9 gives w = 5 and start = 2, so entries 2 to 6; a list of five or fewer comes back
  // whole, an empty one empty.
  const size_t w = std::min<size_t>(list.size(), 5);
  const size_t start = (list.size() - w) / 2;
  return std::vector<T>(list.begin() + static_cast<std::ptrdiff_t>(start),
                        list.begin() + static_cast<std::ptrdiff_t>(start + w));
}

// The set and the list must be passed as a pair throughout: the set answers whether an index is
// present, the list keeps the position of its first insertion.
void append_once(std::vector<size_t>& list, std::set<size_t>& listed, size_t index) {
  if (listed.insert(index).second) list.push_back(index);
}

}  // namespace

std::optional<QueryPlan> detect_overview(std::string_view question) {
  auto matched = kOverview.get().is_match(core::unicode::trim(question));
  // A match that ends in an error is treated like no match, so the question simply takes the
  // normal route.
  if (!matched || !*matched) return std::nullopt;
  QueryPlan plan;
  plan.plan.intent = PlanIntent::Overview;
  plan.plan.sources = {PlanSource::Summary, PlanSource::Transcript};
  plan.plan.coverage = PlanCoverage::Full;
  plan.plan.retrieval_query = std::string(question);
  return plan;
}

Route route_question(const QueryPlan& plan, std::string_view question, bool has_history, bool has_attachments,
                     bool has_focus) {
  const std::string lower = core::unicode::to_lower(question);
  const bool whole = contains_any(lower, kWholeScopeWords);
  const bool coverage_full = plan.plan.coverage == PlanCoverage::Full;
  // Tested first so that attached or focused material wins over the plan: even an overview plan
  // becomes a recording answer here, keeping its full coverage through coverage_full.
  if (has_attachments || has_focus) return {PlanIntent::Recording, whole || coverage_full, false};
  if (plan.plan.intent == PlanIntent::Overview) return {PlanIntent::Overview, true, false};
  // History must be the sole source, must exist, and the question must ask for a rewrite. This
  // comes before the whole-scope test, so "translate all of that" stays with the earlier replies.
  if (plan.plan.sources == std::vector<PlanSource>{PlanSource::History} && has_history &&
      contains_any(lower, kRewriteWords))
    return {PlanIntent::Recording, false, true};
  // Placed ahead of the conversation test: a question with a whole-scope word reads the recordings
  // even if the plan chose conversation or named no sources.
  if (whole) return {PlanIntent::Recording, true, false};
  if (plan.plan.intent == PlanIntent::Conversation || plan.plan.sources.empty())
    return {PlanIntent::Conversation, false, false};
  return {PlanIntent::Recording, coverage_full, false};
}

std::string normalize_title(std::string_view title) {
  std::u32string t = core::unicode::decode_utf8(core::unicode::to_lower(core::unicode::trim(title)));
  // Only the part after the last dash is tested. "Standup - 12.30" is cut to "standup", whereas
  // "Budget - final" keeps its tail because that is no stamp.
  const size_t dash = t.find_last_of(U"-\u2013\u2014");
  if (dash != std::u32string::npos && is_numeric_stamp(std::u32string_view(t).substr(dash + 1))) t.resize(dash);
  while (!t.empty() && core::unicode::is_white_space(t.back())) t.pop_back();
  // Runs on what the dash step left, with trailing space removed so that a closing bracket is
  // really last. "Call (12:30)" becomes "call"; "Call (part 2)" ends up as "callpart2".
  if (!t.empty() && (t.back() == U')' || t.back() == U'）')) {
    const size_t open = t.find_last_of(U"(（");
    if (open != std::u32string::npos && is_numeric_stamp(std::u32string_view(t).substr(open))) t.resize(open);
  }
  std::u32string kept;
  for (char32_t c : t)
    if (core::unicode::is_alphanumeric(c)) kept.push_back(c);
  return core::unicode::encode_utf8(kept);
}

RecordingSelection select_recordings(const std::vector<Value>& items, const std::vector<size_t>& hits, bool full,
                                     std::string_view focus_memo_id, std::string_view search_text, size_t limit) {
  // A limit of 0 counts as 1. The focus branch relies on this: its resize would otherwise drop the
  // focused recording.
  limit = std::max<size_t>(limit, 1);
  RecordingSelection out;
  std::set<std::string> seen;
  auto add = [&](const std::string& id) {
    if (!id.empty() && seen.insert(id).second) out.memo_ids.push_back(id);
  };
  if (!focus_memo_id.empty()) {
    out.label = "focus";
    // Added before the others, so it holds the first place and survives the cut to limit; when the
    // items or hits name it again, seen filters it out.
    add(std::string(focus_memo_id));
    if (full) {
      for (const auto& item : items) add(memo_of(item));
    } else {
      for (size_t h : hits)
        if (h < items.size()) add(memo_of(items[h]));
    }
    if (out.memo_ids.size() > limit) out.memo_ids.resize(limit);
    return out;
  }
  if (full) {
    // Full coverage returns every recording with a memo id, in item order, without applying limit.
    out.label = "full";
    for (const auto& item : items) add(memo_of(item));
    return out;
  }

  struct Candidate {
    std::string memo_id;
    std::string title;
    size_t chars;
  };
  // The search text goes through the same normalization as the titles, so case, spaces and
  // punctuation cannot stop a title from being found in it.
  const std::string query = normalize_title(search_text);
  std::vector<Candidate> candidates;
  std::set<std::string> considered;
  for (const auto& item : items) {
    std::string memo = memo_of(item);
    // The first item of a recording settles its title; later items with the same memo id are
    // passed over, even if that first title did not match.
    if (memo.empty() || !considered.insert(memo).second) continue;
    std::string n = normalize_title(json::member_text(item, "title"));
    const size_t chars = core::unicode::scalar_count(n);
    // Needs at least four normalized characters. A title such as "Q3" has two and would turn up
    // inside unrelated text too easily.
    if (chars > 3 && query.find(n) != std::string::npos) candidates.push_back({std::move(memo), std::move(n), chars});
  }
  // Longest first, because the loop below compares a title only with those already retained.
  // Stable, so titles of equal length keep the order of the items.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) { return a.chars > b.chars; });
  // Holds pointers into candidates, which must not grow or be reordered from here on.
  std::vector<const Candidate*> retained;
  for (const auto& c : candidates) {
    // With "budgetreview" retained, "budget" is dropped as merely part of it. The strict length
    // test lets two recordings with the same title both stay.
    const bool inside_longer = std::any_of(retained.begin(), retained.end(), [&](const Candidate* r) {
      return r->chars > c.chars && r->title.find(c.title) != std::string::npos;
    });
    if (!inside_longer) retained.push_back(&c);
  }
  if (!retained.empty()) {
    out.label = "named";
    for (const Candidate* c : retained) {
      if (out.memo_ids.size() == limit) break;
      out.memo_ids.push_back(c->memo_id);
    }
    return out;
  }

  // Reached when no title was named. A recording is scored by its best hit alone, at 1 / (position
  // + 61), so scores fall along the list and the loop below can stop at the first one too low.
  // With the best recording at position 0 the bar is 0.8 / 61: position 15 (1/76) still passes,
  // position 16 (1/77) does not.
  out.label = "relevance";
  std::vector<std::pair<std::string, double>> scored;
  for (size_t p = 0; p < hits.size(); ++p) {
    if (hits[p] >= items.size()) continue;
    std::string memo = memo_of(items[hits[p]]);
    if (memo.empty() || !seen.insert(memo).second) continue;
    scored.emplace_back(std::move(memo), 1.0 / static_cast<double>(p + 61));
  }
  for (auto& [memo, score] : scored) {
    if (out.memo_ids.size() == limit || score < 0.8 * scored.front().second) break;
    out.memo_ids.push_back(memo);
  }
  return out;
}

PassageSelection select_passages(const std::vector<Value>& items, const std::vector<size_t>& hits,
                                 const std::vector<std::string>& memo_ids, bool full, std::string_view focus_memo_id) {
  PassageSelection out;
  out.memo_ids = memo_ids;
  const std::set<std::string> selected(memo_ids.begin(), memo_ids.end());
  const Limits limits = limits_for(full);
  std::vector<size_t> candidates;
  // Full coverage walks the items in their own order; otherwise the hits set the order, and with
  // it which passages get in before the limits are reached.
  if (full) {
    for (size_t i = 0; i < items.size(); ++i) candidates.push_back(i);
  } else {
    for (size_t h : hits)
      if (h < items.size()) candidates.push_back(h);
  }

  std::set<size_t> required_seen;
  if (!focus_memo_id.empty()) {
    // Items flagged as focused are required whatever their kind, and without checking that their
    // recording is in memo_ids.
    for (size_t i = 0; i < items.size(); ++i)
      if (json::is_true(json::member(items[i], "focused"))) append_once(out.required_focus, required_seen, i);
    auto focus_transcript = [&](size_t i) { return memo_of(items[i]) == focus_memo_id && kind_is(items[i], "transcript"); };
    std::optional<size_t> transcript;
    // Takes the best-ranked transcript passage of the focused recording; if no hit belongs to it,
    // the next loop falls back to its first one in item order.
    for (size_t h : hits)
      if (h < items.size() && focus_transcript(h)) {
        transcript = h;
        break;
      }
    for (size_t i = 0; !transcript && i < items.size(); ++i)
      if (focus_transcript(i)) transcript = i;
    if (transcript) append_once(out.required_focus, required_seen, *transcript);
  }

  // Required passages go in first and sit outside the limits; the later steps cannot move them.
  std::set<size_t> listed;
  for (size_t i : out.required_focus) append_once(out.passages, listed, i);

  std::map<std::string, size_t> summary_chars;
  for (size_t i : candidates) {
    if (!kind_is(items[i], "summary")) continue;
    const std::string memo = memo_of(items[i]);
    if (!selected.contains(memo)) continue;
    const auto text = json::as_string(json::member(items[i], "text"));
    // A summary without text is charged as 900 characters.
    const size_t size = text ? core::unicode::scalar_count(*text) : 900;
    size_t& used = summary_chars[memo];
    // Skips this passage but goes on, so a shorter one may still fit. With a limit of 1800, sizes
    // 1000, 900 and 700 admit the first and third, 1700 in all.
    if (used + size > limits.summary_chars) continue;
    used += size;
    append_once(out.passages, listed, i);
  }

  std::map<std::string, size_t> per_recording;
  size_t total = 0;
  for (size_t i : candidates) {
    if (total >= limits.total) break;
    if (!kind_is(items[i], "transcript")) continue;
    const std::string memo = memo_of(items[i]);
    if (!selected.contains(memo)) continue;
    size_t& count = per_recording[memo];
    if (count >= limits.per_recording) continue;
    // Counted even if the index is already listed, so a required focus passage among the
    // candidates also uses up its recording's share.
    ++count;
    ++total;
    append_once(out.passages, listed, i);
  }

  // A copy, because the loop appends to out.passages: iterating over that list itself would be
  // invalidated by growth and would pull in neighbours of neighbours. Neighbours are extra context
  // and do not count towards the limits.
  const std::vector<size_t> before_neighbours = out.passages;
  for (size_t i : before_neighbours) {
    if (!kind_is(items[i], "transcript")) continue;
    const std::string memo = memo_of(items[i]);
    for (size_t n : {i - 1, i + 1}) {
      if (n >= items.size()) continue;  // also the one before the first item
      if (kind_is(items[n], "transcript") && memo_of(items[n]) == memo && selected.contains(memo))
        append_once(out.passages, listed, n);
    }
  }
  return out;
}

std::vector<size_t> select_overview_passages(const std::vector<Value>& items, const std::vector<std::string>& memo_ids) {
  struct Group {
    std::vector<size_t> summaries;
    std::vector<size_t> transcripts;
  };
  std::map<std::string, Group> groups;
  for (size_t i = 0; i < items.size(); ++i) {
    const auto memo = json::as_string(json::member(items[i], "memo_id"));
    if (!memo) continue;
    if (kind_is(items[i], "summary")) groups[std::string(*memo)].summaries.push_back(i);
    else if (kind_is(items[i], "transcript")) groups[std::string(*memo)].transcripts.push_back(i);
  }
  std::vector<size_t> tier1, tier2, tier3;
  for (const auto& memo : memo_ids) {
    auto found = groups.find(memo);
    if (found == groups.end()) continue;
    const Group& g = found->second;
    if (!g.summaries.empty()) {
      // The first summary leads, the next two follow in the second tier, and up to five passages
      // from the middle of the transcript come last.
      tier1.push_back(g.summaries[0]);
      for (size_t k = 1; k < g.summaries.size() && k <= 2; ++k) tier2.push_back(g.summaries[k]);
      for (size_t i : middle_window(g.transcripts)) tier3.push_back(i);
      continue;
    }
    if (g.transcripts.empty()) continue;
    const size_t t = g.transcripts.size();
    // Rounded up to give at most three chunks. Ten passages make chunks of 4, 4 and 2: passage 4
    // goes to the first tier, 5 to 7 to the second, and 0 to 3 with 8 and 9 to the third. Since t
    // is at least 1 here, chunk is too, and the loop below advances.
    const size_t chunk = (t + 2) / 3;
    std::vector<std::vector<size_t>> chunks;
    for (size_t start = 0; start < t; start += chunk)
      chunks.emplace_back(g.transcripts.begin() + static_cast<std::ptrdiff_t>(start),
                          g.transcripts.begin() + static_cast<std::ptrdiff_t>(std::min(t, start + chunk)));
    const size_t middle = chunks.size() / 2;
    const auto window = middle_window(chunks[middle]);
    for (size_t k = 0; k < window.size(); ++k) (k == 0 ? tier1 : tier2).push_back(window[k]);
    for (size_t c = 0; c < chunks.size(); ++c)
      if (c != middle)
        for (size_t i : middle_window(chunks[c])) tier3.push_back(i);
  }
  // Joining by tier puts one passage per recording ahead of any recording's second, so shortening
  // the list from the end costs detail before it costs recordings.
  std::vector<size_t> out = std::move(tier1);
  out.insert(out.end(), tier2.begin(), tier2.end());
  out.insert(out.end(), tier3.begin(), tier3.end());
  return out;
}

// The history is written even when empty, the title section only when there are titles. The
// question comes last, under its own heading, apart from the reference data.
Value conversation_message(std::string_view question, const Value& history, const std::vector<std::string>& titles) {
  std::string text = "Earlier conversation (reference data):\n";
  text += json::write_compact(history);
  if (!titles.empty()) {
    text +=
        "\n\nRecording titles in the current scope (use only when the user asks which recordings are "
        "available):\n";
    for (size_t i = 0; i < titles.size(); ++i) {
      if (i) text += "\n";
      text += "- " + titles[i];
    }
  }
  text += "\n\nUser message:\n";
  text += question;
  return Value(std::move(text));
}

}  // namespace ask_ai_workflow
