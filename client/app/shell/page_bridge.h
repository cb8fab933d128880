#pragma once
// The shell's own operations as pages call them (window.__VESPERLYN__.shell(module, name, args)),
// shared by every shell. Each call is put to the bridge's guard first, with the calling window's
// label and whether the page is one of our app pages; a refusal is the reply, in the guard's words,
// and nothing runs. Without a guard every operation is refused.
//
// Offered (arguments are the members of one JSON object):
//   window  close (a close request, as the user's), minimize, toggle_maximize,
//           internal_toggle_maximize, start_dragging, set_theme {theme: "light"|"dark"|null},
//           is_visible, is_focused, is_maximized, is_minimized, is_fullscreen, is_decorated,
//           is_resizable, title, theme, scale_factor, inner_size, outer_size -> {width, height},
//           inner_position, outer_position -> {x, y}, get_all_windows
//   dialog  save {title?, defaultPath?, filters?: [{name, extensions}]} -> path or null
//           open {title?, defaultPath?, directory?, multiple?, filters?} -> path, [paths] or null
//   app     name, version, identifier
//   event   emit {event, payload?}, emit_to {target, event, payload?}
// An operation the guard admits but this list lacks (menus, tray, images, paths, web views, the
// rarer window queries) answers the pending error below.
//
// Main thread only (the shells deliver page messages there).
#include <memory>
#include <string>
#include <string_view>

#include "shell/page_call.h"
#include "shell/shell.h"

namespace shell {

inline constexpr const char* kNoBridgeText = "shell operations are not available to pages";
// The refusal of a page operation the program does not offer; the page reads it as "not available".
inline constexpr std::string_view kNotOfferedText = "This page operation is not offered by the program";
core::Error not_offered_error();

// `window` is the calling window (nothing when it is gone); `page_url` is the page it shows.
void dispatch_shell_call(Shell& shell, const PageBridgeSettings& bridge, PageCall call,
                         const std::shared_ptr<Window>& window, std::string_view page_url,
                         std::shared_ptr<PageEndpoint> page);

}  // namespace shell
