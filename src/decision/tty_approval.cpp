#include "decision/tty_approval.hpp"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "model/fs.hpp"
#include "model/text.hpp"
#include "model/unique_fd.hpp"

namespace ostrel::approval {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kTtyPath = "/dev/tty";
constexpr std::size_t kReadBufferSize = 8192;
constexpr auto kPollInterval = std::chrono::milliseconds(10);
constexpr std::string_view kAnswerPrompt =
    "[y] allow once / [n] block (no clear answer keeps it blocked): ";

// Ignores SIGTTIN and SIGTTOU while at least one prompt runs: a prompt that loses the
// foreground after its check must get an error from the terminal, not be stopped.
// Dispositions are process-wide and the daemon prompts on several threads at once, so
// the first prompt in saves them and the last one out restores them.
class JobControlSignalsIgnored {
 public:
  JobControlSignalsIgnored() {
    std::lock_guard lock(mutex_);
    if (users_++ == 0) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      sigemptyset(&ignore.sa_mask);
      sigaction(SIGTTIN, &ignore, &saved_ttin_);
      sigaction(SIGTTOU, &ignore, &saved_ttou_);
    }
  }
  ~JobControlSignalsIgnored() {
    std::lock_guard lock(mutex_);
    if (--users_ == 0) {
      sigaction(SIGTTIN, &saved_ttin_, nullptr);
      sigaction(SIGTTOU, &saved_ttou_, nullptr);
    }
  }
  JobControlSignalsIgnored(const JobControlSignalsIgnored&) = delete;
  JobControlSignalsIgnored& operator=(const JobControlSignalsIgnored&) = delete;

 private:
  static inline std::mutex mutex_;
  static inline int users_ = 0;
  static inline struct sigaction saved_ttin_ {};
  static inline struct sigaction saved_ttou_ {};
};

// The time-out as the prompt states it: whole seconds, at least 1.
std::uint64_t shown_seconds(ApprovalTimeout timeout) {
  return std::max<std::uint64_t>(timeout.whole_seconds(), 1);
}

std::vector<std::string> prompt_pieces(const ApprovalRequest& request, ApprovalTimeout timeout) {
  std::vector<std::string> pieces;
  pieces.emplace_back("Ostrel approval required\n");
  pieces.push_back("agent: " + escape_for_terminal(request.agent) + "\n");
  pieces.push_back("workspace: " + escape_for_terminal(request.workspace) + "\n");
  pieces.push_back("action: " + std::string(event::to_word(request.action_type)) + "\n");
  pieces.push_back(
      "target: " + (request.target ? escape_for_terminal(*request.target) : "(no target)") + "\n");
  pieces.push_back("decision: " + std::string(event::to_word(request.effective_decision)) + "\n");
  if (!request.policy_rule_ids.empty()) {
    std::string rules = "rules: ";
    for (std::size_t i = 0; i < request.policy_rule_ids.size(); ++i) {
      if (i > 0) rules += ", ";
      rules += escape_for_terminal(request.policy_rule_ids[i]);
    }
    pieces.push_back(rules + "\n");
  }
  pieces.push_back("reason: " + escape_for_terminal(request.reason) + "\n");
  pieces.emplace_back("allow once -> the action runs this time only\n");
  pieces.emplace_back("block -> the action is stopped\n");
  pieces.emplace_back("no answer, an unclear answer, or no terminal -> Ostrel keeps it blocked\n");
  pieces.push_back("no answer within " + std::to_string(shown_seconds(timeout)) +
                   " seconds -> Ostrel keeps it blocked\n");
  pieces.emplace_back(kAnswerPrompt);
  return pieces;
}

// Each byte of the typed line stands for the character with that code; the line is
// kept as UTF-8 so that trimming sees e.g. 0xA0 as a no-break space.
void append_latin1(std::string& line, unsigned char byte) {
  if (byte < 0x80) {
    line.push_back(static_cast<char>(byte));
  } else {
    line.push_back(static_cast<char>(0xC0 | (byte >> 6)));
    line.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
  }
}

// What the prompt says once it is over, so that the user sees which way it went: the
// answer taken, or that nobody answered in time and the action stayed blocked. Best
// effort: the answer stands whether or not the line reaches the terminal.
void echo_outcome(int write_fd, std::string_view line) { (void)fs::write_all(write_fd, line); }

std::string timed_out_line(ApprovalTimeout timeout) {
  // A line of its own: the prompt line may hold what was typed so far.
  return "\nno answer within " + std::to_string(shown_seconds(timeout)) +
         " seconds: Ostrel keeps it blocked\n";
}

// Reads answer lines until a clear one, the second unclear one, the deadline or a
// terminal failure, and says on the terminal how the prompt ended.
ApprovalResponse read_answer(int read_fd, int write_fd, ApprovalTimeout timeout,
                             Clock::time_point deadline, const PromptWatch& watch,
                             std::size_t shown_behind) {
  char buffer[kReadBufferSize];
  std::size_t pos = 0;
  std::size_t len = 0;
  std::string line;
  bool reprompted = false;
  for (;;) {
    if (pos == len) {
      const ssize_t got = ::read(read_fd, buffer, sizeof buffer);
      if (got > 0) {
        pos = 0;
        len = static_cast<std::size_t>(got);
      } else if (got == 0) {
        return ApprovalResponse::unavailable();
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        const auto now = Clock::now();
        if (now >= deadline) {
          echo_outcome(write_fd, timed_out_line(timeout));
          return ApprovalResponse::no_response();
        }
        if (auto closing = watch.closing ? watch.closing() : std::nullopt) {
          echo_outcome(write_fd, "\n" + *closing + "\n");
          return ApprovalResponse::no_response();
        }
        // More asks came while this one shows: say so, then ask again on a line of its own.
        if (const std::size_t behind = watch.waiting_behind ? watch.waiting_behind() : 0;
            behind > shown_behind) {
          shown_behind = behind;
          echo_outcome(write_fd,
                       "\n" + waiting_behind_line(behind) + "\n" + std::string(kAnswerPrompt));
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(kPollInterval, deadline - now));
        continue;
      } else if (errno == EINTR) {
        continue;
      } else {
        return ApprovalResponse::unavailable();
      }
    }
    const auto byte = static_cast<unsigned char>(buffer[pos++]);
    if (byte == '\r') continue;
    if (byte != '\n') {
      append_latin1(line, byte);
      continue;
    }
    if (auto answer = classify_terminal_response(line)) {
      echo_outcome(write_fd, answer->kind == ApprovalResponse::Kind::Approved
                                 ? "allowed once: the action runs this time only\n"
                                 : "blocked: the action is stopped\n");
      return *answer;
    }
    if (reprompted) {
      echo_outcome(write_fd, "no clear answer: Ostrel keeps it blocked\n");
      return ApprovalResponse::denied();
    }
    reprompted = true;
    line.clear();
    if (!fs::write_all(write_fd, "please answer y (allow once) or n (block): ")) {
      return ApprovalResponse::unavailable();
    }
  }
}

// A process outside the terminal's foreground group cannot get an answer from it:
// reading would stop it (SIGTTIN) or fail, and its prompt would interleave with whatever
// owns the terminal.
std::optional<std::string> foreground_problem(int tty_fd) {
  const pid_t foreground = ::tcgetpgrp(tty_fd);
  if (foreground < 0 || foreground != ::getpgrp()) {
    return std::string("not in the terminal's foreground process group");
  }
  return std::nullopt;
}

}  // namespace

std::optional<ApprovalResponse> classify_terminal_response(std::string_view line) {
  std::string word(text::trim(line));
  if (word.empty()) return std::nullopt;
  for (char& c : word) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (word == "y" || word == "yes" || word == "allow" || word == "approve") {
    return ApprovalResponse::approved();
  }
  if (word == "n" || word == "no" || word == "deny" || word == "block") {
    return ApprovalResponse::denied();
  }
  return std::nullopt;
}

std::string escape_for_terminal(std::string_view input) {
  return text::escape_for_terminal(input);
}

std::string terminal_prompt_text(const ApprovalRequest& request, ApprovalTimeout timeout) {
  std::string text;
  for (const std::string& piece : prompt_pieces(request, timeout)) text += piece;
  return text;
}

ApprovalResponse TtyApproval::request_approval(const ApprovalRequest& request) {
  return request_approval(request, PromptWatch{});
}

std::string waiting_behind_line(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " more ask" : " more asks") +
         " waiting behind this one";
}

std::optional<std::string> terminal_unusable_reason() {
  UniqueFd tty(::open(kTtyPath, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!tty.valid()) return "no controlling terminal";
  return foreground_problem(tty.get());
}

std::optional<std::string> controlling_terminal_name() {
  // /dev/tty names itself; a standard stream on the terminal names the device.
  char name[256];
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (::ttyname_r(fd, name, sizeof name) == 0) return std::string(name);
  }
  return std::nullopt;
}

ApprovalResponse TtyApproval::request_approval(const ApprovalRequest& request,
                                               const PromptWatch& watch) {
  UniqueFd read_fd(::open(kTtyPath, O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!read_fd.valid()) return ApprovalResponse::unavailable();
  UniqueFd write_fd(::open(kTtyPath, O_WRONLY | O_CLOEXEC | O_NOCTTY));
  if (!write_fd.valid()) return ApprovalResponse::unavailable();

  const JobControlSignalsIgnored ignored;
  if (foreground_problem(read_fd.get())) return ApprovalResponse::unavailable();

  const int flags = ::fcntl(read_fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(read_fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    return ApprovalResponse::unavailable();
  }
  // Whatever was typed before this prompt showed (a late answer to an earlier prompt, a
  // stray key) was not typed in answer to it.
  ::tcflush(read_fd.get(), TCIFLUSH);

  std::vector<std::string> pieces = prompt_pieces(request, timeout_);
  const std::size_t behind = watch.waiting_behind ? watch.waiting_behind() : 0;
  if (behind > 0) pieces.insert(pieces.end() - 1, waiting_behind_line(behind) + "\n");
  for (const std::string& piece : pieces) {
    if (!fs::write_all(write_fd.get(), piece)) return ApprovalResponse::unavailable();
  }
  const auto deadline = timeout_.deadline_from(Clock::now());
  return read_answer(read_fd.get(), write_fd.get(), timeout_, deadline, watch, behind);
}

}  // namespace ostrel::approval
