#pragma once
// Translation of a recording's transcript: the process-wide service (engine, resident model, job
// queue; set up once by the shell with its runtime and job ports), the translation records in the
// workspace database and the readiness checks. Jobs run on the queue's worker under the inference
// queue's turn; it never starts a model server itself (the runtime port does) nor quits the program.
#include "translation/engine.h"
#include "translation/jobs.h"
#include "translation/readiness.h"
#include "translation/records.h"
#include "translation/service.h"

namespace translation {

// Lets the resident translation model go (memory and summaries need the room); a no-op before
// set-up.
inline void unload_resident_translation_model() {
  if (TranslationEngine* engine = translation_service().engine()) engine->release();
}

}  // namespace translation
