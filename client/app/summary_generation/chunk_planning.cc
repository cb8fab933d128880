/*
 * Packs transcript turns into chunks that fit the context window and prepares the log fields and
 * messages for the cases where they don't. plan_chunks derives the token budget and hands the
 * lines to pack_turns_into_chunks; if a turn is too large on its own, it is rewritten as one line
 * per source segment and everything is packed once more. Sizes come from a TokenCounter such as
 * LocalTokenizer, which sends a request per count, so the cancel flag is checked again and again
 * between counts. budget_failure turns a failure into a journal record and a message.
 */
#include "summary_generation/chunk_planning.h"

#include <memory>

#include <fmt/format.h>

#include "core/loopback_request.h"
#include "core/journal.h"
#include "core/unicode.h"
#include "speaker_identity/speaker_names.h"
#include "speaker_identity/speaker_placeholders.h"
#include "summary_generation/run_context.h"
#include "summary_generation/source_lines.h"
#include "summary_generation/summary_orderings.h"
#include "summary_generation/text_rules.h"

namespace summary_generation {

namespace json = core::json;
namespace uni = core::unicode;
using json::Value;

namespace {

constexpr uint64_t kAnswerReserve = 4096;
constexpr size_t kMaxTokenizerAnswer = 256u << 20;

// Tests the size before appending, so the body never grows past the limit; false refuses the
// piece.
bool collect_tokenizer_answer(std::string& body, std::string_view piece) {
  if (body.size() + piece.size() > kMaxTokenizerAnswer) return false;
  body.append(piece);
  return true;
}

// If the counter gives no number, the byte length takes its place. A cancelled LocalTokenizer
// request ends up here too, so callers check the flag after counting.
uint64_t tokens_of(TokenCounter& counter, std::string_view text) { return counter.count(text).value_or(text.size()); }

bool cancelled(const std::atomic<int>& cancel) { return cancel.load(std::memory_order_seq_cst) != 0; }

// Joins the range from `from` up to but excluding `to`. No separator is added, because
// format_turn_line already ends each line with a line break.
std::string join(const std::vector<std::string>& lines, size_t from, size_t to) {
  size_t size = 0;
  for (size_t i = from; i < to; ++i) size += lines[i].size();
  std::string out;
  out.reserve(size);
  for (size_t i = from; i < to; ++i) out += lines[i];
  return out;
}

// The result points into the request and is valid only while that lives unchanged; null means that
// no segment has the id.
const Value* find_segment(const Value& request, uint64_t id) {
  const Value& segments = json::member(request, "source_segments");
  if (!segments.is_array()) return nullptr;
  for (const auto& s : segments)
    if (json::as_unsigned(json::member(s, "id")) == id) return &s;
  return nullptr;
}

}  // namespace

std::string speaker_label_locale(const Value& request) {
  const Value& given = json::member(request, "speaker_label_locale");
  // Only these three values are honoured; otherwise the language is worked out from the segment
  // texts together.
  if (given == Value("zh-CN") || given == Value("en") || given == Value("ru")) return given.get<std::string>();
  std::string joined;
  const Value& segments = json::member(request, "source_segments");
  if (segments.is_array()) {
    bool first = true;
    for (const auto& s : segments) {
      const Value& text = json::member(s, "text");
      if (!text.is_string()) continue;
      if (!first) joined += '\n';
      joined += text.get_ref<const std::string&>();
      first = false;
    }
  }
  return speaker_identity::language_code(joined);
}

std::string request_speaker_name(const Value& speaker_names, std::string_view label, std::string_view locale) {
  const Value& given = json::member(speaker_names, label);
  return speaker_identity::speaker_display_name(
      given.is_string() ? std::optional<std::string_view>(given.get_ref<const std::string&>()) : std::nullopt, label, locale);
}

// The cancel flag is not owned and may be null; otherwise it must outlive the tokenizer.
LocalTokenizer::LocalTokenizer(std::string base_url, const std::atomic<int>* cancel)
    : base_url_(std::move(base_url)), cancel_(cancel) {}

std::string LocalTokenizer::tokenize_url(std::string_view base) {
  // Repeats until neither a trailing slash nor "/v1" is left, so "host/v1/" and "host/v1/v1" both
  // lead to "host/tokenize".
  while (true) {
    while (base.ends_with('/')) base.remove_suffix(1);
    if (!base.ends_with("/v1")) break;
    base.remove_suffix(3);
  }
  return fmt::format("{}/tokenize", base);
}

// Every failure, from a refused address to an unreadable answer, gives no value rather than zero,
// which would pass for an empty text.
std::optional<uint64_t> LocalTokenizer::count(std::string_view text) {
  // Checked before the request is built, so transcript text is not sent to an address that is not
  // permitted.
  if (!local_request_permitted(base_url_)) return std::nullopt;
  if (cancel_ && cancelled(*cancel_)) return std::nullopt;
  core::loopback_request::Post post;
  post.url = tokenize_url(base_url_);
  post.body = json::write_compact(Value{{"content", std::string(uni::sanitize_utf8(text))}, {"add_special", false}});
  post.headers = {"Content-Type: application/json"};
  if (auto bearer = bearer_header_value()) post.headers.push_back("Authorization: " + *bearer);
  post.timeout = std::chrono::milliseconds(30'000);
  post.protocols = "http,https";
  post.cancel = cancel_;
  std::string answer;
  // Captures the answer by reference, so it has to stay alive until send returns.
  post.on_body = [&answer](long, std::string_view piece) { return collect_tokenizer_answer(answer, piece); };
  const auto sent = core::loopback_request::send(post);
  if (!sent) return std::nullopt;
  if (sent->status < 200 || sent->status >= 300) return std::nullopt;
  auto parsed = json::parse(answer, {.refuse_duplicates = false});
  if (!parsed || !json::member(*parsed, "tokens").is_array()) return std::nullopt;
  return (*parsed)["tokens"].size();
}

std::string format_turn_line(uint64_t segment_id, std::string_view speaker, std::string_view text) {
  // Line breaks inside the name or text become spaces to keep a turn on one line, as in "[S12]
  // Ana: hello". plan_chunks reads the number back with parse_source_line, so the two formats must
  // agree.
  return fmt::format("[S{}] {}: {}\n", segment_id, line_breaks_to_spaces(speaker), line_breaks_to_spaces(uni::trim(text)));
}

// Fills each chunk with as many turns as fit and starts each later one with the last turn of the
// chunk before, if there is room. With four turns of 40 tokens and a budget of 100, the parts hold
// turns 1-2, 2-3 and 3-4.
ChunkResult<ChunkPlan> pack_turns_into_chunks(TokenCounter& counter, const std::vector<std::string>& lines, uint64_t budget,
                                              const std::atomic<int>& cancel) {
  ChunkPlan plan;
  plan.input_budget = budget;
  plan.turn_count = lines.size();
  const std::string whole = join(lines, 0, lines.size());
  plan.transcript_tokens = tokens_of(counter, whole);
  if (cancelled(cancel)) return std::unexpected(ChunkFailure{});
  if (lines.empty()) return plan;
  if (plan.transcript_tokens <= budget) {
    plan.parts.push_back(whole);
    plan.part_tokens.push_back(plan.transcript_tokens);
    return plan;
  }
  const size_t n = lines.size();
  size_t start = 0;
  while (start < n) {
    std::optional<std::pair<size_t, uint64_t>> found;
    size_t first = start > 0 ? start - 1 : start;
    for (bool overlap = start > 0;; overlap = false) {
      first = overlap ? start - 1 : start;
      // Starting at start + 1 makes every chunk take at least one new turn, so the outer loop
      // always moves forward. The binary search relies on the count not falling as turns are
      // added.
      size_t lo = start + 1, hi = n;
      while (lo <= hi) {
        if (cancelled(cancel)) return std::unexpected(ChunkFailure{});
        const size_t m = lo + (hi - lo) / 2;
        const uint64_t count = tokens_of(counter, join(lines, first, m));
        if (count <= budget) {
          found = {m, count};
          lo = m + 1;
        } else {
          hi = m - 1;
        }
      }
      // If nothing fits with the repeated turn, the search runs once more without it.
      if (found || !overlap) break;
    }
    // Even a single turn without overlap is too large; it is counted again so that the failure can
    // report its size.
    if (!found) {
      const uint64_t count = tokens_of(counter, lines[start]);
      if (cancelled(cancel)) return std::unexpected(ChunkFailure{});
      return std::unexpected(ChunkFailure{ChunkFailure::Kind::TurnOverBudget, budget, count});
    }
    plan.parts.push_back(join(lines, first, found->first));
    plan.part_tokens.push_back(found->second);
    start = found->first;
  }
  return plan;
}

ChunkResult<ChunkPlan> plan_chunks(TokenCounter& counter, std::string_view fixed_summary, std::string_view fixed_actions,
                                   const Value& request, const TurnSet& turns, const std::atomic<int>& cancel,
                                   uint64_t context_window, const SpeakerNamer& namer) {
  if (cancelled(cancel)) return std::unexpected(ChunkFailure{});
  // The larger of the two fixed prompts is used, so one plan leaves room for either.
  const uint64_t fixed = std::max(tokens_of(counter, fixed_summary), tokens_of(counter, fixed_actions));
  if (cancelled(cancel)) return std::unexpected(ChunkFailure{});
  // Uses four fifths of the context window, multiplying first to limit rounding: 8192 gives 6553.
  const uint64_t window = context_window * 20 / 25;
  // The comparison must come before the subtraction, which would wrap around in unsigned
  // arithmetic. A window of 6553 with 1000 fixed tokens leaves a budget of 1457.
  if (window <= fixed + kAnswerReserve) return std::unexpected(ChunkFailure{ChunkFailure::Kind::TemplateOverBudget});
  const uint64_t budget = window - fixed - kAnswerReserve;
  auto packed = pack_turns_into_chunks(counter, turns.lines, budget, cancel);
  if (packed) {
    packed->turn_map = turns.turn_map;
    return packed;
  }
  if (packed.error().kind != ChunkFailure::Kind::TurnOverBudget) return packed;

  std::vector<std::string> lines;
  TurnMap map = turns.turn_map;
  const Value& names = json::member(request, "speaker_names");
  for (const auto& line : turns.lines) {
    if (cancelled(cancel)) return std::unexpected(ChunkFailure{});
    // A line with no more bytes than the budget is kept without a count, on the premise that a
    // text has no more tokens than bytes.
    if (line.size() <= budget || tokens_of(counter, line) <= budget) {
      lines.push_back(line);
      continue;
    }
    auto source = parse_source_line(line);
    auto ids = source ? turns.turn_map.find(source->number) : turns.turn_map.end();
    // A line that cannot be traced to its segments is kept whole, and the second packing then
    // reports it as too large.
    if (ids == turns.turn_map.end()) {
      lines.push_back(line);
      continue;
    }
    for (uint64_t id : ids->second) {
      const Value* segment = find_segment(request, id);
      static const Value kNull;
      const Value& speaker = segment ? json::member(*segment, "speaker") : kNull;
      const Value& text = segment ? json::member(*segment, "text") : kNull;
      const std::string label = speaker.is_string() ? speaker.get<std::string>() : "";
      std::string display = label;
      // The namer takes precedence, then a non-blank name from the request; the raw label remains
      // if there is neither.
      if (namer) display = namer(label);
      else if (const Value& n = json::member(names, label); n.is_string() && !uni::is_blank(n.get<std::string>()))
        display = std::string(uni::trim(n.get<std::string>()));
      lines.push_back(format_turn_line(id, display, text.is_string() ? text.get<std::string>() : ""));
      // Each new line stands for exactly one segment. A turn numbered 5 that covered 5, 6 and 7
      // becomes three entries, each pointing to itself; the loop reads the original map, so
      // changing the copy doesn't disturb it.
      map[id] = {id};
    }
  }
  // There is no third attempt: a single segment over the budget is returned as a failure.
  auto again = pack_turns_into_chunks(counter, lines, budget, cancel);
  if (again) again->turn_map = std::move(map);
  return again;
}

Value chain_log_fields(const Value& request) {
  Value f = Value::object();
  const Value& task = json::member(request, "task_id");
  const Value& id = json::member(request, "id");
  // Falls back from task_id to id, and to null if neither is a string.
  f["task_id"] = task.is_string() ? task : id.is_string() ? id : Value();
  for (const char* name : {"memo_id", "attempt_id", "operation_id", "source_revision"}) f[name] = json::member(request, name);
  f["parent_span_id"] = json::member(request, "chain_span_id");
  const Value& model = json::member(request, "model_identity");
  f["model_id"] = model.is_string() ? model : Value("");
  return f;
}

Value chunk_stage_fields(const Value& request, const TurnSet& turns, uint64_t context_window) {
  Value f = chain_log_fields(request);
  uint64_t segments = 0;
  // Counts segments through the map, since one turn can cover several.
  for (const auto& [key, ids] : turns.turn_map) segments += ids.size();
  f["stage"] = "chunk";
  f["context_tokens"] = context_window;
  f["segment_count"] = segments;
  f["turn_count"] = turns.lines.size();
  return f;
}

std::string budget_failure(const Value& request, const TurnSet& turns, uint64_t context_window, const ChunkFailure& failure) {
  // A cancelled run is not journalled as a failure.
  if (failure.kind == ChunkFailure::Kind::Cancelled) return std::string(kProcessingCancelled);
  Value fields = chunk_stage_fields(request, turns, context_window);
  fields["outcome"] = "failed";
  if (failure.kind == ChunkFailure::Kind::TemplateOverBudget) {
    fields["reason_code"] = "summary_chunk_template_budget_exceeded";
    // The fixed text left no room for turns, so the budget is reported as zero.
    fields["input_budget"] = 0;
    runtime_journal::record("chain", "stage_detail", std::move(fields));
    return "The template exceeds the local context budget";
  }
  fields["reason_code"] = "summary_chunk_turn_budget_exceeded";
  fields["input_budget"] = failure.input_budget;
  fields["input_tokens"] = failure.turn_tokens;
  runtime_journal::record("chain", "stage_detail", std::move(fields));
  return "A transcript segment exceeds the local context budget. Split that segment before generating.";
}

}  // namespace summary_generation
