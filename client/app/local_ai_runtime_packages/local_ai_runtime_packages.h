#pragma once
// Installation of a runtime package ("asr" or "llm"): one install per component at a time, the
// host's package downloaded with resumption and SHA-256 checked, extracted with limits, swapped
// into place and recorded. It blocks the calling worker thread and never starts what it installed.
#include "local_ai_runtime_packages/install.h"
#include "local_ai_runtime_packages/name_parts.h"
