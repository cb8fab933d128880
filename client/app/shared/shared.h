#pragma once
// Small helpers over JSON lists and small state files that many modules share. Pure or
// read-only, on the caller's thread; nothing fails loudly (a bad member only makes an element not
// qualify), and nothing here blocks on a FIFO or device.
#include "shared/chained_lists.h"
#include "shared/json_collections.h"
#include "shared/owned_paths.h"
#include "shared/private_bus.h"
#include "shared/small_file.h"
