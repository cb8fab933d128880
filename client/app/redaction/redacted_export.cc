/*
 * Builds the text and file name of a redacted copy, first for a preview and then again for the
 * export itself. Both entry points prepare the copy either from the memo's saved plan or through
 * the redaction editor, and then put it through the same check for unhidden values. The export
 * also compares the request's token with that of the fresh preparation, so a copy whose source,
 * plan or selection changed after its preview is refused. Nothing is cached between the two steps;
 * the token that the caller sends back is the only link.
 */
#include "redaction/redacted_export.h"

#include <fmt/format.h>

#include "core/unicode.h"
#include "redaction/apply.h"
#include "redaction/candidates.h"
#include "redaction/plan.h"
#include "redaction_editor/copy_scan.h"
#include "redaction_editor/edited_export.h"
#include "redaction_editor/editor_store.h"
#include "redaction_editor/equivalent_ids.h"
#include "shared_rules/selection_rules.h"

namespace redaction {

namespace json = core::json;
using json::Value;

namespace {

// Counted in code points, and without the extension.
constexpr size_t kMaxTitleChars = 120;

// Tests for presence, not value: a request with "editor" set to false is still refused by the
// callers, because a plain request may carry none of these keys.
bool has_editor_members(const Value& request) {
  for (const char* key : {"editor", "editor_version", "draft_key", "draft_revision"})
    if (request.is_object() && request.contains(key)) return true;
  return false;
}

// Whether `text` under `filename` is the document as it stands, with nothing protected.
bool is_unprotected(const std::vector<Value>& surfaces, std::string_view format, std::string_view text,
                    const Value& filename) {
  // Renders the untouched surface texts without a notice and compares both text and file name. A
  // copy whose text is equal but whose name differs, as when only the title was redacted and the
  // format does not print it, does not count as unprotected.
  std::vector<std::string> own;
  own.reserve(surfaces.size());
  for (const auto& surface : surfaces) own.push_back(json::member_text(surface, "text"));
  const auto title = shared_rules::position_of_title(surfaces);
  return text == render_export_text(surfaces, own, format, false, "") &&
         json::text_is(filename, export_file_name(title ? own[*title] : std::string(), format));
}

// The document's current surfaces, read as the preparation of that way reads them.
core::Result<std::vector<Value>> source_surfaces(storage::Connection& conn, const Value& memo, const Value& request,
                                                 const ExportSelection& sel, bool editor) {
  if (editor) return redaction_editor::load_source_surfaces(conn, memo, redaction_editor::normalize_selectors(request));
  const Value document = TRY(build_export_document(conn, memo, sel));
  const Value& surfaces = json::member(document, "surfaces");
  return surfaces.is_array() ? surfaces.get<std::vector<Value>>() : std::vector<Value>{};
}

// Declared ahead of its definition because the public wrapper further down calls it. When
// `written` is not null it receives the source surfaces, their texts after redaction and whether
// any span was applied; it is left untouched when the preparation fails.
core::Result<Value> prepare_plain(storage::Connection& conn, const Value& memo, const ExportSelection& sel,
                                  redaction_editor::WrittenCopy* written);

// What keeps a prepared copy from being written under a redacted name, checked alike before its
// preview is shown and before it is written, so the preview says what the export will: a copy
// that hides nothing (the document as it stands, or edits that only add), and a copy in which a
// value the scan of what it writes finds stands that no saved choice keeps. A copy the person
// redacted by hand, with nothing found left in it, passes without a saved choice.
core::Status check_redacted_copy(storage::Connection& conn, const Value& memo, const Value& request,
                                 const ExportSelection& sel, bool editor, const Value& prepared,
                                 const redaction_editor::WrittenCopy& written) {
  const auto text = json::as_string(json::member(prepared, "text"));
  if (!text) return core::fail("The redacted export could not be prepared");
  // The source is read again rather than taken from `written`, since both the comparison with the
  // unprotected document and the scan need the text before redaction.
  const std::vector<Value> source = TRY(source_surfaces(conn, memo, request, sel, editor));
  // Comes before the plan and the scan are loaded, so a copy that hides nothing gets its own
  // message and never the one about values found.
  if (!written.hides || is_unprotected(source, sel.format, *text, json::member(prepared, "filename")))
    return core::fail(std::string(kCopyHidesNothing));
  const Value plan = TRY(load_plan(conn, json::member_text(memo, "id")));
  // Whatever way the copy was made, what is written is scanned as the review scans: a found value
  // that no saved choice keeps is still in clear.
  const Value selectors = editor ? redaction_editor::normalize_selectors(request)
                                 : Value{{"kind", sel.kind}, {"format", sel.format}, {"include_sources", sel.include_sources},
                                         {"summary_id", sel.summary_id}, {"locale", sel.locale}};
  const Value reviewed = json::member(redaction_editor::load_scan(conn, json::member_text(memo, "id"), selectors, source),
                                      "candidates");
  const std::vector<Value> reviewed_list = reviewed.is_array() ? reviewed.get<std::vector<Value>>() : std::vector<Value>{};
  if (!TRY(redaction_editor::unkept_found_values(memo, written, plan, reviewed_list)).empty())
    return core::fail(std::string(kCopyShowsFound));
  return {};
}

}  // namespace

// Drops control characters and the characters that Windows forbids in file names, without putting
// anything in their place: "Q1/Q2: Plan" becomes "Q1Q2 Plan". Tabs and line breaks go too, so
// words separated only by a line break are joined.
std::string sanitize_file_name(std::string_view text) {
  std::u32string out;
  for (char32_t c : chars_of(text)) {
    if (c < 0x20 || c == 0x7F || c == U'\\' || c == U'/' || c == U':' || c == U'*' || c == U'?' || c == U'"' ||
        c == U'<' || c == U'>' || c == U'|')
      continue;
    out += c;
  }
  return utf8_of(out);
}

std::string export_file_name(std::string_view title, std::string_view format) {
  // Any format other than "srt" and "md" gets "txt".
  const std::string_view extension = format == "srt" ? "srt" : format == "md" ? "md" : "txt";
  std::u32string name = chars_of(core::unicode::collapse_white_space(sanitize_file_name(title)));
  if (name.size() > kMaxTitleChars) name.resize(kMaxTitleChars);
  std::string trimmed(core::unicode::trim(utf8_of(name)));
  if (trimmed.empty()) trimmed = "Recording";
  return fmt::format("{}.{}", trimmed, extension);
}

// Prepares from the saved plan without the check for unhidden values, which the preview and export
// functions add.
core::Result<Value> prepare_redacted_export(storage::Connection& conn, const Value& memo, const ExportSelection& sel) {
  return prepare_plain(conn, memo, sel, nullptr);
}

namespace {

core::Result<Value> prepare_plain(storage::Connection& conn, const Value& memo, const ExportSelection& sel,
                                  redaction_editor::WrittenCopy* written) {
  const Value document = TRY(build_export_document(conn, memo, sel));
  const Value& raw_surfaces = json::member(document, "surfaces");
  const std::vector<Value> surfaces = raw_surfaces.is_array() ? raw_surfaces.get<std::vector<Value>>() : std::vector<Value>{};
  // Measures the surfaces in their JSON form, so keys, quotes and escapes count towards the 60,000
  // code points as well as the text.
  if (chars_of(surfaces_json(surfaces)).size() > 60'000)
    return core::fail("This content is too large to review for export redaction");
  const std::string memo_id = json::member_text(memo, "id");
  const Value plan = TRY(load_plan(conn, memo_id));
  const Value& entities = json::member(plan, "entities");
  const std::vector<Value> chosen = entities.is_array() ? entities.get<std::vector<Value>>() : std::vector<Value>{};
  // Occurrences chosen in a saved summary's other rendering (with or without sources) count here.
  const Value selectors{{"kind", sel.kind}, {"format", sel.format}, {"include_sources", sel.include_sources},
                        {"summary_id", sel.summary_id}, {"locale", sel.locale}};
  // Must come before apply_redactions, which needs the choices expressed against the surfaces
  // being rendered here.
  const std::vector<Value> decisions = TRY(redaction_editor::translate_decisions(conn, memo, selectors, surfaces, chosen));
  const AppliedRedaction applied = TRY(apply_redactions(surfaces, decisions, sel.format));

  // Without a title surface the last surface names the file. With no surfaces the index is 0 but
  // is not used, because the next line passes an empty title and the name falls back to
  // "Recording".
  const size_t title = shared_rules::position_of_title(surfaces).value_or(surfaces.empty() ? 0 : surfaces.size() - 1);
  // Built from the redacted texts, so a value hidden in the title is hidden in the file name too.
  const std::string filename = export_file_name(surfaces.empty() ? "" : applied.texts[title], sel.format);
  // The notice is added only when a custom replacement was used; otherwise it stays empty and the
  // renderer is told to leave it out.
  const std::string notice = applied.custom_replacement ? std::string(kRedactionNotice) : std::string();
  const std::string text = render_export_text(surfaces, applied.texts, sel.format, !notice.empty(), notice);
  const uint64_t revision = json::as_unsigned(json::member(memo, "revision")).value_or(0);
  const std::string source_digest = redaction_editor::source_digest(surfaces);
  const std::string digest_of_plan = plan_digest(plan);
  // Everything that identifies the source and the choices goes into the token. If the memo moves
  // from revision 7 to 8 after the preview, the token changes even when the rendered text stays
  // the same. A new field that can alter the output belongs here too, unless the hashes of text
  // and file name already cover it.
  const std::string binding = fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}", memo_id, revision, sel.kind, sel.format,
                                          sel.include_sources ? "true" : "false", sel.summary_id, sel.locale,
                                          digest_of_plan, source_digest);
  const std::string token = sha256_hex(fmt::format("{}|{}|{}", binding, sha256_hex(text), sha256_hex(filename)));
  Value labels = Value::array();
  collect_category_labels(categories(), labels);
  Value spans = Value::array();
  for (const auto& s : applied.spans) spans.push_back(s);
  Value warnings = Value::array();
  for (const auto& w : applied.warnings) warnings.push_back(w);
  // Set after the last step that can fail. `hides` is true only when at least one span was
  // applied.
  if (written) *written = redaction_editor::WrittenCopy{surfaces, applied.texts, !applied.spans.empty()};
  return Value{{"token", token},
               {"memo_id", memo_id},
               {"source_revision", revision},
               {"kind", sel.kind},
               {"format", sel.format},
               {"summary_id", sel.summary_id},
               {"include_sources", sel.include_sources},
               {"source_digest", source_digest},
               {"plan_digest", digest_of_plan},
               {"filename", filename},
               {"notice", notice},
               {"text", text},
               {"warnings", std::move(warnings)},
               {"custom_replacement", applied.custom_replacement},
               {"applied", std::move(spans)},
               {"category_labels", std::move(labels)}};
}

}  // namespace

// Returns the prepared copy only after the check has passed, so no token is handed out for a copy
// that the export would refuse on the same grounds.
core::Result<Value> preview_redacted_export(storage::Connection& conn, const Value& memo, const Value& request) {
  const bool editor = json::is_true(json::member(request, "editor"));
  if (!editor && has_editor_members(request)) return core::fail("Invalid export editor protocol");
  ExportSelection sel = read_export_selection(request);
  // The editor's normalized format replaces the one read from the request, so the check renders
  // the unprotected document in the format the copy was prepared in.
  if (editor) sel.format = redaction_editor::normalize_selectors(request)["format"].get<std::string>();
  redaction_editor::WrittenCopy written;
  Value prepared = editor ? TRY(redaction_editor::prepare_edited_export(conn, memo, request, &written))
                          : TRY(prepare_plain(conn, memo, sel, &written));
  TRY(check_redacted_copy(conn, memo, request, sel, editor, prepared, written));
  return prepared;
}

// Prepares the copy afresh from the stored memo and plan; from the reviewed preview it uses the
// token and, for the editor, the file name. Returns the text alone.
core::Result<std::string> redacted_export_text(storage::Connection& conn, const Value& memo, const Value& request,
                                               std::string_view export_locale) {
  const bool editor = json::is_true(json::member(request, "editor"));
  if (!editor && has_editor_members(request)) return core::fail("Invalid export editor protocol");
  const auto token = json::as_string(json::member(request, "token"));
  if (!token) return core::fail("A redacted export needs its reviewed preview");
  const auto kind = json::as_string(json::member(request, "kind"));
  if (!kind) return core::fail("A redacted export needs a content kind");
  const auto format = json::as_string(json::member(request, "format"));
  if (!format) return core::fail("A redacted export needs a format");
  ExportSelection sel;
  sel.kind = std::string(*kind);
  sel.format = std::string(*format);
  sel.include_sources = json::is_true(json::member(request, "include_sources"));
  sel.summary_id = json::member_text(request, "summary_id");
  // The locale is part of the plain token, so when the request names none, `export_locale` must
  // equal the locale the preview used or the token will not match.
  sel.locale = std::string(json::as_string(json::member(request, "locale")).value_or(export_locale));
  redaction_editor::WrittenCopy written;
  const Value prepared = editor ? TRY(redaction_editor::prepare_edited_export(conn, memo, request, &written))
                                : TRY(prepare_plain(conn, memo, sel, &written));
  // Tested before the token so that the person is told about the file name instead of getting the
  // general out-of-date message.
  if (editor && json::member(request, "filename") != json::member(prepared, "filename"))
    return core::fail("The destination filename differs from the reviewed export. Edit the title in the export copy, then "
                      "preview again.");
  if (!json::text_is(json::member(prepared, "token"), *token))
    return core::fail("This export preview is out of date. Open the redacted export and review it again.");
  const auto text = json::as_string(json::member(prepared, "text"));
  if (!text) return core::fail("The redacted export could not be prepared");
  // Repeated although the token matched, because the scan's findings are not part of the plain
  // token.
  TRY(check_redacted_copy(conn, memo, request, sel, editor, prepared, written));
  return std::string(*text);
}

}  // namespace redaction
