/*
 * Builds the list of media views for one turn in four passes. It lists the recordings in scope,
 * cuts each distinct one into views, adds or links the question's attachments, and finally checks
 * and numbers the result. The first pass over the recordings leaves a table from content digest to
 * recording, which the attachment pass uses to recognise the same bytes. Most troubles with a
 * recording only add an entry to the omitted list, while a stop, a changed record or an attachment
 * problem ends the whole call with an error. Receipt ids are given last, because making room for
 * attachments can remove views from the middle.
 */
#include "ask_ai_media/turn_media.h"

#include <set>

#include "ask_ai/memo_references.h"
#include "ask_ai_media/leftovers.h"
#include "ask_ai_workflow/scope.h"
#include "core/digest.h"
#include "core/uuid.h"
#include "workspace_database/load_record.h"
#include "shared_objects/service_routines.h"
#include "workspace/memo_rules.h"
#include "workspace_database/writer.h"

namespace ask_ai_media {

namespace fs = std::filesystem;
namespace json = core::json;
using json::Value;

namespace {

// Only a name is made here, no file. The new UUID on each call keeps two cuts in the same
// directory from writing to one clip.
fs::path clip_path(const fs::path& dir) { return dir / (std::string(kClipPrefix) + core::new_uuid_v4() + ".wav"); }

struct Scope {
  std::string space;
  Value focus;
  std::string kind;    // "global" or "workspace"
  std::string filter;  // "starred" or "all"
};

// Any scope kind other than "global" falls back to "workspace", and any filter other than
// "starred" to "all", so a request without these members still gets a definite scope.
Scope scope_of(const Value& request) {
  Scope s;
  s.space = json::member_text(request, "space");
  s.focus = json::member(request, "focus");
  s.kind = json::text_is(json::member(request, "scope_kind"), "global") ? "global" : "workspace";
  s.filter = json::text_is(json::member(request, "scope_filter"), "starred") ? "starred" : "all";
  return s;
}

// The recordings of the scope that can give media: not busy processing, with a source file, and
// whose merge sources are all still there. A pool that refuses for a while is waited for, unless
// the turn is stopped.
core::Result<std::vector<Value>> list_candidates(const TurnMediaSources& sources, const Scope& s,
                                                 const std::atomic<bool>* stop) {
  if (!sources.pool || !sources.writer) return core::fail("Workspace is not available");
  const auto in_scope = [&](const Value& memo) {
    return ask_ai_workflow::memo_in_scope(memo, s.space, s.focus, s.kind, s.filter);
  };
  // The read transaction is opened inside the retried function, so each attempt starts afresh and
  // the returned list comes from a single transaction.
  return workspace_database::retry_snapshot<std::vector<Value>>(
      [&] {
        return workspace_database::heavy_read_transaction<std::vector<Value>>(
            {*sources.pool, *sources.writer},
            [&](storage::Connection& conn) { return eligible_memos_snapshot(conn, in_scope); });
      },
      stop, *sources.clock, workspace::interface_text);
}

// The recording as stored now must still be the one whose views were cut, and still in scope.
core::Status check_unchanged(const TurnMediaSources& sources, const Value& candidate, const std::string& id,
                             const Scope& s) {
  // The lock lasts until this function returns, so it covers one load and one comparison, not the
  // slow cutting that came before.
  auto locked = TRY(workspace_database::lock_writer_checked(*sources.writer));
  const Value fresh = TRY(workspace::load_record(locked.connection(), "memo", id));
  // Scope is tested again beside the revision and path, so a recording that no longer matches the
  // request is refused even where both of those are equal.
  if (!ask_ai_workflow::memo_in_scope(fresh, s.space, s.focus, s.kind, s.filter) ||
      json::member(fresh, "revision") != json::member(candidate, "revision") ||
      json::member(fresh, "source_path") != json::member(candidate, "source_path"))
    return core::fail(std::string(kRecordingChanged));
  return {};
}

void mark_attachment(Value& receipt, const std::string& id) {
  receipt["explicit_attachment"] = true;
  if (!receipt["attachment_ids"].is_array()) receipt["attachment_ids"] = Value::array();
  receipt["attachment_ids"].push_back(id);
}

}  // namespace

// The id is taken as a JSON value because the recording pass reports omissions before it has made
// sure that the id is a string.
Value not_indexed_entry(const Value& canonical_id, std::string_view reason) {
  return Value{{"canonical_id", canonical_id}, {"kind", "audio"}, {"reason", std::string(reason)}, {"coverage", "not_indexed"}};
}

void append_with_merge_sources(std::vector<MediaView>& views, std::vector<MediaView> added, const Value& merge_sources) {
  for (MediaView& v : added) {
    v.receipt["merge_source_ids"] = merge_sources;
    views.push_back(std::move(v));
  }
}

// A recording is removed with all its views, so no turn keeps just a part of one that had to make
// room.
void drop_views_of_canonical(std::vector<MediaView>& views, const Value& canonical_id) {
  std::erase_if(views, [&](const MediaView& v) { return json::member(v.receipt, "canonical_id") == canonical_id; });
}

core::Result<MediaPreparation> prepare_turn_media(const TurnMediaSources& sources, const Value& request,
                                                  size_t materials, const std::atomic<bool>* stop) {
  MediaPreparation out;
  const Scope scope = scope_of(request);

  // A. Candidates; a recording made only of another's segments is represented by that one.
  const std::vector<Value> candidates = TRY(list_candidates(sources, scope, stop));
  const auto merged = sources.merge_evidence ? sources.merge_evidence(candidates) : std::map<std::string, std::string>{};

  // B. Workspace recordings.
  struct FirstOfContent {
    std::string id;
    Value revision;
  };
  // The digest table remembers the first recording of a content even if no views come of it;
  // `prepared` holds only digests whose views were kept. A second copy is therefore still tried
  // after the first one failed to be cut.
  std::map<std::string, FirstOfContent> by_digest;
  std::set<std::string> prepared;
  for (const Value& candidate : candidates) {
    if (is_stopped(stop)) return core::fail(std::string(kStoppedByUser));
    const Value& id_value = json::member(candidate, "id");
    // Skipped before the file is looked at, so a recording represented by another one is not
    // reported as omitted.
    if (id_value.is_string() && merged.contains(id_value.get<std::string>())) continue;
    const fs::path source = json::member_text(candidate, "source_path");
    if (auto checked = check_media_file(source); !checked) {
      out.omitted.push_back(not_indexed_entry(id_value, checked.error().message));
      continue;
    }
    auto digest = core::sha256_file_hex(source);
    if (!digest) {
      out.omitted.push_back(not_indexed_entry(id_value, kMediaUnavailable));
      continue;
    }
    if (!id_value.is_string()) return core::fail(std::string(kInvalidRecordingIdentity));
    const std::string id = id_value.get<std::string>();
    const Value& revision = json::member(candidate, "revision");
    auto [first, inserted] = by_digest.try_emplace(*digest, FirstOfContent{id, revision});
    // With r1 and r2 holding the same bytes, r2 is mapped to r1. This must come before the skip
    // below, which would otherwise lose the link. The id comparison keeps a recording from
    // becoming its own alias.
    if (!inserted && first->second.id != id) out.aliases[id] = first->second.id;
    if (prepared.contains(*digest)) continue;

    SourceViewRequest view_request;
    view_request.source = source;
    view_request.title = json::member_text(candidate, "title");
    view_request.canonical_id = id;
    view_request.revision = revision;
    view_request.kind = "audio";
    view_request.expected_sha256 = *digest;
    view_request.first_number = materials + out.views.size();
    view_request.clip_path = clip_path(sources.workspace_dir);
    view_request.stop = stop;
    auto views = source_views(view_request);
    if (!views) {
      // A stop can surface as a failed cut, so it is tested first and not recorded as an omission.
      if (is_stopped(stop)) return core::fail(std::string(kStoppedByUser));
      out.omitted.push_back(not_indexed_entry(id_value, views.error().message));
      continue;
    }
    // A later, shorter recording may still fit.
    if (out.views.size() + views->size() > kMaxWorkspaceViews) {
      out.omitted.push_back(not_indexed_entry(id_value, kCandidateLimit));
      continue;
    }
    prepared.insert(*digest);
    std::set<std::string> merge_ids;
    ask_ai::collect_memo_ids(json::member(candidate, "merge_sources"), merge_ids);
    append_with_merge_sources(out.views, std::move(*views), Value(merge_ids));
    // Checked after the cut, since the record may have been written meanwhile. A mismatch ends the
    // turn.
    TRY(check_unchanged(sources, candidate, id, scope));
  }

  // C. Attachments of the question.
  const Value& listed = json::member(request, "attachments");
  const Value attachments = listed.is_array() ? listed : Value::array();
  // Counts the entries as sent, so repeated ids, which are skipped later, still use up places.
  if (attachments.size() > kMaxQuestionAttachments) return core::fail(std::string(kTooManyAttachments));
  const Value& attachment_scope = json::member(request, "attachment_scope");
  const std::string owner = attachment_scope.is_string() ? attachment_scope.get<std::string>() : scope.space;
  std::set<std::string> used;
  for (const Value& element : attachments) {
    if (!element.is_string()) return core::fail(std::string(kInvalidAttachmentIdentity));
    const std::string id = element.get<std::string>();
    if (used.contains(id)) continue;
    std::shared_ptr<const MediaAttachment> attachment;
    if (!sources.attachments) return core::fail(std::string(kAttachmentExpired));
    {
      // The lock covers only the lookup. The shared pointer keeps the attachment alive during the
      // cut, even if its table entry is erased meanwhile.
      std::lock_guard lock(sources.attachments->mu);
      auto found = sources.attachments->entries.find(id);
      if (found == sources.attachments->entries.end()) return core::fail(std::string(kAttachmentExpired));
      attachment = found->second;
    }
    if (attachment->space != owner) return core::fail(std::string(kOtherChatSession));
    used.insert(id);

    bool linked = false;
    // Marking the existing views also protects them below, where only unmarked views may be
    // removed to make room.
    for (MediaView& v : out.views)
      if (json::member_text(v.receipt, "source_sha256") == attachment->sha256) {
        mark_attachment(v.receipt, id);
        linked = true;
      }
    if (linked) continue;

    SourceViewRequest view_request;
    view_request.source = attachment->path;
    view_request.title = attachment->title;
    // Reached when no current view has these bytes, for instance after the recording was left out
    // at the limit. The attachment then takes that recording's id and revision; otherwise "a1"
    // becomes "attachment:a1" with its digest as revision.
    if (auto first = by_digest.find(attachment->sha256); first != by_digest.end()) {
      view_request.canonical_id = first->second.id;
      view_request.revision = first->second.revision;
    } else {
      view_request.canonical_id = "attachment:" + id;
      view_request.revision = attachment->sha256;
    }
    view_request.kind = attachment->kind;
    view_request.expected_sha256 = attachment->sha256;
    view_request.first_number = materials + out.views.size();
    view_request.clip_path = clip_path(sources.workspace_dir);
    view_request.stop = stop;
    std::vector<MediaView> views = TRY(source_views(view_request));
    for (MediaView& v : views) {
      v.receipt["explicit_attachment"] = true;
      v.receipt["attachment_ids"] = Value::array({id});
      out.views.push_back(std::move(v));
    }
    // Over the total, the last recording not asked for by name makes room.
    while (out.views.size() > kMaxTurnViews) {
      auto victim = std::find_if(out.views.rbegin(), out.views.rend(), [](const MediaView& v) {
        return !json::is_true(json::member(v.receipt, "explicit_attachment"));
      });
      if (victim == out.views.rend()) return core::fail(std::string(kTooMuchMedia));
      // Copied, not referenced: the erase below moves and destroys the very receipts this value is
      // read from.
      const Value canonical = json::member(victim->receipt, "canonical_id");
      drop_views_of_canonical(out.views, canonical);
      out.omitted.push_back(not_indexed_entry(canonical, kCandidateLimit));
    }
  }

  // D. Every attachment asked for must still stand behind a view.
  for (const std::string& id : used) {
    // An attachment whose cut gave an empty list has left no mark anywhere, and it is caught here.
    const bool present = std::any_of(out.views.begin(), out.views.end(), [&](const MediaView& v) {
      if (!json::is_true(json::member(v.receipt, "explicit_attachment"))) return false;
      const Value& ids = json::member(v.receipt, "attachment_ids");
      return ids.is_array() && std::find(ids.begin(), ids.end(), Value(id)) != ids.end();
    });
    if (!present) return core::fail(std::string(kAttachmentExpired));
  }
  // With 3 text items the first view becomes "s4", and the numbers run on without gaps.
  for (size_t i = 0; i < out.views.size(); ++i) out.views[i].receipt["id"] = "s" + std::to_string(materials + 1 + i);
  return out;
}

}  // namespace ask_ai_media
