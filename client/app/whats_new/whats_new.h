#pragma once
// The front end's event journal (`voice_log`): an allow-list of event names, the fields of some
// events checked against their lists (the others pass as given: an object or nothing); each
// accepted call writes exactly one runtime-journal entry, a refused call writes nothing. It holds
// no state and owns no file; the command runs it synchronously on the main thread, and any other
// thread may call it too.
#include "whats_new/frontend_events.h"
