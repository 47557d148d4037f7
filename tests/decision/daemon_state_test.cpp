/*
 * Exercises the daemon's shared building blocks one at a time: nonces, action-name parsing, the
 * terminal-prompt switch, the queue that carries an approval answer, a lock that a failing holder
 * leaves unusable, and the status broadcast. Files, environment variables and sockets are real
 * ones. The queue and lock tests depend on the order of their steps, because each step changes
 * which senders or holders the next one finds.
 */
#include "decision/daemon_state.hpp"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace ostrel::daemon {
namespace {

using approval::ApprovalResponse;
using namespace std::chrono_literals;

TEST(DaemonState, RandomNonceNeedsThirtyTwoBytes) {
  ostrel::testing::TempDir dir;
  EXPECT_EQ(random_nonce_from(dir / "missing"), std::nullopt);
  EXPECT_EQ(random_nonce_from(dir.write("short", std::string(31, 'x'))), std::nullopt);
  // Each byte becomes two lowercase digits with its leading zero kept: 4 bytes give "0001abff" and
  // 28 bytes of 0x10 add 56 more, 64 in total.
  std::string expected = "0001abff";
  for (int i = 0; i < 28; ++i) expected += "10";
  // The explicit length 4 matters: the literal begins with a zero byte, where a plain conversion
  // to a string would stop.
  EXPECT_EQ(random_nonce_from(
                dir.write("exact", std::string("\x00\x01\xab\xff", 4) + std::string(28, '\x10'))),
            expected);
  const auto nonce = random_nonce();
  ASSERT_TRUE(nonce);
  EXPECT_EQ(nonce->size(), 64u);
  EXPECT_EQ(nonce->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(random_nonce(), nonce);
}

TEST(DaemonState, ParseActionTypeIsExact) {
  EXPECT_EQ(parse_action_type("mcp.tool_call"), event::ActionType::McpToolCall);
  EXPECT_EQ(parse_action_type("network.request"), event::ActionType::NetworkRequest);
  EXPECT_EQ(parse_action_type("Shell.Command"), std::nullopt);
  EXPECT_EQ(parse_action_type("shell"), std::nullopt);
  EXPECT_EQ(parse_action_type("shell.command "), std::nullopt);
}

TEST(DaemonState, TtyPromptFollowsPresenceOfTheVariable) {
  {
    ostrel::testing::ScopedEnv unset(kNoTtyPromptVariable, std::nullopt);
    EXPECT_TRUE(tty_prompt_from_env());
  }
  ostrel::testing::ScopedEnv empty(kNoTtyPromptVariable, "");
  EXPECT_FALSE(tty_prompt_from_env());
}

TEST(DaemonState, AskQueueDeliversTimesOutAndDisconnects) {
  auto [sender, receiver] = make_ask_queue();
  // This copy keeps the queue connected after the first sender is released; the receiver may
  // report a disconnect only once no sender is left.
  AskSender second = sender;
  EXPECT_TRUE(sender.send({ApprovalResponse::denied(), "desk"}));
  auto got = receiver.receive_until(Clock::now() + 1s);
  ASSERT_EQ(got.status, AskReceiver::Status::Message);
  EXPECT_EQ(got.message.responder, "desk");
  EXPECT_EQ(got.message.response, ApprovalResponse::denied());

  EXPECT_EQ(receiver.receive_until(Clock::now() + 20ms).status, AskReceiver::Status::TimedOut);
  sender.release();
  EXPECT_EQ(receiver.receive_until(Clock::now() + 20ms).status, AskReceiver::Status::TimedOut)
      << "a copy still sends";
  {
    // Moving puts the last live sender into a scope that ends at once. The moved-from object
    // outlives it and must not count as a sender.
    AskSender moved = std::move(second);
    EXPECT_TRUE(moved.receiver_alive());
  }
  // The deadline is 10 s but the wait must end within 1 s, so the disconnect itself has to wake
  // the receiver.
  const auto started = Clock::now();
  EXPECT_EQ(receiver.receive_until(Clock::now() + 10s).status, AskReceiver::Status::Disconnected);
  EXPECT_LT(Clock::now() - started, 1s);
}

TEST(DaemonState, SendAfterTheReceiverIsGoneIsDropped) {
  std::optional<AskSender> sender;
  {
    auto queue = make_ask_queue();
    sender = queue.first;
  }
  EXPECT_FALSE(sender->receiver_alive());
  EXPECT_FALSE(sender->send({ApprovalResponse::approved(), "local-tty"}));
}

TEST(DaemonState, LockBecomesUnusableWhenAHolderFails) {
  PoisonableLock<int> lock(1);
  {
    auto value = lock.lock();
    ASSERT_TRUE(value);
    **value = 2;
  }
  EXPECT_TRUE(lock.lock()) << "a normal release keeps the lock usable";
  try {
    // The guard is destroyed while the exception unwinds, which is what sets this release apart
    // from the normal one above.
    auto value = lock.lock();
    **value = 3;
    throw std::runtime_error("holder failed half-way");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(lock.lock());
  EXPECT_FALSE(lock.lock()) << "and stays so";

  PoisonableLock<int> marked(0);
  marked.lock()->mark_unusable();
  EXPECT_FALSE(marked.lock());
}

TEST(DaemonState, BroadcastWritesStatusToEveryChannel) {
  int pair_a[2];
  int pair_b[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair_a), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair_b), 0);
  // The test owns one end of each pair and the registered channel takes the other, so no
  // descriptor is closed twice.
  UniqueFd peer_a(pair_a[1]);
  UniqueFd peer_b(pair_b[1]);
  const SharedDaemon shared = make_shared_daemon("/unused", false, DaemonMode::local_development());
  {
    auto state = shared->state.lock();
    (*state)->channels.emplace(1, RegisteredChannel{"a", 0, 0, UniqueFd(pair_a[0])});
    (*state)->channels.emplace(2, RegisteredChannel{"b", 0, 0, UniqueFd(pair_b[0])});
  }
  broadcast_status(*shared);
  for (const int fd : {peer_a.get(), peer_b.get()}) {
    char buffer[512] = {};
    const ssize_t got = ::recv(fd, buffer, sizeof buffer - 1, 0);
    ASSERT_GT(got, 0);
    const std::string line(buffer, static_cast<std::size_t>(got));
    ASSERT_EQ(line.back(), '\n');
    const auto frame = nlohmann::json::parse(line);
    EXPECT_EQ(frame["registered_channels"], 2);
    EXPECT_EQ(frame["mode"], "local_development");
    // Compact, keys in ascending order.
    EXPECT_EQ(line.substr(0, 28), R"({"mode":"local_development",)");
  }
}

}  // namespace
}  // namespace ostrel::daemon
