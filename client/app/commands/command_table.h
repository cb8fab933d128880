#pragma once
// The 58 commands of the web front end: names, where each runs, the parameters it reads in order,
// and the handler that serves it.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "commands/handlers.h"

namespace commands {

enum class Runs {
  Inline,          // body inside the dispatcher
  Sync,            // a synchronous wrapper, finished before the dispatcher returns
  SyncStartsTask,  // a wrapper that only starts the task that answers
  Task,            // the request moves into a task on the async runtime
};

enum class ParamKind {
  App,             // supplied by the shell: the application handle
  Window,          // supplied by the shell: the calling window
  StateWorkspace,  // supplied by the shell: the managed Workspace
  StateQuarrix,    // supplied by the shell: the managed QuarrixRuntimeState
  Channel,         // "__CHANNEL__:<id>" (or the shell's own channel object)
  Text,
  Path,  // a text naming a file or folder: refused when it holds a NUL
  U64,
  Bool,
  JsonValue,  // any JSON, null included; required
  Bytes,      // array of integers 0..255
  ListTexts,  // array of strings
  OptText,
  OptU64,
  OptBool,
  OptJson,
  OptList,   // optional array of JSON values
  CopyKind,  // "transcript" or "summary"
  UiEvent,   // "app_ready", "transcript_view" or "summary_view"
  Labels,    // object with the texts title, explanation, confirm, cancel
};

struct Param {
  std::string_view key;
  ParamKind kind;
};

struct CommandSpec {
  std::string_view name;
  Runs runs;
  std::span<const Param> params;
  // The typed handler that serves a forwarding command (null where the body is our own).
  Handler CommandHandlers::* handler = nullptr;
  // Writes the answer of a command whose reply lists its members in a fixed order (null: the
  // answer is written compact, members sorted).
  std::string (*write_reply)(const app::Json& value) = nullptr;
};

// Exact byte-for-byte match, no allocation: the length picks the few candidates.
const CommandSpec* find_command(std::string_view name) noexcept;
std::span<const CommandSpec> all_commands() noexcept;

}  // namespace commands
