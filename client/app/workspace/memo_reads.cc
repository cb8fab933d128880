#include "workspace/memo_reads.h"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "core/unicode.h"
#include "result_backup/result_backup.h"
#include "workspace/hidden_memos.h"
#include "workspace/memo_decorations.h"
#include "workspace/memo_rules.h"
#include "workspace/settings_route.h"
#include "workspace_database/canonical_text.h"
#include "workspace_database/memo_list_views.h"
#include "workspace_database/memo_store.h"
#include "workspace_database/read_snapshots.h"
#include "workspace_database/record_store.h"

namespace workspace {

namespace {

using core::json::Value;
using storage::Connection;

bool has_piece(std::string_view query, std::string_view piece) {
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    if (query.substr(start, end - start) == piece) return true;
    start = end + 1;
  }
  return false;
}

// Applies the decorations of one request; a hook that answers its placeholder is left out from
// then on, so a missing subsystem costs one call per request, not one per memo.
class Decorator {
 public:
  Decorator() : hooks_(memo_decorations()) {
    if (hooks_->devices_snapshot)
      if (auto devices = hooks_->devices_snapshot()) devices_ = std::move(*devices);
  }

  std::vector<std::string> queued_jobs() {
    if (!hooks_->queued_jobs) return {};
    auto jobs = hooks_->queued_jobs();
    return jobs ? std::move(*jobs) : std::vector<std::string>();
  }

  void status_label(Value& memo, std::optional<bool> auto_summary) {
    if (!hooks_->processing_status_label) return;
    (void)hooks_->processing_status_label(memo, auto_summary, devices_);
  }
  void pause(Value& memo) {
    if (!hooks_->forward_transcription_pause) return;
    (void)hooks_->forward_transcription_pause(memo);
  }
  // Whether a decoration that works on the whole memo could change the memo listed as `view`.
  bool may_change(std::string_view view) const {
    const auto live = [view](const auto& hook, const auto& may_change) {
      return hook && (!may_change || may_change(view));
    };
    return live(hooks_->processing_status_label, hooks_->label_may_change) ||
           live(hooks_->forward_transcription_pause, hooks_->pause_may_change);
  }
  std::vector<std::string> unsaved_ids() {
    if (!hooks_->unsaved_ids) return {};
    return hooks_->unsaved_ids();
  }
  // The state a full disk kept from being written stands in for the stored one.
  void unsaved(Value& memo) {
    if (!hooks_->unsaved_memo) return;
    auto held = hooks_->unsaved_memo(memo);
    if (!held) return;
    for (const auto& [key, value] : held->items()) memo[key] = value;
  }
  void speaker_locale(Value& memo) {
    if (!hooks_->attach_speaker_label_locale) return;
    (void)hooks_->attach_speaker_label_locale(memo);
  }

 private:
  std::shared_ptr<const MemoDecorations> hooks_;
  Value devices_ = Value::object();
};

}  // namespace

core::Result<ResumeInputs> load_resume_inputs(workspace_database::SnapshotTarget db) {
  return workspace_database::light_snapshot<ResumeInputs>(db, [](Connection& conn) -> core::Result<ResumeInputs> {
    ResumeInputs inputs;
    inputs.preferences = read_preferences(conn);
    inputs.auto_summarize = TRY(auto_summary_preference(conn));
    // A row list that cannot be read counts as no recordings.
    if (auto rows = storage::list_memo_rows(conn))
      for (auto& row : *rows) inputs.memos.push_back(std::move(row.meta));
    return inputs;
  });
}

core::Result<std::optional<bool>> auto_summary_preference(Connection& conn) {
  // The settings route stores `auto_summarize` at the top of the preferences document.
  storage::Statement stmt = TRY(conn.prepare_cached(
      "SELECT CASE json_type(payload, '$.auto_summarize') WHEN 'true' THEN 1 WHEN 'false' THEN 0 END "
      "FROM records WHERE kind='preferences' AND id='preferences' AND json_valid(payload)"));
  if (!TRY(stmt.step()) || stmt.is_null(0)) return std::optional<bool>();
  return std::optional<bool>(stmt.int64(0) != 0);
}

core::Result<MemoForView> load_memo_for_view(Connection& conn, std::string_view memo_id) {
  MemoForView out;
  out.memo = TRY(workspace_database::load_record(conn, "memo", memo_id));
  out.memo["previous_results_available"] = result_backup::has_result_backup(conn, memo_id);
  out.auto_summary = TRY(auto_summary_preference(conn));
  return out;
}

core::Result<MemoList> read_memo_list(WorkspaceState& ws, bool include_filtered) {
  return workspace_database::heavy_snapshot<MemoList>(ws.snapshots(), [&](Connection& conn) -> core::Result<MemoList> {
    MemoList out;
    // The decorated list, so what other subsystems attach to a memo reaches the list as well.
    out.memos = TRY(workspace_database::list_records(conn, "memo"));
    if (!include_filtered) drop_hidden_memos(out.memos);
    out.auto_summary = TRY(auto_summary_preference(conn));
    return out;
  });
}

core::Result<MemoListViews> read_memo_list_views(WorkspaceState& ws, bool include_filtered,
                                                 const storage::ViewMark& mark) {
  return workspace_database::light_snapshot<MemoListViews>(
      ws.snapshots(), [&](Connection& conn) -> core::Result<MemoListViews> {
        MemoListViews out;
        if (mark) {
          auto marked = TRY(storage::list_memo_view_items(conn, include_filtered, mark));
          out.views = std::move(marked.views);
          out.marked = std::move(marked.marked);
        } else {
          out.views = TRY(storage::list_memo_view_items(conn, include_filtered));
        }
        out.auto_summary = TRY(auto_summary_preference(conn));
        return out;
      });
}

namespace {

void set_queue_position(Value& memo, const std::vector<std::string>& queued) {
  auto id = core::json::as_string(core::json::member(memo, "id"));
  if (!id) return;
  for (size_t k = 0; k < queued.size(); ++k)
    if (queued[k] == *id) {
      memo["queue_position"] = k + 1;
      return;
    }
}

// Whether the view's `id` is a text in `queued`, read without a tree where the view's text allows.
core::Result<bool> is_queued(std::string_view view, const std::vector<std::string>& queued) {
  Value id;
  if (auto members = workspace_database::canonical_object_members(view)) {
    for (const auto& m : *members)
      if (m.key == "id") id = TRY(core::json::parse(m.value));
  } else {
    id = core::json::member(TRY(core::json::parse(view)), "id");
  }
  auto text = core::json::as_string(id);
  return text && std::ranges::find(queued, *text) != queued.end();
}

// A list view takes the held state's members it shows, and those of the job's state.
void overlay_unsaved(Decorator& decorate, Value& view) {
  Value full = view;
  decorate.unsaved(full);
  for (const auto& [key, value] : full.items())
    if (view.contains(key) || key == "status" || key == "step" || key == "error" || key == "progress" ||
        key == "processing_progress" || key == "generation" || key == "speaker_diarization" || key == "auto_processing")
      view[key] = value;
}

core::Result<Value> list_view_answer(WorkspaceState& ws, bool include_filtered) {
  Decorator decorate;
  // Asking the hooks about every view is a search through its whole text, so it is asked while
  // the views are built, on the threads that build them. A hook that goes off below only narrows
  // what may change, so the answer is asked again before a view becomes a tree.
  const Decorator& asked = decorate;
  MemoListViews list = TRY(read_memo_list_views(
      ws, include_filtered, [&asked](std::string_view view) { return asked.may_change(view); }));
  const std::vector<std::string> queued = decorate.queued_jobs();
  const std::vector<std::string> unsaved = decorate.unsaved_ids();
  for (size_t i = 0; i < list.views.size(); ++i) {
    const bool changes = list.marked[i] != 0 && decorate.may_change(list.views[i]);
    const bool held = !unsaved.empty() && TRY(is_queued(list.views[i], unsaved));
    if (!changes && !held && (queued.empty() || !TRY(is_queued(list.views[i], queued)))) continue;
    Value memo = TRY(core::json::parse(list.views[i]));
    if (held) overlay_unsaved(decorate, memo);
    decorate.status_label(memo, list.auto_summary);
    decorate.pause(memo);
    set_queue_position(memo, queued);
    list.views.replace(i, core::json::write_compact(memo));
  }
  Value answer = Value::object();
  answer["memos"] = std::exchange(list.views, {}).array_value();
  return answer;
}

}  // namespace

core::Result<Value> get_memos(WorkspaceState& ws, const std::optional<std::string>& memo_id,
                              std::string_view query) {
  if (memo_id) {
    MemoForView view = TRY(workspace_database::light_snapshot<MemoForView>(
        ws.snapshots(), [&](Connection& conn) { return load_memo_for_view(conn, *memo_id); }));
    Decorator decorate;
    decorate.unsaved(view.memo);
    decorate.status_label(view.memo, view.auto_summary);
    decorate.pause(view.memo);
    decorate.speaker_locale(view.memo);
    return std::move(view.memo);
  }
  const bool include_filtered = has_piece(query, "include_filtered=1");
  if (has_piece(query, "view=list")) return list_view_answer(ws, include_filtered);
  auto list = read_memo_list(ws, include_filtered);
  if (!list) return core::fail(read_pool_error(list.error().message));
  Decorator decorate;
  const std::vector<std::string> queued = decorate.queued_jobs();
  Value memos = Value::array();
  for (Value& memo : list->memos) {
    decorate.status_label(memo, list->auto_summary);
    decorate.pause(memo);
    set_queue_position(memo, queued);
    memos.push_back(std::move(memo));
  }
  return Value{{"memos", std::move(memos)}};
}

core::Status reveal_recording_file(WorkspaceState& ws, std::string_view memo_id, const RevealFile& reveal) {
  std::optional<std::string> source_path;
  std::optional<std::string> source_kind;
  {
    auto guard = TRY(workspace_database::lock_writer_checked(ws.writer()));
    Value memo = TRY(workspace_database::load_record(guard.connection(), "memo", memo_id));
    if (auto p = core::json::as_string(core::json::member(memo, "source_path")))
      source_path = std::string(*p);
    if (auto k = core::json::as_string(core::json::member(memo, "source_kind")))
      source_kind = std::string(*k);
  }
  if (source_kind == "nas") return core::fail(std::string(kStoredOnNas));
  if (!source_path || core::unicode::is_blank(*source_path)) return core::fail(std::string(kNoFileOnDevice));
  struct stat st {};
  if (!std::filesystem::path(*source_path).is_absolute() || ::stat(source_path->c_str(), &st) != 0 ||
      !S_ISREG(st.st_mode))
    return core::fail(std::string(kFileUnavailable));
  return reveal(*source_path);
}

}  // namespace workspace
