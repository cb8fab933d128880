#pragma once
// Plugs transcript timing into the workspace's memo store: the timing validation view of every
// memo record, the refreshed speakers of the storage layer's projection and whether a memo's
// local media is current.
namespace transcript_timing {

// Adds the three hooks to the registered set, keeping every other subsystem's. Start-up calls it
// once before a workspace is opened.
void install_workspace_hooks();

}  // namespace transcript_timing
