/*
 * Carries out an export request: the format is checked, the memo loaded under the writer lock, the
 * destination tested, and then one kind of content is built and given to the file writer. The
 * kinds are tried in a fixed order: translation, redacted copy, summary, and finally the recording
 * itself by format. Work owned by other subsystems goes through a table of functions that can be
 * replaced at run time. That table is the only state shared here, and each export keeps one
 * snapshot of it. Failures before writing are reported as NotPublished.
 */
#include "workspace/exports/recording_export.h"

#include <atomic>
#include <cmath>
#include <fmt/format.h>
#include <mutex>

#include "core/unicode.h"
#include "locale/catalogue.h"
#include "locale/language_tag.h"
#include "speaker_identity/speaker_placeholders.h"
#include "transcript_timing/provenance_status.h"
#include "transcript_timing/validation_view.h"
#include "translation/export.h"
#include "workspace/exports/reading_transcript.h"
#include "workspace/workspace_state.h"
#include "workspace_database/record_store.h"
#include "workspace_database/writer.h"

namespace workspace {

namespace {

using core::json::Value;
using Kind = ExportOutcome::Kind;

// Guards the pointer only. The table is const once installed, so services run without this mutex,
// and a replaced table lives on until its last holder lets go.
std::mutex g_services_mu;
std::shared_ptr<const ExportServices> g_export_services;  // guarded by g_services_mu

// Nothing was written: the outcome of a failure before publication.
ExportOutcome refused(std::string message) { return ExportOutcome::failure(Kind::NotPublished, std::move(message)); }

using core::json::member_text;

}  // namespace

// Builds a new table on each call. An installer that replaces a single service can start from this
// one, change the member and pass it to set_export_services.
ExportServices placeholder_export_services() {
  ExportServices s;
  s.recording_language = [](const Value& memo) -> core::Result<std::string> {
    return speaker_identity::recording_language(memo);
  };
  s.timed_export_blocker = [](const Value& memo) -> core::Result<std::optional<std::string>> {
    return transcript_timing::timed_export_blocker(memo);
  };
  s.segment_timing_quality = [](const Value& memo) -> core::Result<std::vector<Value>> {
    return transcript_timing::segment_timing_quality(memo);
  };
  // Supplies load_summary and export_summary_text, which are not set here; calling an empty
  // std::function throws.
  fill_summary_export_services(s);
  s.export_translation_text = [](const Value& memo, const Value& translation,
                                  std::string_view format) -> core::Result<std::string> {
    // The connection is looked up for the current thread instead of being passed in. This service
    // therefore has to run on the thread that holds the writer, as it does inside
    // export_recording.
    storage::Connection* conn = workspace_database::thread_writer_connection();
    if (!conn) return core::fail("The workspace database is not held for this export");
    translation::ExportRenderers renderers;
    renderers.timed_export_blocker = [](const Value& m) { return transcript_timing::timed_export_blocker(m); };
    renderers.subrip = [](const Value& m) {
      const Value& segments = core::json::member(m, "segments");
      return alignment_and_timing_basis_text(std::vector<Value>(segments.begin(), segments.end()));
    };
    renderers.plain_text = [](const Value& m) { return transcript_plain_text(m); };
    return translation::export_translated_transcript(*conn, memo, translation, format, renderers);
  };
  // Answers with an error so that a request for redaction fails instead of producing an unredacted
  // file.
  s.export_reviewed_copy = [](const Value&, const Value&, std::string_view) -> core::Result<std::string> {
    return core::fail("Redaction services are not installed");
  };
  s.export_audio_copy = [](const std::filesystem::path& data_dir, const std::filesystem::path& source,
                           const std::filesystem::path& destination) {
    return publish_audio_export(data_dir, source, destination);
  };
  return s;
}

// Replaces the whole table, not single members. Exports already running finish with the table they
// fetched.
void set_export_services(ExportServices services) {
  auto shared = std::make_shared<const ExportServices>(std::move(services));
  std::lock_guard lock(g_services_mu);
  g_export_services = std::move(shared);
}

// The defaults are built on first use if nothing was installed. This happens under the mutex,
// which is not recursive, so the default builders must not call back into export_services or
// set_export_services.
std::shared_ptr<const ExportServices> export_services() {
  std::lock_guard lock(g_services_mu);
  if (!g_export_services) g_export_services = std::make_shared<const ExportServices>(placeholder_export_services());
  return g_export_services;
}

// A node without a text label is dropped along with its whole subtree. Depths 0 to 4 give five
// levels at most, which also bounds the recursion. "Plan" with a child "Budget" gives "- Plan"
// and, indented by two spaces, "- Budget". An empty result means there is no outline. The depth
// must not be negative, as it is cast to a size.
std::string mindmap_outline(const Value& node, int depth) {
  if (depth > 4) return {};
  const auto label = core::json::as_string(core::json::member(node, "label"));
  if (!label) return {};
  std::string out(static_cast<size_t>(depth) * 2, ' ');
  out += "- ";
  out += *label;
  out += '\n';
  const Value& children = core::json::member(node, "children");
  if (children.is_array())
    for (const Value& child : children) out += mindmap_outline(child, depth + 1);
  return out;
}

bool revision_differs(const Value& object, uint64_t expected) {
  const auto r = core::json::member(object, "revision");
  if (r.is_number_unsigned()) return r.get<uint64_t>() != expected;
  if (r.is_number_integer() && r.get<int64_t>() >= 0) return static_cast<uint64_t>(r.get<int64_t>()) != expected;
  return true;
}

ExportOutcome export_recording(WorkspaceState& ws, const RecordingExportRequest& req) {
  static constexpr std::string_view kFormats[] = {"md", "txt", "srt", "audio", "mindmap.md"};
  if (std::find(std::begin(kFormats), std::end(kFormats), req.format) == std::end(kFormats))
    return refused("This export format is not supported");

  // The guard lives until the function returns, so the content is built and the file written under
  // the writer lock. The summary and translation services depend on that.
  auto guard = workspace_database::lock_writer_checked(ws.writer());
  if (!guard) return refused(guard.error().message);
  auto loaded = workspace_database::load_record(guard->connection(), "memo", req.memo_id);
  if (!loaded) return refused(loaded.error().message);
  const Value& memo = *loaded;
  // Refused before any content is built; the file writer checks the target again for itself.
  if (path_within(req.destination, ws.data_dir()))
    return refused("Choose an export location outside the app data folder");

  return publish_export_content(ws.data_dir(), memo, req);
}

// The first matching branch decides the content, so the order of the branches is part of the
// behaviour. The format is not validated here: a caller other than export_recording must pass a
// supported one, since whatever reaches the end is rendered as srt.
ExportOutcome publish_export_content(const std::filesystem::path& data_dir, const Value& memo,
                                     const RecordingExportRequest& req) {
  const std::string locale = locale::normalize_locale(req.locale);
  const auto services = export_services();
  // A service's error becomes a refusal with the same message; otherwise the writer's outcome is
  // returned unchanged.
  auto publish = [&](const core::Result<std::string>& content) {
    if (!content) return refused(content.error().message);
    return write_export_file(data_dir, req.destination, *content);
  };

  if (req.translation) {
    const std::string mode = member_text(*req.translation, "mode");
    if (mode != "original" && mode != "bilingual" && mode != "translated")
      return refused("Choose an export language mode");
    // Mode "original" falls through, so redaction and summary choices still apply to it. The other
    // modes return from this block, which is why redaction has to be refused here: the translated
    // text would never reach the redaction branch.
    if (mode != "original") {
      if (req.redaction)
        return refused(
            "Redaction for translated exports is not available. Choose original export or turn redaction off");
      return publish(services->export_translation_text(memo, *req.translation, req.format));
    }
  }
  if (req.redaction) {
    const Value& r = *req.redaction;
    const Value& sources = core::json::member(r, "include_sources");
    // The reviewed copy must describe this very request. An absent summary id equals an empty one,
    // and a missing include_sources counts as false. A preview reviewed as "txt" is refused for an
    // "md" request.
    const bool matches = core::json::as_string(core::json::member(r, "format")) == req.format &&
                         member_text(r, "summary_id") == req.summary_id.value_or("") &&
                         (sources.is_boolean() && sources.get<bool>()) == req.include_sources;
    if (!matches) return refused("The export request does not match its reviewed preview");
    // For a copy made in the editor the file name is also part of what was reviewed, and it must
    // match exactly.
    if (core::json::member(r, "editor") == true &&
        req.destination.filename().string() != member_text(r, "filename"))
      return refused(
          "The destination filename differs from the reviewed export. Edit the title in the export copy, then "
          "preview again.");
    return publish(services->export_reviewed_copy(memo, r, locale));
  }
  if (req.summary_id) {
    auto summary = services->load_summary(req.memo_id, *req.summary_id);
    if (!summary) return refused(summary.error().message);
    // Checked only if the caller states a revision: with 4 expected and 5 stored, the export stops
    // instead of writing text the user has not seen.
    if (req.expected_revision && revision_differs(*summary, *req.expected_revision))
      return refused("This summary changed. Reopen it before exporting.");
    return publish(services->export_summary_text(*summary, req.format, req.include_sources, locale));
  }

  // The result has two layers: an error means the check itself failed, while a contained string is
  // the reason a timed export is forbidden. Both refuse, and audio is held to the same rule as
  // srt.
  if (req.format == "srt" || req.format == "audio") {
    auto blocker = services->timed_export_blocker(memo);
    if (!blocker) return refused(blocker.error().message);
    if (*blocker) return refused(**blocker);
  }
  if (req.format == "audio") {
    const auto source = core::json::as_string(core::json::member(memo, "source_path"));
    if (!source) return refused("Audio file not found");
    return services->export_audio_copy(data_dir, std::string(*source), req.destination);
  }
  // Points into the memo, which outlives this call. It stays null without a matching summary, and
  // then the outline is empty too.
  const Value* selected = nullptr;
  const Value& summaries = core::json::member(memo, "summaries");
  if (summaries.is_array())
    for (const Value& s : summaries)
      if (core::json::member(s, "id") == core::json::member(memo, "selected_summary_id")) {
        selected = &s;
        break;
      }
  const std::string outline = selected ? mindmap_outline(core::json::member(*selected, "mindmap"), 0) : std::string();

  if (req.format == "md") {
    // "Recording" replaces a title that is missing or not a string; an empty string is kept as it
    // is.
    const std::string title = core::json::as_string(core::json::member(memo, "title")).has_value()
                                  ? member_text(memo, "title")
                                  : std::string("Recording");
    std::string out = "# " + title + "\n\n";
    if (selected) {
      auto md = services->export_summary_text(*selected, "md", req.include_sources, locale);
      if (!md) return refused(md.error().message);
      out += *md;
    }
    // These three headings are written even when their sections are empty, whereas the summary
    // part appears only if one is selected. Headings follow the reader's locale.
    out += "\n## " + locale::translate(locale, "Mind map") + "\n\n" + outline;
    out += "\n## " + locale::translate(locale, "Notes") + "\n\n" + member_text(memo, "notes");
    out += "\n\n## " + locale::translate(locale, "Transcript") + "\n\n" + transcript_plain_text(memo);
    return publish(out);
  }
  // An empty file saved as a mind map would read as a success.
  if (req.format == "mindmap.md") {
    if (outline.empty()) return refused(std::string(kNoMindMap));
    return publish(outline);
  }
  if (req.format == "txt") {
    // The recording's language, not the reader's locale, decides the default speaker labels; if it
    // can't be determined, the export is refused.
    auto language = services->recording_language(memo);
    if (!language) return refused(language.error().message);
    return publish(render_reading_transcript(memo, *language, locale, req.omit_speaker_labels));
  }
  // srt
  auto timed = services->segment_timing_quality(memo);
  if (!timed) return refused(timed.error().message);
  // Folding comes first so that a lone punctuation mark does not become a subtitle entry of its
  // own.
  return publish(alignment_and_timing_basis_text(attach_punctuation_fragments(std::move(*timed))));
}

}  // namespace workspace
