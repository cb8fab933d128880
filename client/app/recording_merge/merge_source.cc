/*
 * Judges a memo from its JSON alone and asks the file system only about one that is itself a merge
 * result; the first test that fails returns false.
 */
#include "recording_merge/merge_source.h"

#include <filesystem>
#include <string>
#include <system_error>

#include "core/unicode.h"
#include "processing_status/busy_status.h"

namespace recording_merge {

bool is_merge_source_candidate(const core::json::Value& memo) {
  if (!memo.is_object()) return false;
  if (auto it = memo.find("deleted_at"); it != memo.end() && !it->is_null()) return false;
  if (auto it = memo.find("status"); it != memo.end() && it->is_string() &&
                                      pipeline::is_busy_status(it->get_ref<const std::string&>()))
    return false;
  auto segments = memo.find("segments");
  if (segments == memo.end() || !segments->is_array() || segments->empty()) return false;
  auto merged = memo.find("merged");
  // A missing or non-boolean "merged" counts as an ordinary memo, which qualifies here without its
  // audio being looked at.
  if (merged == memo.end() || !merged->is_boolean() || !merged->get<bool>()) return true;
  // A merge result has no recording of its own to fall back on: only its audio file makes it a source.
  std::string path;
  if (auto it = memo.find("source_path"); it != memo.end() && it->is_string()) path = it->get<std::string>();
  if (core::unicode::trim(path).empty()) return false;
  const std::filesystem::path p(path);
  if (!p.is_absolute()) return false;
  std::error_code ec;
  // With the error_code overload a permission or I/O error does not throw; it makes the memo no
  // candidate.
  return std::filesystem::is_regular_file(p, ec) && !ec;
}

}  // namespace recording_merge
