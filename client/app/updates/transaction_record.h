#pragma once
// The update transaction kept in `state-v1.json` of the `updates` folder, with the downloadable
// update it concerns. Both refuse unknown members; the updates service reads and writes the file.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/record.h"

namespace updates {

inline constexpr std::string_view kTransactionFileName = "state-v1.json";

struct Artifact {
  std::string version;
  std::string url;
  std::string sha256;  // hexadecimal, not checked here
  std::optional<uint64_t> size_bytes;
  std::optional<std::string> notes;

  bool operator==(const Artifact&) const = default;

  static const core::json::Schema<Artifact>& schema();
  static core::Result<Artifact> from_json(std::string_view text);
  // One compact object, every key present (`size_bytes` and `notes` null when absent).
  std::string to_json() const;
};

struct Transaction {
  // Always written as 1, whatever the record holds; the updates service checks it on reading.
  uint32_t schema_version = 1;
  std::optional<Artifact> artifact;
  std::optional<std::string> transaction_id;
  std::string state;

  bool operator==(const Transaction&) const = default;

  static const core::json::Schema<Transaction>& schema();
  static core::Result<Transaction> from_json(std::string_view text);
  std::string to_json() const;
};

}  // namespace updates
