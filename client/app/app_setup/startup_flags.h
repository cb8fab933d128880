#pragma once
// Process-wide start-up flags.
namespace app_setup {

// Start-up is blocked behind a native dialog: set once (release) by setup when the workspace
// database cannot be opened, and by the entry when setup failed and its error dialog shows. While
// set, window events and web-content terminations are ignored and the main window is never shown.
bool database_open_blocked();
void set_database_open_blocked();
void clear_database_open_blocked_for_tests();

}  // namespace app_setup
