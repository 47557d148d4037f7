/*
 * Runs one command as a recorded session: the launch is decided first, then the command is spawned
 * and waited for, and its result becomes the wrapper's exit status. run_wrapped_command drives the
 * sequence and calls the event builders, the environment filter and the audit writers on the way.
 * The events of a run share one SessionIdentity, which ties the launch, start and end records
 * together. The signal forwarding target is process-wide, so blocking, spawning, setting the
 * target, clearing it and reaping must keep their order.
 */
#include "wrapper/wrapper.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>

#include "decision/guard_core.hpp"
#include "model/clock.hpp"
#include "model/fs.hpp"
#include "model/os_error.hpp"
#include "model/process.hpp"
#include "model/text.hpp"
#include "wrapper/signals.hpp"

extern char** environ;

namespace ostrel::wrapper {
namespace {

namespace stdfs = std::filesystem;
using event::CanonicalEvent;

constexpr std::string_view kIntegration = "shell_wrapper";
constexpr std::string_view kSessionReason = "session recorded, actions inside not inspected";
constexpr int kBlocked = 126;
constexpr int kNotStarted = 127;
constexpr int kWaitFailed = 1;

// The id has no counter in it, so a session has room for one event of a kind: a second "start"
// would get the same id as the first.
std::string event_id(const SessionIdentity& identity, std::string_view kind) {
  std::string id(kIntegration);
  id += ':';
  id += identity.session_id;
  id += ':';
  id += kind;
  return id;
}

// The name part of one "NAME=value" entry: everything before the first "=".
std::string_view entry_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// The child's environment: ours without the entries whose name is in `removed`.
std::vector<std::string> environment_without(const std::vector<std::string>& removed) {
  // Entries are matched by name alone, so when a name occurs twice and one of the two was judged
  // sensitive, both go. The comparison is exact, case included.
  std::vector<std::string> kept;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    bool drop = false;
    for (const auto& name : removed) drop = drop || entry_name(text) == name;
    if (!drop) kept.emplace_back(text);
  }
  return kept;
}

// Waits until the child has ended without reaping it, so that the forwarding target can
// be cleared while the id still belongs to our zombie; the caller then reaps it.
tl::expected<void, int> wait_until_ended(pid_t pid) {
  siginfo_t info{};
  // WNOWAIT leaves the ended child waitable, which keeps its id from being reused; WEXITED covers
  // a normal exit as well as death by a signal. A signal handled during the wait can end it with
  // EINTR, and then it is simply repeated.
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return tl::unexpected(errno);
  }
  return {};
}

// Starts the command with the forwarded signals blocked from before the fork until the
// child's id is recorded: a signal in between waits, then reaches the child, instead of
// ending the wrapper or being dropped.
tl::expected<process::Child, process::ProcessError> start_child(
    const std::vector<std::string>& command, process::SpawnOptions options) {
  // Looked up before the signals are touched: a command that is not found returns here with the
  // mask and the handlers as they were.
  auto program = process::find_program(command.front());
  if (!program) return tl::unexpected(program.error());
  const sigset_t previous_mask = signals::block_forwarded_signals();
  auto dispositions = signals::install_forwarding_handlers();
  options.default_signals = std::move(dispositions.default_signals);
  options.ignored_signals = std::move(dispositions.ignored_signals);
  auto child = process::spawn(*program, {command.begin() + 1, command.end()}, options);
  // Must come before the mask is restored: a pending signal is delivered at that moment, and the
  // child's id has to be known by then. After a failed spawn no id is set, but the mask is
  // restored all the same.
  if (child) signals::forward_signals_to(child->pid());
  signals::restore_signal_mask(previous_mask);
  return child;
}

// Drops the fraction, so a run of 2.9 seconds counts as 2. The steady clock does not go backwards,
// which keeps the cast to unsigned from wrapping when the wall clock is set back during a run.
std::uint64_t whole_seconds_since(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
}

}  // namespace

std::string fresh_session_id() {
  return "wrap-" + std::to_string(clock::unix_nanos()) + "-" + std::to_string(::getpid());
}

std::string current_workspace() {
  std::error_code error;
  const stdfs::path directory = stdfs::current_path(error);
  if (error) return "(unknown)";
  // canonical() sets `error` anew and clears it on success, so the choice below depends on this
  // call and not on the one above.
  const stdfs::path resolved = stdfs::canonical(directory, error);
  return text::to_utf8_lossy((error ? directory : resolved).native());
}

tl::expected<audit::AuditStore, std::string> open_audit_store(const config::RuntimePaths& paths) {
  auto store = decision::open_guard_store(paths.audit_db);
  if (!store) return tl::unexpected(std::move(store.error().message));
  return std::move(*store);
}

CanonicalEvent base_event(const SessionIdentity& identity, std::string event_id,
                          event::ActionType action_type, std::string target,
                          event::CoverageLevel coverage) {
  CanonicalEvent event;
  event.schema_version = 1;
  event.event_id = std::move(event_id);
  event.timestamp = event::current_timestamp();
  event.agent_kind = identity.agent;
  event.integration = std::string(kIntegration);
  event.session_id = identity.session_id;
  event.workspace = identity.workspace;
  event.action_type = action_type;
  event.tool_name = "run";
  event.target = std::move(target);
  // The optional fields stay empty for the launch event, which is still to be decided;
  // observe_session_event fills in the decision, outcome and reason itself.
  event.arguments_summary = std::nullopt;
  event.policy_decision = std::nullopt;
  event.decision_reason = std::nullopt;
  event.user_decision = std::nullopt;
  event.outcome = std::nullopt;
  event.coverage_level = coverage;
  event.health_state = event::HealthState::Healthy;
  event.raw_payload_redacted = true;
  return event;
}

CanonicalEvent launch_event(const SessionIdentity& identity,
                            const std::vector<std::string>& command) {
  std::string line;
  for (const auto& word : command) {
    // Compares addresses, not contents, so repeated and empty words keep their space: {"echo",
    // "a", "a"} gives "echo a a" and {"", "x"} gives " x". Without words the loop body does not
    // run and front() is not called.
    if (&word != &command.front()) line += ' ';
    line += word;
  }
  return base_event(identity, event_id(identity, "launch"), event::ActionType::ShellCommand,
                    std::move(line), event::CoverageLevel::Block);
}

CanonicalEvent observe_session_event(const SessionIdentity& identity, std::string_view kind,
                                     std::string target) {
  CanonicalEvent event = base_event(identity, event_id(identity, kind), event::ActionType::Session,
                                    std::move(target), event::CoverageLevel::Observe);
  event.policy_decision = event::PolicyDecision::Log;
  event.outcome = event::Outcome::Executed;
  event.decision_reason = std::string(kSessionReason);
  return event;
}

CanonicalEvent session_start_event(const SessionIdentity& identity, pid_t child_pid, bool env_clean,
                                   std::size_t removed_count) {
  std::string target = "start pid=" + std::to_string(child_pid);
  // The count is written even when it is zero: a clean run that found nothing gives "start pid=42
  // env_removed=0" and still gets the tag, which sets it apart from a run without the option.
  if (env_clean) target += " env_removed=" + std::to_string(removed_count);
  CanonicalEvent event = observe_session_event(identity, "start", std::move(target));
  if (env_clean) event.risk_tags = {"env-cleaned"};
  return event;
}

CanonicalEvent session_end_event(const SessionIdentity& identity, int result_code, bool signaled,
                                 int signal, std::uint64_t duration_s) {
  // result_code is left out when a signal ended the child. Death by SIGTERM after 3 seconds gives
  // "end signal=SIGTERM duration_s=3"; an exit with 2 gives "end exit=2 duration_s=3".
  std::string target =
      signaled ? "end signal=" + signal_name(signal) : "end exit=" + std::to_string(result_code);
  target += " duration_s=" + std::to_string(duration_s);
  return observe_session_event(identity, "end", std::move(target));
}

std::string signal_name(int signal) {
  switch (signal) {
    case SIGHUP:
      return "SIGHUP";
    case SIGINT:
      return "SIGINT";
    case SIGQUIT:
      return "SIGQUIT";
    case SIGABRT:
      return "SIGABRT";
    case SIGKILL:
      return "SIGKILL";
    case SIGPIPE:
      return "SIGPIPE";
    case SIGTERM:
      return "SIGTERM";
    default:
      return "sig" + std::to_string(signal);
  }
}

void record_session_event(audit::AuditStore* store, const CanonicalEvent& event) {
  if (store == nullptr) return;
  if (auto stored = store->insert_event(audit::AuditRecord{event, {}, {}, {}, {}}); !stored) {
    warn("degraded protection: audit write failed (" + stored.error().message +
         "); this session event was not recorded");
  }
}

void update_launch_outcome(audit::AuditStore* store, std::string_view launch_event_id,
                           event::Outcome outcome) {
  if (store == nullptr) return;
  if (auto updated = store->update_outcome_if_present(launch_event_id, outcome); !updated) {
    warn("degraded protection: audit write failed (" + updated.error().message +
         "); the launch outcome was not updated");
  }
}

std::string blocked_launch_lines(const std::vector<std::string>& rule_ids,
                                 std::string_view reason) {
  std::string rules;
  for (const auto& id : rule_ids) {
    if (!rules.empty()) rules += ", ";
    rules += id;
  }
  std::string lines = "ostrel: launch blocked by " + (rule_ids.empty() ? "policy" : rules) +
                      "; nothing was executed\n";
  if (!reason.empty()) {
    lines += "ostrel: ";
    lines += reason;
    lines += '\n';
  }
  lines += "ostrel: non-interactive use needs either a policy allow or an interactive terminal\n";
  return lines;
}

void report_blocked_launch(const CanonicalEvent& event) {
  // value_or returns a temporary string, and the view made from it is valid until this call has
  // returned. A missing reason becomes an empty one, whose line is then left out.
  report_blocked_launch_parts(event.policy_rule_ids, event.decision_reason.value_or(""));
}

void report_blocked_launch_parts(const std::vector<std::string>& rule_ids,
                                 std::string_view reason) {
  (void)fs::write_all(STDERR_FILENO, blocked_launch_lines(rule_ids, reason));
}

bool is_sensitive_env_name(std::string_view name) {
  std::string upper(name);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  const std::string_view text(upper);
  // Credentials that are whole words of their own: a session cookie, a CI job's JWT, a
  // basic-auth pair, the text of a .netrc. "JWT" alone is one too, short as it is, and a
  // version after the word ("CI_JOB_JWT_V2") leaves it one.
  std::string_view word = text;
  // Cuts off a trailing "_V" with digits. In "CI_JOB_JWT_V2" the "_V" is at 10 and the digits
  // start at 12, which leaves "CI_JOB_JWT". A bare "_V" at the end, or a non-digit after it,
  // leaves the name whole. The shortened word serves the first list alone; the later tests look at
  // the full name.
  if (const auto version = word.rfind("_V");
      version != std::string_view::npos && version + 2 < word.size() &&
      word.find_first_not_of("0123456789", version + 2) == std::string_view::npos) {
    word = word.substr(0, version);
  }
  for (const std::string_view suffix : {"AUTH", "AUTHORIZATION", "COOKIE", "COOKIES", "CREDENTIAL",
                                        "CREDENTIALS", "JWT", "NETRC"}) {
    if (word.ends_with(suffix)) return true;
  }
  // Comes after the first list so that "JWT" is still found, and before the patterns so that
  // "PWD", the working directory, is not taken for a password.
  if (name.size() <= 3) return false;
  if (text.starts_with("AWS_")) return true;
  if (text.find("SECRET") != std::string_view::npos ||
      text.find("TOKEN") != std::string_view::npos) {
    return true;
  }
  // The working directories end in "PWD" without being a password.
  if (text.ends_with("PWD") && text != "OLDPWD") return true;
  for (const std::string_view suffix : {"PASSWORD", "PASS", "PASSWD", "PASSPHRASE", "_KEY",
                                        "_SESSION", "_DSN", "CONNECTION_STRING"}) {
    if (text.ends_with(suffix)) return true;
  }
  // Credentials under names no pattern catches, and the variables that point a tool
  // at its credentials (a key file, a cluster config, an agent socket).
  for (const std::string_view bare :
       {"APIKEY", "NPM_CONFIG__AUTH", "DOCKER_AUTH_CONFIG", "SLACK_WEBHOOK_URL",
        "GOOGLE_APPLICATION_CREDENTIALS", "KUBECONFIG", "DOCKER_CONFIG", "SSH_AUTH_SOCK"}) {
    if (text == bare) return true;
  }
  return false;
}

bool is_sensitive_env_entry(std::string_view entry) {
  const auto equals = entry.find('=');
  const std::string_view name = entry.substr(0, equals);
  if (is_sensitive_env_name(name)) return true;
  if (equals == std::string_view::npos) return false;
  // A connection address with a password in it: "postgres://user:pw@host/db".
  std::string upper(name);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (!upper.ends_with("_URL") && !upper.ends_with("_URI")) return false;
  const std::string_view value = entry.substr(equals + 1);
  const auto scheme_end = value.find("://");
  if (scheme_end == std::string_view::npos) return false;
  const std::string_view rest = value.substr(scheme_end + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return false;
  const auto colon = authority.find(':');
  // Asks for at least one character between the first colon and the last "@". In "user:pw@host"
  // the colon is at 4 and the "@" at 7, which passes; "user:@host" gives 4 and 5 and fails.
  // Without a colon, npos is not below `at`, and in "user@host:80" the colon comes after it.
  return colon < at && colon + 1 < at;
}

std::vector<std::string> env_names_to_remove(const std::vector<std::string>& keep,
                                             char* const* environment) {
  std::vector<std::string> names;
  for (char* const* entry = environment; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view name = entry_name(*entry);
    if (!is_sensitive_env_entry(*entry)) continue;
    bool kept = false;
    for (const auto& keep_name : keep) kept = kept || keep_name == name;
    // A name that occurs twice in the environment is listed twice, and the count in the start
    // event then includes both.
    if (!kept) names.emplace_back(name);
  }
  return names;
}

std::vector<std::string> env_names_to_remove(const std::vector<std::string>& keep) {
  return env_names_to_remove(keep, environ);
}

void warn(std::string_view message) {
  std::string line = "ostrel: ";
  line += message;
  line += '\n';
  // A closed or full standard error must not stop the run: the warning is dropped.
  (void)fs::write_all(STDERR_FILENO, line);
}

int run_wrapped_command(const config::RuntimePaths& paths, const std::optional<std::string>& agent,
                        bool env_clean, const std::vector<std::string>& env_keep,
                        const std::vector<std::string>& command,
                        approval::ApprovalProvider& provider) {
  const SessionIdentity identity{fresh_session_id(), current_workspace(),
                                 agent.value_or("unknown-wrapped")};

  // The store pointer comes from the core, so `core` has to stay in scope for as long as events
  // are written, which is to the end of this function. The recording helpers accept a null store.
  decision::GuardCore core(decision::kRunDoor, paths, provider);
  audit::AuditStore* store = core.store();

  const CanonicalEvent launch = launch_event(identity, command);
  const std::string launch_id = launch.event_id;
  const auto outcome = core.decide(launch);
  if (outcome.warning) warn(*outcome.warning);
  if (!outcome.allowed) {
    // Refused without a reason, the launch was refused by the protected mode alone, which
    // the start-up warning has already said.
    if (outcome.event.decision_reason) report_blocked_launch(outcome.event);
    // No session events are written on this path: nothing was started, so there is neither a pid
    // nor an end to record.
    return kBlocked;
  }

  const std::string& word = command.front();
  std::vector<std::string> removed;
  process::SpawnOptions options;
  options.stdin_stream = process::Stream::Inherit;
  options.stdout_stream = process::Stream::Inherit;
  options.stderr_stream = process::Stream::Inherit;
  options.argv0 = word;
  if (env_clean) {
    removed = env_names_to_remove(env_keep);
    options.environment = environment_without(removed);
  }

  // Taken before the lookup and the spawn, so the recorded duration includes starting the command.
  const auto started_at = std::chrono::steady_clock::now();
  auto spawned = start_child(command, std::move(options));
  if (!spawned) {
    warn("failed to launch `" + word + "`: " + os_error_text(spawned.error().code));
    // The launch was allowed but did not become a session: its event is marked Failed, and no
    // start or end event follows.
    update_launch_outcome(store, launch_id, event::Outcome::Failed);
    return kNotStarted;
  }
  process::Child child = std::move(*spawned);
  // Recorded after the spawn because the target names the child's pid. The child may have ended by
  // now, but its id is still its own, as it has not been reaped.
  record_session_event(store,
                       session_start_event(identity, child.pid(), env_clean, removed.size()));

  // The order is fixed: wait for the end, clear the forwarding target, then reap. Reaping first
  // would free the id for another process while a signal could still be forwarded to it. If this
  // wait fails, forwarding stops as well, and the error is carried into `status` without a call to
  // child.wait().
  auto ended = wait_until_ended(child.pid());
  signals::stop_forwarding();
  tl::expected<process::ExitStatus, process::ProcessError> status =
      ended ? child.wait() : tl::unexpected(process::ProcessError{ended.error()});
  if (!status) {
    warn("failed waiting for wrapped command: " + os_error_text(status.error().code));
    update_launch_outcome(store, launch_id, event::Outcome::Failed);
    return kWaitFailed;
  }

  // One number serves both the end event and the return value: exit code 3 stays 3, and death by
  // SIGTERM (15) gives 128 + 15 = 143.
  const int result = status->shell_code();
  record_session_event(
      store, session_end_event(identity, result, status->signal.has_value(),
                               status->signal.value_or(0), whole_seconds_since(started_at)));
  // Failed covers more than a command that did not start: one that ran to its end without success
  // is marked so too, beside its start and end events.
  update_launch_outcome(store, launch_id,
                        status->success() ? event::Outcome::Executed : event::Outcome::Failed);
  return result;
}

}  // namespace ostrel::wrapper
