#pragma once
// The clean-ups of other subsystems that a permanent deletion runs, registered by those subsystems
// at start-up. A service left empty behaves as for a workspace that holds none of that subsystem's
// data: there is nothing of it to remove, and the step succeeds.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "storage/sqlite.h"

namespace trash {

using MemoIds = std::vector<std::string>;

struct PurgeServices {
  // --- Database steps, inside the finishing transaction.
  std::function<core::Status(storage::Connection&, const MemoIds& affected)>
      remove_assistant_history;  // assistant_history::remove_purged_recordings
  std::function<core::Status(storage::Connection&, const MemoIds& affected)>
      remove_memories;  // memory::remove_purged_recording
  std::function<core::Status(storage::Connection&, const MemoIds& affected)>
      purge_orphan_embeddings;  // ask_ai::purge_orphan_embeddings
  std::function<core::Status(storage::Connection&, const std::string& memo_id)>
      delete_summaries;  // summaries::delete_memo_summaries
  std::function<core::Status(storage::Connection&, const std::string& memo_id)>
      delete_translations;  // translation::delete_memo_translations
  std::function<core::Status(storage::Connection&, const std::string& memo_id)>
      delete_redactions;  // redaction::delete_memo_documents
  std::function<core::Status(storage::Connection&, const std::string& memo_id)>
      delete_cloud_data;  // cloud_ai::delete_recording_cloud_data
  // --- File steps, with no workspace lock held.
  std::function<core::Status(const std::filesystem::path& dir)>
      remove_audio_clip_files;  // ask_ai_media::remove_audio_clip_files
  std::function<core::Status(const std::filesystem::path& dir, const MemoIds& affected)>
      sweep_traces;  // ask_ai::sweep_traces_for_purged_memos
};

void set_purge_services(PurgeServices services);
// The current snapshot; never null.
std::shared_ptr<const PurgeServices> purge_services();

}  // namespace trash
