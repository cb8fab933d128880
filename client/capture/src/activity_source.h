#pragma once
// The one stream source of a library build: the audio server in the shipped library, streams set
// by the test in the deterministic build.
#include "input_activity.h"

namespace capture {

ActivitySource& activity_source();

}  // namespace capture
