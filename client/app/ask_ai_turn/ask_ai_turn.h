#pragma once
// One Ask AI turn: the intake checks, retrieval and ranking, the prompts and the streamed calls to
// the local language-model server, from its place in the inference queue to its one final event.
// A turn runs on its runner's thread and polls its interruption; it never stores the history.
#include "ask_ai_turn/intake.h"
#include "ask_ai_turn/turn_context.h"
#include "ask_ai_turn/turn_runner.h"
