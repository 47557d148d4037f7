// The approval daemon's shared state, its constants, and the small frame helpers that
// both the connection loop and the ask routing use.
//
// Threads: every field of DaemonState is guarded by the one lock in SharedDaemonState.
// Nobody holds it while reading a socket or waiting for an answer; it is held while
// frames are written to registered channels.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "decision/approval.hpp"
#include "decision/approval_timeout.hpp"
#include "decision/grants.hpp"
#include "decision/tty_approval.hpp"
#include "model/unique_fd.hpp"
#include "model/event.hpp"

namespace ostrel::daemon {

using Clock = std::chrono::steady_clock;

// Runtime directory mode, set on every start, and the socket's mode right after binding.
inline constexpr mode_t kRuntimeDirectoryMode = 0700;
inline constexpr mode_t kSocketMode = 0600;
// Longest accepted line, counting its LF; a line of kFrameLimit + 1 bytes is refused.
inline constexpr std::size_t kFrameLimit = 262'144;
inline constexpr auto kChallengeLifetime = std::chrono::milliseconds(60'000);
inline constexpr std::size_t kNonceBytes = 32;
inline constexpr std::string_view kDesktopExecutable = "/usr/libexec/ostrel/ostrel-desktop";
// How long a peer has to take a whole frame. One that stops reading is cut off rather
// than holding its connection's thread for ever, or, for a desktop channel written to
// under the state lock, every thread that needs the lock.
inline constexpr std::chrono::milliseconds kFrameWritePatience{5'000};
// Present with any value (also empty): no terminal prompt.
inline constexpr const char* kNoTtyPromptVariable = "OSTREL_DAEMON_NO_TTY_PROMPT";

// The peer credentials of one connection, read once from SO_PEERCRED.
struct PeerIdentity {
  std::uint32_t uid = 0;
  std::uint32_t pid = 0;

  friend bool operator==(const PeerIdentity&, const PeerIdentity&) = default;
};

// "PeerIdentity { uid: 501, pid: 77 }".
std::string debug_text(const PeerIdentity& identity);

// How desktop peers are verified. This executable always runs LocalDevelopment; the
// supervised mode (verify by exact uid and pid) also lets tests register their own
// process as a channel.
struct DaemonMode {
  enum class Kind { LinuxPrivileged, MacAppSupervisedUser, LocalDevelopment };

  Kind kind = Kind::LocalDevelopment;
  PeerIdentity supervised;  // MacAppSupervisedUser only

  static DaemonMode linux_privileged() { return {Kind::LinuxPrivileged, {}}; }
  static DaemonMode mac_app_supervised_user(std::uint32_t uid, std::uint32_t pid) {
    return {Kind::MacAppSupervisedUser, {uid, pid}};
  }
  static DaemonMode local_development() { return {Kind::LocalDevelopment, {}}; }

  friend bool operator==(const DaemonMode&, const DaemonMode&) = default;
};

// The status frame's "mode" word: "linux_privileged", "mac_app_supervised_user",
// "local_development".
std::string_view to_word(const DaemonMode& mode);

// Why an ask ended without an answer of its own, when it did.
enum class Withdrawal {
  None,
  AskerGone,  // the asking connection hung up
  Replaced,   // a later ask took its id
};

// One message to a waiting ask: the response and who gave it. A withdrawal settles the
// ask whoever else could still answer; told apart by this field, not by the responder's
// name, which a desktop channel chooses.
struct AskMessage {
  approval::ApprovalResponse response;
  std::string responder;
  Withdrawal withdrawal = Withdrawal::None;
};

namespace detail {
struct AskQueueCore;
}

// A sending end of an ask's unbounded queue. Copies are further sending ends; the
// receiver sees "disconnected" once every sending end is gone. Sending never blocks.
class AskSender {
 public:
  AskSender() = default;
  explicit AskSender(std::shared_ptr<detail::AskQueueCore> core);
  AskSender(const AskSender& other);
  AskSender& operator=(const AskSender& other);
  AskSender(AskSender&& other) noexcept;
  AskSender& operator=(AskSender&& other) noexcept;
  ~AskSender();

  // Queues the message; false (the message dropped) when the receiver is gone or this
  // end was released.
  bool send(AskMessage message) const;
  // False once the ask has settled (the receiver is gone).
  bool receiver_alive() const;
  // Gives up this sending end now.
  void release();

 private:
  std::shared_ptr<detail::AskQueueCore> core_;
};

// The one receiving end, held by the thread that waits for the ask.
class AskReceiver {
 public:
  enum class Status { Message, TimedOut, Disconnected };
  struct Received {
    Status status = Status::TimedOut;
    AskMessage message;  // meaningful for Status::Message only
  };

  explicit AskReceiver(std::shared_ptr<detail::AskQueueCore> core) : core_(std::move(core)) {}
  AskReceiver(AskReceiver&&) noexcept = default;
  AskReceiver& operator=(AskReceiver&&) noexcept = default;
  AskReceiver(const AskReceiver&) = delete;
  AskReceiver& operator=(const AskReceiver&) = delete;
  ~AskReceiver();

  // The next message, or TimedOut at `deadline`, or Disconnected when the queue is
  // empty and no sending end is left. Blocks without polling.
  Received receive_until(Clock::time_point deadline);

 private:
  std::shared_ptr<detail::AskQueueCore> core_;
};

std::pair<AskSender, AskReceiver> make_ask_queue();

// A mutex over a value that becomes unusable for good when a holder fails: a guard
// destroyed while an exception unwinds through it (or one whose holder calls
// mark_unusable) leaves the value possibly half-changed, so every later lock() gives
// nothing. Stands in for a poisoned lock, which C++ mutexes do not have.
template <class T>
class PoisonableLock {
 public:
  class Guard {
   public:
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_on_entry_)
        owner_->unusable_ = true;
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    void mark_unusable() { owner_->unusable_ = true; }

   private:
    friend class PoisonableLock;
    explicit Guard(PoisonableLock& owner)
        : owner_(&owner), lock_(owner.mutex_), exceptions_on_entry_(std::uncaught_exceptions()) {}

    PoisonableLock* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_on_entry_;
  };

  template <class... Args>
  explicit PoisonableLock(Args&&... args) : value_(std::forward<Args>(args)...) {}

  // The locked value, or nothing when the lock is unusable.
  std::optional<Guard> lock() {
    std::optional<Guard> guard(Guard(*this));
    if (unusable_) return std::nullopt;
    return guard;
  }

 private:
  std::mutex mutex_;
  bool unusable_ = false;
  T value_;
};

// A registered desktop approval channel; `stream` is its own handle of the connection,
// used by other threads to write to it, and closed with the entry.
struct RegisteredChannel {
  std::string label;
  std::uint32_t uid = 0;
  std::uint32_t pid = 0;
  UniqueFd stream;
};

// An ask being routed, keyed by its ask id in DaemonState::pending_asks.
struct PendingAsk {
  AskSender sender;
  std::vector<std::uint64_t> notified_channels;
  approval::ApprovalRequest request;
  std::optional<std::string> approval_nonce;  // taken by the first accepted channel answer
  Clock::time_point deadline;
  PeerIdentity asker;
  // Tells this routing from a later ask stored under the same id: an ask settling
  // withdraws its own entry only.
  std::uint64_t routing = 0;
};

// Why the daemon's terminal cannot take an answer now (no terminal, a background job),
// or nothing when it can.
using TerminalProbe = std::function<std::optional<std::string>()>;

// The real probe: the terminal prompt's own check of /dev/tty and the foreground group.
TerminalProbe tty_terminal_probe();

// Whether asks are prompted on the daemon's terminal now.
struct TerminalPromptState {
  enum class Kind { Ready, Off, Unavailable };
  Kind kind = Kind::Off;
  std::string reason;  // Unavailable only

  bool ready() const { return kind == Kind::Ready; }
  // The status frame's "terminal_prompt": "ready", "off", "unavailable".
  std::string_view word() const;
};

struct DaemonState {
  std::filesystem::path audit_db;
  std::map<std::uint64_t, RegisteredChannel> channels;
  std::map<std::string, PendingAsk> pending_asks;
  std::uint64_t next_channel_id = 1;
  std::uint64_t next_routing = 1;
  approval::ScopedApprovalMemory scoped_memory;
  DaemonMode mode = DaemonMode::local_development();
  bool tty_prompt = true;
  std::chrono::milliseconds write_patience = kFrameWritePatience;
  // Asked whenever the terminal's state matters: a daemon moved to the background (or
  // back) changes its answer. Empty: the terminal is taken to be usable.
  TerminalProbe terminal_probe;

  // Off when `tty_prompt` is false; else what the probe says.
  TerminalPromptState terminal_prompt_state() const;

  // The "status" frame. A terminal that cannot be read is not counted among the
  // channels, and "terminal_prompt" (with "terminal_prompt_reason" when unavailable)
  // says why. REQUIRES: the caller holds the state lock.
  nlohmann::json status_frame() const;
};

// The terminal prompt the daemon runs per ask: the real one prompts on /dev/tty. It
// should give up once `watch.closing` gives a line (the ask was settled elsewhere, or its
// asker left), so that the next ask's prompt can have the terminal.
using TerminalPrompt = std::function<approval::ApprovalResponse(
    const approval::ApprovalRequest&, approval::ApprovalTimeout,
    const approval::PromptWatch& watch)>;

TerminalPrompt tty_terminal_prompt();

// The daemon has one terminal: its prompts take turns in the order their asks arrived,
// so that a "y" typed at the visible prompt can only answer that prompt, and an ask
// that came first is never overtaken. Thread-safe.
class PromptTurns {
 public:
  // A place in the line, held until it is dropped (or its turn ends).
  class Place {
   public:
    Place(Place&& other) noexcept : turns_(std::exchange(other.turns_, nullptr)), ticket_(other.ticket_) {}
    Place& operator=(Place&&) = delete;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() {
      if (turns_ != nullptr) turns_->leave(ticket_);
    }

    // Waits until this place is first in line; false when `deadline` passes first, or
    // when `abandoned` holds (asked whenever the line changes or wake() is called).
    bool wait_for_turn(Clock::time_point deadline, const std::function<bool()>& abandoned) {
      return turns_->wait(ticket_, deadline, abandoned);
    }
    // How many places are behind this one.
    std::size_t behind() const { return turns_->behind(ticket_); }

   private:
    friend class PromptTurns;
    Place(PromptTurns& turns, std::uint64_t ticket) : turns_(&turns), ticket_(ticket) {}
    PromptTurns* turns_;
    std::uint64_t ticket_;
  };

  // Joins the end of the line.
  Place join();

  // Has every waiting place look at its `abandoned` again (an ask was settled).
  void wake();

 private:
  bool wait(std::uint64_t ticket, Clock::time_point deadline,
            const std::function<bool()>& abandoned);
  std::size_t behind(std::uint64_t ticket);
  void leave(std::uint64_t ticket);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::uint64_t> line_;
  std::uint64_t next_ticket_ = 0;
};

// What every daemon thread shares, kept alive by the threads that hold it.
struct SharedDaemonState {
  SharedDaemonState(DaemonState initial, TerminalPrompt terminal_prompt)
      : state(std::move(initial)), prompt(std::move(terminal_prompt)) {}

  PoisonableLock<DaemonState> state;
  const TerminalPrompt prompt;
  PromptTurns prompt_turns;
  // Connection threads still running (tests wait for zero before tearing down).
  std::atomic<std::size_t> open_connections{0};
};

using SharedDaemon = std::shared_ptr<SharedDaemonState>;

// The start values for one daemon: no channels, no asks, channel ids from 1.
SharedDaemon make_shared_daemon(std::filesystem::path audit_db, bool tty_prompt, DaemonMode mode,
                                TerminalPrompt prompt = tty_terminal_prompt(),
                                TerminalProbe probe = tty_terminal_probe());

// True unless OSTREL_DAEMON_NO_TTY_PROMPT is present in the environment.
bool tty_prompt_from_env();

// Writes the status frame to every registered channel under the lock (write_to_channel);
// does nothing when the lock is unusable.
void broadcast_status(SharedDaemonState& shared);

// Writes the frame compactly plus LF, whole, retrying interrupted writes (MSG_NOSIGNAL).
// Returns the errno of a failed write.
tl::expected<void, int> write_frame(int fd, const nlohmann::json& frame);

// write_frame to a peer that may stop reading: the whole line within `patience`, else
// EAGAIN, and the stream may then hold part of the frame.
tl::expected<void, int> write_frame(int fd, const nlohmann::json& frame,
                                    std::chrono::milliseconds patience);

// Writes the frame to a desktop channel within `patience`. A channel that cannot take it
// is shut down (its stream may hold half a frame): its connection ends, and withdraws it.
bool write_to_channel(const RegisteredChannel& channel, const nlohmann::json& frame,
                      std::chrono::milliseconds patience);

// {"reason":R,"type":"error","v":1}.
nlohmann::json error_frame(std::string_view reason);

// 32 bytes of /dev/urandom as 64 lower-case hex digits; nothing when the file cannot
// be opened or read, or ends early.
std::optional<std::string> random_nonce();
// As random_nonce, from `source` instead of /dev/urandom.
std::optional<std::string> random_nonce_from(const std::filesystem::path& source);

// The action type whose dotted wire name equals `word` exactly, or nothing.
std::optional<event::ActionType> parse_action_type(std::string_view word);

}  // namespace ostrel::daemon
