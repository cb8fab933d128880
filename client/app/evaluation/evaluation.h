#pragma once
// The evaluation run's records: the launch receipt that binds a job to the executable the driver
// built, the one writer of the run's result files (created once, never replaced) and the small
// readers of evaluated items. The caller's thread; it runs no job itself.
#include "evaluation/durations.h"
#include "evaluation/launch_receipt.h"
#include "evaluation/result_file.h"
#include "evaluation/segment_speakers.h"
