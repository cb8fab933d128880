/*
 * Builds the list of surfaces for one export and later joins the texts written for them into the
 * file. build_export_document refuses any kind and format pair other than the three it handles,
 * then adds body or cue surfaces in file order and the title last. render_export_text pairs
 * surfaces and texts by position, so the caller must keep one text per surface in the same order,
 * the title included. The title surface can be searched and edited like the others but is never
 * written into the file text.
 */
#include "redaction/export_document.h"

#include <cmath>

#include <fmt/format.h>

#include "core/unicode.h"
#include "speaker_identity/speaker_placeholders.h"
#include "summaries/markdown_render.h"
#include "summaries/summary_store.h"
#include "transcript_timing/provenance_status.h"
#include "transcript_timing/validation_view.h"
#include "workspace/exports/reading_transcript.h"
#include "workspace/record_access.h"

namespace redaction {

namespace json = core::json;
using json::Value;

namespace {

// The prefix starts out empty; render_export_text writes it ahead of the text for txt only.
Value surface(std::string key, std::string_view kind, std::string text) {
  return Value{{"key", std::move(key)}, {"kind", std::string(kind)}, {"prefix", ""}, {"text", std::move(text)}};
}

// The result always has at least one entry, and a final line feed gives a last empty one: "a\n"
// becomes "a" and "". Joining with a line feed therefore restores the text exactly.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> out;
  size_t from = 0;
  for (;;) {
    const size_t nl = text.find('\n', from);
    out.emplace_back(text.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from));
    if (nl == std::string_view::npos) return out;
    from = nl + 1;
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

ExportSelection read_export_selection(const Value& body) {
  ExportSelection s;
  if (auto kind = json::as_string(json::member(body, "kind"))) s.kind = std::string(*kind);
  // The default depends on the kind, so it is set after the kind is read and before a requested
  // format replaces it. Nothing is checked here; build_export_document rejects pairs it cannot
  // handle.
  s.format = s.kind == "summary" ? "md" : "txt";
  if (auto format = json::as_string(json::member(body, "format"))) s.format = std::string(*format);
  s.include_sources = json::is_true(json::member(body, "include_sources"));
  if (auto id = json::as_string(json::member(body, "summary_id"))) s.summary_id = std::string(*id);
  if (auto locale = json::as_string(json::member(body, "locale"))) s.locale = std::string(*locale);
  return s;
}

core::Result<Value> build_export_document(storage::Connection& conn, const Value& memo, const ExportSelection& sel) {
  Value surfaces = Value::array();
  std::string title;
  if (sel.kind == "summary" && sel.format == "md") {
    const Value summary = TRY(summaries::load_summary(conn, json::member_text(memo, "id"), sel.summary_id));
    title = json::as_string(json::member(summary, "title")).value_or("Summary");
    // The surface keys are built from the id of the loaded summary, not from the one in the
    // selection, so a summary without an id cannot be exported.
    const auto id = json::as_string(json::member(summary, "id"));
    if (!id) return core::fail("Saved summary identity is missing");
    auto rendered = summaries::render_markdown_owned(summary, sel.include_sources, sel.locale);
    Value body = surface(fmt::format("summary:{}:body#md", *id), "body", std::move(rendered.body));
    body["summary_revision"] = json::member(summary, "revision");
    surfaces.push_back(std::move(body));
    // Sources come straight after the body because render_export_text joins Markdown surfaces in
    // list order with nothing between them.
    if (sel.include_sources && !rendered.sources.empty()) {
      Value sources = surface(fmt::format("summary:{}:sources#md", *id), "body", std::move(rendered.sources));
      sources["summary_revision"] = json::member(summary, "revision");
      surfaces.push_back(std::move(sources));
    }
    surfaces.push_back(surface(fmt::format("summary:{}:title#title", *id), "title", title));
  } else if (sel.kind == "transcript" && (sel.format == "txt" || sel.format == "srt")) {
    title = json::as_string(json::member(memo, "title")).value_or("Transcript");
    if (sel.format == "txt") {
      const std::string language = speaker_identity::recording_language(memo);
      surfaces.push_back(surface("transcript:txt#reading", "body",
                                 workspace::render_reading_transcript(memo, language, sel.locale, false)));
    } else {
      // A recording whose timing blocks a timed export fails here, before any cue is built, and
      // the blocker's own text is the error.
      if (auto blocker = transcript_timing::timed_export_blocker(memo)) return core::fail(*blocker);
      const auto segments = workspace::merge_passage_pieces(transcript_timing::segment_timing_quality(memo));
      for (size_t i = 0; i < segments.size(); ++i) {
        // The position in the key keeps cues apart even when segments share an id or have none:
        // the third segment with the numeric id 7 gets "transcript:srt#cue:2:7". Positions count
        // the segments after merging.
        Value cue = surface(fmt::format("transcript:srt#cue:{}:{}", i, json::write_compact(json::member(segments[i], "id"))),
                            "cue", json::member_text(segments[i], "text"));
        // Counted from 0; render_export_text adds 1 for the number written in the file.
        cue["index"] = i;
        cue["start"] = json::member(segments[i], "start");
        cue["end"] = json::member(segments[i], "end");
        surfaces.push_back(std::move(cue));
      }
    }
    surfaces.push_back(surface("transcript:title#title", "title", title));
  } else {
    return core::fail("Redaction is available for transcript TXT, transcript SRT and saved-summary Markdown only");
  }
  return Value{{"kind", sel.kind}, {"format", sel.format}, {"title", title}, {"surfaces", std::move(surfaces)}};
}

std::string srt_timestamp(const Value& seconds) {
  double s = json::as_number(seconds).value_or(0.0);
  // Written as a negated comparison so that NaN, which fails every comparison, also becomes 0.
  if (!(s > 0)) s = 0;
  // Rounding to whole milliseconds before splitting lets the carry reach every field: 59.9996
  // becomes 60000 ms and prints as 00:01:00,000, where rounding the fraction alone could give 1000
  // milliseconds.
  const auto ms = static_cast<uint64_t>(std::llround(s * 1000.0));
  return fmt::format("{:02}:{:02}:{:02},{:03}", ms / 3'600'000, ms / 60'000 % 60, ms / 1000 % 60, ms % 1000);
}

std::string render_export_text(std::span<const Value> surfaces, std::span<const std::string> texts, std::string_view format,
                               bool with_notice, std::string_view notice) {
  const bool notice_on = with_notice && !notice.empty();
  std::vector<std::string> parts;
  for (size_t i = 0; i < surfaces.size() && i < texts.size(); ++i) {
    const std::string kind = json::member_text(surfaces[i], "kind");
    if (format == "md" && kind == "body") {
      parts.push_back(texts[i]);
    } else if (format == "txt" && kind == "body") {
      parts.push_back(json::member_text(surfaces[i], "prefix") + texts[i]);
    } else if (format == "srt" && kind == "cue") {
      const auto index = json::as_unsigned(json::member(surfaces[i], "index"));
      // Each cue ends with a line feed and the join adds another, which makes the blank line that
      // separates SRT cues.
      parts.push_back(fmt::format("{}\n{} --> {}\n{}\n", index ? *index + 1 : 1, srt_timestamp(json::member(surfaces[i], "start")),
                                  srt_timestamp(json::member(surfaces[i], "end")), texts[i]));
    }
  }
  if (format == "md") {
    const std::string text = join(parts, "");
    // The blank line ends the quote; without it, Markdown would read the first paragraph of the
    // body as part of the notice.
    return notice_on ? fmt::format("> {}\n\n{}", notice, text) : text;
  }
  if (format == "txt") {
    const std::string text = join(parts, "\n");
    return notice_on ? fmt::format("{}\n\n{}", notice, text) : text;
  }
  if (format != "srt") return "";
  std::string text = join(parts, "\n");
  if (!notice_on) return text;
  // SRT has no place for a heading, so the notice becomes the last text line of the first cue:
  // after "1", the timing line and "Hi", it goes below "Hi".
  std::vector<std::string> lines = split_lines(text);
  auto arrow = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("-->") != std::string::npos; });
  // With no cues there is no timing line to attach the notice to, and the text is returned without
  // it.
  if (arrow == lines.end()) return text;
  // If no blank line follows, this is the end of the list and the insert appends.
  auto blank = std::find_if(arrow + 1, lines.end(), [](const std::string& l) { return core::unicode::trim(l).empty(); });
  lines.insert(blank, std::string(notice));
  return join(lines, "\n");
}

}  // namespace redaction
