#include "decision/guard_core.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace ostrel::decision {
namespace {

using approval::ApprovalResponse;
using event::PolicyDecision;

constexpr const char* kPolicy = R"([policy]
id = "core-test"
version = "1"

[[rules]]
id = "block-rm"
description = "d"
decision = "block"
reason = "No deletes."
when.action = "shell.command"
when.command_contains = ["rm "]

[[rules]]
id = "ask-deploy"
description = "d"
decision = "ask"
reason = "Deploys need a person."
when.action = "shell.command"
when.command_contains = ["deploy"]
)";

const std::string kLost = "the store is gone";
const std::string kAuditFailure = "degraded protection: audit write failed (" + kLost +
                                  "); enforcement preserved but this action was not recorded";
const std::string kPersonal =
    "degraded protection: configured policy failed to load; personal mode fails open and this "
    "action was not protected";
const std::string kProtected =
    "degraded protection: configured policy failed to load; protected mode denied this action";
const std::string kUnguardedProxy =
    "degraded protection: no policy loaded and no audit store available; personal mode fails "
    "open and this call was not protected";

// Answers every ask with a session-scoped grant, which only some rows let through.
class ScopedAnswers final : public approval::ApprovalProvider {
 public:
  ApprovalResponse request_approval(const approval::ApprovalRequest&) override {
    ++asked;
    return ApprovalResponse::scoped(
        approval::ScopedApprovalGrant{approval::ScopedApprovalScope::session(),
                                      "agent",
                                      "/w",
                                      event::ActionType::ShellCommand,
                                      "deploy",
                                      {"ask-deploy"},
                                      "s"});
  }
  int asked = 0;
};

event::CanonicalEvent shell_event(std::string command) {
  event::CanonicalEvent event;
  event.schema_version = 1;
  event.event_id = "core:" + command;
  event.timestamp = event::current_timestamp();
  event.agent_kind = "agent";
  event.integration = "test";
  event.session_id = "s";
  event.workspace = "/w";
  event.action_type = event::ActionType::ShellCommand;
  event.tool_name = "Bash";
  event.target = std::move(command);
  event.coverage_level = event::CoverageLevel::Block;
  event.health_state = event::HealthState::Healthy;
  return event;
}

struct Expected {
  bool allowed;
  std::optional<std::string> reason;
  std::optional<std::string> warning;
};

struct Cell {
  const char* name;
  bool with_store;
  bool with_policy;
  bool protected_install;
  std::string command;
  Expected hook, run, proxy;
};

// The store × policy ladder, read through each row of the table.
TEST(GuardCore, EachFrontDoorWalksTheLadderByItsRow) {
  const std::string ask_reason = "Matched `ask-deploy`: Deploys need a person.";
  const std::string block_reason = "Matched `block-rm`: No deletes.";
  const Cell cells[] = {
      {"store and policy, asked",
       true,
       true,
       false,
       "deploy",
       {true, ask_reason, std::nullopt},
       {true, ask_reason, std::nullopt},
       {true, ask_reason, std::nullopt}},
      {"policy without store, blocked",
       false,
       true,
       false,
       "rm -rf x",
       {false, block_reason + " " + kAuditFailure, kAuditFailure},
       {false, block_reason, std::nullopt},
       {false, block_reason, std::nullopt}},
      // `run` lets only a plain approval run a launch it cannot record.
      {"policy without store, asked",
       false,
       true,
       false,
       "deploy",
       {true, ask_reason + " " + kAuditFailure, kAuditFailure},
       {false, ask_reason, std::nullopt},
       {true, ask_reason, std::nullopt}},
      {"store without policy, personal",
       true,
       false,
       false,
       "ls",
       {true, kPersonal, kPersonal},
       {true, kPersonal, std::nullopt},
       {true, kPersonal, kPersonal}},
      // The proxy never takes a policy failure for protected mode.
      {"store without policy, protected",
       true,
       false,
       true,
       "ls",
       {false, kProtected, kProtected},
       {false, kProtected, std::nullopt},
       {true, kPersonal, kPersonal}},
      {"neither, personal",
       false,
       false,
       false,
       "ls",
       {true, kPersonal + " " + kAuditFailure, kPersonal + " " + kAuditFailure},
       {true, std::nullopt, std::nullopt},
       {true, kUnguardedProxy, kUnguardedProxy}},
      {"neither, protected",
       false,
       false,
       true,
       "ls",
       {false, kProtected + " " + kAuditFailure, kProtected + " " + kAuditFailure},
       {false, std::nullopt, std::nullopt},
       {true, kUnguardedProxy, kUnguardedProxy}},
  };
  const auto policy = policy::load_policy_toml(kPolicy);
  ASSERT_TRUE(policy.has_value()) << policy.error().message;
  for (const Cell& cell : cells) {
    for (const auto& [door, door_name, expected] :
         {std::tuple{&kHookDoor, "hook", cell.hook}, std::tuple{&kRunDoor, "run", cell.run},
          std::tuple{&kMcpProxyDoor, "mcp proxy", cell.proxy}}) {
      SCOPED_TRACE(std::string(cell.name) + " / " + door_name);
      testing::TempDir dir;
      std::optional<audit::AuditStore> store;
      if (cell.with_store) {
        auto opened = audit::AuditStore::open(dir / "audit.sqlite3");
        ASSERT_TRUE(opened.has_value()) << opened.error().message;
        store.emplace(std::move(*opened));
      }
      ScopedAnswers provider;
      GuardCore core(*door, store ? &*store : nullptr, audit::AuditError(kLost),
                     cell.with_policy ? &*policy : nullptr,
                     protected_paths::default_protected_path_markers(), cell.protected_install,
                     provider);
      const DecisionOutcome outcome = core.decide(shell_event(cell.command));
      EXPECT_EQ(outcome.allowed, expected.allowed);
      EXPECT_EQ(outcome.event.decision_reason, expected.reason);
      // `run` shows no decision warning where it is told none.
      EXPECT_EQ(outcome.warning, expected.warning);
      EXPECT_EQ(provider.asked, cell.command == "deploy" ? 1 : 0);
      if (store) {
        const auto rows = store->export_events();
        ASSERT_TRUE(rows.has_value());
        ASSERT_EQ(rows->size(), 1u);
        EXPECT_EQ(rows->front().event.decision_reason, outcome.event.decision_reason);
      }
    }
  }
}

TEST(GuardCore, EveryDoorDecidesWithTheLastGoodPolicyOnceTheFileBreaks) {
  testing::TempDir dir;
  testing::ScopedEnv home("HOME", dir.path().string());
  testing::ScopedEnv config_home("XDG_CONFIG_HOME", (dir / "config").string());
  testing::ScopedEnv state_home("XDG_STATE_HOME", (dir / "state").string());
  const config::RuntimePaths paths = config::RuntimePaths::from_env();
  dir.write("config/ostrel/policy.toml", kPolicy);
  ScopedAnswers provider;
  {
    // A core that loads the file keeps its text.
    const GuardCore first(kHookDoor, paths, provider);
    EXPECT_FALSE(first.stand_in_note().has_value());
  }
  dir.write("config/ostrel/policy.toml", std::string(kPolicy) + "[x\n");
  for (const FrontDoor* door : {&kHookDoor, &kRunDoor, &kMcpProxyDoor}) {
    const GuardCore core(*door, paths, provider);
    ASSERT_NE(core.policy(), nullptr);
    EXPECT_EQ(core.policy()->id, "core-test");
    const DecisionOutcome outcome = core.decide(shell_event("rm -rf x"));
    EXPECT_FALSE(outcome.allowed);
    EXPECT_EQ(outcome.event.health_state, event::HealthState::Degraded);
    const std::string reason = outcome.event.decision_reason.value_or("");
    EXPECT_TRUE(reason.starts_with("Matched `block-rm`: No deletes. degraded protection: "
                                   "configured policy failed to load (failed to load configured "
                                   "policy `"))
        << reason;
    EXPECT_TRUE(reason.ends_with("); enforcement preserved with the last policy that loaded"))
        << reason;
    EXPECT_EQ(outcome.warning, core.stand_in_note());
  }
  // Without a copy (a first run with a broken file) the policy-failure path stands.
  std::filesystem::remove(config::last_good_policy_path(paths));
  const GuardCore core(kHookDoor, paths, provider);
  EXPECT_EQ(core.policy(), nullptr);
  EXPECT_EQ(core.decide(shell_event("ls")).event.decision_reason, kPersonal);
}

TEST(GuardCore, OpensTheStoreCreatingItsDirectoriesAndWordsEachFailingStep) {
  testing::TempDir dir;
  auto opened = open_guard_store(dir / "a" / "b" / "audit.sqlite3", "prefix: ");
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "a" / "b" / "audit.sqlite3"));

  // The directory step's error stands alone; the store's own gets the prefix.
  dir.write("file", "");
  auto no_directory = open_guard_store(dir / "file" / "x" / "audit.sqlite3", "prefix: ");
  ASSERT_FALSE(no_directory.has_value());
  EXPECT_EQ(no_directory.error().message, "failed to create directory `" +
                                              (dir / "file" / "x").string() +
                                              "`: Not a directory (os error 20)");
  std::filesystem::create_directories(dir / "db-is-a-directory");
  auto no_store = open_guard_store(dir / "db-is-a-directory", "prefix: ");
  ASSERT_FALSE(no_store.has_value());
  EXPECT_TRUE(no_store.error().message.starts_with("prefix: ")) << no_store.error().message;
}

}  // namespace
}  // namespace ostrel::decision
