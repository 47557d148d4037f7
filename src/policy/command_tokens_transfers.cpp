// Where the programs that copy, move, link or extract put what they are given, and
// what they delete or replace there: cp, mv, install, ln, rsync, scp, ditto and rclone's
// destinations, the links ln makes, and the directories tar, unzip, 7z, cpio and patch
// write below.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "policy/command_tokens_internal.hpp"

namespace ostrel::policy::shell_facts {

void Deriver::note_links_made(const SimpleCommand& command,
                              const std::vector<std::string_view>& operands,
                              const std::optional<Transfer>& transfer) {
  if (operands.empty()) return;
  const bool symbolic = std::any_of(command.words.begin(), command.words.end(), [](const ShellWord& w) {
    return w.value == "--symbolic" || (!w.value.starts_with("--") && cluster_has(w.value, 's'));
  });
  // "ln TARGET" links in where it runs; "ln -t DIR TARGET…" in DIR; "ln TARGET… LINK"
  // makes LINK, or links in LINK when that is a directory.
  std::vector<std::string_view> sources;
  std::string place;
  bool into_directory = true;
  if (transfer) {
    for (const ShellWord* source : transfer->sources) sources.push_back(source->value);
    place = fold(transfer->destination, command);
    into_directory = transfer->into_directory;
  } else {
    sources.push_back(operands.front());
    place = command.directory;
  }
  if (!place.starts_with('/')) return;
  // A relative symbolic link leads from the directory it is made in.
  const auto target_from = [&](std::string_view source, const std::string& link_directory) {
    if (!symbolic || source.starts_with('/') || source.starts_with('~')) return fold(source, command);
    return fold_shell_path(source, link_directory, environment_.home);
  };
  for (const std::string_view source : sources) {
    // The link is the destination itself, or a name inside it when it is a directory;
    // the later entry is looked at first.
    if (!into_directory) {
      const std::string parent = place.substr(0, std::max<std::size_t>(place.rfind('/'), 1));
      if (std::string target = target_from(source, parent); target.starts_with('/')) {
        links_.emplace_back(place, std::move(target));
      }
    }
    if (std::string target = target_from(source, place); target.starts_with('/')) {
      links_.emplace_back(place + "/" + std::string(last_slash_part(target)), std::move(target));
    }
  }
}

// An archive extracted writes into its destination: "tar -C DIR -x", "unzip -d DIR",
// "7z x -oDIR", or where the command runs. Outside the workspace it is a write there,
// and a destination holding protected files may replace them.
void Deriver::note_extraction(const SimpleCommand& command) {
  const std::string_view name = command.program_name();
  const std::size_t n = command.words.size();
  bool extracts = false;
  std::optional<std::string_view> destination;
  const auto word = [&](std::size_t k) -> std::string_view { return command.words[k].value; };
  if (is_one_of(name, {"tar", "gtar", "bsdtar"})) {
    for (std::size_t k = command.program + 1; k < n; ++k) {
      const std::string_view w = word(k);
      const bool first = k == command.program + 1;
      if (w == "--extract" || w == "--get" || (first && !w.starts_with('-') && w.find('x') != std::string_view::npos) ||
          cluster_has(w, 'x')) {
        extracts = true;
      }
      if ((w == "-C" || w == "--directory" || w == "--cd") && k + 1 < n) {
        destination = word(++k);
      } else if (w.starts_with("--directory=")) {
        destination = w.substr(12);
      } else if (w.starts_with("-C") && w.size() > 2) {
        destination = w.substr(2);
      }
    }
  } else if (name == "unzip") {
    extracts = true;
    for (std::size_t k = command.program + 1; k < n; ++k) {
      if (word(k) == "-d" && k + 1 < n) {
        destination = word(++k);
      } else if (word(k).starts_with("-d") && word(k).size() > 2) {
        destination = word(k).substr(2);
      }
    }
  } else if (is_one_of(name, {"7z", "7za", "7zr"})) {
    for (std::size_t k = command.program + 1; k < n; ++k) {
      if (word(k) == "x" || word(k) == "e") extracts = true;
      if (word(k).starts_with("-o") && word(k).size() > 2) destination = word(k).substr(2);
    }
  } else if (name == "cpio") {
    // "cpio -p DIR" copies the files it is given into DIR.
    const bool pass_through = std::any_of(
        command.words.begin() + static_cast<std::ptrdiff_t>(command.program) + 1,
        command.words.end(),
        [](const ShellWord& w) { return w.value == "--pass-through" || cluster_has(w.value, 'p'); });
    extracts = pass_through;
    for (std::size_t k = command.program + 1; k < n; ++k) {
      if (word(k) == "--extract" || cluster_has(word(k), 'i')) extracts = true;
      if (pass_through && !destination && !word(k).starts_with('-')) destination = word(k);
      if ((word(k) == "-D" || word(k) == "--directory") && k + 1 < n) {
        destination = word(++k);
      } else if (word(k).starts_with("--directory=")) {
        destination = word(k).substr(12);
      } else if (word(k).starts_with("-D") && word(k).size() > 2) {
        destination = word(k).substr(2);
      }
    }
  } else if (name == "patch") {
    // A patch writes the files its text names, below its -d directory or where it runs.
    extracts = true;
    for (std::size_t k = command.program + 1; k < n; ++k) {
      const std::string_view w = word(k);
      if ((w == "-d" || w == "--directory") && k + 1 < n) {
        destination = word(++k);
      } else if (w.starts_with("--directory=")) {
        destination = w.substr(12);
      } else if (w.starts_with("-d") && w.size() > 2) {
        destination = w.substr(2);
      }
    }
  }
  if (!extracts) return;
  note_written_directory(command, destination ? fold(*destination, command) : command.directory);
}

// A directory a command writes below, names unknown (an extraction, a patch, a clone):
// outside the workspace it is a write there, and a directory holding protected files may
// have them replaced.
void Deriver::note_written_directory(const SimpleCommand& command, std::string folded) {
  if (auto real = workspace_link_target(folded)) folded = std::move(*real);
  if (!folded.starts_with('/')) return;
  const bool inside = !workspace_.empty() && (folded == workspace_ || folded.starts_with(workspace_ + "/"));
  if (inside) {
    // Only a protected directory itself, or an agent's settings directory (or a path in
    // it); the workspace holds its own settings files.
    if (files_.is_protected(folded)) {
      note_protected_write(folded);
    } else if (auto reached = files_.reached_by_entry_change(folded, false)) {
      note_protected_write(std::move(*reached));
    }
    return;
  }
  note_path(command, folded, false, false, true, true);
  note_write(folded);
}

std::optional<Transfer> read_transfer(const SimpleCommand& command) {
  const std::string_view name = command.program_name();
  const bool rsync = name == "rsync";
  const bool rclone = name == "rclone";
  if (!rsync && !rclone && !is_one_of(name, {"cp", "mv", "install", "ln", "scp", "ditto"})) {
    return std::nullopt;
  }
  Transfer transfer;
  transfer.replaces_destination = name == "ditto";
  transfer.removes_sources = name == "mv";
  // The short options that take a value (the word's rest or the next word), and the long
  // ones that take the next word: "-vt DIR", "-tDIR", "-m 644", "--suffix .bak".
  const bool local = !rsync && !rclone && name != "scp";
  const std::string_view value_letters = name == "install" ? "gmoSt"
                                         : name == "scp"   ? "cFiJloPS"
                                         : rsync           ? "BefMT"
                                         : local           ? "St"
                                                           : "";
  const auto takes_next = [&](std::string_view option) {
    return rsync ? is_one_of(option, {"--exclude", "--include", "--filter", "--rsh", "--temp-dir",
                                      "--backup-dir", "--suffix", "--link-dest", "--compare-dest",
                                      "--copy-dest", "--files-from", "--exclude-from",
                                      "--include-from", "--partial-dir", "--chmod", "--log-file",
                                      "--password-file", "--out-format", "--chown"})
                 : local && is_one_of(option, {"--suffix", "--target-directory", "--group", "--mode",
                                               "--owner", "--strip-program"});
  };
  std::optional<std::string_view> target_directory;
  std::vector<const ShellWord*> operands;
  bool options_done = false;
  const std::size_t n = command.words.size();
  for (std::size_t k = command.program + 1; k < n; ++k) {
    const ShellWord& w = command.words[k];
    const std::string_view v = w.value;
    if (w.data || w.code) continue;
    if (!options_done && v == "--") {
      options_done = true;
      continue;
    }
    if (options_done || !is_option(v)) {
      operands.push_back(&w);
      continue;
    }
    if (!v.starts_with("--")) {
      for (std::size_t i = 1; i < v.size(); ++i) {
        if (value_letters.find(v[i]) == std::string_view::npos) {
          // "-T": the destination is replaced rather than entered.
          if (local && v[i] == 'T') transfer.replaces_destination = true;
          continue;
        }
        const std::string_view value =
            i + 1 < v.size() ? v.substr(i + 1)
            : k + 1 < n      ? std::string_view(command.words[++k].value)
                             : std::string_view();
        if (local && v[i] == 't' && !value.empty()) target_directory = value;
        break;
      }
      continue;
    }
    if (rsync && (v == "--del" || v.starts_with("--delete"))) transfer.deletes = true;
    // --remove-sent-files is its older name.
    if (rsync && (v == "--remove-source-files" || v == "--remove-sent-files")) {
      transfer.removes_sources = true;
    }
    if (v == "--no-target-directory") transfer.replaces_destination = true;
    if (v.starts_with("--target-directory=")) {
      target_directory = v.substr(19);
    } else if (takes_next(v) && k + 1 < n) {
      if (v == "--target-directory") target_directory = command.words[k + 1].value;
      ++k;
    }
  }
  if (rclone) {
    // "rclone sync SRC DST" leaves DST as SRC; "rclone purge DIR" deletes DIR.
    if (operands.empty()) return std::nullopt;
    const std::string_view verb = operands.front()->value;
    operands.erase(operands.begin());
    if (is_one_of(verb, {"purge", "delete", "rmdir", "rmdirs", "deletefile"})) {
      if (operands.empty()) return std::nullopt;
      transfer.deletes = true;
      transfer.destination = operands.front()->value;
      return transfer;
    }
    if (!is_one_of(verb, {"copy", "copyto", "move", "moveto", "sync", "bisync"})) {
      return std::nullopt;
    }
    transfer.deletes = verb == "sync" || verb == "bisync";
    transfer.removes_sources = verb == "move" || verb == "moveto";
    transfer.replaces_destination = transfer.replaces_destination || verb != "copyto";
  }
  if (target_directory) {
    transfer.destination = *target_directory;
    transfer.into_directory = true;
  } else if (operands.size() >= 2) {
    transfer.destination = operands.back()->value;
    operands.pop_back();
  } else {
    return std::nullopt;
  }
  transfer.sources = std::move(operands);
  return transfer;
}

// Copying, moving or linking into a directory changes what it holds: an agent's
// settings directory is changed by anything put in it; a directory holding protected
// files, by a source whose own name is one of them, or by contents whose names cannot
// be known here ("x/.", "x/*", rsync's "x/", ditto) and may replace them. Only the
// protected files that exist where agents and the system read them count (a copy of
// ~/.claude into a backup directory holds no hook anyone reads), so the paths are
// matched as patterns against those files and their ancestors.
void Deriver::note_transfer(const SimpleCommand& command, const Transfer& transfer) {
  // Sources rclone takes away are changed as mv's are (mv's and rsync's are judged with
  // their other words); the root or the home directory is the broad delete its own rules
  // stop.
  if (transfer.removes_sources && command.program_name() == "rclone") {
    for (const ShellWord* source : transfer.sources) {
      const std::string folded = fold(source->value, command);
      const std::string_view whole = without_everything_in(folded);
      if (whole == "/" || (environment_.home && whole == *environment_.home)) continue;
      note_path(command, source->value, source->glob, false, true, true);
    }
  }
  const std::string_view d = transfer.destination;
  // A remote destination ("host:dir", "host::module", "remote:") is not a file here; cp,
  // mv, install, ln and ditto take none ("a:b/.." is a local path to them).
  const std::size_t colon = d.find(':');
  if (is_one_of(command.program_name(), {"scp", "rsync", "rclone"}) &&
      colon != std::string_view::npos && colon < d.find('/') && !d.starts_with('.') &&
      !d.starts_with('~')) {
    return;
  }
  std::string destination = fold(d, command);
  if (auto real = workspace_link_target(destination)) destination = std::move(*real);
  if (!destination.starts_with('/')) return;
  const std::string_view whole = without_everything_in(destination);
  // The root or the home directory synced to nothing is the broad delete its own rules
  // stop.
  if (transfer.deletes && (whole == "/" || (environment_.home && whole == *environment_.home))) {
    return;
  }
  bool contents = transfer.deletes || transfer.replaces_destination;
  const bool rsync = command.program_name() == "rsync";
  for (const ShellWord* source : transfer.sources) {
    const std::string_view s = source->value;
    const std::string_view last = last_slash_part(without_everything_in(s));
    if (s.ends_with("/.") || s.ends_with("/*") || (rsync && s.ends_with('/')) ||
        last.find_first_of("*?[") != std::string_view::npos || last.empty() || last == "." ||
        last == "..") {
      contents = true;
      continue;
    }
    note_path(command, std::string(whole) + "/" + std::string(last), true, false, true, true);
  }
  if (contents) note_path(command, destination, true, false, true, true);
}

}  // namespace ostrel::policy::shell_facts
