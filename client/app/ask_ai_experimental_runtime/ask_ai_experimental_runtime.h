#pragma once
// The pinned language-model server release of the experimental paths: its preparation under one
// process-wide lock (download, checked extraction, receipt, swap) and the check of its receipt
// before a start. It blocks the caller and never starts the server.
#include "ask_ai_experimental_runtime/prepare.h"
#include "ask_ai_experimental_runtime/runtime.h"
