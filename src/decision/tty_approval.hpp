// The approval prompt on the user's controlling terminal.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "decision/approval.hpp"
#include "decision/approval_timeout.hpp"

namespace ostrel::approval {

// Prompts on /dev/tty (never the agent's standard input) and waits for "y" or "n" until
// the time-out. Answers Approved, Denied, NoResponse (deadline passed) or Unavailable
// (no terminal, not in the terminal's foreground process group, a write or read error).
// Each call opens and closes its own handles, so several threads may prompt at once.
class TtyApproval final : public ApprovalProvider {
 public:
  explicit TtyApproval(ApprovalTimeout timeout) : timeout_(timeout) {}

  ApprovalResponse request_approval(const ApprovalRequest& request) override;

  // As above, but gives up with NoResponse as soon as `still_wanted` returns false (it is
  // asked between reads, about every 10 ms): an ask settled elsewhere frees the terminal.
  ApprovalResponse request_approval(const ApprovalRequest& request,
                                    const std::function<bool()>& still_wanted);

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
