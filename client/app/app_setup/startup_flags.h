#pragma once
// Process-wide start-up flags.
namespace app_setup {

// Set once (release) by setup when the workspace database cannot be opened; while set, window
// events and web-content terminations are ignored.
bool database_open_blocked();
void set_database_open_blocked();
void clear_database_open_blocked_for_tests();

}  // namespace app_setup
