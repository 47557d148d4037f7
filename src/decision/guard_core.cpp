#include "decision/guard_core.hpp"

#include <unistd.h>

#include <system_error>
#include <utility>

#include "decision/store_marker.hpp"
#include "model/fs.hpp"
#include "policy/argument_paths.hpp"

namespace ostrel::decision {

// The hook answers the agent; its one start-up line is the store's own error, and a
// decision that could not be recorded says so in the answer.
constexpr FrontDoor kHookDoor{
    .warning_prefix = "",
    .store_unavailable_warning = "{}",
    .open_failure_prefix = "failed to open Ostrel audit store: ",
    // The load error is dropped: the policy-failure path words its reason.
    .policy_failure_warning = "",
    .protected_policy_failure_warning = "",
    .honours_protected_mode = true,
    .protected_mode_needs_policy_file = false,
    .policy_stand_in_warning = "",
    .storeless_degraded = true,
    .storeless_plain_approval_only = false,
    .shows_policy_failure_warning = true,
    .unguarded_reason = "",
    .unguarded_silent = false,
};

// `run` decides one launch before anything starts and warns once at start-up.
constexpr FrontDoor kRunDoor{
    .warning_prefix = "ostrel: ",
    .store_unavailable_warning =
        "degraded protection: audit store unavailable ({}); this session will run unrecorded",
    .open_failure_prefix = "",
    .policy_failure_warning =
        "degraded protection: configured policy failed to load ({}); personal mode fails open "
        "and this launch was not policy-checked",
    .protected_policy_failure_warning =
        "degraded protection: configured policy failed to load ({}); protected mode will deny "
        "this launch",
    .honours_protected_mode = true,
    .protected_mode_needs_policy_file = true,
    .policy_stand_in_warning =
        "degraded protection: configured policy failed to load ({}); this launch is decided "
        "with the last policy that loaded",
    .storeless_degraded = false,
    // Nothing could remember a scoped grant, and nothing records the answer.
    .storeless_plain_approval_only = true,
    .shows_policy_failure_warning = false,
    .unguarded_reason = "",
    .unguarded_silent = true,
};

// The proxy warns per call and never takes a policy failure for protected mode.
constexpr FrontDoor kMcpProxyDoor{
    .warning_prefix = "ostrel: ",
    .store_unavailable_warning =
        "degraded protection: audit store unavailable ({}); mcp proxy tool calls will run "
        "unrecorded",
    .open_failure_prefix = "",
    .policy_failure_warning =
        "degraded protection: configured policy failed to load ({}); personal mode fails open "
        "and mcp proxy tool calls will not be policy-checked",
    .protected_policy_failure_warning = "",
    .honours_protected_mode = false,
    .protected_mode_needs_policy_file = false,
    .policy_stand_in_warning =
        "degraded protection: configured policy failed to load ({}); mcp proxy tool calls are "
        "decided with the last policy that loaded",
    .storeless_degraded = false,
    .storeless_plain_approval_only = false,
    .shows_policy_failure_warning = true,
    .unguarded_reason =
        "degraded protection: no policy loaded and no audit store available; personal mode "
        "fails open and this call was not protected",
    .unguarded_silent = false,
};

namespace {

// `prefix`, `text` with its first "{}" replaced by `reason`, and a newline, in one write
// so that concurrent writers cannot split the line. Nothing for an empty text; a
// closed standard error drops it.
void write_guard_warning(std::string_view prefix, std::string_view text, std::string_view reason) {
  if (text.empty()) return;
  std::string line(prefix);
  const std::size_t slot = text.find("{}");
  if (slot == std::string_view::npos) {
    line += text;
  } else {
    line += text.substr(0, slot);
    line += reason;
    line += text.substr(slot + 2);
  }
  line += '\n';
  (void)fs::write_all(STDERR_FILENO, line);
}

// A load error on one line for an event's reason: its first line and, for a TOML error
// block (position, source line, carets, fault), the fault on the last.
std::string one_line(std::string_view message) {
  const std::size_t first_end = message.find('\n');
  if (first_end == std::string_view::npos) return std::string(message);
  std::string_view last = message.substr(message.rfind('\n') + 1);
  std::string line(message.substr(0, first_end));
  if (!last.empty()) {
    line += ": ";
    line += last;
  }
  return line;
}

// Lets only a plain approval through; every other answer stands as a denial.
class PlainApprovalOnly final : public approval::ApprovalProvider {
 public:
  explicit PlainApprovalOnly(approval::ApprovalProvider& inner) : inner_(inner) {}
  approval::ApprovalResponse request_approval(const approval::ApprovalRequest& request) override {
    approval::ApprovalResponse answer = inner_.request_approval(request);
    if (answer.kind == approval::ApprovalResponse::Kind::Approved) return answer;
    return approval::ApprovalResponse::denied();
  }

 private:
  approval::ApprovalProvider& inner_;
};

}  // namespace

tl::expected<audit::AuditStore, audit::AuditError> open_guard_store(
    const std::filesystem::path& audit_db, std::string_view open_failure_prefix) {
  if (auto parent = audit::create_parent_directories(audit_db); !parent) {
    return tl::unexpected(std::move(parent).error());
  }
  auto store = audit::AuditStore::open(audit_db);
  if (!store) {
    return fail<audit::AuditError>(std::string(open_failure_prefix) + store.error().message);
  }
  return std::move(*store);
}

GuardCore::GuardCore(const FrontDoor& door, const config::RuntimePaths& paths,
                     approval::ApprovalProvider& provider)
    : door_(door), provider_(provider), paths_(&paths) {
  if (auto opened = open_guard_store(paths.audit_db, door.open_failure_prefix)) {
    owned_store_.emplace(std::move(*opened));
    store_ = &*owned_store_;
    // An erased or swapped record leaves a trace: the marker outside the database says
    // which store was here before.
    audit::check_store_identity(*owned_store_, paths);
  } else {
    // Losing the audit trail must not switch the guard off: say why and still decide.
    write_guard_warning(door.warning_prefix, door.store_unavailable_warning,
                        opened.error().message);
    store_unavailable_ = std::move(opened).error();
  }

  protected_mode_ = door.honours_protected_mode && config::is_protected_install(paths);
  std::error_code file_error;
  if (protected_mode_ && door.protected_mode_needs_policy_file &&
      !std::filesystem::is_regular_file(paths.policy_file, file_error)) {
    // A protected install never stands the built-in pack in for a missing file.
    write_guard_warning(
        door.warning_prefix,
        "degraded protection: configured policy failed to load (configured policy is missing "
        "in protected mode)",
        "");
  } else if (auto loaded = config::load_configured_policy(paths)) {
    if (!loaded->used_bundled_default) config::remember_last_good_policy(paths, loaded->text);
    owned_policy_.emplace(std::move(*loaded));
    policy_ = &owned_policy_->policy;
  } else if (auto last_good = config::load_last_good_policy(paths)) {
    // A broken file must not switch the guard off: the policy that loaded before decides.
    stand_in_note_ = "degraded protection: configured policy failed to load (" +
                     one_line(loaded.error().message) +
                     "); enforcement preserved with the last policy that loaded";
    write_guard_warning(door.warning_prefix, door.policy_stand_in_warning,
                        loaded.error().message);
    stand_in_policy_.emplace(std::move(*last_good));
    policy_ = &stand_in_policy_->policy;
  } else {
    write_guard_warning(
        door.warning_prefix,
        protected_mode_ ? door.protected_policy_failure_warning : door.policy_failure_warning,
        loaded.error().message);
  }
}

GuardCore::GuardCore(const FrontDoor& door, audit::AuditStore* store,
                     std::optional<audit::AuditError> store_unavailable,
                     const policy::Policy* policy, protected_paths::MarkerList markers,
                     bool protected_install, approval::ApprovalProvider& provider)
    : door_(door),
      provider_(provider),
      store_(store),
      store_unavailable_(store == nullptr ? std::move(store_unavailable) : std::nullopt),
      policy_(policy),
      markers_(std::move(markers)),
      protected_mode_(door.honours_protected_mode && protected_install) {}

const protected_paths::MarkerList& GuardCore::markers() const {
  if (!markers_) markers_ = protected_paths::protected_path_markers_from_runtime(*paths_);
  return *markers_;
}

DecisionOutcome GuardCore::decide(event::CanonicalEvent event,
                                  const strict_json::Node* tool_input) const {
  std::vector<std::string> argument_paths;
  std::vector<std::string> argument_commands;
  if (tool_input != nullptr && event.action_type == event::ActionType::McpToolCall) {
    argument_paths = policy::mcp_argument_paths(*tool_input);
    // The target ("mcp://server/tool") names the server at every door; the tool name
    // does not at the proxy.
    argument_commands =
        policy::mcp_argument_commands(*tool_input, event.target.value_or(std::string()));
  }
  const bool storeless = store_ == nullptr;
  std::optional<audit::AuditError> lost_record;
  if (storeless && door_.storeless_degraded) lost_record = store_unavailable_;
  PlainApprovalOnly plain(provider_);
  approval::ApprovalProvider& asked =
      storeless && door_.storeless_plain_approval_only ? plain : provider_;
  DecisionService service(markers(), policy_, store_, std::move(lost_record), asked);
  if (stand_in_note_) service.set_stand_in_policy_note(*stand_in_note_);
  if (policy_ != nullptr) {
    return service.decide(std::move(event), argument_paths, argument_commands);
  }

  DecisionOutcome outcome = service.decide_after_policy_failure_in_mode(
      policy::FailOpenCause::PolicyLoadFailed, std::move(event), protected_mode_);
  if (!door_.shows_policy_failure_warning) outcome.warning.reset();
  if (storeless && door_.unguarded_silent) {
    outcome.event.decision_reason.reset();
    outcome.warning.reset();
  } else if (storeless && !door_.unguarded_reason.empty()) {
    outcome.event.decision_reason = std::string(door_.unguarded_reason);
    outcome.warning = std::string(door_.unguarded_reason);
  }
  return outcome;
}

}  // namespace ostrel::decision
