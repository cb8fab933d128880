#pragma once
// The core schema of the workspace database (version 1): `records`, `schema_migrations`,
// `memo_quarantine`, `memo_meta`, `memo_bodies` and nine indexes. Other subsystems create their
// own tables in the same file afterwards.
//
// Both batches are idempotent and never alter an existing table whose columns differ; the column
// upgrade of the opening code does that.
#include <array>
#include <cstdint>
#include <string_view>

#include "core/error.h"
#include "storage/sqlite.h"

namespace storage {

inline constexpr int32_t kCurrentSchemaVersion = 1;
inline constexpr std::string_view kAppVersion = "0.2.1";

extern const std::string_view kTableBatch;
extern const std::string_view kIndexBatch;
// Legacy index, views and triggers removed by every migration run, in order.
extern const std::string_view kDropLegacyObjectsBatch;

// The twenty columns of `memo_meta`, in declaration order.
inline constexpr std::array<std::string_view, 20> kMemoMetaColumns = {
    "seq", "id", "meta_json", "purging", "deleted_at", "status", "folder_id", "source_name",
    "recorder_device_id", "recorder_source_identity", "recorder_source_sha256", "updated_at", "created_at",
    "segment_count", "speaker_ids_json", "asr_profile", "has_speaker_turns", "timing_validation_stale",
    "translation_source_hash", "translation_source_hash_projected"};

// The table batch, then the index batch, outside any transaction of its own.
core::Status ensure_core_schema(Connection& conn);
// Adds `schema_migrations.healthy_opens` to files made before it existed.
core::Status ensure_healthy_opens_column(Connection& conn);
core::Status set_schema_version(Connection& conn);
// The version-1 row (applied now by this application version); an existing row stays as it is.
core::Status record_schema_version(Connection& conn);

}  // namespace storage
