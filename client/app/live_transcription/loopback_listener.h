#pragma once
// Whether a process is the one listening on a loopback port, so a port that another program
// took over after our server died is not mistaken for our server.
#include <cstdint>
#include <sys/types.h>

namespace live_transcription {

// 1 when `pid` holds an open IPv4 TCP socket listening on 127.0.0.1:`port`, found through the
// process's descriptors and its network namespace's socket table; 0 otherwise, also when the
// process cannot be inspected.
int ql_owns_loopback_listener(pid_t pid, uint16_t port);

}  // namespace live_transcription
