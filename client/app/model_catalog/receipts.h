#pragma once
// What the front end reports of the user's choices in the transcription model dialogs: validated,
// then written to the runtime journal.
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/error.h"

namespace model_catalog {

core::Status record_transcription_choice(std::string_view phase, std::string_view operation_id,
                                         std::string_view model_id, std::string_view language);
core::Status record_batch_selection_receipt(std::string_view model_id, std::string_view operation_id,
                                            std::string_view outcome, uint64_t elapsed_ms,
                                            std::optional<std::string_view> reason_code);

}  // namespace model_catalog
