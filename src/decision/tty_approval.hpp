// The approval prompt on the user's controlling terminal.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "decision/approval.hpp"
#include "decision/approval_timeout.hpp"

namespace ostrel::approval {

// What a daemon's prompt watches while it shows.
struct PromptWatch {
  // The line that closes the prompt before an answer (its ask was settled elsewhere or
  // withdrawn), or nothing while its ask still waits. Asked about every 10 ms.
  std::function<std::optional<std::string>()> closing;
  // How many asks wait behind this one for the terminal: shown with the prompt, and again
  // when more arrive.
  std::function<std::size_t()> waiting_behind;

  bool still_wanted() const { return !closing || !closing(); }
};

// "1 more ask waiting behind this one", "3 more asks waiting behind this one".
std::string waiting_behind_line(std::size_t count);

// Prompts on /dev/tty (never the agent's standard input) and waits for "y" or "n" until
// the time-out. Answers Approved, Denied, NoResponse (deadline passed) or Unavailable
// (no terminal, not in the terminal's foreground process group, a write or read error).
// Each call opens and closes its own handles, so several threads may prompt at once.
class TtyApproval final : public ApprovalProvider {
 public:
  explicit TtyApproval(ApprovalTimeout timeout) : timeout_(timeout) {}

  ApprovalResponse request_approval(const ApprovalRequest& request) override;

  // As above, but gives up with NoResponse, printing the closing line, as soon as
  // `watch.closing` gives one: an ask settled elsewhere or withdrawn frees the terminal.
  ApprovalResponse request_approval(const ApprovalRequest& request, const PromptWatch& watch);

  ApprovalTimeout timeout() const { return timeout_; }

 private:
  ApprovalTimeout timeout_;
};

// Why this process cannot take an answer on its controlling terminal now: "no
// controlling terminal", or "not in the terminal's foreground process group" (a
// background job); nothing when it can. The same check the prompt makes before it shows.
std::optional<std::string> terminal_unusable_reason();

// The name of the controlling terminal's device ("/dev/pts/3"), when there is one.
std::optional<std::string> controlling_terminal_name();

// Approved for y/yes/allow/approve, Denied for n/no/deny/block (trimmed, ASCII case
// folded); nothing for anything else, the empty line included.
std::optional<ApprovalResponse> classify_terminal_response(std::string_view line);

// The prompt text for `request` (everything before the answer is read).
std::string terminal_prompt_text(const ApprovalRequest& request, ApprovalTimeout timeout);

// `text` with C0 controls, DEL and C1 controls shown as visible escapes ("\n", "\t",
// "\x1b", "\u{9b}") and bytes that are not UTF-8 as "\xHH", so that an agent's text
// cannot move the cursor or repaint the prompt. Other text is unchanged. The review
// commands print stored text the same way (text::escape_for_terminal).
std::string escape_for_terminal(std::string_view text);

}  // namespace ostrel::approval
