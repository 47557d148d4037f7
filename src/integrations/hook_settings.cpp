/*
 * Adds, removes and reports the system's hook entries in an agent's JSON settings, where "hooks"
 * maps an event name to an array of groups, each with a "matcher" and its own "hooks" array of
 * entries. Install and uninstall follow one path: read_existing loads the file, a copy of the
 * document is edited in memory, the bytes as read are backed up, and the result replaces the file
 * through a temporary one. Detection, drift reports and the snippet write nothing. An entry is
 * judged in two ways: has_hook wants exactly the current command and time-out, while
 * hook_entry_is_ostrel also accepts the system's command under another path. The digest in
 * created_sha256 tells whether a file still holds just what the system wrote, which decides
 * whether uninstall may delete it.
 */
#include "integrations/hook_settings.hpp"
#include "integrations/hook_settings_backups.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "model/fs.hpp"
#include "model/os_error.hpp"
#include "model/sha256.hpp"
#include "model/text.hpp"

namespace ostrel::hook_settings {
namespace {

using nlohmann::json;
namespace stdfs = std::filesystem;

std::string quoted(std::string_view label, const stdfs::path& path) {
  return std::string(label) + " `" + path.string() + "`";
}

// The type is tested first because get_ref throws on a value that is not a string.
bool is_string_equal(const json& value, std::string_view expected) {
  return value.is_string() && value.get_ref<const std::string&>() == expected;
}

// The "hooks" array of a group, or null when the group has none.
const json* group_entries(const json& group) {
  // A group may be any JSON value a user put there, so its shape is tested before use; an odd one
  // is passed over, not reported.
  if (!group.is_object()) return nullptr;
  const auto it = group.find("hooks");
  if (it == group.end() || !it->is_array()) return nullptr;
  // Points into the document, so it is valid only until that part of the document changes.
  return &*it;
}

// The value stored under `event` in the document's "hooks" object, or null.
const json* event_value(const json& settings, std::string_view event) {
  if (!settings.is_object()) return nullptr;
  const auto hooks = settings.find("hooks");
  if (hooks == settings.end() || !hooks->is_object()) return nullptr;
  const auto it = hooks->find(std::string(event));
  if (it == hooks->end()) return nullptr;
  // The value may have any type. Callers that need groups test for an array, and the drift report
  // uses null to mean that the event is absent.
  return &*it;
}

// True when some entry of some group (with a "hooks" array) of `event` satisfies `pred`.
template <class Pred>
bool any_entry_in_event(const json& settings, std::string_view event, Pred pred) {
  const json* groups = event_value(settings, event);
  // A value that is not an array counts as holding no entries; add_missing_groups is where it
  // becomes an error.
  if (groups == nullptr || !groups->is_array()) return false;
  for (const auto& group : *groups) {
    const json* entries = group_entries(group);
    if (entries == nullptr) continue;
    for (const auto& entry : *entries) {
      if (pred(entry)) return true;
    }
  }
  return false;
}

// Whether the entry carries the row's time-out (any entry, when the row has none).
bool has_entry_timeout(const json& entry, std::int64_t entry_timeout_seconds) {
  // Zero means that the row sets no time-out, so an entry with a time-out of its own passes too.
  if (entry_timeout_seconds == 0) return true;
  if (!entry.is_object()) return false;
  const auto timeout = entry.find("timeout");
  // The number must be a JSON integer: for a row of 600, 600 matches, while 600.0 and "600" do not
  // and make an own entry stale.
  return timeout != entry.end() && timeout->is_number_integer() &&
         timeout->get<std::int64_t>() == entry_timeout_seconds;
}

bool has_stale_entry(const json& settings, std::string_view event, std::string_view hook_command,
                     const HookSettingsTarget& target) {
  return any_entry_in_event(settings, event, [&](const json& entry) {
    return hook_entry_is_stale_ostrel(entry, hook_command, target);
  });
}

// True for a group whose "matcher" is one the row's earlier versions wrote and that
// holds an own entry: the group was installed by an earlier version and misses tools.
bool is_earlier_own_group(const json& group, std::string_view hook_command,
                          const HookSettingsTarget& target) {
  const json* entries = group_entries(group);
  if (entries == nullptr) return false;
  const auto matcher = group.find("matcher");
  if (matcher == group.end() || !matcher->is_string()) return false;
  const auto& text = matcher->get_ref<const std::string&>();
  if (std::find(target.earlier_matchers.begin(), target.earlier_matchers.end(), text) ==
      target.earlier_matchers.end()) {
    return false;
  }
  // One own entry is enough, so a user's entries in the same group also come under the new matcher
  // when it is upgraded.
  return std::any_of(entries->begin(), entries->end(), [&](const json& entry) {
    return hook_entry_is_ostrel(entry, hook_command, target);
  });
}

bool has_earlier_group(const json& settings, std::string_view event,
                       std::string_view hook_command, const HookSettingsTarget& target) {
  const json* groups = event_value(settings, event);
  if (groups == nullptr || !groups->is_array()) return false;
  return std::any_of(groups->begin(), groups->end(), [&](const json& group) {
    return is_earlier_own_group(group, hook_command, target);
  });
}

// Gives every earlier own group of the row's events the current matcher. True when one
// was changed.
bool upgrade_earlier_groups(json& settings, std::string_view hook_command,
                            const HookSettingsTarget& target) {
  bool changed = false;
  for (const auto event : target.hook_events) {
    // This test also guards the operator[] calls below, which would add missing keys to the
    // document or throw on a value of another type.
    if (!has_earlier_group(settings, event, hook_command, target)) continue;
    for (json& group : settings["hooks"][std::string(event)]) {
      if (is_earlier_own_group(group, hook_command, target)) {
        // The current matcher must not be listed in earlier_matchers, or every install would find
        // a change to make and rewrite the file.
        group["matcher"] = std::string(target.tool_matcher);
        changed = true;
      }
    }
  }
  return changed;
}

// The settings file as it stood on disk: the parsed document and the file's bytes
// and mode, or nothing when it does not exist.
struct ExistingFile {
  json document;
  // Kept beside the parsed form so that the backup has the user's own layout, which rendering the
  // document again would lose.
  std::string bytes;
  mode_t mode = 0;
};

// Reads a settings file for install or uninstall. A path whose status cannot be read
// (following links) is missing; a symbolic link or any non-regular file is refused.
tl::expected<std::optional<ExistingFile>, HookSettingsError> read_existing(
    const stdfs::path& path, const HookSettingsTarget& target, std::string_view symlink_verb) {
  struct stat followed {};
  if (::stat(path.c_str(), &followed) != 0) return std::optional<ExistingFile>{};
  struct stat own {};
  // The second look does not follow links. The link test precedes the regular-file test because a
  // link is not a regular file either and would otherwise get the vaguer message.
  if (::lstat(path.c_str(), &own) != 0) {
    return fail<HookSettingsError>("failed to inspect " + quoted(target.file_label, path) + ": " +
                                   last_os_error_text());
  }
  if (S_ISLNK(own.st_mode)) {
    return fail<HookSettingsError>("refusing to " + std::string(symlink_verb) + " symlinked " +
                                   quoted(target.file_label, path));
  }
  if (!S_ISREG(own.st_mode)) {
    return fail<HookSettingsError>(quoted(target.file_label, path) + " is not a regular file");
  }
  auto bytes = fs::read_file(path);
  if (!bytes) {
    return fail<HookSettingsError>("failed to read " + quoted(target.file_label, path) + ": " +
                                   os_error_text(bytes.error().code));
  }
  // Checked before parsing, so the error names the encoding and not a JSON syntax problem.
  if (!text::is_valid_utf8(*bytes)) {
    return fail<HookSettingsError>("failed to read " + quoted(target.file_label, path) + ": " +
                                   kInvalidUtf8Text);
  }
  auto document = parse_settings_text(*bytes);
  if (!document) {
    return fail<HookSettingsError>("invalid " + quoted(target.file_label, path) + ": " +
                                   document.error().message);
  }
  ExistingFile file;
  file.document = std::move(*document);
  file.bytes = std::move(*bytes);
  // Only the permission bits are kept; the file type and the set-id and sticky bits are dropped.
  file.mode = own.st_mode & 0777;
  return std::optional<ExistingFile>(std::move(file));
}

// Appends a new group for each event that lacks the exact entry and leaves the user's groups as
// they are. It expects stale entries to be gone already, since it would add the new one beside
// them.
tl::expected<void, HookSettingsError> add_missing_groups(json& settings,
                                                         std::string_view hook_command,
                                                         const HookSettingsTarget& target) {
  std::vector<std::string_view> missing;
  for (const auto event : target.hook_events) {
    if (!has_hook(settings, event, hook_command, target.entry_timeout_seconds))
      missing.push_back(event);
  }
  // Returns before the shape checks, so they run only when something has to be added.
  if (missing.empty()) return {};
  const std::string label(target.file_label);
  if (!settings.is_object()) {
    return fail<HookSettingsError>("invalid " + label + ": top-level JSON value must be an object");
  }
  // operator[] inserts null for an absent key, so an absent "hooks" and an explicit null both
  // become an empty object.
  json& hooks = settings["hooks"];
  if (hooks.is_null()) hooks = json::object();
  if (!hooks.is_object()) {
    return fail<HookSettingsError>("invalid " + label + ": hooks must be an object");
  }
  // An error here can leave earlier events already added to `settings`. The installer then returns
  // without writing, so the half-edited copy is dropped.
  for (const auto event : missing) {
    json& groups = hooks[std::string(event)];
    if (groups.is_null()) groups = json::array();
    if (!groups.is_array()) {
      return fail<HookSettingsError>("invalid " + label + ": hooks." + std::string(event) +
                                     " must be an array");
    }
    groups.push_back(hook_group(hook_command, target.tool_matcher, target.entry_timeout_seconds));
  }
  return {};
}

// Creates `settings_path`'s parent with its missing ancestors.
tl::expected<void, HookSettingsError> create_parent(const stdfs::path& settings_path,
                                                    const HookSettingsTarget& target) {
  const auto parent = settings_path.parent_path();
  // A bare file name has no parent part, and there is nothing to create.
  if (parent.empty()) return {};
  std::error_code error;
  // The return value is false for a directory that already exists, so the error code alone tells
  // of failure.
  stdfs::create_directories(parent, error);
  if (error) {
    return fail<HookSettingsError>("failed to create " + std::string(target.file_label) +
                                   " directory `" + parent.string() +
                                   "`: " + os_error_text(error.value()));
  }
  return {};
}

// umask can be read only by setting it, hence the call with 0 and the one that puts the mask back.
// The mask belongs to the whole process, so nothing should come between the two.
mode_t default_file_mode() {
  // A new file gets what creating it normally would: 0666 less the umask.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // A umask of 022 gives 0644, and 077 gives 0600.
  return 0666 & ~mask;
}

// Replaces the settings file by `bytes` through "<path>.ostrel.tmp", keeping its mode.
tl::expected<void, HookSettingsError> write_settings_bytes(const stdfs::path& settings_path,
                                                           std::string_view bytes,
                                                           const HookSettingsTarget& target,
                                                           fs::FileSystem& files) {
  struct stat current {};
  const mode_t mode =
      ::stat(settings_path.c_str(), &current) == 0 ? (current.st_mode & 0777) : default_file_mode();

  // The temporary file is created exclusively, never through a symbolic link, and with
  // the final mode from the start, so no other user can read it even for a moment.
  // A leftover temporary file is ours from an interrupted run and is removed first.
  const stdfs::path temporary = settings_path.string() + ".ostrel.tmp";
  auto replaced = fs::replace_file(files, settings_path, temporary, bytes, mode);
  if (replaced) return {};
  const std::string cause = os_error_text(replaced.error().code);
  // A failed rename is reported against the settings file, since the temporary one was already
  // written; failures of the other steps name the temporary path.
  if (replaced.error().step == fs::ReplaceStep::Rename) {
    return fail<HookSettingsError>("failed to replace " + quoted(target.file_label, settings_path) +
                                   ": " + cause);
  }
  return fail<HookSettingsError>("failed to write temporary " +
                                 quoted(target.file_label, temporary) + ": " + cause);
}

}  // namespace

// Parses with a limit on nesting. The parser runs to the end even after the limit is passed, so a
// syntax error further on is reported in place of the depth error.
tl::expected<json, HookSettingsError> parse_settings_text(std::string_view text) {
  bool too_deep = false;
  // Containers past the limit are never built: the callback drops them as they start.
  const json::parser_callback_t limit = [&too_deep](int depth, json::parse_event_t event, json&) {
    const bool opens =
        event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
    // The outermost container starts at depth 0, so depths 0 to kMaxSettingsDepth - 1 are kept,
    // which makes exactly kMaxSettingsDepth levels.
    if (opens && depth >= kMaxSettingsDepth) too_deep = true;
    // Once the limit is passed, everything that follows is dropped too, which keeps memory use
    // bounded by what came before.
    return !too_deep;
  };
  json document;
  try {
    document = json::parse(text, limit);
  } catch (const json::exception& error) {
    return fail<HookSettingsError>(error.what());
  }
  // Needed because dropped values raise no exception: without this test a document with parts
  // missing would be returned and could be written back.
  if (too_deep) {
    return fail<HookSettingsError>("nesting deeper than " + std::to_string(kMaxSettingsDepth) +
                                   " levels");
  }
  return document;
}

// The strict test: type, command text and time-out must all match within one entry. The group's
// matcher is not looked at, so callers that care about it also ask has_earlier_group.
bool has_hook(const json& settings, std::string_view event, std::string_view hook_command,
              std::int64_t entry_timeout_seconds) {
  return any_entry_in_event(settings, event, [&](const json& entry) {
    if (!entry.is_object()) return false;
    const auto type = entry.find("type");
    const auto command = entry.find("command");
    return type != entry.end() && is_string_equal(*type, "command") && command != entry.end() &&
           is_string_equal(*command, hook_command) &&
           has_entry_timeout(entry, entry_timeout_seconds);
  });
}

// The loose test over the row's events: one entry of the system's is enough, whether its path or
// time-out is current or not.
bool has_any_matching_hooks(const json& settings, std::string_view hook_command,
                            const HookSettingsTarget& target) {
  for (const auto event : target.hook_events) {
    if (any_entry_in_event(settings, event, [&](const json& entry) {
          return hook_entry_is_ostrel(entry, hook_command, target);
        })) {
      return true;
    }
  }
  return false;
}

bool hook_entry_is_ostrel(const json& entry, std::string_view hook_command,
                          const HookSettingsTarget& target) {
  if (!entry.is_object()) return false;
  const auto type = entry.find("type");
  const auto command = entry.find("command");
  if (type == entry.end() || !is_string_equal(*type, "command")) return false;
  if (command == entry.end() || !command->is_string()) return false;
  const auto& text = command->get_ref<const std::string&>();
  // The plain comparison comes first, so the current command is recognised even when its program
  // name does not begin with "ostrel".
  return text == hook_command || is_ostrel_hook_command(text, target);
}

bool hook_entry_is_stale_ostrel(const json& entry, std::string_view hook_command,
                                const HookSettingsTarget& target) {
  // The order matters: the first test proves that the entry is an object with a text "command",
  // which makes dereferencing the result of find valid.
  return hook_entry_is_ostrel(entry, hook_command, target) &&
         (!is_string_equal(*entry.find("command"), hook_command) ||
          !has_entry_timeout(entry, target.entry_timeout_seconds));
}

// Recognises the system's command under any path. For the agent word "codex", `'/opt/my
// apps/ostrel' hook codex` loses its suffix, then its quotes, and leaves the name "ostrel", so it
// matches.
bool is_ostrel_hook_command(std::string_view command, const HookSettingsTarget& target) {
  const std::string_view trimmed = text::trim(command);
  // The leading space makes "hook" a word of its own: "webhook codex" does not end in " hook
  // codex".
  const std::string suffix = " hook " + std::string(target.agent_word);
  if (!trimmed.ends_with(suffix)) return false;
  const std::string_view program =
      text::trim_end(trimmed.substr(0, trimmed.size() - suffix.size()));

  // Undo shell_word's quoting: '...' with each "'\''" standing for one quote.
  std::string word;
  // The length test keeps a single quote character from serving as both the opening and the
  // closing quote.
  if (program.size() >= 2 && program.front() == '\'' && program.back() == '\'') {
    const std::string_view inner = program.substr(1, program.size() - 2);
    constexpr std::string_view kEscapedQuote = "'\\''";
    for (std::size_t i = 0; i < inner.size();) {
      // For 'it'\''s' the inner text is it'\''s; the four characters at index 2 become one quote,
      // giving "it's".
      if (inner.substr(i).starts_with(kEscapedQuote)) {
        word.push_back('\'');
        i += kEscapedQuote.size();
      } else {
        word.push_back(inner[i++]);
      }
    }
  } else {
    word = program;
  }
  // Both kinds of slash count as separators. With neither in it, the whole word is taken as the
  // name.
  const auto separator = word.find_last_of("/\\");
  const std::string_view name = separator == std::string::npos
                                    ? std::string_view(word)
                                    : std::string_view(word).substr(separator + 1);
  // A prefix test, so names such as "ostrel-dev" or "ostrel.exe" count as the system's.
  return name.starts_with("ostrel");
}

json hook_group(std::string_view hook_command, std::string_view tool_matcher,
                std::int64_t entry_timeout_seconds) {
  json entry = json::object();
  entry["type"] = "command";
  entry["command"] = std::string(hook_command);
  // Zero leaves the key out altogether, which matches has_entry_timeout accepting any entry for
  // such a row.
  if (entry_timeout_seconds != 0) entry["timeout"] = entry_timeout_seconds;
  json group = json::object();
  group["matcher"] = std::string(tool_matcher);
  // The explicit array keeps a lone entry wrapped in a list.
  group["hooks"] = json::array({entry});
  return group;
}

// Rebuilds each listed event's array without the entries the predicate picks, then removes what
// became empty from the inside out: group, event, "hooks". Values of an unexpected shape are kept,
// as are events not in the list.
void remove_hooks_where(json& settings, std::span<const std::string_view> events,
                        const std::function<bool(const json&)>& predicate) {
  if (!settings.is_object()) return;
  const auto hooks = settings.find("hooks");
  if (hooks == settings.end() || !hooks->is_object()) return;
  for (const auto event : events) {
    const auto slot = hooks->find(std::string(event));
    // An event whose value is not an array is left as it stands.
    if (slot == hooks->end() || !slot->is_array()) continue;
    json kept = json::array();
    for (auto& group : *slot) {
      if (group.is_object()) {
        const auto entries = group.find("hooks");
        if (entries != group.end() && entries->is_array()) {
          json remaining = json::array();
          for (auto& entry : *entries) {
            // The predicate must see the entry before it is moved from.
            if (!predicate(entry)) remaining.push_back(std::move(entry));
          }
          // A group left without entries (or that never had any) is dropped.
          if (remaining.empty()) continue;
          *entries = std::move(remaining);
        }
      }
      // Reached by groups that still have entries and by those that are no object or have no
      // "hooks" array, so a user's odd values survive.
      kept.push_back(std::move(group));
    }
    if (kept.empty()) {
      // The slot is not used after this, and erasing inside the inner object leaves the outer
      // `hooks` iterator valid for the last step.
      hooks->erase(slot);
    } else {
      *slot = std::move(kept);
    }
  }
  // Without this, a file holding nothing but own hooks would end as {"hooks":{}}, and the
  // uninstaller's comparison with an empty object would fail.
  if (hooks->empty()) settings.erase(hooks);
}

tl::expected<void, HookSettingsError> write_settings_atomically(const stdfs::path& settings_path,
                                                                const json& settings,
                                                                const HookSettingsTarget& target,
                                                                fs::FileSystem& files) {
  std::string rendered;
  // dump throws on text that is not valid UTF-8. The document was checked when read, but the hook
  // command comes from the caller.
  try {
    rendered = settings.dump(2);
  } catch (const json::exception& error) {
    return fail<HookSettingsError>("failed to render " + std::string(target.file_label) + ": " +
                                   error.what());
  }
  rendered.push_back('\n');
  return write_settings_bytes(settings_path, rendered, target, files);
}

// Hashes the compact rendering and not the file's bytes, and object keys are sorted there, so
// {"b":1, "a":2} and {"a":2,"b":1} give one digest. A file that was merely reformatted therefore
// still counts as unchanged. Invalid UTF-8 is replaced so that hashing does not throw.
std::string settings_document_sha256(const json& settings) {
  return config::sha256_hex(settings.dump(-1, ' ', false, json::error_handler_t::replace));
}

// Works on a copy of the document and writes last, so an error before that leaves the settings
// file as it was. A second run with the same command finds nothing to change and makes no backup.
tl::expected<HookSettingsInstallOutcome, HookSettingsError> install_hook_settings_where(
    const std::optional<stdfs::path>& settings_path, std::string_view hook_command, bool dry_run,
    const HookSettingsTarget& target, const std::optional<std::string>& created_sha256) {
  if (!settings_path) return fail<HookSettingsError>(std::string(target.missing_path_message));
  const stdfs::path& path = *settings_path;
  auto existing = read_existing(path, target, "replace");
  if (!existing) return tl::unexpected(existing.error());
  const bool existed = existing->has_value();
  // A missing file is treated as an empty object, so both cases share the steps below.
  json settings = existed ? (*existing)->document : json::object();
  // A file the system created stays known as its own only while it holds exactly what
  // the system wrote: anything else there may be the user's.
  const bool ours = existed && created_sha256 &&
                    *created_sha256 == settings_document_sha256((*existing)->document);

  HookSettingsInstallOutcome outcome;
  outcome.settings_path = path;
  outcome.hook_command = std::string(hook_command);
  // A dry run hands the old record back unchanged. In a real run, a file that no longer matches
  // its digest loses its record here and from then on counts as the user's.
  outcome.created_sha256 = dry_run || ours ? created_sha256 : std::nullopt;

  bool stale = false;
  bool all_hooked = true;
  for (const auto event : target.hook_events) {
    // Looked for apart from has_hook, because an event can hold the current entry and a stale one
    // side by side.
    stale = stale || has_stale_entry(settings, event, hook_command, target);
    all_hooked = all_hooked && has_hook(settings, event, hook_command, target.entry_timeout_seconds);
  }
  // An entry under an earlier matcher still satisfies has_hook, so this result is needed to force
  // the write. It changes only the copy in memory.
  const bool upgraded = upgrade_earlier_groups(settings, hook_command, target);
  // Nothing to do: the outcome keeps its default status and no backup path.
  if (all_hooked && !stale && !upgraded) return outcome;

  // Stale entries go before new ones are added, or the agent would run both. An event with just an
  // old-path entry loses that group here and gets a fresh one in the next step.
  remove_hooks_where(settings, target.hook_events, [&](const json& entry) {
    return hook_entry_is_stale_ostrel(entry, hook_command, target);
  });
  if (auto added = add_missing_groups(settings, hook_command, target); !added) {
    return tl::unexpected(added.error());
  }
  // Placed after the edits, so a dry run also reports a "hooks" value of the wrong type, yet
  // before anything touches the disk.
  if (dry_run) {
    outcome.status_code = existed ? kSettingsWouldUpdate : kSettingsWouldCreate;
    return outcome;
  }
  if (auto created = create_parent(path, target); !created) return tl::unexpected(created.error());
  if (existed) {
    // The backup comes before the replacement, and a failure here stops the install while the
    // settings file is still untouched.
    auto backup = back_up(path, (*existing)->bytes, (*existing)->mode, target);
    if (!backup) return tl::unexpected(backup.error());
    outcome.backup_path = std::move(*backup);
  }
  if (auto written = write_settings_atomically(path, settings, target); !written) {
    return tl::unexpected(written.error());
  }
  outcome.status_code = existed ? kSettingsUpdated : kSettingsCreated;
  // A digest is recorded for a file created now or one that was still the system's own, and it
  // covers the document just written. A user's file gets none, so uninstall will not delete it.
  if (!existed || ours) outcome.created_sha256 = settings_document_sha256(settings);
  return outcome;
}

// Ends in one of four ways: nothing to remove, a dry-run report, deletion of a file that held only
// the system's hooks, or a rewrite without them. Unless set below, created_sha256 stays empty,
// which tells the caller to drop the record.
tl::expected<HookSettingsInstallOutcome, HookSettingsError> uninstall_hook_settings(
    const std::optional<stdfs::path>& settings_path, std::string_view hook_command, bool dry_run,
    const HookSettingsTarget& target, const std::optional<std::string>& created_sha256) {
  if (!settings_path) return fail<HookSettingsError>(std::string(target.missing_path_message));
  const stdfs::path& path = *settings_path;
  HookSettingsInstallOutcome outcome;
  outcome.settings_path = path;
  outcome.hook_command = std::string(hook_command);
  if (dry_run) outcome.created_sha256 = created_sha256;
  auto existing = read_existing(path, target, "modify");
  if (!existing) return tl::unexpected(existing.error());
  // With no file left there is nothing to remember, so a real run returns no digest.
  if (!existing->has_value()) return outcome;
  json settings = (*existing)->document;
  const bool ours =
      created_sha256 && *created_sha256 == settings_document_sha256((*existing)->document);
  if (!has_any_matching_hooks(settings, hook_command, target)) {
    // No own entry was found, but the file still holds what the system wrote, so its record is
    // kept.
    if (ours) outcome.created_sha256 = created_sha256;
    return outcome;
  }

  // Uses the wide test, unlike install: current entries and those with an old path or time-out all
  // go.
  remove_hooks_where(settings, target.hook_events, [&](const json& entry) {
    return hook_entry_is_ostrel(entry, hook_command, target);
  });
  // Left as "{}", a file the system created would still show the agent a settings file
  // and keep a trace of the system; a file the user had is never removed.
  outcome.settings_file_removed = ours && settings == json::object();
  // The status is the same whether the file would be rewritten or deleted; settings_file_removed
  // tells the two apart.
  if (dry_run) {
    outcome.status_code = kSettingsWouldRemove;
    return outcome;
  }
  // No backup is made on this path, since the digest showed that the content was the system's own.
  if (outcome.settings_file_removed) {
    if (::unlink(path.c_str()) != 0) {
      return fail<HookSettingsError>("failed to remove " + quoted(target.file_label, path) + ": " +
                                     last_os_error_text());
    }
    outcome.status_code = kSettingsRemoved;
    return outcome;
  }
  // Looked for before this run's backup is written, which holds the own entries.
  const auto original = backup_holding(path, settings, hook_command, target);
  auto backup = back_up(path, (*existing)->bytes, (*existing)->mode, target);
  if (!backup) return tl::unexpected(backup.error());
  outcome.backup_path = std::move(*backup);
  // When a backup was found, its bytes are written unchanged, so the user's layout comes back;
  // otherwise the edited document is rendered afresh with two-space indents.
  auto written = original ? write_settings_bytes(path, *original, target, fs::real_file_system())
                          : write_settings_atomically(path, settings, target);
  if (!written) return tl::unexpected(written.error());
  outcome.status_code = kSettingsRemoved;
  return outcome;
}

// Reports problems as a status and not as an error. Unlike install it follows symbolic links, so a
// linked settings file can show as hooked although install would refuse to replace it.
HookSettingsDetection detect_hook_settings(const std::optional<stdfs::path>& settings_path,
                                           std::string_view hook_command,
                                           const HookSettingsTarget& target) {
  if (!settings_path) return {kSettingsNoPath, false};
  struct stat followed {};
  if (::stat(settings_path->c_str(), &followed) != 0) return {kSettingsMissing, false};
  // A FIFO would block the status commands and a device might never end.
  if (!S_ISREG(followed.st_mode)) return {kSettingsUnreadable, false};
  const auto bytes = fs::read_file(*settings_path);
  if (!bytes || !text::is_valid_utf8(*bytes)) return {kSettingsUnreadable, false};
  const auto settings = parse_settings_text(*bytes);
  if (!settings) return {kSettingsInvalidJson, false};
  // Found over all events before the loop, because the first event that falls short ends it.
  // "Partly hooked" is also the answer when nothing is hooked, and this flag separates the two.
  const bool own_entries = has_any_matching_hooks(*settings, hook_command, target);
  for (const auto event : target.hook_events) {
    // One event without the exact entry, or with a group under an earlier matcher, is enough.
    if (!has_hook(*settings, event, hook_command, target.entry_timeout_seconds) ||
        has_earlier_group(*settings, event, hook_command, target)) {
      return {kSettingsPartlyHooked, own_entries};
    }
  }
  return {kSettingsHooked, own_entries};
}

SettingsStatus detect_hook_settings_status(const std::optional<stdfs::path>& settings_path,
                                           std::string_view hook_command,
                                           const HookSettingsTarget& target) {
  return detect_hook_settings(settings_path, hook_command, target).status;
}

// Gives at most one message per event, the first that applies. The tests run from the most
// specific cause to the most general, so their order decides which message is shown.
std::vector<std::string> describe_hook_install_drift(const json& settings,
                                                     std::string_view hook_command,
                                                     const HookSettingsTarget& target) {
  std::vector<std::string> drift;
  for (const auto event_view : target.hook_events) {
    const std::string event(event_view);
    // Comes before has_hook, which ignores the matcher and would let such a group pass as correct.
    if (has_earlier_group(settings, event, hook_command, target)) {
      drift.push_back("hook event `" + event +
                      "` uses an earlier Ostrel tool matcher that misses tools; rerun install "
                      "to repair");
      continue;
    }
    if (has_hook(settings, event_view, hook_command, target.entry_timeout_seconds)) continue;
    if (event_value(settings, event) == nullptr) {
      // Means the key itself is absent; an event with an empty array falls through to the last
      // message.
      drift.push_back("missing hook event `" + event + "`");
    } else if (has_hook(settings, event_view, hook_command)) {
      // The full test failed above, yet the command matches when the time-out is left out of the
      // comparison, so the time-out is what differs.
      drift.push_back("hook event `" + event + "` lacks Ostrel's hook time-out of " +
                      std::to_string(target.entry_timeout_seconds) +
                      " seconds, so the agent may stop the hook before an ask is answered; "
                      "rerun install to repair");
    } else if (has_stale_entry(settings, event, hook_command, target)) {
      // A wrong time-out on the current command was dealt with above, so an entry here is stale
      // because its command differs.
      drift.push_back("hook event `" + event +
                      "` points at a stale Ostrel hook command from another binary path; rerun "
                      "install to repair");
    } else if (any_entry_in_event(settings, event, [&](const json& entry) {
                 // An entry that is no object or has no "command" counts as one that does not
                 // match.
                 if (!entry.is_object()) return true;
                 const auto command = entry.find("command");
                 return command == entry.end() || !is_string_equal(*command, hook_command);
               })) {
      drift.push_back("hook event `" + event +
                      "` present but command does not match expected hook command");
    } else {
      // Left for events with no entries at all, or whose entries have the right command text but
      // not the type "command".
      drift.push_back("hook event `" + event + "` present but Ostrel hook command is missing");
    }
  }
  return drift;
}

std::string render_hook_settings_snippet(std::string_view hook_command,
                                         const HookSettingsTarget& target) {
  json hooks = json::object();
  for (const auto event : target.hook_events) {
    // Built by the same hook_group as an install, so a snippet pasted by hand is later detected as
    // hooked.
    hooks[std::string(event)] = json::array(
        {hook_group(hook_command, target.tool_matcher, target.entry_timeout_seconds)});
  }
  json snippet = json::object();
  snippet["hooks"] = std::move(hooks);
  // Invalid UTF-8 in the caller's command is shown as U+FFFD rather than failing.
  return snippet.dump(2, ' ', false, json::error_handler_t::replace);
}

}  // namespace ostrel::hook_settings
