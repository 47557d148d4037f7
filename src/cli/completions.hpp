// Shell completion scripts for `ostrel completions <shell>`.
#pragma once

#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace ostrel::completions {

enum class Shell { Bash, Zsh, Fish };

// "bash", "zsh" or "fish", compared exactly. Fails with
// "unknown shell `{word}`; supported shells: bash, zsh, fish".
tl::expected<Shell, std::string> parse_shell(std::string_view word);

// The completion script for `shell`; fixed text, reads nothing.
std::string render(Shell shell);

}  // namespace ostrel::completions
