// What the command a word belongs to says about it: the programs that take a password
// as a plain argument ("mysql -p…", "sqlcmd -P …", "smbclient -U user%…", "net use …"),
// and the literal a command line pipes into a program that reads a password on its
// standard input ("echo … | sudo -S"). Internal to the redaction.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "decision/redaction_token.hpp"

namespace ostrel::redaction::detail {

// The command being read, word by word. Fed the redacted form of each token, so that
// a second redaction follows the same state and the redaction stays its own fixed point.
class CommandState {
 public:
  // A line feed ends the command.
  void new_line() { reset(); }

  // Adds a token once its rules have run. A joiner inside the word starts another
  // command, whose program is the word after the last joiner.
  void update(std::string_view word);

  // True right after the word that named the program of a command that prints its
  // arguments ("echo", "printf"): the caller then says with feeds_password_reader()
  // whether its output goes to a program that reads a password.
  bool prints_arguments() const { return printer_ && !feeds_checked_; }
  void feeds_password_reader(bool feeds) {
    feeds_ = feeds;
    feeds_checked_ = true;
  }

  // What the program makes of `token`, given the word before it.
  Context context(std::string_view token, std::string_view previous) const;

 private:
  friend bool pipes_into_password_reader(std::string_view text, std::size_t at);

  void add(std::string_view item);
  void reset();
  // context() of a token that holds no joiner.
  Context context_of_first_item(std::string_view token, std::string_view previous) const;
  // The words after the program.
  std::span<const std::string> arguments() const;
  bool reads_password_on_stdin() const;

  std::string program_;                // lowercased, without directory and ".exe"
  std::vector<std::string> words_;     // every word of the command, up to a few
  std::size_t program_index_ = 0;      // where the program stands among them
  unsigned operands_ = 0;              // words after the program not starting with "-"
  std::string wrapper_;                // the last wrapper before the program ("sudo")
  bool skip_next_ = false;             // the next word is the value of a wrapper's option
  bool login_ = false;                 // a "login" word was seen
  bool user_pending_ = false;          // the word before was "-u", "--user", …
  bool user_given_ = false;            // a user was named by a separate word or "--user="
  bool batch_ = false;                 // htpasswd -b
  bool no_file_ = false;               // htpasswd -n
  bool share_seen_ = false;            // net use: the \\server\share operand was seen
  bool printer_ = false;               // echo, printf, yes
  bool has_password_options_ = false;  // the program has rows in the options table
  bool feeds_checked_ = false;
  bool feeds_ = false;  // its output is read as a password
};

// Whether the command that continues after `text[at]` pipes its output into a program
// that reads a password on its standard input: "| sudo -S", "| passwd --stdin",
// "| docker login --password-stdin", "| chpasswd", "| gh secret set NAME".
bool pipes_into_password_reader(std::string_view text, std::size_t at);

}  // namespace ostrel::redaction::detail
