#pragma once
// The built-in model inventories (speech models, licences, the diarisation package, the Ask AI
// list), parsed once on first use from the documents compiled into the program; any thread may
// read them. It never fetches an inventory and never makes up a publisher value it lacks.
#include "model_inventories/inventories.h"
#include "model_documents/model_documents.h"
#include "model_inventories/local_model_registry.h"
#include "model_inventories/publisher_data.h"
