#pragma once
// Evaluation runs: a job file's cases run against the program's real services, without a user, in
// the isolated folder beside the job file, on a shell without a display. The main thread runs the
// shell and the exit records, one worker thread runs the job; the services are reached through
// `EvaluationPorts` only, and a run never reads or writes the user's own data folder.
#include "evaluation_run/job_run.h"
