#pragma once
// Signals that end the process must not leave an unfinished temporary output behind: each such
// signal removes the temporary being written, then takes its default action.

#include <csignal>

// Installs the handler for every catchable signal whose default action ends the process, except
// those ignored when the run starts (nohup, background jobs of non-interactive shells), which
// stay ignored; a write beyond the file-size limit fails instead of killing the process. Call
// once before the first image.
void install_signal_handlers();

// Records path as the temporary that a signal must remove, or null for none. The path must
// stay valid while it is recorded.
void set_pending_temporary(const char* path);

// Holds back the asynchronous ending signals while it lives, so that none ends the process
// between creating a temporary and recording it. With bus_error, SIGBUS too: one sent by another
// process then waits as well. Only where no mapped source is read: a SIGBUS of a vanished source
// raised while it is blocked would end the process at once, without its report or cleanup, so
// threads never start with it blocked.
class EndingSignalsBlocked {
 public:
  explicit EndingSignalsBlocked(bool bus_error = false);
  ~EndingSignalsBlocked();
  EndingSignalsBlocked(const EndingSignalsBlocked&) = delete;
  EndingSignalsBlocked& operator=(const EndingSignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};
