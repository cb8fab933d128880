#pragma once
// Building a new index generation for one recording: excerpts of the transcript, protected by the
// recording's pre-send redaction, cut into chunks, embedded in slices through the recording's
// embedding destination, stored in a staging generation and published as its only complete one.
// Everything that could send text is checked against the database right before it leaves, and
// any failure leaves the previous complete generation in place.
#include <string>
#include <string_view>
#include <vector>

#include "cloud_ai/app_ports.h"
#include "cloud_index/runs.h"
#include "core/error.h"
#include "core/json.h"

namespace cloud_index {

inline constexpr size_t kMaxSegments = 10000;
inline constexpr size_t kMaxLineCharacters = 59000;
inline constexpr size_t kMaxSourceCharacters = 1000000;
inline constexpr size_t kProtectionBatchCharacters = 59000;
inline constexpr size_t kChunkCharacters = 2000;
inline constexpr size_t kMaxChunks = 1024;
inline constexpr size_t kEmbeddingSlice = 24;
inline constexpr int64_t kMaxActiveBuilds = 4;

struct SourceExcerpt {
  std::string key;
  std::string text;
  int64_t segment_id = 0;
  core::json::Value item() const;  // {key, kind "excerpt", text}
};

core::Result<std::vector<SourceExcerpt>> source_excerpts(const core::json::Value& memo);
// The chunks of the protected excerpts, without vectors.
core::Result<std::vector<core::json::Value>> protected_chunks(const cloud_ai::CloudApp& app,
                                                             const core::json::Value& memo,
                                                             const core::json::Value& protection, EmbeddingRun& run);
std::vector<std::string> chunk_texts(const std::vector<core::json::Value>& slice);

// The recording's index status after the build, or the message that ended it.
core::Result<core::json::Value> build_index(const cloud_ai::CloudApp& app, std::string_view memo_id,
                                            const core::json::Value& request);

}  // namespace cloud_index
