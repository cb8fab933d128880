#pragma once
// What a saved index must still match: the recording as stored, its pre-send privacy policy and
// the embedding destination the user chose for it (the cloud connection and model of the task
// "embeddings", kept apart from the answer model). No key reference is ever part of a binding.
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "storage/sqlite.h"

namespace cloud_index {

inline constexpr std::string_view kRestoreFirst = "Restore this recording before using its cloud index";
inline constexpr std::string_view kChooseEmbeddingModel = "Choose a verified cloud embedding model for this recording";
inline constexpr std::string_view kNotEmbeddingsProtocol =
    "This model does not implement the supported embeddings protocol";

// The stored recording, refused while it is in the trash.
core::Result<core::json::Value> load_live_recording(storage::Connection& conn, std::string_view memo_id);
core::Result<core::json::Value> resolve_embedding_destination(storage::Connection& conn, std::string_view memo_id);

struct CurrentIdentity {
  core::json::Value identity;    // {binding, target}
  core::json::Value memo;        // as stored
  core::json::Value protection;  // the pre-send protection context
};
core::Result<CurrentIdentity> current_index_identity(storage::Connection& conn, std::string_view memo_id);

// The user's confirmation still names the destination, for this purpose ("index" or "query").
bool same_embedding_selection(const core::json::Value& destination, const core::json::Value& selection,
                              std::string_view purpose);

}  // namespace cloud_index
