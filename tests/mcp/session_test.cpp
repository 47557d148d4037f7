/*
 * Checks how a server's launch command is compared with its stored pin, when the user is asked
 * about it, and what the answer leaves in the servers file and the audit store. A scripted
 * provider plays the user: each test queues answers in it, resolves the pin, then reads the
 * questions, pins and events back. Further tests fix the exact values of the proxy's own events,
 * what happens when an event cannot be stored, and how a session names its process and workspace.
 */
#include "mcp/session.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "mcp/pin_store.hpp"
#include "mcp_fixture.hpp"
#include "support/raw_database.hpp"

namespace ostrel::mcp_proxy {
namespace {

using approval::ApprovalResponse;
using event::CanonicalEvent;
using ostrel::testing::TempDir;
using testing::ScriptedProvider;
namespace stdfs = std::filesystem;

const std::vector<std::string> kCommand = {"/nonexistent/server", "--root", "/srv"};
// Differs from the first command only in its last argument, so the tests notice if the identity
// hash stops covering arguments. Neither program exists; resolving a pin does not need to start
// it.
const std::vector<std::string> kChangedCommand = {"/nonexistent/server", "--root", "/"};
constexpr const char* kNewQuestion =
    "pin MCP server `fs` to its current launch command to allow tool calls?";
constexpr const char* kChangedQuestion =
    "MCP server `fs` launch command changed since it was last pinned (possible rug-pull or "
    "upgrade); re-pin it to allow tool calls?";

// Declaration order matters: paths is derived from home and the store is opened from paths. The
// provider starts with an empty script, so a test that expects a question must queue its answer
// first.
class PinCheck : public ::testing::Test {
 protected:
  TempDir home;
  config::RuntimePaths paths = testing::scratch_paths(home);
  SessionIdentity session = testing::fixed_session();
  audit::AuditStore store = *open_audit_store(paths);
  ScriptedProvider provider;

  PinResolution resolve(const std::vector<std::string>& command) {
    return resolve_server_pin(paths, "fs", command, provider, &store, session);
  }
  std::vector<audit::AuditRecord> events() { return *store.export_events(); }
  // at() throws when there is no pin for `fs`, so a missing pin fails the test instead of reading
  // as an empty one.
  ServerPin stored_pin() { return load_servers_file(paths).servers.at("fs"); }
  void store_pin(ServerPin pin) {
    ServersFile file;
    file.servers["fs"] = std::move(pin);
    save_servers_file(paths, file);
  }
};

TEST_F(PinCheck, NewServerApprovedIsPinnedWithoutManifestAndRecorded) {
  provider.script = {ApprovalResponse::approved()};
  // Taken before resolving, so the pin's first-seen time can be checked from below without knowing
  // the exact second.
  const std::uint64_t before = epoch_secs();
  const PinResolution resolution = resolve(kCommand);
  const std::string hash = command_identity_hash(kCommand);
  // A new pin starts with no manifest hash but counts as trusted; the server's tools are not known
  // at this point.
  EXPECT_EQ(resolution, (PinResolution{hash, {}, std::nullopt, true, true}));

  const ServerPin pin = stored_pin();
  EXPECT_EQ(pin.command_hash, hash);
  EXPECT_EQ(pin.manifest_hash, std::nullopt);
  EXPECT_TRUE(pin.manifest_tool_names.empty());
  EXPECT_TRUE(pin.manifest_trusted);
  EXPECT_GE(pin.first_seen_epoch_secs, before);
  EXPECT_EQ(pin.last_confirmed_epoch_secs, pin.first_seen_epoch_secs);

  ASSERT_EQ(provider.asked.size(), 1u);
  const approval::ApprovalRequest& asked = provider.asked[0];
  // Only the prefix is compared, because the rest of the id differs from run to run.
  EXPECT_TRUE(asked.event_id.starts_with("mcp_proxy:mcp_proxy-1-2:pin:")) << asked.event_id;
  EXPECT_EQ(asked.agent, "mcp_client");
  EXPECT_EQ(asked.session_id, "mcp_proxy-1-2");
  EXPECT_EQ(asked.workspace, "/work/project");
  EXPECT_EQ(asked.action_type, event::ActionType::ConfigChange);
  EXPECT_EQ(asked.target, "mcp-pin:fs");
  EXPECT_EQ(asked.effective_decision, event::PolicyDecision::Ask);
  // The question comes from the pin check and not from a policy rule, so no rule ids go with it.
  EXPECT_TRUE(asked.policy_rule_ids.empty());
  EXPECT_EQ(asked.reason, kNewQuestion);

  const auto recorded = events();
  ASSERT_EQ(recorded.size(), 1u);
  const CanonicalEvent& ev = recorded[0].event;
  EXPECT_TRUE(ev.event_id.starts_with("mcp_proxy:mcp_proxy-1-2:config:")) << ev.event_id;
  EXPECT_EQ(ev.action_type, event::ActionType::ConfigChange);
  EXPECT_EQ(ev.integration, "mcp_proxy");
  EXPECT_EQ(ev.target, "mcp-pin:fs");
  // The event stores the question followed by the decision, so the audit log shows what the user
  // was answering.
  EXPECT_EQ(ev.decision_reason, std::string(kNewQuestion) + " decision: approved");
  EXPECT_EQ(ev.policy_decision, event::PolicyDecision::Log);
  EXPECT_EQ(ev.user_decision, event::UserDecision::Approved);
  EXPECT_EQ(ev.outcome, event::Outcome::Executed);
  EXPECT_EQ(ev.coverage_level, event::CoverageLevel::Observe);
  EXPECT_EQ(ev.health_state, event::HealthState::Healthy);
}

TEST_F(PinCheck, SameCommandIsConfirmedWithoutAQuestion) {
  ServerPin pin;
  pin.command_hash = command_identity_hash(kCommand);
  pin.manifest_hash = "m";
  pin.manifest_tool_names = {"read"};
  // Confirming the command must not restore trust in the manifest: the false has to come back both
  // in the resolution and in the stored pin.
  pin.manifest_trusted = false;
  pin.first_seen_epoch_secs = 5;
  pin.last_confirmed_epoch_secs = 6;
  store_pin(pin);

  const PinResolution resolution = resolve(kCommand);
  EXPECT_EQ(resolution, (PinResolution{pin.command_hash, {"read"}, std::string("m"), true, false}));
  EXPECT_TRUE(provider.asked.empty());
  EXPECT_TRUE(events().empty());
  ServerPin confirmed = stored_pin();
  EXPECT_GE(confirmed.last_confirmed_epoch_secs, epoch_secs() - 5);
  // The confirmation time is the one field allowed to change. Setting it back to 6 lets the
  // comparison below cover all the others at once.
  confirmed.last_confirmed_epoch_secs = 6;
  EXPECT_EQ(confirmed, pin);
}

TEST_F(PinCheck, ChangedCommandAsksToRepin) {
  ServerPin old_pin;
  old_pin.command_hash = command_identity_hash(kCommand);
  old_pin.manifest_hash = "m";
  old_pin.manifest_tool_names = {"read"};
  old_pin.first_seen_epoch_secs = 5;
  old_pin.last_confirmed_epoch_secs = 6;

  // Refused (or unanswered): the old pin stays and the session runs unpinned.
  for (const ApprovalResponse& refusal :
       {ApprovalResponse::denied(), ApprovalResponse::no_response(),
        ApprovalResponse::unavailable()}) {
    // Written anew in each round, so that every answer is tested against the same old pin.
    store_pin(old_pin);
    provider.script = {refusal};
    const PinResolution resolution = resolve(kChangedCommand);
    EXPECT_FALSE(resolution.pinned);
    EXPECT_EQ(resolution.command_hash, command_identity_hash(kChangedCommand));
    EXPECT_EQ(stored_pin(), old_pin);
    EXPECT_EQ(provider.asked.back().reason, kChangedQuestion);
    const CanonicalEvent ev = events().back().event;
    // No response and an unavailable provider are recorded as denied too, exactly like an explicit
    // refusal.
    EXPECT_EQ(ev.decision_reason, std::string(kChangedQuestion) + " decision: denied");
    EXPECT_EQ(ev.user_decision, event::UserDecision::Denied);
    EXPECT_EQ(ev.outcome, event::Outcome::Blocked);
  }

  // Approved, also with a scope: a fresh pin that keeps its first-seen time.
  for (const ApprovalResponse& approval :
       {ApprovalResponse::approved(), ApprovalResponse::scoped({})}) {
    store_pin(old_pin);
    provider.script = {approval};
    const PinResolution resolution = resolve(kChangedCommand);
    // The old manifest hash "m" and the tool name do not carry over, because they describe what
    // the previous command offered.
    EXPECT_EQ(
        resolution,
        (PinResolution{command_identity_hash(kChangedCommand), {}, std::nullopt, true, true}));
    const ServerPin pin = stored_pin();
    EXPECT_EQ(pin.command_hash, resolution.command_hash);
    // 5 is the old pin's first-seen time: repinning replaces the command hash but not the age of
    // the entry.
    EXPECT_EQ(pin.first_seen_epoch_secs, 5u);
    EXPECT_EQ(pin.manifest_hash, std::nullopt);
    EXPECT_TRUE(pin.manifest_tool_names.empty());
    EXPECT_TRUE(pin.manifest_trusted);
  }
}

TEST_F(PinCheck, ApprovalKeepsPinsOtherProxiesWroteMeanwhile) {
  provider.script = {ApprovalResponse::approved()};
  // The hook writes another server's pin while the question is open, as a second proxy sharing the
  // file could.
  provider.on_ask = [&] {
    update_servers_file(paths, [](ServersFile& file) {
      file.servers["other"] = ServerPin{"h", std::nullopt, {}, true, 1, 1};
      return true;
    });
  };
  EXPECT_TRUE(resolve(kCommand).pinned);
  // Both `fs` and `other` must be there. Saving a copy of the file read before the question would
  // leave only one.
  EXPECT_EQ(load_servers_file(paths).servers.size(), 2u);
}

TEST(ProxyEvents, SessionAndHealthEventsCarryTheirFixedValues) {
  const SessionIdentity session = testing::fixed_session();
  const CanonicalEvent start =
      session_event(session, "start", "server=fs pinned=true", event::HealthState::Healthy);
  EXPECT_TRUE(start.event_id.starts_with("mcp_proxy:mcp_proxy-1-2:start:")) << start.event_id;
  // The timestamp is epoch seconds written as text. Comparing the number of digits avoids
  // depending on the second in which the test runs.
  EXPECT_EQ(std::to_string(epoch_secs()).size(), start.timestamp.size());
  // The id and the timestamp are the parts that vary, so they are replaced with fixed values and
  // the whole JSON can be compared, field order included.
  CanonicalEvent fixed = start;
  fixed.event_id = "id";
  fixed.timestamp = "0";
  EXPECT_EQ(
      event::to_json(fixed),
      R"({"schema_version":1,"event_id":"id","timestamp":"0","agent_kind":"mcp_client","integration":"mcp_proxy","session_id":"mcp_proxy-1-2",)"
      R"("workspace":"/work/project","action_type":"session","tool_name":"mcp-proxy",)"
      R"("target":"server=fs pinned=true","arguments_summary":null,"risk_tags":[],)"
      R"("policy_decision":"log","policy_rule_ids":[],"policy_match_details":[],)"
      R"("decision_reason":null,"user_decision":null,"outcome":"executed",)"
      R"("coverage_level":"observe","health_state":"healthy","raw_payload_redacted":true})");

  const CanonicalEvent health = malformed_frame_event(session, "fs");
  EXPECT_TRUE(health.event_id.starts_with("mcp_proxy:mcp_proxy-1-2:health:"));
  EXPECT_EQ(health.action_type, event::ActionType::Health);
  EXPECT_EQ(health.tool_name, "mcp-proxy");
  EXPECT_EQ(health.target, "server=fs malformed_server_frame");
  EXPECT_EQ(health.decision_reason,
            "degraded protection: a server-to-client frame could not be parsed; it was relayed "
            "unevaluated");
  EXPECT_EQ(health.outcome, event::Outcome::Unknown);
  EXPECT_EQ(health.health_state, event::HealthState::Degraded);
}

TEST(ProxyEvents, RecordingWithoutAStoreDropsAndAFailedInsertWarns) {
  TempDir home;
  const config::RuntimePaths paths = testing::scratch_paths(home);
  auto store = open_audit_store(paths);
  ASSERT_TRUE(store) << store.error();
  const CanonicalEvent ev = session_event(testing::fixed_session(), "end", "server=fs exit=0",
                                          event::HealthState::Healthy);
  ::testing::internal::CaptureStderr();
  // Without a store the event is dropped silently: the empty stderr below covers this call as well
  // as the successful one.
  record_event(nullptr, ev);
  record_event(&*store, ev);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(store->get_event(ev.event_id)->value().event, ev);

  // Removing the table behind the open store makes the next insert fail.
  ostrel::testing::raw_exec(paths.audit_db, "DROP TABLE audit_events;");
  ::testing::internal::CaptureStderr();
  record_event(&*store, ev);
  const std::string warning = ::testing::internal::GetCapturedStderr();
  // The text between the parentheses comes from the failed write, so only the wording around it is
  // checked.
  EXPECT_TRUE(warning.starts_with("ostrel: degraded protection: audit write failed (")) << warning;
  EXPECT_TRUE(warning.ends_with("); this mcp proxy event was not recorded\n")) << warning;
}

TEST(SessionIdentityTest, NamesTheProcessAndItsWorkingDirectory) {
  const SessionIdentity session = new_session();
  EXPECT_TRUE(session.session_id.starts_with("mcp_proxy-"));
  EXPECT_TRUE(session.session_id.ends_with("-" + std::to_string(::getpid())));
  EXPECT_EQ(session.agent, "mcp_client");

  // The working directory belongs to the whole process. It is put back at the end, or later tests
  // would run in a directory that no longer exists.
  const stdfs::path previous = stdfs::current_path();
  {
    TempDir dir;
    stdfs::create_directory(dir / "gone");
    stdfs::create_directory_symlink(dir / "gone", dir / "link");
    stdfs::current_path(dir / "link");
    // Entered through the symlink, yet the real directory is reported, so one workspace does not
    // appear under two names.
    EXPECT_EQ(current_workspace(), stdfs::canonical(dir / "gone").string());
    stdfs::current_path(dir / "gone");
    // Linux lets a process remove its own working directory; after that the path can no longer be
    // looked up, and the fallback text is returned.
    stdfs::remove(dir / "gone");
    EXPECT_EQ(current_workspace(), "(unknown)");
  }
  stdfs::current_path(previous);
}

}  // namespace
}  // namespace ostrel::mcp_proxy
