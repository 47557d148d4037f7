// The directories whose files are likely secrets: naming one (or a pattern inside it)
// reaches the secret files it holds, whichever tool names it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ostrel::policy {

// A file the rules' secret globs name inside the directory `path` names ("~/.ssh",
// "~/.ssh/", "~/.ssh/*" give "~/.ssh/id_rsa"; "~/.aws" gives "~/.aws/credentials"), or,
// when `glob` says the last component is a pattern, inside its parent ("~/.ssh/id_*").
// Nothing for any other path.
std::optional<std::string> secret_file_reached(std::string_view path, bool glob);

}  // namespace ostrel::policy
