// Stand-in for a wrapped interactive tool: reports each signal it receives and who sent
// it ("kernel" for the terminal's own, "parent" for the wrapper), one line each; ends
// with status 0 on SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <initializer_list>

namespace {

void say(const char* text) { (void)!::write(STDOUT_FILENO, text, std::strlen(text)); }

void report(int signal, siginfo_t* info, void*) {
  const char* name = signal == SIGINT    ? "INT"
                     : signal == SIGQUIT ? "QUIT"
                     : signal == SIGUSR1 ? "USR1"
                     : signal == SIGUSR2 ? "USR2"
                     : signal == SIGWINCH ? "WINCH"
                                          : "TERM";
  say("got ");
  say(name);
  say(info->si_code == SI_KERNEL ? " from kernel\n"
      : info->si_pid == ::getppid() ? " from parent\n"
                                    : " from another process\n");
  if (signal == SIGTERM) ::_exit(0);
}

}  // namespace

int main() {
  struct sigaction action {};
  action.sa_sigaction = report;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (const int signal : {SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGWINCH, SIGTERM}) {
    ::sigaction(signal, &action, nullptr);
  }
  say("ready\n");
  for (int second = 0; second < 20; ++second) ::sleep(1);
  return 3;
}
