/*
 * Carries answers to waiting asks, gives prompts their turn at the one terminal, and sends JSON
 * lines to peers. An answer enters through a sending end, is queued in a core that both ends share
 * and wakes the receiver, which also stops waiting once the last sending end is gone. Prompts line
 * up by ticket, and the front ticket has the turn. Status frames are built under the state lock
 * and written to each registered channel. The ask queue and the prompt line have mutexes of their
 * own.
 */
#include "decision/daemon_state.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "decision/tty_approval.hpp"
#include "model/fs.hpp"
#include "model/random_bytes.hpp"
#include "model/text.hpp"

namespace ostrel::daemon {

namespace detail {

// Held by both ends, so it outlives whichever goes first. The mutex guards the fields after ready;
// senders counts live sending ends, not messages.
struct AskQueueCore {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<AskMessage> messages;
  std::size_t senders = 0;
  bool receiver_alive = true;
};

}  // namespace detail

namespace {

// Invalid UTF-8 becomes the replacement character, where the default handler would throw. The dump
// escapes line breaks inside strings, so the LF added here is the only one in the line.
std::string frame_line(const nlohmann::json& frame) {
  std::string line = frame.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  line.push_back('\n');
  return line;
}

void add_sender(const std::shared_ptr<detail::AskQueueCore>& core) {
  if (!core) return;
  std::lock_guard lock(core->mutex);
  ++core->senders;
}

// The count falls under the lock so that a receiver can't miss it between its check and its sleep.
// The reset leaves the pointer null, so the destructor after release() doesn't count the same end
// twice.
void drop_sender(std::shared_ptr<detail::AskQueueCore>& core) {
  if (!core) return;
  {
    std::lock_guard lock(core->mutex);
    --core->senders;
  }
  core->ready.notify_all();
  core.reset();
}

}  // namespace

AskSender::AskSender(std::shared_ptr<detail::AskQueueCore> core) : core_(std::move(core)) {
  add_sender(core_);
}
AskSender::AskSender(const AskSender& other) : core_(other.core_) { add_sender(core_); }
AskSender& AskSender::operator=(const AskSender& other) {
  // Without this check, dropping core_ would empty the very pointer that is copied next.
  if (this != &other) {
    drop_sender(core_);
    core_ = other.core_;
    add_sender(core_);
  }
  return *this;
}
// The count moves with the pointer: the source is left null, and its destructor drops nothing.
AskSender::AskSender(AskSender&& other) noexcept : core_(std::move(other.core_)) {}
AskSender& AskSender::operator=(AskSender&& other) noexcept {
  if (this != &other) {
    drop_sender(core_);
    core_ = std::move(other.core_);
  }
  return *this;
}
AskSender::~AskSender() { drop_sender(core_); }

void AskSender::release() { drop_sender(core_); }

bool AskSender::send(AskMessage message) const {
  if (!core_) return false;
  {
    std::lock_guard lock(core_->mutex);
    // Tested under the same lock as the push. The receiver's destructor clears the queue under it
    // too, so no message can be queued after that.
    if (!core_->receiver_alive) return false;
    core_->messages.push_back(std::move(message));
  }
  core_->ready.notify_all();
  return true;
}

bool AskSender::receiver_alive() const {
  if (!core_) return false;
  std::lock_guard lock(core_->mutex);
  return core_->receiver_alive;
}

AskReceiver::~AskReceiver() {
  if (!core_) return;
  std::lock_guard lock(core_->mutex);
  core_->receiver_alive = false;
  core_->messages.clear();
}

// Queued messages come before the disconnect: if the last sender queues one and goes, the first
// call returns Message and the second Disconnected. Must not be called on a moved-from receiver,
// whose core_ is null.
AskReceiver::Received AskReceiver::receive_until(Clock::time_point deadline) {
  std::unique_lock lock(core_->mutex);
  const bool woken = core_->ready.wait_until(
      lock, deadline, [this] { return !core_->messages.empty() || core_->senders == 0; });
  if (!core_->messages.empty()) {
    Received received{Status::Message, std::move(core_->messages.front())};
    core_->messages.pop_front();
    return received;
  }
  if (woken) return {Status::Disconnected, {}};
  return {Status::TimedOut, {}};
}

std::pair<AskSender, AskReceiver> make_ask_queue() {
  auto core = std::make_shared<detail::AskQueueCore>();
  // Built first, so senders is already 1 when the receiver comes into being; a wait at 0 would
  // report Disconnected at once.
  AskSender sender(core);
  return {std::move(sender), AskReceiver(std::move(core))};
}

PromptTurns::Place PromptTurns::join() {
  std::lock_guard lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  line_.push_back(ticket);
  return Place(*this, ticket);
}

// The ticket must still be in the line, as a live Place ensures, because front() needs a line that
// isn't empty. abandoned runs with mutex_ held, so it must not call back into this object.
bool PromptTurns::wait(std::uint64_t ticket, Clock::time_point deadline,
                       const std::function<bool()>& abandoned) {
  std::unique_lock lock(mutex_);
  const bool woken = changed_.wait_until(
      lock, deadline, [&] { return line_.front() == ticket || (abandoned && abandoned()); });
  // woken alone isn't enough, because abandoned also ends the wait: a place that is first but
  // abandoned gets false.
  return woken && line_.front() == ticket && !(abandoned && abandoned());
}

std::size_t PromptTurns::behind(std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  const auto at = std::find(line_.begin(), line_.end(), ticket);
  return at == line_.end() ? 0 : static_cast<std::size_t>(line_.end() - at - 1);
}

void PromptTurns::wake() {
  // Taken and released so that a waiter between its check and its sleep sees the change.
  { std::lock_guard lock(mutex_); }
  changed_.notify_all();
}

void PromptTurns::leave(std::uint64_t ticket) {
  {
    std::lock_guard lock(mutex_);
    // A place may leave from the middle of the line. All waiters share one condition variable, so
    // all are woken and the new front finds itself.
    std::erase(line_, ticket);
  }
  changed_.notify_all();
}

std::string debug_text(const PeerIdentity& identity) {
  return "PeerIdentity { uid: " + std::to_string(identity.uid) +
         ", pid: " + std::to_string(identity.pid) + " }";
}

std::string_view to_word(const DaemonMode& mode) {
  switch (mode.kind) {
    case DaemonMode::Kind::LinuxPrivileged:
      return "linux_privileged";
    case DaemonMode::Kind::MacAppSupervisedUser:
      return "mac_app_supervised_user";
    case DaemonMode::Kind::LocalDevelopment:
      return "local_development";
  }
  return "local_development";
}

std::string_view TerminalPromptState::word() const {
  switch (kind) {
    case Kind::Ready:
      return "ready";
    case Kind::Off:
      return "off";
    case Kind::Unavailable:
      return "unavailable";
  }
  return "off";
}

TerminalPromptState DaemonState::terminal_prompt_state() const {
  if (!tty_prompt) return {TerminalPromptState::Kind::Off, {}};
  if (terminal_probe) {
    if (auto reason = terminal_probe()) {
      return {TerminalPromptState::Kind::Unavailable, std::move(*reason)};
    }
  }
  return {TerminalPromptState::Kind::Ready, {}};
}

nlohmann::json DaemonState::status_frame() const {
  // Probed once, so the count and the word in one frame agree: two desktop channels give 3 with
  // the terminal ready, else 2.
  const TerminalPromptState terminal = terminal_prompt_state();
  nlohmann::json frame = {
      {"v", std::uint64_t{1}},
      {"type", "status"},
      {"state", "running"},
      {"role", "approval-router"},
      {"mode", std::string(to_word(mode))},
      {"pid", static_cast<std::uint64_t>(::getpid())},
      {"uid", static_cast<std::uint64_t>(::geteuid())},
      {"registered_channels",
       static_cast<std::uint64_t>(channels.size() + (terminal.ready() ? 1 : 0))},
      {"pending_asks", static_cast<std::uint64_t>(pending_asks.size())},
      {"terminal_prompt", std::string(terminal.word())},
  };
  if (terminal.kind == TerminalPromptState::Kind::Unavailable) {
    frame["terminal_prompt_reason"] = terminal.reason;
  }
  return frame;
}

TerminalProbe tty_terminal_probe() { return [] { return approval::terminal_unusable_reason(); }; }

TerminalPrompt tty_terminal_prompt() {
  return [](const approval::ApprovalRequest& request, approval::ApprovalTimeout timeout,
            const approval::PromptWatch& watch) {
    approval::TtyApproval tty(timeout);
    return tty.request_approval(request, watch);
  };
}

SharedDaemon make_shared_daemon(std::filesystem::path audit_db, bool tty_prompt, DaemonMode mode,
                                TerminalPrompt prompt, TerminalProbe probe) {
  DaemonState state;
  state.terminal_probe = std::move(probe);
  state.audit_db = std::move(audit_db);
  state.tty_prompt = tty_prompt;
  state.mode = mode;
  return std::make_shared<SharedDaemonState>(std::move(state), std::move(prompt));
}

bool tty_prompt_from_env() { return std::getenv(kNoTtyPromptVariable) == nullptr; }

void broadcast_status(SharedDaemonState& shared) {
  // The guard lives until the return, so the channels can't change during the loop. Each write has
  // its own patience: three stalled channels at 5,000 ms each hold the lock for about 15 seconds.
  auto state = shared.state.lock();
  if (!state) return;
  const nlohmann::json frame = (*state)->status_frame();
  for (const auto& [id, channel] : (*state)->channels) {
    // A channel that cannot be written to has gone, or is shut down; its reader withdraws it.
    (void)write_to_channel(channel, frame, (*state)->write_patience);
  }
}

tl::expected<void, int> write_frame(int fd, const nlohmann::json& frame) {
  if (auto sent = fs::send_all(fd, frame_line(frame)); !sent)
    return tl::unexpected(sent.error().code);
  return {};
}

tl::expected<void, int> write_frame(int fd, const nlohmann::json& frame,
                                    std::chrono::milliseconds patience) {
  if (auto sent = fs::send_all_by(fd, frame_line(frame), Clock::now() + patience); !sent)
    return tl::unexpected(sent.error().code);
  return {};
}

bool write_to_channel(const RegisteredChannel& channel, const nlohmann::json& frame,
                      std::chrono::milliseconds patience) {
  // On failure the socket is shut down but not closed: the entry still owns the descriptor, and a
  // shutdown also reaches a reader using another handle of the same connection.
  if (write_frame(channel.stream.get(), frame, patience)) return true;
  ::shutdown(channel.stream.get(), SHUT_RDWR);
  return false;
}

nlohmann::json error_frame(std::string_view reason) {
  return {{"reason", std::string(reason)}, {"type", "error"}, {"v", std::uint64_t{1}}};
}

std::optional<std::string> random_nonce_from(const std::filesystem::path& source) {
  unsigned char bytes[kNonceBytes];
  if (!random_bytes::fill(bytes, source)) return std::nullopt;
  return text::hex_encode(bytes);
}

std::optional<std::string> random_nonce() { return random_nonce_from(random_bytes::kSource); }

std::optional<event::ActionType> parse_action_type(std::string_view word) {
  return event::parse_action_type(word);
}

}  // namespace ostrel::daemon
