#include "admin/broker.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "admin/admin_files.hpp"
#include "model/clock.hpp"
#include "model/fs.hpp"
#include "model/process.hpp"
#include "model/text.hpp"

namespace ostrel::admin {
namespace {

namespace stdfs = std::filesystem;

tl::unexpected<AdminError> failure(std::string message) {
  return fail<AdminError>(std::move(message));
}

// Numbers the conformance runs of this process, so their scratch names differ.
std::atomic<std::uint64_t> isolated_hook_seq{0};

std::string description_of(AdministrativeAction action) {
  return std::string(description(action));
}

std::optional<UserEntry> system_user(std::uint32_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  while (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr) return std::nullopt;
  if (entry.pw_dir == nullptr || entry.pw_dir[0] == '\0') return UserEntry{std::nullopt};
  return UserEntry{std::string(entry.pw_dir)};
}

struct InvokingUser {
  std::uint32_t uid = 0;
  std::string home;
};

// The Polkit-identified user and their home directory, after checks 4 to 9.
tl::expected<InvokingUser, AdminError> invoking_user(const BrokerContext& context) {
  if (!context.pkexec_uid || !text::is_valid_utf8(*context.pkexec_uid)) {
    return failure("activation must be launched by Polkit for a desktop user");
  }
  const auto uid = parse_invoking_uid(*context.pkexec_uid);
  if (!uid) return failure("Polkit provided an invalid invoking user identity");
  const auto user = context.lookup_user(*uid);
  if (!user) return failure("Polkit invoking user no longer exists");
  if (!user->home) return failure("Polkit invoking user has no home directory");
  const std::string& home = *user->home;
  if (!text::is_valid_utf8(home)) return failure("Polkit invoking user home is not valid UTF-8");
  // Every user path of activation hangs off the home; "/" would make them system paths.
  if (home.empty() || home[0] != '/' || home == "/") {
    return failure("Polkit invoking user home is unsafe");
  }
  return InvokingUser{*uid, home};
}

// The packaged executable opened for running as root, when it is a regular file itself,
// root's, executable by someone, and changeable by root alone, in directories only root
// may change; an empty descriptor otherwise. The run executes this descriptor, so the
// file checked is the file run even if the path were swapped in between.
UniqueFd open_trusted_executable(const stdfs::path& path) {
  if (admin::check_root_only_path(path.parent_path(), admin::PathTrust{})) return {};
  // Not close-on-exec: a script's interpreter opens the script again through
  // /proc/self/fd, which the exec must leave open (an ELF program never looks).
  UniqueFd fd(::open(path.c_str(), O_PATH | O_NOFOLLOW));
  if (!fd.valid()) return {};
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return {};
  if (!S_ISREG(info.st_mode) || (info.st_mode & 0111) == 0 ||
      !admin::root_only(info.st_uid, info.st_mode)) {
    return {};
  }
  return fd;
}

std::string scratch_name(std::string_view client, std::uint64_t seq) {
  return "ostrel-activation-conformance-" + std::string(client) + "-" +
         std::to_string(::getpid()) + "-" + std::to_string(clock::unix_nanos()) + "-" +
         std::to_string(seq);
}

bool run_in_scratch(std::string_view client, std::string_view payload, const stdfs::path& scratch,
                    int executable, const BrokerContext& context) {
  // Made 0700 by mkdir itself: no moment in which another user could enter it.
  if (::mkdir(scratch.c_str(), 0700) != 0) return false;
  if (::mkdir((scratch / "home").c_str(), 0777) != 0) return false;
  process::SpawnOptions options;
  options.stdin_stream = process::Stream::Pipe;
  options.stdout_stream = process::Stream::Null;
  options.stderr_stream = process::Stream::Null;
  options.environment = std::vector<std::string>{
      "HOME=" + (scratch / "home").native(),
      "CODEX_HOME=" + (scratch / "codex").native(),
      "CLAUDE_CONFIG_DIR=" + (scratch / "claude").native(),
      "XDG_CONFIG_HOME=" + (scratch / "config").native(),
      "XDG_STATE_HOME=" + (scratch / "state").native(),
  };
  options.argv0 = context.conformance_executable.native();
  auto child = process::spawn("/proc/self/fd/" + std::to_string(executable),
                              {"hook", std::string(client)}, options);
  if (!child || child->stdin_fd() < 0) return false;
  if (!fs::write_all(child->stdin_fd(), payload)) {
    // A child that stopped reading fails the check; it is not waited for to the end of
    // its own accord.
    child->close_stdin();
    (void)child->send_signal(SIGKILL);
    (void)child->wait();
    return false;
  }
  child->close_stdin();
  auto status = child->wait();
  return status && status->success();
}

}  // namespace

BrokerContext BrokerContext::from_system() {
  BrokerContext context;
  context.effective_uid = ::geteuid();
  if (const char* value = std::getenv("PKEXEC_UID")) context.pkexec_uid = std::string(value);
  context.lookup_user = system_user;
  context.paths = [](const stdfs::path& home) { return ActivationPreflightPaths::production(home); };
  return context;
}

std::optional<std::uint32_t> parse_invoking_uid(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

tl::expected<std::string, AdminError> run_privileged_broker(const std::vector<std::string>& words,
                                                            const BrokerContext& context) {
  if (context.effective_uid != 0) return failure("ostrel-admin must be launched by Polkit as root");
  if (words.size() != 1) {
    return failure(
        "usage: ostrel-admin <activate|stop|disable|uninstall|relax-policy|remember-approval>");
  }
  const auto action = parse_administrative_action(words[0]);
  if (!action) return failure("unknown administrative action");
  auto user = invoking_user(context);
  if (!user) return tl::unexpected(user.error());

  ActivationPreflightPaths paths = context.paths(user->home);
  paths.user = user->uid;
  // Held to the end of the action, so another broker run never replays a journal of a
  // transaction this one is in the middle of. Actions that change nothing create no
  // state directory for it.
  const bool changes = *action == AdministrativeAction::Activate ||
                       *action == AdministrativeAction::Disable;
  auto lock = activation::lock_state_directory(paths, context.host, changes);
  if (!lock) return tl::unexpected(lock.error());
  if (auto recovered = activation::recover_interrupted_disable(paths, context.host); !recovered) {
    return tl::unexpected(recovered.error());
  }
  if (*action != AdministrativeAction::Activate) return run_privileged_action(*action, context);

  const auto [codex_passed, claude_passed] = isolated_conformance(context);
  auto receipt = run_privileged_activation(paths, codex_passed, claude_passed, context.host);
  if (!receipt) return tl::unexpected(receipt.error());
  auto text = activation::render_receipt(*receipt);
  if (!text) return tl::unexpected(text.error());
  return "activation completed\n" + *text + "\n";
}

tl::expected<std::string, AdminError> run_privileged_action(AdministrativeAction action,
                                                            const BrokerContext& context) {
  switch (action) {
    case AdministrativeAction::Stop: {
      const std::string what = description_of(action);
      auto stopped = activation::systemctl_ok(context.host, {"stop"});
      if (!stopped) {
        return failure("failed to " + what + ": " + stopped.error().message +
                       "; protection may be unchanged");
      }
      if (!*stopped) return failure("failed to " + what + "; systemctl rejected the request");
      return "completed: " + what + "\n";
    }
    case AdministrativeAction::Disable: {
      // Disable touches no user path.
      auto report = activation::disable_after_authorization(context.paths("/"), context.host);
      if (!report) return tl::unexpected(report.error());
      const auto word = [](bool value) { return value ? "true" : "false"; };
      return std::string("protection disabled\nservice: enabled=") + word(report->service_enabled) +
             " active=" + word(report->service_active) +
             "\nCodex managed hook: " + report->codex_status +
             "\nClaude Code managed hook: " + report->claude_status +
             "\nlocal data: preserved\nagent user configuration and MCP definitions: unchanged\n";
    }
    case AdministrativeAction::Activate:
    case AdministrativeAction::Uninstall:
    case AdministrativeAction::RelaxPolicy:
    case AdministrativeAction::RememberApproval:
      break;
  }
  // The exit status 0 that follows is the authorization the caller waits for.
  return "authorized: " + description_of(action) + "\n";
}

tl::expected<activation::ActivationReceipt, AdminError> run_privileged_activation(
    const ActivationPreflightPaths& paths, bool codex_passed, bool claude_passed,
    const activation::Host& host) {
  const auto preview = activation_preflight::discover_activation_preflight(
      paths, codex_passed, claude_passed, std::nullopt, std::nullopt);
  return activation::activate_after_authorization(paths, preview, host);
}

std::pair<bool, bool> isolated_conformance(const BrokerContext& context) {
  const bool codex = run_isolated_hook("codex", kCodexPayload, context);
  const bool claude = run_isolated_hook("claude-code", kClaudePayload, context);
  return {codex, claude};
}

bool run_isolated_hook(std::string_view client, std::string_view payload,
                       const BrokerContext& context) {
  const UniqueFd executable = open_trusted_executable(context.conformance_executable);
  if (!executable.valid()) return false;
  const stdfs::path scratch =
      context.scratch_base / scratch_name(client, isolated_hook_seq.fetch_add(1));
  const bool passed = run_in_scratch(client, payload, scratch, executable.get(), context);
  // remove_all takes symbolic links themselves and never descends through one, so
  // nothing the hook left behind can point the removal elsewhere.
  std::error_code ignored;
  stdfs::remove_all(scratch, ignored);
  return passed;
}

}  // namespace ostrel::admin
