// Forwarding of the signals a user sends to a running command (hang-up, interrupt, quit,
// terminate, the two user signals, window size changes) from the wrapper to the command
// it runs, so that the wrapper outlives its child and records its end.
//
// Process-wide state: the handlers and the child id belong to the whole process.
// Meant for a single-threaded program; the handler itself is async-signal-safe (one
// atomic load and one kill).
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <array>
#include <vector>

namespace ostrel::wrapper::signals {

// The forwarded signals, in the order their handlers are installed.
inline constexpr std::array<int, 7> kForwardedSignals = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM,
                                                         SIGUSR1, SIGUSR2, SIGWINCH};

// Blocks the forwarded signals in the calling thread; returns the mask it replaced.
// A signal arriving while they are blocked waits and is forwarded once they are
// unblocked, so none is lost between the child's start and forward_signals_to.
sigset_t block_forwarded_signals();

// Puts back a mask returned by block_forwarded_signals.
void restore_signal_mask(const sigset_t& mask);

// What the child starts with for the forwarded signals: the actions they had before
// the handlers went in, so that a signal the wrapper was started with ignored (nohup,
// a background job) stays ignored in the child, as it would without the wrapper.
struct ChildDispositions {
  std::vector<int> default_signals;
  std::vector<int> ignored_signals;
};

// Installs forward_sent_to_wrapper for the forwarded signals, restarting interrupted
// calls, and returns the actions they had. With no child recorded the handler drops the
// signal, so the wrapper is not ended by it.
ChildDispositions install_forwarding_handlers();

// Records the child that the handler sends signals to.
void forward_signals_to(pid_t pid);

// Forgets the child: called once it has ended, so that a late signal can never reach a
// process that was given the same id.
void stop_forwarding();

// The child currently recorded, 0 when none.
pid_t forwarding_target();

// Sends `signal` to the recorded child when there is one.
void forward_to_child(int signal);

// Whether a signal that reached the wrapper must be passed on. The terminal sends its
// keyboard signals (Ctrl+C, Ctrl+\) and window size changes to the whole foreground
// process group (the kernel is their sender): a child in the wrapper's group has its
// own copy already, and a second one would read as a second keypress. A signal sent by a
// process (`kill <wrapper pid>`) was meant for the wrapper alone and is passed on.
bool should_forward(const siginfo_t& info, pid_t child_group, pid_t own_group);

// The handler: forward_to_child when should_forward says so. Async-signal-safe.
void forward_sent_to_wrapper(int signal, siginfo_t* info, void* context);

}  // namespace ostrel::wrapper::signals
