#pragma once
// The two database phases of deleting a recording for good, with the removal of its files in
// between, so that a crash at any point leaves a state the next attempt finishes:
//   begin: mark the memo purging (it vanishes for every reader) and, for a recorder recording,
//          advance the deletion clock and write its tombstone;
//   finish: delete every row that belongs to it and the references to it, in one transaction.
// Both run on the writer connection under the writer lock the caller holds, and open their own
// transaction. Named fault points ("memo_purge.<step>") let tests fail each database step.
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "storage/sqlite.h"

namespace workspace {

inline constexpr std::string_view kInvalidRecordingIdentity = "Invalid recording identity";
inline constexpr std::string_view kGenerationExhausted = "Recorder deletion generation exhausted";
inline constexpr std::string_view kNotPendingDeletion = "Recording is not pending permanent deletion";

// True: the memo is purging (now or already) and its files may be removed. False: nothing to
// delete now (no memo, not in the Trash, or with `only_when_due` not yet expired).
core::Result<bool> begin_memo_purge(storage::Connection& writer, std::string_view memo_id, bool only_when_due,
                                    const core::Clock& clock = core::real_clock());

// `affected`: the memo and every recording that uses it as a merge source.
core::Status finish_memo_purge(storage::Connection& writer, std::string_view memo_id,
                               const std::vector<std::string>& affected);

// The memo and every memo reaching it over `trash_merge_edges` as an owner, transitively.
core::Result<std::vector<std::string>> merge_affected_ids(storage::Connection& conn,
                                                          std::string_view memo_id);

}  // namespace workspace
