// The application menu's own entries: File starts a recording or an import in the page, Help
// tells where the data and the journal are, in the interface language.
#include "app_menu/app_menu.h"

#include <gtest/gtest.h>

#include "runtime_journal/journal.h"
#include "shell/headless/headless_shell.h"
#include "testing/temp_dir.h"

namespace app_menu {
namespace {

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
  const Case cases[] = {
      {"file-menu", kNewRecordingItemId, "New Recording"},
      {"file-menu", kImportItemId, "Import Audio or Video\u2026"},
      {kHelpMenuId, "standard:about", "About Vesperlyn"},
      {kHelpMenuId, kDataFolderItemId, "Data Folder"},
      {kHelpMenuId, kJournalFolderItemId, "Journal Folder"},
      {"view-menu", "standard:fullscreen", "Enter Full Screen"},
      {kWindowMenuId, "standard:minimize", "Minimize"},
      {kWindowMenuId, "standard:maximize", "Zoom"},
  };
  for (const Case& c : cases) {
    const shell::MenuItem* parent = find_item(menu.items, c.menu);
    ASSERT_NE(parent, nullptr) << c.menu;
    const shell::MenuItem* item = find_item(parent->children, c.item);
    ASSERT_NE(item, nullptr) << c.item;
    EXPECT_EQ(item->label, c.label);
  }
}

TEST(AppMenu, TheFolderEntriesNameTheirFolders) {
  vtest::TempDir dir;
  shell::HeadlessShell shell;
  app::App app(shell, dir.path());
  handle_menu_event(app, kDataFolderItemId);
  handle_menu_event(app, kJournalFolderItemId);
  const auto shown = shell.log("message_dialog");
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].detail.value("message", std::string()), dir.path().string());
  EXPECT_EQ(shown[1].detail.value("message", std::string()), (dir.path() / runtime_journal::kJournalDirName).string());
  EXPECT_EQ(shown[1].detail.value("title", std::string()), "Journal Folder");
}

// An id that no entry of this menu or the tray carries changes nothing.
TEST(AppMenu, AnUnknownItemIsIgnored) {
  vtest::TempDir dir;
  shell::HeadlessShell shell;
  app::App app(shell, dir.path());
  const auto before = shell.log().size();
  handle_menu_event(app, "some-other-item");
  EXPECT_EQ(shell.log().size(), before);
}

}  // namespace
}  // namespace app_menu
