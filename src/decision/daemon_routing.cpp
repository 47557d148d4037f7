#include "decision/daemon_routing.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "decision/audit.hpp"
#include "decision/daemon_frames.hpp"

namespace ostrel::daemon {

namespace {

using approval::ApprovalRequest;
using approval::ApprovalResponse;
using approval::ApprovalTimeout;
using nlohmann::json;

std::optional<ApprovalRequest> request_from_frame(const json& frame) {
  const std::string* decision = text_at(frame, "effective_decision");
  if (decision == nullptr || *decision != "ask") return std::nullopt;
  const std::string* event_id = text_at(frame, "event_id");
  const std::string* agent = text_at(frame, "agent");
  const std::string* session_id = text_at(frame, "session_id");
  const std::string* workspace = text_at(frame, "workspace");
  const std::string* reason = text_at(frame, "reason");
  const std::string* action_word = text_at(frame, "action_type");
  if (!event_id || !agent || !session_id || !workspace || !reason || !action_word)
    return std::nullopt;
  const auto action_type = parse_action_type(*action_word);
  if (!action_type) return std::nullopt;

  ApprovalRequest request;
  request.event_id = *event_id;
  request.agent = *agent;
  request.session_id = *session_id;
  request.workspace = *workspace;
  request.action_type = *action_type;
  if (const std::string* target = text_at(frame, "target")) request.target = *target;
  request.effective_decision = event::PolicyDecision::Ask;
  if (const auto rules = frame.find("policy_rule_ids"); rules != frame.end() && rules->is_array()) {
    for (const json& rule : *rules) {
      if (rule.is_string()) request.policy_rule_ids.push_back(rule.get<std::string>());
    }
  }
  request.reason = *reason;
  return request;
}

std::uint64_t deadline_ms_of(const json& frame) {
  const auto value = frame.find("deadline_ms");
  if (value == frame.end() || !value->is_number_unsigned()) return kDefaultDeadlineMs;
  return std::min(value->get<std::uint64_t>(), kDeadlineCapMs);
}

ApprovalTimeout remaining_timeout(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return ApprovalTimeout::from_millis(left > 0 ? static_cast<std::uint64_t>(left) : 0);
}

// How a routed ask ended, for its terminal prompt's closing line. Set once it settles.
struct AskEnding {
  std::atomic<bool> settled{false};
  std::atomic<Withdrawal> withdrawal{Withdrawal::None};
};

std::string closing_line(Withdrawal withdrawal) {
  switch (withdrawal) {
    case Withdrawal::AskerGone:
      return "withdrawn: the agent stopped waiting";
    case Withdrawal::Replaced:
      return "withdrawn: another ask took its place";
    case Withdrawal::None:
      break;
  }
  return "answered elsewhere: this prompt is closed";
}

// Waits for the terminal's turn, then prompts with what is left of `deadline`. A prompt
// whose deadline passes while another one holds the terminal never shows, and neither
// does one whose ask was settled elsewhere in the meantime; a showing prompt gives up
// the terminal once its ask is settled by an answer (an ask whose time ran out lets its
// prompt reach its own deadline and say so).
ApprovalResponse prompt_in_turn(SharedDaemonState& shared, const ApprovalRequest& request,
                                Clock::time_point deadline, const AskSender& sender,
                                const AskEnding& ending, PromptTurns::Place& place) {
  // A waiting prompt whose ask was settled (or withdrawn) leaves the line at once, so
  // the count shown behind the visible prompt holds only asks still waiting.
  if (!place.wait_for_turn(deadline, [&sender] { return !sender.receiver_alive(); }))
    return ApprovalResponse::no_response();
  const ApprovalTimeout left = remaining_timeout(deadline);
  if (left.is_zero()) return ApprovalResponse::no_response();
  approval::PromptWatch watch;
  watch.closing = [&ending, deadline]() -> std::optional<std::string> {
    if (!ending.settled || Clock::now() >= deadline) return std::nullopt;
    return closing_line(ending.withdrawal);
  };
  watch.waiting_behind = [&place] { return place.behind(); };
  return shared.prompt(request, left, watch);
}

// Withdraws the ask when its asker hangs up (the agent stopped its hook, or was
// interrupted): the ask then no longer holds the terminal or the channels. Watches on a
// thread of its own, blocked in poll; stops when dropped.
class AskerWatch {
 public:
  AskerWatch(int asker_fd, AskSender sender) {
    if (asker_fd < 0) return;
    stop_ = UniqueFd(::eventfd(0, EFD_CLOEXEC));
    if (!stop_.valid()) return;
    try {
      thread_ = std::thread([asker_fd, stop = stop_.get(), sender = std::move(sender)] {
        // No events asked for the asker: a hang-up is always reported, and bytes it sends
        // meanwhile stay unread for the connection's loop.
        pollfd watched[2] = {{asker_fd, 0, 0}, {stop, POLLIN, 0}};
        for (;;) {
          if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
          }
          if (watched[1].revents != 0) return;
          if ((watched[0].revents & (POLLHUP | POLLERR)) != 0) {
            sender.send({ApprovalResponse::unavailable(), std::string(kAskerGoneResponder),
                         Withdrawal::AskerGone});
            return;
          }
        }
      });
    } catch (const std::system_error&) {
      // Not watched: the ask runs to its answer or its deadline as before.
    }
  }
  AskerWatch(const AskerWatch&) = delete;
  AskerWatch& operator=(const AskerWatch&) = delete;
  ~AskerWatch() {
    if (!thread_.joinable()) return;
    const std::uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
    thread_.join();
  }

 private:
  UniqueFd stop_;
  std::thread thread_;
};

// True when the prompt thread runs; it holds its own sending end and the shared state.
// Its place in the terminal's line is taken here, on the asking connection's thread, so
// prompts show in the order their asks arrived.
bool start_terminal_prompt(const SharedDaemon& shared, const ApprovalRequest& request,
                           std::uint64_t deadline_ms, const AskSender& sender,
                           std::shared_ptr<const AskEnding> ending) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(deadline_ms);
  PromptTurns::Place place = shared->prompt_turns.join();
  try {
    std::thread([shared, request, deadline, sender, ending = std::move(ending),
                 place = std::move(place)]() mutable {
      ApprovalResponse response = ApprovalResponse::unavailable();
      {
        // Leaves the line here, while `shared` is surely alive.
        PromptTurns::Place mine = std::move(place);
        try {
          response = prompt_in_turn(*shared, request, deadline, sender, *ending, mine);
        } catch (...) {
          // A failed prompt is an unavailable responder, not the end of the daemon.
        }
      }
      sender.send({std::move(response), "local-tty"});
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

struct Settled {
  ApprovalResponse response;
  std::string responder;
  Withdrawal withdrawal = Withdrawal::None;
};

// Takes the receiver by value: it is gone when this returns, so later messages are
// dropped and a prompt still waiting for its turn does not show.
Settled settle(AskReceiver receiver, std::size_t responders, Clock::time_point wait_deadline) {
  if (responders == 0) return {ApprovalResponse::unavailable(), "none"};
  for (;;) {
    if (Clock::now() >= wait_deadline) return {ApprovalResponse::no_response(), "deadline"};
    auto received = receiver.receive_until(wait_deadline);
    switch (received.status) {
      case AskReceiver::Status::TimedOut:
        return {ApprovalResponse::no_response(), "deadline"};
      case AskReceiver::Status::Disconnected:
        return {ApprovalResponse::unavailable(), "none"};
      case AskReceiver::Status::Message:
        break;
    }
    AskMessage& message = received.message;
    // A responder that became unavailable leaves the others to answer; a withdrawn ask
    // (its asker left, or another ask took its id) is over whoever else could answer.
    if (message.response.kind == ApprovalResponse::Kind::Unavailable && responders > 1 &&
        message.withdrawal == Withdrawal::None) {
      --responders;
      continue;
    }
    return {std::move(message.response), std::move(message.responder), message.withdrawal};
  }
}

json unavailable_from_none(std::string_view ask_id) {
  return settled_answer_frame(ask_id, ApprovalResponse::unavailable(), "none");
}

json cancel_frame(std::string_view ask_id, const ApprovalResponse& response) {
  return {
      {"ask_id", std::string(ask_id)},
      {"reason", response.kind == ApprovalResponse::Kind::NoResponse ? "deadline" : "resolved"},
      {"type", "ask-cancel"},
      {"v", std::uint64_t{1}},
  };
}

// Removes the entry under `ask_id` when it is `routing`'s own (a later ask may have
// taken the id) and tells the channels it was shown to that it is over. REQUIRES: the
// state lock.
void withdraw(DaemonState& state, const std::string& ask_id, std::uint64_t routing,
              const ApprovalResponse& response) {
  const auto entry = state.pending_asks.find(ask_id);
  if (entry == state.pending_asks.end() || entry->second.routing != routing) return;
  const std::vector<std::uint64_t> withdrawn = std::move(entry->second.notified_channels);
  state.pending_asks.erase(entry);
  const json cancel = cancel_frame(ask_id, response);
  for (const std::uint64_t id : withdrawn) {
    const auto channel = state.channels.find(id);
    // A channel that cannot be written to has gone, or is shut down; its reader withdraws it.
    if (channel != state.channels.end())
      (void)write_to_channel(channel->second, cancel, state.write_patience);
  }
}

}  // namespace

std::string_view answer_word(const ApprovalResponse& response) {
  switch (response.kind) {
    case ApprovalResponse::Kind::Approved:
      return "approved";
    case ApprovalResponse::Kind::Scoped:
      return response.grant &&
                     response.grant->scope.kind == approval::ScopedApprovalScope::Kind::Repository
                 ? "approved_for_repo"
                 : "approved_for_session";
    case ApprovalResponse::Kind::Denied:
      return "denied";
    case ApprovalResponse::Kind::NoResponse:
      return "no_response";
    case ApprovalResponse::Kind::Unavailable:
      return "unavailable";
  }
  return "unavailable";
}

json settled_answer_frame(std::string_view ask_id, const ApprovalResponse& response,
                          std::string_view channel) {
  return {
      {"ask_id", std::string(ask_id)},
      {"channel", std::string(channel)},
      {"response", std::string(answer_word(response))},
      {"type", "answer"},
      {"v", std::uint64_t{1}},
  };
}

tl::expected<ApprovalResponse, std::string_view> submitted_response(
    std::string_view word, const ApprovalRequest& request) {
  if (word == "denied") return ApprovalResponse::denied();
  if (word == "approved") return ApprovalResponse::approved();
  std::optional<std::string> session_id;
  approval::ScopedApprovalScope scope;
  if (word == "approved_for_repo") {
    const std::uint64_t now = approval::current_epoch_secs();
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - now;
    scope = approval::ScopedApprovalScope::repository(
        room < kRepositoryGrantLifetimeSecs ? std::numeric_limits<std::uint64_t>::max()
                                            : now + kRepositoryGrantLifetimeSecs);
  } else if (word == "approved_for_session") {
    session_id = request.session_id;
    scope = approval::ScopedApprovalScope::session();
  } else {
    return tl::unexpected(std::string_view("invalid-response"));
  }
  auto grant = approval::ScopedApprovalGrant::from_request(request, std::move(session_id), scope);
  if (!grant) return tl::unexpected(std::string_view("invalid-scoped-approval"));
  return ApprovalResponse::scoped(std::move(*grant));
}

json handle_ask(const SharedDaemon& shared, const json& frame, PeerIdentity asker,
                int asker_fd) {
  const auto arrival = Clock::now();
  const std::string* ask_id_text = text_at(frame, "ask_id");
  const std::string ask_id = ask_id_text ? *ask_id_text : std::string();
  const auto request = request_from_frame(frame);
  if (!request) return unavailable_from_none(ask_id);
  const std::uint64_t deadline_ms = deadline_ms_of(frame);
  const auto deadline = std::chrono::milliseconds(deadline_ms);

  {
    auto state = shared->state.lock();
    if (!state) return unavailable_from_none(ask_id);
    if ((*state)->scoped_memory.matching_request(*request)) {
      const std::filesystem::path audit_db = (*state)->audit_db;
      state.reset();
      write_routing_receipt(audit_db, request->event_id, "daemon-scope",
                            ApprovalResponse::approved(), 0, Clock::now() - arrival);
      return settled_answer_frame(ask_id, ApprovalResponse::approved(), "daemon-scope");
    }
  }

  auto [sender, receiver] = make_ask_queue();
  // Channels see the ask as it came, including keys the daemon does not read and the
  // uncapped deadline.
  json notify = frame;
  notify["type"] = "ask-notify";
  auto nonce = random_nonce();
  if (!nonce) return unavailable_from_none(ask_id);
  const auto nonce_deadline = Clock::now() + deadline;
  notify["approval_nonce"] = *nonce;

  std::vector<std::uint64_t> notified;
  bool tty_prompt = false;
  std::filesystem::path audit_db;
  std::uint64_t routing = 0;
  {
    auto state = shared->state.lock();
    if (!state) return unavailable_from_none(ask_id);
    // An ask under an id still open takes its place. The earlier asker is answered at
    // once rather than at its deadline (its prompt and its hang-up watch would keep it
    // waiting), and its channels are told before they see the new ask under that id.
    if (const auto earlier = (*state)->pending_asks.find(ask_id);
        earlier != (*state)->pending_asks.end()) {
      const AskSender displaced = earlier->second.sender;
      withdraw(**state, ask_id, earlier->second.routing, ApprovalResponse::unavailable());
      (void)displaced.send({ApprovalResponse::unavailable(), "none", Withdrawal::Replaced});
    }
    routing = (*state)->next_routing++;
    std::vector<std::uint64_t> failed;
    for (const auto& [id, channel] : (*state)->channels) {
      (write_to_channel(channel, notify, (*state)->write_patience) ? notified : failed)
          .push_back(id);
    }
    for (const std::uint64_t id : failed) (*state)->channels.erase(id);
    (*state)->pending_asks.insert_or_assign(
        ask_id,
        PendingAsk{sender, notified, *request, std::move(nonce), nonce_deadline, asker, routing});
    // A terminal that cannot take an answer is no responder: the ask is not held for it.
    tty_prompt = (*state)->terminal_prompt_state().ready();
    audit_db = (*state)->audit_db;
  }

  broadcast_status(*shared);
  const auto ending = std::make_shared<AskEnding>();
  const bool prompt_started =
      tty_prompt && start_terminal_prompt(shared, *request, deadline_ms, sender, ending);
  const std::size_t responders = notified.size() + (prompt_started ? 1 : 0);
  Settled settled;
  {
    const AskerWatch watch(responders > 0 ? asker_fd : -1, sender);
    sender.release();
    settled = settle(std::move(receiver), responders, Clock::now() + deadline);
  }
  ending->withdrawal = settled.withdrawal;
  ending->settled = true;
  // Prompts waiting for the terminal look again: this ask's own leaves the line.
  shared->prompt_turns.wake();

  if (settled.response.kind == ApprovalResponse::Kind::Scoped && settled.response.grant) {
    // A grant that cannot be remembered only means the next matching ask is asked again.
    if (auto state = shared->state.lock())
      (void)(*state)->scoped_memory.remember(*settled.response.grant);
  }

  if (auto state = shared->state.lock()) withdraw(**state, ask_id, routing, settled.response);

  broadcast_status(*shared);
  write_routing_receipt(audit_db, request->event_id, settled.responder, settled.response,
                        static_cast<std::uint32_t>(std::min<std::size_t>(responders, UINT32_MAX)),
                        Clock::now() - arrival);
  return settled_answer_frame(ask_id, settled.response, settled.responder);
}

std::optional<json> submit_channel_answer(SharedDaemonState& shared, const json& frame,
                                          std::uint64_t channel_id, PeerIdentity peer) {
  const std::string* ask_id = text_at(frame, "ask_id");
  if (ask_id == nullptr) return error_frame("missing-ask-id");
  const std::string* word = text_at(frame, "response");
  if (word == nullptr) return error_frame("invalid-response");
  if (*word != "approved" && *word != "approved_for_repo" && *word != "approved_for_session" &&
      *word != "denied") {
    return error_frame("invalid-response");
  }

  auto state = shared.state.lock();
  if (!state) return error_frame("daemon-unavailable");
  const auto channel = (*state)->channels.find(channel_id);
  if (channel == (*state)->channels.end()) return error_frame("approval-capability-required");
  if (channel->second.uid != peer.uid || channel->second.pid != peer.pid) {
    return error_frame("peer-identity-changed");
  }
  const auto entry = (*state)->pending_asks.find(*ask_id);
  if (entry == (*state)->pending_asks.end()) return error_frame("unknown-ask");
  PendingAsk& pending = entry->second;
  if (peer.uid != pending.asker.uid) return error_frame("cross-user-answer");
  const std::string* nonce = text_at(frame, "approval_nonce");
  if (nonce == nullptr) return error_frame("missing-approval-nonce");
  if (!pending.approval_nonce || Clock::now() > pending.deadline ||
      *nonce != *pending.approval_nonce) {
    return error_frame("invalid-or-stale-approval-nonce");
  }
  auto response = submitted_response(*word, pending.request);
  if (!response) return error_frame(response.error());

  pending.approval_nonce.reset();
  // False only when the ask has already settled, by another answer or its deadline.
  (void)pending.sender.send({std::move(*response), channel->second.label});
  return std::nullopt;
}

void write_routing_receipt(const std::filesystem::path& audit_db, std::string_view event_id,
                           std::string_view channel, const ApprovalResponse& response,
                           std::uint32_t channels_notified, Clock::duration elapsed) {
  // A root daemon keeps its receipts in root-owned storage only.
  auto store = audit::AuditStore::open(
      audit_db, {.mode = audit::OpenMode::CreateParents, .root_owned = ::geteuid() == 0});
  if (!store) return;
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  // The column is a signed 64-bit integer: the saturated latency stops at its top.
  const std::int64_t latency = std::max<std::int64_t>(millis, 0);
  // A receipt that cannot be stored loses a statistic, never a decision.
  (void)store->store_routing_receipt(
      {event_id, channel, answer_word(response), channels_notified, latency});
}

}  // namespace ostrel::daemon
