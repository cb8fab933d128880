#include "summaries/summary_edits.h"

#include <string>
#include <vector>

#include "core/digest.h"
#include "core/journal.h"
#include "core/time.h"
#include "core/unicode.h"
#include "summaries/summary_store.h"

namespace summaries {

namespace {

using core::json::as_string;
using core::json::as_unsigned;
using core::json::member;
using core::json::Value;

std::vector<std::u32string> split_lines(std::string_view text) {
  std::vector<std::u32string> lines;
  size_t start = 0;
  while (true) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(core::unicode::decode_utf8(text.substr(start)));
      return lines;
    }
    lines.push_back(core::unicode::decode_utf8(text.substr(start, nl - start)));
    start = nl + 1;
  }
}

bool is_check_mark(char32_t c) { return c == U' ' || c == U'x' || c == U'X' || c == U'\u2713' || c == U'\u2714'; }

bool is_list_marker(std::u32string_view before) {
  for (char32_t c : before)
    if (c > 0x7F) return false;
  std::string ascii(before.begin(), before.end());
  const std::string_view t = core::unicode::trim(ascii);
  if (t == "-" || t == "*" || t == "+") return true;
  if (t.size() < 2 || (t.back() != '.' && t.back() != ')')) return false;
  for (size_t i = 0; i + 1 < t.size(); ++i)
    if (t[i] < '0' || t[i] > '9') return false;
  return true;
}

bool is_toggled_line(const std::u32string& a, const std::u32string& b) {
  if (a == b) return true;
  if (a.size() != b.size()) return false;
  size_t k = std::u32string::npos;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] == b[i]) continue;
    if (k != std::u32string::npos) return false;
    k = i;
  }
  if (k == 0 || k + 1 >= a.size()) return false;
  if (a[k - 1] != U'[' || a[k + 1] != U']') return false;
  if (!is_check_mark(a[k]) || !is_check_mark(b[k])) return false;
  return is_list_marker(std::u32string_view(a).substr(0, k - 1));
}

void journal_stage(const Value& document, uint64_t revision, std::string_view stage, std::string_view reason,
                   uint64_t count, std::string_view outcome) {
  Value fields{{"revision", revision}, {"stage", stage}, {"reason_code", reason}, {"count", count},
               {"outcome", outcome}};
  if (auto memo_id = as_string(member(document, "memo_id"))) fields["memo_id"] = *memo_id;
  if (auto id = as_string(member(document, "id"))) fields["document_id"] = *id;
  runtime_journal::record("chain", "stage_detail", std::move(fields));
}

// Matching visual aids against the new text needs the reading view's paragraphs. Until that view
// exists, aids are kept and marked stale rather than dropped on a guess; a presentation without
// aids gets the exact empty outcome.
void reconcile_edited_visuals(Value& document, uint64_t next_revision) {
  uint64_t kept = 0;
  if (auto p = document.find("presentation"); p != document.end() && p->is_object()) {
    const Value& visuals = member(*p, "visuals");
    kept = visuals.is_array() ? visuals.size() : 0;
    (*p)["stale"] = true;
    (*p)["status"] = "stale";
    if (kept == 0) {
      (*p)["visuals"] = Value::array();
      (*p)["edit_reconciliation"] = Value{{"method", "exact-current-paragraph-and-original-binding"},
                                          {"omitted_items", 0},
                                          {"retained_items", 0},
                                          {"version", 1}};
    }
  }
  journal_stage(document, next_revision, "projection", "summary_edit_reconciled", kept, "complete");
}

}  // namespace

bool is_checkbox_toggle_edit(std::string_view stored, std::string_view edited) {
  const auto a = split_lines(stored), b = split_lines(edited);
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!is_toggled_line(a[i], b[i])) return false;
  return true;
}

bool mark_structure_stale(Value& document) {
  auto found = document.is_object() ? document.find("structure") : document.end();
  if (found == document.end() || !found->is_object()) return false;
  Value& structure = *found;
  auto version = as_unsigned(member(structure, "version"));
  if (!version || *version < 1 || *version > 3) return false;
  structure["stale"] = true;
  structure["stale_reason"] = "markdown_edited";
  return true;
}

core::Status update_summary(storage::Connection& conn, Value& memo, std::string_view summary_id,
                            const Value& request) {
  auto memo_id = as_string(member(memo, "id"));
  if (!memo_id) return core::fail(std::string(kRecordingIdRequired));
  Value document = TRY(load_summary(conn, *memo_id, summary_id));
  if (!document.is_object()) return core::fail(std::string(kSummaryNotFound));

  const uint64_t revision = as_unsigned(member(document, "revision")).value_or(1);
  if (as_unsigned(member(request, "expected_revision")) != revision) return core::fail(std::string(kRevisionConflict));
  const uint64_t next = revision + 1;

  std::optional<std::string> title;
  if (request.contains("title")) {
    auto text = as_string(member(request, "title"));
    if (!text) return core::fail(std::string(kTitleLength));
    const std::string_view trimmed = core::unicode::trim(*text);
    const size_t chars = core::unicode::scalar_count(trimmed);
    if (chars < 1 || chars > kMaxTitleChars) return core::fail(std::string(kTitleLength));
    title = std::string(trimmed);
  }
  std::optional<std::string> markdown;
  if (request.contains("markdown")) {
    auto text = as_string(member(request, "markdown"));
    if (!text || text->size() > kMaxEditedMarkdownBytes) return core::fail(std::string(kInvalidSummaryText));
    markdown = std::string(*text);
  }
  const Value& provenance = member(document, "provenance");
  if (!provenance.is_null() && !provenance.is_object()) document["provenance"] = Value::object();

  if (title) document["title"] = *title;
  bool bound = false;
  {
    const Value& digest = member(member(document, "suggestions"), "markdown_digest");
    bound = digest.is_string() && digest.get_ref<const std::string&>() == markdown_digest(document);
  }
  if (markdown) {
    auto stored = as_string(member(document, "markdown"));
    const std::string previous(stored ? *stored : std::string_view());
    if (is_checkbox_toggle_edit(previous, *markdown)) {
      if (bound && document["suggestions"].is_object()) {
        document["suggestions"]["markdown_digest"] = core::sha256_hex(*markdown);
        document["suggestions"]["valid"] = true;
      }
    } else {
      reconcile_edited_visuals(document, next);
      if (mark_structure_stale(document)) {
        const Value& key_points = member(document["structure"], "key_points");
        journal_stage(document, next, "structure", "summary_structure_stale",
                      key_points.is_array() ? key_points.size() : 0, "partial");
      }
      bound = false;
    }
    document["markdown"] = *markdown;
  }
  document["revision"] = next;
  if (bound && document["suggestions"].is_object()) document["suggestions"]["summary_revision"] = next;
  document["edited"] = true;
  document["provenance"]["user_edited"] = true;
  document["updated_at"] = core::now_rfc3339();
  TRY(update_summary_payload(conn, document));
  return load_summary_state(conn, memo);
}

}  // namespace summaries
