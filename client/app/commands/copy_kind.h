#pragma once
// What the copy command copies: the `kind` argument of `voice_copy_text`. Variant names are
// case-sensitive; any other text fails with the unknown-variant error naming both.
#include <string_view>
#include <utility>

#include "core/error.h"
#include "core/json.h"
#include "core/record.h"

namespace commands {

enum class CopyKind { Transcript, Summary };

// Reads an already parsed value; errors carry no position.
core::Result<CopyKind> read_copy_kind(core::json::Value value);

}  // namespace commands

template <>
struct core::json::EnumNames<commands::CopyKind> {
  static constexpr std::pair<commands::CopyKind, std::string_view> names[] = {
      {commands::CopyKind::Transcript, "transcript"}, {commands::CopyKind::Summary, "summary"}};
};
