/*
 * Checks the two shortcut texts, swaps the application's registrations for them, and later maps a
 * press back to an action. Registration hands the pressed accelerator to the sink, and
 * shortcut_action compares it with the shortcuts in the state it is given, so a press is judged by
 * that state's preferences and phase, not by those at registration.
 */
#include "recording/shortcuts.h"

namespace recording {

core::Status register_global_shortcuts(const GlobalShortcuts& shortcuts, const RecordingPreferences& preferences,
                                       ShortcutSink on_press) {
  auto flag = core::parse_accelerator(preferences.flag_shortcut);
  if (!flag) return core::fail("Invalid flag shortcut: " + flag.error().message);
  auto shot = core::parse_accelerator(preferences.screenshot_shortcut);
  if (!shot) return core::fail("Invalid screenshot shortcut: " + shot.error().message);
  if (*flag == *shot) return core::fail("Choose different shortcuts for flags and screenshots.");
  // Reached only with two valid, different shortcuts, so a refused pair leaves the existing
  // registrations in place.
  TRY(shortcuts.remove_all());
  if (!preferences.global_shortcuts) return {};
  auto handler = [on_press](core::Accelerator pressed) {
    return [on_press, pressed](bool down) {
      if (down && on_press) on_press(pressed);
    };
  };
  for (const auto& accel : {*flag, *shot}) {
    // If the second is refused, the first is unregistered too, so that one does not work alone.
    if (auto done = shortcuts.add(accel.canonical(), handler(accel)); !done) {
      (void)shortcuts.remove_all();
      return core::fail("A shortcut is unavailable: " + done.error().message + ". Choose another combination.");
    }
  }
  return {};
}

std::optional<std::string> shortcut_action(const RecordingSnapshot& state, const core::Accelerator& pressed) {
  if (state.phase != "recording" || !state.preferences.global_shortcuts) return std::nullopt;
  if (auto flag = core::parse_accelerator(state.preferences.flag_shortcut); flag && *flag == pressed) return "mark";
  if (auto shot = core::parse_accelerator(state.preferences.screenshot_shortcut); shot && *shot == pressed)
    return "screenshot";
  return std::nullopt;
}

}  // namespace recording
