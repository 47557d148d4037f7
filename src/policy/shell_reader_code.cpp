// The code an interpreter runs (python -c, node -e, perl -e, awk's program, …), read
// without running it for what it names: the strings it builds from literals and the home
// directory, the calls that delete, move or write files, and the strings and argument
// lists it hands to a shell or to another program. The reading is language-agnostic and
// shallow on purpose: it follows literals joined by concatenation and path joins, which
// is how paths are spelled in one-liners, and leaves everything else alone.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "policy/shell_reader_internal.hpp"

namespace ostrel::policy::shell_reading {
namespace {

constexpr std::size_t kMaxCodeItems = 4096;  // items read from one code string
constexpr std::size_t kMaxTiedFiles = 64;    // files tied to the calls that write them

bool is_code_name_char(char c) {
  return is_name_char(c) || c == '$' || c == '.' || c == ':' || c == '-' || c == '>';
}

// The last part of a dotted, "::" or "->" name: "os.path.expanduser" → "expanduser".
std::string_view last_name(std::string_view name) {
  const std::size_t cut = name.find_last_of(".:>");
  return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

// Calls that delete, move, link or change the modes of what they are given.
bool changes_entries_call(std::string_view name) {
  return is_one_of(name, {"rmtree",     "remove_tree", "rmSync",      "rmdirSync",  "rmdir",       "rm",
                          "rm_r",       "rm_rf",       "rm_f",       "rmdir_p",     "unlink",
                          "unlinkSync", "remove",      "removedirs", "remove_dir_all",
                          "remove_file", "rename",     "renameSync", "move",        "mv",
                          "moveSync",   "removeSync",  "emptyDirSync", "symlink",   "symlinkSync",
                          "link",       "chmod",       "chmodSync",  "chown",       "delete",
                          "deleteSync", "delete_file", "delete-directory",          "delete-file",
                          "rimraf",     "copytree",    "cpSync",     "cp_r",        "Remove-Item",
                          "rename-file", "make-symbolic-link"});
}

// Calls that write files: what they name is written, not only read.
bool writes_call(std::string_view name) {
  return is_one_of(name, {"write",       "writeFile",   "writeFileSync", "write_text", "write_bytes",
                          "appendFile",  "appendFileSync", "truncate",   "truncateSync",
                          "file_put_contents", "fopen", "copyFile",   "copyFileSync", "copyfile",
                          "copy",        "copy2",       "cp",           "install",    "Set-Content",
                          "Out-File",    "Add-Content", "write-region", "spit", "syswrite"});
}

// Calls whose string is run by a shell, or whose arguments name a program and its
// arguments.
bool runs_commands_call(std::string_view name) {
  return is_one_of(name, {"system",    "popen",        "exec",        "execSync",   "execFileSync",
                          "spawn",     "spawnSync",    "execFile",    "check_output", "check_call",
                          "call",      "run",          "Popen",       "getoutput",  "getstatusoutput",
                          "shell_exec", "passthru",    "proc_open",   "execute",    "capture2",
                          "capture2e", "capture3",     "popen3",      "execvp",     "execv",
                          "execl",     "execlp",       "spawnl",      "spawnlp",    "shell-command",
                          "call-process", "qx",        "Invoke-Expression", "iex", "startProcess"});
}

// An environment lookup of HOME, or a call that returns the home directory, starting
// at `i` in `code`; its length, or 0.
std::size_t home_expression_at(std::string_view code, std::size_t i) {
  // Every spelling below starts with one of these: most bytes are told at once.
  if (i >= code.size() || std::string_view("$(DEGPSeghp").find(code[i]) == std::string_view::npos) {
    return 0;
  }
  const std::string_view rest = code.substr(i);
  for (const std::string_view spelling :
       {"$ENV{HOME}", "$ENV{'HOME'}", "$ENV{\"HOME\"}", "${HOME}", "$HOME", "$env:HOME",
        "process.env.HOME", "process.env['HOME']", "process.env[\"HOME\"]", "Dir.home",
        "ENV['HOME']", "ENV[\"HOME\"]", "ENV.fetch('HOME')", "ENV.fetch(\"HOME\")",
        "environ['HOME']", "environ[\"HOME\"]", "environ.get('HOME')", "environ.get(\"HOME\")",
        "getenv('HOME')", "getenv(\"HOME\")", "Getenv(\"HOME\")", "ENVIRON[\"HOME\"]",
        "$_SERVER['HOME']", "$_SERVER[\"HOME\"]", "env.get('HOME')", "env.get(\"HOME\")",
        "homedir()", "home()", "Path.home", "expanduser('~')", "expanduser(\"~\")",
        "expand_path('~')", "expand_path(\"~\")", "Sys.getenv(\"HOME\")", "(getenv \"HOME\")"}) {
    if (rest.starts_with(spelling)) {
      // Not the tail of a longer name ("myhomedir()", "$HOMEBREW").
      if (i > 0 && spelling[0] != '$' && spelling[0] != '(' && spelling[0] != 'p' &&
          spelling[0] != 'D' && spelling[0] != 'E' && is_name_char(code[i - 1])) {
        if (!(spelling == "home()" || spelling == "homedir()") || code[i - 1] != '.') return 0;
      }
      const std::size_t end = i + spelling.size();
      if (spelling.back() != ')' && spelling.back() != ']' && spelling.back() != '}' &&
          end < code.size() && is_name_char(code[end])) {
        return 0;
      }
      return spelling.size();
    }
  }
  return 0;
}

// Function names that only pass a path on or join paths: a string run goes through them.
bool joins_paths(std::string_view name) {
  return is_one_of(name, {"join", "joinpath", "resolve", "Path", "PurePath", "expanduser",
                          "expand_path", "abspath", "realpath", "normpath", "str", "String",
                          "expand-file-name", "file-name-concat", "Join-Path", "path"});
}

struct Item {
  enum class Kind { Text, Gap, Call, Open, Close, Comma, Other } kind = Kind::Other;
  std::string text;  // a literal's value (home expanded), or a call's name
  std::string qualified;  // a call's name as written ("File.write", "fs.writeFileSync")
  bool shell = false;  // a backquoted literal that a shell runs
  // A call of a method on the value just before it ("Path(p).write_text"): `receiver`
  // holds that value when the code builds it from literals.
  bool method = false;
  std::string receiver;
  std::size_t at = 0;  // where it starts in the code
};

// One argument of a call: its value joined from literals, whether the code computes a
// part of it, and its keyword ("mode='w'").
struct CallArgument {
  std::string keyword;
  std::string value;
  std::string names;  // the names it uses ("os.O_WRONLY"), blank-separated
  bool unknown = false;
  bool starts_unknown = false;  // computed before any literal: its value is no path
};

// Joins one literal onto a path being built: a "/" between the parts a join or a "/"
// separates, one "/" where both sides have one.
void join_path_part(std::string& value, std::string_view part, bool separate) {
  if (value.ends_with('/') && part.starts_with('/')) {
    value.pop_back();
  } else if (separate && !value.empty() && !value.ends_with('/') && !part.starts_with('/')) {
    value += '/';
  }
  value += part;
}

// Calls that write the file named by their first argument.
bool writes_first_argument(std::string_view name, std::string_view qualified) {
  if (is_one_of(name, {"writeFile", "writeFileSync", "appendFile", "appendFileSync", "truncate",
                       "truncateSync", "file_put_contents", "createWriteStream", "outputFile",
                       "outputFileSync", "writeJson", "writeJsonSync", "outputJson",
                       "outputJsonSync", "ensureFile", "ensureFileSync", "binwrite", "Set-Content",
                       "Out-File", "Add-Content", "spit", "write_file", "touch", "mkfifo",
                       "mknod", "utime", "utimes", "utimesSync"})) {
    return true;
  }
  // "File.write(p, data)", not a handle's "f.write(data)".
  return name == "write" && (qualified.ends_with("File.write") || qualified.ends_with("IO.write"));
}

// Calls that write (or replace) the file named by their last of two or more arguments:
// copies, links and moves. Moves also take away the first.
bool writes_last_argument(std::string_view name) {
  return is_one_of(name, {"copy", "copy2", "copyfile", "copyFile", "copyFileSync", "cp", "cpSync",
                          "copytree", "copy_file", "copy_entry", "cp_r", "install", "link",
                          "linkSync", "symlink", "symlinkSync", "ln_s", "ln_sf", "ln"});
}
bool moves_first_to_last(std::string_view name, std::string_view qualified) {
  return is_one_of(name, {"move", "mv", "rename", "renameSync", "renames", "moveSync",
                          "move_file", "rename-file"}) ||
         (name == "replace" && qualified.ends_with("os.replace"));
}

// Calls that delete what their first argument (or the value they are called on) names.
bool removes_first_argument(std::string_view name) {
  return is_one_of(name, {"unlink", "unlinkSync", "remove", "removeSync", "rmtree", "remove_tree", "rmSync",
                          "rmdirSync", "rmdir", "rm", "rm_r", "rm_rf", "rm_f", "rmdir_p",
                          "removedirs", "remove_dir_all", "remove_file", "delete", "deleteSync",
                          "delete_file", "rimraf", "emptyDirSync", "Remove-Item", "delete-file",
                          "delete-directory", "shred"});
}

// Calls that take away a whole tree.
bool removes_tree(std::string_view name) {
  return is_one_of(name, {"rmtree", "remove_tree", "rm_rf", "rm_r", "rimraf", "removeSync",
                          "emptyDirSync", "remove_dir_all", "delete-directory", "Remove-Item",
                          "rmSync"});
}

// Methods on a path value that write it.
bool writes_receiver(std::string_view name) {
  return is_one_of(name, {"write_text", "write_bytes", "touch", "spew", "spew_utf8", "spew_raw",
                          "append", "append_utf8", "append_raw", "symlink_to", "hardlink_to",
                          "mkfifo"});
}

class CodeReader {
 public:
  CodeReader(std::string_view code, std::string_view language,
             const std::optional<std::string>& home, CodeReading& out)
      : code_(code), language_(language), home_(home), out_(out) {}

  void run() {
    tokenize();
    join_runs();
    read_calls();
    read_written_files();
  }

 private:
  void push_text(std::string text, bool shell = false) {
    Item item;
    item.kind = Item::Kind::Text;
    item.text = std::move(text);
    item.shell = shell;
    item.at = at_;
    items_.push_back(std::move(item));
  }
  void push(Item::Kind kind, std::string text = {}) {
    Item item;
    item.kind = kind;
    item.text = std::move(text);
    item.at = at_;
    items_.push_back(std::move(item));
  }
  // A quoted shell command from its opening delimiter at `j` ("(…)", "{…}", "/…/"): its
  // text is pushed as a string a shell runs; returns the offset after it, or 0 when `j`
  // holds no delimiter.
  std::size_t read_quoted_command(std::size_t j) {
    const std::string_view t = code_;
    const char open = t[j];
    if (is_name_char(open) || open == ' ' || open == '\t' || open == '\n' || open == '=' ||
        open == ',' || open == ';') {
      return 0;
    }
    const char close = open == '(' ? ')' : open == '{' ? '}' : open == '[' ? ']' : open == '<' ? '>' : open;
    const std::size_t end = std::min(t.find(close, j + 1), t.size());
    push_text(literal_value(t.substr(j + 1, end - j - 1)), true);
    return std::min(end + 1, t.size());
  }

  // A home expression reached through a receiver ("require('os').homedir()",
  // "os.environ['HOME']"): the receiver's items are part of it.
  void drop_receiver(std::size_t i) {
    const std::string_view t = code_;
    if (i == 0 || (t[i - 1] != '.' && !is_name_char(t[i - 1]))) return;
    std::size_t start = i;
    while (start > 0) {
      const char c = t[start - 1];
      if (is_name_char(c) || c == '.' || c == '$') {
        --start;
      } else if (c == ')' || c == ']') {
        // A balanced group, quotes inside included, back to its opener.
        const char open = c == ')' ? '(' : '[';
        int level = 0;
        std::size_t j = start;
        while (j > 0) {
          const char d = t[--j];
          if (d == c) ++level;
          if (d == open && --level == 0) break;
        }
        if (level != 0) break;
        start = j;
      } else {
        break;
      }
    }
    while (!items_.empty() && items_.back().at >= start) items_.pop_back();
  }
  std::string home_text() const { return home_.value_or("~"); }

  // A literal's value: escapes taken, a leading "~" and the home spellings inside
  // ("$ENV{HOME}/x", "#{Dir.home}/x", "${os.homedir()}/x") replaced by the home directory.
  std::string literal_value(std::string_view raw) {
    std::string value;
    for (std::size_t i = 0; i < raw.size();) {
      if (raw[i] == '\\' && i + 1 < raw.size()) {
        value += raw[i + 1];
        i += 2;
        continue;
      }
      // "#{…}", "${…}" and "{…}" (f-strings) holding a home expression.
      if ((raw[i] == '#' || raw[i] == '$') && i + 1 < raw.size() && raw[i + 1] == '{') {
        const std::size_t close = raw.find('}', i + 2);
        if (close != std::string_view::npos) {
          const std::string_view inner = raw.substr(i + 2, close - i - 2);
          if (is_home_expression(inner)) {
            out_.mentions_home = true;
            value += home_text();
            i = close + 1;
            continue;
          }
        }
      }
      if (raw[i] == '{') {
        const std::size_t close = raw.find('}', i + 1);
        if (close != std::string_view::npos && is_home_expression(raw.substr(i + 1, close - i - 1))) {
          out_.mentions_home = true;
          value += home_text();
          i = close + 1;
          continue;
        }
      }
      if (const std::size_t length = home_expression_at(raw, i); length > 0 && raw[i] == '$') {
        out_.mentions_home = true;
        value += home_text();
        i += length;
        continue;
      }
      value += raw[i++];
    }
    if (value == "~" || value.starts_with("~/")) {
      out_.mentions_home = true;
      value.replace(0, 1, home_text());
    }
    return value;
  }

  bool is_home_expression(std::string_view text) const {
    std::size_t start = 0;
    while (start < text.size() && (text[start] == ' ' || text[start] == '(')) ++start;
    for (std::size_t i = start; i < text.size(); ++i) {
      if (const std::size_t length = home_expression_at(text, i); length > 0) {
        return text.find_first_not_of(" )", i + length) == std::string_view::npos;
      }
      if (!is_code_name_char(text[i]) && text[i] != '(' && text[i] != '\'' && text[i] != '"') {
        return false;
      }
    }
    return false;
  }

  void tokenize() {
    const bool backquote_runs = is_one_of(language_, {"perl", "ruby", "php"});
    std::size_t i = 0;
    const std::string_view t = code_;
    while (i < t.size() && items_.size() < kMaxCodeItems) {
      const char c = t[i];
      at_ = i;
      if (const std::size_t length = home_expression_at(t, i); length > 0) {
        out_.mentions_home = true;
        drop_receiver(i);
        push_text(home_text());
        i += length;
        continue;
      }
      if (c == '\'' || c == '"' || c == '`') {
        // Python's triple quotes end at the same three.
        const bool triple = i + 2 < t.size() && t[i + 1] == c && t[i + 2] == c;
        const std::string_view quote = triple ? t.substr(i, 3) : t.substr(i, 1);
        std::size_t j = i + quote.size();
        while (j < t.size() && !t.substr(j).starts_with(quote)) j += t[j] == '\\' ? 2 : 1;
        const std::string_view raw = t.substr(i + quote.size(), std::min(j, t.size()) - i - quote.size());
        push_text(literal_value(raw), c == '`' && backquote_runs);
        i = std::min(j + quote.size(), t.size());
        continue;
      }
      // "%x(…)", "%x{…}", "%x|…|": a shell command in ruby.
      if (c == '%' && language_.starts_with("ruby") && i + 2 < t.size() && t[i + 1] == 'x') {
        if (const std::size_t end = read_quoted_command(i + 2); end > 0) {
          i = end;
          continue;
        }
      }
      if (is_code_name_char(c)) {
        std::size_t j = i;
        while (j < t.size() && is_code_name_char(t[j]) && home_expression_at(t, j) == 0) ++j;
        if (j == i) {
          ++i;
          continue;
        }
        const std::string_view word = t.substr(i, j - i);
        // "qx{…}", "qx/…/": a shell command in perl.
        if (word == "qx" && language_.starts_with("perl") && j < t.size()) {
          if (const std::size_t end = read_quoted_command(j); end > 0) {
            i = end;
            continue;
          }
        }
        // The operators "." and ".." between literals stand alone; a name holds letters.
        if (word.find_first_not_of(".->:") == std::string_view::npos) {
          push(Item::Kind::Gap, std::string(word));
        } else {
          push(Item::Kind::Call, std::string(last_name(word)));
          items_.back().qualified = std::string(word);
          // ".write_text" right after a value: a method of that value.
          items_.back().method = word.starts_with('.') || word.starts_with("->");
        }
        i = j;
        continue;
      }
      switch (c) {
        case '(': case '[': case '{': push(Item::Kind::Open, std::string(1, c)); break;
        case ')': case ']': case '}': push(Item::Kind::Close, std::string(1, c)); break;
        case ',': push(Item::Kind::Comma); break;
        case '+': case '/': case '~': push(Item::Kind::Gap, std::string(1, c)); break;
        case ' ': case '\t': case '\n': case '\r': break;
        default: push(Item::Kind::Other, std::string(1, c)); break;
      }
      ++i;
    }
  }

  // Strings joined by "+", ".", "..", "/", a comma or a path-joining call, as far as the
  // run goes; a value is kept at each argument boundary and at the end. The home
  // directory starts a run afresh: nothing put before it makes a path.
  void join_runs() {
    std::string value;
    bool open = false;      // a run is being built
    bool separate = false;  // the next string is a new path component
    const auto keep = [&]() {
      if (open && !value.empty()) out_.values.push_back(value);
    };
    for (std::size_t k = 0; k < items_.size(); ++k) {
      Item& item = items_[k];
      switch (item.kind) {
        case Item::Kind::Text:
          if (!open || (home_ && item.text.starts_with(*home_))) {
            value = item.text;
          } else {
            join_path_part(value, item.text, separate);
          }
          open = true;
          separate = false;
          break;
        case Item::Kind::Gap:
          separate = separate || item.text == "/";
          break;
        case Item::Kind::Comma:
          keep();
          separate = true;
          break;
        case Item::Kind::Call:
          if (item.method && open && !value.empty() && k > 0 &&
              (items_[k - 1].kind == Item::Kind::Close || items_[k - 1].kind == Item::Kind::Text)) {
            item.receiver = value;
          }
          if (!joins_paths(item.text)) {
            keep();
            open = false;
          } else {
            separate = separate || item.text != "expanduser";
          }
          break;
        case Item::Kind::Open:
        case Item::Kind::Close:
          break;
        case Item::Kind::Other:
          keep();
          open = false;
          separate = false;
          break;
      }
    }
    keep();
  }

  void read_calls() {
    for (std::size_t k = 0; k < items_.size(); ++k) {
      const Item& item = items_[k];
      if (item.kind == Item::Kind::Text && item.shell) {
        out_.shell_commands.push_back(item.text);
        continue;
      }
      if (item.kind != Item::Kind::Call) continue;
      if (changes_entries_call(item.text)) out_.changes_entries = true;
      if (writes_call(item.text)) out_.writes = true;
      if (runs_commands_call(item.text)) read_command_arguments(k + 1);
    }
    // A file opened for writing: python's "w"/"a"/"x" modes, perl's ">" and ">>", awk's
    // "print > file".
    for (std::size_t k = 0; k + 1 < items_.size(); ++k) {
      const Item& item = items_[k];
      if (item.kind == Item::Kind::Text && !item.text.empty() && item.text.size() <= 3 &&
          std::string_view("wax").find(item.text[0]) != std::string_view::npos &&
          item.text.find_first_not_of("waxbt+") == std::string::npos && k > 0 &&
          items_[k - 1].kind == Item::Kind::Comma && enclosing_call(k) == "open") {
        out_.writes = true;
      }
      if (item.kind == Item::Kind::Text && (item.text == ">" || item.text == ">>" ||
                                            item.text.starts_with(">"))) {
        out_.writes = true;
      }
      if ((item.kind == Item::Kind::Other || item.kind == Item::Kind::Gap) &&
          (item.text == ">" || item.text == ">>") && items_[k + 1].kind == Item::Kind::Text) {
        out_.writes = true;
      }
    }
  }

  // The arguments of the call named by item `k`, in parentheses or up to the end of the
  // statement ("open F, '>', $p;").
  std::vector<CallArgument> call_arguments(std::size_t k) const {
    std::vector<CallArgument> arguments;
    const bool parenthesised = k + 1 < items_.size() && items_[k + 1].kind == Item::Kind::Open &&
                               items_[k + 1].text == "(";
    // Only perl and ruby call without parentheses.
    if (!parenthesised && !is_one_of(language_, {"perl", "ruby"})) return arguments;
    const std::size_t top = parenthesised ? 1 : 0;
    std::size_t depth = 0;
    bool separate = false;
    const auto current = [&]() -> CallArgument& {
      if (arguments.empty()) arguments.emplace_back();
      return arguments.back();
    };
    for (std::size_t i = k + 1; i < items_.size(); ++i) {
      const Item& item = items_[i];
      if (item.kind == Item::Kind::Open) {
        ++depth;
        continue;
      }
      if (item.kind == Item::Kind::Close) {
        if (depth == 0 || --depth < top || (parenthesised && depth == 0)) break;
        continue;
      }
      if (depth == top && item.kind == Item::Kind::Comma) {
        arguments.emplace_back();
        separate = false;
        continue;
      }
      if (depth == top && item.kind == Item::Kind::Other && item.text == ";") break;
      CallArgument& argument = current();
      switch (item.kind) {
        case Item::Kind::Text:
          if (argument.value.empty() && argument.unknown) argument.starts_unknown = true;
          join_path_part(argument.value, item.text, separate);
          separate = false;
          break;
        case Item::Kind::Gap:
          separate = separate || item.text == "/";
          break;
        case Item::Kind::Comma:
          separate = true;  // deeper: the parts a path join puts together
          break;
        case Item::Kind::Call:
          // A module loaded in passing ("require('path').join(…)") computes nothing.
          if (is_one_of(item.text, {"require", "__import__"}) && i + 1 < items_.size() &&
              items_[i + 1].kind == Item::Kind::Open) {
            std::size_t level = 0;
            for (++i; i < items_.size(); ++i) {
              if (items_[i].kind == Item::Kind::Open) ++level;
              if (items_[i].kind == Item::Kind::Close && --level == 0) break;
            }
            break;
          }
          if (depth == top && i + 1 < items_.size() && items_[i + 1].kind == Item::Kind::Other &&
              items_[i + 1].text == "=" && argument.value.empty() && !argument.unknown) {
            argument.keyword = item.text;
            ++i;
            break;
          }
          argument.names += item.qualified;
          argument.names += ' ';
          if (!joins_paths(item.text)) argument.unknown = true;
          break;
        case Item::Kind::Other:
          argument.unknown = true;
          break;
        default:
          break;
      }
    }
    return arguments;
  }

  // The file an argument names, when the code spells it: a value computed in front of
  // its literals names nothing here.
  std::optional<std::string> named_file(const CallArgument& argument) const {
    if (argument.value.empty() || argument.starts_unknown) return std::nullopt;
    return argument.value;
  }

  void written(const std::optional<std::string>& path) {
    if (!path) {
      out_.writes_unknown = true;
    } else if (out_.written.size() < kMaxTiedFiles) {
      out_.written.push_back(*path);
    }
  }
  void removed(const std::optional<std::string>& path) {
    if (!path) {
      out_.writes_unknown = true;
    } else if (out_.removed.size() < kMaxTiedFiles) {
      out_.removed.push_back(*path);
    }
  }

  // Whether an open's mode writes: a mode the code computes may ("open(p, m)"); no mode
  // reads.
  static bool mode_writes(const CallArgument* mode) {
    if (mode == nullptr) return false;
    if (!mode->names.empty()) {
      const std::string_view names = mode->names;
      const bool writes = names.find("WRONLY") != std::string_view::npos ||
                          names.find("RDWR") != std::string_view::npos ||
                          names.find("CREAT") != std::string_view::npos ||
                          names.find("APPEND") != std::string_view::npos ||
                          names.find("TRUNC") != std::string_view::npos;
      if (writes) return true;
      if (names.find("RDONLY") != std::string_view::npos && mode->value.empty()) return false;
    }
    if (mode->unknown || mode->value.empty()) return true;
    return mode->value.find_first_of("wax+>") != std::string::npos;
  }

  // Ties each call that writes, copies, moves or deletes files to the files it names.
  void read_written_files() {
    const bool perl = language_.starts_with("perl");
    for (std::size_t k = 0; k < items_.size(); ++k) {
      const Item& item = items_[k];
      if (item.kind != Item::Kind::Call) continue;
      const std::string_view name = item.text;
      const bool on_receiver = item.method && !item.receiver.empty();
      if (on_receiver && writes_receiver(name)) {
        written(item.receiver);
        continue;
      }
      if (!on_receiver && is_one_of(name, {"write_text", "write_bytes", "symlink_to", "hardlink_to"})) {
        written(std::nullopt);  // a path value the code computes ("p.write_text(x)")
        continue;
      }
      const bool opens = is_one_of(name, {"open", "fopen", "sysopen", "openSync", "openAsync",
                                          "FileHandle", "new_output"});
      const bool moves = moves_first_to_last(name, item.qualified);
      const bool first = writes_first_argument(name, item.qualified);
      const bool last = writes_last_argument(name);
      const bool removes = removes_first_argument(name);
      if (!opens && !moves && !first && !last && !removes) continue;
      const std::vector<CallArgument> arguments = call_arguments(k);
      std::vector<const CallArgument*> positional;
      const CallArgument* mode_keyword = nullptr;
      const CallArgument* file_keyword = nullptr;
      for (const CallArgument& argument : arguments) {
        if (argument.keyword.empty()) {
          positional.push_back(&argument);
        } else if (is_one_of(argument.keyword, {"mode", "flags", "flag"})) {
          mode_keyword = &argument;
        } else if (is_one_of(argument.keyword, {"file", "path", "filename"})) {
          file_keyword = &argument;
        }
      }
      // The file given by name ("open(file=p, mode='a')") stands first.
      if (file_keyword != nullptr) positional.insert(positional.begin(), file_keyword);
      // A method of the path itself: "Path(p).open('w')", "Path(a).rename(b)",
      // "Path(p).unlink()"; with more arguments it is a module's ("fs.openSync(p, 'w')").
      if (on_receiver) {
        const auto looks_like_mode = [](const CallArgument& argument) {
          return !argument.unknown && !argument.value.empty() && argument.value.size() <= 3 &&
                 argument.value.find_first_not_of("rwxabt+U") == std::string::npos;
        };
        if (opens && (positional.empty() || looks_like_mode(*positional.front()))) {
          if (mode_writes(positional.empty() ? mode_keyword : positional.front())) {
            written(item.receiver);
          }
          continue;
        }
        if (moves && positional.size() == 1) {
          removed(item.receiver);
          written(named_file(*positional.front()));
          continue;
        }
        if (removes && positional.empty()) {
          removed(item.receiver);
          continue;
        }
      }
      if (positional.empty()) continue;
      if (opens) {
        if (perl) {
          // open(F, ">>path") or open(F, ">>", path); sysopen(F, path, flags). A mode of
          // "|-" or "-|", or a "|" at either end of the two-argument form, runs a command.
          if (name == "sysopen" && positional.size() >= 3) {
            if (mode_writes(positional[2])) written(named_file(*positional[1]));
          } else if (positional.size() >= 3) {
            const std::string_view mode = positional[1]->value;
            if (mode == "|-" || mode == "-|") {
              opened_command(positional, 2);
            } else if (mode_writes(positional[1])) {
              written(named_file(*positional[2]));
            }
          } else if (positional.size() == 2 && !positional[1]->starts_unknown) {
            std::string_view spec = positional[1]->value;
            while (!spec.empty() && spec.front() == ' ') spec.remove_prefix(1);
            while (!spec.empty() && spec.back() == ' ') spec.remove_suffix(1);
            if (spec.starts_with('|') || spec.ends_with('|')) {
              spec.remove_prefix(spec.starts_with('|') ? 1 : 0);
              spec.remove_suffix(spec.ends_with('|') ? 1 : 0);
              out_.shell_commands.emplace_back(spec);
            } else if (spec.starts_with('>') || spec.starts_with("+<") || spec.starts_with("+>")) {
              spec.remove_prefix(spec.find_first_not_of("+<> &") == std::string_view::npos
                                     ? spec.size()
                                     : spec.find_first_not_of("+<> &"));
              written(home_expanded(spec));
            }
          }
          continue;
        }
        // Ruby's open("|cmd") runs a command.
        if (language_.starts_with("ruby") && !positional[0]->starts_unknown &&
            positional[0]->value.starts_with('|')) {
          out_.shell_commands.push_back(positional[0]->value.substr(1));
          continue;
        }
        const CallArgument* mode = positional.size() >= 2 ? positional[1] : mode_keyword;
        if (name == "createWriteStream" || mode_writes(mode)) written(named_file(*positional[0]));
        continue;
      }
      if (first) {
        written(named_file(*positional[0]));
      } else if (moves && positional.size() >= 2) {
        removed(named_file(*positional[0]));
        written(named_file(*positional.back()));
      } else if (last && positional.size() >= 2) {
        written(named_file(*positional.back()));
      } else if (removes) {
        const std::optional<std::string> file = named_file(*positional[0]);
        removed(file);
        // A whole tree taken away is the recursive delete the shell would spell; one the
        // code computes is a delete whose target is unknown.
        if (removes_tree(name)) {
          std::vector<ShellWord> words(3);
          words[0].value = "rm";
          words[1].value = "-rf";
          words[2].value = file ? *file : "$?";
          words[2].unknown = !file;
          for (ShellWord& word : words) word.literal = word.value;
          out_.argument_lists.push_back(std::move(words));
        }
      }
    }
  }

  // A command a perl open runs: one string is shell code, more are a program and its
  // arguments.
  void opened_command(const std::vector<const CallArgument*>& positional, std::size_t first) {
    if (positional.size() == first + 1) {
      if (!positional[first]->starts_unknown) out_.shell_commands.push_back(positional[first]->value);
      return;
    }
    std::vector<ShellWord> words;
    for (std::size_t k = first; k < positional.size(); ++k) {
      ShellWord word;
      word.value = positional[k]->unknown ? "$?" : positional[k]->value;
      word.unknown = positional[k]->unknown;
      word.literal = word.value;
      words.push_back(std::move(word));
    }
    out_.argument_lists.push_back(std::move(words));
  }

  std::string home_expanded(std::string_view path) const {
    if (path == "~" || path.starts_with("~/")) return home_text() + std::string(path.substr(1));
    return std::string(path);
  }

  // The name of the call whose parentheses hold item `k`; empty when there is none.
  std::string_view enclosing_call(std::size_t k) const {
    int level = 0;
    while (k > 0) {
      const Item& item = items_[--k];
      if (item.kind == Item::Kind::Close) ++level;
      if (item.kind == Item::Kind::Open && level-- == 0) {
        return k > 0 && items_[k - 1].kind == Item::Kind::Call ? std::string_view(items_[k - 1].text)
                                                              : std::string_view();
      }
    }
    return {};
  }

  // The arguments of a call that runs commands, from `k` (after its name): one string is
  // shell code; a list, or several arguments, is a program and its arguments. A part the
  // code computes is an unknown word; the home directory is known.
  void read_command_arguments(std::size_t k) {
    const bool parenthesised = k < items_.size() && items_[k].kind == Item::Kind::Open;
    std::size_t depth = 0;
    std::size_t list_depth = 0;
    std::vector<ShellWord> words;
    bool in_argument = false;
    const auto argument = [&]() -> ShellWord& {
      if (!in_argument) words.emplace_back();
      in_argument = true;
      return words.back();
    };
    for (; k < items_.size(); ++k) {
      const Item& item = items_[k];
      if (item.kind == Item::Kind::Open) {
        ++depth;
        if (item.text == "[" && list_depth == 0) list_depth = depth;
        continue;
      }
      if (item.kind == Item::Kind::Close) {
        if (depth == 0) break;
        --depth;
        if ((list_depth > 0 && depth < list_depth) || (parenthesised && depth == 0)) break;
        continue;
      }
      const std::size_t top = (parenthesised ? 1 : 0) + (list_depth > 0 ? 1 : 0);
      if (item.kind == Item::Kind::Other) {
        if (depth <= (parenthesised ? 1 : 0)) break;  // ";", "=": the end of the command
        if (in_argument) words.back().unknown = true;
        continue;
      }
      if (item.kind == Item::Kind::Comma || (item.kind == Item::Kind::Gap && item.text == "/")) {
        // Deeper, a comma separates the parts a path join puts together.
        if (item.kind == Item::Kind::Comma && depth <= top) {
          in_argument = false;
        } else if (in_argument && !words.back().value.ends_with('/')) {
          words.back().value += '/';
        }
        continue;
      }
      if (item.kind == Item::Kind::Text) {
        ShellWord& word = argument();
        if (word.value.ends_with('/') && item.text.starts_with('/')) word.value.pop_back();
        word.value += item.text;
      } else if (item.kind == Item::Kind::Call && !joins_paths(item.text)) {
        // Keyword arguments ("shell=True") end the positional ones.
        if (k + 1 < items_.size() && items_[k + 1].kind == Item::Kind::Other &&
            items_[k + 1].text == "=" && depth <= top) {
          break;
        }
        argument().unknown = true;
      }
    }
    if (words.empty()) return;
    if (words.size() == 1 && list_depth == 0) {
      // A part the code computes is a word nobody can name here ("$?" reads as one).
      std::string command = words.front().value;
      if (words.front().unknown) command += " $?";
      out_.shell_commands.push_back(std::move(command));
      return;
    }
    for (ShellWord& word : words) {
      if (word.unknown) word.value = "$?";
      word.literal = word.value;
    }
    out_.argument_lists.push_back(std::move(words));
  }

  std::string_view code_;
  std::string_view language_;
  const std::optional<std::string>& home_;
  CodeReading& out_;
  std::vector<Item> items_;
  std::size_t at_ = 0;  // where the item being read starts
};

}  // namespace

CodeReading read_interpreter_code(std::string_view code, std::string_view language,
                                  const std::optional<std::string>& home) {
  CodeReading out;
  CodeReader(code, language, home, out).run();
  return out;
}

}  // namespace ostrel::policy::shell_reading
