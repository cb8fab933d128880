#pragma once
// Whether a recording the recorder lists is already in the workspace, as the automatic pass asks
// before it queues one: the computer copy kept for its source, and the memo made from it.
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "external_recorder/batches/management_document.h"
#include "external_recorder/transport/device_file.h"

namespace external_recorder::batches {

// The copy kept for `source_key` is unchanged on disk and its memo is still there (not deleted,
// not in the trash, still bound to that source and that copy's hash). The answer is kept for the
// connection session, so the copy is hashed at most once while it lasts.
core::Result<bool> imported_copy_intact(ManagementDocument& document, std::string_view source_key,
                                        std::string_view session_id);

// The copy kept for the file's source verifies, a memo that is not deleted holds it, and the
// copy's file did not change while this was checked; the source then counts as imported in this
// session. False when the file has no source key or nothing holds.
core::Result<bool> confirm_retained_copy(ManagementDocument& document, const transport::DeviceFile& file,
                                         std::string_view device_id);

// The newest live memo bound to the source whose playable copy has the hash.
core::Result<std::optional<std::string>> find_memo_for_source(ManagementDocument& document, std::string_view source_key,
                                                              std::string_view playable_sha256);

}  // namespace external_recorder::batches
