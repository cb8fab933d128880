#pragma once
// Memo lists built from `memo_meta` and its projected columns, without parsing bodies.
//
// List rows are what the workspace open and the read snapshots walk; list views are the slim
// projection the workspace service returns as its list of recordings. A view carries
// `list_view: true` and the memo store refuses to save it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/written_json.h"
#include "storage/sqlite.h"

namespace storage {

using core::json::Value;

struct MemoListRow {
  Value meta;  // the parsed meta part
  std::optional<int64_t> segment_count;
  std::vector<std::string> speaker_ids;  // empty when the column is NULL or not an array of texts
  std::optional<std::string> asr_profile;
  std::optional<bool> has_speaker_turns;
  bool timing_validation_stale = false;
  std::optional<std::string> translation_source_hash;
  std::optional<std::string> translation_source_hash_projected;
};

// Every memo that is not purging (trashed ones included), newest `seq` first. A row whose meta part
// does not read is left out and journaled, never rewritten.
core::Result<std::vector<MemoListRow>> list_memo_rows(Connection& conn);

// The rows whose meta member `member` (null when missing) passes `keep`, as list_memo_rows would
// give them filtered afterwards. A meta part in our writer's canonical form whose member fails is
// left out without being parsed, so a walk that looks for a few memos costs little more than the
// reads. `keep` runs on several threads at once: it must be pure.
core::Result<std::vector<MemoListRow>> list_memo_rows_where(Connection& conn, std::string_view member,
                                                            const std::function<bool(const Value&)>& keep);

// One view per listed memo, newest first, each as the compact JSON text `write_compact` makes of
// it. Without `include_hidden`, memos filtered as silent and reconstruction intermediates are left
// out. Bodies are read only for memos that have translation records and a projected translation
// hash, and then only their provenance unless the timing contract needs the whole memo. A memo
// whose stored meta part is in our writer's canonical form never becomes a tree.
//
// A memo whose meta part does not read is listed, whatever the filter, as a damaged entry: `id`
// (the row's key), `damaged: true`, `damage` (the reader's error), `list_view: true` and the
// members taken from the row's columns, and is journaled.
core::Result<std::vector<core::json::WrittenJson>> list_memo_view_texts(Connection& conn, bool include_hidden);
// The same views written end to end in a few buffers, for a caller that sends the whole list on.
core::Result<core::json::WrittenItems> list_memo_view_items(Connection& conn, bool include_hidden);

// A question about a view's text. It runs on several threads at once: it must be pure.
using ViewMark = std::function<bool(std::string_view view)>;
struct MarkedViewItems {
  core::json::WrittenItems views;
  std::vector<char> marked;  // by view: whether the mark holds for its text
};
// The views of list_memo_view_items and whether `mark` holds for each, asked on the threads that
// build the views while each text is at hand, so that a caller with a question for every view
// need not walk the whole list again.
core::Result<MarkedViewItems> list_memo_view_items(Connection& conn, bool include_hidden, const ViewMark& mark);

}  // namespace storage

namespace workspace_database {

using storage::MemoListRow;

// The meta part's `id` when it is text, else the empty text.
std::string record_id_of(const MemoListRow& row);

}  // namespace workspace_database
