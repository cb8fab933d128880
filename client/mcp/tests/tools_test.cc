/*
 * Pins down the tool catalogue that clients see: its order, names, schemas and annotations, and
 * the exact matching of tool names. The first test walks the list that definitions() returns and
 * then checks single properties by index, so reordering the tools breaks it even when their
 * contents stay the same. The second test covers is_tool_name alone.
 */
#include "mcp/tools.h"

#include <gtest/gtest.h>

namespace vesperlyn_mcp {
namespace {

using core::json::Value;

TEST(McpTools, FiveReadOnlyToolsInCatalogueOrderWithTheirSchemas) {
  const auto defs = tools::definitions();
  ASSERT_EQ(defs.size(), 5u);
  const char* names[] = {"vesperlyn_get_status", "vesperlyn_list_workspaces", "vesperlyn_search_recordings",
                         "vesperlyn_get_recording", "vesperlyn_get_transcript"};
  for (size_t i = 0; i < defs.size(); ++i) {
    const Value& d = defs[i];
    EXPECT_EQ(d["name"], names[i]);
    // Counting the keys catches an added key that no expectation below names.
    EXPECT_EQ(d.size(), 5u) << d.dump();
    EXPECT_EQ(d["inputSchema"]["additionalProperties"], false);
    // Only the tools at index 3 and 4 need a recording_id; the others must carry an empty array,
    // not leave the key out.
    EXPECT_EQ(d["inputSchema"]["required"], i >= 3 ? Value::array({"recording_id"}) : Value::array());
    EXPECT_EQ(d["outputSchema"], (Value{{"type", "object"}}));
    EXPECT_EQ(d["annotations"], (Value{{"readOnlyHint", true}, {"destructiveHint", false}, {"idempotentHint", true},
                                       {"openWorldHint", false}}));
  }
  EXPECT_EQ(defs[0]["inputSchema"]["properties"], Value::object());
  const Value& view = defs[3]["inputSchema"]["properties"]["view"];
  EXPECT_EQ(view["default"], "overview");
  EXPECT_EQ(view["enum"], Value::array({"overview", "summary", "actions", "mindmap", "notes"}));
  // The transcript pages differ from the other tools' pages.
  EXPECT_EQ(defs[4]["inputSchema"]["properties"]["limit"]["maximum"], 200);
  EXPECT_EQ(defs[4]["inputSchema"]["properties"]["limit"]["default"], 50);
  EXPECT_EQ(defs[1]["inputSchema"]["properties"]["limit"]["maximum"], 50);
  // Keys in byte order at every level.
  EXPECT_EQ(defs[1]["inputSchema"]["properties"]["cursor"].dump(),
            R"({"description":"Opaque continuation cursor from the previous page. Keep other arguments unchanged.","maxLength":4096,"type":"string"})");
  EXPECT_EQ(defs[2]["inputSchema"]["properties"]["workspace_id"], (Value{{"type", "string"}, {"maxLength", 200}}));
}

TEST(McpTools, NamesMatchByteForByte) {
  EXPECT_TRUE(tools::is_tool_name("vesperlyn_get_status"));
  // Near misses that a match ignoring case, trimming blanks or comparing prefixes would let
  // through.
  for (const char* other : {"Vesperlyn_get_status", "vesperlyn_get_status ", "vesperlyn_get_statu", ""})
    EXPECT_FALSE(tools::is_tool_name(other)) << other;
}

}  // namespace
}  // namespace vesperlyn_mcp
