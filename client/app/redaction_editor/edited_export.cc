/*
 * Turns a saved draft into the final export text, its file name and a token that ties them to the
 * state they came from. The request must name the draft and its revision; the editor state is then
 * built against the current source, and a stale source, a conflict or an error in it stops the
 * export. The blocks are joined into one text per surface, rendered, and checked by the rules of
 * the format. When the caller asks for the written copy, it also learns whether anything was
 * hidden.
 */
#include "redaction_editor/edited_export.h"

#include "core/unicode.h"
#include "redaction/candidates.h"
#include "redaction/export_document.h"
#include "redaction/markdown_structure.h"
#include "redaction/redacted_export.h"
#include "redaction_editor/cue_rules.h"
#include "redaction_editor/edit_origins.h"
#include "redaction_editor/editor_state.h"
#include "redaction_editor/editor_store.h"

namespace redaction_editor {

namespace json = core::json;
using json::Value;

namespace {

// Whether the person's edit of a block leaves out a character of its automatic copy that is not
// white space: what the edit removed or typed over is hidden from the copy.
bool edit_hides_text(const Value& block, const Value& edit) {
  const Value& automatic_text = json::member(block, "automatic");
  // The edit's origins index the automatic copy it was made on, so they are carried to the present
  // copy before being used as positions in it.
  const Value origins = rebase_origins_to_base(json::member(edit, "base_auto"), automatic_text, json::member(edit, "origins"));
  const std::u32string automatic = redaction::chars_of(json::text_or_empty(automatic_text));
  std::vector<bool> carried(automatic.size(), false);
  if (origins.is_array())
    for (const auto& o : origins)
      if (auto at = json::as_unsigned(o); at && *at < automatic.size()) carried[*at] = true;
  // With the copy "Call Ann" edited to "Call", positions 0 to 3 are carried; the space at 4 is
  // passed over and the "A" at 5 makes the result true.
  for (size_t i = 0; i < automatic.size(); ++i)
    if (!carried[i] && !core::unicode::is_white_space(automatic[i])) return true;
  return false;
}

}  // namespace

core::Result<Value> prepare_edited_export(storage::Connection& conn, const Value& memo, const Value& request,
                                          WrittenCopy* written) {
  const Value selectors = normalize_selectors(request);
  const std::string key = document_key(selectors);
  const Value& version = json::member(request, "editor_version");
  // The type is tested first, so a missing or non-integer version is refused before its value is
  // read.
  if (!(version.is_number_integer() && version.get<int64_t>() == 1) || !json::text_is(json::member(request, "draft_key"), key))
    return core::fail("This export editor protocol or draft reference is invalid");
  auto loaded = TRY(load_draft(conn, json::member_text(memo, "id"), key));
  if (!loaded) return core::fail("Open the export-copy editor before previewing");
  const Value& draft = *loaded;
  // A preview requested for an older revision is refused, so the person does not get text other
  // than what the request was made for.
  if (json::member(request, "draft_revision") != json::member(draft, "revision"))
    return core::fail("The export draft changed. Preview the current copy again.");
  // The source as it is now, which is used for the staleness check and the token. The text itself
  // is built from the surfaces stored in the draft.
  const std::vector<Value> current = TRY(load_source_surfaces(conn, memo, selectors));
  const Value view = TRY(build_editor_state(conn, memo, draft, current));

  if (json::is_true(json::member(view, "stale")))
    return core::fail("The source changed. Resolve the previous draft against the current source before previewing.");
  if (auto error = json::as_string(json::member(view, "auto_error"))) return core::fail(std::string(*error));
  if (json::as_unsigned(json::member(view, "conflict_count")).value_or(0) > 0)
    return core::fail("Resolve edited-block conflicts before previewing.");
  if (const Value& errors = json::member(view, "errors"); errors.is_array() && !errors.empty() && errors[0].is_string())
    return core::fail(errors[0].get<std::string>());
  const Value& blocks = json::member(view, "blocks");
  if (!blocks.is_array()) return core::fail("Export blocks are unavailable");
  const Value& surfaces_value = json::member(draft, "surfaces");
  if (!surfaces_value.is_array()) return core::fail("Export source is unavailable");
  const std::vector<Value> surfaces = surfaces_value.get<std::vector<Value>>();

  // One text per surface in the same order, so texts[i] belongs to surfaces[i]; the title, the cue
  // check and the written copy rely on it. A surface without blocks keeps an empty text.
  std::vector<std::string> texts;
  for (const auto& surface : surfaces) {
    std::string text;
    for (const auto& block : blocks) {
      if (json::member(block, "surface") != json::member(surface, "key")) continue;
      if (auto t = json::as_string(json::member(block, "text"))) text += *t;
      if (auto s = json::as_string(json::member(block, "suffix"))) text += *s;
    }
    texts.push_back(std::move(text));
  }
  const std::string format = selectors["format"].get<std::string>();
  // The surface count stands for "not found", as no index can reach it.
  size_t title = surfaces.size();
  for (size_t i = 0; i < surfaces.size(); ++i)
    if (json::text_is(json::member(surfaces[i], "kind"), "title")) {
      title = i;
      break;
    }
  if (title == surfaces.size()) return core::fail("Export title is unavailable");

  // The notice is due when an applied choice has the action "custom" or the draft holds hand
  // edits, whatever those edits changed.
  bool notice = false;
  if (const Value& applied = json::member(view, "applied"); applied.is_array())
    for (const auto& a : applied) notice = notice || json::text_is(json::member(a, "action"), "custom");
  if (const Value& edits = json::member(draft, "edits"); edits.is_object() && !edits.empty()) notice = true;
  const std::string notice_text = notice ? std::string(redaction::kRedactionNotice) : std::string();
  const std::string text = redaction::render_export_text(surfaces, texts, format, notice, notice_text);
  // The limit counts Unicode scalar values of the rendered text, not bytes, and exactly 120,000
  // still passes.
  if (core::unicode::scalar_count(text) > kEditedExportMaxChars) return core::fail("The edited export is too large");

  if (format == "md") {
    if (auto refused = redaction::check_markdown_for_preview(text)) return core::fail(*refused);
  } else if (format == "srt") {
    // Cue surfaces are checked one at a time, edited or not, because the rendered file has
    // timecode rows of its own that the rule would refuse.
    for (size_t i = 0; i < surfaces.size(); ++i)
      if (json::text_is(json::member(surfaces[i], "kind"), "cue"))
        if (auto refused = check_edited_cue(texts[i])) return core::fail(*refused);
  }
  const std::string filename = redaction::export_file_name(texts[title], format);
  // Whatever goes in here changes the token when it changes: a new memo revision or another plan
  // gives a different token even if the text is the same. A member left out could change between
  // preview and export without being noticed.
  const Value binding{{"memo", json::member(memo, "id")},
                      {"source", source_digest(current)},
                      {"source_revision", json::member(memo, "revision")},
                      {"draft", draft},
                      {"plan", json::member(view, "plan")},
                      {"selectors", selectors},
                      {"output", text},
                      {"filename", filename}};
  Value prepared{{"editor", true},
                 {"editor_version", 1},
                 {"draft_key", key},
                 {"token", redaction::sha256_hex(json::write_compact(binding))},
                 {"text", text},
                 {"filename", filename},
                 {"notice", notice_text},
                 {"draft_revision", json::member(draft, "revision")}};
  for (const char* member : {"kind", "format", "include_sources", "summary_id", "locale"}) prepared[member] = selectors[member];
  if (written) {
    // Not the same test as the notice: an applied choice of any action counts, while a hand edit
    // counts only if it drops text. An edit that just adds words sets the notice but not this
    // flag.
    bool hides = json::member(view, "applied").is_array() && !json::member(view, "applied").empty();
    const Value& edits = json::member(draft, "edits");
    for (const auto& block : blocks)
      if (const Value& edit = json::member(edits, json::member_text(block, "id")); edit.is_object())
        hides = hides || edit_hides_text(block, edit);
    *written = WrittenCopy{surfaces, std::move(texts), hides};
  }
  return prepared;
}

}  // namespace redaction_editor
