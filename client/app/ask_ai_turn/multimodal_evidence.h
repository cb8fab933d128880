#pragma once
// The second ranking of a multimodal turn orders every item, media views as media, by similarity
// to the question; the merge below takes its best into the passages: every attached item, then at
// most one view of each of 6 media families and 3 other items from the top.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ask_ai_media/media_views.h"
#include "ask_ai_runtime/runtime_restart.h"
#include "ask_ai_turn/turn_context.h"
#include "core/error.h"
#include "core/json.h"
#include "workspace_database/writer.h"

namespace ask_ai_multimodal {

inline constexpr size_t kMergedMediaFamilies = 6;
inline constexpr size_t kMergedOtherItems = 3;

inline constexpr size_t kMultimodalDimensions = 768;
inline constexpr std::string_view kMultimodalEmbeddingKind = "ask_ai_multimodal_embedding";
inline constexpr std::string_view kMultimodalTextPrefix = "title: none | text: ";
inline constexpr std::string_view kMultimodalQueryPrefix = "task: search result | query: ";
inline constexpr std::string_view kMultimodalFusion =
    "Qwen text anchor plus separate canonical coverage; similarity is not authority";
inline constexpr std::string_view kSupplementaryIncomplete = "Supplementary embedding response is incomplete";
inline constexpr std::string_view kSourceGone = "A recording source is no longer available";

// The multimodal embedding server as the ranking needs it, prepared by the caller (catalogue
// entry, verified weights and projector, server started with the projector when media are there).
struct MultimodalEmbeddingServer {
  ask_ai_runtime::ServerHandle* server = nullptr;
  core::json::Value model_identity;
  std::string projector_sha256;
  core::json::Value provenance;
};
using MultimodalServerSource = std::function<core::Result<MultimodalEmbeddingServer>(bool with_media)>;

// Everything that changes an item's vector is in its key: model, projector, prompt prefix, scope
// and the item's identity, revision, view, kind and text.
std::string multimodal_model_version(const MultimodalEmbeddingServer& model);
std::string multimodal_row_key(std::string_view model_version, std::string_view scope_key, const core::json::Value& item);

// Every item index once, most similar to the question first; ties keep item order.
core::Result<std::vector<size_t>> rank_supplementary_evidence(ask_ai::TurnContext& turn,
                                                              workspace_database::WorkspaceWriter& writer,
                                                              const MultimodalServerSource& server_source,
                                                              const std::vector<core::json::Value>& items,
                                                              const std::vector<ask_ai_media::MediaView>& views,
                                                              std::string_view search_text, std::string_view scope_key);

// Appends to `passages`; duplicates are left for the media plan to remove.
void add_supplementary_passages(std::vector<size_t>& passages, const std::vector<size_t>& evidence,
                                const std::vector<core::json::Value>& items);

}  // namespace ask_ai_multimodal
