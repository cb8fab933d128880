// The checked writers refuse exactly what the reader refuses: a record written through them
// either reads back or is not written at all, whichever way its nesting comes about (members the
// record streams itself, or a tree it holds).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.h"
#include "core/record.h"
#include "testing/json.h"
#include "testing/record_errors.h"

namespace cj = core::json;

namespace {

// A record that nests through its own members (children) and through a tree it holds (leaf).
struct Node {
  std::vector<Node> children;
  cj::Value leaf;
  static const cj::Schema<Node>& schema() {
    static const auto s = cj::Schema<Node>("Node")
                              .field(cj::defaulted("children", &Node::children).omit_if([](const Node& n) {
                                return n.children.empty();
                              }))
                              .field(cj::defaulted("leaf", &Node::leaf));
    return s;
  }
};

// The same record written only through its tree (an extra-members hook).
struct TreeOnly {
  cj::Value leaf;
  static const cj::Schema<TreeOnly>& schema() {
    static const auto s = cj::Schema<TreeOnly>("TreeOnly")
                              .field(cj::defaulted("leaf", &TreeOnly::leaf))
                              .write_extra([](const TreeOnly&, cj::Ordered&) {});
    return s;
  }
};

using vtest::nested_arrays;

// `nodes` records each inside the previous one's children, the innermost holding `leaf`: the
// document nests 2 * (nodes - 1) + 1 + depth(leaf) levels.
Node chain(size_t nodes, cj::Value leaf) {
  Node n{{}, std::move(leaf)};
  for (size_t i = 1; i < nodes; ++i) n = Node{{std::move(n)}, nullptr};
  return n;
}

struct Shape {
  const char* name;
  Node (*make)(size_t levels);
};

const Shape kShapes[] = {
    {"a tree member", [](size_t levels) { return Node{{}, nested_arrays(levels - 1)}; }},
    {"streamed members",
     [](size_t levels) { return levels % 2 ? chain((levels + 1) / 2, nullptr) : chain(levels / 2, cj::Value::array()); }},
    {"streamed members around a tree", [](size_t levels) { return chain(10, nested_arrays(levels - 19)); }},
};

const size_t kLevels[] = {20, 126, 127, 128, 129, 400};

TEST(RecordDepth, CheckedWritersRefuseExactlyWhatTheReaderRefuses) {
  for (const Shape& shape : kShapes) {
    for (size_t levels : kLevels) {
      const Node node = shape.make(levels);
      const std::string plain = cj::to_text(node);
      const bool reads_back = static_cast<bool>(cj::from_text<Node>(plain));
      EXPECT_EQ(reads_back, levels < cj::kMaxDepth) << shape.name << ", " << levels << " levels";
      for (bool pretty : {false, true}) {
        const auto checked = pretty ? cj::to_checked_pretty_text(node) : cj::to_checked_text(node);
        const std::string label = std::string(shape.name) + (pretty ? ", pretty, " : ", compact, ") +
                                  std::to_string(levels) + " levels";
        ASSERT_EQ(static_cast<bool>(checked), reads_back) << label;
        if (checked) {
          EXPECT_EQ(*checked, pretty ? cj::to_pretty_text(node) : plain) << label;
        } else {
          EXPECT_EQ(checked.error().message, "recursion limit exceeded") << label;
        }
      }
    }
  }
}

TEST(RecordDepth, RecordsWrittenThroughTheirTreeAreMeasuredToo) {
  for (size_t levels : kLevels) {
    const TreeOnly rec{nested_arrays(levels - 1)};
    const bool reads_back = static_cast<bool>(cj::from_text<TreeOnly>(cj::to_text(rec)));
    EXPECT_EQ(static_cast<bool>(cj::to_checked_text(rec)), reads_back) << levels;
    EXPECT_EQ(static_cast<bool>(cj::to_checked_pretty_text(rec)), reads_back) << levels;
    EXPECT_EQ(static_cast<bool>(cj::to_checked_text(std::vector<TreeOnly>{rec})), levels + 1 < cj::kMaxDepth) << levels;
  }
}

TEST(RecordDepth, ValueChecksAgreeWithTheParser) {
  for (size_t levels : kLevels) {
    const cj::Value v = nested_arrays(levels);
    EXPECT_EQ(cj::nesting_depth(v), levels);
    EXPECT_EQ(cj::nesting_depth(cj::to_ordered(v)), levels);
    const bool parses = static_cast<bool>(cj::parse(cj::write_compact(v)));
    EXPECT_EQ(static_cast<bool>(cj::check_depth(v)), parses) << levels;
    EXPECT_EQ(static_cast<bool>(cj::check_depth(cj::to_ordered(v))), parses) << levels;
    // Placed two levels down in a document, it takes those two levels with it.
    EXPECT_EQ(static_cast<bool>(cj::check_depth(v, 2)), levels + 2 < cj::kMaxDepth) << levels;
  }
  EXPECT_EQ(cj::nesting_depth(cj::Value(3)), 0u);
  EXPECT_EQ(cj::nesting_depth(cj::Value::parse(R"({"a":[1,{"b":[]}],"c":{}})")), 4u);
  EXPECT_EQ(vtest::error_text(cj::check_depth(nested_arrays(cj::kMaxDepth))), "recursion limit exceeded");
}

}  // namespace
