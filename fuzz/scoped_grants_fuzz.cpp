// Scoped approval grants as the daemon makes and consults them: a channel's
// "approved_for_session" or "approved_for_repo" answer turns an ask into a grant, which
// the memory remembers; later asks are looked up in it. A remembered approval never
// matches a request outside its scope: the same agent, workspace, action and target
// (byte for byte), rule ids all among the grant's, an ask, the same session for a
// session grant, and before the expiry of a repository grant.
//
// The input: a count k, k operations of four bytes, then target texts separated by NUL
// bytes. An operation's first byte is the kind (modulo 4: a session answer, a repository
// answer, a lookup, the clock moved on by the second byte in hours); the other bytes
// build the request from small sets of agents, sessions, workspaces, actions, decisions
// and rule ids, so that requests differ in one field at a time.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "decision/approval.hpp"
#include "decision/daemon_routing.hpp"
#include "decision/grants.hpp"
#include "fuzz_check.hpp"

namespace {

namespace approval = ostrel::approval;
using ostrel::event::ActionType;
using ostrel::event::PolicyDecision;

approval::ApprovalRequest request_of(const std::uint8_t* op,
                                     const std::vector<std::string>& targets) {
  static constexpr std::string_view kAgents[] = {"codex", "claude_code", "Codex", " "};
  static constexpr std::string_view kSessions[] = {"s1", "s2", "", "s1 "};
  static constexpr std::string_view kWorkspaces[] = {"/w", "/w/", "/x", ""};
  static constexpr std::string_view kRules[] = {"r1", "r2", "r3", " "};
  approval::ApprovalRequest request;
  request.event_id = "e";
  request.agent = kAgents[op[1] % 4];
  request.session_id = kSessions[op[1] / 4 % 4];
  request.workspace = kWorkspaces[op[1] / 16 % 4];
  request.action_type = static_cast<ActionType>(op[2] % 8);
  request.effective_decision = static_cast<PolicyDecision>(op[2] / 8 % 4);
  const std::size_t target = (op[2] / 32) * 16 + op[3] / 16;
  if (!targets.empty() && op[1] / 64 != 3) request.target = targets[target % targets.size()];
  for (std::size_t bit = 0; bit < 4; ++bit) {
    if (op[3] & (1u << bit)) request.policy_rule_ids.emplace_back(kRules[bit]);
  }
  return request;
}

bool contains_all(const std::vector<std::string>& grant, const std::vector<std::string>& asked) {
  return std::all_of(asked.begin(), asked.end(), [&](const std::string& id) {
    return std::find(grant.begin(), grant.end(), id) != grant.end();
  });
}

// The scope test, written out apart from the memory's.
void check_in_scope(const approval::ScopedApprovalRecord& record,
                    const approval::ApprovalRequest& request, std::uint64_t now,
                    const std::vector<approval::ScopedApprovalGrant>& remembered) {
  const approval::ScopedApprovalGrant& grant = record.grant;
  OSTREL_FUZZ_CHECK(std::find(remembered.begin(), remembered.end(), grant) != remembered.end());
  OSTREL_FUZZ_CHECK(request.effective_decision == PolicyDecision::Ask);
  OSTREL_FUZZ_CHECK(grant.agent == request.agent);
  OSTREL_FUZZ_CHECK(grant.workspace == request.workspace);
  OSTREL_FUZZ_CHECK(grant.action_type == request.action_type);
  OSTREL_FUZZ_CHECK(request.target && grant.target_pattern == *request.target);
  OSTREL_FUZZ_CHECK(!request.policy_rule_ids.empty());
  OSTREL_FUZZ_CHECK(contains_all(grant.policy_rule_ids, request.policy_rule_ids));
  if (grant.scope.kind == approval::ScopedApprovalScope::Kind::Session) {
    OSTREL_FUZZ_CHECK(grant.session_id && *grant.session_id == request.session_id);
  } else {
    OSTREL_FUZZ_CHECK(now < grant.scope.expires_at);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t count = std::min<std::size_t>(data[0], (size - 1) / 4);
  const std::uint8_t* ops = data + 1;
  std::vector<std::string> targets;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1 + count * 4, size - 1 - count * 4);
  while (!rest.empty() && targets.size() < 64) {
    const std::size_t nul = rest.find('\0');
    targets.emplace_back(rest.substr(0, nul));
    rest.remove_prefix(nul == std::string_view::npos ? rest.size() : nul + 1);
  }

  // The memory's clock starts at the real one, which sets repository grants' expiry.
  std::uint64_t now = approval::current_epoch_secs();
  approval::ScopedApprovalMemory memory([&now] { return now; });
  std::vector<approval::ScopedApprovalGrant> remembered;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* op = ops + i * 4;
    const approval::ApprovalRequest request = request_of(op, targets);
    switch (op[0] % 4) {
      case 0:
      case 1: {
        const auto response = ostrel::daemon::submitted_response(
            op[0] % 4 == 0 ? "approved_for_session" : "approved_for_repo", request);
        if (!response) break;
        OSTREL_FUZZ_CHECK(response->kind == approval::ApprovalResponse::Kind::Scoped &&
                          response->grant);
        if (memory.remember(*response->grant)) remembered.push_back(*response->grant);
        break;
      }
      case 2:
        if (const auto record = memory.matching_request(request)) {
          check_in_scope(*record, request, now, remembered);
        }
        break;
      default:
        now += std::uint64_t{op[1]} * 3600;
        break;
    }
  }
  return 0;
}
