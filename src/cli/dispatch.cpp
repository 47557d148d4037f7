#include "cli/dispatch.hpp"

#include "cli/completions.hpp"
#include "cli/help.hpp"
#include "cli/output.hpp"
#include "commands/launcher.hpp"

namespace ostrel::cli {
namespace {

constexpr int kSuccess = 0;
constexpr int kCommandError = 1;
constexpr int kUsageError = 2;

int fail_with(std::string_view message) {
  print_error(message);
  return kCommandError;
}

// The dispatch table: one overload per command whose handler is in this build; every
// other command falls to the last one, the shared not-available handler.
struct Handlers {
  int operator()(const UsageError& error) const {
    print_error(error.message);
    return kUsageError;
  }
  int operator()(const Help&) const {
    print_out(render_help());
    return kSuccess;
  }
  int operator()(const Version&) const {
    print_out(render_version());
    return kSuccess;
  }
  int operator()(const Completions& command) const {
    print_out(completions::render(command.shell));
    return kSuccess;
  }
  // Builds no RuntimePaths: the gate is all these commands do on this side.
  int operator()(const Protection& command) const {
    if (auto authorized = commands::authorize(command.action); !authorized) {
      return fail_with(authorized.error().message);
    }
    return kSuccess;
  }
  template <class Command>
  int operator()(const Command& command) const {
    return fail_with(not_available_message(command));
  }
};

}  // namespace

std::string not_available_message(const CliCommand& command) {
  return "`ostrel " + command_words(command) + "` is not available in this build yet";
}

int dispatch(const CliCommand& command) { return std::visit(Handlers{}, command); }

}  // namespace ostrel::cli
