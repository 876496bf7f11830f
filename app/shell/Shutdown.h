#pragma once

// The end of the shutdown the desktop and the mirror share, once the model is deleted and the
// engine's deletion is posted to the worker thread: the worker thread is asked to leave its event
// loop and waited for, which is what lets the engine write its state files, then the safe roots
// are logged ("Safe subpaths: ", the last line of an orderly run) and the log is flushed.
//
// A worker thread still running after timeoutMs may be inside libtorrent or halfway through a
// state file: terminating it could leave the files cut short and its locks held for the
// destructors that would follow. The time-out is logged, the log flushed and the process ended
// with exitCode through _exit, without running any further destructor. The same happens when a
// libtorrent session is still ending on its own thread (or was left alive): destructors run
// beside it could crash the process in its last moment.
void stopWorkerThread(int exitCode, int timeoutMs = 20000);
