/*
 * Runs the decision service against a real SQLite audit store, a fixed three-rule policy and a
 * scripted approval provider. A typical test builds a shell event, queues the answers it expects
 * to be asked for, calls the service, and compares the returned outcome with the stored row. The
 * cases range over rule matches, coverage limits, user answers, remembered grants, failed audit
 * writes and policies that did not load. Answers must be queued before the call, because the
 * provider is asked while the decision is being made.
 */
#include "decision/decision_service.hpp"

#include <sqlite3.h>

#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace ostrel::decision {
namespace {

using approval::ApprovalRequest;
using approval::ApprovalResponse;
using approval::ScopedApprovalGrant;
using approval::ScopedApprovalMemory;
using approval::ScopedApprovalScope;
using event::CoverageLevel;
using event::HealthState;
using event::Outcome;
using event::PolicyDecision;
using event::UserDecision;

// Answers from a script, or builds the answer from the request it is given; records
// every request. Running out of script fails the test.
class ScriptedProvider final : public approval::ApprovalProvider {
 public:
  using Answer = std::function<ApprovalResponse(const ApprovalRequest&)>;

  // Wraps a fixed response in a function, so that both overloads feed one queue and answers come
  // out in the order they were pushed.
  void push(ApprovalResponse response) {
    answers_.push_back([response](const ApprovalRequest&) { return response; });
  }
  void push(Answer answer) { answers_.push_back(std::move(answer)); }

  ApprovalResponse request_approval(const ApprovalRequest& request) override {
    // Recorded before the script is checked, so an unexpected question is counted as well.
    requests.push_back(request);
    if (answers_.empty()) {
      ADD_FAILURE() << "provider asked unexpectedly";
      return ApprovalResponse::unavailable();
    }
    // Moved out before the pop, which destroys the queue's element; the function is then still
    // alive when it runs, and is used once.
    Answer answer = std::move(answers_.front());
    answers_.pop_front();
    return answer(request);
  }

  // Accumulates over a whole test, so a count checked after the second decision includes the first
  // one's question.
  std::vector<ApprovalRequest> requests;

 private:
  std::deque<Answer> answers_;
};

// Builds a rule for shell commands that contain the fragment. The reason is derived from the id,
// which is why the tests expect texts such as "Matched `ask-push`: reason of ask-push".
policy::PolicyRule rule(std::string id, PolicyDecision decision, std::string fragment) {
  policy::PolicyRule r;
  r.id = std::move(id);
  r.description = "d";
  r.decision = decision;
  // Reads r.id because the parameter has already been moved from.
  r.reason = "reason of " + r.id;
  r.condition.action = event::ActionType::ShellCommand;
  r.condition.command_contains = {std::move(fragment)};
  return r;
}

// One rule for each decision that a rule makes here. The fragments do not overlap in the commands
// used below, so a command meets one rule at most, and "ls -la" meets none.
policy::Policy test_policy() {
  policy::Policy p;
  p.id = "test-policy";
  p.version = "3";
  p.rules = {rule("ask-push", PolicyDecision::Ask, "git push"),
             rule("block-rm", PolicyDecision::Block, "rm -rf /"),
             rule("allow-status", PolicyDecision::Allow, "git status")};
  return p;
}

// Shared by the tests of one process and never reset, so ids stay distinct unless a test stores
// the same event twice on purpose.
int event_counter = 0;

// The default coverage lets a block rule take full effect; tests pass another level to see the
// decision lowered or an answer that cannot be enforced.
event::CanonicalEvent shell_event(std::string command,
                                  CoverageLevel coverage = CoverageLevel::Block) {
  event::CanonicalEvent e;
  e.event_id = "evt-" + std::to_string(++event_counter);
  e.timestamp = "1700000000";
  e.agent_kind = "claude-code";
  e.integration = "claude_code_hook";
  e.session_id = "sess-1";
  e.workspace = "/work/repo";
  e.action_type = event::ActionType::ShellCommand;
  e.tool_name = "Bash";
  e.target = std::move(command);
  e.coverage_level = coverage;
  return e;
}

class DecisionServiceTest : public ::testing::Test {
 protected:
  // Opening can fail, so it happens here and not in a constructor: a fatal failure in SetUp makes
  // the framework skip the test body, which relies on store_ having a value.
  void SetUp() override {
    auto opened = audit::AuditStore::open(dir_ / "audit.sqlite3");
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    store_.emplace(std::move(*opened));
  }

  // Makes a new service for each call. Whatever carries over from one decision to the next must
  // therefore live in the store, the provider or the memory passed in.
  DecisionService service(ScopedApprovalMemory* memory = nullptr) {
    return DecisionService(protected_paths::default_protected_path_markers(), policy_, *store_,
                           provider_, memory);
  }

  // The outer result tells whether the read worked, the inner one whether the id exists. A failed
  // read fails the test and is then returned as a missing row, so callers have one thing to check.
  std::optional<audit::AuditRecord> stored(const std::string& event_id) {
    auto found = store_->get_event(event_id);
    EXPECT_TRUE(found.has_value());
    return found ? *found : std::nullopt;
  }

  // Makes every later audit write fail for real: the table goes away underneath the
  // store's own connection.
  void drop_audit_table() {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ / "audit.sqlite3").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "DROP TABLE audit_events", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }

  // Declared before the store, so it is destroyed after it: the database is closed before its
  // directory object goes away.
  ostrel::testing::TempDir dir_;
  policy::Policy policy_ = test_policy();
  std::optional<audit::AuditStore> store_;
  ScriptedProvider provider_;
};

// These two texts apply where the integration can deny. Both are appended to the reason; only the
// second is also shown as a warning, since a time-out is an ordinary result and a missing channel
// is a degraded one.
const std::string kTimeoutDenied = "action was not approved before timeout; execution denied";
const std::string kUnavailableDenied =
    "degraded protection: approval channel unavailable; execution denied where this integration "
    "can deny";

TEST_F(DecisionServiceTest, DecisionsThatNeedNoAnswer) {
  struct Case {
    const char* command;
    bool allowed;
    PolicyDecision decision;
    Outcome outcome;
  };
  // A command that meets no rule is logged and allowed. Allowed commands keep the outcome Unknown,
  // since the decision is made without learning how the command ended; only a block settles it.
  const Case cases[] = {
      {"ls -la", true, PolicyDecision::Log, Outcome::Unknown},
      {"git status", true, PolicyDecision::Allow, Outcome::Unknown},
      {"rm -rf /", false, PolicyDecision::Block, Outcome::Blocked},
  };
  for (const Case& c : cases) {
    event::CanonicalEvent e = shell_event(c.command);
    // Both fields start with values the service would not choose here. The user decision must
    // survive, as nobody was asked, while the health state must be reset from Failed to Healthy.
    e.user_decision = UserDecision::Denied;  // as the integration set it
    e.health_state = HealthState::Failed;
    const DecisionOutcome outcome = service().decide(e);
    EXPECT_EQ(outcome.allowed, c.allowed) << c.command;
    EXPECT_EQ(outcome.effective_decision, c.decision) << c.command;
    EXPECT_EQ(outcome.event.policy_decision, c.decision) << c.command;
    EXPECT_EQ(outcome.event.outcome, c.outcome) << c.command;
    EXPECT_EQ(outcome.event.user_decision, UserDecision::Denied) << c.command;
    EXPECT_EQ(outcome.event.health_state, HealthState::Healthy) << c.command;
    EXPECT_TRUE(outcome.is_protected) << c.command;
    EXPECT_FALSE(outcome.warning.has_value()) << c.command;
    const auto row = stored(e.event_id);
    ASSERT_TRUE(row.has_value()) << c.command;
    // Compares the whole event, so a change made to it after the write, or left out of the write,
    // shows up here.
    EXPECT_EQ(row->event, outcome.event) << c.command;
    EXPECT_EQ(row->policy_id, "test-policy");
    EXPECT_EQ(row->policy_version, "3");
    // Filled only when coverage changed what the policy wanted; the next test shows that case.
    EXPECT_FALSE(row->desired_policy_decision.has_value());
  }
  EXPECT_TRUE(provider_.requests.empty());
}

TEST_F(DecisionServiceTest, CoverageGateLowersABlockToLog) {
  // At Observe the integration cannot stop the command, so the matching block rule ends as a log
  // entry and the command runs.
  const event::CanonicalEvent e = shell_event("rm -rf /", CoverageLevel::Observe);
  const DecisionOutcome outcome = service().decide(e);
  EXPECT_TRUE(outcome.allowed);
  EXPECT_FALSE(outcome.is_protected);
  ASSERT_TRUE(outcome.coverage_limitation.has_value());
  EXPECT_EQ(outcome.warning, outcome.coverage_limitation);
  // The outcome keeps both sides: what the rule asked for, and what could be applied.
  EXPECT_EQ(outcome.policy_decision, PolicyDecision::Block);
  EXPECT_EQ(outcome.effective_decision, PolicyDecision::Log);
  EXPECT_EQ(outcome.event.policy_rule_ids, std::vector<std::string>{"block-rm"});
  const auto row = stored(e.event_id);
  ASSERT_TRUE(row.has_value());
  // In the row the event carries the applied decision, Log, and the separate column keeps the
  // wanted one, Block. Without that column the record would not show that a block rule had
  // matched.
  EXPECT_EQ(row->event.policy_decision, PolicyDecision::Log);
  EXPECT_EQ(row->desired_policy_decision, PolicyDecision::Block);
  EXPECT_EQ(row->coverage_limitation, outcome.coverage_limitation);
}

TEST_F(DecisionServiceTest, AnswerApplicationTable) {
  struct Case {
    const char* name;
    const char* command;
    CoverageLevel coverage;
    ApprovalResponse answer;
    bool allowed;
    // Empty when the channel was unavailable: no user decided, and an earlier value must not
    // remain.
    std::optional<UserDecision> user_decision;
    Outcome outcome;
    HealthState health;
    std::string reason_suffix;  // appended to the evaluation's reason
    std::optional<std::string> warning;
  };
  const std::string ask_reason = "Matched `ask-push`: reason of ask-push";
  // What an unanswered question leads to depends on coverage. Block and Ask can deny, so the
  // command is stopped; Sandbox and ManagedEnforce cannot, so it runs and the reason says so. A
  // clear approval or denial adds no text.
  const Case cases[] = {
      {"approved", "git push", CoverageLevel::Block, ApprovalResponse::approved(), true,
       UserDecision::Approved, Outcome::Unknown, HealthState::Healthy, "", std::nullopt},
      {"denied", "git push", CoverageLevel::Block, ApprovalResponse::denied(), false,
       UserDecision::Denied, Outcome::Blocked, HealthState::Healthy, "", std::nullopt},
      {"no response where it can deny", "git push", CoverageLevel::Ask,
       ApprovalResponse::no_response(), false, UserDecision::NoResponse, Outcome::Blocked,
       HealthState::Healthy, " " + kTimeoutDenied, std::nullopt},
      {"no response where it cannot deny", "git push", CoverageLevel::Sandbox,
       ApprovalResponse::no_response(), true, UserDecision::NoResponse, Outcome::Unknown,
       HealthState::Healthy,
       " action was not approved before timeout, but this integration could not deny execution",
       std::nullopt},
      {"unavailable where it can deny", "git push", CoverageLevel::Block,
       ApprovalResponse::unavailable(), false, std::nullopt, Outcome::Blocked,
       HealthState::Degraded, " " + kUnavailableDenied, kUnavailableDenied},
      {"unavailable where it cannot deny", "git push", CoverageLevel::ManagedEnforce,
       ApprovalResponse::unavailable(), true, std::nullopt, Outcome::Unknown, HealthState::Degraded,
       " degraded protection: approval channel unavailable; this integration could not deny "
       "execution",
       "degraded protection: approval channel unavailable; this integration could not deny "
       "execution"},
  };
  for (const Case& c : cases) {
    provider_.push(c.answer);
    event::CanonicalEvent e = shell_event(c.command, c.coverage);
    e.user_decision = UserDecision::Approved;  // must be replaced by every answer
    const DecisionOutcome outcome = service().decide(e);
    EXPECT_EQ(outcome.allowed, c.allowed) << c.name;
    EXPECT_EQ(outcome.event.user_decision, c.user_decision) << c.name;
    EXPECT_EQ(outcome.event.outcome, c.outcome) << c.name;
    EXPECT_EQ(outcome.event.health_state, c.health) << c.name;
    // For a time-out at Ask coverage this is "Matched `ask-push`: reason of ask-push" followed by
    // a space and the time-out text; the suffixes in the table bring their own leading space.
    EXPECT_EQ(outcome.event.decision_reason, ask_reason + c.reason_suffix) << c.name;
    EXPECT_EQ(outcome.warning, c.warning) << c.name;
    // Protection follows health, not permission: a time-out that lets the command run still counts
    // as protected, whereas an unavailable channel does not, even when the command was denied.
    EXPECT_EQ(outcome.is_protected, c.health == HealthState::Healthy) << c.name;
    const auto row = stored(e.event_id);
    ASSERT_TRUE(row.has_value()) << c.name;
    EXPECT_EQ(row->event, outcome.event) << c.name;
  }
  // One question per case, so no answer was reused or skipped.
  ASSERT_EQ(provider_.requests.size(), std::size(cases));
  // The request of the first case shows which event fields reach the approver; agent_kind arrives
  // as agent, and the reason is still without any suffix.
  const ApprovalRequest& request = provider_.requests.front();
  EXPECT_EQ(request.agent, "claude-code");
  EXPECT_EQ(request.session_id, "sess-1");
  EXPECT_EQ(request.workspace, "/work/repo");
  EXPECT_EQ(request.target, "git push");
  EXPECT_EQ(request.effective_decision, PolicyDecision::Ask);
  EXPECT_EQ(request.policy_rule_ids, std::vector<std::string>{"ask-push"});
  EXPECT_EQ(request.reason, ask_reason);
}

// The asked event is on record while the user is asked: a guard ended during the wait
// (the agent's hook time-out) leaves that row. The answer then takes the row's place.
TEST_F(DecisionServiceTest, AskedEventIsStoredBeforeTheWaitAndRewrittenWithTheAnswer) {
  const std::string ask_reason = "Matched `ask-push`: reason of ask-push";
  // In the second pass the event's id is already taken, so the pending row has to be stored under
  // another one.
  for (const bool repeated_id : {false, true}) {
    SCOPED_TRACE(repeated_id ? "id already stored" : "new id");
    event::CanonicalEvent e = shell_event("git push");
    if (repeated_id) {
      ASSERT_TRUE(store_->insert_event({e, {}, {}, {}, {}}));
    }
    const std::string pending_id = repeated_id ? "" : e.event_id;
    std::optional<audit::AuditRecord> while_asked;
    // Runs inside decide(), at the moment a user would be thinking, and so sees the store as an
    // interrupted run would leave it. Capturing by reference works because the locals outlive that
    // call.
    provider_.push([&](const ApprovalRequest&) {
      auto rows = store_->recent_events(1);
      EXPECT_TRUE(rows && rows->size() == 1);
      if (rows && !rows->empty()) while_asked = rows->front();
      return ApprovalResponse::denied();
    });
    // Counted after the optional insert, so the decision alone accounts for the difference: 0 to 1
    // in the first pass, and 2 to 3 in the second, which begins with the first pass's row.
    const auto before = store_->summarize_events();
    const DecisionOutcome outcome = service().decide(e);
    ASSERT_TRUE(while_asked);
    // Degraded with an unknown outcome is the truthful record if no answer ever comes; the answer
    // below turns it into Healthy.
    EXPECT_EQ(while_asked->event.health_state, HealthState::Degraded);
    EXPECT_EQ(while_asked->event.outcome, Outcome::Unknown);
    EXPECT_EQ(while_asked->event.policy_decision, PolicyDecision::Ask);
    EXPECT_EQ(while_asked->event.decision_reason,
              ask_reason + " " + std::string(kUnansweredAskText));
    EXPECT_EQ(while_asked->policy_id, "test-policy");
    // One row per decision: the pending one became the answered one.
    const auto after = store_->summarize_events();
    ASSERT_TRUE(before && after);
    EXPECT_EQ(after->total, before->total + 1);
    auto rows = store_->recent_events(1);
    ASSERT_TRUE(rows && rows->size() == 1);
    // The same id before and after shows that the pending row was rewritten and not joined by a
    // second one.
    EXPECT_EQ(rows->front().event.event_id, while_asked->event.event_id);
    if (!repeated_id) {
      EXPECT_EQ(rows->front().event.event_id, pending_id);
    }
    auto answered = rows->front().event;
    // With a repeated id the stored row and the returned event may carry different ids. They are
    // aligned here so that the comparison covers the remaining fields.
    answered.event_id = outcome.event.event_id;
    EXPECT_EQ(answered, outcome.event);
    EXPECT_EQ(answered.user_decision, UserDecision::Denied);
    EXPECT_EQ(answered.health_state, HealthState::Healthy);
  }
}

TEST_F(DecisionServiceTest, UnavailableReplacesTheCoverageWarning) {
  // Coverage "ask" turns the block rule into an ask and explains why in the warning.
  provider_.push(ApprovalResponse::unavailable());
  const DecisionOutcome outcome = service().decide(shell_event("rm -rf /", CoverageLevel::Ask));
  // The limitation keeps its own field, so replacing the warning does not lose the reason why a
  // block became a question.
  ASSERT_TRUE(outcome.coverage_limitation.has_value());
  EXPECT_FALSE(outcome.allowed);
  EXPECT_EQ(outcome.warning, kUnavailableDenied);
}

// Builds the answer of an approver who grants more than this one request. The grant takes its
// details from the request, so altering the request first, as a later test does, yields a grant
// for something else.
ApprovalResponse scoped_from(const ApprovalRequest& request, ScopedApprovalScope scope,
                             std::optional<std::string> session = std::nullopt) {
  auto grant = ScopedApprovalGrant::from_request(request, std::move(session), scope);
  EXPECT_TRUE(grant.has_value());
  return ApprovalResponse::scoped(*grant);
}

TEST_F(DecisionServiceTest, ScopedGrantIsRememberedAndAppliedWithoutAsking) {
  // The clock stands still at 5000 and the grant runs until 9000, so it is valid for both
  // decisions without any waiting.
  ScopedApprovalMemory memory([] { return std::uint64_t{5000}; });
  provider_.push([](const ApprovalRequest& r) {
    return scoped_from(r, ScopedApprovalScope::repository(9000));
  });
  const DecisionOutcome first = service(&memory).decide(shell_event("git push"));
  EXPECT_TRUE(first.allowed);
  EXPECT_EQ(first.event.user_decision, UserDecision::Approved);
  EXPECT_FALSE(first.warning.has_value());
  ASSERT_EQ(memory.records().size(), 1u);

  // No answer is queued for this call, so asking the provider would fail the test. The memory is
  // what links the two separate service objects.
  const DecisionOutcome second = service(&memory).decide(shell_event("git push"));
  EXPECT_EQ(provider_.requests.size(), 1u);  // answered from memory
  EXPECT_TRUE(second.allowed);
  EXPECT_EQ(second.event.user_decision, UserDecision::Approved);
  EXPECT_EQ(second.event.outcome, Outcome::Unknown);
  // An approval from memory explains itself in the reason, unlike a fresh one, because no prompt
  // was shown for this command.
  EXPECT_EQ(
      second.event.decision_reason,
      "Matched `ask-push`: reason of ask-push remembered repository-scoped approval for agent "
      "`claude-code`, workspace `/work/repo`, and target `git push` applied");

  // The grant covers its own target only, not every command that starts with it.
  provider_.push(ApprovalResponse::denied());
  // The longer command still contains "git push" and so meets the same rule, but its target
  // differs from the granted one and the user is asked again.
  const DecisionOutcome widened = service(&memory).decide(shell_event("git push --force origin"));
  EXPECT_EQ(provider_.requests.size(), 2u);
  EXPECT_FALSE(widened.allowed);
}

TEST_F(DecisionServiceTest, ScopedGrantsThatAreNotRemembered) {
  struct Case {
    const char* name;
    std::function<ApprovalResponse(const ApprovalRequest&)> answer;
    bool with_memory;
    std::optional<std::string> warning;
  };
  // The user did approve in each case, so the command runs this once. A grant that does not fit
  // the event, has expired or has no memory to go to is dropped silently; one that fits but fails
  // validation produces a warning.
  const Case cases[] = {
      {"other workspace",
       [](const ApprovalRequest& r) {
         ApprovalRequest other = r;
         other.workspace = "/elsewhere";
         return scoped_from(other, ScopedApprovalScope::repository(9000));
       },
       true, std::nullopt},
      {"other session",
       [](const ApprovalRequest& r) {
         // The event belongs to "sess-1", so a grant for this session does not cover it.
         return scoped_from(r, ScopedApprovalScope::session(), "sess-2");
       },
       true, std::nullopt},
      {"expires at exactly now",
       [](const ApprovalRequest& r) {
         // Equal to the clock's 5000: the expiry moment itself no longer counts as valid.
         return scoped_from(r, ScopedApprovalScope::repository(5000));
       },
       true, std::nullopt},
      {"no memory",
       [](const ApprovalRequest& r) {
         // This grant fits the event; only the absent memory keeps it from being remembered.
         return scoped_from(r, ScopedApprovalScope::session(), "sess-1");
       },
       false, std::nullopt},
      {"covers the event but is invalid",
       [](const ApprovalRequest& r) {
         ApprovalResponse response = scoped_from(r, ScopedApprovalScope::session(), "sess-1");
         // Added once the grant exists, so the refusal comes from remembering it and not from
         // building it.
         response.grant->policy_rule_ids.push_back(" ");
         return response;
       },
       true,
       "scoped approval was not remembered (scoped approval requires policy rule ids); approval "
       "applies once only"},
  };
  for (const Case& c : cases) {
    // A new memory per case; a grant kept by one case would otherwise answer the next without
    // asking.
    ScopedApprovalMemory memory([] { return std::uint64_t{5000}; });
    provider_.push(c.answer);
    const DecisionOutcome outcome =
        service(c.with_memory ? &memory : nullptr).decide(shell_event("git push"));
    EXPECT_TRUE(outcome.allowed) << c.name;
    EXPECT_EQ(outcome.event.user_decision, UserDecision::Approved) << c.name;
    EXPECT_EQ(outcome.warning, c.warning) << c.name;
    EXPECT_TRUE(memory.records().empty()) << c.name;
  }
}

TEST_F(DecisionServiceTest, AuditFailureNeverChangesWhetherTheActionRuns) {
  // Done before the first decision, so each write below fails while the store object itself is
  // still in place.
  drop_audit_table();
  // The text between the two parts comes from the failed write, so only the fixed parts are
  // compared.
  const std::string prefix = "degraded protection: audit write failed (";
  const std::string suffix = "); enforcement preserved but this action was not recorded";
  struct Case {
    const char* command;
    CoverageLevel coverage;
    bool allowed;
  };
  // The permissions are the same as with a working store: a failed write must neither release a
  // blocked command nor stop an allowed one.
  const Case cases[] = {
      {"git status", CoverageLevel::Block, true},
      {"rm -rf /", CoverageLevel::Block, false},
      {"rm -rf /", CoverageLevel::Observe, true},  // with a coverage warning before it
  };
  for (const Case& c : cases) {
    const DecisionOutcome outcome = service().decide(shell_event(c.command, c.coverage));
    EXPECT_EQ(outcome.allowed, c.allowed) << c.command;
    EXPECT_EQ(outcome.event.health_state, HealthState::Degraded) << c.command;
    EXPECT_FALSE(outcome.is_protected) << c.command;
    ASSERT_TRUE(outcome.warning && outcome.event.decision_reason) << c.command;
    const std::string& reason = *outcome.event.decision_reason;
    const std::string& warning = *outcome.warning;
    // The search includes the space that separates the audit text from the evaluation's reason; at
    // + 1 then skips it to get the audit text alone.
    const auto at = reason.find(" " + prefix);
    ASSERT_NE(at, std::string::npos) << reason;
    EXPECT_TRUE(reason.ends_with(suffix)) << reason;
    const std::string text = reason.substr(at + 1);
    // An earlier warning is kept and comes first, joined by one space. With no coverage limitation
    // the audit text is the whole warning.
    if (outcome.coverage_limitation) {
      EXPECT_EQ(warning, *outcome.coverage_limitation + " " + text);
    } else {
      EXPECT_EQ(warning, text);
    }
  }
}

// A run whose store could not be opened still decides every path; each event says it
// was not recorded.
TEST_F(DecisionServiceTest, StoreThatCouldNotBeOpenedDegradesButStillEnforces) {
  const audit::AuditError unopened("unable to open database file");
  const std::string text =
      "degraded protection: audit write failed (unable to open database file); enforcement "
      "preserved but this action was not recorded";
  // Takes the error in the place where the fixture's services take a store, so the failure to open
  // becomes the write error reported with each event.
  DecisionService without_store(protected_paths::default_protected_path_markers(), policy_,
                                unopened, provider_);

  const DecisionOutcome allowed = without_store.decide(shell_event("git status"));
  EXPECT_TRUE(allowed.allowed);
  EXPECT_EQ(allowed.event.health_state, HealthState::Degraded);
  EXPECT_FALSE(allowed.is_protected);
  EXPECT_EQ(allowed.warning, text);
  EXPECT_EQ(allowed.event.decision_reason,
            "Matched `allow-status`: reason of allow-status " + text);

  // The question is still put to the user although the pending row cannot be stored either, and
  // the approval counts.
  provider_.push(ApprovalResponse::approved());
  EXPECT_TRUE(without_store.decide(shell_event("git push")).allowed);
  EXPECT_FALSE(without_store.decide(shell_event("rm -rf /")).allowed);

  const DecisionOutcome protected_failure = without_store.decide_after_policy_failure_in_mode(
      policy::FailOpenCause::PolicyLoadFailed, shell_event("git push"), true);
  EXPECT_FALSE(protected_failure.allowed);
  // The texts follow the order of events: first why the policy could not be used, then why the
  // action was not recorded.
  EXPECT_EQ(protected_failure.warning,
            "degraded protection: configured policy failed to load; protected mode denied this "
            "action " +
                text);
  // The fixture did open its own store; it must stay empty because this service was never given
  // it.
  EXPECT_EQ(store_->recent_events(10)->size(), 0u);
}

TEST_F(DecisionServiceTest, PolicyFailurePath) {
  struct Case {
    const char* name;
    policy::FailOpenCause cause;
    bool protected_mode;
    bool allowed;
    std::string message;
  };
  const std::string personal_load =
      "degraded protection: configured policy failed to load; personal mode fails "
      "open and this action was not protected";
  // Blocking needs both a policy that failed to load and protected mode. Without protected mode,
  // or with the daemon as the cause, the action is allowed and reported as unprotected.
  const Case cases[] = {
      {"protected install blocks", policy::FailOpenCause::PolicyLoadFailed, true, false,
       "degraded protection: configured policy failed to load; protected mode denied this action"},
      {"personal install fails open", policy::FailOpenCause::PolicyLoadFailed, false, true,
       personal_load},
      {"other cause fails open even when protected", policy::FailOpenCause::DaemonUnavailable, true,
       true,
       "degraded protection: daemon unavailable; personal mode fails open and this action was not "
       "protected"},
  };
  for (const Case& c : cases) {
    event::CanonicalEvent e = shell_event("git push");
    // Leftovers of an earlier evaluation. The rule ids, match details, user decision and reason
    // must be cleared or replaced, since no policy judged this event, while the risk tags describe
    // the action itself and stay.
    e.policy_rule_ids = {"stale"};
    e.policy_match_details = {{"stale", {"when.action"}}};
    e.user_decision = UserDecision::Approved;
    e.decision_reason = "old";
    e.risk_tags = {"network"};
    const DecisionOutcome outcome =
        service().decide_after_policy_failure_in_mode(c.cause, e, c.protected_mode);
    EXPECT_EQ(outcome.allowed, c.allowed) << c.name;
    EXPECT_FALSE(outcome.is_protected) << c.name;
    EXPECT_EQ(outcome.warning, c.message) << c.name;
    EXPECT_FALSE(outcome.coverage_limitation.has_value()) << c.name;
    // No rule was evaluated and no coverage limit applied, so the wanted, applied and recorded
    // decisions are the same.
    const PolicyDecision decision = c.allowed ? PolicyDecision::Allow : PolicyDecision::Block;
    EXPECT_EQ(outcome.policy_decision, decision) << c.name;
    EXPECT_EQ(outcome.effective_decision, decision) << c.name;
    EXPECT_EQ(outcome.event.policy_decision, decision) << c.name;
    EXPECT_EQ(outcome.event.outcome, c.allowed ? Outcome::Unknown : Outcome::Blocked) << c.name;
    EXPECT_EQ(outcome.event.decision_reason, c.message) << c.name;
    EXPECT_EQ(outcome.event.health_state, HealthState::Degraded) << c.name;
    EXPECT_TRUE(outcome.event.policy_rule_ids.empty()) << c.name;
    EXPECT_TRUE(outcome.event.policy_match_details.empty()) << c.name;
    EXPECT_FALSE(outcome.event.user_decision.has_value()) << c.name;
    EXPECT_EQ(outcome.event.risk_tags, std::vector<std::string>{"network"}) << c.name;
    const auto row = stored(e.event_id);
    ASSERT_TRUE(row.has_value()) << c.name;
    EXPECT_EQ(row->event, outcome.event) << c.name;
    // No policy was in force, so the row must not name one, even though the service was built with
    // a policy.
    EXPECT_FALSE(row->policy_id.has_value()) << c.name;
    EXPECT_FALSE(row->desired_policy_decision.has_value()) << c.name;
  }
  EXPECT_TRUE(provider_.requests.empty());

  // The form without a mode argument gives the personal result here: the same cause that blocks in
  // protected mode lets the action run.
  const DecisionOutcome personal = service().decide_after_policy_failure(
      policy::FailOpenCause::PolicyLoadFailed, shell_event("git push"));
  EXPECT_TRUE(personal.allowed);
  EXPECT_EQ(personal.warning, personal_load);
}

TEST_F(DecisionServiceTest, PolicyFailurePathWithAFailedAuditWriteStillBlocks) {
  // Both failures at once: the policy is unusable and the record cannot be written, yet the block
  // has to stand.
  drop_audit_table();
  const DecisionOutcome outcome = service().decide_after_policy_failure_in_mode(
      policy::FailOpenCause::PolicyLoadFailed, shell_event("git push"), true);
  EXPECT_FALSE(outcome.allowed);
  ASSERT_TRUE(outcome.warning.has_value());
  // Only the beginning is compared, as the words inside the parentheses come from the database
  // error.
  EXPECT_TRUE(outcome.warning->starts_with(
      "degraded protection: configured policy failed to load; protected mode denied this action "
      "degraded protection: audit write failed ("))
      << *outcome.warning;
  // With no matched rule there is no evaluation reason to put first, so the reason and the warning
  // are the same text.
  EXPECT_EQ(outcome.event.decision_reason, outcome.warning);
}

}  // namespace
}  // namespace ostrel::decision
