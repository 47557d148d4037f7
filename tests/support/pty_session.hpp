// Runs code in a child process whose controlling terminal is a fresh pseudo-terminal,
// playing the user's side of the terminal from the test.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::testing {

// Wait until the screen shows `expect` (after what earlier steps matched), then run
// `action` (when given), type `send`, and send `signal` (when not 0) to the process
// running `body`.
struct PtyStep {
  PtyStep(std::string expect_text, std::string send_text, int signal_number = 0,
          std::function<void()> step_action = {})
      : expect(std::move(expect_text)),
        send(std::move(send_text)),
        signal(signal_number),
        action(std::move(step_action)) {}

  std::string expect;
  std::string send;
  int signal = 0;
  std::function<void()> action;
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
