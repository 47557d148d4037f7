// The terminal prompt on a real terminal: the process takes a pseudo-terminal as its
// controlling terminal (in a session of its own), and what the user types is the input.
// The input is the action's target, a NUL, the policy's reason, a NUL, and the typed
// bytes; two line ends follow them. Invariants: the prompt shows exactly the text the
// prompt builder makes (agent text escaped), and the answer is the first clear one of the
// first two lines, else a denial: no typed text turns into an approval it did not say.
// Where no session of its own can be made (a process group leader), the target does
// nothing.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "decision/tty_approval.hpp"
#include "fuzz_check.hpp"
#include "model/fs.hpp"

namespace {

using namespace ostrel;
using approval::ApprovalResponse;

constexpr std::size_t kMaxInput = 2048;
// Two lines are always typed, so the prompt ends on them and never waits this out; it
// is long so that a loaded machine, slow to show the prompt or to pass the typed bytes
// on, cannot turn a typed answer into a time-out. A prompt that waits regardless is
// caught by the fuzzer's own per-input time-out.
constexpr auto kTimeout = approval::ApprovalTimeout::from_seconds(120);
constexpr std::string_view kPromptEnd = "(no clear answer keeps it blocked): ";

// The master side of the controlling terminal, or -1 when none could be made.
int terminal_master() {
  static const int master = [] {
    if (::setsid() < 0) return -1;
    const int fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 || ::grantpt(fd) != 0 || ::unlockpt(fd) != 0) return -1;
    const char* name = ::ptsname(fd);
    if (name == nullptr) return -1;
    // Opened without O_NOCTTY by a session leader: this becomes the controlling terminal.
    const int slave = ::open(name, O_RDWR);
    if (slave < 0) return -1;
    // Raw: typed bytes arrive as they are (no signals from ^C, no line editing), and the
    // prompt's text leaves as written.
    termios mode{};
    if (::tcgetattr(slave, &mode) != 0) return -1;
    ::cfmakeraw(&mode);
    if (::tcsetattr(slave, TCSANOW, &mode) != 0) return -1;
    return fd;
  }();
  return master;
}

// What the user's side sees and does: reads the prompt, types `typed`, then reads on
// until `done`.
void user(int master, std::string typed, std::string& shown, const std::atomic<bool>& done) {
  char chunk[4096];
  bool answered = false;
  while (!done) {
    pollfd readable{master, POLLIN, 0};
    if (::poll(&readable, 1, 20) == 1) {
      const ssize_t got = ::read(master, chunk, sizeof chunk);
      if (got > 0) shown.append(chunk, static_cast<std::size_t>(got));
    }
    if (!answered && shown.ends_with(kPromptEnd)) {
      answered = true;
      (void)fs::write_all(master, typed);
    }
  }
}

// Each byte stands for the character of that code, as the prompt reads it.
std::string as_line(std::string_view bytes) {
  std::string line;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '\r') continue;
    if (byte < 0x80) {
      line.push_back(c);
    } else {
      line.push_back(static_cast<char>(0xC0 | (byte >> 6)));
      line.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
    }
  }
  return line;
}

ApprovalResponse expected_answer(std::string_view typed) {
  for (int n = 0; n < 2; ++n) {
    const std::size_t feed = typed.find('\n');
    if (auto clear = approval::classify_terminal_response(as_line(typed.substr(0, feed)))) {
      return *clear;
    }
    typed.remove_prefix(feed + 1);
  }
  return ApprovalResponse::denied();
}

std::string_view next_field(std::string_view& input) {
  const std::size_t nul = input.find('\0');
  const std::string_view field = input.substr(0, nul);
  input.remove_prefix(nul == std::string_view::npos ? input.size() : nul + 1);
  return field;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxInput) return 0;
  const int master = terminal_master();
  if (master < 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  approval::ApprovalRequest request;
  request.event_id = "claude_code:s:toolu_1";
  request.agent = "claude_code";
  request.workspace = "/w";
  request.target = std::string(next_field(input));
  request.reason = std::string(next_field(input));
  const std::string typed = std::string(input) + "\n\n";

  // Whatever an earlier input left unread is dropped, as the prompt itself does.
  ::tcflush(master, TCIOFLUSH);
  std::string shown;
  std::atomic<bool> done = false;
  std::thread terminal(user, master, typed, std::ref(shown), std::cref(done));
  const ApprovalResponse response = approval::TtyApproval(kTimeout).request_approval(request);
  done = true;
  terminal.join();

  OSTREL_FUZZ_CHECK(shown.starts_with(approval::terminal_prompt_text(request, kTimeout)));
  const ApprovalResponse expected = expected_answer(typed);
  OSTREL_FUZZ_CHECK(response.kind == expected.kind);
  return 0;
}
