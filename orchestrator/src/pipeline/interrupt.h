// Clean ends on SIGINT and SIGTERM.
//
// install_interrupt_handling() makes both signals wake a watcher thread of
// their own (the handler only writes the signal's number to a pipe). The
// watcher prints why the run ends, leaves the server's bulk-load mode when
// a run armed it (on a connection of its own, since the run's connection
// may be in the middle of a frame), and ends the process with status 130
// (SIGINT) or 143 (SIGTERM): the run's connections close, its worker
// processes see their input end, and nothing of the run is recorded as
// done, so the next `analyze` makes a full run. A second signal while the
// watcher works ends the process at once.
//
// The bulk-load note is process-wide state, set and cleared by
// BulkLoadGuard; it is guarded by a mutex.
#pragma once

#include <string>

namespace tessary::pipeline {

// Installs the handlers and starts the watcher; call once, before any other
// thread starts. Later calls do nothing.
void install_interrupt_handling();

// The run armed bulk-load mode on the server at `socket_path`; an interrupt
// ends it there.
void note_bulk_load_armed(const std::string& socket_path);
// The run left bulk-load mode (or gave up the guard).
void note_bulk_load_ended();

}  // namespace tessary::pipeline
