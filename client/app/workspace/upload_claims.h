#pragma once
// The folders under `uploads` that this process has begun to fill. Whoever makes such a folder
// before a record owns it (an import, a recorder copy, a merge) claims its id first, and the claim
// holds for the rest of the run. The start-up sweep of unowned folders removes only unclaimed
// ones, so it tells an upload of this run from what a killed run left, whatever the file times say.
//
// Every function is thread-safe; one mutex guards the set, held across a removal so that a claim
// made meanwhile waits for it.
#include <functional>
#include <string_view>

namespace workspace {

void claim_upload_folder(std::string_view id);

// Runs `remove` unless `id` is claimed, with claims held back meanwhile: a claim for the same id
// then finds the folder gone and makes it afresh. Answers whether `remove` ran.
bool remove_unless_claimed(std::string_view id, const std::function<void()>& remove);

}  // namespace workspace
