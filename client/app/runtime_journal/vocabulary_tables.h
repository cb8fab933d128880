#pragma once
// The journal's closed vocabulary as sorted tables (vocabulary_tables.cc): module and event names,
// every field key with its value form, the per-key word lists and the shared word list.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace runtime_journal::tables {

enum class Form : uint8_t {
  ResourceCounter,
  ResourceFlag,
  Count,
  Flag,
  BoundedInt,   // lo..hi
  SignedCode,
  BoundedReal,  // 0..hi
  Pair,
  PartList,
  FlagOrCount,
  Uuid,
  UuidOrUnavailable,
  SessionId,
  BuildId,
  BinarySha,
  Hex16or64,
  Hex16,
  Hex7to40,
  SourceCommit,
  Rfc3339,
  VersionText,
  ReleaseNumber,
  Slug,
  ReleaseId,
  SourceFile,
  ModelId,
  Words,       // only the per-key list `list`
  Shared,      // the shared word list
  SharedPlus,  // the shared list plus the per-key list `list`
};

struct KeyForm {
  std::string_view key;
  Form form;
  uint64_t lo;
  uint64_t hi;
  uint32_t list;
};

extern const std::string_view kModules[];
extern const size_t kModules_count;
extern const std::string_view kEvents[];
extern const size_t kEvents_count;
extern const std::string_view kSharedWords[];
extern const size_t kSharedWords_count;
extern const std::span<const std::string_view> kWordLists[];
extern const size_t kWordLists_count;
extern const KeyForm kKeys[];
extern const size_t kKeys_count;

}  // namespace runtime_journal::tables
