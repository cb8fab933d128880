#include "external_recorder/batches/unimported_entries.h"

#include <gtest/gtest.h>

namespace external_recorder::batches {
namespace {

using core::json::Value;

TEST(UnimportedItemEntries, SkipsImportedItemsAndItemsWithoutEntry) {
  auto items = core::json::parse(R"([
      {"identity":"k1","import_status":"imported"},
      {"identity":"k2","import_status":"pending"},
      {"import_status":"failed"},
      {"identity":"k4","import_status":"Imported"},
      {"identity":"k5"}])")
                   .value()
                   .get<std::vector<Value>>();
  auto entry = [](const Value& item) -> std::optional<Value> {
    auto identity = core::json::as_string(core::json::member(item, "identity"));
    if (!identity) return std::nullopt;
    return Value{{"identity", std::string(*identity)}};
  };
  auto entries = unimported_item_entries(items, entry);
  EXPECT_EQ(core::json::write_compact(Value(entries)), R"([{"identity":"k2"},{"identity":"k4"},{"identity":"k5"}])");
}

}  // namespace
}  // namespace external_recorder::batches
