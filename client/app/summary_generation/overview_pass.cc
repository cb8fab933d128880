/*
 * Asks the local model once for a Markdown overview and turns the answer into cards.
 * write_overview picks the source text, opens a stage span for the call and records how it went; a
 * cancellation reaches the caller as an error, while a failed call becomes an empty overview.
 * read_overview_cards first tries the answer as a table alone, then reads it line by line into
 * title and body pairs. Each of its passes over the lines tracks fences afresh and ignores what
 * they enclose.
 */
#include "summary_generation/overview_pass.h"

#include <fmt/format.h>

#include "core/journal.h"
#include "core/unicode.h"
#include "processing_progress/failure_reason.h"
#include "processing_progress/stage_span.h"
#include "summary_generation/action_item_reader.h"
#include "summary_generation/action_text_checks.h"
#include "summary_generation/chunk_planning.h"
#include "summary_generation/model_call.h"
#include "summary_generation/point_utilities.h"
#include "summary_generation/prompt_assembly.h"
#include "summary_generation/readable_content.h"
#include "summary_generation/run_context.h"
#include "summary_generation/summary_text_patterns.h"

namespace summary_generation {

namespace json = core::json;
namespace uni = core::unicode;
using json::Value;
using pipeline::StageSpan;

namespace {

// Folds a pattern that could not run and one that found nothing into the same empty result, so
// callers see both as no match.
std::optional<core::Match> match(const core::LazyRegex& p, std::string_view text) {
  auto m = p->find(text);
  if (!m || !*m) return std::nullopt;
  return **m;
}

std::vector<std::string> row_cells(std::string_view trimmed) {
  if (trimmed.size() < 2 || !trimmed.starts_with('|') || !trimmed.ends_with('|')) return {};
  // Runs of outer bars are cut whole, so | a | b | gives a and b without empty edge cells. An
  // empty result means the line is no row, which is also what a single cell gives.
  size_t b = trimmed.find_first_not_of('|'), e = trimmed.find_last_not_of('|');
  if (b == std::string_view::npos) return {};
  std::string_view inner = trimmed.substr(b, e - b + 1);
  std::vector<std::string> cells;
  for (size_t at = 0;;) {
    size_t bar = inner.find('|', at);
    cells.emplace_back(uni::trim(inner.substr(at, bar == std::string_view::npos ? std::string_view::npos : bar - at)));
    if (bar == std::string_view::npos) break;
    at = bar + 1;
  }
  if (cells.size() < 2) return {};
  return cells;
}

// Each cell needs at least two dashes and nothing but dashes and colons: ":--" passes, while a
// lone "-" standing in a data cell does not.
bool is_separator_row(const std::vector<std::string>& cells) {
  for (const auto& c : cells) {
    if (c.empty() || c.find_first_not_of("-:") != std::string::npos || std::count(c.begin(), c.end(), '-') < 2) return false;
  }
  return true;
}

bool structured_line(std::string_view t) {
  return match(MARKDOWN_HEADING_PATTERN, t) || match(BOLD_LABEL_PATTERN, t) || match(BOLD_COLON_LABEL_PATTERN, t) ||
         match(LIST_ITEM_PATTERN, t) || is_bold_heading(t);
}

struct Pair {
  std::string title, body;
};

// The bold-title forms and the bold heading on a text; nothing when none applies.
std::optional<Pair> bold_pair(std::string_view t) {
  if (auto m = match(BOLD_LABEL_PATTERN, t)) return Pair{strip_number_marker(m->group(1)), std::string(m->group(2))};
  if (auto m = match(BOLD_COLON_LABEL_PATTERN, t)) return Pair{strip_number_marker(m->group(1)), std::string(m->group(2))};
  if (is_bold_heading(t)) {
    size_t b = t.find_first_not_of('*'), e = t.find_last_not_of('*');
    return Pair{strip_number_marker(b == std::string_view::npos ? "" : t.substr(b, e - b + 1)), ""};
  }
  return std::nullopt;
}

std::optional<Pair> colon_split(std::string_view text) {
  size_t a = text.find(':'), b = text.find("：");
  // npos is the largest size_t, so min picks the earlier colon even when one kind is absent. The
  // width then skips one byte, or the three UTF-8 bytes of the full-width form.
  size_t at = std::min(a, b);
  if (at == std::string_view::npos) return std::nullopt;
  const size_t width = at == a ? 1 : std::string_view("：").size();
  std::string_view before = uni::trim(text.substr(0, at));
  std::string body(uni::trim(text.substr(at + width)));
  std::string title(uni::trim(strip_topic_label(before)));
  // Keeps times and ratios whole: in "Start at 10:30" the colon stands between 0 and 3, so there
  // is no split. Both sides are trimmed first, so "Phase 2: 3 teams" is not split either.
  if (!before.empty() && std::isdigit(static_cast<unsigned char>(before.back())) && !body.empty() &&
      std::isdigit(static_cast<unsigned char>(body.front())))
    return std::nullopt;
  if (title.empty() || body.empty() || uni::scalar_count(title) > 60) return std::nullopt;
  const std::string words = uni::collapse_white_space(title);
  // Words are counted as spaces plus one, so eight pass and nine do not. Together with the
  // punctuation test below this keeps many mid-sentence colons from making a title.
  if (static_cast<size_t>(std::count(words.begin(), words.end(), ' ')) + 1 > 8) return std::nullopt;
  for (std::string_view bad : {"\n", "\r", "!", ",", ".", ";", "?", "！", "，", "；", "？", "。"})
    if (title.find(bad) != std::string::npos) return std::nullopt;
  return Pair{title, body};
}

void append(std::string& body, std::string_view text) {
  if (!body.empty()) body += ' ';
  body += text;
}

}  // namespace

std::optional<std::string> format_item_line(const Value& item) {
  const Value& s = json::member(item, "statement");
  if (!s.is_string() || uni::trim(s.get<std::string>()).empty()) return std::nullopt;
  const std::string statement(uni::trim(s.get<std::string>()));
  const Value& l = json::member(item, "label");
  const std::string label = l.is_string() ? std::string(uni::trim(l.get<std::string>())) : "";
  return label.empty() ? statement : fmt::format("{}: {}", label, statement);
}

std::optional<Value> table_row_card(const std::vector<std::string>& cells) {
  if (cells.size() < 2) return std::nullopt;
  std::string body;
  // Empty cells leave no separator behind: "approved", an empty cell and "Q3" give "approved ·
  // Q3".
  for (size_t i = 1; i < cells.size(); ++i)
    if (!cells[i].empty()) {
      if (!body.empty()) body += " · ";
      body += cells[i];
    }
  return project_points_with_sources(strip_number_marker(strip_topic_label(cells[0])), body);
}

std::vector<Value> read_overview_cards(std::string_view content, std::optional<size_t>* dropped_rows) {
  const auto lines = split_lines(content);
  bool fence = false, extra = false;
  std::vector<std::vector<std::string>> table;  // consecutive rows as they come
  std::vector<std::vector<std::string>> data_rows;
  auto flush_table = [&] {
    for (size_t i = 0; i < table.size(); ++i) {
      if (is_separator_row(table[i])) continue;
      // A row right above a separator is a header and is dropped with it: header, separator, A, B
      // leaves A and B. Without a separator the first row counts as data too.
      if (i + 1 < table.size() && is_separator_row(table[i + 1])) continue;
      data_rows.push_back(table[i]);
    }
    table.clear();
  };
  for (std::string_view raw : lines) {
    std::string_view t = uni::trim(raw);
    if (t.size() > 2 && t.starts_with("```")) {
      fence = !fence;
      extra = true;
      continue;
    }
    if (fence) continue;
    if (auto cells = row_cells(t); !cells.empty()) {
      table.push_back(std::move(cells));
      continue;
    }
    flush_table();
    if (!t.empty()) extra = true;
  }
  flush_table();
  std::vector<Value> cards;
  // Rows become cards only when nothing but blank lines stands beside them; a fence or one line of
  // text switches to the line reading below, which skips the rows.
  if (!data_rows.empty() && !extra) {
    for (const auto& row : data_rows) {
      if (cards.size() >= kMaxOverviewCards) break;
      if (auto card = table_row_card(row)) cards.push_back(std::move(*card));
    }
    return cards;
  }
  // The table path above leaves this unset, so a set value, even 0, tells the caller that the
  // lines were read.
  if (dropped_rows) *dropped_rows = data_rows.size();

  // Settled for the whole answer before any pair is built, because it decides what a plain line
  // means: without structure all lines join into one untitled pair, with it they belong to the
  // title above.
  bool structured = false;
  fence = false;
  for (std::string_view raw : lines) {
    std::string_view t = uni::trim(raw);
    if (t.size() > 2 && t.starts_with("```")) {
      fence = !fence;
      continue;
    }
    if (fence || t.empty() || !row_cells(t).empty()) continue;
    structured = structured || structured_line(t);
  }
  std::vector<Pair> pairs;
  // An unclosed fence leaves the flag set at the end of the previous pass; without this reset the
  // pairs would be read as if inside it.
  fence = false;
  for (std::string_view raw : lines) {
    std::string_view t = uni::trim(raw);
    if (t.size() > 2 && t.starts_with("```")) {
      fence = !fence;
      continue;
    }
    if (fence || t.empty() || !row_cells(t).empty()) continue;
    if (auto m = match(MARKDOWN_HEADING_PATTERN, t)) {
      pairs.push_back({strip_number_marker(m->group(1)), ""});
    } else if (auto bold = bold_pair(t)) {
      pairs.push_back(std::move(*bold));
    } else if (auto item = match(LIST_ITEM_PATTERN, t)) {
      const std::string text(item->group(1));
      size_t indent = 0;
      for (char32_t c : uni::decode_utf8(raw)) {
        if (!uni::is_white_space(c)) break;
        ++indent;
      }
      // The indent is counted on the raw line, since t is trimmed. A nested item adds to the pair
      // above, so sub-points do not use up cards of their own.
      if (indent >= 2 && !pairs.empty()) append(pairs.back().body, text);
      else if (auto b = bold_pair(text)) pairs.push_back(std::move(*b));
      else if (auto split = colon_split(text)) pairs.push_back(std::move(*split));
      else pairs.push_back({"", text});
    } else if (!structured) {
      if (pairs.empty()) pairs.push_back({"", std::string(t)});
      else append(pairs.back().body, t);
    } else if (!pairs.empty() && !is_none_value(t)) {
      // Plain text before the first title, such as a lead-in sentence, finds no pair to join and
      // is dropped.
      append(pairs.back().body, t);
    }
  }
  std::vector<Value> from_lines;
  for (const auto& p : pairs) {
    // Counts finished cards, not pairs, so a pair that yields none leaves its place to a later
    // one.
    if (from_lines.size() >= kMaxOverviewCards) break;
    if (auto card = project_points_with_sources(p.title, p.body)) from_lines.push_back(std::move(*card));
  }
  return from_lines;
}

core::Result<Overview> write_overview(const std::string& base_url, const Value& request, size_t part_count, const std::string& part_text,
                                      const Value& sections, const std::atomic<int>& cancel, const SummaryStatusSink& status,
                                      const core::Clock& clock) {
  TRY(check_cancelled(cancel));
  std::string source;
  if (part_count == 1) {
    source = transcript_block(part_text);
  } else if (sections.is_array()) {
    for (const auto& section : sections)
      if (const Value& items = json::member(section, "items"); items.is_array())
        for (const auto& item : items)
          if (auto line = format_item_line(item)) {
            if (!source.empty()) source += '\n';
            source += *line;
          }
  }
  // part_text is tested itself because the block built from it may not be blank. Having nothing to
  // summarise is a success without cards, and neither a span nor a model call is started.
  if (uni::trim(source).empty() || (part_count == 1 && uni::trim(part_text).empty())) return Overview{};
  const std::string prompt = fmt::format("{}\n\n{}{}", source, kOverviewInstruction, output_language_line(request));
  const uint64_t input_chars = uni::scalar_count(prompt);
  Value fields = chain_log_fields(request);
  fields["reason_code"] = "summary_overview_call";
  fields["summary_path"] = part_count == 1 ? "single" : "multi";
  fields["input_chars"] = input_chars;
  auto span = StageSpan::begin("summary_overview", fields, clock);
  TRY(status("Writing overview"));
  ModelCallInputs in;
  in.base_url = base_url;
  in.prompt = prompt;
  const Value& model = json::member(request, "model_identity");
  in.model_identity = model.is_string() ? model.get<std::string>() : "";
  in.progress_label = "Writing overview";
  in.max_tokens = 4096;
  in.lenient = true;
  auto answer = call_local_model(in, cancel, status, clock);
  // Read once after the call so that both branches below agree. A cancellation wins over the
  // result: even a complete answer is discarded and reported as cancelled.
  const bool cancelled = cancel.load(std::memory_order_acquire) != 0;
  if (!answer) {
    auto [outcome, reason] = recording::classify_failure_reason(answer.error().message);
    std::move(span).end_with_outcome(cancelled ? "cancelled" : outcome,
                             Value{{"input_chars", input_chars}, {"output_chars", 0}, {"card_count", 0}, {"reason_code", reason}});
    if (cancelled) return core::fail(std::string(kProcessingCancelled));
    return Overview{};
  }
  const Value& c = json::member(*answer, "content");
  const std::string content = c.is_string() ? c.get<std::string>() : "";
  Value end = {{"input_chars", input_chars}, {"output_chars", uni::scalar_count(content)}};
  const Value& corr = json::member(*answer, "_request_correlation");
  // A usage figure the answer lacks is left out rather than recorded as 0. The copy comes before
  // the cancellation branch, so a cancelled call that did answer still records its usage.
  for (const char* usage : {"prompt_tokens", "completion_tokens", "tokens_per_second"})
    if (corr.is_object() && corr.contains(usage)) end[usage] = corr[usage];
  if (cancelled) {
    end["card_count"] = 0;
    end["reason_code"] = recording::classify_failure_reason(kProcessingCancelled).second;
    std::move(span).end_with_outcome("cancelled", std::move(end));
    return core::fail(std::string(kProcessingCancelled));
  }
  std::optional<size_t> dropped;
  Overview out;
  out.cards = read_overview_cards(content, &dropped);
  if (dropped) {
    Value f = chain_log_fields(request);
    f["stage"] = "summary_overview";
    f["reason_code"] = "summary_overview_table_dropped";
    f["count"] = *dropped;
    runtime_journal::record("chain", "stage_detail", std::move(f));
  }
  const Value& raw = json::member(*answer, "_raw_answer");
  out.raw_answer = raw.is_string() ? raw.get<std::string>() : "";
  end["card_count"] = out.cards.size();
  end["reason_code"] = out.cards.empty() ? "summary_overview_empty" : "summary_overview_ready";
  // An answer that gives no cards is recorded as a skipped stage, not a failed one, and the caller
  // still gets a success that holds the raw answer.
  std::move(span).end_with_outcome(out.cards.empty() ? "skipped" : "success", std::move(end));
  return out;
}

}  // namespace summary_generation
