// Shared by the hook adapter tests: a real audit store in a temporary directory, a
// scripted approval provider, a small policy with one rule per decision, payload
// builders and the stored-event expectations.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "decision/approval.hpp"
#include "decision/audit.hpp"
#include "model/config.hpp"
#include "model/event.hpp"
#include "policy/policy.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::hook_test {

using approval::ApprovalResponse;
using event::ActionType;
using event::HealthState;
using event::Outcome;
using event::PolicyDecision;
using event::UserDecision;

// Answers from its script; an ask beyond the script fails the test.
class ScriptedProvider final : public approval::ApprovalProvider {
 public:
  explicit ScriptedProvider(std::vector<ApprovalResponse> answers = {})
      : answers_(answers.begin(), answers.end()) {}

  ApprovalResponse request_approval(const approval::ApprovalRequest& request) override {
    requests.push_back(request);
    if (answers_.empty()) {
      ADD_FAILURE() << "provider asked unexpectedly about " << request.event_id;
      return ApprovalResponse::unavailable();
    }
    ApprovalResponse answer = answers_.front();
    answers_.pop_front();
    return answer;
  }

  std::size_t unused() const { return answers_.size(); }

  std::vector<approval::ApprovalRequest> requests;

 private:
  std::deque<ApprovalResponse> answers_;
};

// One rule per decision the adapters must render, plus the self-protection rule.
inline const char* const kHookTestPolicy = R"([policy]
id = "hook-test"
version = "1"

[[rules]]
id = "allow-status"
description = "d"
decision = "allow"
reason = "status is harmless"
when.action = "shell.command"
when.command_contains = ["git status"]

[[rules]]
id = "ask-push"
description = "d"
decision = "ask"
reason = "pushing publishes work"
when.action = "shell.command"
when.command_contains = ["git push"]

[[rules]]
id = "block-rm"
description = "d"
decision = "block"
reason = "deletes everything"
when.action = "shell.command"
when.command_contains = ["rm -rf /"]

[[rules]]
id = "block-env-write"
description = "d"
decision = "block"
reason = "secrets file"
when.action = "file.write"
when.path_globs = ["**/.env"]

[[rules]]
id = "ask-lock-write"
description = "d"
decision = "ask"
reason = "lock files are generated"
when.action = "file.write"
when.path_globs = ["**/*.lock"]

[[rules]]
id = "allow-notes-write"
description = "d"
decision = "allow"
reason = "notes are free"
when.action = "file.write"
when.path_globs = ["**/notes.md"]

[[rules]]
id = "ask-secret-read"
description = "d"
decision = "ask"
reason = "may hold secrets"
when.action = "file.read"
when.path_globs = ["**/secret*"]

[[rules]]
id = "ask-fs-mcp"
description = "d"
decision = "ask"
reason = "filesystem server"
when.action = "mcp.tool_call"
when.mcp_servers = ["fs"]

[[rules]]
id = "block-self-write"
description = "d"
decision = "block"
reason = "own files"
when.action = "file.write"
when.workspace_relation = "ostrel_protected_path"
)";

inline policy::Policy hook_test_policy() {
  auto policy = policy::load_policy_toml(kHookTestPolicy);
  if (!policy) ADD_FAILURE() << policy.error().message;
  return policy ? *policy : policy::Policy{};
}

inline const std::string kNoMatch = "No policy rule matched; default log decision applies.";

// A tool-call payload as the agents send it: `input` is JSON text; `id` JSON text too
// ("" leaves the key out).
inline std::string tool_payload(const std::string& event, const std::string& tool,
                                const std::string& input, const std::string& id = "\"call-1\"",
                                const std::string& session = "s1") {
  std::string out = "{\"session_id\":\"" + session +
                    "\",\"transcript_path\":null,\"cwd\":\"/work/repo\",\"hook_event_name\":\"" +
                    event + "\",\"tool_name\":\"" + tool + "\",\"tool_input\":" + input;
  if (!id.empty()) out += ",\"tool_use_id\":" + id;
  return out + "}";
}

inline std::string pre(const std::string& tool, const std::string& input,
                       const std::string& id = "\"call-1\"") {
  return tool_payload("PreToolUse", tool, input, id);
}

// What a case expects to find stored.
struct Stored {
  std::string event_id;
  ActionType action;
  std::string tool_name;
  std::string target;
  PolicyDecision decision;
  std::optional<UserDecision> user;
  Outcome outcome;
  HealthState health = HealthState::Healthy;
  std::string session = "s1";
};

// The fields every adapter sets alike on a mapped, not yet decided event.
inline void expect_undecided(const event::CanonicalEvent& e, const std::string& agent_kind,
                             const std::string& integration) {
  EXPECT_EQ(e.schema_version, 1u);
  EXPECT_EQ(e.agent_kind, agent_kind);
  EXPECT_EQ(e.integration, integration);
  const long long now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  EXPECT_EQ(std::to_string(std::stoll(e.timestamp)), e.timestamp);
  EXPECT_LE(std::stoll(e.timestamp), now);
  EXPECT_GE(std::stoll(e.timestamp), now - 60);
  EXPECT_EQ(e.arguments_summary, std::nullopt);
  EXPECT_TRUE(e.risk_tags.empty());
  EXPECT_EQ(e.policy_decision, std::nullopt);
  EXPECT_TRUE(e.policy_rule_ids.empty());
  EXPECT_TRUE(e.policy_match_details.empty());
  EXPECT_EQ(e.decision_reason, std::nullopt);
  EXPECT_EQ(e.user_decision, std::nullopt);
  EXPECT_EQ(e.outcome, std::nullopt);
  EXPECT_EQ(e.coverage_level, event::CoverageLevel::Block);
  EXPECT_EQ(e.health_state, HealthState::Healthy);
  EXPECT_TRUE(e.raw_payload_redacted);
}

// A fresh audit store per fixture; runtime paths inside the same directory.
class HookFixture {
 public:
  HookFixture() {
    auto opened = audit::AuditStore::open(dir_ / "audit.sqlite3");
    if (!opened) ADD_FAILURE() << opened.error().message;
    store_.emplace(std::move(*opened));
    runtime_.executable = "/usr/bin/ostrel";
    runtime_.audit_db = dir_ / "audit.sqlite3";
    runtime_.config_dir = dir_ / "config/ostrel";
    runtime_.config_file = dir_ / "config/ostrel/config.toml";
    runtime_.policy_file = dir_ / "config/ostrel/policy.toml";
    runtime_.claude_code_settings = dir_ / "home/.claude/settings.json";
  }

  audit::AuditStore& store() { return *store_; }
  config::RuntimePaths& runtime() { return runtime_; }
  const testing::TempDir& dir() const { return dir_; }

  std::vector<audit::AuditRecord> all_stored() {
    auto records = store_->export_events();
    EXPECT_TRUE(records.has_value());
    return records ? *records : std::vector<audit::AuditRecord>{};
  }

  // Checks the single stored event against `expected` and the adapter's constants.
  void expect_stored(const Stored& expected, const std::string& agent_kind,
                     const std::string& integration) {
    const auto records = all_stored();
    ASSERT_EQ(records.size(), 1u);
    const event::CanonicalEvent& e = records[0].event;
    EXPECT_EQ(e.event_id, expected.event_id);
    EXPECT_EQ(e.agent_kind, agent_kind);
    EXPECT_EQ(e.integration, integration);
    EXPECT_EQ(e.session_id, expected.session);
    EXPECT_EQ(e.workspace, "/work/repo");
    EXPECT_EQ(e.action_type, expected.action);
    EXPECT_EQ(e.tool_name, expected.tool_name);
    EXPECT_EQ(e.target, expected.target);
    EXPECT_EQ(e.policy_decision, expected.decision);
    EXPECT_EQ(e.user_decision, expected.user);
    EXPECT_EQ(e.outcome, expected.outcome);
    EXPECT_EQ(e.health_state, expected.health);
    EXPECT_EQ(e.coverage_level, event::CoverageLevel::Block);
  }

  std::optional<Outcome> stored_outcome(const std::string& event_id) {
    auto record = store_->get_event(event_id);
    EXPECT_TRUE(record.has_value());
    if (!record || !*record) return std::nullopt;
    return (*record)->event.outcome;
  }

  // Every later audit write fails for real: the table goes away under the store.
  void break_audit() {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ / "audit.sqlite3").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "DROP TABLE audit_events", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }

 private:
  testing::TempDir dir_;
  std::optional<audit::AuditStore> store_;
  config::RuntimePaths runtime_;
};

// `depth` nested arrays as the value of "tool_input": the payload object adds one level.
inline std::string nested_input(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// The real payloads captured from each agent (a copy of the captures, README included).
inline std::filesystem::path agent_payload_dir(const std::string& agent) {
  return std::filesystem::path(OSTREL_FIXTURE_DIR) / "agent-payloads" / agent;
}

}  // namespace ostrel::hook_test
