/*
 * Checks the client that sends an approval ask to the daemon over a Unix socket and turns what
 * comes back, or the lack of it, into an ApprovalResponse. Most tests go through ask_fake, which
 * binds a socket in a temp directory, lets a FakeDaemon thread read one line and reply, and
 * returns what the provider made of it. The terminal tests run the provider on a pseudo-terminal,
 * so that the exit code carries the answer and the screen shows whether a prompt appeared. The
 * rest covers the status command, the summary of the approval channel, and the refusal of a socket
 * or daemon owned by another user, which needs root and a private mount over /run.
 */
#include "decision/daemon_client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "daemon_harness.hpp"
#include "support/pty_session.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::daemon {
namespace {

using approval::ApprovalRequest;
using approval::ApprovalResponse;
using approval::ApprovalTimeout;
using Kind = ApprovalResponse::Kind;
using nlohmann::json;

// These values reappear word for word in the expected line of AskFrameIsOneCompactSortedLine, and
// "evt-7" is the prefix that the ask_id is checked for, so a change here must be made there too.
ApprovalRequest sample_request() {
  ApprovalRequest request;
  request.event_id = "evt-7";
  request.agent = "codex";
  request.session_id = "sess";
  request.workspace = "/repo";
  request.action_type = event::ActionType::FileWrite;
  request.target = "/repo/.env";
  request.effective_decision = event::PolicyDecision::Ask;
  request.policy_rule_ids = {"ask-env"};
  request.reason = "secrets file";
  return request;
}

// Binds and listens before it returns, so a client may connect at once; the caller owns the
// descriptor. A failed step is reported with EXPECT, since ASSERT cannot be used in a function
// that returns a value. Closing the descriptor leaves the socket file behind, which the stale
// socket tests rely on.
int listening_socket(const std::filesystem::path& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address starts zeroed and the copy leaves out the last byte, so the path stays
  // NUL-terminated; a longer path would be cut short.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
  EXPECT_EQ(listen(fd, 4), 0);
  return fd;
}

// A one-connection stand-in for the daemon: reads one line, then answers with
// `reply(line)`; no reply closes the connection without a line, and `silent` keeps it
// open without a word until the client hangs up.
class FakeDaemon {
 public:
  using Reply = std::function<std::optional<std::string>(const std::string& line)>;

  // The socket listens before the thread starts, so a client can connect as soon as the
  // constructor is done, even if serve() has not yet reached its poll.
  FakeDaemon(const std::filesystem::path& path, Reply reply, bool silent = false)
      : listener_(listening_socket(path)),
        thread_([this, reply, silent] { serve(reply, silent); }) {}
  // The join comes before the close because serve() still uses the listener. With `silent` the
  // join lasts until the client hangs up, so the client call must have ended by then.
  ~FakeDaemon() {
    thread_.join();
    close(listener_);
  }

  // The line the client sent; read it only after the client call returned.
  const std::string& received() const { return received_; }

 private:
  void serve(const Reply& reply, bool silent) {
    pollfd pfd{listener_, POLLIN, 0};
    // The ten-second limit lets the destructor's join finish even when no client ever connects.
    if (poll(&pfd, 1, 10'000) != 1) return;
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    char c = 0;
    while (recv(fd, &c, 1, 0) == 1 && c != '\n') received_.push_back(c);
    // In this branch `reply` is not called, which is why silent callers can pass nullptr. The loop
    // ends when recv returns 0 or an error, that is, once the client is gone.
    if (silent) {
      while (recv(fd, &c, 1, 0) == 1) {
      }
    } else if (auto line = reply(received_)) {
      // The client may have hung up before the whole reply is out, as it can with the 300,000-byte
      // one; without MSG_NOSIGNAL the resulting SIGPIPE would end the whole test process.
      send(fd, line->data(), line->size(), MSG_NOSIGNAL);
    }
    close(fd);
  }

  int listener_;
  std::string received_;
  // Declared last because members are built in this order: the thread uses listener_ and received_
  // as soon as it starts.
  std::thread thread_;
};

// The answer line for the ask in `line`, with `edit` applied to the answer frame.
FakeDaemon::Reply answer_with(std::function<void(json&)> edit) {
  // `edit` is captured by copy, as the reply runs on the FakeDaemon thread after answer_with has
  // returned.
  return [edit](const std::string& line) -> std::optional<std::string> {
    const json ask = json::parse(line);
    // A complete approving answer that echoes the ask's own id, so a test has to state only the
    // one thing it changes.
    json answer = {{"v", 1},
                   {"type", "answer"},
                   {"ask_id", ask["ask_id"]},
                   {"channel", "desktop"},
                   {"response", "approved"}};
    // Runs after the defaults are filled in, so an edit can replace a key, add one or erase one.
    edit(answer);
    return answer.dump() + "\n";
  };
}

// Makes one full round trip with its own directory and socket. Locals go in reverse order: the
// provider first, then the daemon, whose destructor joins its thread, and last the directory with
// the socket file in it.
ApprovalResponse ask_fake(FakeDaemon::Reply reply,
                          ApprovalTimeout timeout = ApprovalTimeout::from_seconds(10),
                          bool silent = false, std::string* received = nullptr) {
  ostrel::testing::TempDir dir;
  const auto path = dir / "daemon.sock";
  FakeDaemon daemon(path, std::move(reply), silent);
  DaemonOrTtyApproval provider(path, timeout);
  const ApprovalResponse answer = provider.request_approval(sample_request());
  // Copied here because the daemon and its buffer are gone once this function returns.
  if (received) *received = daemon.received();
  return answer;
}

TEST(DaemonClientTest, AskFrameIsOneCompactSortedLine) {
  std::string received;
  ApprovalRequest request = sample_request();
  ASSERT_EQ(
      ask_fake(answer_with([](json&) {}), ApprovalTimeout::from_seconds(60), false, &received).kind,
      Kind::Approved);
  const json ask = json::parse(received);
  const std::string ask_id = ask.at("ask_id");
  // The prefix "evt-7-" is six characters long, so a size above 6 means that at least one
  // character follows it.
  EXPECT_TRUE(ask_id.starts_with("evt-7-") && ask_id.size() > 6) << ask_id;
  // Compared as text, not as parsed JSON, so key order and spacing count as well. The ask_id
  // differs from the fixed request data, so it is taken from the received line and spliced in; the
  // 60 seconds must show up as 60000 milliseconds.
  EXPECT_EQ(
      received,
      R"({"action_type":"file.write","agent":"codex","ask_id":")" + ask_id +
          R"(","asker_tty":true,"deadline_ms":60000,"effective_decision":"ask","event_id":"evt-7",)"
          R"("policy_rule_ids":["ask-env"],"reason":"secrets file","session_id":"sess",)"
          R"("target":"/repo/.env","type":"ask","v":1,"workspace":"/repo"})");

  // Without a target the key must still be there with a null value; at() would throw if it were
  // left out.
  request.target.reset();
  // UINT64_MAX seconds times 1000 does not fit in 64 bits, so a plain multiplication would wrap to
  // some other deadline.
  const json frame = ask_frame(request, "x", ApprovalTimeout::from_seconds(UINT64_MAX));
  EXPECT_TRUE(frame.at("target").is_null());
  EXPECT_EQ(frame.at("deadline_ms").get<std::uint64_t>(), UINT64_MAX);  // saturates
}

// Gives `depth` arrays inside each other: depth 1 is [] and depth 3 is [[[]]], as the loop wraps
// the first empty array depth - 1 times.
json nested_arrays(int depth) {
  json value = json::array();
  // json::array is spelled out because plain braces around a single json value may be taken as a
  // copy of it, which would add no level.
  for (int level = 1; level < depth; ++level) value = json::array({value});
  return value;
}

TEST(DaemonClientTest, AnswerFramesMapToResponses) {
  struct Case {
    const char* name;
    std::function<void(json&)> edit;
    Kind kind;
  };
  // Each case changes at most one key of a valid approval, so a wrong result points at that key.
  // The 1.0 case matters because the JSON library counts 1.0 and 1 as equal, so comparing values
  // alone would let it through. The foreign ask_id begins like a real one, so matching the event
  // id is not enough.
  const Case cases[] = {
      {"approved", [](json&) {}, Kind::Approved},
      {"session grant approves once", [](json& a) { a["response"] = "approved_for_session"; },
       Kind::Approved},
      {"repo grant approves once", [](json& a) { a["response"] = "approved_for_repo"; },
       Kind::Approved},
      {"denied", [](json& a) { a["response"] = "denied"; }, Kind::Denied},
      {"no_response", [](json& a) { a["response"] = "no_response"; }, Kind::NoResponse},
      {"unavailable", [](json& a) { a["response"] = "unavailable"; }, Kind::Unavailable},
      {"unknown word", [](json& a) { a["response"] = "APPROVED"; }, Kind::Unavailable},
      {"response not text", [](json& a) { a["response"] = 1; }, Kind::Unavailable},
      {"no response key", [](json& a) { a.erase("response"); }, Kind::Unavailable},
      {"foreign ask_id", [](json& a) { a["ask_id"] = "evt-7-1"; }, Kind::Unavailable},
      {"v is 1.0", [](json& a) { a["v"] = 1.0; }, Kind::Unavailable},
      {"v is text", [](json& a) { a["v"] = "1"; }, Kind::Unavailable},
      {"other type", [](json& a) { a["type"] = "status"; }, Kind::Unavailable},
      {"channel is not read", [](json& a) { a.erase("channel"); }, Kind::Approved},
      // The strict reader's depth limit: the frame itself is the first level.
      {"128 levels in all", [](json& a) { a["extra"] = nested_arrays(127); }, Kind::Approved},
      {"129 levels in all", [](json& a) { a["extra"] = nested_arrays(128); }, Kind::Unavailable},
  };
  // Every case gets a fresh socket and FakeDaemon, since a FakeDaemon serves a single connection.
  for (const Case& c : cases) {
    EXPECT_EQ(ask_fake(answer_with(c.edit)).kind, c.kind) << c.name;
  }
  EXPECT_EQ(ask_fake([](const std::string&) { return std::string("{not json\n"); }).kind,
            Kind::Unavailable);
  // A reply past the frame limit is not read to its end.
  EXPECT_EQ(ask_fake([](const std::string&) { return std::string(300'000, ' ') + "{}\n"; }).kind,
            Kind::Unavailable);
}

// A hook's ask ends ten seconds before the agent stops the hook, whatever is configured.
TEST(HookApprovalTimeout, LeavesTheHookTimeToAnswerBeforeTheAgentStopsIt) {
  struct Case {
    // All three numbers are seconds: what the user configured, when the agent stops the hook, and
    // the time-out expected from the two.
    std::uint64_t configured;
    std::uint64_t agent_deadline;
    std::uint64_t seconds;
  };
  // The expected value is the smaller of the configured time and the agent's deadline less ten,
  // with that second part at least 1. So 3600 and 300 give 290, while 60 and 300 stay at 60.
  // Deadlines of 10 and 0 both give 1: the subtraction must neither wrap below zero nor yield a
  // zero time-out, which the client refuses.
  for (const Case c : {Case{60, 300, 60}, Case{60, 60, 50}, Case{3600, 300, 290}, Case{1, 60, 1},
                       Case{UINT64_MAX, 60, 50}, Case{60, 10, 1}, Case{60, 0, 1}}) {
    EXPECT_EQ(approval::hook_approval_timeout(c.configured, c.agent_deadline),
              ApprovalTimeout::from_seconds(c.seconds))
        << c.configured << " " << c.agent_deadline;
  }
}

// The fake answers at once, so the test is quick; a wrapped deadline could already lie in the past
// and turn the approval into something else.
TEST(DaemonClientTest, HugeTimeOutStillWaitsForTheAnswer) {
  // 2^64-1 seconds must neither be refused as a socket option nor wrap the deadline.
  EXPECT_EQ(ask_fake(answer_with([](json&) {}), ApprovalTimeout::from_seconds(UINT64_MAX)).kind,
            Kind::Approved);
}

// Failures after a connection exists are answers, never a terminal prompt or a signal.
TEST(DaemonClientTest, BrokenStreamsAreUnavailable) {
  // The path plays no part here, because each block hands over a stream that is already open and
  // closes it itself afterwards.
  const DaemonApproval client{"/unused", ApprovalTimeout::from_seconds(5)};
  {
    // The daemon already hung up: the write fails with EPIPE and must not raise SIGPIPE.
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    close(pair[1]);
    EXPECT_EQ(client.request_approval_on_stream(pair[0], sample_request()).kind, Kind::Unavailable);
    close(pair[0]);
  }
  {
    // Not a socket: the read time-out cannot be set.
    int pipe_fds[2];
    ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
    // The read end stays open, so a plain write to this pipe would succeed; the failure comes from
    // its not being a socket and is a different case from the EPIPE above.
    EXPECT_EQ(client.request_approval_on_stream(pipe_fds[1], sample_request()).kind,
              Kind::Unavailable);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
  }
  {
    // A zero time-out would mean "wait forever" to the socket layer.
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    // Both ends stay open and nobody answers, so a zero passed on to the socket would make this
    // test hang rather than fail.
    const DaemonApproval no_time{"/unused", ApprovalTimeout::from_seconds(0)};
    EXPECT_EQ(no_time.request_approval_on_stream(pair[0], sample_request()).kind,
              Kind::Unavailable);
    close(pair[0]);
    close(pair[1]);
  }
}

TEST(DaemonClientTest, SilenceUntilTheDeadlineIsNoResponse) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ask_fake(nullptr, ApprovalTimeout::from_millis(300), /*silent=*/true).kind,
            Kind::NoResponse);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The lower bound leaves 10 ms for rounding in the timers. The elapsed time also covers the
  // set-up and the join inside ask_fake, hence the loose upper bound.
  EXPECT_GE(elapsed, std::chrono::milliseconds(290));
  EXPECT_LT(elapsed, std::chrono::seconds(5));
}

// Whether the client falls back to the terminal is seen on a real one: the user
// answers there, or nothing is ever shown.
TEST(DaemonClientTest, TerminalFallbackOnlyWithoutAConnection) {
  ostrel::testing::TempDir dir;
  const auto missing = dir / "missing.sock";
  const auto stale = dir / "stale.sock";
  close(listening_socket(stale));  // the file stays, nobody listens: connection refused
  // A daemon that stopped accepting: its backlog is full, so a connection cannot be made
  // now; that must fall back at once rather than wait for the daemon.
  const auto stuck = dir / "stuck.sock";
  // Kept open until the runs below are over; closing it would turn this case into a refused
  // connection, the same as the stale one.
  const int stuck_listener = listening_socket(stuck);
  std::vector<int> queued;
  // Connects without blocking until the listener's queue is full. Each descriptor is stored before
  // the connect, so the one that fails is closed at the end with the others.
  for (;;) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, stuck.c_str(), sizeof address.sun_path - 1);
    queued.push_back(fd);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) break;
  }
  // Checks errno straight after the loop, before another call can change it: EAGAIN means a full
  // queue and not some other failure.
  ASSERT_EQ(errno, EAGAIN);

  // None of the three paths has anyone to answer the ask, so Approved can only come from the "y"
  // given at the terminal.
  for (const auto& path : {missing, stale, stuck}) {
    const auto run = ostrel::testing::run_on_pty(
        [&] {
          DaemonOrTtyApproval provider(path, ApprovalTimeout::from_seconds(15));
          return static_cast<int>(provider.request_approval(sample_request()).kind);
        },
        {{"(no clear answer keeps it blocked): ", "y\n"}});
    EXPECT_EQ(run.exit_code, static_cast<int>(Kind::Approved)) << path << "\n" << run.screen;
  }
  for (const int fd : queued) close(fd);
  close(stuck_listener);

  // Connected, then closed without a line: unavailable, and no prompt at all.
  const auto closing = dir / "closing.sock";
  // This daemon takes the connection and reads the ask before it closes, which is what separates
  // it from the three cases above.
  FakeDaemon daemon(closing, [](const std::string&) { return std::nullopt; });
  const auto run = ostrel::testing::run_on_pty(
      [&] {
        DaemonOrTtyApproval provider(closing, ApprovalTimeout::from_seconds(15));
        return static_cast<int>(provider.request_approval(sample_request()).kind);
      },
      {});
  EXPECT_EQ(run.exit_code, static_cast<int>(Kind::Unavailable));
  // The exit code alone would not tell whether a prompt had been shown first; the empty screen
  // does.
  EXPECT_EQ(run.screen, "");
}

TEST(DaemonClientTest, ProductionProviderUsesTheFixedSocket) {
  // Default RuntimePaths still lead to the fixed socket path, and the one time-out has to reach
  // both the daemon side and the terminal fallback.
  const auto provider =
      DaemonOrTtyApproval::from_paths(config::RuntimePaths{}, ApprovalTimeout::from_seconds(42));
  EXPECT_EQ(provider.socket_path, "/run/ostrel/daemon.sock");
  EXPECT_EQ(provider.timeout, ApprovalTimeout::from_seconds(42));
  EXPECT_EQ(provider.tty.timeout(), ApprovalTimeout::from_seconds(42));
}

// The closing line that both texts without a daemon share, final newline included.
const std::string kNoDaemonAsks =
    "asks: denied while the approval daemon is not running (agents run their hooks without a "
    "terminal); run `ostrel daemon start` in the foreground of a terminal of its own\n";

TEST(DaemonStatusCommandTest, NotRunningAndStaleSocket) {
  ostrel::testing::TempDir dir;
  const std::string missing = (dir / "none.sock").string();
  // A missing socket is an ordinary result with its own text, not an error; value() would throw if
  // the command had failed.
  EXPECT_EQ(
      run_daemon_status_command({}, missing).value(),
      "Ostrel daemon\n"
      "daemon: not running (local in-process mode)\n"
      "socket: " +
          missing +
          "\n"
          "role: routes approvals when started; hooks otherwise use their local approval path\n"
          "scope: daemon routing does not add enforcement strength\n" +
          kNoDaemonAsks);

  const auto stale = dir / "stale.sock";
  // Leaves a socket file with no listener, so the connection is refused instead of the path being
  // absent, and the command reports the system error.
  close(listening_socket(stale));
  EXPECT_EQ(run_daemon_status_command({}, stale.string()).value(),
            "Ostrel daemon\n"
            "daemon: stale socket or unavailable (Connection refused (os error 111))\n"
            "socket: " +
                stale.string() +
                "\n"
                "role: routes approvals; does not add enforcement strength\n" +
                kNoDaemonAsks);
}

TEST(DaemonStatusCommandTest, RunningDaemonAndSilentDaemon) {
  ostrel::testing::TempDir dir;
  const auto path = dir / "daemon.sock";
  std::string status_line;
  {
    // The reply has leading spaces and ends in CR LF, while the expected text shows it trimmed.
    // The block ends this daemon and closes its listener before the path is used again.
    FakeDaemon daemon(path, [](const std::string&) {
      return std::string(
          "  {\"mode\":\"local_development\",\"registered_channels\":1,\"terminal_prompt\":"
          "\"ready\",\"type\":\"status\",\"v\":1}\r\n");
    });
    const auto text = run_daemon_status_command({}, path.string());
    status_line = daemon.received();
    EXPECT_EQ(text.value(),
              "Ostrel daemon\n"
              "daemon: running\n"
              "socket: " +
                  path.string() +
                  "\n"
                  "status: {\"mode\":\"local_development\",\"registered_channels\":1,"
                  "\"terminal_prompt\":\"ready\",\"type\":\"status\",\"v\":1}\n"
                  "role: routes approvals; does not add enforcement strength\n"
                  "asks: routed to the approval daemon (its terminal prompt)\n");
  }
  // The recorded line has no newline, because serve() stops at it without storing it.
  EXPECT_EQ(status_line, R"({"type":"status","v":1})");

  // The socket file outlives its closed listener, and a second bind to an existing path would
  // fail.
  unlink(path.c_str());
  FakeDaemon silent(path, nullptr, /*silent=*/true);
  const auto text = run_daemon_status_command({}, path.string());
  // A daemon that accepts but stays silent makes the command fail, unlike a missing or stale
  // socket; the message is the EAGAIN text of a read that timed out.
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().message, "Resource temporarily unavailable (os error 11)");
}

// What a running daemon's status frame means for an agent's ask.
TEST(ApprovalChannelStateTest, FromTheStatusReply) {
  using Reply = DaemonStatusReply::Kind;
  using State = ApprovalChannelState::Kind;
  struct Case {
    Reply reply;
    // For a running daemon this is its status frame as JSON; for the other kinds it is plain text
    // that goes into the summary.
    std::string detail;
    State state;
    std::string summary;
  };
  const std::string run_it =
      "; run `ostrel daemon start` in the foreground of a terminal of its own";
  // A ready terminal prompt counts as one of the registered channels: 3 with a ready prompt means
  // 2 desktop programs, while 1 with an unavailable prompt means 1 desktop program. Zero channels
  // means denied, with the reason for the missing prompt. An unreadable or failed reply gives
  // Unknown, since a daemon may still be there, whereas a stale or refused socket is a definite
  // denial.
  const Case cases[] = {
      {Reply::Running, R"({"registered_channels":1,"terminal_prompt":"ready"})", State::Routed,
       "routed to the approval daemon (its terminal prompt)"},
      {Reply::Running, R"({"registered_channels":3,"terminal_prompt":"ready"})", State::Routed,
       "routed to the approval daemon (its terminal prompt and 2 desktop approval programs)"},
      {Reply::Running,
       R"({"registered_channels":1,"terminal_prompt":"unavailable","terminal_prompt_reason":"x"})",
       State::Routed, "routed to the approval daemon (1 desktop approval program)"},
      {Reply::Running,
       R"({"registered_channels":0,"terminal_prompt":"unavailable",)"
       R"("terminal_prompt_reason":"not in the terminal's foreground process group"})",
       State::Denied,
       "denied: the approval daemon runs but can ask no one (its terminal cannot be read: not in "
       "the terminal's foreground process group; no desktop approval program is registered)" +
           run_it},
      {Reply::Running, R"({"registered_channels":0,"terminal_prompt":"off"})", State::Denied,
       "denied: the approval daemon runs but can ask no one (its terminal prompt is off; no "
       "desktop approval program is registered)" +
           run_it},
      {Reply::Running, "", State::Unknown,
       "unknown (the approval daemon's status reply is not readable)"},
      {Reply::Failed, "Resource temporarily unavailable (os error 11)", State::Unknown,
       "unknown (the approval daemon did not answer: Resource temporarily unavailable (os error "
       "11))"},
      {Reply::Refused, "refused the approval daemon at /s: the socket belongs to uid 7",
       State::Denied, "denied: refused the approval daemon at /s: the socket belongs to uid 7"},
      {Reply::Stale, "Connection refused (os error 111)", State::Denied,
       "denied while the approval daemon is not running (agents run their hooks without a "
       "terminal)" +
           run_it},
  };
  for (const Case& c : cases) {
    const ApprovalChannelState state = approval_channel_state(DaemonStatusReply{c.reply, c.detail});
    EXPECT_EQ(state.kind, c.state) << c.detail;
    EXPECT_EQ(state.summary, c.summary) << c.detail;
  }
}

// Another user's socket or daemon at the fixed path is never sent an ask: the answer is
// unavailable with a reason naming the owner found, and no terminal prompt takes its
// place. Runs in a private mount namespace with a tmpfs over /run.
std::string another_users_daemon_is_refused() {
  // Must be neither root nor the user running the test, and the expected reasons below contain the
  // same number as text.
  constexpr uid_t kOther = 4242;
  // Problems are collected as text because this runs in a forked child, where a failed gtest check
  // would not reach the parent's result; the string is sent back through a pipe.
  std::string failures;
  auto check = [&failures](bool held, const std::string& what) {
    if (!held) failures += what + "\n";
  };
  struct Case {
    const char* name;
    uid_t directory_owner;
    uid_t socket_owner;
    uid_t listener_uid;
    std::string reason;
  };
  // The cases move the foreign owner one step further each time. In the first all three are
  // foreign and the directory is the one named, so it is checked first; in the second the
  // directory is root's and the socket is named; in the third only the listening process is
  // foreign.
  const Case cases[] = {
      {"directory", kOther, kOther, kOther,
       "refused the approval daemon at /run/ostrel/daemon.sock: its directory /run/ostrel "
       "belongs to uid 4242, not to this user or root"},
      {"socket", 0, kOther, 0,
       "refused the approval daemon at /run/ostrel/daemon.sock: the socket belongs to uid 4242, "
       "not to this user or root"},
      {"listener", 0, 0, kOther,
       "refused the approval daemon at /run/ostrel/daemon.sock: it runs as uid 4242, not as "
       "this user or root"},
  };
  for (const Case& c : cases) {
    // The previous case leaves its socket file and its owners behind; a fresh directory lets bind
    // succeed and resets both.
    std::filesystem::remove_all("/run/ostrel");
    std::filesystem::create_directory("/run/ostrel");
    ::chmod("/run/ostrel", 0777);
    // The listener: credentials fixed at listen(), as the owner of the case.
    int ready[2];
    if (::pipe(ready) != 0) return "pipe";
    const pid_t listener = ::fork();
    if (listener == 0) {
      ::close(ready[0]);
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strcpy(address.sun_path, "/run/ostrel/daemon.sock");
      // The order matters: bind and both chown calls need root, so the user is switched after
      // them, and listen comes last so that the connection reports the new user.
      if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
          ::chown("/run/ostrel/daemon.sock", c.socket_owner, 0) != 0 ||
          ::chown("/run/ostrel", c.directory_owner, 0) != 0 ||
          ::setresuid(c.listener_uid, c.listener_uid, c.listener_uid) != 0 ||
          ::listen(fd, 4) != 0) {
        ::_exit(2);
      }
      (void)!::write(ready[1], "r", 1);
      // Clients may connect (the listener's user is learnt from the connection), but no
      // byte may reach it; it ends once nobody has connected for a while.
      for (pollfd pfd{fd, POLLIN, 0}; ::poll(&pfd, 1, 1'500) == 1;) {
        // The terminal run and both status calls may each connect, so the loop takes several
        // connections. A client that closes without sending makes read return 0, and the wait
        // starts again.
        const int connection = ::accept(fd, nullptr, nullptr);
        char got = 0;
        if (connection >= 0 && ::read(connection, &got, 1) > 0) ::_exit(3);
        ::close(connection);
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    // If the listener's set-up fails, it exits without writing, and as the parent has closed its
    // own write end, this read returns 0 instead of blocking.
    char byte = 0;
    check(::read(ready[0], &byte, 1) == 1, std::string(c.name) + ": listener did not start");
    ::close(ready[0]);
    const auto run = ostrel::testing::run_on_pty(
        [] {
          auto provider = DaemonOrTtyApproval::from_paths(config::RuntimePaths{},
                                                          ApprovalTimeout::from_seconds(15));
          const ApprovalResponse answer = provider.request_approval(sample_request());
          // The reason is printed to the terminal so that the screen check covers two things at
          // once: the exact wording, and that no prompt was shown beside it.
          const std::string reason = answer.reason.value_or("<none>");
          (void)!::write(STDOUT_FILENO, reason.data(), reason.size());
          return static_cast<int>(answer.kind);
        },
        {});
    check(run.exit_code == static_cast<int>(Kind::Unavailable),
          std::string(c.name) + ": answer " + std::to_string(run.exit_code));
    check(run.screen == c.reason, std::string(c.name) + ": screen " + run.screen);
    // The status query has to reach the same refusal with the same wording as the ask.
    const DaemonStatusReply reply = query_daemon_status("/run/ostrel/daemon.sock");
    check(reply.kind == DaemonStatusReply::Kind::Refused && reply.detail == c.reason,
          std::string(c.name) + ": status " + reply.detail);
    const auto status_text = run_daemon_status_command({}, "/run/ostrel/daemon.sock");
    // The reason appears twice in the status text, once for why the daemon was not asked and once
    // for what happens to asks.
    const std::string expected_text = "Ostrel daemon\ndaemon: not asked (" + std::string(c.reason) +
                                      ")\nsocket: /run/ostrel/daemon.sock\n"
                                      "role: routes approvals; does not add enforcement "
                                      "strength\nasks: denied: " +
                                      std::string(c.reason) + "\n";
    check(status_text && *status_text == expected_text,
          std::string(c.name) + ": status text " + status_text.value_or("(failed)"));
    // Exit status 0 means that no byte arrived before the idle time ran out, 3 that one did, and 2
    // that the set-up failed. Waiting here also ends this listener before the next case rebuilds
    // the directory.
    int status = 0;
    ::waitpid(listener, &status, 0);
    check(WIFEXITED(status) && WEXITSTATUS(status) == 0,
          std::string(c.name) + ": the listener heard from the client");
  }
  return failures;
}

TEST(DaemonClientTest, AnotherUsersDaemonIsRefusedWithTheOwnerFound) {
  const auto failures =
      daemon::testing::run_in_private_mounts({"/run"}, another_users_daemon_is_refused);
  // No value means that the namespace could not be made, so the test is skipped; an empty string
  // means that it ran and every check held.
  if (!failures) GTEST_SKIP() << "needs root and a private mount namespace (unshare -m)";
  EXPECT_EQ(*failures, "");
}

}  // namespace
}  // namespace ostrel::daemon
