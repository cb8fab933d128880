// The in-process Bluetooth bridge of the recorder tests, for the upgrade's runs over the simulator.
#include "../../external_recorder/transport/tests/fake_bridge_support.cc"
