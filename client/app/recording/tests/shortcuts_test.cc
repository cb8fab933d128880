// The recording's global shortcuts with the headless window shell: what is checked before
// anything is registered, what is registered, and which press becomes which action.
#include <gtest/gtest.h>

#include "recording/shortcuts.h"
#include "shell/headless/headless_shell.h"

namespace {

using recording::RecordingPreferences;

// The log only grows and is not a list of what is active now: registering the pair twice gives 4,
// not 2.
size_t registered(shell::HeadlessShell& shell) { return shell.log("shortcut_registered").size(); }

// Both closures hold the shell by reference, so it must outlive the returned value.
recording::GlobalShortcuts shortcuts_of(shell::HeadlessShell& shell) {
  return {.add = [&shell](const std::string& accelerator, std::function<void(bool)> handler) {
            return shell.register_shortcut(accelerator, std::move(handler));
          },
          .remove_all = [&shell] { return shell.unregister_all_shortcuts(); }};
}

TEST(RecordingShortcuts, PairsAreCheckedEvenWhenOffAndRegisteredOnlyWhenOn) {
  shell::HeadlessShell shell;
  RecordingPreferences p;
  p.flag_shortcut = "Shift+Alt+H";  // the same keys as the screenshot's, written differently
  p.screenshot_shortcut = "Alt+Shift+H";
  // global_shortcuts is still off here, yet the pair is refused. The accelerators are compared by
  // their keys, so "Shift+Alt+H" equals "Alt+Shift+H" despite the different order.
  auto same = recording::register_global_shortcuts(shortcuts_of(shell), p, {});
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().message, "Choose different shortcuts for flags and screenshots.");

  p = RecordingPreferences();
  // A modifier without a key does not parse, and the error names which of the two shortcuts is at
  // fault.
  p.flag_shortcut = "Alt+";
  auto invalid = recording::register_global_shortcuts(shortcuts_of(shell), p, {});
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().message.starts_with("Invalid flag shortcut: ")) << invalid.error().message;
  EXPECT_EQ(registered(shell), 0u);

  p = RecordingPreferences();
  ASSERT_TRUE(recording::register_global_shortcuts(shortcuts_of(shell), p, {}));
  EXPECT_EQ(registered(shell), 0u);  // off by default
  p.global_shortcuts = true;
  ASSERT_TRUE(recording::register_global_shortcuts(shortcuts_of(shell), p, {}));
  EXPECT_EQ(registered(shell), 2u);
  // Registering again replaces the pair rather than failing on it.
  ASSERT_TRUE(recording::register_global_shortcuts(shortcuts_of(shell), p, {}));
  // The first pair and its replacement, 2 + 2 log entries.
  EXPECT_EQ(registered(shell), 4u);
}

TEST(RecordingShortcuts, APressActsOnlyWhileRecordingWithShortcutsOn) {
  recording::RecordingSnapshot state;
  state.preferences.global_shortcuts = true;
  const auto flag = *core::parse_accelerator("Alt+Shift+H");
  // Written in lower case on purpose: it must still match the default screenshot shortcut.
  const auto shot = *core::parse_accelerator("alt+shift+c");
  const auto other = *core::parse_accelerator("Ctrl+K");
  // Shortcuts are on and the keys match, so only the phase can hold this press back; a paused
  // recording does not count as recording.
  state.phase = "paused";
  EXPECT_FALSE(recording::shortcut_action(state, flag));
  state.phase = "recording";
  EXPECT_EQ(recording::shortcut_action(state, flag), "mark");
  EXPECT_EQ(recording::shortcut_action(state, shot), "screenshot");
  EXPECT_FALSE(recording::shortcut_action(state, other));
  state.preferences.global_shortcuts = false;
  EXPECT_FALSE(recording::shortcut_action(state, flag));
}

}  // namespace
