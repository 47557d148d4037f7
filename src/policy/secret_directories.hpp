// The directories whose files are likely secrets: naming one (or a pattern inside it)
// reaches the secret files it holds, whichever tool names it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::policy {

// A file the rules' secret globs name inside the directory `path` names ("~/.ssh",
// "~/.ssh/", "~/.ssh/*" give "~/.ssh/id_rsa"; "~/.aws" gives "~/.aws/credentials"), or,
// when `glob` says the last component is a pattern, inside its parent ("~/.ssh/id_*").
// Nothing for any other path.
std::optional<std::string> secret_file_reached(std::string_view path, bool glob);

// The secret files that `path`, whose last component is a shell pattern, can match by
// their names: the dot files and keys the rules' secret globs name (".e*", ".[e]nv",
// ".env*" give "DIR/.env"), and a file with a secret's extension ("*.p?m" gives
// "DIR/*.pem"). A pattern that also matches ordinary names ("*", "*.*", "?") names no
// secret by itself. As the shell globs, a leading "." is matched only by a "." in the
// pattern unless `dot_files_by_pattern` (bash's dotglob).
std::vector<std::string> secret_files_matched(std::string_view path, bool dot_files_by_pattern);

// Whether some component of `path` is a pattern that can match the name of a secret
// directory or of a secret file (".s?h", ".[a]ws", "id_*", ".e*"), as the shell globs.
bool pattern_may_name_secret(std::string_view path, bool dot_files_by_pattern);

}  // namespace ostrel::policy
