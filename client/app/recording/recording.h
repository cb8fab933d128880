#pragma once
// The built-in recording session: the recorder worker that owns a recording on its own thread
// ("vesperlyn-recorder"), the command front every caller passes on its own thread, capture,
// checkpoints, recovery and the saved memo. The worker is the only writer of a recording; readers
// see the published snapshot and never wait for the worker. It opens no window and holds no
// application: windows, shortcuts, the workspace and live transcription come in through WorkerDeps.
#include "recording/recorder_front.h"
#include "recording/recorder_worker.h"
