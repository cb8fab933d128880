#pragma once
// Ranking of a turn's material items against the question: by meaning (cosine similarity of
// embeddings from the local embedding model) and by shared words (lower-cased alphanumeric runs
// and pairs of CJK ideographs), fused by reciprocal rank fusion with k = 60. Vectors are kept in
// the workspace database per scope, keyed by what changes them, so a repeated question over an
// unchanged scope embeds only the query; rows of the scope that the ranking no longer produces are
// pruned once every batch succeeded.
//
// The writer connection is taken per item and per save, never across a model request.
#include <cstddef>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ask_ai_runtime/runtime_restart.h"
#include "ask_ai_turn/turn_context.h"
#include "core/error.h"
#include "core/json.h"
#include "storage/sqlite.h"
#include "workspace_database/writer.h"

namespace ask_ai {

inline constexpr std::string_view kEmbeddingModel = "qwen3-embedding-0.6b";
inline constexpr size_t kEmbeddingDimensions = 1024;
inline constexpr size_t kEmbeddingBatch = 8;
inline constexpr std::string_view kEmbeddingKind = "ask_ai_embedding";
inline constexpr std::string_view kQueryPrefix =
    "Instruct: Given a question about meeting recordings, retrieve relevant transcript passages that answer the "
    "question\nQuery: ";
inline constexpr std::string_view kProfileMissing = "Embedding profile missing";
inline constexpr std::string_view kVectorMissing = "Embedding vector missing";
inline constexpr std::string_view kDimensionsChanged = "Embedding dimensions changed; rebuild with the supported model";
inline constexpr std::string_view kInvalidVector = "Invalid embedding vector";
inline constexpr std::string_view kBatchIncomplete = "Embedding batch incomplete";

// Lower-case hex SHA-256 of the compact text (members in byte order).
std::string json_digest(const core::json::Value& value);

std::set<std::string> lexical_tokens(std::string_view text);
core::Result<std::vector<double>> check_embedding_vector(const core::json::Value& value, size_t dimensions);
core::Status check_item_sources(storage::Connection& conn, const core::json::Value& item);

// "ask-embedding:" + digest of [model version, scope key, memo_id, source_digest, kind, text].
std::string embedding_cache_key(std::string_view model_version, std::string_view scope_key,
                                const core::json::Value& item);

struct FusedRank {
  std::vector<size_t> order;   // item indices, fused order
  std::vector<double> scores;  // by item index
};
// Rankings are lists of item indices, best first; each item at 1-based rank r gains 1/(60 + r).
// Ties keep ascending index.
FusedRank fuse_rankings(size_t items, std::span<const std::vector<size_t>> rankings);
// The word ranking: items sharing at least one token with the query, most shared first.
std::vector<size_t> lexical_ranking(const std::vector<core::json::Value>& items, std::string_view search_text);

// The embedding server as the ranking needs it, prepared by the caller (catalogue entry checked,
// weights verified, server started).
struct EmbeddingServer {
  ask_ai_runtime::ServerHandle* server = nullptr;
  std::string model_version;
  core::json::Value provenance;
};
using EmbeddingServerSource = std::function<core::Result<EmbeddingServer>()>;

core::Result<std::vector<std::string>> rank_material_items(TurnContext& turn,
                                                           workspace_database::WorkspaceWriter& writer,
                                                           const EmbeddingServerSource& embedding_server,
                                                           const std::vector<core::json::Value>& items,
                                                           std::string_view search_text, std::string_view scope_key);

}  // namespace ask_ai
