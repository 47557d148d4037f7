#include "decision/grants.hpp"

#include <gtest/gtest.h>

#include "decision/approval.hpp"

namespace ostrel::approval {
namespace {

using event::ActionType;
using event::PolicyDecision;

ApprovalRequest ask_request() {
  ApprovalRequest request;
  request.event_id = "evt-1";
  request.agent = "claude-code";
  request.session_id = "s1";
  request.workspace = "/repo";
  request.action_type = ActionType::ShellCommand;
  request.target = "git push";
  request.effective_decision = PolicyDecision::Ask;
  request.policy_rule_ids = {"r1", "r2"};
  request.reason = "asks";
  return request;
}

struct FakeClock {
  std::uint64_t now = 1000;
  ScopedApprovalMemory::Clock fn() {
    return [this] { return now; };
  }
};

TEST(ScopedApprovalGrantTest, FromRequestValidation) {
  struct Case {
    const char* name;
    void (*edit)(ApprovalRequest&, std::optional<std::string>&);
    const char* message;  // nullptr: succeeds
  };
  const Case cases[] = {
      {"valid session grant", [](ApprovalRequest&, std::optional<std::string>&) {}, nullptr},
      {"block decision",
       [](ApprovalRequest& r, std::optional<std::string>&) {
         r.effective_decision = PolicyDecision::Block;
       },
       "scoped approval requires an ask decision"},
      {"blank agent", [](ApprovalRequest& r, std::optional<std::string>&) { r.agent = " \t"; },
       "scoped approval requires an agent"},
      {"blank session id", [](ApprovalRequest&, std::optional<std::string>& s) { s = "\u00a0"; },
       "session-scoped approval requires a session id"},
      {"blank workspace", [](ApprovalRequest& r, std::optional<std::string>&) { r.workspace = ""; },
       "scoped approval requires a workspace"},
      {"no target", [](ApprovalRequest& r, std::optional<std::string>&) { r.target.reset(); },
       "scoped approval requires a target pattern"},
      {"no rule ids",
       [](ApprovalRequest& r, std::optional<std::string>&) { r.policy_rule_ids.clear(); },
       "scoped approval requires policy rule ids"},
      {"one blank rule id",
       [](ApprovalRequest& r, std::optional<std::string>&) { r.policy_rule_ids.push_back(" "); },
       "scoped approval requires policy rule ids"},
      // Agent is tested before the session id.
      {"blank agent and session",
       [](ApprovalRequest& r, std::optional<std::string>& s) {
         r.agent = "";
         s = "";
       },
       "scoped approval requires an agent"},
  };
  for (const Case& c : cases) {
    ApprovalRequest request = ask_request();
    std::optional<std::string> session = "s1";
    c.edit(request, session);
    auto grant =
        ScopedApprovalGrant::from_request(request, session, ScopedApprovalScope::session());
    if (c.message == nullptr) {
      ASSERT_TRUE(grant.has_value()) << c.name << ": " << grant.error().message;
      EXPECT_EQ(grant->target_pattern, "git push");
      EXPECT_EQ(grant->session_id, "s1");
      EXPECT_EQ(grant->target_match, TargetMatch::Exact);
    } else {
      ASSERT_FALSE(grant.has_value()) << c.name;
      EXPECT_EQ(grant.error().message, c.message) << c.name;
    }
  }
}

TEST(ScopedApprovalGrantTest, TargetMatchesPattern) {
  struct Case {
    const char* target;
    const char* pattern;
    bool matches;
  };
  const Case cases[] = {
      {"anything at all", "*", true},
      {"", "*", true},
      {"rm -rf build/", "rm -rf build/*", true},  // the pattern without its star
      {"rm -rf build/x", "rm -rf build/*", true},
      {"rm -rf buil", "rm -rf build/*", false},
      {"git push", "git push", true},
      {"git push ", "git push", false},
      {"", "", true},
      {"x", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(target_matches_pattern(c.target, c.pattern), c.matches)
        << c.target << " / " << c.pattern;
  }
}

TEST(ScopedApprovalMemoryTest, GrantFromRequestMatchesItsTargetExactly) {
  FakeClock clock;
  ScopedApprovalMemory memory(clock.fn());
  ApprovalRequest request = ask_request();
  request.target = "rm -rf build/*";
  auto grant = ScopedApprovalGrant::from_request(request, std::nullopt,
                                                 ScopedApprovalScope::repository(5000));
  ASSERT_TRUE(grant.has_value());
  ASSERT_TRUE(memory.remember(*grant).has_value());

  EXPECT_TRUE(memory.matching_request(request).has_value());
  ApprovalRequest widened = request;
  widened.target = "rm -rf build/ ~";
  EXPECT_FALSE(memory.matching_request(widened).has_value());

  // A hand-made pattern grant still works as a prefix wildcard.
  ScopedApprovalGrant pattern = *grant;
  pattern.target_match = TargetMatch::Pattern;
  ASSERT_TRUE(memory.remember(pattern).has_value());
  EXPECT_EQ(memory.records().size(), 2u);  // different match kinds are different scopes
  auto found = memory.matching_request(widened);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->grant.target_match, TargetMatch::Pattern);
}

TEST(ScopedApprovalMemoryTest, RememberingTwiceKeepsOneRecordWithTheLaterTimes) {
  FakeClock clock;
  ScopedApprovalMemory memory(clock.fn());
  auto first = ScopedApprovalGrant::from_request(ask_request(), std::nullopt,
                                                 ScopedApprovalScope::repository(2000));
  ASSERT_TRUE(memory.remember(*first).has_value());
  clock.now = 1500;
  auto second = ScopedApprovalGrant::from_request(ask_request(), std::nullopt,
                                                  ScopedApprovalScope::repository(9000));
  ASSERT_TRUE(memory.remember(*second).has_value());
  ASSERT_EQ(memory.records().size(), 1u);
  EXPECT_EQ(memory.records()[0].created_at, 1500u);
  EXPECT_EQ(memory.records()[0].grant.scope.expires_at, 9000u);
}

TEST(ScopedApprovalMemoryTest, InvalidGrantIsNotStored) {
  ScopedApprovalMemory memory;
  ScopedApprovalGrant grant;
  grant.agent = "a";
  grant.workspace = "/w";
  grant.target_pattern = "t";
  auto result = memory.remember(grant);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "scoped approval requires policy rule ids");
  EXPECT_TRUE(memory.records().empty());
}

TEST(ScopedApprovalMemoryTest, RepositoryRecordExpiresAtExactlyNow) {
  FakeClock clock;
  ScopedApprovalMemory memory(clock.fn());
  auto grant = ScopedApprovalGrant::from_request(ask_request(), std::nullopt,
                                                 ScopedApprovalScope::repository(1001));
  ASSERT_TRUE(memory.remember(*grant).has_value());
  EXPECT_TRUE(memory.matching_request(ask_request()).has_value());
  clock.now = 1001;
  EXPECT_FALSE(memory.matching_request(ask_request()).has_value());
  EXPECT_TRUE(memory.records().empty());  // pruned by the lookup
}

TEST(ScopedApprovalMemoryTest, SessionAndRepositoryScopes) {
  FakeClock clock;
  ScopedApprovalMemory memory(clock.fn());
  auto session =
      ScopedApprovalGrant::from_request(ask_request(), "s1", ScopedApprovalScope::session());
  ASSERT_TRUE(memory.remember(*session).has_value());
  ApprovalRequest other_session = ask_request();
  other_session.session_id = "s2";
  EXPECT_TRUE(memory.matching_request(ask_request()).has_value());
  EXPECT_FALSE(memory.matching_request(other_session).has_value());

  clock.now = 1'000'000'000;  // session records never expire
  EXPECT_TRUE(memory.matching_request(ask_request()).has_value());

  auto repo = ScopedApprovalGrant::from_request(ask_request(), std::nullopt,
                                                ScopedApprovalScope::repository(2'000'000'000));
  ASSERT_TRUE(memory.remember(*repo).has_value());
  auto found = memory.matching_request(other_session);
  ASSERT_TRUE(found.has_value());
  EXPECT_FALSE(found->grant.session_id.has_value());
}

TEST(ScopedApprovalMemoryTest, RuleIdContainmentAndFieldMismatches) {
  FakeClock clock;
  ScopedApprovalMemory memory(clock.fn());
  auto grant = ScopedApprovalGrant::from_request(ask_request(), std::nullopt,
                                                 ScopedApprovalScope::repository(5000));
  ASSERT_TRUE(memory.remember(*grant).has_value());

  struct Case {
    const char* name;
    void (*edit)(ApprovalRequest&);
    bool matches;
  };
  const Case cases[] = {
      {"one of the two rules", [](ApprovalRequest& r) { r.policy_rule_ids = {"r2"}; }, true},
      {"a third rule",
       [](ApprovalRequest& r) {
         r.policy_rule_ids = {"r1", "r3"};
       },
       false},
      {"no rule ids", [](ApprovalRequest& r) { r.policy_rule_ids.clear(); }, false},
      {"not an ask", [](ApprovalRequest& r) { r.effective_decision = PolicyDecision::Block; },
       false},
      {"no target", [](ApprovalRequest& r) { r.target.reset(); }, false},
      {"other agent", [](ApprovalRequest& r) { r.agent = "codex"; }, false},
      {"other workspace", [](ApprovalRequest& r) { r.workspace = "/other"; }, false},
      {"other action", [](ApprovalRequest& r) { r.action_type = ActionType::FileWrite; }, false},
  };
  for (const Case& c : cases) {
    ApprovalRequest request = ask_request();
    c.edit(request);
    EXPECT_EQ(memory.matching_request(request).has_value(), c.matches) << c.name;
  }

  // The event lookup treats an empty rule-id list as contained in every record.
  event::CanonicalEvent event;
  event.agent_kind = "claude-code";
  event.session_id = "s9";
  event.workspace = "/repo";
  event.action_type = ActionType::ShellCommand;
  event.target = "git push";
  EXPECT_TRUE(memory.matching_record(event, {}).has_value());
  EXPECT_FALSE(memory.matching_record(event, {"r3"}).has_value());
  event.target.reset();
  EXPECT_FALSE(memory.matching_record(event, {}).has_value());
}

}  // namespace
}  // namespace ostrel::approval
