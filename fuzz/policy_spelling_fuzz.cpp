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
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "model/event.hpp"
#include "policy/evaluation.hpp"
#include "policy/policy.hpp"

namespace {

namespace policy = ostrel::policy;
namespace event = ostrel::event;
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
  // Reserved words are not programs: "/bin/if" is a command, "if" is syntax.
  static constexpr std::string_view kReserved[] = {
      "if",   "then", "else", "elif", "fi",       "for",    "while", "until", "do",
      "done", "case", "esac", "in",   "function", "select", "time",  "coproc"};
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
  if (!tail.empty() && tail[0] == ' ') out.push_back(head + word + "${IFS}" + tail.substr(1));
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > 1024) return 0;
  const policy::Policy& rules = pack(data[0]);
  const std::uint8_t choice = data[1];
  const std::string text(reinterpret_cast<const char*>(data) + 2, size - 2);

  ActionType type = ActionType::ShellCommand;
  std::vector<std::string> respelled;
  switch (choice % 4) {
    case 0:
      type = (choice / 4) % 2 == 0 ? ActionType::FileRead : ActionType::FileWrite;
      respelled = path_respellings(text, static_cast<std::uint8_t>(choice / 8));
      break;
    case 1:
      respelled = space_respellings(text);
      break;
    default:
      respelled = program_respellings(text);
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
