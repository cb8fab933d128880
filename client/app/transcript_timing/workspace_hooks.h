#pragma once
// Plugs transcript timing into the workspace: the timing validation view of every memo record,
// the refreshed speakers of the storage layer's projection and whether a memo's local media is
// current for the memo store; the timing and cloud-timing hooks of the transcript and speaker edits.
namespace workspace {
struct EditServices;
}

namespace transcript_timing {

// Sets the timing and cloud-timing hooks of `services`; the speaker hooks stay as they are.
void add_edit_hooks(workspace::EditServices& services);

// Adds the memo store's three hooks and the edits' hooks to the registered sets, keeping every
// other subsystem's. Start-up calls it once before a workspace is opened.
void install_workspace_hooks();

}  // namespace transcript_timing
