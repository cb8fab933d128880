// The description of a meeting window's controls over trees of the test's own: what is read, what
// is left out, and the bounds of the walk.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/digest.h"
#include "meeting_structure.h"

namespace capture {
namespace {

using nlohmann::json;

// An element and its subtree, kept by the test; each node counts the titles read from it.
struct Node {
  std::optional<std::string> role = "filler";
  std::optional<std::string> subrole;
  bool control = false;
  std::optional<std::string> identifier;
  std::optional<std::string> title;
  std::vector<std::shared_ptr<Node>> children;
  // Kept on the node rather than on the wrapper, because children() builds new wrappers on each
  // call and a count held there would be lost with them.
  int titles_read = 0;
};

// Presents a Node through the interface that the walk reads. It holds no state of its own beyond
// the shared node, so a test can keep its pointer and inspect the node after describe() has
// returned.
class TreeElement final : public AccessibleElement {
 public:
  explicit TreeElement(std::shared_ptr<Node> node) : node_(std::move(node)) {}
  std::optional<std::string> role() override { return node_->role; }
  std::optional<std::string> subrole() override { return node_->subrole; }
  bool is_control() override { return node_->control; }
  std::optional<std::string> identifier() override { return node_->identifier; }
  // Counts the read before returning, so a control without a title still counts as read once.
  std::optional<std::string> title() override {
    ++node_->titles_read;
    return node_->title;
  }
  std::vector<std::unique_ptr<AccessibleElement>> children(size_t limit) override {
    std::vector<std::unique_ptr<AccessibleElement>> out;
    for (const auto& c : node_->children) {
      // Checked before each push, so a limit of 0 gives an empty list and a limit of 64 over 100
      // children gives the first 64 in order.
      if (out.size() == limit) break;
      out.push_back(std::make_unique<TreeElement>(c));
    }
    return out;
  }

 private:
  std::shared_ptr<Node> node_;
};

// Leaving out the title stores no value at all, which is different from an empty title. Subrole,
// identifier and children start unset and are filled in by the test that needs them.
std::shared_ptr<Node> node(std::optional<std::string> role, bool control = false, std::optional<std::string> title = {}) {
  auto n = std::make_shared<Node>();
  n->role = std::move(role);
  n->control = control;
  n->title = std::move(title);
  return n;
}

json describe(const std::shared_ptr<Node>& root) {
  TreeElement e(root);
  return meeting_control_metadata(e);
}

TEST(MeetingStructure, OnlyControlsWithAnAllowedTitleCarryALabel) {
  struct Case {
    std::optional<std::string> role;
    bool control;
    std::optional<std::string> title;
    std::optional<std::string> label;
  };
  const Case cases[] = {
      {"push button", true, "Leave meeting", "Leave meeting"},
      {"toggle button", true, "Mute", "Mute"},
      {"check box", true, "静音", "静音"},
      {"push button", true, "End meeting for all", "End meeting for all"},
      {"push button", true, "Leave meeting now", {}},  // only contains an allowed label
      {"push button", true, "mute", {}},               // case-sensitive
      {"push button", true, " Mute", {}},
      {"push button", true, {}, {}},
      {"label", false, "Mute", {}},  // a static text is no control
  };
  for (const auto& c : cases) {
    auto window = node("frame");
    auto control = node(c.role, c.control, c.title);
    window->children.push_back(control);
    const json list = describe(window);
    // Entry 0 is the window and entry 1 the control. The assertion stops the test before list[1]
    // is read from a shorter list.
    ASSERT_EQ(list.size(), 2u);
    // The subrole was never set, yet its key is expected with an empty string. The label key is
    // expected only when there is a label, since the comparison is of whole objects and an extra
    // key would fail it.
    json want{{"role", *c.role}, {"subrole", ""}, {"depth", 1}};
    if (c.label) want["control_label"] = *c.label;
    EXPECT_EQ(list[1], want) << c.role.value_or("") << " " << c.title.value_or("(none)");
    EXPECT_EQ(control->titles_read, c.control ? 1 : 0) << "titles are read from controls only";
  }
}

TEST(MeetingStructure, RolesIdentifiersAndDepths) {
  auto window = node("frame");
  window->identifier = "main-window";
  auto panel = node(std::nullopt);  // a role that cannot be read
  panel->identifier = "";           // an empty identifier is none
  // 70 characters, expected back as the first 64.
  panel->subrole = std::string(70, 's');
  // In UTF-8 the é takes two bytes, so the role is 66 bytes long. The expected 64 letters leave
  // out the whole character, with no stray half of it.
  auto button = node(std::string(64, 'r') + "é", true, "End");
  button->identifier = "end-call";
  panel->children.push_back(button);
  window->children.push_back(panel);
  window->children.push_back(node("label"));
  const json list = describe(window);
  // Pre-order: the button at depth 2 comes before the label at depth 1, because the panel's
  // subtree is finished before its sibling starts. The panel has no identifier_hash key, as its
  // identifier is empty.
  const json want = json::array({
      {{"role", "frame"}, {"subrole", ""}, {"depth", 0}, {"identifier_hash", core::sha256_hex("main-window").substr(0, 16)}},
      {{"role", "unknown"}, {"subrole", std::string(64, 's')}, {"depth", 1}},
      {{"role", std::string(64, 'r')},
       {"subrole", ""},
       {"depth", 2},
       {"identifier_hash", core::sha256_hex("end-call").substr(0, 16)},
       {"control_label", "End"}},
      {{"role", "label"}, {"subrole", ""}, {"depth", 1}},
  });
  EXPECT_EQ(list, want);
  EXPECT_EQ(list[2]["identifier_hash"].get<std::string>().size(), 16u);
}

TEST(MeetingStructure, TheWalkStopsAtEightLevelsSixtyFourChildrenAndTwoHundredFiftySixEntries) {
  // A chain ten levels deep: depths 0 to 7 are described.
  auto root = node("frame");
  auto at = root;
  // With the root this makes 11 nodes at depths 0 to 10, so the last three must be missing from
  // the list.
  for (int i = 0; i < 10; ++i) {
    auto next = node("panel");
    at->children.push_back(next);
    at = next;
  }
  json list = describe(root);
  ASSERT_EQ(list.size(), 8u);
  EXPECT_EQ(list.back()["depth"], 7);

  // 100 children: the first 64 are visited, in order.
  auto wide = node("frame");
  for (int i = 0; i < 100; ++i) {
    auto c = node("push button", true, "Mute");
    // The identifier is the child's index, so the hash in an entry tells which child was visited.
    // The root takes entry 0, which puts child 63 at entry 64.
    c->identifier = std::to_string(i);
    wide->children.push_back(c);
  }
  list = describe(wide);
  ASSERT_EQ(list.size(), 65u);
  EXPECT_EQ(list[64]["identifier_hash"], core::sha256_hex("63").substr(0, 16));

  // 10 x 64 grandchildren: the list ends at 256 entries, in pre-order.
  auto big = node("frame");
  for (int i = 0; i < 10; ++i) {
    auto c = node("panel");
    for (int j = 0; j < 64; ++j) c->children.push_back(node("label"));
    big->children.push_back(c);
  }
  // Unbounded, this tree would give 1 + 10 x 65 = 651 entries, while no node exceeds the limit on
  // children or depth, so only the limit on entries can end the list.
  list = describe(big);
  ASSERT_EQ(list.size(), 256u);
  EXPECT_EQ(list[1], (json{{"role", "panel"}, {"subrole", ""}, {"depth", 1}}));
  // The first panel is entry 1 and its 64 labels are entries 2 to 65, so the second panel is entry
  // 66. The fourth panel is entry 196, which makes entry 255 one of its labels, at depth 2.
  EXPECT_EQ(list[66]["role"], "panel");
  EXPECT_EQ(list[255]["depth"], 2);
}

}  // namespace
}  // namespace capture
