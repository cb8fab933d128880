#pragma once
// The workspace memory: facts drawn from chosen recordings, kept in the workspace database, the
// memory routes, the chat over the facts and the one background job per workspace that extracts
// them. Jobs run on threads the caller's `spawn` port gives and wait their turn on the inference
// queue; everything outside (writer, model servers, turns, stages) comes through MemoryJobPorts.
#include "memory/chat.h"
#include "memory/document.h"
#include "memory/job.h"
#include "memory/requests.h"
