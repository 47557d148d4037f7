#include "policy/argument_paths.hpp"

#include <array>
#include <unordered_set>
#include <utility>

#include "model/shell_word.hpp"
#include "model/text.hpp"
#include "policy/patch_paths.hpp"
#include "policy/tool_words.hpp"

namespace ostrel::policy {
namespace {

using strict_json::Kind;
using strict_json::Node;

// What a member's key says about its value. Data and Document keys hold text that may
// quote a path without naming one; a Document is what a tool writes, sends or shows
// (a patch in it is text, not a change the tool makes).
enum class KeyRole { Other, Path, Uri, WorkingDirectory, Data, Document };

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The key in lower case without "_", "-", "." and blanks: "file_path", "filePath" and
// "File-Path" all read "filepath".
std::string folded_key(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (const char c : key) {
    if (c == '_' || c == '-' || c == '.' || c == ' ') continue;
    out += ascii_lower(c);
  }
  return out;
}

template <std::size_t N>
bool key_is_one_of(std::string_view word, const std::array<std::string_view, N>& words) {
  for (const auto candidate : words) {
    if (word == candidate) return true;
  }
  return false;
}

template <std::size_t N>
bool key_ends_with_one_of(std::string_view word, const std::array<std::string_view, N>& endings) {
  for (const auto ending : endings) {
    if (word.ends_with(ending)) return true;
  }
  return false;
}

KeyRole role_of(std::string_view key) {
  static constexpr std::array<std::string_view, 5> kWorkingDirectory = {
      "cwd", "workingdirectory", "workingdir", "workdir", "currentdirectory"};
  static constexpr std::array<std::string_view, 21> kPaths = {
      "file",    "files",   "folder", "folders",     "source",       "sources", "src",
      "srcs",    "destination", "destinations", "dest", "dests",   "dst",     "target",
      "targets", "to",      "from",   "root",        "roots",        "location", "locations"};
  static constexpr std::array<std::string_view, 10> kPathEndings = {
      "path", "paths", "file", "files", "filename", "filenames",
      "dir",  "dirs",  "directory", "directories"};
  static constexpr std::array<std::string_view, 4> kUriEndings = {"uri", "uris", "url", "urls"};
  static constexpr std::array<std::string_view, 8> kDocument = {
      "content", "contents", "text", "message", "body", "description", "comment", "title"};
  static constexpr std::array<std::string_view, 6> kData = {"data",  "query", "prompt",
                                                            "input", "stdin", "code"};
  const std::string folded = folded_key(key);
  if (key_is_one_of(folded, kWorkingDirectory)) return KeyRole::WorkingDirectory;
  if (key_is_one_of(folded, kPaths) || key_ends_with_one_of(folded, kPathEndings)) return KeyRole::Path;
  if (key_ends_with_one_of(folded, kUriEndings)) return KeyRole::Uri;
  if (key_is_one_of(folded, kDocument)) return KeyRole::Document;
  if (key_is_one_of(folded, kData)) return KeyRole::Data;
  return KeyRole::Other;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (ascii_lower(text[i]) != prefix[i]) return false;
  }
  return true;
}

// "%XX" decoded; a "%" without two hex digits stays as it is.
std::string percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = text::hex_digit_value(text[i + 1]);
      const int low = text::hex_digit_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// A path the working directory `base` applies to: not blank, not rooted, no URL.
bool is_relative_path(std::string_view path) {
  return !text::is_blank(path) && !path.starts_with('/') && !path.starts_with('\\') &&
         !path.starts_with('~') && path.find("://") == std::string_view::npos;
}

// A string that can only be a rooted local path ("/etc/x", "~/.ssh/id_rsa", "~"): a
// server's own key names for its paths are many ("pathname", "repo", "args"), the shape
// of such a value is one.
bool is_rooted_path(std::string_view value) {
  return (value.starts_with('/') || value == "~" || value.starts_with("~/")) &&
         value.size() < 4096 &&
         value.find_first_of(std::string_view("\n\0", 2)) == std::string_view::npos;
}

// `path` joined to the working directory `base` when it is relative and there is one.
std::string joined(std::string_view base, std::string_view path) {
  if (base.empty() || !is_relative_path(path)) return std::string(path);
  std::string out(base);
  if (!out.ends_with('/')) out += '/';
  out += path;
  return out;
}

// The directory a file goes to and what names it there: a file name given apart, or
// the source whose last component a copy or a move keeps.
struct Landing {
  std::string_view directory;
  std::string_view name;
  std::string_view source;
};

Landing landing_of(const Node& object) {
  static constexpr std::array<std::string_view, 9> kDirectories = {
      "dir",         "directory", "folder", "destination", "dest", "dst",
      "destinationdir", "targetdir", "outputdir"};
  static constexpr std::array<std::string_view, 4> kNames = {"name", "filename", "basename",
                                                             "newname"};
  static constexpr std::array<std::string_view, 3> kSources = {"source", "src", "from"};
  Landing landing;
  for (const strict_json::Member& member : object.members) {
    if (member.value.kind != Kind::String || text::is_blank(member.value.text)) continue;
    const std::string folded = folded_key(member.key);
    if (key_is_one_of(folded, kDirectories)) landing.directory = member.value.text;
    if (key_is_one_of(folded, kNames)) landing.name = member.value.text;
    if (key_is_one_of(folded, kSources)) landing.source = member.value.text;
  }
  return landing;
}

// One node to visit, with what the key above it said about its strings.
struct PendingNode {
  const Node* node;
  KeyRole role;
  std::string_view base;  // the working directory for relative paths; empty: none
};

bool names_a_command(std::string_view key) {
  static constexpr std::array<std::string_view, 7> kCommands = {
      "command", "commands", "cmd", "cmdline", "commandline", "shellcommand", "argv"};
  return key_is_one_of(folded_key(key), kCommands);
}

// A script for a tool that names a shell ("bash", "run_shell", "terminal"): another
// tool's script ("evaluate" in a browser) is code of its own language.
bool names_a_shell_script(std::string_view key, bool shell_tool) {
  return shell_tool && folded_key(key).ends_with("script");
}

bool names_a_program(std::string_view key) {
  static constexpr std::array<std::string_view, 5> kPrograms = {"program", "executable", "exe",
                                                                "binary", "bin"};
  return key_is_one_of(folded_key(key), kPrograms);
}

bool names_arguments(std::string_view key) {
  static constexpr std::array<std::string_view, 2> kArguments = {"args", "arguments"};
  return key_is_one_of(folded_key(key), kArguments);
}

// The strings of an array as one command line, each word quoted as needed.
void append_words(const Node& array, std::string& words) {
  for (const Node& element : array.items) {
    if (element.kind != Kind::String) continue;
    if (!words.empty()) words += ' ';
    words += config::shell_word(element.text);
  }
}

}  // namespace

std::vector<std::string> mcp_argument_commands(const Node& arguments, std::string_view tool) {
  static const std::vector<std::string> kShellWords = {
      "shell", "bash", "sh", "zsh", "terminal", "console", "powershell", "pwsh"};
  const bool shell_tool = !tool.empty() && tool_name_has_any_words(tool, kShellWords);
  std::vector<std::string> out;
  // A command runs in the working directory given beside or above it, as after a cd.
  const auto add = [&out](std::string_view directory, std::string command) {
    if (directory.empty()) {
      out.push_back(std::move(command));
      return;
    }
    std::string line = "cd ";
    if (directory == "~" || directory.starts_with("~/")) {
      // Quoted, the tilde would name a directory called "~".
      line += '~';
      if (directory.size() > 1) line += '/' + config::shell_word(directory.substr(2));
    } else {
      line += config::shell_word(directory);
    }
    out.push_back(line + " && " + command);
  };
  std::vector<std::pair<const Node*, std::string_view>> pending{{&arguments, {}}};
  while (!pending.empty()) {
    auto [node_pointer, directory] = pending.back();
    const Node& node = *node_pointer;
    pending.pop_back();
    if (node.kind == Kind::Array) {
      for (const Node& element : node.items) pending.emplace_back(&element, directory);
      continue;
    }
    if (node.kind != Kind::Object) continue;
    // A program and its argument list given apart ({"program":"rm","args":["-rf","~"]})
    // run as one command.
    const Node* program = nullptr;
    const Node* program_arguments = nullptr;
    for (const strict_json::Member& member : node.members) {
      const Node& value = member.value;
      if (value.kind == Kind::String && names_a_program(member.key)) program = &value;
      if (value.kind == Kind::Array && names_arguments(member.key)) program_arguments = &value;
      if (value.kind == Kind::String && role_of(member.key) == KeyRole::WorkingDirectory &&
          (value.text.starts_with('/') || value.text.starts_with('~'))) {
        directory = value.text;
      }
    }
    if (program != nullptr) {
      std::string words = config::shell_word(program->text);
      if (program_arguments != nullptr) append_words(*program_arguments, words);
      add(directory, std::move(words));
    }
    for (const strict_json::Member& member : node.members) {
      const Node& value = member.value;
      if (!names_a_command(member.key) && !names_a_shell_script(member.key, shell_tool)) {
        pending.emplace_back(&value, directory);
      } else if (value.kind == Kind::String) {
        add(directory, value.text);
      } else if (value.kind == Kind::Array) {
        std::string words;
        append_words(value, words);
        if (!words.empty()) add(directory, std::move(words));
      }
    }
  }
  return out;
}

std::optional<std::string> file_uri_path(std::string_view uri) {
  if (!starts_with_ignoring_case(uri, "file:")) return std::nullopt;
  std::string_view rest = uri.substr(5);
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    const std::string_view host = rest.substr(0, slash);
    if (!host.empty() && !(host.size() == 9 && starts_with_ignoring_case(host, "localhost"))) {
      return std::nullopt;
    }
    rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  std::string path = percent_decoded(rest);
  // "file:a/b" names /a/b: a file URL's path is always rooted.
  if (!path.starts_with('/')) path.insert(path.begin(), '/');
  return path;
}

std::vector<std::string> mcp_argument_paths(const Node& arguments) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  const auto add = [&](std::string path) {
    if (path.empty() || !seen.insert(path).second) return;
    out.push_back(std::move(path));
  };
  // An explicit stack: the nesting is the caller's to choose.
  std::vector<PendingNode> pending{{&arguments, KeyRole::Other, {}}};
  while (!pending.empty()) {
    const PendingNode item = pending.back();
    pending.pop_back();
    const Node& node = *item.node;
    switch (node.kind) {
      case Kind::String: {
        const std::string_view value = node.text;
        const bool uri = item.role == KeyRole::Path || item.role == KeyRole::Uri
                             ? starts_with_ignoring_case(value, "file:")
                             : starts_with_ignoring_case(value, "file:/");
        const bool holds_text = item.role == KeyRole::Data || item.role == KeyRole::Document;
        if (uri) {
          if (auto path = file_uri_path(value)) add(std::move(*path));
        } else if (item.role == KeyRole::Path || (!holds_text && is_rooted_path(value))) {
          add(joined(item.base, value));
        } else if (item.role != KeyRole::Document && value.find('\n') != std::string_view::npos) {
          // A patch handed to the tool writes the files its headers name (a patch in a
          // document the tool writes or sends is only text).
          if (holds_codex_patch(value)) {
            for (const std::string& path : patch_candidate_paths(value)) add(joined(item.base, path));
          }
          if (!holds_text) {
            for (const std::string& path : unified_diff_paths(value)) add(joined(item.base, path));
          }
        }
        break;
      }
      case Kind::Array:
        for (const Node& element : node.items) pending.push_back({&element, item.role, item.base});
        break;
      case Kind::Object: {
        std::string_view base = item.base;
        for (const strict_json::Member& member : node.members) {
          if (member.value.kind == Kind::String && role_of(member.key) == KeyRole::WorkingDirectory &&
              (member.value.text.starts_with('/') || member.value.text.starts_with('~'))) {
            base = member.value.text;
          }
        }
        for (const strict_json::Member& member : node.members) {
          const KeyRole role = role_of(member.key);
          if (role == KeyRole::WorkingDirectory) continue;
          pending.push_back({&member.value, role, base});
        }
        // A file named apart from its directory, and a copy or a move into a directory,
        // land at the two joined: {"directory":"~/.claude","filename":"settings.json"},
        // {"source":"x/settings.json","destination":"~/.claude"}.
        const Landing landing = landing_of(node);
        if (!landing.directory.empty()) {
          std::string_view name = landing.name;
          if (name.empty() && !landing.source.empty()) {
            name = landing.source.substr(landing.source.find_last_of('/') + 1);
          }
          if (!name.empty() && name.find('/') == std::string_view::npos) {
            std::string path(landing.directory);
            if (!path.ends_with('/')) path += '/';
            path += name;
            add(joined(base, path));
          }
        }
        break;
      }
      default:
        break;
    }
  }
  return out;
}

}  // namespace ostrel::policy
