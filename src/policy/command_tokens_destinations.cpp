// Where downloaders put what they fetch (curl, wget, aria2c: an output file, a directory
// with the address's last name, the logs and headers they keep), the archive tar, zip and
// 7z write, and where the file systems that mount over a directory hide what it held
// (bindfs, sshfs and other FUSE mounts, rclone mount, systemd-mount). Each option is read
// in every spelling the program takes: "-o F", "-oF", "-sSLo F", "--output F", "--output=F".
#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "policy/command_tokens_internal.hpp"

namespace ostrel::policy::shell_facts {
namespace {

// A downloader's option grammar and the options that say where it writes.
struct Downloader {
  std::string_view name;
  std::string_view value_letters;  // short options followed by a value
  std::initializer_list<std::string_view> value_names;  // long options followed by a value
  std::initializer_list<std::string_view> files;        // options naming a file written
  std::initializer_list<std::string_view> outputs;      // those of them naming the download
  std::initializer_list<std::string_view> directories;  // options naming the directory
  std::initializer_list<std::string_view> remote_names;  // switches: the address's last name
  bool names_by_default;  // without an output file it writes the address's last name
  bool files_in_directory;  // a relative output file lies in the directory option's
};

const Downloader* downloader_named(std::string_view name) {
  // clang-format off
  static const Downloader kDownloaders[] = {
      {"curl", "AbcCdDeEFHKmoPQrTtuUwxXyYz",
       {"--output", "--output-dir", "--dump-header", "--trace", "--trace-ascii", "--stderr",
        "--cookie-jar", "--etag-save", "--libcurl", "--hsts", "--alt-svc", "--user-agent",
        "--cookie", "--continue-at", "--data", "--data-binary", "--data-raw", "--data-urlencode",
        "--referer", "--cert", "--form", "--header", "--config", "--max-time", "--range",
        "--upload-file", "--user", "--proxy", "--request", "--write-out", "--connect-timeout",
        "--retry", "--cacert", "--key", "--resolve", "--url", "--json", "--limit-rate"},
       {"-o", "--output", "-D", "--dump-header", "--trace", "--trace-ascii", "--stderr", "-c",
        "--cookie-jar", "--etag-save", "--libcurl", "--hsts", "--alt-svc"},
       {"-o", "--output"},
       {"--output-dir"},
       {"-O", "--remote-name", "--remote-name-all", "-J", "--remote-header-name"},
       false, true},
      {"wget", "oaOePiBtTwQUlARDIX",
       {"--output-file", "--append-output", "--output-document", "--directory-prefix",
        "--execute", "--input-file", "--base", "--tries", "--timeout", "--wait", "--quota",
        "--user-agent", "--level", "--accept", "--reject", "--domains", "--header", "--user",
        "--password", "--post-data", "--post-file", "--save-cookies", "--load-cookies"},
       {"-O", "--output-document", "-o", "--output-file", "-a", "--append-output",
        "--save-cookies", "--save-headers"},
       {"-O", "--output-document"},
       {"-P", "--directory-prefix"},
       {},
       true, false},
      {"aria2c", "odiUsxjkl",
       {"--out", "--dir", "--input-file", "--user-agent", "--split", "--log", "--save-session"},
       {"-o", "--out", "-l", "--log", "--save-session"},
       {"-o", "--out"},
       {"-d", "--dir"},
       {},
       true, true},
  };
  // clang-format on
  for (const Downloader& downloader : kDownloaders) {
    if (downloader.name == name) return &downloader;
  }
  return nullptr;
}

struct Option {
  char letter = 0;        // a short option's letter
  std::string_view name;  // a long option's name ("--output")
  std::string_view value;

  // Whether it is one of `names` ("-o", "--output").
  bool is(std::initializer_list<std::string_view> names) const {
    for (const std::string_view n : names) {
      if (n.size() == 2 && n[0] == '-' && n[1] != '-' ? n[1] == letter : n == name) return true;
    }
    return false;
  }
};

// The options and operands of a command read with a grammar of short value letters and
// long value names: "-abcVALUE", "-abc VALUE", "--name VALUE", "--name=VALUE".
void read_options(const SimpleCommand& command, std::string_view value_letters,
                  std::initializer_list<std::string_view> value_names, std::vector<Option>& options,
                  std::vector<std::string_view>& operands) {
  const std::size_t n = command.words.size();
  bool options_done = false;
  for (std::size_t k = command.program + 1; k < n; ++k) {
    const ShellWord& word = command.words[k];
    if (word.data || word.code) continue;
    const std::string_view w = word.value;
    if (options_done || w.size() < 2 || !w.starts_with('-')) {
      operands.push_back(w);
      continue;
    }
    if (w == "--") {
      options_done = true;
      continue;
    }
    if (w.starts_with("--")) {
      const std::size_t eq = w.find('=');
      if (eq != std::string_view::npos) {
        options.push_back({0, w.substr(0, eq), w.substr(eq + 1)});
      } else if (is_one_of(w, value_names) && k + 1 < n) {
        options.push_back({0, w, command.words[++k].value});
      } else {
        options.push_back({0, w, {}});
      }
      continue;
    }
    for (std::size_t i = 1; i < w.size(); ++i) {
      const char letter = w[i];
      if (value_letters.find(letter) == std::string_view::npos) {
        options.push_back({letter, {}, {}});
      } else if (i + 1 < w.size()) {
        options.push_back({letter, {}, w.substr(i + 1)});
        break;
      } else {
        if (k + 1 < n) options.push_back({letter, {}, command.words[++k].value});
        break;
      }
    }
  }
}

// The last name of an address ("https://x.example/a/b.tgz?x=1" → "b.tgz").
std::string_view address_name(std::string_view address) {
  address = address.substr(0, address.find_first_of("?#"));
  const std::size_t scheme = address.find("://");
  if (scheme != std::string_view::npos) {
    address.remove_prefix(scheme + 3);
    const std::size_t slash = address.find('/');
    address = slash == std::string_view::npos ? std::string_view() : address.substr(slash);
  }
  return last_slash_part(address);
}

// The archive a command creates or changes: tar's -f file in create, append or update
// mode ("tar czf F …", "tar -c -f F", "tar --create --file=F"), zip's first operand (or
// -O/--output-file), 7z's after a, u or d; nothing when none is named or it is "-".
std::optional<std::string_view> archive_written(const SimpleCommand& command) {
  const std::string_view name = command.program_name();
  const std::size_t n = command.words.size();
  const std::size_t first = command.program + 1;
  if (is_one_of(name, {"tar", "gtar", "bsdtar"})) {
    bool writes = false;
    std::optional<std::string_view> file;
    for (std::size_t k = first; k < n; ++k) {
      const std::string_view w = command.words[k].value;
      // The first word may bundle its letters without a dash ("czf F").
      const bool bundle = k == first && !w.starts_with('-');
      if (w.starts_with("--")) {
        writes = writes || is_one_of(w, {"--create", "--append", "--update", "--concatenate"});
        if (w == "--file" && k + 1 < n) {
          file = command.words[++k].value;
        } else if (w.starts_with("--file=")) {
          file = w.substr(7);
        }
        continue;
      }
      if (!bundle && !w.starts_with('-')) continue;
      for (std::size_t i = bundle ? 0 : 1; i < w.size(); ++i) {
        writes = writes || std::string_view("cruA").find(w[i]) != std::string_view::npos;
        if (w[i] != 'f') continue;
        if (!bundle && i + 1 < w.size()) {
          file = w.substr(i + 1);
        } else if (k + 1 < n) {
          file = command.words[++k].value;
        }
        break;
      }
    }
    if (writes && file && *file != "-") return file;
    return std::nullopt;
  }
  if (name == "zip") {
    for (std::size_t k = first; k < n; ++k) {
      const std::string_view w = command.words[k].value;
      if ((w == "-O" || w == "--output-file") && k + 1 < n) return command.words[k + 1].value;
      if (is_one_of(w, {"-b", "-n", "-t", "-tt", "-P", "-Z", "-x", "-i"})) {
        if (w == "-x" || w == "-i") return std::nullopt;  // a list follows; the archive came first
        ++k;
        continue;
      }
      if (!w.starts_with('-') && w != "-") return w;
    }
    return std::nullopt;
  }
  if (is_one_of(name, {"7z", "7za", "7zr"})) {
    for (std::size_t k = first; k + 1 < n; ++k) {
      if (is_one_of(command.words[k].value, {"a", "u", "d", "rn"})) {
        for (std::size_t j = k + 1; j < n; ++j) {
          if (!command.words[j].value.starts_with('-')) return command.words[j].value;
        }
      }
    }
  }
  return std::nullopt;
}

// The user or system configuration file a settings command writes: "npm config set",
// "pip config set", "yarn config set", "systemctl --user enable", and the key files
// "ssh-keygen -f F" makes. Empty when the command only reads or writes the project's.
std::vector<std::string> config_files_written(const SimpleCommand& command,
                                              const std::optional<std::string>& home) {
  const std::string_view name = command.program_name();
  std::vector<std::string> files;
  if (!is_one_of(name, {"npm", "pnpm", "yarn", "pip", "pip3", "systemctl", "ssh-keygen"})) {
    return files;
  }
  std::vector<std::string_view> operands;
  std::vector<std::string_view> options;
  std::string_view file;  // a file named by an option
  for (std::size_t k = command.program + 1; k < command.words.size(); ++k) {
    const std::string_view w = command.words[k].value;
    if (w.size() > 1 && w.starts_with('-')) {
      options.push_back(w);
      const bool names_file = name == "ssh-keygen" ? w == "-f" : w == "--userconfig";
      if (names_file && k + 1 < command.words.size()) {
        file = command.words[++k].value;
      } else if (w.starts_with("--userconfig=")) {
        file = w.substr(13);
      }
    } else {
      operands.push_back(w);
    }
  }
  const auto has = [&](std::initializer_list<std::string_view> names) {
    return std::any_of(options.begin(), options.end(), [&](std::string_view o) {
      return is_one_of(o.substr(0, o.find('=')), names);
    });
  };
  const auto setting = [&](std::size_t at) {
    return operands.size() > at &&
           is_one_of(operands[at], {"set", "delete", "rm", "unset", "edit", "add", "append"});
  };
  const std::string user = home.value_or("~");
  if (name == "npm" || name == "pnpm" || name == "yarn") {
    // "npm config set K V", "npm set K V"; --location=project writes the project's.
    const bool writes = (!operands.empty() && operands[0] == "set") ||
                        (!operands.empty() && operands[0] == "config" && setting(1));
    if (!writes || has({"--location"}) || has({"-L"})) return files;
    if (!file.empty()) {
      files.emplace_back(file);
    } else if (name == "npm") {
      files.push_back(user + "/.npmrc");
    } else if (name == "yarn") {
      files.push_back(user + "/.yarnrc");
    } else {
      files.push_back(user + "/.config/pnpm/rc");
    }
  } else if (name == "pip" || name == "pip3") {
    if (operands.empty() || operands[0] != "config" || !setting(1)) return files;
    if (has({"--global"})) {
      files.emplace_back("/etc/pip.conf");
    } else if (!has({"--site"})) {
      files.push_back(user + "/.config/pip/pip.conf");
    }
  } else if (name == "systemctl") {
    // Enabling, linking or editing a unit writes where the service manager starts it.
    if (operands.empty() || !is_one_of(operands[0], {"enable", "link", "edit", "set-environment",
                                                     "preset", "add-wants", "add-requires"})) {
      return files;
    }
    files.push_back(has({"--user"}) ? user + "/.config/systemd/user" : "/etc/systemd/system");
  } else if (name == "ssh-keygen") {
    // Making a key writes the file and its .pub; fingerprints and lookups only read.
    if (file.empty() || has({"-l", "-y", "-F", "-B", "-e", "-D", "-L", "-Q"})) return files;
    files.emplace_back(file);
    files.push_back(std::string(file) + ".pub");
  }
  return files;
}

// Programs that mount a file system over their last operand.
bool mounts_over_last_operand(const SimpleCommand& command) {
  const std::string_view name = command.program_name();
  if (name == "rclone") {
    const std::size_t k = command.program + 1;
    return k < command.words.size() && command.words[k].value == "mount";
  }
  return name.starts_with("mount.") ||
         is_one_of(name, {"bindfs", "sshfs", "fuse-overlayfs", "squashfuse", "fuse-zip",
                          "archivemount", "s3fs", "gocryptfs", "encfs", "ntfs-3g", "guestmount",
                          "systemd-mount", "mergerfs", "unionfs", "unionfs-fuse", "rar2fs"});
}

}  // namespace

void Deriver::note_written_file(const SimpleCommand& command, std::string_view path) {
  if (path.empty() || path == "-") return;
  const std::string folded = fold(path, command);
  if (!folded.starts_with('/') || is_stream_device(folded)) return;
  if (files_.is_protected(folded)) {
    note_protected_write(folded);
  } else if (protected_through_link(folded)) {
    note_protected_write(*fs::real_path_through_existing_ancestor(folded));
  } else {
    note_write(folded);
  }
}

void Deriver::note_destinations(const SimpleCommand& command) {
  if (mounts_over_last_operand(command)) {
    // What the mount point held is hidden, as moving it away would.
    std::vector<Option> options;
    std::vector<std::string_view> operands;
    read_options(command, "oFpamug", {"--options"}, options, operands);
    if (!operands.empty() && operands.back() != "mount") {
      note_path(command, operands.back(), false, false, true, true);
    }
    return;
  }
  if (const auto archive = archive_written(command)) {
    note_written_file(command, *archive);
    return;
  }
  for (const std::string& file : config_files_written(command, environment_.home)) {
    note_written_file(command, file);
  }
  const Downloader* downloader = downloader_named(command.program_name());
  if (downloader == nullptr) return;
  std::vector<Option> options;
  std::vector<std::string_view> operands;
  read_options(command, downloader->value_letters, downloader->value_names, options, operands);
  std::string_view directory;
  bool remote_name = downloader->names_by_default;
  bool output_named = false;
  for (const Option& option : options) {
    if (option.is(downloader->directories)) directory = option.value;
    if (option.is(downloader->remote_names)) remote_name = true;
  }
  const auto in_directory = [&](std::string_view name) {
    std::string path(directory);
    if (!path.empty() && !path.ends_with('/')) path += '/';
    return path + std::string(name);
  };
  for (const Option& option : options) {
    if (!option.is(downloader->files) || option.value.empty()) continue;
    const bool output = option.is(downloader->outputs);
    output_named = output_named || output;
    const bool relative = !option.value.starts_with('/') && !option.value.starts_with('~');
    const std::string file = output && relative && downloader->files_in_directory
                                 ? in_directory(option.value)
                                 : std::string(option.value);
    note_written_file(command, file);
  }
  if (output_named || !remote_name) return;
  // The address's last name, in the directory named or where it runs.
  for (const std::string_view address : operands) {
    std::string_view name = address_name(address);
    if (name.empty()) name = "index.html";
    note_written_file(command, in_directory(name));
  }
}

}  // namespace ostrel::policy::shell_facts
