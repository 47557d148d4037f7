// Internal to the shell reader: the reader's state and the pieces its files share
// (the list and command structure in shell_reader.cpp, word expansion in
// shell_reader_words.cpp and shell_reader_parameters.cpp, what programs do with their
// words in shell_reader_programs.cpp, the wrappers and the programs that run other
// commands in shell_reader_runners.cpp).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "policy/shell_reader.hpp"

namespace ostrel::policy::shell_reading {

constexpr std::size_t kMaxDepth = 8;
constexpr std::size_t kMaxReadBytes = 8u << 20;  // code strings re-read, all levels together
constexpr std::size_t kMaxBraceWords = 256;      // words one brace expansion may give
constexpr std::size_t kMaxBraceMarks = 1024;     // unquoted "{", ",", "}" of a word expanded

inline bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Bytes that end an unquoted word.
inline bool is_metachar(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' ||
         c == ')' || c == '<' || c == '>';
}

inline bool is_name_start(char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// NAME=value or NAME+=value: the length of NAME, or 0.
inline std::size_t assignment_name_length(std::string_view word) {
  if (word.empty() || !is_name_start(word[0])) return 0;
  std::size_t i = 1;
  while (i < word.size() && is_name_char(word[i])) ++i;
  if (i < word.size() && word[i] == '=') return i;
  if (i + 1 < word.size() && word[i] == '+' && word[i + 1] == '=') return i;
  return 0;
}

inline std::string_view last_part(std::string_view word) {
  const std::string_view last = word.substr(word.rfind('/') + 1);
  return last.empty() ? word : last;
}

inline bool is_one_of(std::string_view word, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), word) != names.end();
}

// Builtins whose arguments are assignments ("declare -a a=( … )", "export X=~").
inline bool takes_assignments(const std::vector<ShellWord>& words) {
  return !words.empty() &&
         is_one_of(words[0].value, {"declare", "typeset", "local", "export", "readonly"});
}

// One word being read: its expanded and its literal text, the places where an unquoted
// expansion splits it, and the unquoted brace characters for brace expansion.
struct WordBuilder {
  std::vector<ShellWord> fields;  // words completed by splitting
  ShellWord current;
  bool started = false;       // something (even "") was read for `current`
  bool has_quotes = false;    // a quote made the word exist even when empty
  std::vector<std::size_t> braces;  // offsets in current.value of unquoted "{", ",", "}"
  std::optional<std::string> home;  // for a tilde that brace expansion brings to a word's start
  bool* truncated = nullptr;        // set when brace expansion gives more words than it keeps

  void add(char c) {
    started = true;
    current.value += c;
    current.literal += c;
  }
  void add_value(std::string_view text) {
    started = true;
    current.value += text;
  }
  void add_literal(std::string_view text) { current.literal += text; }
  // A part whose value needs running something, kept as written.
  void add_unknown(std::string_view text, bool fresh = false) {
    current.fresh = fresh && (!current.unknown || current.fresh);
    add_value(text);
    current.unknown = true;
    current.known_tail = current.value.size();
  }
  // Ends the word here; an unquoted expansion to nothing leaves no word.
  void split() {
    if (started || has_quotes) {
      push_current();
    } else {
      current = ShellWord{};
      braces.clear();
    }
  }
  void push_current();
};

struct Variable {
  std::string name;
  std::string value;  // a scalar's value, or an array's element 0
  bool known = true;
  // An indexed array's elements by index (an element nobody can know is absent); for a
  // scalar, empty.
  std::vector<std::optional<std::string>> items;
  bool array = false;
  std::string reference;  // "declare -n": the name this one stands for
  bool fresh = false;     // unknown, but a name "mktemp" made
};

// A parameter as "${…}" names it: "x", "a[0]", "1", "@".
struct ParameterName {
  std::string_view name;
  std::string_view subscript;
  bool subscripted = false;
  std::size_t length = 0;  // of the text naming it
};
std::optional<ParameterName> parameter_name(std::string_view text);
std::optional<long long> parse_integer(std::string_view text);

// What a parameter holds as far as the reading knows: one item for a scalar, one per
// element for "${a[@]}" and "$@" (an item's `unknown` keeps its text as written).
struct ParameterValue {
  enum class State { Unset, Known, Unknown } state = State::Unknown;
  std::vector<ShellWord> items;
  bool each = false;  // "[@]", "[*]", "$@", "$*"
  bool at = false;    // "@": quoted, a word per item
  bool fresh = false; // unknown, but a name "mktemp" made
};

struct PendingHereDocument {
  std::size_t command;      // index in the reading
  std::size_t redirection;  // index in that command's redirections
  std::string delimiter;
  bool strip_tabs = false;
};

// What a command reads on its standard input, as far as it can be known unrun.
struct StandardInput {
  enum class Kind { None, Known, Unknown } kind = Kind::None;
  std::string text;
  bool here_document = false;  // `text` is a here-document's body, unexpanded
};

// What an interpreter's code names, read without running it.
struct CodeReading {
  // Strings the code builds from literals and the home directory (as far as they are
  // joined by concatenation or path joins), one per argument.
  std::vector<std::string> values;
  std::vector<std::string> shell_commands;             // strings a shell runs (system, backquotes)
  std::vector<std::vector<ShellWord>> argument_lists;  // programs run with their arguments
  bool mentions_home = false;
  bool changes_entries = false;  // calls that delete, move or link what they are given
  bool writes = false;           // calls or modes that write files
  // The files its calls write (a write-mode open, a write call, a copy's or a link's
  // destination) and those they delete or move away, as far as the code spells them;
  // `writes_unknown` when such a call's file is computed.
  std::vector<std::string> written;
  std::vector<std::string> removed;
  bool writes_unknown = false;
};

// A file a command earlier in the text wrote through a redirection: its text when the
// writer printed known text (echo, printf, cat of a here-document), else unknown.
struct WrittenFile {
  std::string path;  // folded
  std::string text;
  bool known = true;
};

// A container's bind mount: paths under `inside` are the host's under `outside`.
struct Mount {
  std::string inside;
  std::string outside;
};

// Whether the option `word` takes the next word as its value: a long option among
// `value_names` (blank-separated), or a cluster whose first letter in `value_letters`
// ends it.
bool takes_next_word(std::string_view value_letters, std::string_view value_names,
                     std::string_view word);

// Whether `word` is one of the blank-separated `names`.
bool is_named(std::string_view names, std::string_view word);

// The first operand from `from`: options are skipped, a cluster whose first letter in
// `value_letters` ends it takes the next word, and so does a long option among
// `value_names` (blank-separated); "--" ends the options. words.size() when none.
std::size_t first_operand(const std::vector<ShellWord>& words, std::size_t from,
                          std::string_view value_letters, std::string_view value_names);

// `text` with the backslash escapes of printf and "echo -e" ("\n", "\t", "\x41", "\101").
std::string decode_backslash_escapes(std::string_view text);

// "$'…'" from `i` (after "$'") to its closing "'", decoded into `word`.
void read_ansi_c(std::string_view t, std::size_t& i, WordBuilder& word);

// Words as a shell command line: each known word as its value, each word holding
// something unknown as written, so that reading the line again leaves it unknown.
std::string words_as_code(const std::vector<ShellWord>& words, std::size_t from, std::size_t to,
                          std::string_view separator = " ");

// Reads `code` written in `language` (the interpreter's name: "perl", "python3", …);
// `home` expands the home directory's spellings.
CodeReading read_interpreter_code(std::string_view code, std::string_view language,
                                  const std::optional<std::string>& home);

// Skips a balanced "( … )" (or "{ … }") from just after its opening byte, minding quotes
// and escapes; returns the offset after the closer.
std::size_t skip_balanced(std::string_view text, std::size_t i, char open, char close);

// Whether `path`, folded, is this process's standard input ("/dev/stdin", "//dev/./stdin",
// "/dev/fd/0", "/proc/self/fd/0").
bool names_standard_input(std::string_view path);

// Calls `line` for each line of `text`, without its newline.
template <class F>
void for_each_line(std::string_view text, F&& line) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    line(text.substr(start, end - start));
    start = end + 1;
  }
}

// The shell code make runs for a makefile's text: its recipe lines with make's "$$" and
// "$(NAME)" turned into the shell's, and the commands of "$(shell …)" anywhere.
std::string makefile_commands(std::string_view text);

// The commands of a crontab's text: each entry after its time fields, up to the first
// "%" that is not escaped.
std::string crontab_commands(std::string_view text);

// The index of the program after the wrappers from `program`; words.size() when a
// wrapper names none (it is then the program itself: "env", "sudo -l").
std::size_t program_after_wrappers(const std::vector<ShellWord>& words, std::size_t program);

class Reader {
 public:
  Reader(const ShellEnvironment& environment, ShellReading& out)
      : environment_(environment), out_(out) {
    if (environment.home) set_variable("HOME", *environment.home, true);
    if (environment.xdg_config_home) {
      set_variable("XDG_CONFIG_HOME", *environment.xdg_config_home, true);
    } else if (environment.home) {
      set_variable("XDG_CONFIG_HOME", *environment.home + "/.config", true);
    }
    if (environment.xdg_state_home) {
      set_variable("XDG_STATE_HOME", *environment.xdg_state_home, true);
    } else if (environment.home) {
      set_variable("XDG_STATE_HOME", *environment.home + "/.local/state", true);
    }
  }

  // Reads `text` as a list of commands at `depth`, in `directory`; returns the offset
  // after the closing `closer` (")" for "$( … )"), or the text's size.
  std::size_t read_list(std::string_view text, std::size_t start, char closer, std::size_t depth,
                        std::string& directory);

 private:
  struct Frame {
    std::string_view text;
    std::size_t i = 0;
    std::size_t depth = 0;
    std::string* directory = nullptr;
  };

  void set_variable(std::string_view name, std::string value, bool known) {
    Variable* v = variable_slot(name);
    v->value = std::move(value);
    v->known = known;
    v->items.clear();
    v->array = false;
    v->fresh = false;
    if (v->name == "IFS") ifs_assigned_ = true;
  }
  // The variable `name` stands for after namerefs, created when absent.
  Variable* variable_slot(std::string_view name);
  const Variable* variable(std::string_view name) const;

  bool may_read(std::size_t depth, std::size_t bytes) {
    if (depth > kMaxDepth || read_bytes_ + bytes > kMaxReadBytes) {
      out_.truncated = true;
      return false;
    }
    read_bytes_ += bytes;
    return true;
  }

  // Reads one word from frame.i into `word`; stops before an unquoted metacharacter.
  void read_word(Frame& frame, WordBuilder& word, bool assignment_context);
  void read_double_quoted(Frame& frame, WordBuilder& word);
  void read_dollar(Frame& frame, WordBuilder& word, bool quoted);
  // "$( … )", "` … `", "<( … )" from frame.i (at the body); `quoted` when inside "…".
  void read_substitution(Frame& frame, WordBuilder& word, std::size_t source_start, char closer,
                         bool quoted);
  void read_parameter(Frame& frame, WordBuilder& word, bool quoted);
  void expand_variable(std::string_view name, std::string_view source, WordBuilder& word,
                       bool quoted);
  void append_expansion(std::string_view value, WordBuilder& word, bool quoted);

  // Expands "${…}" (its text `inside`, between the braces) as bash would; what needs
  // running something leaves the word unknown.
  void expand_parameter(std::string_view inside, std::string_view source, Frame& frame,
                        WordBuilder& word, bool quoted, int indirections);
  // The text of an operator's operand ("${x:-TEXT}", "${x%TEXT}") expanded as a quoted
  // word; nothing when it holds what is unknown. `pattern` keeps quoted "*?[\" literal.
  std::optional<std::string> expand_operand(std::string_view text, Frame& frame, bool pattern);
  // Reads the elements of "NAME=( … )" from `items` (its text ends before the ")"),
  // kept for the assignment `assignment` ("NAME=") to take.
  void read_array(const std::string& assignment, Frame items);
  // NAME=value (NAME+=value, NAME=( … )) as read, where `name_length` is NAME's length.
  void assign(const ShellWord& word, std::size_t name_length);
  // What the builtins that set variables, positional parameters or directories do.
  void change_directory(const SimpleCommand& command, std::string& directory);
  void read_into_variables(const SimpleCommand& command);
  void set_positional(const SimpleCommand& command);
  void print_into_variable(const SimpleCommand& command);
  std::string wrapped_directory(const SimpleCommand& command, const std::string& directory);

  void finish_command(SimpleCommand& command, std::size_t depth, std::string& directory);
  void analyse(std::size_t index);
  bool mark_data_words(std::size_t index, const std::string& name);
  void read_commands_run(std::size_t index, const std::string& name);
  StandardInput standard_input(std::size_t index) const;
  void take_input_arguments(std::size_t index, bool changes_entries);
  void read_code(std::string_view code, std::size_t depth, const std::string& directory);
  // "sh -c CODE NAME ARGS…": CODE read with NAME as $0 (else `zero`) and ARGS as $1….
  void read_code_with_arguments(std::string_view code, std::size_t depth,
                                const std::string& directory, std::vector<ShellWord> arguments,
                                ShellWord zero);
  void read_here_documents(Frame& frame);
  void read_interpreter(std::size_t index, std::string_view code);
  void check_unknown_targets(std::size_t index);
  void check_unknown_files(std::size_t index);
  // Whether `tail`, the known end of a word after a part nobody can know ("/x" of
  // "$TMPDIR/x"), keeps the word from naming a broad or protected entry.
  bool names_plain_child(std::string_view tail, const std::string& directory) const;
  void read_inner_command(std::vector<ShellWord> words, std::size_t depth,
                          const std::string& directory);
  void read_wrapped_commands(std::size_t index);
  void read_call(std::size_t index);
  ParameterValue parameter_value(const ParameterName& p) const;
  void emit_parameter(const ParameterValue& p, std::string_view source, WordBuilder& word,
                      bool quoted);
  std::size_t remember_function(std::string name, std::string_view text, std::size_t from);
  // Programs that hand a command on (shell_reader_handoffs.cpp): remote shells,
  // schedulers, terminal multiplexers, git, make, containers, package runners.
  void read_handed_commands(std::size_t index, const std::string& name);
  // Reads `code` as run by the command at `index`: one level deeper, where it runs, with
  // its standard input.
  void read_code_of(std::size_t index, std::string_view code);
  // The command at `index` runs what it reads on standard input as shell code.
  void read_input_as_code(std::size_t index);
  std::optional<std::string> printed_text(std::size_t index) const;
  void note_written_file(std::size_t index);
  // "xargs -I{} CMD … {} …": each input line takes the place of "{}" in CMD's words.
  void replace_input_words(std::size_t index);
  const WrittenFile* written_file(std::string_view word, const std::string& directory) const;
  // The text of a script file the command at `index` runs; false when nothing is known
  // of the file (it is then judged by its name). A file written with unknown text makes
  // the command unknowable.
  bool read_written_script(std::size_t index, std::size_t word, bool shell);

  const ShellEnvironment& environment_;
  ShellReading& out_;
  std::vector<Variable> variables_;
  std::vector<PendingHereDocument> pending_;
  std::vector<std::size_t> unanalysed_;  // commands waiting for the end of their line
  std::size_t read_bytes_ = 0;
  std::string* directory_ = nullptr;  // where the command being read runs
  // Aliases and functions defined earlier in the text (name, text), read where used.
  std::vector<std::pair<std::string, std::string>> aliases_;
  std::vector<std::pair<std::string, std::string>> functions_;
  std::vector<std::string> expanding_aliases_;  // bash does not expand an alias inside itself
  const std::vector<ShellWord>* positional_ = nullptr;  // $1… while a function's body is read
  // Commands read from a program's code at `input_depth_` take their standard input
  // from the program at `input_from_` ("ssh host sh <<< …"); `input_parents_` keeps it.
  std::size_t input_from_ = SIZE_MAX;
  std::size_t input_depth_ = 0;
  std::vector<std::pair<std::size_t, std::size_t>> input_parents_;  // (command, program)
  std::vector<WrittenFile> written_;
  std::vector<Mount> mounts_;  // while a container's command is read
  std::size_t mount_depth_ = 0;
  const ShellWord* positional_zero_ = nullptr;          // $0 of a "sh -c CODE NAME" being read
  std::deque<std::vector<ShellWord>> set_positional_;   // lists given by "set --" (stable addresses)
  std::vector<std::string> directory_stack_;            // pushd's, below the current one
  // The elements of the "NAME=( … )" words read for the command being read, by word.
  std::vector<std::pair<std::string, std::optional<std::vector<ShellWord>>>> arrays_read_;
  bool ifs_assigned_ = false;                           // IFS holds what the text gave it
  bool ifs_saved_ = false;                              // an assignment to IFS in this command
  std::optional<Variable> ifs_before_;                  // IFS before it, when the text had set it
};

}  // namespace ostrel::policy::shell_reading
