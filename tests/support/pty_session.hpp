// Runs code in a child process whose controlling terminal is a fresh pseudo-terminal,
// playing the user's side of the terminal from the test.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace ostrel::testing {

// Wait until the screen shows `expect` (after what earlier steps matched), then type
// `send`, then send `signal` (when not 0) to the process running `body`.
struct PtyStep {
  std::string expect;
  std::string send;
  int signal = 0;
};

struct PtyRun {
  int exit_code = -1;  // the child's exit status, -1 when it did not exit normally
  std::string screen;  // everything the child wrote to the terminal
  std::chrono::milliseconds elapsed{0};
};

// Forks; the child runs `body` and exits with its result. `raw` switches off line
// editing, echo and CR translation so bytes reach the child as typed. Fails the
// current test when the child does not end within 20 seconds or a step never matched.
PtyRun run_on_pty(const std::function<int()>& body, const std::vector<PtyStep>& script,
                  bool raw = false);

}  // namespace ostrel::testing
