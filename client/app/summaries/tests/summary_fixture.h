#pragma once
// A workspace database in a temporary folder with the core schema and the summary tables.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/journal.h"
#include "core/json.h"
#include "storage/sqlite.h"
#include "testing/temp_dir.h"

namespace sumtest {

using core::json::Value;

class SummaryDb : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  storage::Connection& db() { return conn_; }
  void exec(const std::string& sql);
  int64_t count(const std::string& sql);
  // A generated document with visible text.
  static Value generated(const std::string& id, const std::string& markdown = "## Notes\n\nWe agreed. [S0]");
  Value memo(const std::string& id, int revision = 1) const;

  std::shared_ptr<runtime_journal::MemorySink> journal_ = std::make_shared<runtime_journal::MemorySink>();

 private:
  vtest::TempDir dir_;
  storage::Connection conn_;
  std::shared_ptr<runtime_journal::Sink> saved_sink_;
};

}  // namespace sumtest
