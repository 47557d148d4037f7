#include "mcp/server_relay.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "mcp/frame_json.hpp"
#include "mcp/pin_store.hpp"
#include "mcp_fixture.hpp"
#include "model/fs.hpp"

namespace ostrel::mcp_proxy {
namespace {

using ostrel::testing::TempDir;

class ServerRelay : public ::testing::Test {
 protected:
  TempDir home;
  config::RuntimePaths paths = testing::scratch_paths(home);
  ProxyBookkeeping bookkeeping{PinResolution{std::string(64, 'a'), {}, std::nullopt, true, true}};
  RelayContext context{paths, "fs", testing::fixed_session(), *open_audit_store(paths)};

  // Relays `server_output` to a pipe and returns what the client received.
  std::string relay(const std::string& server_output) {
    int server[2], client[2];
    EXPECT_EQ(::pipe2(server, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(client, O_CLOEXEC), 0);
    std::thread feeder([&] {
      (void)fs::write_all(server[1], server_output);
      ::close(server[1]);
    });
    std::string received;
    std::thread reader([&] { received = fs::read_all(client[0]).value_or(""); });
    ClientOutput output(client[1]);
    EXPECT_EQ(relay_server_frames(server[0], bookkeeping, context, output),
              RelayEnd::ServerOutputEnded);
    ::close(client[1]);
    feeder.join();
    reader.join();
    ::close(server[0]);
    ::close(client[0]);
    return received;
  }

  // A forwarded call awaiting its answer, stored as the gate would have stored it.
  std::string pending_call(const std::string& key, const std::string& tool) {
    event::CanonicalEvent ev =
        base_tool_event(context.session, "fs", tool, std::string(64, 'a'), std::nullopt);
    ev.policy_decision = event::PolicyDecision::Log;
    ev.outcome = event::Outcome::Unknown;
    record_event(&*context.audit, ev);
    bookkeeping.pending_requests[key] = ev.event_id;
    return ev.event_id;
  }
  std::optional<event::Outcome> outcome(const std::string& event_id) {
    return context.audit->get_event(event_id)->value().event.outcome;
  }
  std::vector<audit::AuditRecord> events_with_target(const std::string& target) {
    std::vector<audit::AuditRecord> found;
    auto all = context.audit->export_events();
    if (!all) return found;
    for (auto& record : all.value()) {
      if (record.event.target == target) found.push_back(record);
    }
    return found;
  }
};

TEST_F(ServerRelay, AnswersSetTheOutcomeOfTheirCall) {
  const struct {
    const char* answer;
    event::Outcome outcome;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":1,"message":"x"}})", event::Outcome::Failed},
      {R"({"jsonrpc":"2.0","id":1,"error":null,"result":{}})", event::Outcome::Failed},
      {R"({"jsonrpc":"2.0","id":1,"result":{"content":[],"isError":true}})",
       event::Outcome::Failed},
      {R"({"jsonrpc":"2.0","id":1,"result":{"content":[],"isError":false}})",
       event::Outcome::Executed},
      {R"({"jsonrpc":"2.0","id":1,"result":{"content":[]}})", event::Outcome::Executed},
      {R"({"jsonrpc":"2.0","id":1,"result":{"isError":"true"}})", event::Outcome::Executed},
  };
  for (const auto& c : cases) {
    const std::string id = pending_call("1", "read");
    EXPECT_EQ(relay(std::string(c.answer) + "\n"), std::string(c.answer) + "\n");
    EXPECT_EQ(outcome(id), c.outcome) << c.answer;
    EXPECT_TRUE(bookkeeping.pending_requests.empty());
  }
}

TEST_F(ServerRelay, ServerRequestsAndUnknownIdsAreNoAnswers) {
  const std::string id = pending_call("5", "read");
  const std::string frames = R"({"jsonrpc":"2.0","id":5,"method":"roots/list"})"
                             "\n"
                             R"({"jsonrpc":"2.0","id":"5","result":{}})"
                             "\n"
                             R"({"jsonrpc":"2.0","id":null,"result":{}})"
                             "\n";
  EXPECT_EQ(relay(frames), frames);
  EXPECT_EQ(outcome(id), event::Outcome::Unknown);
  EXPECT_EQ(bookkeeping.pending_requests.count("5"), 1u);
}

TEST_F(ServerRelay, FirstListingIsTrustedAndLaterChangesAreDrift) {
  ServersFile pins;
  pins.servers["fs"] = ServerPin{std::string(64, 'a'), std::nullopt, {}, true, 1, 1};
  save_servers_file(paths, pins);
  const std::string two_tools =
      R"({"jsonrpc":"2.0","id":1,"result":{"tools":[{"name":"write"},{"name":"read"}]}})"
      "\n";
  const std::string three_tools =
      R"({"jsonrpc":"2.0","id":1,"result":{"tools":[{"name":"write"},{"name":"read"},{"name":"rm"}]}})"
      "\n";
  const ToolManifest first =
      tool_manifest_hash(*parse_frame(R"([{"name":"write"},{"name":"read"}])"));

  bookkeeping.pending_requests["1"] = std::nullopt;
  EXPECT_EQ(relay(two_tools), two_tools);
  EXPECT_EQ(bookkeeping.trusted_manifest_hash, first.hash);
  EXPECT_EQ(bookkeeping.trusted_tool_names, (std::vector<std::string>{"read", "write"}));
  const ServerPin pin = load_servers_file(paths).servers.at("fs");
  EXPECT_EQ(pin.manifest_hash, first.hash);
  EXPECT_EQ(pin.manifest_tool_names, (std::vector<std::string>{"read", "write"}));
  auto recorded = events_with_target("mcp-manifest:fs");
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].event.decision_reason,
            "first tools/list manifest recorded for `fs` (2 tools)");
  EXPECT_EQ(recorded[0].event.user_decision, std::nullopt);
  EXPECT_EQ(recorded[0].event.outcome, event::Outcome::Executed);

  bookkeeping.pending_requests["1"] = std::nullopt;
  relay(two_tools);
  EXPECT_TRUE(bookkeeping.manifest_trusted);
  EXPECT_FALSE(bookkeeping.pending_drift);
  EXPECT_EQ(events_with_target("mcp-manifest:fs").size(), 1u);

  bookkeeping.pending_requests["1"] = std::nullopt;
  relay(three_tools);
  EXPECT_FALSE(bookkeeping.manifest_trusted);
  ASSERT_TRUE(bookkeeping.pending_drift);
  EXPECT_EQ(bookkeeping.pending_drift->tool_names,
            (std::vector<std::string>{"read", "rm", "write"}));
  EXPECT_EQ(bookkeeping.trusted_manifest_hash, first.hash);
  EXPECT_EQ(load_servers_file(paths).servers.at("fs").manifest_hash, first.hash);

  // A listing that answers no tools/list request is not fingerprinted.
  bookkeeping.pending_drift.reset();
  relay(three_tools);
  EXPECT_FALSE(bookkeeping.pending_drift);
}

TEST_F(ServerRelay, OversizedFramesAreDroppedAndMalformedOnesReportedOnce) {
  const std::string huge =
      "{\"jsonrpc\":\"2.0\",\"method\":\"x\",\"params\":\"" + std::string(300'000, 'a') + "\"}\n";
  EXPECT_EQ(relay(huge + "not json\n\n[1]\n{\"id\":2}\n" + huge), "not json\n\n[1]\n{\"id\":2}\n");
  EXPECT_EQ(events_with_target("server=fs malformed_server_frame").size(), 1u);
  EXPECT_TRUE(bookkeeping.malformed_frame_reported);
}

TEST(ProxyExitFor, StatusTargetAndHealthFollowTheServersEnd) {
  using process::ExitStatus;
  using process::ProcessError;
  const struct {
    tl::expected<ExitStatus, ProcessError> waited;
    ProxyExit exit;
  } cases[] = {
      {ExitStatus{0, std::nullopt}, {0, "server=fs exit=0", event::HealthState::Healthy}},
      {ExitStatus{3, std::nullopt}, {3, "server=fs exit=3", event::HealthState::Degraded}},
      {ExitStatus{std::nullopt, 9}, {137, "server=fs signal=9", event::HealthState::Degraded}},
      {tl::unexpected(ProcessError{10}), {1, "server=fs exit=1", event::HealthState::Degraded}},
  };
  for (const auto& c : cases) EXPECT_EQ(proxy_exit_for(c.waited, "fs"), c.exit);
}

}  // namespace
}  // namespace ostrel::mcp_proxy
