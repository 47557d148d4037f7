#include "commands/launcher.hpp"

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
  invocation.program = std::string(pkexec_program);
  const std::string description(admin::description(action));

  process::RunOptions options;
  options.stdin_stream = process::Stream::Inherit;
  options.stdout_stream = process::Stream::Inherit;
  options.stderr_stream = process::Stream::Inherit;
  const auto result = process::run(invocation.program, invocation.args, options);
  if (!result) {
    return fail<CommandError>(
        "could not request interactive authorization to " + description +
        "; protection was not changed: " + os_error_text(result.error().code));
  }
  // A dismissed dialogue, a failed authentication and a failure inside ostrel-admin
  // all end here alike: only exit status 0 opens the gate.
  if (!result->status.success()) {
    return fail<CommandError>("authorization was cancelled or rejected for " + description +
                              "; protection was not changed");
  }
  return {};
}

tl::expected<void, CommandError> authorize_policy_change(
    const std::optional<std::string>& pack_name, std::string_view pkexec_program) {
  if (pack_name && *pack_name == "strict") return {};
  return authorize(admin::AdministrativeAction::RelaxPolicy, pkexec_program);
}

}  // namespace ostrel::commands
