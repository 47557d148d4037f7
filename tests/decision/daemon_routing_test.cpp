/*
 * Starts a daemon inside the test process and checks where an approval ask ends up: with a
 * registered desktop channel, at a terminal prompt, with a remembered grant, or with nobody. In
 * the usual path an ask goes in on one connection, the channel reads an ask-notify and replies
 * with the nonce it carried, and the test then compares the asker's answer, the ask-cancel sent to
 * the channel and the stored receipt. A receipt line reads event id, responder, response, number
 * notified. A callback plays the terminal prompt and can run while the test body runs, so the two
 * share state through atomics, mutexes and promises. The fixture tests use no sockets and call
 * submit_channel_answer on a state they fill in themselves.
 */
#include "decision/daemon_routing.hpp"

#include <sys/stat.h>

#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "daemon_harness.hpp"
#include "support/process_runner.hpp"

namespace ostrel::daemon {
namespace {

using approval::ApprovalRequest;
using approval::ApprovalResponse;
using nlohmann::json;
using testing::answer;
using testing::ask;
using testing::Client;
using testing::error;
using testing::next_of_type;
using testing::RunningDaemon;
using namespace std::chrono_literals;

// Copies the ask id and nonce out of the notify, which ties the answer to that one ask; keeping an
// old notify therefore lets a test send a stale answer. A missing field becomes an empty string,
// but notify must be a JSON object, because value() throws on null.
json answer_frame(const json& notify, const std::string& response) {
  return {{"type", "answer"},
          {"v", 1},
          {"ask_id", notify.value("ask_id", "")},
          {"approval_nonce", notify.value("approval_nonce", "")},
          {"response", response}};
}

// Every frame spoils a single field of an ask that is otherwise accepted, so a refusal can be laid
// to that field.
TEST(DaemonRouting, InvalidAsksAreUnavailableWithoutReceipt) {
  RunningDaemon daemon;
  Client channel = daemon.register_channel("desk");
  std::vector<json> frames;
  frames.push_back(ask("evt-block"));
  frames.back()["effective_decision"] = "block";
  frames.push_back(ask("evt-caps"));
  frames.back()["action_type"] = "Shell.Command";
  frames.push_back(ask("evt-prefix"));
  // The bare word without a dotted part is refused, just as the capitals above are.
  frames.back()["action_type"] = "shell";
  frames.push_back(ask("evt-agent"));
  frames.back()["agent"] = 3;
  frames.push_back(ask("evt-noevent"));
  frames.back().erase("event_id");
  Client asker = daemon.connect();
  // The frames share one connection, so this also shows that a refused ask leaves the connection
  // usable for the next one. The answer still echoes the ask id.
  for (const json& frame : frames) {
    asker.send(frame);
    EXPECT_EQ(asker.read_frame(), answer(frame.value("ask_id", ""), "none", "unavailable"))
        << frame;
  }
  // The channel heard nothing: no notify, no status broadcast.
  EXPECT_TRUE(channel.read_frame(200ms).is_null());
  // Contrast with a well-formed ask that nobody can answer: it gets the same answer but does leave
  // a receipt.
  EXPECT_TRUE(daemon.receipts().empty());
}

TEST(DaemonRouting, NobodyToAskAnswersUnavailableAtOnceWithReceipt) {
  // No channel, and the prompt either off or on a terminal the daemon cannot read (a
  // background job): nobody is asked, and the terminal is not counted as notified.
  for (const bool prompt_on : {false, true}) {
    SCOPED_TRACE(prompt_on ? "terminal unusable" : "prompt off");
    std::atomic<int> prompts{0};
    testing::DaemonOptions options;
    options.tty_prompt = prompt_on;
    // Text returned by the probe marks the terminal as unusable and gives the reason.
    options.probe = [] { return std::optional<std::string>("no controlling terminal"); };
    options.prompt = [&prompts](const ApprovalRequest&, approval::ApprovalTimeout,
                                const approval::PromptWatch&) {
      // Approving here makes a wrongly shown prompt visible twice: in the counter and as an
      // "approved" answer.
      ++prompts;
      return ApprovalResponse::approved();
    };
    RunningDaemon daemon(options);
    // With a 60 s deadline, an answer inside the 5 s bound below cannot have come from the
    // deadline running out.
    json frame = ask("evt-alone", 60'000);
    // An ask id is optional: without one the ask is still routed, and the answer carries an empty
    // id.
    frame.erase("ask_id");
    Client asker = daemon.connect();
    const auto started = std::chrono::steady_clock::now();
    asker.send(frame);
    EXPECT_EQ(asker.read_frame(), answer("", "none", "unavailable"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(daemon.receipts(), std::vector<std::string>{"evt-alone none unavailable 0"});
    EXPECT_EQ(prompts.load(), 0);
  }
}

TEST(DaemonRouting, ChannelApprovalSettlesAndWithdraws) {
  RunningDaemon daemon;
  Client channel = daemon.register_channel("desk");
  // This deadline is above the one-hour cap, yet the notify is compared with the whole frame
  // below, so it must show the number as sent and not the capped one.
  json frame = ask("evt-1", 10'000'000);
  // A field the daemon has no use for must still reach the channel.
  frame["extra"] = {{"kept", true}};
  auto asked = daemon.ask_async(frame);

  const json notify = next_of_type(channel, "ask-notify");
  // Building the expectation from the ask itself catches a field that is dropped, altered or
  // added. The nonce is made by the daemon, so it is copied over here and checked by its length
  // afterwards.
  json expected_notify = frame;
  expected_notify["type"] = "ask-notify";
  expected_notify["approval_nonce"] = notify.value("approval_nonce", "");
  EXPECT_EQ(notify, expected_notify);
  EXPECT_EQ(notify["approval_nonce"].get<std::string>().size(), 64u);

  channel.send(answer_frame(notify, "approved"));
  EXPECT_EQ(asked.get(), answer("ask-evt-1", "desk", "approved"));
  // The channel that gave the answer is told to withdraw the ask too.
  EXPECT_EQ(
      next_of_type(channel, "ask-cancel"),
      (json{{"ask_id", "ask-evt-1"}, {"reason", "resolved"}, {"type", "ask-cancel"}, {"v", 1}}));
  // A second answer once the ask is settled finds no ask.
  channel.send(answer_frame(notify, "approved"));
  EXPECT_EQ(next_of_type(channel, "error"), error("unknown-ask"));
  EXPECT_EQ(daemon.receipts(), std::vector<std::string>{"evt-1 desk approved 1"});
}

// The first ask is approved for the repository, the second matches that grant and is settled
// without the channel, and the third differs in its target and so has to be asked again.
TEST(DaemonRouting, RepositoryGrantAnswersLaterMatchingAsksFromMemory) {
  RunningDaemon daemon;
  Client channel = daemon.register_channel("desk");
  auto asked = daemon.ask_async(ask("evt-1"));
  const json notify = next_of_type(channel, "ask-notify");
  channel.send(answer_frame(notify, "approved_for_repo"));
  EXPECT_EQ(asked.get(), answer("ask-evt-1", "desk", "approved_for_repo"));
  EXPECT_EQ(next_of_type(channel, "ask-cancel").value("reason", ""), "resolved");
  // Drain the closing status broadcast.
  EXPECT_EQ(channel.read_frame().value("type", ""), "status");

  Client asker = daemon.connect();
  asker.send(ask("evt-2"));
  // The responder names the daemon's memory instead of "desk", and the word is plain "approved",
  // not the scoped word that created the grant.
  EXPECT_EQ(asker.read_frame(), answer("ask-evt-2", "daemon-scope", "approved"));
  // This silence check relies on the status frame having been drained above; left unread, it would
  // arrive here and look like a notify.
  EXPECT_TRUE(channel.read_frame(200ms).is_null()) << "no notify for a remembered grant";

  // Another target is not covered.
  json other = ask("evt-3", 300);
  // The changed target falls outside the grant, so the ask goes to the channel and, left
  // unanswered, ends at its 300 ms deadline.
  other["target"] = "git push --force";
  auto unmatched = daemon.ask_async(other);
  EXPECT_EQ(next_of_type(channel, "ask-notify").value("event_id", ""), "evt-3");
  EXPECT_EQ(unmatched.get(), answer("ask-evt-3", "deadline", "no_response"));

  // The second receipt counts 0 notified because the grant settled the ask before a channel was
  // told.
  EXPECT_EQ(daemon.receipts(), (std::vector<std::string>{"evt-1 desk approved_for_repo 1",
                                                         "evt-2 daemon-scope approved 0",
                                                         "evt-3 deadline no_response 1"}));
}

TEST(DaemonRouting, DeadlinePassesWithoutAnswer) {
  RunningDaemon daemon;
  Client channel = daemon.register_channel("desk");
  const auto started = std::chrono::steady_clock::now();
  auto asked = daemon.ask_async(ask("evt-late", 300));
  const json notify = next_of_type(channel, "ask-notify");
  EXPECT_EQ(asked.get(), answer("ask-evt-late", "deadline", "no_response"));
  // The clock was read before the ask was sent, so the lower bound holds however long the sending
  // took. It fails if the daemon gives up early.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_EQ(next_of_type(channel, "ask-cancel").value("reason", ""), "deadline");
  // The nonce was right while the ask was open, but the ask is gone by now, so the reply speaks of
  // an unknown ask and not of a stale nonce.
  channel.send(answer_frame(notify, "approved"));
  EXPECT_EQ(next_of_type(channel, "error"), error("unknown-ask"));
}

TEST(DaemonRouting, LastChannelToLeaveNamesTheUnavailableAnswer) {
  RunningDaemon daemon;
  Client first = daemon.register_channel("first");
  Client second = daemon.register_channel("second");
  auto asked = daemon.ask_async(ask("evt-leave", 10'000));
  // Reading both notifies before closing anything makes sure that both channels were asked.
  // Otherwise the first could leave before the ask reached it.
  next_of_type(first, "ask-notify");
  next_of_type(second, "ask-notify");
  first.close();
  EXPECT_EQ(asked.wait_for(300ms), std::future_status::timeout)
      << "one channel left: the ask goes on";
  second.close();
  // The answer carries the name of the channel whose leaving ended the ask, well before the 10 s
  // deadline.
  EXPECT_EQ(asked.get(), answer("ask-evt-leave", "second", "unavailable"));
  // The count stays at 2: it records how many were notified, not how many were still there at the
  // end.
  EXPECT_EQ(daemon.receipts(), std::vector<std::string>{"evt-leave second unavailable 2"});
}

TEST(DaemonRouting, SameEventRoutedTwiceKeepsOneReceiptWithLaterValues) {
  RunningDaemon daemon;
  Client asker = daemon.connect();
  asker.send(ask("evt-twice"));
  // Waiting for this answer settles the first ask before a channel exists, so its outcome is "none
  // unavailable" with 0 notified.
  asker.read_frame();
  Client channel = daemon.register_channel("desk");
  auto asked = daemon.ask_async(ask("evt-twice"));
  channel.send(answer_frame(next_of_type(channel, "ask-notify"), "denied"));
  EXPECT_EQ(asked.get(), answer("ask-evt-twice", "desk", "denied"));
  // The second routing replaces responder, response and count in the one receipt kept for the
  // event id; no second line is added.
  EXPECT_EQ(daemon.receipts(), std::vector<std::string>{"evt-twice desk denied 1"});
}

// Here the channel belongs to root while the ask comes from a process with another user id.
// Directory mode 0711 lets that process pass through without listing, and socket mode 0666 lets it
// connect.
TEST(DaemonRouting, CrossUserAnswerIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to ask as another user";
  if (!std::filesystem::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv is not installed";
  RunningDaemon daemon;
  // Let the other user reach the socket.
  for (const auto& path : {daemon.dir.path(), daemon.socket_path.parent_path()})
    ::chmod(path.c_str(), 0711);
  ::chmod(daemon.socket_path.c_str(), 0666);
  Client channel = daemon.register_channel("desk");

  // The helper has to run on its own thread, because the test must read the notify and try to
  // answer it while the helper is still waiting.
  auto asked = std::async(std::launch::async, [&] {
    return ostrel::testing::run_program("/usr/bin/setpriv",
                                        {"--reuid=65534", "--regid=65534", "--clear-groups",
                                         OSTREL_FAKE_DESKTOP, daemon.socket_path.string()},
                                        {.stdin_data = ask("evt-other", 1'000).dump() + "\n",
                                         .env = {},
                                         .working_directory = "/",
                                         .timeout_seconds = 30});
  });
  const json notify = next_of_type(channel, "ask-notify");
  channel.send(answer_frame(notify, "approved"));
  // The refusal goes to the channel alone and leaves the ask open, which is why the asker later
  // sees its own 1 s deadline pass.
  EXPECT_EQ(next_of_type(channel, "error"), error("cross-user-answer"));
  const auto result = asked.get();
  // Passing false makes a parse failure give a discarded value instead of an exception, so bad
  // output fails the comparison and gets printed.
  EXPECT_EQ(json::parse(result.out, nullptr, false),
            answer("ask-evt-other", "deadline", "no_response"))
      << result.out << result.err;
}

TEST(DaemonRouting, TerminalPromptTimingOutEndsTheAsk) {
  testing::DaemonOptions options;
  options.tty_prompt = true;
  // The prompt gives up at once although the ask has 10 s, so a quick end can be put down to the
  // prompt. Its no_response settles the whole ask, open channel included.
  options.prompt = [](const ApprovalRequest&, approval::ApprovalTimeout,
                      const approval::PromptWatch&) { return ApprovalResponse::no_response(); };
  RunningDaemon daemon(options);
  Client channel = daemon.register_channel("desk");
  auto asked = daemon.ask_async(ask("evt-tty", 10'000));
  next_of_type(channel, "ask-notify");
  EXPECT_EQ(asked.get(), answer("ask-evt-tty", "local-tty", "no_response"));
  EXPECT_EQ(next_of_type(channel, "ask-cancel").value("reason", ""), "deadline");
  // Two were notified: the channel and the terminal.
  EXPECT_EQ(daemon.receipts(), std::vector<std::string>{"evt-tty local-tty no_response 2"});
}

// The daemon has one terminal: concurrent asks prompt one at a time, each within its
// own deadline, and a prompt whose deadline passes while waiting never shows.
TEST(DaemonRouting, TerminalPromptsTakeTurns) {
  // The callback captures these locals by reference, so they are declared before the daemon and
  // outlive it.
  std::atomic<int> showing{0};
  std::atomic<int> most_at_once{0};
  std::mutex shown_mutex;
  std::vector<std::string> shown;
  testing::DaemonOptions options;
  options.tty_prompt = true;
  options.prompt = [&](const ApprovalRequest& request, approval::ApprovalTimeout timeout,
                       const approval::PromptWatch&) {
    const int now_showing = ++showing;
    int seen = most_at_once.load();
    // Raises the recorded maximum without a lock. A failed exchange reloads seen, so the loop ends
    // once another thread has stored a value at least as high. With 2 showing and 1 recorded, it
    // stores 2.
    while (now_showing > seen && !most_at_once.compare_exchange_weak(seen, now_showing)) {
    }
    {
      std::lock_guard lock(shown_mutex);
      shown.push_back(request.event_id);
    }
    // "evt-slow" keeps the terminal for its whole time; the others answer quickly.
    std::this_thread::sleep_for(request.event_id == "evt-slow"
                                    ? std::chrono::milliseconds(timeout.saturating_millis())
                                    : 100ms);
    --showing;
    return request.event_id == "evt-slow" ? ApprovalResponse::no_response()
                                          : ApprovalResponse::approved();
  };
  RunningDaemon daemon(options);

  std::vector<std::future<json>> quick;
  // Three prompts of 100 ms in a row need about 300 ms, so even the last in line gets its turn
  // well within 3 s.
  for (const char* id : {"evt-a", "evt-b", "evt-c"})
    quick.push_back(daemon.ask_async(ask(id, 3'000)));
  for (auto& asked : quick) EXPECT_EQ(asked.get().value("response", ""), "approved");
  EXPECT_EQ(most_at_once.load(), 1);

  auto slow = daemon.ask_async(ask("evt-slow", 1'000));
  // The head start lets "evt-slow" take the terminal first. It holds it for about 1,000 ms, while
  // "evt-starved" runs out about 400 ms after the slow ask began, still in the queue.
  std::this_thread::sleep_for(100ms);
  auto starved = daemon.ask_async(ask("evt-starved", 300));
  // The prompt's time-out and the ask's own deadline end together; either names it.
  EXPECT_EQ(starved.get().value("response", ""), "no_response");
  EXPECT_EQ(slow.get().value("response", ""), "no_response");
  std::lock_guard lock(shown_mutex);
  // The waiting ask must be dropped from the queue, not shown late once the terminal is free.
  EXPECT_EQ(std::count(shown.begin(), shown.end(), "evt-starved"), 0);
  EXPECT_EQ(most_at_once.load(), 1);
}

// An ask answered on the desktop frees the terminal: its prompt gives up, and the next
// ask's prompt shows at once instead of waiting for the first one's deadline.
TEST(DaemonRouting, SettledAskGivesUpTheTerminal) {
  std::mutex shown_mutex;
  std::vector<std::string> shown;
  std::promise<void> first_showing;
  testing::DaemonOptions options;
  options.tty_prompt = true;
  options.prompt = [&](const ApprovalRequest& request, approval::ApprovalTimeout timeout,
                       const approval::PromptWatch& watch) {
    {
      std::lock_guard lock(shown_mutex);
      shown.push_back(request.event_id);
    }
    if (request.event_id == "evt-next") return ApprovalResponse::denied();
    // A promise can be set just once; the early return above keeps the second prompt from reaching
    // this line.
    first_showing.set_value();
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(timeout.saturating_millis());
    while (std::chrono::steady_clock::now() < deadline) {
      // Polling every 5 ms lets the prompt notice soon after the channel's answer has settled the
      // ask.
      if (!watch.still_wanted()) return ApprovalResponse::no_response();
      std::this_thread::sleep_for(5ms);
    }
    return ApprovalResponse::no_response();
  };
  RunningDaemon daemon(options);
  Client channel = daemon.register_channel("desk");

  const auto started = std::chrono::steady_clock::now();
  auto first = daemon.ask_async(ask("evt-first", 20'000));
  const json notify = next_of_type(channel, "ask-notify");
  // Without this wait the answer could arrive before the prompt had taken the terminal, and giving
  // it up would go untested.
  first_showing.get_future().wait();
  channel.send(answer_frame(notify, "approved"));
  EXPECT_EQ(first.get().value("response", ""), "approved");
  auto next = daemon.ask_async(ask("evt-next", 20'000));
  EXPECT_EQ(next.get(), answer("ask-evt-next", "local-tty", "denied"));
  // The bound is half of the first ask's 20 s, so the test fails if the second prompt has to wait
  // for that deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  std::lock_guard lock(shown_mutex);
  EXPECT_EQ(shown, (std::vector<std::string>{"evt-first", "evt-next"}));
}

// An asker that hangs up takes its ask with it: the showing prompt closes saying so, the
// channels are told, and the next ask shows at once with its whole time.
TEST(DaemonRouting, AskerThatHangsUpWithdrawsItsAsk) {
  std::mutex mutex;
  std::vector<std::string> shown;  // "event_id timeout-ms", then the closing line
  std::promise<void> first_showing;
  testing::DaemonOptions options;
  options.tty_prompt = true;
  options.prompt = [&](const ApprovalRequest& request, approval::ApprovalTimeout timeout,
                       const approval::PromptWatch& watch) {
    {
      std::lock_guard lock(mutex);
      // Rounds up to whole seconds so that small delays do not show: 29,995 ms gives (29,995 +
      // 999) / 1000 = 30, and an exact 30,000 ms gives 30 as well.
      shown.push_back(request.event_id + " " + std::to_string((timeout.saturating_millis() + 999) / 1000));
    }
    if (request.event_id == "evt-next") return ApprovalResponse::denied();
    first_showing.set_value();
    // A limit of its own, shorter than the ask's 30 s, so the loop ends even if no closing line
    // ever comes.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      // Empty while the prompt is still wanted; afterwards it holds the line to show the user on
      // closing.
      if (auto closing = watch.closing()) {
        std::lock_guard lock(mutex);
        shown.push_back(*closing);
        return ApprovalResponse::no_response();
      }
      std::this_thread::sleep_for(5ms);
    }
    return ApprovalResponse::no_response();
  };
  RunningDaemon daemon(options);
  Client channel = daemon.register_channel("desk");

  const auto started = std::chrono::steady_clock::now();
  {
    Client asker = daemon.connect();
    asker.send(ask("evt-gone", 30'000));
    EXPECT_EQ(next_of_type(channel, "ask-notify").value("ask_id", ""), "ask-evt-gone");
    // The asker must stay connected until its prompt is up, since leaving this block closes the
    // connection.
    first_showing.get_future().wait();
  }  // the asker hangs up while its prompt shows
  const json cancel = next_of_type(channel, "ask-cancel");
  EXPECT_EQ(cancel.value("ask_id", ""), "ask-evt-gone");
  // A hang-up is reported to channels with the same reason as an answered ask, so they cannot tell
  // the two apart by it.
  EXPECT_EQ(cancel.value("reason", ""), "resolved");
  auto next = daemon.ask_async(ask("evt-next", 20'000));
  EXPECT_EQ(next.get(), answer("ask-evt-next", "local-tty", "denied"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  {
    std::lock_guard lock(mutex);
    // "evt-next 20" shows that the second ask lost none of its time to the withdrawn prompt.
    EXPECT_EQ(shown, (std::vector<std::string>{"evt-gone 30", "withdrawn: the agent stopped waiting",
                                               "evt-next 20"}));
  }
  // Nobody is left to read an answer for "evt-gone", so nothing signals that its receipt is
  // stored; hence the polling, limited to 5 s.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (daemon.receipts().size() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(daemon.receipts(), (std::vector<std::string>{"evt-gone asker unavailable 2",
                                                         "evt-next local-tty denied 2"}));
}

// A second connection asking under an open ask's id takes its place: the first asker is
// answered at once, not at its deadline; its channels are told before they see the new
// ask, whose prompt shows with its whole time and whose own nonce alone answers it.
TEST(DaemonRouting, AskUnderAnOpenIdSettlesTheEarlierAtOnce) {
  std::mutex mutex;
  std::vector<std::string> shown;  // "event_id timeout-s", then the closing line
  std::promise<void> first_showing;
  // Set when the second prompt ends, so the test can wait for the last closing line before it
  // reads the list.
  std::promise<void> second_closed;
  testing::DaemonOptions options;
  options.tty_prompt = true;
  options.prompt = [&](const ApprovalRequest& request, approval::ApprovalTimeout timeout,
                       const approval::PromptWatch& watch) {
    {
      std::lock_guard lock(mutex);
      shown.push_back(request.event_id + " " +
                      std::to_string((timeout.saturating_millis() + 999) / 1000));
    }
    const bool first = request.event_id == "evt-first";
    if (first) first_showing.set_value();
    // Longer than the 20 s asks, so a prompt leaves the loop because it was told to close and not
    // because of this limit.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto closing = watch.closing()) {
        std::lock_guard lock(mutex);
        shown.push_back(*closing);
        // Leaves the loop instead of returning, so that second_closed is still set on the way out.
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    if (!first) second_closed.set_value();
    return ApprovalResponse::no_response();
  };
  RunningDaemon daemon(options);
  Client channel = daemon.register_channel("desk");
  json first_ask = ask("evt-first", 20'000);
  json second_ask = ask("evt-second", 20'000);
  // Same ask id but different event ids: the daemon sees a clash, while the test can still tell
  // the two apart in prompts and receipts.
  first_ask["ask_id"] = second_ask["ask_id"] = "ask-shared";

  Client first = daemon.connect();
  first.send(first_ask);
  const json first_notify = next_of_type(channel, "ask-notify");
  first_showing.get_future().wait();
  const auto replaced = std::chrono::steady_clock::now();
  Client second = daemon.connect();
  second.send(second_ask);
  // The replaced asker gets "none" as responder, since no channel or prompt decided its ask.
  EXPECT_EQ(first.read_frame(), answer("ask-shared", "none", "unavailable"));
  EXPECT_LT(std::chrono::steady_clock::now() - replaced, 5s);

  // Frames are read one by one because their order is what is being tested: the cancel for the old
  // ask must come before the notify for the new one, or a channel could withdraw the wrong ask. A
  // null read ends the loop, and the size check then fails.
  std::vector<json> seen;  // what the channel is told, status broadcasts left out
  while (seen.size() < 2) {
    json frame = channel.read_frame();
    if (frame.is_null()) break;
    if (frame.value("type", "") != "status") seen.push_back(std::move(frame));
  }
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], (json{{"ask_id", "ask-shared"}, {"reason", "resolved"},
                           {"type", "ask-cancel"}, {"v", 1}}));
  EXPECT_EQ(seen[1].value("event_id", ""), "evt-second");
  EXPECT_NE(seen[1].value("approval_nonce", ""), first_notify.value("approval_nonce", ""));

  // The id does match an open ask, the new one, so the nonce is what stops this answer; otherwise
  // an approval meant for "evt-first" would settle "evt-second".
  channel.send(answer_frame(first_notify, "approved"));
  EXPECT_EQ(next_of_type(channel, "error"), error("invalid-or-stale-approval-nonce"));
  channel.send(answer_frame(seen[1], "denied"));
  EXPECT_EQ(second.read_frame(), answer("ask-shared", "desk", "denied"));

  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (daemon.receipts().size() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(daemon.receipts(), (std::vector<std::string>{"evt-first none unavailable 2",
                                                         "evt-second desk denied 2"}));
  // The second asker can have its answer before its prompt has closed. Reading the list without
  // this wait could miss the final line.
  ASSERT_EQ(second_closed.get_future().wait_for(10s), std::future_status::ready);
  std::lock_guard lock(mutex);
  EXPECT_EQ(shown, (std::vector<std::string>{"evt-first 20", "withdrawn: another ask took its place",
                                             "evt-second 20",
                                             "answered elsewhere: this prompt is closed"}));
}

// The channel-answer checks, in order, on a hand-built state.
class ChannelAnswerTest : public ::testing::Test {
 protected:
  // User id 1000 and process id 42, the same pair that SetUp stores for channel 7, so the identity
  // check passes unless a test changes one side.
  static constexpr PeerIdentity kChannelPeer{1000, 42};

  // Registers channel 7 and one open ask, "a1", addressed to it. The asker has user id 1000 like
  // the channel, so an unchanged answer gets through every check.
  void SetUp() override {
    auto state = shared_->state.lock();
    ASSERT_TRUE(state);
    (*state)->channels.emplace(7, RegisteredChannel{"desk", 1000, 42, UniqueFd()});
    request_.event_id = "evt";
    request_.agent = "codex";
    request_.session_id = "sess";
    request_.workspace = "/repo";
    request_.target = "make";
    request_.policy_rule_ids = {"ask-make"};
    request_.reason = "r";
    (*state)->pending_asks.emplace(
        "a1",
        PendingAsk{sender_, {7}, request_, std::string(64, 'a'), Clock::now() + 60s, {1000, 9}});
  }

  // The default nonce equals the one stored with the pending ask; pass another to test a mismatch.
  json frame(std::string response, std::string nonce = std::string(64, 'a')) const {
    return {{"type", "answer"},
            {"v", 1},
            {"ask_id", "a1"},
            {"approval_nonce", nonce},
            {"response", response}};
  }

  SharedDaemon shared_ =
      make_shared_daemon("/nonexistent/audit.sqlite3", false, DaemonMode::local_development());
  std::pair<AskSender, AskReceiver> queue_ = make_ask_queue();
  // A reference into queue_. What is sent through it can be read from queue_.second.
  AskSender& sender_ = queue_.first;
  ApprovalRequest request_;
};

// A row spoils one thing in an otherwise good answer, so the reason returned names the check that
// stopped it. "no_response" and "unavailable" are outcomes the daemon itself reports, and a
// channel may not submit them.
TEST_F(ChannelAnswerTest, ChecksInOrder) {
  json no_ask_id = frame("approved");
  no_ask_id.erase("ask_id");
  json no_nonce = frame("approved");
  no_nonce.erase("approval_nonce");
  json other_ask = frame("approved");
  other_ask["ask_id"] = "a2";
  json number_response = frame("approved");
  number_response["response"] = 1;
  const std::vector<std::tuple<std::string, json, std::uint64_t, PeerIdentity, std::string>> cases =
      {
          {"missing ask id", no_ask_id, 7, kChannelPeer, "missing-ask-id"},
          {"response not text", number_response, 7, kChannelPeer, "invalid-response"},
          {"no_response", frame("no_response"), 7, kChannelPeer, "invalid-response"},
          {"unavailable", frame("unavailable"), 7, kChannelPeer, "invalid-response"},
          {"unknown channel", frame("approved"), 8, kChannelPeer, "approval-capability-required"},
          {"pid changed", frame("approved"), 7, {1000, 43}, "peer-identity-changed"},
          {"unknown ask", other_ask, 7, kChannelPeer, "unknown-ask"},
          {"missing nonce", no_nonce, 7, kChannelPeer, "missing-approval-nonce"},
          {"wrong nonce", frame("approved", std::string(64, 'b')), 7, kChannelPeer,
           "invalid-or-stale-approval-nonce"},
      };
  for (const auto& [name, input, channel, peer, reason] : cases) {
    EXPECT_EQ(submit_channel_answer(*shared_, input, channel, peer), error(reason)) << name;
  }
  {
    // Channel and peer both become user 2000, process 42. They agree with each other, so the
    // identity check passes and the mismatch with the asker's user id 1000 is what remains. The
    // block releases the lock before the call that needs the state.
    auto state = shared_->state.lock();
    (*state)->channels.at(7).uid = 2000;
    (*state)->channels.at(7).pid = 42;
  }
  EXPECT_EQ(submit_channel_answer(*shared_, frame("approved"), 7, {2000, 42}),
            error("cross-user-answer"));
}

TEST_F(ChannelAnswerTest, AcceptedAnswerTakesTheNonce) {
  // An empty result means there is no error frame to send back; the decision itself travels to the
  // asker through the queue.
  EXPECT_EQ(submit_channel_answer(*shared_, frame("approved_for_session"), 7, kChannelPeer),
            std::nullopt);
  auto received = queue_.second.receive_until(Clock::now() + 1s);
  ASSERT_EQ(received.status, AskReceiver::Status::Message);
  EXPECT_EQ(received.message.responder, "desk");
  // This has to be fatal, because the next line dereferences the grant.
  ASSERT_EQ(received.message.response.kind, ApprovalResponse::Kind::Scoped);
  EXPECT_EQ(received.message.response.grant->session_id, std::optional<std::string>("sess"));
  // The nonce is used up.
  EXPECT_EQ(submit_channel_answer(*shared_, frame("denied"), 7, kChannelPeer),
            error("invalid-or-stale-approval-nonce"));
}

TEST_F(ChannelAnswerTest, StaleDeadlineAndUnusableGrantAndLock) {
  {
    // The nonce is correct here. Moving the deadline 1 ms into the past is enough to make it count
    // as stale, with the same reason as a wrong one.
    auto state = shared_->state.lock();
    (*state)->pending_asks.at("a1").deadline = Clock::now() - 1ms;
  }
  EXPECT_EQ(submit_channel_answer(*shared_, frame("approved"), 7, kChannelPeer),
            error("invalid-or-stale-approval-nonce"));
  {
    auto state = shared_->state.lock();
    auto& pending = (*state)->pending_asks.at("a1");
    // Restores a valid deadline so that the next refusal can come from the grant alone.
    pending.deadline = Clock::now() + 60s;
    pending.request.policy_rule_ids.clear();  // no grant can be built without rule ids
  }
  EXPECT_EQ(submit_channel_answer(*shared_, frame("approved_for_repo"), 7, kChannelPeer),
            error("invalid-scoped-approval"));
  try {
    auto state = shared_->state.lock();
    // Throwing while the lock is held marks the state as unusable, and later lock attempts fail,
    // which the caller sees as "daemon-unavailable". This step comes last because the state cannot
    // be used after it.
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(submit_channel_answer(*shared_, frame("approved"), 7, kChannelPeer),
            error("daemon-unavailable"));
}

TEST(DaemonRouting, SubmittedResponseWords) {
  ApprovalRequest request;
  request.event_id = "e";
  request.agent = "codex";
  request.session_id = "sess";
  request.workspace = "/repo";
  request.target = "make";
  request.policy_rule_ids = {"ask-make"};
  request.reason = "r";
  EXPECT_EQ(submitted_response("approved", request), ApprovalResponse::approved());
  EXPECT_EQ(submitted_response("denied", request), ApprovalResponse::denied());
  // The words are matched with case, so a capital letter makes the response invalid.
  EXPECT_EQ(submitted_response("Approved", request),
            tl::unexpected(std::string_view("invalid-response")));

  // The clock may tick while the grant is built, so the expiry is held between readings taken
  // before and after. If it goes from 100 to 101, either value plus the lifetime is right.
  const std::uint64_t before = approval::current_epoch_secs();
  const auto repo = submitted_response("approved_for_repo", request);
  ASSERT_TRUE(repo);
  EXPECT_EQ(answer_word(*repo), "approved_for_repo");
  // A repository grant names no session, whereas the session grant below is tied to the session of
  // its request.
  EXPECT_EQ(repo->grant->session_id, std::nullopt);
  EXPECT_GE(repo->grant->scope.expires_at, before + kRepositoryGrantLifetimeSecs);
  EXPECT_LE(repo->grant->scope.expires_at,
            approval::current_epoch_secs() + kRepositoryGrantLifetimeSecs);

  const auto session = submitted_response("approved_for_session", request);
  ASSERT_TRUE(session);
  EXPECT_EQ(answer_word(*session), "approved_for_session");
  EXPECT_EQ(session->grant->session_id, std::optional<std::string>("sess"));
}

TEST(DaemonRouting, DeadlineIsCappedAndNonUnsignedMeansDefault) {
  // Observed through the nonce deadline stored in the pending ask.
  struct Case {
    // Kept as JSON so that a case can hold a fraction, a negative number or text exactly as an
    // asker might send it.
    json deadline;
    std::chrono::milliseconds expected;
  };
  // 10,000,000 ms is cut to the cap of 3,600,000, and 2,000 is used as given. 5000.0, -5 and "5"
  // are not unsigned integers and fall back to 60,000, even though 5000.0 has a whole value.
  const std::vector<Case> cases = {{10'000'000, 3'600'000ms},
                                   {5000.0, 60'000ms},
                                   {-5, 60'000ms},
                                   {"5", 60'000ms},
                                   {2'000, 2'000ms}};
  for (const Case& c : cases) {
    RunningDaemon daemon;
    Client channel = daemon.register_channel("desk");
    json frame = ask("evt-d");
    frame["deadline_ms"] = c.deadline;
    auto asked = daemon.ask_async(frame);
    const json notify = next_of_type(channel, "ask-notify");
    EXPECT_EQ(notify["deadline_ms"], c.deadline) << "the notify carries the value as received";
    {
      // The notify has been read, so the ask is already pending and at() finds it. The lock is
      // dropped at the end of the block, before the answer is sent.
      auto state = daemon.shared->state.lock();
      ASSERT_TRUE(state);
      const auto left = (*state)->pending_asks.at("ask-evt-d").deadline - Clock::now();
      EXPECT_LE(left, c.expected) << c.deadline;
      // Allows up to a second for the time already spent: for 2,000 ms, what is left must be above
      // 1,000 and at most 2,000.
      EXPECT_GT(left, c.expected - 1s) << c.deadline;
    }
    // Settles the ask now; otherwise the first case would stay open for an hour.
    channel.send(answer_frame(notify, "denied"));
    EXPECT_EQ(asked.get().value("response", ""), "denied");
  }
}

TEST(DaemonRouting, ReceiptIsSilentWhenTheDatabaseCannotBeOpened) {
  ostrel::testing::TempDir dir;
  // A regular file in place of a directory makes the path impossible to open whatever the user's
  // rights, so this works for root too, where permission bits would not.
  dir.write("blocker", "a file where a directory should be");
  // Must return normally: an exception escaping from here would fail the test.
  write_routing_receipt(dir / "blocker" / "audit.sqlite3", "e", "none",
                        ApprovalResponse::unavailable(), 0, 1ms);
  EXPECT_FALSE(std::filesystem::exists(dir / "blocker" / "audit.sqlite3"));
}

}  // namespace
}  // namespace ostrel::daemon
