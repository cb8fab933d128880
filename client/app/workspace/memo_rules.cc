/*
 * Keeps small memo rules: finding an unused source name, advancing the revision when speaker names
 * change, and wording messages in the current locale. `read_pool_error` passes `interface_text` on
 * as the lookup for its texts.
 */
#include "workspace/memo_rules.h"

#include <fmt/format.h>

#include "locale/catalogue.h"
#include "locale/locale_state.h"
#include "workspace_database/auto_processing_state.h"
#include "workspace_database/memo_queries.h"
#include "workspace_database/read_snapshots.h"

namespace workspace {

core::Result<std::string> unique_recording_source_name(storage::Connection& conn,
                                                       std::string_view base_name) {
  std::string candidate(base_name);
  // For "Call" it tries "Call", "Call (2)", "Call (3)" and so on. The lookup adds ".wav", but the
  // returned name lacks it.
  for (uint64_t counter = 2;; ++counter) {
    if (!TRY(storage::memo_exists_with_source_name(conn, candidate + ".wav"))) return candidate;
    candidate = fmt::format("{} ({})", base_name, counter);
  }
}

int64_t next_revision(const core::json::Value& old) {
  // 7 gives 8; a missing, negative or non-integer revision starts again at 1.
  if (old.is_number_unsigned()) return static_cast<int64_t>(old.get<uint64_t>()) + 1;
  if (old.is_number_integer() && old.get<int64_t>() >= 0) return old.get<int64_t>() + 1;
  return 1;
}

void bump_revision_for_speaker_names(core::json::Value& memo, const core::json::Value& previous_names) {
  if (!memo.is_object()) return;
  if (core::json::member(memo, "speaker_names") == previous_names) return;
  // Compared before the revision moves: 4 and 4 both become 5, while a diarization revision of 3
  // stays behind.
  const bool in_step =
      core::json::member(memo, "diarization_revision") == core::json::member(memo, "revision");
  memo["revision"] = next_revision(core::json::member(memo, "revision"));
  if (in_step) memo["diarization_revision"] = memo["revision"];
}

bool awaits_automatic_work(const core::json::Value& memo) { return auto_processing_state_text(memo); }

std::string read_pool_error(std::string_view message) {
  return workspace_database::read_pool_error(message, interface_text);
}

std::string interface_text(std::string_view key) { return locale::translate(locale::current_locale(), key); }

}  // namespace workspace
