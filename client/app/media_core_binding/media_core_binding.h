#pragma once
// The one door to the media core: the library loaded on first use and never closed, and each
// operation as one blocking call whose codes become values or messages. Call from blocking
// workers, never the event loop.
#include "media_core_binding/media_core.h"
#include "media_core_binding/media_ops.h"
