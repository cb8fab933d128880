// One cloud index state row as a JSON object.
#include <gtest/gtest.h>

#include "cloud_index/state_object.h"
#include "testing/json.h"

namespace {

class StateObject : public ::testing::Test {
 protected:
  // Builds a fresh in-memory database for each test, one row per case: m1 and m2 convert cleanly,
  // m3 and m4 each hold one value of the wrong type.
  void SetUp() override {
    conn_ = *storage::Connection::open(":memory:");
    // Only memo_id has a declared type. SQLite keeps values for the other columns as given, so 1.5
    // stays Real and 7 stays Integer; a TEXT column would turn 7 into '7' and m4 would no longer
    // fail.
    ASSERT_TRUE(conn_.exec(
        "CREATE TABLE cloud_index_state (memo_id TEXT PRIMARY KEY, enabled, epoch, active_generation, building_run);"
        "INSERT INTO cloud_index_state VALUES ('m1', 2, -5, NULL, NULL);"
        "INSERT INTO cloud_index_state VALUES ('m2', 0, 9, 'g', 'r');"
        "INSERT INTO cloud_index_state VALUES ('m3', 1.5, 1, NULL, NULL);"
        "INSERT INTO cloud_index_state VALUES ('m4', 1, 1, 7, NULL);"));
  }
  core::Result<core::json::Value> read(std::string_view id) {
    auto stmt = conn_.prepare(cloud_index::kStateObjectSql);
    return cloud_index::state_object_from_row(*stmt, id);
  }
  storage::Connection conn_;
};

TEST_F(StateObject, ReadsTheRow) {
  // The stored 2 comes out as true, and NULL columns stay in the object as null.
  EXPECT_EQ(core::json::write_compact(*read("m1")),
            R"({"active_generation":null,"building_run":null,"enabled":true,"epoch":-5})");
  EXPECT_EQ(*read("m2"), vtest::json(R"({"active_generation":"g","building_run":"r","enabled":false,"epoch":9})"));
}

TEST_F(StateObject, MissingRowAndWrongTypesAreBindingErrors) {
  EXPECT_EQ(read("none").error().message, "Query returned no rows");
  EXPECT_EQ(read("m3").error().message, "Invalid column type Real at index: 0, name: enabled");
  EXPECT_EQ(read("m4").error().message, "Invalid column type Integer at index: 2, name: active_generation");
  // This statement has no placeholder, so binding the id "m1" is what fails.
  auto none = conn_.prepare("SELECT enabled,epoch,active_generation,building_run FROM cloud_index_state");
  EXPECT_EQ(cloud_index::state_object_from_row(*none, "m1").error().message,
            "Wrong number of parameters passed to query. Got 1, needed 0");
}

}  // namespace
