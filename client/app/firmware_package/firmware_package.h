#pragma once
// Firmware package files: reading a chosen file once, recognising it and describing it in a
// report, and converting the one recognised factory package. Pure functions on the caller's
// thread; nothing in a package is executed, and nothing is written outside a temporary payload.
#include "firmware_package/inspect.h"
