#pragma once
// The fixed, stable orders of service records before they are picked, merged, hashed or shown.
// Pure functions on the caller's thread.
#include "record_orderings/service_orderings.h"
