#pragma once
// A workspace database of its own in a temporary folder, with the core tables and its writer, for
// the tests of services that read and write records. Header-only: only the program's tests use it.
#include <memory>
#include <string_view>

#include <gtest/gtest.h>

#include "storage/schema.h"
#include "testing/temp_dir.h"
#include "workspace_database/writer.h"

namespace vtest {

// Null (with the test failed) when the database could not be made.
inline std::unique_ptr<workspace_database::WorkspaceWriter> scratch_writer(const TempDir& dir,
                                                                            std::string_view name = "voice.sqlite3") {
  auto conn = storage::Connection::open(dir.file(name).string());
  if (!conn) {
    ADD_FAILURE() << conn.error().message;
    return nullptr;
  }
  if (auto schema = storage::ensure_core_schema(*conn); !schema) {
    ADD_FAILURE() << schema.error().message;
    return nullptr;
  }
  return std::make_unique<workspace_database::WorkspaceWriter>(std::move(*conn), false);
}

}  // namespace vtest
