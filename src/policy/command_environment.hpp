// The environment a simple command runs with, as its line sets it up: what bash passes
// to the program beyond the user's own environment. Pure; any thread may call it.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "policy/shell_reader.hpp"

namespace ostrel::policy {

struct EnvironmentChange {
  enum class Kind {
    Set,        // NAME=VALUE
    Unset,      // unset NAME, env -u NAME
    Cleared,    // env -i: nothing of the user's environment is passed
    OtherUser,  // sudo, su, doas, runuser, pkexec: another user's environment
  };
  Kind kind = Kind::Set;
  std::string_view name;
  std::string_view value;
};

// Calls `change` for each change that reaches `command` (one of `line`'s commands),
// earliest first: assignments, exports and unsets earlier in the line, the prefix
// assignments and wrappers (env, sudo …) of the commands that run it ("X=1 bash -c '…'"),
// then its own. Values are as read; views into `line`.
void for_each_environment_change(const std::vector<SimpleCommand>& line,
                                 const SimpleCommand& command,
                                 const std::function<void(const EnvironmentChange&)>& change);

}  // namespace ostrel::policy
