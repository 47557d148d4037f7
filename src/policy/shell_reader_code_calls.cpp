// The calls interpreter code makes, read from its items: the files each call that
// writes, copies, moves or deletes names, and the strings and argument lists it hands
// to a shell or another program.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "policy/shell_reader_code_internal.hpp"
#include "policy/shell_reader_internal.hpp"

namespace ostrel::policy::shell_reading::code_reading {

// The first pass works from names alone and raises its flags even when no file can be told. The
// second looks for files opened for writing, where a mode string or a ">" carries the meaning and
// the call's name is not enough.
void CodeReader::read_calls() {
  for (std::size_t k = 0; k < items_.size(); ++k) {
    const Item& item = items_[k];
    // Backquotes, "qx" and "%x" have marked this string as a command, so it needs no call around
    // it.
    if (item.kind == Item::Kind::Text && item.shell) {
      out_.shell_commands.push_back(item.text);
      continue;
    }
    if (item.kind != Item::Kind::Call) continue;
    if (changes_entries_call(item.text)) out_.changes_entries = true;
    if (writes_call(item.text)) out_.writes = true;
    // `k + 1` is the item after the name, an opening bracket or the first argument of a call
    // without brackets.
    if (runs_commands_call(item.text)) read_command_arguments(k + 1);
  }
  // A file opened for writing: python's "w"/"a"/"x" modes, perl's ">" and ">>", awk's
  // "print > file".
  for (std::size_t k = 0; k + 1 < items_.size(); ++k) {
    const Item& item = items_[k];
    // Short strings of mode letters are common, so this one must also follow a comma and stand in
    // a call named "open": in open("f", "w") the "w" counts, in print("a") the "a" does not.
    if (item.kind == Item::Kind::Text && !item.text.empty() && item.text.size() <= 3 &&
        std::string_view("wax").find(item.text[0]) != std::string_view::npos &&
        item.text.find_first_not_of("waxbt+") == std::string::npos && k > 0 &&
        items_[k - 1].kind == Item::Kind::Comma && enclosing_call(k) == "open") {
      out_.writes = true;
    }
    // A leading ">" counts wherever the string stands, which covers perl's open(F, ">>log") with
    // mode and path in one string.
    if (item.kind == Item::Kind::Text &&
        (item.text == ">" || item.text == ">>" || item.text.starts_with(">"))) {
      out_.writes = true;
    }
    // Reads the item after this one, which is why the loop stops one short of the end. The
    // condition is written as `k + 1 < size` because `size - 1` would wrap round for an empty
    // list.
    if ((item.kind == Item::Kind::Other || item.kind == Item::Kind::Gap) &&
        (item.text == ">" || item.text == ">>") && items_[k + 1].kind == Item::Kind::Text) {
      out_.writes = true;
    }
  }
}

// Splits what follows the call at `k` into arguments. For cp(src, join("/a", "b")) the first is
// unknown with the name "src", and the second has the value "/a/b". Without brackets the result is
// empty, except in perl and ruby.
std::vector<CallArgument> CodeReader::call_arguments(std::size_t k) const {
  std::vector<CallArgument> arguments;
  const bool parenthesised =
      k + 1 < items_.size() && items_[k + 1].kind == Item::Kind::Open && items_[k + 1].text == "(";
  // Only perl and ruby call without parentheses.
  if (!parenthesised && !is_one_of(language_, {"perl", "ruby"})) return arguments;
  // The depth at which a comma parts arguments. A deeper comma belongs to a nested call or list
  // and becomes a path separator instead.
  const std::size_t top = parenthesised ? 1 : 0;
  std::size_t depth = 0;
  bool separate = false;
  // Creates the first argument when something is found for it, so "f()" gives an empty list and
  // not one blank argument.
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
      // Ends at the call's own closing bracket or, without brackets, at the one of the group
      // around it. The test for 0 must come first, since `depth` is unsigned and lowering it would
      // wrap.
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
        // Tells a computed start from a computed end. In d + "/x" the unknown part comes before
        // any text, so the path cannot be named; in "/x/" + n the text comes first and its known
        // start is kept.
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
          // Skips to the bracket that closes the module name, so that "path" in require("path")
          // does not become part of the value. Both brackets are passed over here, which leaves
          // `depth` right for the outer loop.
          std::size_t level = 0;
          for (++i; i < items_.size(); ++i) {
            if (items_[i].kind == Item::Kind::Open) ++level;
            if (items_[i].kind == Item::Kind::Close && --level == 0) break;
          }
          break;
        }
        // mode="w" gives the keyword "mode" and the value "w". The "=" is stepped over, as it
        // would otherwise mark the argument as unknown.
        if (depth == top && i + 1 < items_.size() && items_[i + 1].kind == Item::Kind::Other &&
            items_[i + 1].text == "=" && argument.value.empty() && !argument.unknown) {
          argument.keyword = item.text;
          ++i;
          break;
        }
        // Full names are collected for mode_writes: "os.O_WRONLY | os.O_CREAT" leaves both in
        // `names`, though the "|" makes the argument itself unknown.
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

// No value when the argument holds no literal or starts with a computed part. With a known start
// and a computed end the literal part is returned: "/a/" + n gives "/a/".
std::optional<std::string> CodeReader::named_file(const CallArgument& argument) const {
  if (argument.value.empty() || argument.starts_unknown) return std::nullopt;
  return argument.value;
}

// A missing path is recorded as `writes_unknown`, so a write to a computed file still shows. The
// list of names holds at most kMaxTiedFiles.
void CodeReader::written(const std::optional<std::string>& path) {
  if (!path) {
    out_.writes_unknown = true;
  } else if (out_.written.size() < kMaxTiedFiles) {
    out_.written.push_back(*path);
  }
}

// Shares `writes_unknown` with written(), so that flag can mean either a write or a removal whose
// file is computed.
void CodeReader::removed(const std::optional<std::string>& path) {
  if (!path) {
    out_.writes_unknown = true;
  } else if (out_.removed.size() < kMaxTiedFiles) {
    out_.removed.push_back(*path);
  }
}

// No mode at all means reading, the default of open. Flag names are looked at first, then the
// literal: "r" is false, "r+" and ">>" are true. A mode that is computed or empty counts as
// writing.
bool CodeReader::mode_writes(const CallArgument* mode) {
  if (mode == nullptr) return false;
  if (!mode->names.empty()) {
    const std::string_view names = mode->names;
    const bool writes = names.find("WRONLY") != std::string_view::npos ||
                        names.find("RDWR") != std::string_view::npos ||
                        names.find("CREAT") != std::string_view::npos ||
                        names.find("APPEND") != std::string_view::npos ||
                        names.find("TRUNC") != std::string_view::npos;
    if (writes) return true;
    // Comes after the writing flags, so O_RDONLY together with O_CREAT has already been answered
    // with true.
    if (names.find("RDONLY") != std::string_view::npos && mode->value.empty()) return false;
  }
  if (mode->unknown || mode->value.empty()) return true;
  return mode->value.find_first_of("wax+>") != std::string::npos;
}

// Ties files to the calls that name them, where read_calls raises flags. Methods on a known path
// come first, then openings, then the calls sorted by which argument they write or remove. Each
// call is settled by one branch, so the order of the tests decides when more than one could apply.
void CodeReader::read_written_files() {
  const bool perl = language_.starts_with("perl");
  for (std::size_t k = 0; k < items_.size(); ++k) {
    const Item& item = items_[k];
    if (item.kind != Item::Kind::Call) continue;
    const std::string_view name = item.text;
    // Depends on join_runs having stored the receiver; a method after a computed value has none
    // and is read by its arguments.
    const bool on_receiver = item.method && !item.receiver.empty();
    if (on_receiver && writes_receiver(name)) {
      written(item.receiver);
      continue;
    }
    if (!on_receiver &&
        is_one_of(name, {"write_text", "write_bytes", "symlink_to", "hardlink_to"})) {
      written(std::nullopt);  // a path value the code computes ("p.write_text(x)")
      continue;
    }
    const bool opens = is_one_of(
        name, {"open", "fopen", "sysopen", "openSync", "openAsync", "FileHandle", "new_output"});
    const bool moves = moves_first_to_last(name, item.qualified);
    const bool first = writes_first_argument(name, item.qualified);
    const bool last = writes_last_argument(name);
    const bool removes = removes_first_argument(name);
    if (!opens && !moves && !first && !last && !removes) continue;
    const std::vector<CallArgument> arguments = call_arguments(k);
    // Holds pointers into `arguments`, which must not be changed from here on. Other keywords,
    // such as "encoding", are left out, so they are not taken for a mode or a destination.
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
      // Tells Path("a").open("w") from require("fs").openSync("/a", "w"). Both have a receiver,
      // but the first argument of the second is no short mode string, so it is read further down
      // as a module's call.
      const auto looks_like_mode = [](const CallArgument& argument) {
        return !argument.unknown && !argument.value.empty() && argument.value.size() <= 3 &&
               argument.value.find_first_not_of("rwxabt+U") == std::string::npos;
      };
      if (opens && (positional.empty() || looks_like_mode(*positional.front()))) {
        // With no positional argument the mode can still come as mode="w"; with neither, the file
        // is opened for reading and nothing is recorded.
        if (mode_writes(positional.empty() ? mode_keyword : positional.front())) {
          written(item.receiver);
        }
        continue;
      }
      // One argument means the receiver is the source: Path("a").rename("b") removes "a" and
      // writes "b". With two, as in require("fs").rename("a", "b"), the receiver is a module and
      // the arguments name both files.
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
    // A name that is mentioned without arguments ends here, so the code below may use the first
    // one freely.
    if (positional.empty()) continue;
    if (opens) {
      if (perl) {
        // open(F, ">>path") or open(F, ">>", path); sysopen(F, path, flags). A mode of
        // "|-" or "-|", or a "|" at either end of the two-argument form, runs a command.
        if (name == "sysopen" && positional.size() >= 3) {
          // The file handle is the first argument in perl, so the path is the second and the flags
          // are the third.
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
          // In the two-argument form the string is a command: "ls |" and "| ls" both leave "ls"
          // with its inner space.
          if (spec.starts_with('|') || spec.ends_with('|')) {
            spec.remove_prefix(spec.starts_with('|') ? 1 : 0);
            // The end is tested again after the front was cut, because a lone "|" is empty by now
            // and has nothing left to remove.
            spec.remove_suffix(spec.ends_with('|') ? 1 : 0);
            out_.shell_commands.emplace_back(spec);
          } else if (spec.starts_with('>') || spec.starts_with("+<") || spec.starts_with("+>")) {
            // Cuts the mode and the spaces after it: ">> /a/b" leaves "/a/b". A string of nothing
            // but such characters is cut whole, as npos is no valid length to remove.
            spec.remove_prefix(spec.find_first_not_of("+<> &") == std::string_view::npos
                                   ? spec.size()
                                   : spec.find_first_not_of("+<> &"));
            // literal_value looked for "~" at the start of the string, where the mode stood. In
            // ">~/x" the tilde comes to the front here and is expanded now.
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
      // A second positional argument wins over mode="…". When both are missing the pointer is
      // null, which mode_writes takes as reading.
      const CallArgument* mode = positional.size() >= 2 ? positional[1] : mode_keyword;
      if (name == "createWriteStream" || mode_writes(mode)) written(named_file(*positional[0]));
      continue;
    }
    if (first) {
      written(named_file(*positional[0]));
    } else if (moves && positional.size() >= 2) {
      // mv("a", "b") records "a" as removed and "b" as written. A move with a single argument and
      // no receiver matches none of these branches and records nothing.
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
        // rmtree("/a") is passed on as the words "rm", "-rf", "/a", so it is seen like the shell
        // command. For a computed path the last word is "$?" and marked unknown.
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

// `first` is the index of the command in perl's open(F, "-|", …). A single string goes to a shell;
// several are a program and its arguments, so open(F, "-|", "ls", "-l") gives the words "ls" and
// "-l".
void CodeReader::opened_command(const std::vector<const CallArgument*>& positional,
                                std::size_t first) {
  if (positional.size() == first + 1) {
    // A string that starts with a computed part names no program, so nothing is recorded for it.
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

// Dropping one character keeps the "/" after the tilde, so "~/x" becomes the home directory
// followed by "/x". "~bob/x" names another user's directory and is returned unchanged.
std::string CodeReader::home_expanded(std::string_view path) const {
  if (path == "~" || path.starts_with("~/")) return home_text() + std::string(path.substr(1));
  return std::string(path);
}

// Walks back from `k` and skips closed groups by counting brackets. From "w" in open(join("a",
// "b"), "w") it passes over the join call and finds "open". Empty when the bracket around `k`
// follows no name. The view points into `items_`.
std::string_view CodeReader::enclosing_call(std::size_t k) const {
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

// Collects the words of a command from the item at `k`. system("rm /a") becomes a shell command
// and run(["rm", "/a"]) an argument list. Words before a list are kept with it: spawn("ls",
// ["-l"]) gives "ls" and "-l".
void CodeReader::read_command_arguments(std::size_t k) {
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
      // Remembers the depth of the first list. Once it closes the reading ends, so options after
      // it, such as a working directory, do not become words.
      if (item.text == "[" && list_depth == 0) list_depth = depth;
      continue;
    }
    if (item.kind == Item::Kind::Close) {
      if (depth == 0) break;
      --depth;
      if ((list_depth > 0 && depth < list_depth) || (parenthesised && depth == 0)) break;
      continue;
    }
    // A comma at this depth parts two words: one level inside the brackets of the call, and one
    // more once a list has been opened.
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
      // The separator added for a join may meet a part with its own leading "/"; one of the two is
      // dropped.
      if (word.value.ends_with('/') && item.text.starts_with('/')) word.value.pop_back();
      word.value += item.text;
    } else if (item.kind == Item::Kind::Call && !joins_paths(item.text)) {
      // Keyword arguments ("shell=True") end the positional ones.
      if (k + 1 < items_.size() && items_[k + 1].kind == Item::Kind::Other &&
          items_[k + 1].text == "=" && depth <= top) {
        break;
      }
      // The word is created even when it has no text yet, so run(x) still leaves a command of
      // unknown content instead of nothing.
      argument().unknown = true;
    }
  }
  if (words.empty()) return;
  // A single string outside a list is read as shell text: "rm" + x becomes "rm $?". A list with
  // one entry is still an argument list, as its entry is a program and not a line to split.
  if (words.size() == 1 && list_depth == 0) {
    // A part the code computes is a word nobody can name here ("$?" reads as one).
    std::string command = words.front().value;
    if (words.front().unknown) command += " $?";
    out_.shell_commands.push_back(std::move(command));
    return;
  }
  for (ShellWord& word : words) {
    // A word with any computed part loses its literal part as well: "/a/" + n becomes "$?", marked
    // unknown.
    if (word.unknown) word.value = "$?";
    word.literal = word.value;
  }
  out_.argument_lists.push_back(std::move(words));
}

}  // namespace ostrel::policy::shell_reading::code_reading
