#pragma once
// Every media view one multimodal turn may use: the audio of the recordings in scope (at most 180
// views), then the question's attachments (at most 8), within 188 views. Content is identified by
// its SHA-256, so a recording or attachment identical to an earlier one is linked to it, not cut
// twice. Recordings that cannot be used are reported as omitted; attachments that cannot be used
// fail the turn, since the user asked about them by name.
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ask_ai_media/attachments.h"
#include "ask_ai_media/media_views.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "workspace_database/read_snapshots.h"

namespace ask_ai_media {

inline constexpr size_t kMaxWorkspaceViews = 180;
inline constexpr size_t kMaxTurnViews = 188;
inline constexpr size_t kMaxQuestionAttachments = 8;

inline constexpr std::string_view kInvalidRecordingIdentity = "Invalid recording identity";
inline constexpr std::string_view kRecordingChanged = "Recording changed while preparing media; retry";
inline constexpr std::string_view kTooManyAttachments = "Attach at most 8 media files per question";
inline constexpr std::string_view kInvalidAttachmentIdentity = "Invalid attachment identity";
inline constexpr std::string_view kAttachmentExpired = "Attachment expired or was removed; select it again";
inline constexpr std::string_view kOtherChatSession = "Attachment belongs to another chat session";
inline constexpr std::string_view kTooMuchMedia = "Too much media. Narrow the workspace or remove attachments.";
inline constexpr std::string_view kCandidateLimit = "Experimental workspace media candidate limit";

struct MediaPreparation {
  std::vector<MediaView> views;
  std::vector<core::json::Value> omitted;      // {canonical_id, kind, reason, coverage}
  std::map<std::string, std::string> aliases;  // recording id -> the first recording of that content
};

struct TurnMediaSources {
  workspace_database::ReadPool* pool = nullptr;
  workspace_database::WorkspaceWriter* writer = nullptr;
  std::filesystem::path workspace_dir;
  AttachmentTable* attachments = nullptr;
  // Recording id -> the recording whose segments it is made of (merge evidence of the candidates).
  std::function<std::map<std::string, std::string>(const std::vector<core::json::Value>&)> merge_evidence;
  // The pauses while the read pool refuses.
  const core::Clock* clock = &core::real_clock();
};

core::json::Value not_indexed_entry(const core::json::Value& canonical_id, std::string_view reason);
void append_with_merge_sources(std::vector<MediaView>& views, std::vector<MediaView> added,
                               const core::json::Value& merge_sources);
void drop_views_of_canonical(std::vector<MediaView>& views, const core::json::Value& canonical_id);

// `materials` is the number of text items already gathered: the views are numbered after them.
core::Result<MediaPreparation> prepare_turn_media(const TurnMediaSources& sources, const core::json::Value& request,
                                                  size_t materials, const std::atomic<bool>* stop);

}  // namespace ask_ai_media
