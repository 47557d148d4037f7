/*
 * Forks a child onto a new pseudo-terminal and plays a script against its output. The parent
 * alternates between playing the steps whose text has appeared and reading more of the screen,
 * until the terminal closes or 20 seconds pass. It then reaps the child and checks that the whole
 * script was played.
 */
#include "support/pty_session.hpp"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace ostrel::testing {

PtyRun run_on_pty(const std::function<int()>& body, const std::vector<PtyStep>& script, bool raw) {
  using Clock = std::chrono::steady_clock;
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    if (raw) {
      termios modes{};
      tcgetattr(STDIN_FILENO, &modes);
      modes.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
      modes.c_iflag &= ~static_cast<tcflag_t>(ICRNL);
      // A read returns as soon as one byte is there, with no timer.
      modes.c_cc[VMIN] = 1;
      modes.c_cc[VTIME] = 0;
      tcsetattr(STDIN_FILENO, TCSANOW, &modes);
    }
    _exit(body());
  }
  PtyRun run;
  if (pid < 0) {
    ADD_FAILURE() << "forkpty failed";
    return run;
  }
  const auto start = Clock::now();
  const auto give_up = start + std::chrono::seconds(20);
  std::size_t step = 0;
  std::size_t seen = 0;  // screen offset after the last matched expectation
  for (;;) {
    // One read may satisfy several steps, so matching goes on until a step's text is absent.
    // Searching from `seen` keeps a repeated prompt from matching its earlier appearance.
    while (step < script.size()) {
      const auto found = run.screen.find(script[step].expect, seen);
      if (found == std::string::npos) break;
      seen = found + script[step].expect.size();
      if (script[step].action) script[step].action();
      const std::string& send = script[step].send;
      EXPECT_EQ(write(master, send.data(), send.size()), static_cast<ssize_t>(send.size()));
      if (script[step].signal != 0) kill(pid, script[step].signal);
      ++step;
    }
    if (Clock::now() > give_up) {
      kill(pid, SIGKILL);
      ADD_FAILURE() << "terminal session did not finish; screen so far:\n" << run.screen;
      break;
    }
    pollfd pfd{master, POLLIN, 0};
    // The 50 ms limit brings a silent child back to the deadline check.
    if (poll(&pfd, 1, 50) <= 0) continue;
    char buffer[4096];
    const ssize_t got = read(master, buffer, sizeof buffer);
    if (got <= 0) break;  // EIO once the child side has closed
    run.screen.append(buffer, static_cast<std::size_t>(got));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  run.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  close(master);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // Catches a child that ended before showing the text a step waits for.
  EXPECT_EQ(step, script.size()) << "not every step was played; screen:\n" << run.screen;
  return run;
}

}  // namespace ostrel::testing
