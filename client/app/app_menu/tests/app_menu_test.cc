// The application menu's entries in the interface language: File holds only Close Window, Help
// nothing.
#include "app_menu/app_menu.h"

#include <gtest/gtest.h>

#include "shell/headless/headless_shell.h"
#include "testing/temp_dir.h"

namespace app_menu {
namespace {

// Searches depth first and returns the first match, which matters for ids that occur twice. The
// pointer leads into the caller's items, so the menu must outlive it.
const shell::MenuItem* find_item(const std::vector<shell::MenuItem>& items, const std::string& id) {
  for (const auto& item : items) {
    if (item.id == id) return &item;
    if (const auto* inner = find_item(item.children, id)) return inner;
  }
  return nullptr;
}

TEST(AppMenu, SubmenusHaveTheirEntries) {
  vtest::TempDir dir;
  shell::HeadlessShell shell;
  app::App app(shell, dir.path());
  const shell::Menu menu = build_menu(app);
  struct Case {
    const char* menu;
    const char* item;
    const char* label;
  };
  // The labels are the English texts, so these cases need a new App over an empty folder to
  // resolve to English.
  const Case cases[] = {
      {"app-menu", "standard:about", "About Vesperlyn"},
      {"file-menu", "standard:close", "Close Window"},
      {"view-menu", "standard:fullscreen", "Enter Full Screen"},
      {kWindowMenuId, "standard:minimize", "Minimize"},
      {kWindowMenuId, "standard:maximize", "Zoom"},
  };
  for (const Case& c : cases) {
    const shell::MenuItem* parent = find_item(menu.items, c.menu);
    ASSERT_NE(parent, nullptr) << c.menu;
    // Searches only below the parent found above, so the same id in another submenu cannot satisfy
    // the case.
    const shell::MenuItem* item = find_item(parent->children, c.item);
    ASSERT_NE(item, nullptr) << c.item;
    EXPECT_EQ(item->label, c.label);
  }
}

TEST(AppMenu, FileHoldsOnlyCloseWindowAndHelpHoldsNothing) {
  vtest::TempDir dir;
  shell::HeadlessShell shell;
  app::App app(shell, dir.path());
  const shell::Menu menu = build_menu(app);
  const shell::MenuItem* file = find_item(menu.items, "file-menu");
  ASSERT_NE(file, nullptr);
  // Has to be an ASSERT: with an empty list the test must stop before children[0] is read.
  ASSERT_EQ(file->children.size(), 1u);
  EXPECT_EQ(file->children[0].id, "standard:close");
  const shell::MenuItem* help = find_item(menu.items, kHelpMenuId);
  ASSERT_NE(help, nullptr);
  EXPECT_TRUE(help->children.empty());
}

// An id that no entry of this menu or the tray carries changes nothing.
TEST(AppMenu, AnUnknownItemIsIgnored) {
  vtest::TempDir dir;
  shell::HeadlessShell shell;
  app::App app(shell, dir.path());
  // Taken once App exists, so entries logged while it was built do not count and only the
  // handler's call lies between the two readings.
  const auto before = shell.log().size();
  handle_menu_event(app, "some-other-item");
  EXPECT_EQ(shell.log().size(), before);
}

}  // namespace
}  // namespace app_menu
