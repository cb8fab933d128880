// The in-process bridge and recorder simulator of the transport tests, for the wired recorder tests.
#include "../../external_recorder/transport/tests/fake_bridge_support.cc"
