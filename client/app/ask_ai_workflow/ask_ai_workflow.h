#pragma once
// How one assistant turn decides: its scope, the query plan (made up from the question when the
// planner gives nothing usable), the route and the passages that reach the prompt, and the answer's
// citations. Pure computations on the caller's thread; the model's text is untrusted, so an id it
// was not given is never cited.
#include "ask_ai_workflow/citations.h"
#include "ask_ai_workflow/query_plan.h"
#include "ask_ai_workflow/routing.h"
#include "ask_ai_workflow/scope.h"
