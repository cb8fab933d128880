#pragma once
// The recording's two global shortcuts (a flag and a screenshot into the running recording):
// validated, registered with the window shell, and a press turned into the recorder's action.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "recording/preferences_record.h"
#include "recording/state_documents.h"
#include "core/accelerator.h"

namespace recording {

// Called on a press (never a release) of either shortcut.
using ShortcutSink = std::function<void(const core::Accelerator& pressed)>;

// The window shell's global shortcuts, handed down by the set-up.
struct GlobalShortcuts {
  // Registers a canonical accelerator; the handler hears each press (true) and release (false).
  std::function<core::Status(const std::string& accelerator, std::function<void(bool pressed)> handler)> add;
  // Unregisters every shortcut of the application.
  std::function<core::Status()> remove_all;
};

// Both texts are checked (and a pair naming the same keys refused) even when shortcuts are off;
// every shortcut of the application is then unregistered, and both registered when they are on.
core::Status register_global_shortcuts(const GlobalShortcuts& shortcuts, const RecordingPreferences& preferences,
                                       ShortcutSink on_press);

// The action of a press in the published state: only while recording (not paused) with shortcuts on.
std::optional<std::string> shortcut_action(const RecordingSnapshot& state, const core::Accelerator& pressed);

}  // namespace recording
