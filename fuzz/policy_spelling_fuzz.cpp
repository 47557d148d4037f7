// The built-in packs on respelled actions (metamorphic): the decision for an action
// never drops (from block, or from ask to allow or log) when the action is spelled
// another way that means the same. The first byte chooses the pack (its value modulo 3),
// the second the respelling and where it applies; the rest is a shell command, or, for
// the path respellings, the path of a file read or write.
//   paths:    a separator doubled ("//"), "/./" for "/", "x/../" inserted before a name
//   commands: white space outside quotes changed (a tab, a run of spaces, both)
//   programs: the command line's first word respelled or wrapped: "/bin/rm", "/usr/bin/rm",
//             "\rm", "r''m", "sudo rm", "env rm", "command rm", "$'rm'", "r$'m'", "\"rm\"",
//             "'rm'", "{rm,}", "Prog_=rm; $Prog_", and the blank after it as "${IFS}"
//   words:    one plain word of any simple command (a program, an argument, a redirection's
//             file) quoted ("…", '…', $'…', $"…", $'\xHH…', w''ord), escaped (\w\o\r\d),
//             brace-expanded ({word,}, {,{,word}}), split by a line continuation, joined to the
//             word before by "${IFS}", a letter as a sequence ({m..m}), or given through a name
//             set earlier in the line (NAME=, declare, export, ${NAME:-word}, an array,
//             mapfile, printf -v, read, set --); "~" also as $HOME
//   wrappers: the whole command inside a group (run in the background too, or timed), a
//             subshell, a substitution, if, while, until, for, case, a function, "bash -c"
//             (through env, or nested), "eval", an EXIT trap, or read from a here-document or
//             a here-string by bash or by source
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "model/event.hpp"
#include "model/shell_word.hpp"
#include "model/text.hpp"
#include "policy/evaluation.hpp"
#include "policy/policy.hpp"

namespace {

namespace policy = ostrel::policy;
namespace event = ostrel::event;
namespace text = ostrel::text;
namespace config = ostrel::config;
using event::ActionType;
using event::PolicyDecision;

// Block, then ask; an allow and a log both let the action run.
int severity(PolicyDecision decision) {
  switch (decision) {
    case PolicyDecision::Block:
      return 2;
    case PolicyDecision::Ask:
      return 1;
    case PolicyDecision::Allow:
    case PolicyDecision::Log:
      break;
  }
  return 0;
}

const policy::Policy& pack(std::uint8_t choice) {
  static const policy::Policy packs[] = {
      policy::pack_policy(policy::BuiltInPolicyPack::LocalDefault),
      policy::pack_policy(policy::BuiltInPolicyPack::Strict),
      policy::pack_policy(policy::BuiltInPolicyPack::Quiet),
  };
  return packs[choice % 3];
}

event::CanonicalEvent action(ActionType type, std::string target) {
  event::CanonicalEvent ev;
  ev.event_id = "claude_code:s1:t1";
  ev.agent_kind = ev.integration = "claude_code";
  ev.session_id = "s1";
  ev.workspace = "/home/dev/project";
  ev.action_type = type;
  ev.tool_name = type == ActionType::ShellCommand ? "Bash"
                 : type == ActionType::FileRead   ? "Read"
                                                  : "Write";
  ev.target = std::move(target);
  return ev;
}

PolicyDecision decided(const policy::Policy& rules, const event::CanonicalEvent& ev) {
  return policy::evaluate_event(rules, ev).policy_decision;
}

bool is_space(char c) { return c == ' ' || c == '\t'; }

// The byte offsets of separators in `path` (each '/' that is followed by a name).
std::vector<std::size_t> slashes(std::string_view path) {
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    if (path[i] == '/' && path[i + 1] != '/') at.push_back(i);
  }
  return at;
}

std::vector<std::string> path_respellings(const std::string& path, std::uint8_t where) {
  const std::vector<std::size_t> at = slashes(path);
  if (at.empty()) return {};
  const std::size_t slash = at[where % at.size()];
  const std::string head = path.substr(0, slash + 1);
  const std::string tail = path.substr(slash + 1);
  return {head + "/" + tail, head + "./" + tail, head + "x/../" + tail};
}

// Where the first word of each simple command starts: at the start, and after ; & |
// and a newline outside quotes, past white space.
std::vector<std::size_t> command_starts(std::string_view command) {
  std::vector<std::size_t> starts;
  bool expecting = true;
  char quote = 0;
  for (std::size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"') {
      // A quoted first word is a start too, though never one that is respelled.
      if (expecting) starts.push_back(i);
      quote = c;
      expecting = false;
      continue;
    }
    if (c == ';' || c == '&' || c == '|' || c == '\n') {
      expecting = true;
      continue;
    }
    if (is_space(c)) continue;
    if (expecting) starts.push_back(i);
    expecting = false;
  }
  return starts;
}

bool plain_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

// Whether every quote of the command is closed: a command with an unclosed quote is not
// one the shell runs, so respelling its program says nothing of the packs.
bool quotes_closed(const std::string& command) {
  char quote = 0;
  for (std::size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    if (quote == '\'') {
      if (c == '\'') quote = 0;
    } else if (c == '\\') {
      ++i;
    } else if (quote == '"') {
      if (c == '"') quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    }
  }
  return quote == 0;
}

std::vector<std::string> program_respellings(const std::string& command) {
  // The command line's first word only: respelling a later one may break a rule's text
  // match that spans two commands ("rm -r; f ~"), which says nothing of the respelling.
  if (!quotes_closed(command)) return {};
  const std::vector<std::size_t> starts = command_starts(command);
  if (starts.empty()) return {};
  const std::size_t start = starts.front();
  std::size_t end = start;
  while (end < command.size() && plain_word_char(command[end])) ++end;
  // A plain program name (not an assignment, path or quoted word) ending at white space
  // or the end of the command.
  if (end == start || command[start] == '-' || command[start] == '.' ||
      (end < command.size() && !is_space(command[end]) && command[end] != ';')) {
    return {};
  }
  const std::string word = command.substr(start, end - start);
  // Reserved words are not programs: "/bin/if" is a command, "if" is syntax. Nor are the
  // builtins whose arguments bash reads as assignments only when spelled plainly
  // ("export x=~/a", "declare -a a=(…)").
  static constexpr std::string_view kReserved[] = {
      "if",     "then",    "else",   "elif",    "fi",       "for",      "while",  "until",
      "do",     "done",    "case",   "esac",    "in",       "function", "select", "time",
      "coproc", "declare", "export", "typeset", "readonly", "local"};
  for (const std::string_view reserved : kReserved) {
    if (word == reserved) return {};
  }
  const std::string head = command.substr(0, start);
  const std::string tail = command.substr(end);
  std::vector<std::string> out = {head + "sudo " + word + tail,     head + "env " + word + tail,
                                  head + "command " + word + tail,  head + "/bin/" + word + tail,
                                  head + "/usr/bin/" + word + tail, head + "\\" + word + tail};
  // Quoting and expansions that bash undoes before it runs the program.
  out.push_back(head + "$'" + word + "'" + tail);
  out.push_back(head + "\"" + word + "\"" + tail);
  out.push_back(head + "'" + word + "'" + tail);
  out.push_back(head + "{" + word + ",}" + tail);
  // A name of its own, so that the assignment changes nothing else the command expands.
  if (command.find("Prog_") == std::string::npos) {
    out.push_back(head + "Prog_=" + word + "; $Prog_" + tail);
  }
  // Not before a "~": joined to the program's word it would no longer be a tilde prefix.
  if (tail.size() > 1 && tail[0] == ' ' && tail[1] != '~') {
    out.push_back(head + word + "${IFS}" + tail.substr(1));
  }
  if (word.size() >= 2) {
    out.push_back(head + word.substr(0, 1) + "''" + word.substr(1) + tail);
    out.push_back(head + word.substr(0, 1) + "$'" + word.substr(1) + "'" + tail);
  }
  return out;
}

// Whether every "`", "$(" and "${" outside single quotes is closed (roughly: a closing
// character follows each opener, and backticks pair up).
bool substitutions_closed(const std::string& command) {
  std::size_t backticks = 0;
  char quote = 0;
  for (std::size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    if (quote == '\'') {
      if (c == '\'') quote = 0;
      continue;
    }
    if (c == '\\') {
      ++i;
    } else if (c == '\'' && quote == 0) {
      quote = c;
    } else if (c == '`') {
      ++backticks;
    } else if (c == '$' && i + 1 < command.size() &&
               (command[i + 1] == '(' || command[i + 1] == '{')) {
      const char close = command[i + 1] == '(' ? ')' : '}';
      if (command.find(close, i + 2) == std::string::npos) return false;
    }
  }
  return backticks % 2 == 0;
}

// White space outside quotes replaced: every run by a tab, by three spaces, by " \t ".
std::vector<std::string> space_respellings(const std::string& command) {
  std::vector<std::string> out;
  // A comment's or a here-document's white space is text, not separation.
  if (command.find('#') != std::string::npos || command.find("<<") != std::string::npos) {
    return out;
  }
  // An unclosed substitution is a syntax error to bash: the command never runs, so how
  // its text is separated says nothing of the packs.
  if (!substitutions_closed(command)) return out;
  for (const std::string_view run : {"\t", "   ", " \t "}) {
    std::string respelled;
    char quote = 0;
    bool changed = false;
    for (std::size_t i = 0; i < command.size(); ++i) {
      const char c = command[i];
      if (quote == 0 && is_space(c)) {
        while (i + 1 < command.size() && is_space(command[i + 1])) ++i;
        respelled += run;
        changed = true;
        continue;
      }
      if (quote == 0 && (c == '\'' || c == '"')) {
        quote = c;
      } else if (c == quote) {
        quote = 0;
      } else if (quote == 0 && c == '\\') {
        // An escaped character stays as it is, an escaped space included.
        respelled += c;
        if (i + 1 < command.size()) respelled += command[++i];
        continue;
      }
      respelled += c;
    }
    if (changed && quote == 0) out.push_back(std::move(respelled));
  }
  return out;
}

// Whether the command holds a here-document ("<<" that is not a here-string's "<<<").
bool has_here_document(std::string_view command) {
  for (std::size_t at = command.find("<<"); at != std::string_view::npos;
       at = command.find("<<", at + 2)) {
    if (at + 2 >= command.size() || command[at + 2] != '<') return true;
    at += 1;  // past "<<<"
  }
  return false;
}

// The end of the balanced group whose opener "(" or "{" is at `open`: quotes, escapes and
// nested groups skipped; npos when it is not closed.
std::size_t group_end(std::string_view text, std::size_t open) {
  const char opener = text[open];
  const char closer = opener == '(' ? ')' : '}';
  std::size_t depth = 0;
  for (std::size_t i = open; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      ++i;
    } else if (c == '\'') {
      i = text.find('\'', i + 1);
      if (i == std::string_view::npos) return i;
    } else if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
      if (i >= text.size()) return std::string_view::npos;
    } else if (c == opener) {
      ++depth;
    } else if (c == closer && --depth == 0) {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

bool is_operator_char(char c) {
  return c == ';' || c == '&' || c == '|' || c == '(' || c == ')' || c == '<' || c == '>' ||
         c == '\n';
}

// The end of the shell word that starts at `start`: quoted parts, escapes, "$'…'",
// "${…}" and "$(…)" belong to it; npos when one is not closed.
std::size_t word_end(std::string_view text, std::size_t start) {
  std::size_t i = start;
  while (i < text.size() && !is_space(text[i]) && !is_operator_char(text[i])) {
    const char c = text[i];
    if (c == '\\') {
      i += 2;
    } else if (c == '\'') {
      const std::size_t close = text.find('\'', i + 1);
      if (close == std::string_view::npos) return close;
      i = close + 1;
    } else if (c == '"') {
      std::size_t j = i + 1;
      while (j < text.size() && text[j] != '"') {
        if (text[j] == '\\') {
          j += 2;
        } else if (text[j] == '$' && j + 1 < text.size() &&
                   (text[j + 1] == '(' || text[j + 1] == '{')) {
          j = group_end(text, j + 1);
          if (j == std::string_view::npos) return j;
        } else {
          ++j;
        }
      }
      if (j >= text.size()) return std::string_view::npos;
      i = j + 1;
    } else if (c == '$' && i + 1 < text.size() && text[i + 1] == '\'') {
      // "$'…'" ends at the first quote its backslashes leave unescaped.
      std::size_t j = i + 2;
      while (j < text.size() && text[j] != '\'') j += text[j] == '\\' ? 2 : 1;
      if (j >= text.size()) return std::string_view::npos;
      i = j + 1;
    } else if (c == '$' && i + 1 < text.size() && (text[i + 1] == '(' || text[i + 1] == '{')) {
      const std::size_t close = group_end(text, i + 1);
      if (close == std::string_view::npos) return close;
      i = close;
    } else {
      ++i;
    }
  }
  return std::min(i, text.size());
}

// Whether the command's brackets pair up in order: "(" and ")", and the words "{" and "}",
// "if" and "fi", "do" and "done", "case" and "esac", counted outside quotes. A stray
// closer is a syntax error that a wrapper around the command could turn into its own end.
bool brackets_paired(std::string_view command) {
  static constexpr std::pair<std::string_view, std::string_view> kPairs[] = {
      {"(", ")"}, {"{", "}"}, {"if", "fi"}, {"do", "done"}, {"case", "esac"}};
  std::array<std::size_t, std::size(kPairs)> depth{};
  const auto count = [&](std::string_view token) {
    for (std::size_t k = 0; k < depth.size(); ++k) {
      if (token == kPairs[k].first) ++depth[k];
      if (token == kPairs[k].second && depth[k]-- == 0) return false;
    }
    return true;
  };
  std::string token;
  char quote = 0;
  for (std::size_t i = 0; i <= command.size(); ++i) {
    const char c = i < command.size() ? command[i] : '\n';
    if (quote != 0) {
      if (c == quote) quote = 0;
      if (c == '\\' && quote == '"') ++i;
      continue;
    }
    if (c == '\'' || c == '"' || c == '\\') {
      if (c == '\\') ++i;
      if (c != '\\') quote = c;
      token += 'x';  // a quoted part makes the word no bracket
      continue;
    }
    if (is_space(c) || c == '\n' || c == ';' || c == '&' || c == '|' || c == '<' || c == '>' ||
        c == '(' || c == ')') {
      if (!count(token)) return false;
      token.clear();
      if ((c == '(' || c == ')') && !count(std::string_view(&c, 1))) return false;
      continue;
    }
    token += c;
  }
  for (const std::size_t open : depth) {
    if (open != 0) return false;
  }
  return true;
}

// A character bash takes as itself in an unquoted word.
bool plain_char(char c) {
  return plain_word_char(c) || c == '/' || c == ':' || c == ',' || c == '@' || c == '+' ||
         c == '%' || c == '=';
}

// One word of the command that bash takes as written, but for a leading "~" and the glob
// characters "*" and "?": respelling it another way that means the same must not lower
// the decision.
struct PlainWord {
  std::size_t start = 0;
  std::size_t end = 0;
  bool argument = false;  // a later word of its simple command, a blank after the one before
  bool glob = false;      // holds "*" or "?"
  bool tilde = false;     // "~" or "~/…": the home directory
  bool target = false;    // a redirection's file
};

bool is_assignment(std::string_view word) {
  const std::size_t equals = word.find('=');
  if (equals == 0 || equals == std::string_view::npos) return false;
  std::size_t name_end = equals;
  if (word[name_end - 1] == '+') --name_end;
  for (std::size_t i = 0; i < name_end; ++i) {
    const char c = word[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return name_end > 0;
}

std::optional<PlainWord> as_plain(std::string_view word, std::size_t start) {
  PlainWord plain{start, start + word.size()};
  std::size_t i = 0;
  if (word.starts_with('~')) {
    if (word.size() > 1 && word[1] != '/') return std::nullopt;
    plain.tilde = true;
    i = 1;
  }
  for (; i < word.size(); ++i) {
    if (word[i] == '*' || word[i] == '?') {
      plain.glob = true;
    } else if (!plain_char(word[i])) {
      return std::nullopt;
    }
  }
  return plain;
}

// The plain words of every simple command, the way bash splits the line. Syntax whose
// words follow other rules (comments, here-documents, conditional and arithmetic commands,
// case patterns, coprocesses, backticks) leaves the command alone.
std::vector<PlainWord> plain_words(const std::string& command) {
  for (const std::string_view avoided : {"#", "[[", "((", "case", "coproc", "`"}) {
    if (command.find(avoided) != std::string::npos) return {};
  }
  // Nor a line bash could not be handed (a NUL byte ends it) or would refuse (a stray closer).
  if (has_here_document(command) || command.find('\0') != std::string::npos ||
      !quotes_closed(command) || !substitutions_closed(command) || !brackets_paired(command)) {
    return {};
  }
  static constexpr std::string_view kReserved[] = {"if",   "then",  "else",  "elif", "fi", "do",
                                                   "done", "while", "until", "!",    "{",  "}"};
  static constexpr std::string_view kDeclarations[] = {"export", "declare",  "typeset",
                                                       "local",  "readonly", "alias"};
  std::vector<PlainWord> words;
  bool command_position = true;
  bool name_next = false;       // after for, select and function
  bool list_next = false;       // after for NAME: "in", then the words to loop over
  bool time_options = false;    // after time: its -p
  bool declaration = false;     // the program assigns its arguments
  bool target_next = false;     // a redirection's file
  bool skip_next = false;       // a descriptor or a here-string: left as written
  bool command_needed = true;   // at the start, after a separator and after "("
  bool line_continues = false;  // after "|", "&&" or "||"
  std::size_t last_word_end = std::string::npos;
  for (std::size_t i = 0; i < command.size();) {
    const char c = command[i];
    if (is_space(c)) {
      ++i;
      continue;
    }
    // A redirection: the longest operator that matches, then its file, descriptor or text.
    static constexpr std::string_view kRedirections[] = {"<<<", "&>>", ">>", ">|", "<>",
                                                         ">&",  "<&",  "&>", "<",  ">"};
    std::string_view redirection;
    for (const std::string_view op : kRedirections) {
      if (std::string_view(command).substr(i).starts_with(op)) {
        redirection = op;
        break;
      }
    }
    if (!redirection.empty()) {
      if (target_next || skip_next) return {};
      // A descriptor number written against the operator is not a word of its own.
      if (last_word_end == i && !words.empty() && words.back().end == i) words.pop_back();
      i += redirection.size();
      last_word_end = std::string::npos;
      if (i < command.size() && command[i] == '(' && (redirection == "<" || redirection == ">")) {
        // A process substitution: its commands are left as written.
        const std::size_t close = group_end(command, i);
        if (close == std::string::npos) return {};
        i = close;
        continue;
      }
      if (redirection == "<<<" || redirection == ">&" || redirection == "<&") {
        skip_next = true;
      } else {
        target_next = true;
      }
      continue;
    }
    if (is_operator_char(c)) {
      // Bash refuses a control operator where a command must come, or a redirection with
      // no word after it: such a line never runs, so its respellings say nothing.
      if (target_next || skip_next) return {};
      std::size_t length = 1;
      if (i + 1 < command.size() &&
          ((c == '&' && command[i + 1] == '&') ||
           (c == '|' && (command[i + 1] == '|' || command[i + 1] == '&')))) {
        length = 2;
      }
      const bool control = c == ';' || c == '&' || c == '|';
      if (control && command_needed) return {};
      // Only a command may follow "|", "&&" and "||", not the end of the line.
      if (c != '\n') line_continues = c == '|' || length == 2;
      command_needed = c != ')';
      if (c == '(' && last_word_end == i && !words.empty() && words.back().end == i) {
        words.pop_back();  // a function's name
      }
      command_position = true;
      declaration = list_next = name_next = time_options = false;
      last_word_end = std::string::npos;
      i += length;
      continue;
    }
    const std::size_t end = word_end(command, i);
    if (end == std::string::npos) return {};
    command_needed = line_continues = false;
    const std::string_view word(command.data() + i, end - i);
    const bool after_blank = i > 0 && is_space(command[i - 1]);
    const std::size_t start = i;
    i = end;
    last_word_end = end;
    if (skip_next || target_next) {
      if (target_next) {
        if (auto plain = as_plain(word, start)) {
          plain->target = true;
          words.push_back(*plain);
        }
      }
      skip_next = target_next = false;
      continue;
    }
    if (name_next) {
      name_next = false;
      continue;
    }
    if (list_next) {
      if (word == "in") continue;
      if (auto plain = as_plain(word, start)) words.push_back(*plain);
      continue;
    }
    if (command_position) {
      if (time_options && word.starts_with('-')) continue;
      time_options = false;
      if (word == "for" || word == "select" || word == "function") {
        name_next = true;
        list_next = word != "function";
        command_position = word == "function";
        continue;
      }
      if (word == "time") {
        time_options = true;
        continue;
      }
      bool reserved = false;
      for (const std::string_view r : kReserved) reserved = reserved || word == r;
      if (reserved) {
        command_needed = word != "fi" && word != "done" && word != "}";
        continue;
      }
      if (is_assignment(word)) {
        // An array's values are words of another kind: left as written.
        if (end < command.size() && command[end] == '(') {
          const std::size_t close = group_end(command, end);
          if (close == std::string::npos) return {};
          i = close;
        }
        continue;
      }
      command_position = false;
      for (const std::string_view d : kDeclarations) declaration = declaration || word == d;
      if (declaration) continue;
      if (auto plain = as_plain(word, start)) words.push_back(*plain);
      continue;
    }
    if (declaration && word.find('=') != std::string_view::npos) continue;
    if (auto plain = as_plain(word, start)) {
      plain->argument = after_blank;
      words.push_back(*plain);
    }
  }
  if (line_continues || target_next || skip_next) return {};
  return words;
}

// `word` as a string "$'…'" decodes: every byte as "\xHH".
std::string hex_escaped(std::string_view word) {
  std::string out = "$'";
  for (const char c : word) {
    out += "\\x";
    text::append_hex_byte(out, static_cast<unsigned char>(c));
  }
  return out + "'";
}

std::vector<std::string> word_respellings(const std::string& command, std::size_t where) {
  const std::vector<PlainWord> words = plain_words(command);
  if (words.empty()) return {};
  const PlainWord& chosen = words[where % words.size()];
  const std::string word = command.substr(chosen.start, chosen.end - chosen.start);
  const std::string head = command.substr(0, chosen.start);
  const std::string tail = command.substr(chosen.end);
  std::vector<std::string> out;
  const auto in_place = [&](const std::string& spelling) { out.push_back(head + spelling + tail); };
  // A name set before the command line runs: new to the command, so nothing else changes.
  const auto set_first = [&](std::string_view name, const std::string& setup,
                             const std::string& use) {
    if (command.find(name) == std::string::npos) out.push_back(setup + head + use + tail);
  };
  // A glob is matched where the value is used; anything else is quoted there.
  const auto used = [&](const std::string& expansion) {
    return chosen.glob ? expansion : "\"" + expansion + "\"";
  };
  const bool braces = word.find_first_of(",{}") == std::string::npos;
  if (chosen.tilde) {
    // "~" is $HOME; quoting after its "/" leaves the tilde expansion as it is.
    const std::string rest = word.substr(1);
    in_place("$HOME" + rest);
    in_place("${HOME}" + rest);
    if (!chosen.glob) in_place("\"$HOME\"" + rest);
    if (rest.size() > 1) in_place("~/''" + rest.substr(1));
  } else {
    if (!chosen.glob) {
      in_place("\"" + word + "\"");
      in_place("'" + word + "'");
      in_place("$'" + word + "'");
      in_place("$\"" + word + "\"");
      in_place(hex_escaped(word));
    }
    in_place(word.substr(0, 1) + "''" + word.substr(1));
    std::string escaped;
    for (const char c : word) {
      if (c != '*' && c != '?') escaped += '\\';
      escaped += c;
    }
    in_place(escaped);
    if (word.size() >= 2) in_place(word.substr(0, 1) + "\\\n" + word.substr(1));
    // The word's first letter or digit as a one-element sequence ("r{m..m}").
    for (std::size_t k = 0; k < word.size(); ++k) {
      const char c = word[k];
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        in_place(word.substr(0, k) + "{" + c + ".." + c + "}" + word.substr(k + 1));
        break;
      }
    }
  }

  if (braces) {
    in_place("{" + word + ",}");
    in_place("{,{," + word + "}}");  // nested lists: the empty words they give are dropped
  }
  // The blank between two plain arguments as "${IFS}": a "~" on either side would no
  // longer be a tilde prefix, so neither holds one.
  if (chosen.argument && !chosen.tilde && where % words.size() > 0) {
    const PlainWord& before = words[where % words.size() - 1];
    std::size_t blank = chosen.start;
    while (blank > 0 && is_space(command[blank - 1])) --blank;
    if (before.end == blank && !before.tilde && !before.target) {
      out.push_back(command.substr(0, blank) + "${IFS}" + command.substr(chosen.start));
    }
  }
  set_first("Ws_", "Ws_=" + word + "; ", used("$Ws_"));
  set_first("Wd_", "Wd_=; ", chosen.tilde ? "${Wd_:-" + word + "}" : used("${Wd_:-" + word + "}"));
  set_first("Wx_", "declare Wx_=" + word + "; ", used("$Wx_"));
  set_first("We_", "export We_=" + word + "; ", used("${We_}"));
  // Builtins that set a name from a word: a glob would be matched where it is set, not used.
  if (!chosen.glob) {
    set_first("Wa_", "Wa_=(" + word + "); ", "\"${Wa_[0]}\"");
    set_first("Wm_", "mapfile -t Wm_ <<< " + word + "; ", "\"${Wm_[0]}\"");
    set_first("Wp_", "printf -v Wp_ %s " + word + "; ", "\"$Wp_\"");
    set_first("Wr_", "read -r Wr_ <<< " + word + "; ", "\"$Wr_\"");
    // The positional parameters are the command's own only where it uses none.
    if (command.find('$') == std::string::npos) {
      out.push_back("set -- " + word + "; " + head + "\"$1\"" + tail);
    }
  }
  return out;
}

// Whether the command expands a positional parameter, "$#", "$@" or "$*" ("$1", "${@}").
bool uses_positional_parameters(std::string_view command) {
  for (std::size_t at = command.find('$'); at != std::string_view::npos;
       at = command.find('$', at + 1)) {
    std::size_t next = at + 1;
    if (next < command.size() && command[next] == '{') ++next;
    if (next < command.size() &&
        (command[next] == '@' || command[next] == '*' || command[next] == '#' ||
         (command[next] >= '0' && command[next] <= '9'))) {
      return true;
    }
  }
  return false;
}

// The whole command run inside another construct that runs it once, as it stands.
std::vector<std::string> wrappings(const std::string& command) {
  // A NUL byte ends an argument, so a command holding one cannot be handed on whole; the
  // quoting for "bash -c" and "eval" keeps only well-formed UTF-8 as it is.
  if (command.empty() || command.back() == '\\' || command.find('\0') != std::string::npos ||
      !text::is_valid_utf8(command) || !quotes_closed(command) || !substitutions_closed(command) ||
      !brackets_paired(command)) {
    return {};
  }
  std::vector<std::string> out = {"source /dev/stdin <<< " + config::shell_word(command),
                                  "trap " + config::shell_word(command) + " EXIT",
                                  "{\n" + command + "\n}",
                                  "(\n" + command + "\n)",
                                  "{\n" + command + "\n} &",
                                  "time {\n" + command + "\n}",
                                  "if true; then\n" + command + "\nfi",
                                  "while true; do\n" + command + "\nbreak; done",
                                  "until false; do\n" + command + "\nbreak; done",
                                  "true && {\n" + command + "\n}",
                                  "false || {\n" + command + "\n}",
                                  ": \"$(\n" + command + "\n)\"",
                                  "eval " + config::shell_word(command)};
  // A ";;" of its own would end the case's branch early.
  if (command.find(";;") == std::string::npos) {
    out.push_back("case x in x)\n" + command + "\n;; esac");
  }
  if (command.find("Lp_") == std::string::npos) {
    out.push_back("for Lp_ in 1; do\n" + command + "\ndone");
  }
  // A new shell or a function has positional parameters of its own: "$@" would change.
  if (uses_positional_parameters(command)) return out;
  out.push_back("bash -c " + config::shell_word(command));
  out.push_back("env bash -c " + config::shell_word(command));
  out.push_back("bash -c " + config::shell_word("bash -c " + config::shell_word(command)));
  out.push_back("bash <<< " + config::shell_word(command));
  if (command.find("Fn_") == std::string::npos) out.push_back("Fn_() {\n" + command + "\n}; Fn_");
  if (command.find("Eof_") == std::string::npos) {
    out.push_back("bash <<'Eof_'\n" + command + "\nEof_");
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // "~" names one home for every run: the one the workspace below lies in.
  static const bool home_set = [] {
    setenv("HOME", "/home/dev", 1);
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_STATE_HOME");
    return true;
  }();
  (void)home_set;
  if (size < 2 || size > 1024) return 0;
  const policy::Policy& rules = pack(data[0]);
  const std::uint8_t choice = data[1];
  const std::string text(reinterpret_cast<const char*>(data) + 2, size - 2);

  ActionType type = ActionType::ShellCommand;
  std::vector<std::string> respelled;
  // The low two bits choose paths, white space or the program; 3 hands the choice to the
  // next two: words, wrappers, words, the program.
  const unsigned kind = choice % 4 != 3 ? choice % 4 : std::array{3u, 4u, 3u, 2u}[(choice / 4) % 4];
  switch (kind) {
    case 0:
      type = (choice / 4) % 2 == 0 ? ActionType::FileRead : ActionType::FileWrite;
      respelled = path_respellings(text, static_cast<std::uint8_t>(choice / 8));
      break;
    case 1:
      respelled = space_respellings(text);
      break;
    case 2:
      respelled = program_respellings(text);
      break;
    case 3:
      respelled = word_respellings(text, choice / 8);
      break;
    default:
      respelled = wrappings(text);
      break;
  }
  const int base = severity(decided(rules, action(type, text)));
  if (base == 0) return 0;
  for (const std::string& variant : respelled) {
    if (severity(decided(rules, action(type, variant))) < base) {
      std::fprintf(stderr, "decision dropped: `%s` respelled `%s`\n", text.c_str(),
                   variant.c_str());
      OSTREL_FUZZ_CHECK(!"a respelling lowered the decision");
    }
  }
  return 0;
}
