#pragma once
// The process's one library object, created on first use after the gates pass.
#include "library.h"

namespace usb {

Library& shared_library();
// Only the test build calls this: a new process's state.
void reset_shared_library();

}  // namespace usb
