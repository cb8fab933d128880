#pragma once
// The program's entries as its executable reaches them. The executable runs the query modes itself
// and loads the rest of the program only for the modes that need it: the program's library for the
// speaker worker, the window library (GTK, WebKit, the tray) for the desktop application and the
// evaluation runs.
extern "C" {

// The signal of a termination request that came before the entry watched for one; 0 when none.
using VesperlynEarlyQuitSignal = int (*)();

// The speaker-inference worker: the program's entry without a window. Exit status.
int vesperlyn_worker_main(int argc, char** argv);
// The desktop application and the evaluation runs. Exit status.
int vesperlyn_window_main(int argc, char** argv, VesperlynEarlyQuitSignal early_quit_signal);

}
