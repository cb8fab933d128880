#pragma once
// The USB recorder library's binding and the flash procedure over it: the library is opened once
// and never closed, each call runs on the caller's thread and returns the library's JSON answer.
// It knows no job or recovery record (the firmware upgrade owns those).
#include "firmware_usb/flash_transport.h"
#include "firmware_usb/usb_library.h"
