#pragma once
// One turn of the assistant, from an accepted question to its answer: the turn's materials (each
// passage and summary section an item with the short id the model may cite), retrieval, the fit
// into the model's window, the streamed answer and its resolved citations. It keeps no state
// between turns and owns no file; it reaches the model servers, the update safe point and the media
// only through TurnServices. It runs on the turn's blocking-pool thread while the turn holds the
// inference queue; the turn runner owns the queue, the restarts and the final event.
#include "ask_ai_answer/answer_turn.h"
#include "ask_ai_answer/materials.h"
#include "ask_ai_answer/turn_sources.h"
