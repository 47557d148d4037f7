// The guard's start-up and its store × policy ladder, once for the three front doors
// (the agents' hook commands, `ostrel run` and the MCP proxy). A core holds what a run
// could open: the audit store or the reason it is unavailable, the configured policy or
// nothing when it failed to load, the protection mode and the protected-path markers.
// What the front doors make differ is a row of one table (FrontDoor), read here:
//
//                  store                        no store
//   policy         decide and record            decide; the row says whether the
//                                               decision is degraded for the lost record
//                                               (and `run` runs only a plain approval)
//   no policy      policy-failure path in the   the same path unrecorded; the row may
//                  row's mode, recorded         word it or keep it silent
//
// A configured policy that fails to load is not "no policy" while the last policy that
// loaded is kept (config::load_last_good_policy): that one decides, and every decision
// is recorded degraded, naming the load error. Only without such a copy (a first run
// with a broken file) does the policy-failure path decide.
//
// A core is used from one thread at a time; `decide` blocks while the provider asks.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "decision/approval.hpp"
#include "decision/audit.hpp"
#include "decision/decision_service.hpp"
#include "model/config.hpp"
#include "model/event.hpp"
#include "model/strict_json.hpp"
#include "policy/configured_policy.hpp"
#include "policy/policy.hpp"
#include "policy/protected_paths.hpp"

namespace ostrel::decision {

// One front door's row. Warning texts hold "{}" where the reason goes; each is written
// on standard error as `warning_prefix`, the text and a newline; an empty text is not
// written.
struct FrontDoor {
  std::string_view warning_prefix;
  // The audit store could not be opened. Its reason is the failing step's message, the
  // store's own open error with `open_failure_prefix` before it.
  std::string_view store_unavailable_warning;
  std::string_view open_failure_prefix;
  // The configured policy failed to load, in personal and in protected mode.
  std::string_view policy_failure_warning;
  std::string_view protected_policy_failure_warning;
  // Whether a protected install blocks where the policy failed to load (otherwise the
  // door always fails open), and whether it then also refuses a missing policy file
  // rather than the built-in default pack.
  bool honours_protected_mode;
  bool protected_mode_needs_policy_file;
  // The configured policy failed to load and the last policy that loaded decides in
  // its place.
  std::string_view policy_stand_in_warning;
  // Without a store: whether each decision is degraded for the record it could not
  // write (otherwise it is just not recorded), and whether only a plain approval lets
  // an asked action run (any other answer stands as a denial).
  bool storeless_degraded;
  bool storeless_plain_approval_only;
  // Whether the policy-failure path's warning is given to the door.
  bool shows_policy_failure_warning;
  // Neither store nor policy: the reason and warning that replace the policy-failure
  // path's (empty: kept), or nothing at all when `unguarded_silent` (the start-up
  // warnings said it).
  std::string_view unguarded_reason;
  bool unguarded_silent;
};

// The rows: the agents' hook commands, `ostrel run`, the MCP proxy.
extern const FrontDoor kHookDoor;
extern const FrontDoor kRunDoor;
extern const FrontDoor kMcpProxyDoor;

// Creates the parent directory of `audit_db` with its missing ancestors, then opens
// (creating and migrating when needed) the store there. The error is the failing step's
// message: the directory error ("failed to create directory `{}`: {}"), or the store's
// own with `open_failure_prefix` before it.
tl::expected<audit::AuditStore, audit::AuditError> open_guard_store(
    const std::filesystem::path& audit_db, std::string_view open_failure_prefix = "");

class GuardCore {
 public:
  // Opens the store and loads the configured policy for `door` from `paths`, writing
  // the row's warnings for whatever failed. Never fails. `paths` and `provider` must
  // outlive the core.
  GuardCore(const FrontDoor& door, const config::RuntimePaths& paths,
            approval::ApprovalProvider& provider);

  // A core over parts the caller already holds (borrowed; they must outlive it):
  // `store` null with `store_unavailable` saying why, `policy` null when it failed to
  // load. `protected_install` is the install's mode, which the row may ignore.
  GuardCore(const FrontDoor& door, audit::AuditStore* store,
            std::optional<audit::AuditError> store_unavailable, const policy::Policy* policy,
            protected_paths::MarkerList markers, bool protected_install,
            approval::ApprovalProvider& provider);

  // It points into itself.
  GuardCore(const GuardCore&) = delete;
  GuardCore& operator=(const GuardCore&) = delete;

  // Decides `event` down the ladder above. For an MCP tool call, the paths that its
  // arguments `tool_input` name (policy::mcp_argument_paths) are judged as a file tool's
  // targets would be, and the shell commands they hold (policy::mcp_argument_commands)
  // as a shell tool's commands, so that every door that hands the arguments over decides
  // the call alike, and alike with the shell door. Never fails. The core itself is not changed; what it points to is (the store,
  // the provider).
  DecisionOutcome decide(event::CanonicalEvent event,
                         const strict_json::Node* tool_input = nullptr) const;

  // The open store, or null.
  audit::AuditStore* store() const { return store_; }
  // The loaded policy (the last good one standing in for a broken file), or null.
  const policy::Policy* policy() const { return policy_; }
  // The degraded-protection text every decision carries while the last good policy
  // stands in for the configured one; nothing otherwise.
  const std::optional<std::string>& stand_in_note() const { return stand_in_note_; }
  // The protected-path markers decisions use, worked out from the paths at the first
  // need: a run that decides nothing (a post-tool hook) never pays for them.
  const protected_paths::MarkerList& markers() const;
  // Whether a policy failure blocks here: the install is protected and the row honours it.
  bool protected_mode() const { return protected_mode_; }

 private:
  const FrontDoor& door_;
  approval::ApprovalProvider& provider_;
  std::optional<audit::AuditStore> owned_store_;
  std::optional<config::ConfiguredPolicy> owned_policy_;
  std::optional<config::LastGoodPolicy> stand_in_policy_;
  std::optional<std::string> stand_in_note_;
  audit::AuditStore* store_ = nullptr;
  std::optional<audit::AuditError> store_unavailable_;
  const policy::Policy* policy_ = nullptr;
  const config::RuntimePaths* paths_ = nullptr;  // null: `markers_` given
  mutable std::optional<protected_paths::MarkerList> markers_;
  bool protected_mode_ = false;
};

}  // namespace ostrel::decision
