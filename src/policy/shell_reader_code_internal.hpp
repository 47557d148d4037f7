// Internal to the interpreter-code reader: the items a code string is read into and the
// reader that walks them, shared by its two files (reading the code into items in
// shell_reader_code.cpp; the calls, and the files and commands they name, in
// shell_reader_code_calls.cpp).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "policy/shell_reader_internal.hpp"

namespace ostrel::policy::shell_reading::code_reading {

inline constexpr std::size_t kMaxCodeItems = 4096;  // items read from one code string

inline constexpr std::size_t kMaxTiedFiles = 64;  // files tied to the calls that write them

bool is_code_name_char(char c);

// The last part of a dotted, "::" or "->" name: "os.path.expanduser" → "expanduser".
std::string_view last_name(std::string_view name);

// Calls that delete, move, link or change the modes of what they are given.
bool changes_entries_call(std::string_view name);

// Calls that write files: what they name is written, not only read.
bool writes_call(std::string_view name);

// Calls whose string is run by a shell, or whose arguments name a program and its
// arguments.
bool runs_commands_call(std::string_view name);

// An environment lookup of HOME, or a call that returns the home directory, starting
// at `i` in `code`; its length, or 0.
std::size_t home_expression_at(std::string_view code, std::size_t i);

// Function names that only pass a path on or join paths: a string run goes through them.
bool joins_paths(std::string_view name);

struct Item {
  enum class Kind { Text, Gap, Call, Open, Close, Comma, Other } kind = Kind::Other;
  std::string text;       // a literal's value (home expanded), or a call's name
  std::string qualified;  // a call's name as written ("File.write", "fs.writeFileSync")
  bool shell = false;     // a backquoted literal that a shell runs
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
void join_path_part(std::string& value, std::string_view part, bool separate);

// Calls that write the file named by their first argument.
bool writes_first_argument(std::string_view name, std::string_view qualified);

// Calls that write (or replace) the file named by their last of two or more arguments:
// copies, links and moves. Moves also take away the first.
bool writes_last_argument(std::string_view name);

bool moves_first_to_last(std::string_view name, std::string_view qualified);

// Calls that delete what their first argument (or the value they are called on) names.
bool removes_first_argument(std::string_view name);

// Calls that take away a whole tree.
bool removes_tree(std::string_view name);

// Methods on a path value that write it.
bool writes_receiver(std::string_view name);

class CodeReader {
 public:
  CodeReader(std::string_view code, std::string_view language,
             const std::optional<std::string>& home, CodeReading& out)
      : code_(code), language_(language), home_(home), out_(out) {}
  void run();

 private:
  void push_text(std::string text, bool shell = false);
  void push(Item::Kind kind, std::string text = {});
  // A quoted shell command from its opening delimiter at `j` ("(…)", "{…}", "/…/"): its
  // text is pushed as a string a shell runs; returns the offset after it, or 0 when `j`
  // holds no delimiter.
  std::size_t read_quoted_command(std::size_t j);
  // A home expression reached through a receiver ("require('os').homedir()",
  // "os.environ['HOME']"): the receiver's items are part of it.
  void drop_receiver(std::size_t i);
  // A literal's value: escapes taken, a leading "~" and the home spellings inside
  // ("$ENV{HOME}/x", "#{Dir.home}/x", "${os.homedir()}/x") replaced by the home directory.
  std::string literal_value(std::string_view raw);
  bool is_home_expression(std::string_view text) const;
  void tokenize();
  // Strings joined by "+", ".", "..", "/", a comma or a path-joining call, as far as the
  // run goes; a value is kept at each argument boundary and at the end. The home
  // directory starts a run afresh: nothing put before it makes a path.
  void join_runs();
  void read_calls();
  // The arguments of the call named by item `k`, in parentheses or up to the end of the
  // statement ("open F, '>', $p;").
  std::vector<CallArgument> call_arguments(std::size_t k) const;
  // The file an argument names, when the code spells it: a value computed in front of
  // its literals names nothing here.
  std::optional<std::string> named_file(const CallArgument& argument) const;
  void written(const std::optional<std::string>& path);
  void removed(const std::optional<std::string>& path);
  // Whether an open's mode writes: a mode the code computes may ("open(p, m)"); no mode
  // reads.
  static bool mode_writes(const CallArgument* mode);
  // Ties each call that writes, copies, moves or deletes files to the files it names.
  void read_written_files();
  // A command a perl open runs: one string is shell code, more are a program and its
  // arguments.
  void opened_command(const std::vector<const CallArgument*>& positional, std::size_t first);
  std::string home_expanded(std::string_view path) const;
  // The name of the call whose parentheses hold item `k`; empty when there is none.
  std::string_view enclosing_call(std::size_t k) const;
  // The arguments of a call that runs commands, from `k` (after its name): one string is
  // shell code; a list, or several arguments, is a program and its arguments. A part the
  // code computes is an unknown word; the home directory is known.
  void read_command_arguments(std::size_t k);

  std::string home_text() const { return home_.value_or("~"); }

  std::string_view code_;
  std::string_view language_;
  const std::optional<std::string>& home_;
  CodeReading& out_;
  std::vector<Item> items_;
  std::size_t at_ = 0;  // where the item being read starts
};

}  // namespace ostrel::policy::shell_reading::code_reading
