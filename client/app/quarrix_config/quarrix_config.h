#pragma once
// The backend's signed remote configuration: the built-in schema, the snapshot with its signature
// check and last known good copy, and the resolution once per start on a thread of its own. Never
// fails (the defaults stand in); no key is built in, callers pass the public key.
#include "quarrix_config/canonical_json.h"
#include "quarrix_config/config_schema.h"
#include "quarrix_config/config_snapshot.h"
#include "quarrix_config/resolve.h"
#include "quarrix_config/startup_resolution.h"
