/*
 * Checks how stored audit records are turned into status words, plain text, JSON and filtered
 * lists. Most tests start from record(), change the few fields they are about and compare the
 * whole output, so wording, line order and fallback words are all fixed here. The last part covers
 * input going the other way: query parameters become a filter, and a filter selects rows from a
 * real store. A change to any rendered line will usually need the same change in the expected
 * texts below.
 */
#include "review/event_review.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace ostrel::event_review {
namespace {

using audit::AuditRecord;
using event::HealthState;
using event::Outcome;
using event::PolicyDecision;

// Builds a complete record in which only decision, outcome and health vary; they drive the status
// and the verdict. Rules, reason, policy id and limitation stay unset, so a test that does not
// fill them gets the fallback words.
AuditRecord record(std::optional<PolicyDecision> decision, std::optional<Outcome> outcome,
                   HealthState health = HealthState::Healthy) {
  AuditRecord r;
  auto& e = r.event;
  e.event_id = "claude_code:s1:toolu_1";
  e.timestamp = "1714564800";
  e.agent_kind = "claude_code";
  e.integration = "claude_code";
  e.session_id = "s1";
  e.workspace = "/home/dev/project";
  e.action_type = event::ActionType::ShellCommand;
  e.tool_name = "Bash";
  e.target = "git push";
  e.policy_decision = decision;
  e.outcome = outcome;
  e.coverage_level = event::CoverageLevel::Block;
  e.health_state = health;
  // Off by default, so the line about raw payloads appears only in the tests that switch it on.
  e.raw_payload_redacted = false;
  return r;
}

// Cuts the verdict out of the rendered explanation, which must contain the line. The search text
// starts with a newline so that "policy decision: " and "desired decision: " do not match. It is
// 11 characters long, and adding 11 moves start to the first character of the verdict.
std::string verdict_line(const AuditRecord& r) {
  const auto text = render_event_explanation(r);
  const auto start = text.find("\ndecision: ") + 11;
  return text.substr(start, text.find('\n', start) - start);
}

// Health is looked at first: a record that is not healthy is DEGRADED even if the action was
// blocked. After that, a block in either the decision or the outcome gives BLOCKED, and only then
// does the decision choose between ASK and LOG.
TEST(EventReview, StatusWordAndVerdictFollowHealthThenDecisionThenOutcome) {
  struct Case {
    std::optional<PolicyDecision> decision;
    std::optional<Outcome> outcome;
    HealthState health;
    std::string status;
    std::string verdict;
  };
  // Some rows differ in the verdict alone. An allowed action reads "allowed and recorded" only if
  // it was executed; with a failed or missing outcome it reads "allowed by policy", and the status
  // is LOG in each case.
  const std::vector<Case> cases = {
      {PolicyDecision::Allow, Outcome::Executed, HealthState::Failed, "DEGRADED",
       "degraded protection; action may not have been protected"},
      {PolicyDecision::Block, Outcome::Blocked, HealthState::Degraded, "DEGRADED",
       "degraded protection; action may not have been protected"},
      {PolicyDecision::Block, std::nullopt, HealthState::Healthy, "BLOCKED",
       "blocked before execution"},
      {PolicyDecision::Allow, Outcome::Blocked, HealthState::Healthy, "BLOCKED",
       "blocked before execution"},
      {PolicyDecision::Allow, Outcome::Executed, HealthState::Healthy, "LOG",
       "allowed and recorded"},
      {PolicyDecision::Allow, Outcome::Failed, HealthState::Healthy, "LOG", "allowed by policy"},
      {PolicyDecision::Allow, std::nullopt, HealthState::Healthy, "LOG", "allowed by policy"},
      {PolicyDecision::Ask, Outcome::Executed, HealthState::Healthy, "ASK",
       "approval required before continuation"},
      {PolicyDecision::Ask, Outcome::Blocked, HealthState::Healthy, "BLOCKED",
       "blocked before execution"},
      {PolicyDecision::Log, Outcome::Executed, HealthState::Healthy, "LOG", "logged for review"},
      {std::nullopt, Outcome::Executed, HealthState::Healthy, "LOG",
       "recorded without a policy decision"},
      {std::nullopt, Outcome::Blocked, HealthState::Healthy, "BLOCKED", "blocked before execution"},
  };
  for (const auto& c : cases) {
    const auto r = record(c.decision, c.outcome, c.health);
    // The rows have no names, so the rendered record serves as the label when a check fails.
    SCOPED_TRACE(render_event_detail(r));
    // List, detail and status_word() must agree, since they show the same event in different
    // places.
    EXPECT_EQ(status_word(r.event), c.status);
    EXPECT_EQ(event_list_item(r).status, c.status);
    EXPECT_EQ(event_detail_record(r).status, c.status);
    EXPECT_EQ(verdict_line(r), c.verdict);
  }
}

// A gap exists when the decision the policy wanted differs from the one that was enforced. The
// note names the wanted decision and gives the recorded limitation as the cause, or a standard
// phrase if there is none.
TEST(EventReview, EnforcementGapComparesDesiredWithEnforcedDecision) {
  struct Case {
    std::optional<PolicyDecision> decision;
    std::optional<PolicyDecision> desired;
    std::optional<std::string> limitation;
    std::optional<std::string> note;  // nothing: no gap
  };
  // Without a desired decision there is nothing to compare, so the first row has no gap although a
  // decision is stored.
  const std::vector<Case> cases = {
      {PolicyDecision::Ask, std::nullopt, std::nullopt, std::nullopt},
      {PolicyDecision::Block, PolicyDecision::Block, std::nullopt, std::nullopt},
      {PolicyDecision::Ask, PolicyDecision::Block, std::nullopt,
       "would block (not enforced: coverage weaker than policy rule required)"},
      {PolicyDecision::Log, PolicyDecision::Ask, "observe-only integration",
       "would ask (not enforced: observe-only integration)"},
      // No stored decision counts as "log".
      {std::nullopt, PolicyDecision::Log, std::nullopt, std::nullopt},
      {std::nullopt, PolicyDecision::Block, std::nullopt,
       "would block (not enforced: coverage weaker than policy rule required)"},
  };
  for (const auto& c : cases) {
    auto r = record(c.decision, std::nullopt);
    r.desired_policy_decision = c.desired;
    r.coverage_limitation = c.limitation;
    const auto item = event_list_item(r);
    const auto detail = event_detail_record(r);
    // The flag and the note go together: each is expected exactly when the other is.
    EXPECT_EQ(item.enforcement_gap, c.note.has_value());
    EXPECT_EQ(item.enforcement_note, c.note);
    EXPECT_EQ(detail.enforcement_gap, c.note.has_value());
    EXPECT_EQ(detail.enforcement_note, c.note);
  }
}

// The first record fills every field and the second leaves the optional ones empty, which
// separates lines that are always printed from those that are left out.
TEST(EventReview, DetailTextShowsEveryFieldWithFallbackWords) {
  auto r = record(PolicyDecision::Block, Outcome::Blocked);
  r.policy_id = "local-default";
  r.policy_version = "2026.06.26";
  r.desired_policy_decision = PolicyDecision::Block;
  r.coverage_limitation = "no post-tool hook";
  r.event.user_decision = event::UserDecision::Denied;
  r.event.policy_rule_ids = {"a", "b"};
  // Rules are separated by semicolons and their fields by commas. Rule b matched without any
  // fields and still appears, which is why the expected line ends in a blank after its colon.
  r.event.policy_match_details = {{"a", {"x", "y"}}, {"b", {}}};
  r.event.decision_reason = "Matched `a`: risky";
  r.event.raw_payload_redacted = true;
  EXPECT_EQ(render_event_detail(r),
            "Ostrel event\n"
            "id: claude_code:s1:toolu_1\n"
            "status: BLOCKED\n"
            "timestamp: 1714564800\n"
            "agent: claude_code/claude_code\n"
            "session: s1\n"
            "workspace: /home/dev/project\n"
            "action: shell.command\n"
            "tool: Bash\n"
            "target: git push\n"
            "decision: block\n"
            "desired decision: block\n"
            "user decision: denied\n"
            "outcome: blocked\n"
            "coverage: block\n"
            "health: healthy\n"
            "policy: local-default 2026.06.26\n"
            "rules: a, b\n"
            "reason: Matched `a`: risky\n"
            "matched fields: a: x, y; b: \n"
            "coverage limitation: no post-tool hook\n"
            "raw payloads not stored; secrets best-effort redacted\n");

  auto bare = record(std::nullopt, std::nullopt);
  // record() sets a tool and a target, so both must be cleared to reach their fallback words.
  bare.event.tool_name.reset();
  bare.event.target.reset();
  bare.policy_id = "only-id";
  // Missing values are not all worded alike: decisions read "none", while the outcome reads
  // "unknown". The matched fields, limitation and payload lines are absent here, and a policy id
  // without a version is printed with no trailing blank.
  EXPECT_EQ(render_event_detail(bare),
            "Ostrel event\n"
            "id: claude_code:s1:toolu_1\n"
            "status: LOG\n"
            "timestamp: 1714564800\n"
            "agent: claude_code/claude_code\n"
            "session: s1\n"
            "workspace: /home/dev/project\n"
            "action: shell.command\n"
            "tool: (no tool)\n"
            "target: (no target)\n"
            "decision: none\n"
            "desired decision: none\n"
            "user decision: none\n"
            "outcome: unknown\n"
            "coverage: block\n"
            "health: healthy\n"
            "policy: only-id\n"
            "rules: none\n"
            "reason: No decision reason recorded.\n");
}

TEST(EventReview, ExplanationTextPointsAtTheFirstRuleAndFallsBackToTheLimitation) {
  auto r = record(PolicyDecision::Ask, Outcome::Executed);
  // Both rules are listed in the output, but the closing hint names only the first, ask-push.
  r.event.policy_rule_ids = {"ask-push", "other"};
  r.event.policy_match_details = {{"ask-push", {"when.command_tokens"}}};
  r.coverage_limitation = "observe only";  // stands in for the missing reason
  // The limitation shows up twice: as the answer to "why", because no reason is stored, and on its
  // own line at the end.
  EXPECT_EQ(render_event_explanation(r),
            "Ostrel event explanation\n"
            "id: claude_code:s1:toolu_1\n"
            "summary: claude_code requested Bash shell.command for git push\n"
            "decision: approval required before continuation\n"
            "policy decision: ask\n"
            "desired decision: none\n"
            "user decision: none\n"
            "outcome: executed\n"
            "why: observe only\n"
            "policy: none\n"
            "rules: ask-push, other\n"
            "scope: This explains one recorded supported integration event. It is not "
            "whole-machine or unsupported-agent enforcement.\n"
            "next: Use `ostrel events show claude_code:s1:toolu_1` for full audit fields.\n"
            "matched fields: ask-push: when.command_tokens\n"
            "policy next: Use `ostrel policy explain ask-push` to inspect the first matched "
            "rule.\n"
            "coverage limitation: observe only\n");
}

TEST(EventReview, ListTextEchoesFiltersAndDoesNotFallBackToTheLimitation) {
  // An empty list still prints the filters, in a fixed order, so the reader can see why nothing
  // was found. The integration filter is an empty string, which is a filter that was set, and it
  // gets a line; an unset one gets none.
  EXPECT_EQ(render_recent_events_filtered({}, PolicyDecision::Block, HealthState::Degraded,
                                          std::string("s1"), std::string("")),
            "Ostrel recent events\n"
            "filter: decision=block\n"
            "filter: health=degraded\n"
            "filter: session=s1\n"
            "filter: integration=\n"
            "No audit events found.\n");

  auto first = record(PolicyDecision::Block, Outcome::Blocked);
  first.event.decision_reason = "Matched `x`: no";
  first.event.raw_payload_redacted = true;
  // This record has a limitation but no reason. Unlike the explanation, the list keeps the two
  // apart: it prints the standard "no reason" text and then the limitation on a separate line.
  auto second = record(std::nullopt, std::nullopt);
  second.event.event_id = "e2";
  second.event.target.reset();
  second.coverage_limitation = "observe only";
  // With all four filters unset, no filter line may appear between the title and the first event.
  EXPECT_EQ(render_recent_events_filtered({first, second}, std::nullopt, std::nullopt, std::nullopt,
                                          std::nullopt),
            "Ostrel recent events\n"
            "[BLOCKED] 1714564800 claude_code:s1:toolu_1 claude_code/claude_code shell.command "
            "target=git push decision=block outcome=blocked\n"
            "  reason: Matched `x`: no\n"
            "  raw payloads not stored; secrets best-effort redacted\n"
            "[LOG] 1714564800 e2 claude_code/claude_code shell.command target=(no target) "
            "decision=none outcome=unknown\n"
            "  reason: No decision reason recorded.\n"
            "  coverage limitation: observe only\n");
}

// The query is a std::map, so parameters are handled in alphabetical order whatever order they
// were given in. That makes the reported error predictable when several values are bad.
TEST(EventReview, ViewerQueryParsesInNameOrderAndStopsAtTheFirstBadValue) {
  using Query = std::map<std::string, std::string>;
  struct Case {
    Query query;
    std::string error;  // empty: parses
  };
  // A zero limit is refused after it has been parsed, so "000" and "+0" are both reported as `0`.
  // Text that does not parse is quoted as it was given. The value 18446744073709551616 is 2^64,
  // one more than a 64-bit unsigned number can hold.
  const std::vector<Case> cases = {
      {{{"limit", "0"}}, "invalid limit `0`"},
      {{{"limit", "000"}}, "invalid limit `0`"},
      {{{"limit", "+0"}}, "invalid limit `0`"},
      {{{"limit", "-1"}}, "invalid limit `-1`"},
      {{{"limit", ""}}, "invalid limit ``"},
      {{{"limit", " 5"}}, "invalid limit ` 5`"},
      {{{"limit", "18446744073709551616"}}, "invalid limit `18446744073709551616`"},
      {{{"decision", "Block"}}, "unknown decision filter `Block`; expected allow|log|ask|block"},
      {{{"health", "ok"}}, "unknown health filter `ok`; expected healthy|degraded|failed"},
      // "decision" sorts before "zeta", so its message wins.
      {{{"zeta", "1"}, {"decision", "Block"}},
       "unknown decision filter `Block`; expected allow|log|ask|block"},
      {{{"zeta", "1"}, {"limit", "5"}}, "unknown events filter `zeta`"},
  };
  for (const auto& c : cases) {
    const auto parsed = event_review_filter_from_viewer_query(c.query);
    ASSERT_FALSE(parsed) << c.error;
    // The error is a plain string without a wrapper, ready to be compared or shown as it is.
    EXPECT_EQ(parsed.error(), c.error);
  }

  EXPECT_EQ(event_review_filter_from_viewer_query({}), EventReviewFilter{});
  // A leading plus sign is accepted, so "+7" becomes 7. The empty session is kept as a set but
  // empty filter, which differs from leaving the parameter out.
  const auto full = event_review_filter_from_viewer_query({{"limit", "+7"},
                                                           {"decision", "ask"},
                                                           {"health", "failed"},
                                                           {"session", ""},
                                                           {"integration", "codex"}});
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(*full, (EventReviewFilter{PolicyDecision::Ask, HealthState::Failed, std::string(""),
                                      std::string("codex"), 7}));
  // This is 2^64 - 1, the largest 64-bit unsigned value: there is no upper bound below the range
  // of the type.
  const auto largest = event_review_filter_from_viewer_query({{"limit", "18446744073709551615"}});
  ASSERT_TRUE(largest);
}

// Key order is part of the output, so the list item is compared as text and the detail record by
// its sequence of keys.
TEST(EventReview, RecordsWriteTheirKeysInFieldOrderWithNulls) {
  auto r = record(PolicyDecision::Ask, std::nullopt);
  r.event.policy_match_details = {{"a", {"when.x"}}};
  // Missing values are written as null instead of being left out, so each item has the same keys
  // whatever the record holds.
  EXPECT_EQ(
      to_json(event_list_item(r)).dump(),
      R"({"event_id":"claude_code:s1:toolu_1","timestamp":"1714564800","status":"ASK",)"
      R"("agent_kind":"claude_code","integration":"claude_code","action_type":"shell.command",)"
      R"("target":"git push","effective_decision":"ask","desired_decision":null,)"
      R"("enforcement_gap":false,"enforcement_note":null,"outcome":null,)"
      R"("decision_reason":null,"coverage_limitation":null,"raw_payload_redacted":false})");
  // Keys are read back by iteration, which gives them in the order the record wrote them; looking
  // them up by name would not show a wrong order.
  const auto detail = to_json(event_detail_record(r));
  std::vector<std::string> keys;
  for (const auto& [key, value] : detail.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"event_id",
                                            "timestamp",
                                            "status",
                                            "agent_kind",
                                            "integration",
                                            "session_id",
                                            "workspace",
                                            "action_type",
                                            "tool_name",
                                            "target",
                                            "effective_decision",
                                            "desired_decision",
                                            "enforcement_gap",
                                            "enforcement_note",
                                            "user_decision",
                                            "outcome",
                                            "coverage_level",
                                            "health_state",
                                            "policy_id",
                                            "policy_version",
                                            "policy_rule_ids",
                                            "policy_match_summaries",
                                            "decision_reason",
                                            "coverage_limitation",
                                            "risk_tags",
                                            "raw_payload_redacted"}));
  // The stored pair of rule and fields becomes an object with two named keys, rule_id first.
  EXPECT_EQ(detail["policy_match_summaries"].dump(),
            R"([{"rule_id":"a","matched_fields":["when.x"]}])");
  // A value tree built from it sorts the keys.
  EXPECT_EQ(nlohmann::json(to_json(PolicyMatchSummary{"r", {}})).dump(),
            R"({"matched_fields":[],"rule_id":"r"})");
}

// Reads back from a real store, so that ordering, limit and session filter are checked together
// with the query behind them.
TEST(EventReview, RecentListIsNewestFirstAndTakesLimitZeroAsOne) {
  testing::TempDir dir;
  auto store = audit::AuditStore::open(dir / "audit.sqlite3");
  ASSERT_TRUE(store) << store.error().message;
  // The three records share one timestamp, so "newest first" has to follow from the order of
  // insertion. Only e2 belongs to another session.
  for (const char* id : {"e1", "e2", "e3"}) {
    auto r = record(PolicyDecision::Log, std::nullopt);
    r.event.event_id = id;
    r.event.session_id = std::string(id) == "e2" ? "other" : "s1";
    ASSERT_TRUE(store->insert_event(r));
  }
  // Reduces the loaded items to their ids, which is enough to see both which rows were chosen and
  // their order.
  auto ids = [&](EventReviewFilter filter) {
    std::vector<std::string> out;
    auto items = load_recent_event_list(*store, filter);
    EXPECT_TRUE(items);
    for (const auto& item : *items) out.push_back(item.event_id);
    return out;
  };
  // The filter is left at its defaults, whose limit must be at least 3 for all the rows to come
  // back.
  EventReviewFilter filter;
  EXPECT_EQ(ids(filter), (std::vector<std::string>{"e3", "e2", "e1"}));
  // Calling the loader directly with 0 returns one row, the newest. The query parser above is
  // stricter and rejects a limit of 0.
  filter.limit = 0;
  EXPECT_EQ(ids(filter), (std::vector<std::string>{"e3"}));
  // The limit is raised again so that the session alone decides: e2 is dropped and the other two
  // keep their order.
  filter.limit = 5;
  filter.session = "s1";
  EXPECT_EQ(ids(filter), (std::vector<std::string>{"e3", "e1"}));
}

}  // namespace
}  // namespace ostrel::event_review
