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

#include "policy/shell_reader_code_internal.hpp"
#include "policy/shell_reader_internal.hpp"

namespace ostrel::policy::shell_reading::code_reading {

// Counting "$", ".", ":", "-" and ">" as name characters makes "fs.rmSync", "File::unlink",
// "$f->spew" and "Remove-Item" one word each, which last_name cuts down later. A lone "." or ">"
// passes this test too, so tokenize has to tell such operators from names.
bool is_code_name_char(char c) {
  return is_name_char(c) || c == '$' || c == '.' || c == ':' || c == '-' || c == '>';
}

// Cuts after the last ".", ":" or ">": "os.path.join" gives "join" and "$f->spew" gives "spew". A
// "-" is no cut, so "delete-file" stays whole; a name ending in a separator gives an empty view.
// The result points into `name`.
std::string_view last_name(std::string_view name) {
  const std::size_t cut = name.find_last_of(".:>");
  return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

// read_calls compares a call's last name with this list and raises the general `changes_entries`
// flag, whoever owns the method. chmod, chown and copytree stand here although they take no entry
// away; which file a call removes is settled separately in read_written_files.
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

// A match raises the `writes` flag without looking at the arguments. "fopen" therefore counts even
// when its mode is "r", while read_written_files does look at the mode before it ties a file to
// the call.
bool writes_call(std::string_view name) {
  return is_one_of(name, {"write",       "writeFile",   "writeFileSync", "write_text", "write_bytes",
                          "appendFile",  "appendFileSync", "truncate",   "truncateSync",
                          "file_put_contents", "fopen", "copyFile",   "copyFileSync", "copyfile",
                          "copy",        "copy2",       "cp",           "install",    "Set-Content",
                          "Out-File",    "Add-Content", "write-region", "spit", "syswrite"});
}

// A match makes read_command_arguments read what follows as a command. The last name alone is
// compared, so "subprocess.run" and the "run" method of some other object are treated alike.
bool runs_commands_call(std::string_view name) {
  return is_one_of(name, {"system",    "popen",        "exec",        "execSync",   "execFileSync",
                          "spawn",     "spawnSync",    "execFile",    "check_output", "check_call",
                          "call",      "run",          "Popen",       "getoutput",  "getstatusoutput",
                          "shell_exec", "passthru",    "proc_open",   "execute",    "capture2",
                          "capture2e", "capture3",     "popen3",      "execvp",     "execv",
                          "execl",     "execlp",       "spawnl",      "spawnlp",    "shell-command",
                          "call-process", "qx",        "Invoke-Expression", "iex", "startProcess"});
}

// Returns the length of the home spelling that starts at `i`, or 0. The first spelling that
// matches decides. A spelling added to the list must have its first character in the string tested
// below, or it is skipped before the list is tried.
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
      // A spelling that ends in a bracket is complete by itself. One that ends in a letter must
      // not run on into a longer name: after "$HOME", the "B" of "$HOMEBREW" makes the result 0.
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

// These names pass a path through or put one together, so the strings inside and around them still
// belong to one path. join_runs, call_arguments and read_command_arguments rely on this list; a
// name missing from it ends the run, or marks the argument as computed.
bool joins_paths(std::string_view name) {
  return is_one_of(name, {"join", "joinpath", "resolve", "Path", "PurePath", "expanduser",
                          "expand_path", "abspath", "realpath", "normpath", "str", "String",
                          "expand-file-name", "file-name-concat", "Join-Path", "path"});
}

// Keeps one "/" at the seam. "/a" and "b" give "/a/b" when `separate` is set and "/ab" when it is
// not; "/a/" and "/b" give "/a/b" either way. An empty `value` gets no slash in front, so a
// relative path stays relative.
void join_path_part(std::string& value, std::string_view part, bool separate) {
  if (value.ends_with('/') && part.starts_with('/')) {
    value.pop_back();
  } else if (separate && !value.empty() && !value.ends_with('/') && !part.starts_with('/')) {
    value += '/';
  }
  value += part;
}

// The file is the first argument, as in writeFileSync(p, data). `qualified` matters for "write"
// alone, because that last name is shared by file classes and open handles.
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

// The entry these calls create is their last argument: cp("a", "b") writes "b" and leaves "a" in
// place. read_written_files applies this when there are at least two positional arguments, as one
// alone names no destination.
bool writes_last_argument(std::string_view name) {
  return is_one_of(name, {"copy", "copy2", "copyfile", "copyFile", "copyFileSync", "cp", "cpSync",
                          "copytree", "copy_file", "copy_entry", "cp_r", "install", "link",
                          "linkSync", "symlink", "symlinkSync", "ln_s", "ln_sf", "ln"});
}

// A move counts twice, as a removal of its source and a write to its destination. "replace" needs
// the "os.replace" spelling, since a plain "s.replace('a', 'b')" is usually an edit of a string.
bool moves_first_to_last(std::string_view name, std::string_view qualified) {
  return is_one_of(name, {"move", "mv", "rename", "renameSync", "renames", "moveSync",
                          "move_file", "rename-file"}) ||
         (name == "replace" && qualified.ends_with("os.replace"));
}

bool removes_first_argument(std::string_view name) {
  return is_one_of(name, {"unlink", "unlinkSync", "remove", "removeSync", "rmtree", "remove_tree", "rmSync",
                          "rmdirSync", "rmdir", "rm", "rm_r", "rm_rf", "rm_f", "rmdir_p",
                          "removedirs", "remove_dir_all", "remove_file", "delete", "deleteSync",
                          "delete_file", "rimraf", "emptyDirSync", "Remove-Item", "delete-file",
                          "delete-directory", "shred"});
}

// Each name here is also in removes_first_argument, and has to be: read_written_files asks this
// question inside the branch for removals, where a match adds an "rm -rf" argument list.
bool removes_tree(std::string_view name) {
  return is_one_of(name, {"rmtree", "remove_tree", "rm_rf", "rm_r", "rimraf", "removeSync",
                          "emptyDirSync", "remove_dir_all", "delete-directory", "Remove-Item",
                          "rmSync"});
}

// The file is the value the method is called on: Path("a").write_text(s) writes "a". This is asked
// when a receiver was found, so "touch" after a value takes the receiver, while touch("a") falls
// to writes_first_argument.
bool writes_receiver(std::string_view name) {
  return is_one_of(name, {"write_text", "write_bytes", "touch", "spew", "spew_utf8", "spew_raw",
                          "append", "append_utf8", "append_raw", "symlink_to", "hardlink_to",
                          "mkfifo"});
}

// The order matters. The later steps read the items tokenize makes, and join_runs fills in the
// `receiver` of method calls, without which read_written_files would take Path("a").unlink() for a
// call with no file.
void CodeReader::run() {
  tokenize();
  join_runs();
  read_calls();
  read_written_files();
}

// `shell` marks a string that is itself a command, such as one in perl backquotes; read_calls
// hands it on. `at_` records where the token starts in the code, which drop_receiver needs to take
// items back.
void CodeReader::push_text(std::string text, bool shell) {
  Item item;
  item.kind = Item::Kind::Text;
  item.text = std::move(text);
  item.shell = shell;
  item.at = at_;
  items_.push_back(std::move(item));
}

void CodeReader::push(Item::Kind kind, std::string text) {
  Item item;
  item.kind = kind;
  item.text = std::move(text);
  item.at = at_;
  items_.push_back(std::move(item));
}

// `j` is the position of the delimiter after "%x" or "qx". The result is the position after the
// closing one, or 0 when no quoted command starts there; 0 can mean that because the callers pass
// a `j` beyond the prefix.
std::size_t CodeReader::read_quoted_command(std::size_t j) {
  const std::string_view t = code_;
  const char open = t[j];
  // After one of these characters the prefix was an ordinary name or operator, as in "qx = 1", and
  // the caller goes on to read it as such.
  if (is_name_char(open) || open == ' ' || open == '\t' || open == '\n' || open == '=' ||
      open == ',' || open == ';') {
    return 0;
  }
  const char close = open == '(' ? ')' : open == '{' ? '}' : open == '[' ? ']' : open == '<' ? '>' : open;
  // Without a closing delimiter find gives npos, and the clamp makes the command run to the end of
  // the code.
  const std::size_t end = std::min(t.find(close, j + 1), t.size());
  push_text(literal_value(t.substr(j + 1, end - j - 1)), true);
  return std::min(end + 1, t.size());
}

// Takes back the items of the expression in front of a home call. In "require('os').homedir()" the
// items for "require", the brackets, "os" and "." are popped, so the home directory stands alone;
// otherwise "os" would be joined to it as a piece of the path.
void CodeReader::drop_receiver(std::size_t i) {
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
      // The group has no opener, so the receiver is taken to start after it and the items found
      // before stay.
      if (level != 0) break;
      start = j;
    } else {
      break;
    }
  }
  while (!items_.empty() && items_.back().at >= start) items_.pop_back();
}

// Gives the text of a string literal with home expressions filled in: with home "/home/u",
// "${os.homedir()}/.ssh" becomes "/home/u/.ssh". A backslash is dropped and the character after it
// kept as it is, so an escaped quote becomes a plain one. Interpolations of anything else stay as
// written.
std::string CodeReader::literal_value(std::string_view raw) {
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
    // Inside a string just the "$" spellings are filled in, such as "$HOME" and "$ENV{HOME}". The
    // words "homedir()" in a string are text, not a call.
    if (const std::size_t length = home_expression_at(raw, i); length > 0 && raw[i] == '$') {
      out_.mentions_home = true;
      value += home_text();
      i += length;
      continue;
    }
    value += raw[i++];
  }
  // Done last, on the finished value, because a tilde stands for the home directory at the start
  // alone: "~/x" changes, "a/~" and "~bob" do not.
  if (value == "~" || value.starts_with("~/")) {
    out_.mentions_home = true;
    value.replace(0, 1, home_text());
  }
  return value;
}

// True when the whole text is one home expression, with an optional owner in front and closing
// brackets or spaces behind. "os.homedir()" passes; "os.homedir() + x" does not, because something
// follows the expression.
bool CodeReader::is_home_expression(std::string_view text) const {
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

// Turns the code into items in order of position. Home expressions are tried before quotes and
// names, since "process.env['HOME']" holds both and would otherwise fall apart. Reading stops at
// kMaxCodeItems, and code after that yields no items.
void CodeReader::tokenize() {
  // In these languages a backquoted string is run as a command. Elsewhere, as in node's templates,
  // it is ordinary text.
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
      // A backslash as the last byte moves `j` past the end, hence the clamps here and below. An
      // unclosed string takes the rest of the code.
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
        // A plain variable becomes a Call item too, with or without brackets after it. That is how
        // call_arguments learns that the argument of unlink(p) is computed.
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
      // White space, line ends included, leaves no item, so neighbours in `items_` need not touch
      // in the code.
      case ' ': case '\t': case '\n': case '\r': break;
      default: push(Item::Kind::Other, std::string(1, c)); break;
    }
    ++i;
  }
}

// Collects the paths that neighbouring strings spell. For join("/a", "b", "c") each comma stores
// what is there so far, giving "/a", "/a/b" and "/a/b/c". Commas are treated alike whether they
// part path components or ordinary arguments.
void CodeReader::join_runs() {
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
        // A string that begins with the home directory is a full path already, so it replaces the
        // value instead of being appended to it.
        if (!open || (home_ && item.text.starts_with(*home_))) {
          value = item.text;
        } else {
          join_path_part(value, item.text, separate);
        }
        open = true;
        separate = false;
        break;
      case Item::Kind::Gap:
        // "/" between two values is a path join, so "a" / "b" gives "a/b"; "+" and "." leave the
        // flag alone, so "a" + "b" gives "ab".
        separate = separate || item.text == "/";
        break;
      case Item::Kind::Comma:
        keep();
        separate = true;
        break;
      case Item::Kind::Call:
        // The run built so far is the value the method belongs to when that value ends directly
        // before it: Path("/a") followed by ".unlink" gets the receiver "/a". This has to come
        // before the run is closed below.
        if (item.method && open && !value.empty() && k > 0 &&
            (items_[k - 1].kind == Item::Kind::Close || items_[k - 1].kind == Item::Kind::Text)) {
          item.receiver = value;
        }
        if (!joins_paths(item.text)) {
          keep();
          open = false;
        } else {
          // What a join or Path call holds becomes a component of its own. expanduser passes its
          // string through, so "a" + expanduser("b") stays "ab".
          separate = separate || item.text != "expanduser";
        }
        break;
      // Brackets leave the run open, so Path("a") / "b" is still read as "a/b".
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
  // Code that ends while a run is open would lose its last path without this.
  keep();
}

}  // namespace ostrel::policy::shell_reading::code_reading

namespace ostrel::policy::shell_reading {

CodeReading read_interpreter_code(std::string_view code, std::string_view language,
                                  const std::optional<std::string>& home) {
  CodeReading out;
  code_reading::CodeReader(code, language, home, out).run();
  return out;
}

}  // namespace ostrel::policy::shell_reading

