#pragma once
// The Ask AI model catalogue as files: the built-in catalogue, the installed and verified models,
// their downloads (progress kept per model) and the model state the settings pages show. Building
// the state runs on the caller's task thread and never hashes; hashing runs on its own background
// verification thread. It never starts a model server, and it reaches the workspace and the
// windows only through the WorkspaceAccess and EventEmitter its callers hand it.
#include "ask_ai_models/catalog.h"
#include "ask_ai_models/download_progress.h"
#include "ask_ai_models/install_files.h"
#include "ask_ai_models/installed_models.h"
#include "ask_ai_models/model_verification.h"
#include "ask_ai_models/models_state.h"
