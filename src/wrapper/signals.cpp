#include "wrapper/signals.hpp"

#include <atomic>
#include <cerrno>
#include <cstdint>

#include <unistd.h>

namespace ostrel::wrapper::signals {
namespace {

// The wrapped child's process id, 0 while there is none. Atomic so that the handler
// never reads a torn value.
std::atomic<std::int32_t> CHILD_PID{0};

sigset_t forwarded_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : kForwardedSignals) sigaddset(&set, signal);
  return set;
}

}  // namespace

sigset_t block_forwarded_signals() {
  const sigset_t set = forwarded_set();
  sigset_t previous;
  ::pthread_sigmask(SIG_BLOCK, &set, &previous);
  return previous;
}

void restore_signal_mask(const sigset_t& mask) { ::pthread_sigmask(SIG_SETMASK, &mask, nullptr); }

ChildDispositions install_forwarding_handlers() {
  struct sigaction action {};
  action.sa_sigaction = forward_sent_to_wrapper;
  sigemptyset(&action.sa_mask);
  // Restarted, not failed: the wrapper's wait and writes go on after a forwarded signal.
  action.sa_flags = SA_RESTART | SA_SIGINFO;
  ChildDispositions child;
  for (const int signal : kForwardedSignals) {
    struct sigaction previous {};
    ::sigaction(signal, &action, &previous);
    const bool ignored = (previous.sa_flags & SA_SIGINFO) == 0 && previous.sa_handler == SIG_IGN;
    (ignored ? child.ignored_signals : child.default_signals)
        .push_back(signal);
  }
  return child;
}

void forward_signals_to(pid_t pid) { CHILD_PID.exchange(pid); }

void stop_forwarding() { CHILD_PID.store(0); }

pid_t forwarding_target() { return CHILD_PID.load(); }

void forward_to_child(int signal) {
  const int saved_errno = errno;  // kill may change it under the interrupted code
  const pid_t pid = CHILD_PID.load();
  if (pid > 0) ::kill(pid, signal);
  errno = saved_errno;
}

bool should_forward(const siginfo_t& info, pid_t child_group, pid_t own_group) {
  return !(info.si_code == SI_KERNEL && child_group == own_group);
}

void forward_sent_to_wrapper(int signal, siginfo_t* info, void*) {
  const int saved_errno = errno;
  const pid_t pid = CHILD_PID.load();
  // getpgid and getpgrp are plain system calls: safe here. A child that left the group
  // (a shell with job control of its own) did not get the terminal's copy.
  if (pid > 0 && (info == nullptr || should_forward(*info, ::getpgid(pid), ::getpgrp()))) {
    ::kill(pid, signal);
  }
  errno = saved_errno;
}

}  // namespace ostrel::wrapper::signals
