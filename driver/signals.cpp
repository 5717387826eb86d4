#include "driver/signals.h"

#include <unistd.h>

#include <atomic>
#include <vector>

#include "sources/byte_stream.h"

namespace {

// The temporary output being written, or null. A signal handler reads it at any moment, so it
// is a lock-free atomic: never seen half-written.
std::atomic<const char*> pending_temporary{nullptr};
static_assert(std::atomic<const char*>::is_always_lock_free);

// Signals whose default action ends the process, SIGKILL and SIGSTOP aside (they cannot be
// caught), SIGBUS aside (the reader's handler covers a source that shrank under its mapping,
// see sources/byte_stream.h, and passes every other SIGBUS here)
// and SIGXFSZ aside (ignored: a write beyond the file-size limit fails and is reported).
// Those sent by another process or the kernel's timers and limits:
std::vector<int> asynchronous_ending_signals() {
  std::vector<int> signals = {SIGHUP,  SIGINT,  SIGQUIT, SIGABRT,   SIGTERM, SIGUSR1, SIGUSR2,  SIGPIPE,
                              SIGALRM, SIGPOLL, SIGPROF, SIGVTALRM, SIGXCPU, SIGPWR,  SIGSTKFLT};
  for (int n = SIGRTMIN; n <= SIGRTMAX; ++n) signals.push_back(n);
  return signals;
}
// and those of a faulting instruction, which must never be blocked (undefined when blocked):
constexpr int synchronous_ending_signals[] = {SIGILL, SIGTRAP, SIGFPE, SIGSEGV, SIGSYS};

// Every call here is async-signal-safe (POSIX lists unlink, sigaction and raise), and the
// atomic load is lock-free. Once the default action is back, the raised signal ends the
// process with its own status when the handler returns and the signal is unblocked; a signal
// of a faulting instruction (SIGSEGV, SIGFPE, SIGILL) faults again there with the default action.
extern "C" void remove_pending_and_take_default(int signal_number) {
  const char* path = pending_temporary.load();
  if (path) ::unlink(path);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ::sigaction(signal_number, &default_action, nullptr);
  ::raise(signal_number);
}

// The asynchronous ending signals: held back in the short critical sections and in a handler.
sigset_t blockable_signals;

// Installs the handler unless the signal is ignored at start (nohup: it stays ignored) or has a
// handler already, which can only come from a runtime loaded before main (a sanitizer's), whose
// reports are worth more than the cleanup.
void install_handler(int signal_number) {
  struct sigaction current {};
  if (::sigaction(signal_number, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) return;
  struct sigaction action {};
  action.sa_handler = remove_pending_and_take_default;
  action.sa_mask = blockable_signals;  // one handler at a time
  ::sigaction(signal_number, &action, nullptr);
}

}  // namespace

void install_signal_handlers() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, nullptr);
  const std::vector<int> asynchronous = asynchronous_ending_signals();
  sigemptyset(&blockable_signals);
  for (int signal_number : asynchronous) sigaddset(&blockable_signals, signal_number);
  for (int signal_number : asynchronous) install_handler(signal_number);
  for (int signal_number : synchronous_ending_signals) install_handler(signal_number);
  // SIGBUS: a mapped source that shrank is the reader's; one sent by another process is ours.
  catch_vanished_sources(remove_pending_and_take_default);
}

void set_pending_temporary(const char* path) { pending_temporary.store(path); }

EndingSignalsBlocked::EndingSignalsBlocked(bool bus_error) {
  sigset_t blocked = blockable_signals;
  if (bus_error) sigaddset(&blocked, SIGBUS);
  ::sigprocmask(SIG_BLOCK, &blocked, &previous_);
}

EndingSignalsBlocked::~EndingSignalsBlocked() { ::sigprocmask(SIG_SETMASK, &previous_, nullptr); }
