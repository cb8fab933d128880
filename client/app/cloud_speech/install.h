#pragma once
// Plugs cloud speech into the program: the audio runs table (and the sweep of open runs) at every
// workspace open, and the cloud timing check that transcript timing asks for cloud transcripts.
namespace cloud_asr {

void install_services();

}  // namespace cloud_asr
