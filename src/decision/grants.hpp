// Scoped approval grants: a session- or repository-wide approval, and the memory of
// remembered grants that the daemon consults before asking the user again.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "model/error.hpp"
#include "model/event.hpp"

namespace ostrel::approval {

struct ApprovalRequest;

using ScopedApprovalError = ModuleError<struct ScopedApprovalErrorTag>;

// A session grant lives as long as the memory; a repository grant until `expires_at`.
struct ScopedApprovalScope {
  enum class Kind { Session, Repository };

  Kind kind = Kind::Session;
  std::uint64_t expires_at = 0;  // Unix seconds; meaningful for Repository only

  static ScopedApprovalScope session() { return {Kind::Session, 0}; }
  static ScopedApprovalScope repository(std::uint64_t expires_at) {
    return {Kind::Repository, expires_at};
  }

  friend bool operator==(const ScopedApprovalScope&, const ScopedApprovalScope&) = default;
};

// How a grant's `target_pattern` is compared with a target.
enum class TargetMatch {
  // Byte-for-byte equality. Every grant built from a request uses this: an agent's
  // target that happens to end in "*" (`rm -rf build/*`) must not become a prefix
  // wildcard that approves `rm -rf build/ ~` later.
  Exact,
  // `target_matches_pattern` ("*" alone, or a trailing "*" as a prefix wildcard).
  Pattern,
};

struct ScopedApprovalGrant {
  ScopedApprovalScope scope;
  std::string agent;
  std::string workspace;
  event::ActionType action_type = event::ActionType::ShellCommand;
  std::string target_pattern;
  std::vector<std::string> policy_rule_ids;
  std::optional<std::string> session_id;  // session grants only
  TargetMatch target_match = TargetMatch::Exact;

  // The grant for `request` with the given scope and session id, validated.
  // Fails with "scoped approval requires an ask decision" when the request's effective
  // decision is not "ask", or with `validate_grant`'s message.
  static tl::expected<ScopedApprovalGrant, ScopedApprovalError> from_request(
      const ApprovalRequest& request, std::optional<std::string> session_id,
      ScopedApprovalScope scope);

  // True when `target` falls under this grant's pattern, honouring `target_match`.
  bool covers_target(std::string_view target) const;

  friend bool operator==(const ScopedApprovalGrant&, const ScopedApprovalGrant&) = default;
};

struct ScopedApprovalRecord {
  ScopedApprovalGrant grant;
  std::uint64_t created_at = 0;  // Unix seconds when remembered

  // Same agent, session id, workspace, action type, exact target pattern (and match
  // kind) and rule-id list in order; scope and expiry are not compared.
  bool same_scope_as(const ScopedApprovalGrant& other) const;

  friend bool operator==(const ScopedApprovalRecord&, const ScopedApprovalRecord&) = default;
};

// Nothing when the grant is usable; otherwise the first failing test's message
// (agent, session id, workspace, target pattern, rule ids — in that order).
tl::expected<void, ScopedApprovalError> validate_grant(const ScopedApprovalGrant& grant);

// "*" matches everything; a pattern ending in "*" matches targets that start with the
// rest; any other pattern (also the empty one) only the identical target. Bytes.
bool target_matches_pattern(std::string_view target, std::string_view pattern);

// Whole Unix seconds now; 0 when the clock reads before 1970.
std::uint64_t current_epoch_secs();

// Remembered grants, oldest first. Not thread-safe: one caller at a time (the daemon
// keeps its memory under its state lock).
class ScopedApprovalMemory {
 public:
  using Clock = std::function<std::uint64_t()>;

  // `clock` gives the current Unix seconds; tests inject a fixed one.
  explicit ScopedApprovalMemory(Clock clock = current_epoch_secs);

  // Validates and stores `grant`, after dropping expired records and any record of the
  // same scope. Fails with `validate_grant`'s message and then stores nothing.
  tl::expected<void, ScopedApprovalError> remember(ScopedApprovalGrant grant);

  // A copy of the oldest live record that covers `request` (whose effective decision
  // must be "ask" and whose rule ids must be non-empty), or nothing. Drops expired records.
  std::optional<ScopedApprovalRecord> matching_request(const ApprovalRequest& request);

  // As `matching_request`, for an event and the evaluation's matched rule ids; an empty
  // rule-id list is contained in every record's.
  std::optional<ScopedApprovalRecord> matching_record(const event::CanonicalEvent& event,
                                                      const std::vector<std::string>& rule_ids);

  const std::vector<ScopedApprovalRecord>& records() const { return records_; }

  // The memory's current Unix seconds, the time its expiry tests use.
  std::uint64_t now() const { return clock_(); }

 private:
  void drop_expired();

  Clock clock_;
  std::vector<ScopedApprovalRecord> records_;
};

}  // namespace ostrel::approval
