/*
 * Pins down the table behind build_access_checker, by exact counts and by single invocations. The
 * counts catch an operation slipping into or out of a granted set, while the invocations show
 * which combinations of window, origin and operation pass. Each test builds its own checker and
 * only queries it, so the tests share no changing state and can run in any order.
 */
#include <gtest/gtest.h>

#include "window_grants/window_grants.h"

namespace window_grants {
namespace {

const std::vector<std::string> kWindows{"main", "meeting-notice", "recorder", "recording-popover"};

// Asks as a shell operation, not as an application command, and gives the window's label to the
// web view too.
bool allowed(const AccessChecker& c, const std::string& window, const std::string& module, const std::string& op,
             OriginKind origin = OriginKind::AppPages) {
  return c.check(Invocation{false, {module, op}, window, window, origin}).has_value();
}

TEST(WindowGrants, EachWindowMayInvokeExactlyItsOperations) {
  const auto checker = build_access_checker();
  // 99 is 92 operations from the nine modules' standard sets, five further window operations, and
  // dialog's save and open. The other windows lack dialog.open, hence 98.
  EXPECT_EQ(checker.granted_to("main").size(), 99u);
  for (const char* w : {"meeting-notice", "recorder", "recording-popover"}) EXPECT_EQ(checker.granted_to(w).size(), 98u);
  EXPECT_EQ(checker.grants().size(), 99u);
  EXPECT_EQ(checker.catalogues().size(), 15u);

  // Tallied by module, so that one module gaining an operation while another loses one shows even
  // though the total stays 99.
  std::map<std::string, size_t> per_module;
  for (const auto& [op, grants] : checker.grants()) {
    ++per_module[op.module];
    for (const auto& g : grants) {
      EXPECT_TRUE(g.webviews.empty());
      EXPECT_EQ(g.origin, OriginKind::AppPages);
    }
  }
  // The window count is 28 standard operations plus the five added singly; apart from dialog, the
  // other rows are the sizes of the standard sets.
  const std::map<std::string, size_t> expected{{"app", 8},  {"event", 4},     {"image", 5},   {"menu", 22},
                                               {"path", 8}, {"resources", 1}, {"tray", 12},   {"webview", 4},
                                               {"window", 33}, {"dialog", 2}};
  EXPECT_EQ(per_module, expected);
}

TEST(WindowGrants, TableOfInvocations) {
  const auto c = build_access_checker();
  // The false rows mix operations that a catalogue lists but nothing grants, such as window.show,
  // with names in no catalogue, such as nonexistent.thing. Both must be refused alike.
  struct Case {
    const char* module;
    const char* op;
    bool main, others;
  } cases[] = {
      {"dialog", "open", true, false},
      {"dialog", "save", true, true},
      {"dialog", "message", false, false},
      {"dialog", "ask", false, false},
      {"dialog", "confirm", false, false},
      {"clipboard", "write_text", false, false},
      {"clipboard", "read_text", false, false},
      {"notification", "notify", false, false},
      {"notification", "request_permission", false, false},
      {"autostart", "enable", false, false},
      {"global_shortcut", "register", false, false},
      {"window", "close", true, true},
      {"window", "minimize", true, true},
      {"window", "toggle_maximize", true, true},
      {"window", "start_dragging", true, true},
      {"window", "set_theme", true, true},
      {"window", "is_visible", true, true},
      {"window", "internal_toggle_maximize", true, true},
      {"window", "show", false, false},
      {"window", "hide", false, false},
      {"window", "set_focus", false, false},
      {"window", "set_position", false, false},
      {"window", "set_size", false, false},
      {"window", "set_title", false, false},
      {"window", "maximize", false, false},
      {"window", "unmaximize", false, false},
      {"window", "unminimize", false, false},
      {"window", "set_always_on_top", false, false},
      {"window", "create", false, false},
      {"webview", "create_webview_window", false, false},
      {"webview", "internal_toggle_devtools", true, true},
      {"app", "version", true, true},
      {"app", "hide", false, false},
      {"app", "show", false, false},
      {"event", "emit_to", true, true},
      {"menu", "popup", true, true},
      {"tray", "set_tooltip", true, true},
      {"path", "join", true, true},
      {"resources", "close", true, true},
      {"image", "from_path", true, true},
      {"nonexistent", "thing", false, false},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(allowed(c, "main", k.module, k.op), k.main) << k.module << "." << k.op;
    for (const char* w : {"meeting-notice", "recorder", "recording-popover"})
      EXPECT_EQ(allowed(c, w, k.module, k.op), k.others) << w << " " << k.module << "." << k.op;
  }
}

TEST(WindowGrants, AWindowOutsideTheGrantsInvokesNoShellOperationButStillItsCommands) {
  const auto c = build_access_checker();
  // Besides a window without grants, these are near misses of granted labels: different case, a
  // trailing space, an empty label and a longer name. They hold the comparison to exact equality.
  for (const char* label : {"onboarding", "Main", "main ", "", "recorder-2"}) {
    EXPECT_TRUE(c.granted_to(label).empty()) << label;
    // The web view claims the label "main" here, which must not help: the built grants name
    // windows only, so the window label decides.
    auto refused = c.check(Invocation{false, {"window", "close"}, label, "main", OriginKind::AppPages});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, std::string("window.close not allowed on window \"") + label + "\"");
    // An application command passes before label or origin is looked at, so the operation can stay
    // empty.
    EXPECT_TRUE(c.check(Invocation{true, {}, label, label, OriginKind::AppPages}));
  }
}

TEST(WindowGrants, RemotePagesInvokeNoShellOperationInAnyWindow) {
  const auto c = build_access_checker();
  for (const auto& w : kWindows) {
    EXPECT_FALSE(allowed(c, w, "window", "close", OriginKind::Remote)) << w;
    EXPECT_FALSE(allowed(c, w, "app", "version", OriginKind::Remote)) << w;
    EXPECT_TRUE(c.check(Invocation{true, {}, w, w, OriginKind::Remote}));
  }
}

TEST(WindowGrants, NoPluginStandardSetIsGranted) {
  const auto c = build_access_checker();
  for (const auto& cat : c.catalogues()) {
    // The built-in modules are skipped because their standard sets are granted, and "core" because
    // its entries are qualified names such as "app:version".
    if (cat.name != "dialog" && cat.name != "clipboard" && cat.name != "notification" && cat.name != "autostart" &&
        cat.name != "global_shortcut")
      continue;
    for (const auto& op : cat.operations) {
      // Of the 28 plug-in operations just these two pass, each through a grant of its own,
      // although dialog's standard set holds all five of its operations.
      const bool expected = cat.name == "dialog" && (op == "save" || op == "open");
      EXPECT_EQ(allowed(c, "main", cat.name, op), expected) << cat.name << "." << op;
    }
  }
}

}  // namespace
}  // namespace window_grants
