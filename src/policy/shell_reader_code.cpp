// The code an interpreter runs (python -c, node -e, perl -e, awk's program, …), read
// without running it for what it names: the strings it builds from literals and the home
// directory, the calls that delete, move or write files, and the strings and argument
// lists it hands to a shell or to another program. The reading is language-agnostic and
// shallow on purpose: it follows literals joined by concatenation and path joins, which
// is how paths are spelled in one-liners, and leaves everything else alone.
#include <algorithm>
#include <cstddef>
#include <utility>

#include "policy/shell_reader_internal.hpp"

namespace ostrel::policy::shell_reading {
namespace {

constexpr std::size_t kMaxCodeItems = 4096;  // items read from one code string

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
  return is_one_of(name, {"rmtree",     "rmSync",      "rmdirSync",  "rmdir",       "rm",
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
  bool shell = false;  // a backquoted literal that a shell runs
  std::size_t at = 0;  // where it starts in the code
};

class CodeReader {
 public:
  CodeReader(std::string_view code, std::string_view language,
             const std::optional<std::string>& home, CodeReading& out)
      : code_(code), language_(language), home_(home), out_(out) {}

  void run() {
    tokenize();
    join_runs();
    read_calls();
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
      if (is_code_name_char(c)) {
        std::size_t j = i;
        while (j < t.size() && is_code_name_char(t[j]) && home_expression_at(t, j) == 0) ++j;
        if (j == i) {
          ++i;
          continue;
        }
        const std::string_view word = t.substr(i, j - i);
        // "qx{…}", "qx(…)", "%x(…)": a shell command in perl and ruby.
        if ((word == "qx" || word == "%x") && j < t.size() && (t[j] == '{' || t[j] == '(')) {
          const char close = t[j] == '{' ? '}' : ')';
          const std::size_t end = std::min(t.find(close, j + 1), t.size());
          push_text(literal_value(t.substr(j + 1, end - j - 1)), true);
          i = std::min(end + 1, t.size());
          continue;
        }
        // The operators "." and ".." between literals stand alone; a name holds letters.
        if (word.find_first_not_of(".->:") == std::string_view::npos) {
          push(Item::Kind::Gap, std::string(word));
        } else {
          push(Item::Kind::Call, std::string(last_name(word)));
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
    for (const Item& item : items_) {
      switch (item.kind) {
        case Item::Kind::Text:
          if (open && !separate && item.text.starts_with('/') && value.ends_with('/')) value.pop_back();
          if (!open || (home_ && item.text.starts_with(*home_))) {
            value = item.text;
          } else if (separate && !value.empty() && !value.ends_with('/') && !item.text.starts_with('/')) {
            value += '/';
            value += item.text;
          } else {
            value += item.text;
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
