#pragma once
// Every step of an update is published twice: the state file at the request's statePath is
// replaced by the new record, then one {"state","message"} line goes to the output.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "update_records.h"

namespace calbrest_update_helper_core {

// Where the lines go (standard output in the program).
using LineSink = std::function<void(std::string_view line)>;

void emit(const LineSink& out, std::string_view state, std::string_view message);

// Through ".update-state-<pid>.tmp" beside it, renamed over the old record, so the main program
// reading it at any moment finds the old state or the new one, never none.
core::Status write_state(const std::filesystem::path& file, const UpdateState& state);

core::Status emit_state(const LineSink& out, const UpdateRequest& request, UpdatePhase phase, std::string_view message,
                        uint64_t received_bytes, std::optional<std::string> error_code = std::nullopt);

}  // namespace calbrest_update_helper_core
