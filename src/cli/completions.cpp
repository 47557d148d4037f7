/*
 * Turns a shell name into a Shell value, and a Shell value into the text of its completion script.
 * The word tables are joined with spaces and spliced between fixed script literals, so a new
 * command or events word is added in a table and not in the scripts. The help and version flags
 * are the exception: the zsh and fish literals spell them out themselves. Nothing is kept between
 * calls.
 */
#include "cli/completions.hpp"

#include <array>

namespace ostrel::completions {
namespace {

// The count is part of the type and must follow the list: too small does not compile, while too
// large leaves empty words at the end, which append_words turns into stray spaces.
constexpr std::array<std::string_view, 20> kCommandWords{
    "init",      "setup",  "status",    "daemon", "protection",  "hook",    "install",
    "uninstall", "policy", "events",    "doctor", "self-test",   "viewer",  "demo",
    "run",       "mcp",    "telemetry", "update", "completions", "feedback"};

constexpr std::array<std::string_view, 3> kAgentWords{"claude-code", "codex", "qwen"};

constexpr std::array<std::string_view, 7> kEventsWords{"tail",   "show",    "explain",
                                                       "export", "purge",   "summary",
                                                       "acknowledge-loss"};

constexpr std::array<std::string_view, 18> kFlagWords{
    "--help",        "-h",       "--version",  "-V",          "--dry-run",
    "--json",        "--pack",   "--agent",    "--env-clean", "--env-keep",
    "--port",        "--limit",  "--decision", "--health",    "--session",
    "--integration", "--format", "--keep-last"};

// The space goes in front of a word unless `out` is still empty, so tables can be chained: after
// "... feedback", the agent words continue as " claude-code codex qwen".
template <std::size_t N>
void append_words(std::string& out, const std::array<std::string_view, N>& words) {
  for (const auto word : words) {
    if (!out.empty()) out += ' ';
    out += word;
  }
}

}  // namespace

tl::expected<Shell, std::string> parse_shell(std::string_view word) {
  if (word == "bash") return Shell::Bash;
  if (word == "zsh") return Shell::Zsh;
  if (word == "fish") return Shell::Fish;
  return tl::unexpected("unknown shell `" + std::string(word) +
                        "`; supported shells: bash, zsh, fish");
}

std::string render(Shell shell) {
  std::string commands;
  append_words(commands, kCommandWords);
  switch (shell) {
    case Shell::Bash: {
      // `complete -W` takes one flat list with no notion of position, so bash offers agents,
      // events words and flags after any command.
      std::string all = commands;
      append_words(all, kAgentWords);
      append_words(all, kEventsWords);
      append_words(all, kFlagWords);
      return "# ostrel bash completion.\n"
             "# Install: source this file, or place it in a bash-completion dir\n"
             "#   ostrel completions bash > ~/.local/share/bash-completion/completions/ostrel\n"
             "# then start a new shell.\n"
             "complete -W \"" +
             all + "\" ostrel\n";
    }
    case Shell::Zsh:
      // Only the first argument is completed from the command words; the arguments after it
      // complete as file names.
      return "#compdef ostrel\n"
             "# ostrel zsh completion.\n"
             "# Install: place this file as _ostrel in a dir on $fpath, e.g.\n"
             "#   ostrel completions zsh > ~/.zsh/completions/_ostrel\n"
             "# ensure that dir is in $fpath before `compinit`, then start a new shell.\n"
             "_ostrel() {\n"
             "    _arguments -C \\\n"
             "        '(-h --help)'{-h,--help}'[Show help]' \\\n"
             "        '(-V --version)'{-V,--version}'[Show version]' \\\n"
             "        '1:command:(" +
             commands +
             ")' \\\n"
             "        '*::arg:_files'\n"
             "}\n"
             "_ostrel \"$@\"\n";
    case Shell::Fish: {
      // Kept apart from the commands because fish offers these words only once `events` is on the
      // line.
      std::string events;
      append_words(events, kEventsWords);
      return "# ostrel fish completion.\n"
             "# Install: source this file, or place it in a fish completions dir\n"
             "#   ostrel completions fish > ~/.config/fish/completions/ostrel.fish\n"
             "# then start a new shell.\n"
             "complete -c ostrel -f -n '__fish_use_subcommand' -a '" +
             commands +
             "'\n"
             "complete -c ostrel -f -n '__fish_seen_subcommand_from events' -a '" +
             events +
             "'\n"
             "complete -c ostrel -s h -l help -d 'Show help'\n"
             "complete -c ostrel -s V -l version -d 'Show version'\n";
    }
  }
  // Reached only by a Shell value outside the three enumerators; the script is then empty.
  return {};
}

}  // namespace ostrel::completions
