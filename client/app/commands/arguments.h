#pragma once
// Reading a command's parameters from its request, in order; the first that cannot be read ends
// the call with its error text and nothing after it is looked at.
#include <string>
#include <string_view>

#include "app_runtime/app.h"
#include "commands/command_table.h"
#include "core/error.h"
#include "shell/shell.h"

namespace commands {

// The values read land in CallArgs::values under their keys (optional ones that are absent as
// null); the window label and the channel in their own members. Managed state is only checked for
// registration here; bodies take it from app.state.
core::Result<app::CallArgs> read_arguments(app::App& app, const CommandSpec& cmd,
                                           const shell::CommandRequest& request);

// A path argument in which the page sent half of a UTF-16 pair (a name cut through an emoji).
inline constexpr std::string_view kBrokenCharacterInPath =
    "This file name holds a broken character. Choose another name.";
// A title in which the page sent half of a UTF-16 pair: stored, it would not be the one written.
inline constexpr std::string_view kBrokenCharacterInTitle =
    "This title holds a broken character. Choose another title.";

// "invalid args `{key}` for command `{command}`: {reason}"
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason);

}  // namespace commands
