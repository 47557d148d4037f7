/*
 * Decides whether a policy change needs administrator consent and obtains it by running pkexec.
 * authorize_policy_change first asks policy_change_needs_authorization and calls authorize only
 * when that says yes. authorization_note uses the same test, so a dry run announces a prompt
 * exactly when the real run would request one. Nothing is remembered between calls, so each gated
 * change asks afresh.
 */
#include "commands/launcher.hpp"

#include <unistd.h>

#include <cerrno>

#include "model/os_error.hpp"
#include "model/process.hpp"

namespace ostrel::commands {

AuthorizationInvocation authorization_invocation(admin::AdministrativeAction action) {
  return AuthorizationInvocation{
      std::string(kPkexecProgram),
      {"--disable-internal-agent", std::string(kAdminProgram), std::string(admin::to_word(action))},
      action,
  };
}

tl::expected<void, CommandError> authorize(admin::AdministrativeAction action,
                                           std::string_view pkexec_program) {
  auto invocation = authorization_invocation(action);
  // Only the program is swapped; the arguments stay those that the real pkexec would get.
  invocation.program = std::string(pkexec_program);
  const std::string description(admin::description(action));

  process::RunOptions options;
  options.stdin_stream = process::Stream::Inherit;
  options.stdout_stream = process::Stream::Inherit;
  options.stderr_stream = process::Stream::Inherit;
  // An error here means that the process could not be started or waited for. A non-zero exit still
  // arrives as a result and is judged further down.
  const auto result = process::run(invocation.program, invocation.args, options);
  if (!result) {
    // Without pkexec there is nothing to retry: say what to install.
    const std::string cause =
        result.error().code == ENOENT
            ? std::string(pkexec_program) +
                  " is not installed; install Polkit (its pkexec program) and a Polkit "
                  "authentication agent, then retry"
            : os_error_text(result.error().code);
    return fail<CommandError>("could not request interactive authorization to " + description +
                              "; protection was not changed: " + cause);
  }
  // A dismissed dialogue, a failed authentication and a failure inside ostrel-admin
  // all end here alike: only exit status 0 opens the gate.
  if (!result->status.success()) {
    return fail<CommandError>("authorization was cancelled or rejected for " + description +
                              "; protection was not changed");
  }
  return {};
}

// The match is exact: "strict" gives false, while "Strict", "quiet" and no name at all give true.
bool policy_change_needs_authorization(const std::optional<std::string>& pack_name) {
  return !(pack_name && *pack_name == "strict");
}

std::string authorization_note(const std::optional<std::string>& pack_name,
                               std::string_view pkexec_program) {
  if (!policy_change_needs_authorization(pack_name)) return "";
  std::string note =
      "authorization: applying this will ask for administrator authorization "
      "through Polkit (" +
      std::string(pkexec_program) + ")";
  // This test only shapes the wording and opens no gate. The view is copied into a string because
  // access() needs a terminated one.
  if (::access(std::string(pkexec_program).c_str(), X_OK) != 0) {
    note +=
        ", which is not installed here: install Polkit (its pkexec program) and a Polkit "
        "authentication agent first";
  }
  return note + "\n";
}

tl::expected<void, CommandError> authorize_policy_change(
    const std::optional<std::string>& pack_name, std::string_view pkexec_program) {
  if (!policy_change_needs_authorization(pack_name)) return {};
  return authorize(admin::AdministrativeAction::RelaxPolicy, pkexec_program);
}

}  // namespace ostrel::commands
