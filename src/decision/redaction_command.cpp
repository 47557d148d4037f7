#include "decision/redaction_command.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>

#include "model/text.hpp"

namespace ostrel::redaction::detail {
namespace {

enum class Form {
  Separate,  // the value is the next word: "sqlcmd -P pw"
  Glued,     // the value is written onto the option: "7z a -ppw"
  Both,
};

// An option that carries a password for the programs it names. A program ending in "*"
// names a family ("mysql*": mysql, mysqldump, mysqladmin, …).
struct PasswordOption {
  std::string_view program;
  std::string_view option;
  Form form;
};

// The options whose names say nothing of a password, program by program. Options that
// name one ("--password", "-passphrase", "-storepass") are found by their name alone.
constexpr std::array<PasswordOption, 48> kPasswordOptions{{
    {"mysql*", "-p", Form::Glued},  // "-p" alone prompts; the next word is the database
    {"mariadb*", "-p", Form::Glued},
    {"sshpass", "-p", Form::Both},
    {"redis-cli", "-a", Form::Separate},
    {"sqlcmd", "-P", Form::Both},
    {"bcp", "-P", Form::Both},
    {"osql", "-P", Form::Both},
    {"isql", "-P", Form::Both},
    {"tsql", "-P", Form::Both},
    {"mssql-cli", "-P", Form::Separate},
    {"ldap*", "-w", Form::Both},
    {"ldappasswd", "-s", Form::Both},
    {"ldappasswd", "-a", Form::Both},
    {"zip", "-P", Form::Both},
    {"unzip", "-P", Form::Both},
    {"7z", "-p", Form::Glued},
    {"7za", "-p", Form::Glued},
    {"7zr", "-p", Form::Glued},
    {"7zz", "-p", Form::Glued},
    {"rar", "-p", Form::Glued},
    {"unrar", "-p", Form::Glued},
    {"rar", "-hp", Form::Glued},  // also encrypts the file names
    {"twine", "-p", Form::Separate},
    {"p4", "-P", Form::Separate},
    {"mongo*", "-p", Form::Separate},
    {"openssl", "-k", Form::Separate},
    {"openssl", "-K", Form::Separate},
    {"ssh-keygen", "-N", Form::Both},
    {"ssh-keygen", "-P", Form::Both},
    {"psexec", "-p", Form::Separate},
    {"paexec", "-p", Form::Separate},
    {"plink", "-pw", Form::Separate},
    {"pscp", "-pw", Form::Separate},
    {"psftp", "-pw", Form::Separate},
    {"rdesktop", "-p", Form::Separate},
    {"hydra", "-p", Form::Separate},
    {"crackmapexec", "-p", Form::Separate},
    {"nxc", "-p", Form::Separate},
    {"netexec", "-p", Form::Separate},
    {"evil-winrm", "-p", Form::Separate},
    {"ncftp*", "-p", Form::Separate},
    {"keytool", "-new", Form::Separate},
    {"xfreerdp", "/p:", Form::Glued},
    {"xfreerdp3", "/p:", Form::Glued},
    {"wlfreerdp", "/p:", Form::Glued},
    {"sdl-freerdp", "/p:", Form::Glued},
    {"schtasks", "/rp", Form::Separate},  // Windows options: compared lowercased
    {"schtasks", "/p", Form::Separate},
}};

// A secret given as an operand after a verb: "cargo login <token>", "bw unlock <pw>",
// "rabbitmqctl add_user <name> <pw>". `before` counts the operands ahead of it, the verb
// included.
struct SecretOperand {
  std::string_view program;
  std::string_view verb;
  unsigned before;
};

constexpr std::array<SecretOperand, 6> kSecretOperands{{
    {"cargo", "login", 1},
    {"bw", "unlock", 1},
    {"nuget", "setapikey", 1},
    {"rabbitmqctl", "add_user", 2},
    {"rabbitmqctl", "change_password", 2},
    {"rabbitmqctl", "authenticate_user", 2},
}};

// The Samba tools, which take "-U user%password".
constexpr std::array<std::string_view, 11> kSambaTools{
    "smbclient",  "rpcclient", "net",  "smbcacls",   "smbget", "smbtree",
    "smbcquotas", "winexe",    "wmic", "samba-tool", "smbmap",
};

// The Oracle tools, whose connect string "user/password@database" is an operand.
constexpr std::array<std::string_view, 8> kOracleTools{
    "sqlplus", "sqlldr", "expdp", "impdp", "exp", "imp", "rman", "dgmgrl",
};

// Programs whose "-p" after a user is no password: a process id, a priority, a port.
constexpr std::array<std::string_view, 20> kUserThenOtherP{
    "journalctl", "systemctl", "ps",   "pgrep", "pkill",   "top",    "htop",
    "lsof",       "strace",    "ltrace", "perf", "gdb",    "renice", "ionice",
    "docker",     "podman",    "nerdctl", "kubectl", "curl", "wget",
};

// A port, an address with ports or a process id ("8080:80/tcp", "127.0.0.1:80:80", "42").
bool looks_like_port(std::string_view word) {
  for (const std::string_view protocol : {"/tcp", "/udp", "/sctp"}) {
    if (word.ends_with(protocol)) word.remove_suffix(protocol.size());
  }
  return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= '0' && c <= '9') || c == '.' || c == ':' || c == '-';
  });
}

template <std::size_t N>
bool is_listed(std::string_view word, const std::array<std::string_view, N>& words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

bool names_program(std::string_view pattern, std::string_view program) {
  if (pattern.ends_with('*')) return program.starts_with(pattern.substr(0, pattern.size() - 1));
  return program == pattern;
}

bool is_wrapper(std::string_view word) {
  return is_one_of(word, {"sudo", "env", "command", "exec", "nohup", "time", "nice", "xargs",
                          "doas", "builtin"});
}

// A short-option cluster ("-kS") holding `letter`.
bool cluster_has(std::string_view word, char letter) {
  return word.size() > 1 && word[0] == '-' && word[1] != '-' &&
         word.find(letter) != std::string_view::npos;
}

// Whether a command of `program` with these arguments reads a password (or a secret's
// value) on its standard input; sudo's own options are judged by the caller.
bool reads_password_on_stdin(std::string_view program, std::span<const std::string> words) {
  const auto has = [&](std::string_view word) {
    return std::find(words.begin(), words.end(), word) != words.end();
  };
  const auto any = [&](auto test) { return std::any_of(words.begin(), words.end(), test); };
  if (is_one_of(program, {"chpasswd", "chgpasswd", "kinit", "cryptsetup"})) return true;
  if (program == "passwd" && has("--stdin")) return true;
  if (program == "htpasswd" && any([](const std::string& w) { return cluster_has(w, 'i'); })) {
    return true;
  }
  if (program == "smbpasswd" && any([](const std::string& w) { return cluster_has(w, 's'); })) {
    return true;
  }
  if (program == "vault" && has("login") && has("-")) return true;
  if (program == "openssl" && has("stdin")) return true;
  // "--password-stdin", "--token-stdin", "--with-token", "--passphrase-fd 0", and the
  // commands that store a secret read from their input ("gh secret set NAME").
  if (any([](const std::string& w) {
        const std::string normal = normalised(without_leading_hyphens(w));
        return w.starts_with('-') && ((normal.ends_with("stdin") && normal != "stdin") ||
                                      normal == "withtoken" || normal.starts_with("passphrasefd"));
      })) {
    return true;
  }
  return (has("secret") || has("secrets")) &&
         (has("set") || has("put") || has("create") || has("add") || has("import"));
}

// "$NAME" or "${NAME}": a shell variable, not a literal.
bool is_variable_reference(std::string_view word) {
  if (!word.starts_with('$') || word.size() < 2) return false;
  word.remove_prefix(1);
  if (word.starts_with('{')) word.remove_prefix(1);
  if (word.ends_with('}')) word.remove_suffix(1);
  return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// "2>&1", ">log", "<in": a redirection, not an argument.
bool is_redirection(std::string_view token) {
  const auto at = token.find_first_not_of("0123456789&");
  return at != std::string_view::npos && (token[at] == '>' || token[at] == '<');
}

// The end of the password-bearing part of a Samba user argument: the text after the
// first "%".
std::optional<std::size_t> after_percent(std::string_view token, std::size_t from) {
  const auto percent = token.find('%', from);
  if (percent == std::string_view::npos || percent + 1 >= token.size()) return std::nullopt;
  return percent + 1;
}

}  // namespace

void CommandState::update(std::string_view word) {
  std::size_t joiner = 0;
  while (joiner < word.size() && !is_joiner(word[joiner])) ++joiner;
  add(word.substr(0, joiner));
  if (joiner == word.size()) return;
  reset();
  add(last_item(word));
}

void CommandState::add(std::string_view item) {
  // A here-string is no word of the command: "sudo -S <<< pw cmd" runs cmd.
  if (item == "<<<") {
    skip_next_ = program_.empty();
    return;
  }
  if (item.starts_with("<<<")) return;
  item = stripped_enclosing(item);
  if (item.empty()) return;
  if (words_.size() < 16) words_.emplace_back(item);
  if (program_.empty()) {
    if (skip_next_) {
      skip_next_ = false;
      return;
    }
    // The wrappers' options that take a value: "sudo -u root -S cmd", "nice -n 5 cmd".
    if ((is_one_of(wrapper_, {"sudo", "doas"}) &&
         is_one_of(item, {"-u", "-g", "-p", "-C", "-D", "-h", "-r", "-t", "-U"})) ||
        (wrapper_ == "env" && is_one_of(item, {"-u", "-C"})) ||
        (wrapper_ == "nice" && item == "-n") ||
        (wrapper_ == "xargs" && is_one_of(item, {"-n", "-I", "-L", "-P", "-d", "-E", "-s"}))) {
      skip_next_ = true;
      return;
    }
    if (is_wrapper(item)) {
      wrapper_ = item;
      return;
    }
    if (item.starts_with('-') || item.find('=') != std::string_view::npos) return;
    std::string_view name = item.substr(item.find_last_of("/\\") + 1);
    std::string program = text::ascii_lowercase(name);
    if (program.ends_with(".exe")) program.resize(program.size() - 4);
    program_ = program.empty() ? "?" : program;
    program_index_ = words_.size() - 1;
    has_password_options_ = std::any_of(
        kPasswordOptions.begin(), kPasswordOptions.end(),
        [&](const PasswordOption& row) { return names_program(row.program, program_); });
    printer_ = is_one_of(program_, {"echo", "printf", "yes"});
    return;
  }
  if (item == "login") login_ = true;
  // "-u NAME": a user named by a separate word, so that a later "-p" reads as its password.
  if (user_pending_) {
    user_pending_ = false;
    user_given_ = user_given_ || !item.starts_with('-');
  }
  if (is_one_of(item, {"-u", "-U", "--user", "--username"})) user_pending_ = true;
  if ((item.starts_with("--user=") || item.starts_with("--username=")) && item.find('=') + 1 < item.size()) {
    user_given_ = true;
  }
  if (item.size() > 1 && item.starts_with('-') && item[1] != '-') {
    batch_ = batch_ || item.find('b') != std::string_view::npos;
    no_file_ = no_file_ || item.find('n') != std::string_view::npos;
  } else if (!item.starts_with('-')) {
    ++operands_;
    if (item.starts_with("\\\\") || item.starts_with("//")) share_seen_ = true;
  }
}

void CommandState::reset() { *this = CommandState(); }

std::span<const std::string> CommandState::arguments() const {
  if (program_.empty() || program_index_ >= words_.size()) return {};
  return std::span<const std::string>(words_).subspan(program_index_ + 1);
}

bool CommandState::reads_password_on_stdin() const {
  // "sudo -S": sudo's own options stand before the program.
  const auto before = program_.empty() ? std::span<const std::string>(words_)
                                       : std::span<const std::string>(words_).first(program_index_);
  if (std::find(before.begin(), before.end(), "sudo") != before.end() &&
      std::any_of(before.begin(), before.end(),
                  [](const std::string& w) { return w == "--stdin" || cluster_has(w, 'S'); })) {
    return true;
  }
  return !program_.empty() && detail::reads_password_on_stdin(program_, arguments());
}

Context CommandState::context(std::string_view token, std::string_view previous) const {
  // The program reads the token up to its first joiner: what follows is another command.
  // (lftp's "-u user,password" is the one value that holds a joiner.)
  return context_of_first_item(program_ == "lftp" ? token : token.substr(0, value_end(token, 0)),
                               previous);
}

Context CommandState::context_of_first_item(std::string_view token,
                                            std::string_view previous) const {
  Context found;
  // A here-string fed to a password reader: "sudo -S <<< pw cmd".
  if (last_item(previous) == "<<<" && reads_password_on_stdin()) {
    found.is_value = true;
    return found;
  }
  if (token.starts_with("<<<") && token.size() > 3 && reads_password_on_stdin()) {
    found.hide_after = 3;
    return found;
  }
  if (program_.empty()) return found;
  const std::string_view option = stripped_enclosing(last_item(previous));
  const std::string_view word = stripped_enclosing(token);
  const bool at_start = word.data() == token.data();
  const bool is_option = word.starts_with('-') || word.starts_with('/');

  // What a printing command pipes into a password reader: every argument but its
  // options ("echo -n pw | sudo -S …") and a variable's name ("echo $TOKEN | …").
  if (printer_ && feeds_ && !(word.starts_with('-') && word.size() > 1) &&
      !is_variable_reference(word) && !is_redirection(token)) {
    found.is_value = true;
    return found;
  }
  const std::string lower_option = has_password_options_ && option.starts_with('/')
                                       ? text::ascii_lowercase(option)
                                       : std::string();
  for (const auto& row : kPasswordOptions) {
    if (!has_password_options_) break;
    if (!names_program(row.program, program_)) continue;
    const bool windows = row.option.starts_with('/');
    if (row.form != Form::Glued && (windows ? lower_option == row.option : option == row.option)) {
      found.is_value = true;
      return found;
    }
    if (row.form != Form::Separate && at_start && token.size() > row.option.size() &&
        (windows ? text::ascii_lowercase(token.substr(0, row.option.size())) == row.option
                 : token.starts_with(row.option))) {
      found.hide_after = row.option.size();
      return found;
    }
  }
  if (login_ && option == "-p") found.is_value = true;  // docker, podman, helm, az login
  // Any other program given a user and then "-p"/"-P" takes its password there
  // ("cqlsh -u u -p pw", "mosquitto_pub -u u -P pw", "dotnet nuget add source -u u -p pw").
  if (!has_password_options_ && user_given_ && (option == "-p" || option == "-P") &&
      !is_option && !looks_like_port(word) && !is_listed(program_, kUserThenOtherP)) {
    found.is_value = true;
  }
  if (program_ == "htpasswd" && batch_ && !token.starts_with('-') &&
      operands_ + 1 == (no_file_ ? 2u : 3u)) {
    found.is_value = true;
  }
  // "openssl … -passin pass:pw": the password after its "pass:" source word.
  if (word.starts_with("pass:") && word.size() > 5 &&
      normalised(without_leading_hyphens(option)).starts_with("pass")) {
    found.hide_after = static_cast<std::size_t>(word.data() - token.data()) + 5;
    return found;
  }
  // Windows options written "/name:value" ("cmdkey /pass:pw", "wmic /password:pw").
  if (at_start && token.starts_with('/')) {
    const auto colon = token.find(':');
    if (colon != std::string_view::npos && colon > 1 && colon + 1 < token.size() &&
        std::all_of(token.begin() + 1, token.begin() + static_cast<std::ptrdiff_t>(colon),
                    [](char c) {
                      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                             (c >= '0' && c <= '9') || c == '_' || c == '-';
                    }) &&
        is_secret_option(token.substr(1, colon - 1))) {
      found.hide_after = colon + 1;
      return found;
    }
  }
  if (is_listed(program_, kSambaTools)) {
    // "-U user%pw", "-Uuser%pw", "--user=user%pw".
    if (option == "-U" || option == "--user" || option == "--username") {
      found.hide_after = after_percent(token, 0);
    } else if (at_start && token.starts_with("-U")) {
      found.hide_after = after_percent(token, 2);
    } else if (at_start && (token.starts_with("--user=") || token.starts_with("--username="))) {
      found.hide_after = after_percent(token, token.find('=') + 1);
    }
    if (found.hide_after) return found;
  }
  const auto args = arguments();
  if (program_ == "net" && !args.empty() && !is_option && word != "*") {
    const std::string verb = text::ascii_lowercase(args.front());
    // "net use [device] \\server\share password /user:name": what follows the share.
    if (verb == "use" && share_seen_) found.is_value = true;
    // "net user name password": the second operand.
    if (verb == "user" && operands_ == 2) found.is_value = true;
    if (found.is_value) return found;
  }
  if (program_ == "lftp" && (option == "-u" || option == "--user")) {
    // "lftp -u user,password host".
    const auto comma = token.find(',');
    if (comma != std::string_view::npos && comma + 1 < token.size()) found.hide_after = comma + 1;
    return found;
  }
  if (program_ == "vault" && operands_ == 1 && args.front() == "login" && !is_option &&
      word != "-" && token.find('=') == std::string_view::npos) {
    found.is_value = true;  // "vault login <token>"
    return found;
  }
  for (const auto& row : kSecretOperands) {
    if (program_ == row.program && !args.empty() && !is_option &&
        text::ascii_lowercase(args.front()) == row.verb && operands_ == row.before) {
      found.is_value = true;
      return found;
    }
  }
  if (is_listed(program_, kOracleTools) && at_start && !is_option && !token.starts_with('@')) {
    // "sqlplus scott/tiger@orcl", "impdp userid=system/pw …".
    const std::size_t start = token.starts_with("userid=") ? 7 : 0;
    const auto slash = token.find('/', start);
    if (slash != std::string_view::npos && slash > start && slash + 1 < token.size() &&
        token.find("://") == std::string_view::npos) {
      found.hide_after = slash + 1;
    }
    return found;
  }
  if ((program_ == "kubectl" || program_ == "oc") && args.size() >= 2 && args[0] == "create" &&
      args[1] == "secret") {
    // Every literal of a secret is secret, whatever its key is called.
    if (at_start && token.starts_with("--from-literal=")) {
      const auto equals = token.find('=', 15);
      if (equals != std::string_view::npos && equals + 1 < token.size()) {
        found.hide_after = equals + 1;
      }
    } else if (option == "--from-literal") {
      const auto equals = token.find('=');
      if (equals != std::string_view::npos && equals + 1 < token.size()) {
        found.hide_after = equals + 1;
      }
    }
    return found;
  }
  if (program_ == "gh" && args.size() >= 2 && args[0] == "secret" && args[1] == "set") {
    if (option == "-b" || option == "--body") found.is_value = true;
    if (at_start && token.starts_with("--body=") && token.size() > 7) found.hide_after = 7;
    return found;
  }
  // "curl -b name=value": a cookie given as data (without "=" the word names a file).
  if (program_ == "curl" && option == "-b") {
    const auto equals = token.find('=');
    if (equals != std::string_view::npos && equals + 1 < token.size()) found.hide_after = equals + 1;
    return found;
  }
  if (program_ == "curl" || program_ == "wget" || program_ == "http") {
    // "-u user:password", "--user user:password", "-uuser:password".
    std::size_t skip = 0;
    if (option == "-u" || option == "--user" || option == "-U" || option == "--proxy-user" ||
        option == "-a" || option == "--auth") {
      skip = 0;
    } else if (token.starts_with("-u") && token.size() > 2) {
      skip = 2;
    } else {
      return found;
    }
    const auto colon = token.find(':', skip);
    if (colon != std::string_view::npos && colon + 1 < token.size()) found.hide_after = colon + 1;
  }
  return found;
}

bool pipes_into_password_reader(std::string_view text, std::size_t at) {
  // The pipe that ends this command: no quotes are paired, as the words before it are
  // read the same way (a value ends at a joiner, quoted or not).
  for (; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '\n' || c == ';' || c == '`') return false;
    if (c == '&') {
      // "2>&1" and "&>" redirect; any other "&" ends the command.
      if ((at > 0 && text[at - 1] == '>') || (at + 1 < text.size() && text[at + 1] == '>')) {
        continue;
      }
      return false;
    }
    if (c == '|') break;
  }
  if (at >= text.size() || (at + 1 < text.size() && text[at + 1] == '|')) return false;
  ++at;
  if (at < text.size() && text[at] == '&') ++at;  // "|&"
  // The words of the next command, up to its end.
  CommandState next;
  while (at < text.size()) {
    if (const auto space = whitespace_length(text, at); space != 0) {
      if (text[at] == '\n') break;
      at += space;
      continue;
    }
    const std::size_t start = at;
    while (at < text.size() && whitespace_length(text, at) == 0 && !is_joiner(text[at])) ++at;
    next.add(text.substr(start, at - start));
    if (at < text.size() && is_joiner(text[at])) break;
  }
  return next.reads_password_on_stdin();
}

}  // namespace ostrel::redaction::detail
