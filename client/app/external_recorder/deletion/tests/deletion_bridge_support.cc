// The in-process bridge and recorder simulator of the transport tests, for the deletion's tests.
#include "../../transport/tests/fake_bridge_support.cc"
