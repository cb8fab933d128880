#pragma once
// The analytics library's own functions as the calls analytics makes.
#include "analytics/analytics.h"

namespace analytics {

Library tellomar_library();

}  // namespace analytics
