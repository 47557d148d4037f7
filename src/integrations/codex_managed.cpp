/*
 * Installs, inspects and removes one unit of three files: a requirements entry, the wrapper script
 * it names, and a receipt of what was added. Status, install and uninstall share the same steps:
 * validate the paths, read the files, then judge the parsed requirements with the helpers in the
 * unnamed namespace. Edits are made on an in-memory TomlDocument and reach disk only after every
 * check has passed, which is also why a dry run can go through the same edits. Install writes
 * wrapper, requirements, receipt in that order; uninstall takes the requirements entry out first
 * and the receipt last. The entry that own_entry builds and the one is_own_entry recognises must
 * stay in step, since all three operations rely on that match.
 */
#include "integrations/codex_managed.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "integrations/codex_managed_files.hpp"
#include "integrations/codex_managed_toml_edit.hpp"
#include "model/os_error.hpp"
#include "model/text.hpp"

namespace ostrel::codex_managed {
namespace {

// Yields an unexpected rather than a full expected, so the same call can be returned from
// functions with different value types.
tl::unexpected<ManagedCodexError> failure(std::string message) {
  return fail<ManagedCodexError>(std::move(message));
}

// The install refusal for a mix of pieces: at least one of receipt, entries and wrapper is there,
// but the three do not all match.
constexpr const char* kPartialState =
    "existing Ostrel managed-hook state is incomplete or modified; refuse to overwrite it";
// This and the next two are the reasons carried by a Drifted status; debug_text prints them, so
// rewording one changes what status output says.
constexpr const char* kRequirementsChanged = "requirements entry is missing or changed";
constexpr const char* kReceiptPathsDiffer = "receipt paths do not match";
constexpr const char* kWrapperChanged = "root-owned hook executable is missing or changed";

// The two paths the requirements entries hold, as text.
struct EntryText {
  std::string managed_dir;
  std::string hook_executable;
};

// A POSIX path may hold arbitrary bytes, while TOML text must be UTF-8; checking here keeps an
// unencodable path from ever reaching the document.
tl::expected<std::string, ManagedCodexError> path_string(const std::filesystem::path& path) {
  if (!text::is_valid_utf8(path.native())) return failure("managed path is not valid UTF-8");
  return path.native();
}

// Converts both paths before anything is compared or edited; when both are bad, the error for
// managed_dir is the one returned.
tl::expected<EntryText, ManagedCodexError> entry_text(const CodexManagedPaths& paths) {
  auto managed_dir = path_string(paths.managed_dir);
  if (!managed_dir) return tl::unexpected(managed_dir.error());
  auto hook_executable = path_string(paths.hook_executable);
  if (!hook_executable) return tl::unexpected(hook_executable.error());
  return EntryText{std::move(*managed_dir), std::move(*hook_executable)};
}

// ---------------------------------------------------------------------------------------
// What the parsed requirements say.

// A table written with a header or dotted keys; an inline table is not one (the editor
// cannot add to it without rewriting it).
const toml::table* standard_table(const toml::node* node) {
  // `[features]` passes; `features = { hooks = true }` gives null, the same answer as a missing
  // key, so callers that must tell the two apart look at the node first.
  if (!node || !node->is_table() || node->as_table()->is_inline()) return nullptr;
  return node->as_table();
}

// A table in any form: used where the question is what a policy says, not how to edit it.
const toml::table* any_table(const toml::node* node) { return node ? node->as_table() : nullptr; }

// A missing key and a value of another type both give false, so the result of table->get() can be
// passed in directly without a null check.
bool is_string(const toml::node* node, std::string_view expected) {
  const auto* value = node ? node->as_string() : nullptr;
  return value && value->get() == expected;
}

// Type matters as well as value: `timeout = 60` matches, but `timeout = 60.0` is a TOML float,
// get_as gives null and the entry counts as foreign. Tables are accepted in any form, so an inline
// copy of the entry is recognised too.
bool is_own_entry(const toml::node& entry, const EntryText& text) {
  const toml::table* table = any_table(&entry);
  if (!table || !is_string(table->get("matcher"), kHookMatcher)) return false;
  const toml::array* handlers = table->get_as<toml::array>("hooks");
  // A second handler beside the expected one means the entry also carries somebody else's hook, so
  // the whole entry is treated as not own.
  if (!handlers || handlers->size() != 1) return false;
  const toml::table* handler = any_table(handlers->get(0));
  if (!handler) return false;
  const auto* timeout = handler->get_as<std::int64_t>("timeout");
  return is_string(handler->get("type"), "command") &&
         is_string(handler->get("command"), text.hook_executable) && timeout &&
         timeout->get() == kHookTimeout &&
         is_string(handler->get("statusMessage"), kHookStatusMessage);
}

// "PreToolUse" written as "[[hooks.PreToolUse]]" blocks: the only form that counts as
// installed and that removal edits.
const toml::array* block_array(const toml::node* node) {
  const toml::array* array = node ? node->as_array() : nullptr;
  // `PreToolUse = []` has no entry to find and is answered like a missing key.
  if (!array || array->empty()) return nullptr;
  for (const toml::node& element : *array) {
    // One inline element disqualifies the whole array, even when the other elements are written as
    // blocks.
    if (!standard_table(&element)) return nullptr;
  }
  return array;
}

std::optional<std::size_t> first_own_entry(const toml::array& entries, const EntryText& text) {
  // The index counts all entries, foreign ones included, because remove_array_element takes a
  // position in the full array. For [other, own] the answer is 1; with duplicates the lowest index
  // wins.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (is_own_entry(*entries.get(i), text)) return i;
  }
  return std::nullopt;
}

tl::expected<void, ManagedCodexError> reject_conflict(const toml::table& root,
                                                      const EntryText& text) {
  // The key's presence alone is refused, whatever its value: even `allow_managed_hooks_only =
  // false` is a decision made by someone else. With several conflicts, the order of these checks
  // decides which message is reported.
  if (root.contains("allow_managed_hooks_only")) {
    return failure(
        "existing allow_managed_hooks_only policy is incompatible with Ostrel; refusing to "
        "overwrite it");
  }
  if (const toml::table* features = any_table(root.get("features"))) {
    const auto* hooks = features->get_as<bool>("hooks");
    // An absent key or an explicit true passes; an explicit false is a policy that an install
    // would otherwise have to reverse.
    if (hooks && !hooks->get()) {
      return failure(
          "existing requirements disable hooks; refusing to weaken or overwrite that policy");
    }
  }
  const toml::table* hooks = any_table(root.get("hooks"));
  // With no "hooks" table there is nothing to conflict with, so an empty document passes the whole
  // function.
  if (!hooks) return {};
  // An absent managed_dir is no conflict, as the install can add it; a different directory belongs
  // to another managed hook.
  if (const auto* managed_dir = hooks->get_as<std::string>("managed_dir");
      managed_dir && managed_dir->get() != text.managed_dir) {
    return failure(
        "existing managed hook directory is not owned by Ostrel; refusing to overwrite it");
  }
  // Every element of an array is judged, in the "[[…]]" form or written inline; any other
  // value under "PreToolUse" is someone else's policy too, never overwritten.
  if (const toml::node* pre_tool_use = hooks->get("PreToolUse")) {
    const toml::array* entries = pre_tool_use->as_array();
    // Starts true for a value that is not an array. For an array it turns true at the first
    // foreign element: [own, own] and [] pass, [own, other] is refused.
    bool foreign = entries == nullptr;
    if (entries) {
      for (const toml::node& entry : *entries) foreign = foreign || !is_own_entry(entry, text);
    }
    if (foreign) {
      return failure(
          "existing managed PreToolUse policy is incompatible; refusing to overwrite it");
    }
  }
  return {};
}

bool requirements_are_installed(const toml::table& root, const EntryText& text) {
  // Stricter than reject_conflict, which accepts inline tables: an own entry written inline raises
  // no conflict there but is not installed here, so the status becomes Drifted.
  const toml::table* features = standard_table(root.get("features"));
  const auto* enabled = features ? features->get_as<bool>("hooks") : nullptr;
  // An absent features.hooks is not enough; installed means an explicit true, as
  // add_managed_configuration writes it.
  if (!enabled || !enabled->get()) return false;
  const toml::table* hooks = standard_table(root.get("hooks"));
  if (!hooks || !is_string(hooks->get("managed_dir"), text.managed_dir)) return false;
  const toml::array* entries = block_array(hooks->get("PreToolUse"));
  return entries && first_own_entry(*entries, text).has_value();
}

// ---------------------------------------------------------------------------------------
// Reading.

tl::expected<TomlDocument, ManagedCodexError> read_requirements(const std::filesystem::path& path) {
  // Checked before the read, so that the content judged, and later replaced, is that of the file
  // at this path and not of a link's target.
  if (auto refused = reject_symlink(path, "requirements.toml"); !refused) {
    return tl::unexpected(refused.error());
  }
  auto content = read_text(path);
  if (!content) return read_failure(content.error(), "requirements.toml", path);
  // A file that does not exist is parsed as empty text, so a first install starts from an empty
  // document instead of failing.
  auto document = TomlDocument::parse(content->value_or(std::string()));
  if (!document) {
    return failure("invalid requirements.toml `" + display_path(path) +
                   "`: " + document.error().message);
  }
  return std::move(*document);
}

// ---------------------------------------------------------------------------------------
// Editing.

TomlTable own_entry(const EntryText& text) {
  // These keys and values must equal what is_own_entry compares. If they drift apart, a fresh
  // install would be reported as Drifted and uninstall would no longer find its entry.
  TomlTable handler{{
      {"type", std::string("command")},
      {"command", text.hook_executable},
      {"timeout", kHookTimeout},
      {"statusMessage", std::string(kHookStatusMessage)},
  }};
  // The one-element vector meets is_own_entry's rule of exactly one handler per entry.
  return TomlTable{{
      {"matcher", std::string(kHookMatcher)},
      {"hooks", std::vector<TomlTable>{std::move(handler)}},
  }};
}

// Returns a full expected<void> so that void functions can return it directly;
// remove_managed_configuration, which returns a bool, has to take .error() out and wrap it again.
tl::expected<void, ManagedCodexError> edit_failure(const std::filesystem::path& requirements,
                                                   const TomlEditError& error) {
  return failure("refusing to edit requirements.toml `" + display_path(requirements) +
                 "`: " + error.message);
}

tl::expected<void, ManagedCodexError> ensure_table(TomlDocument& document,
                                                   const std::filesystem::path& requirements,
                                                   const std::string& key) {
  // The key is looked up first to separate absent, which is added, from present in the wrong form,
  // which is refused.
  const toml::node* node = document.root().get(key);
  if (!node) {
    if (auto added = document.add_table({key}); !added)
      return edit_failure(requirements, added.error());
    return {};
  }
  // An inline `features = { hooks = true }` gets through reject_conflict but stops here with
  // "existing `features` is not a table".
  if (!standard_table(node)) return failure("existing `" + key + "` is not a table");
  return {};
}

tl::expected<void, ManagedCodexError> add_managed_configuration(
    TomlDocument& document, const std::filesystem::path& requirements, const EntryText& text) {
  // Must run after reject_conflict, because the calls below replace values without asking whose
  // they are. On an error the document may be half edited; the caller drops it and writes nothing.
  if (auto ensured = ensure_table(document, requirements, "features"); !ensured) return ensured;
  if (auto set = document.set_value({"features"}, "hooks", true); !set) {
    return edit_failure(requirements, set.error());
  }
  if (auto ensured = ensure_table(document, requirements, "hooks"); !ensured) return ensured;
  if (auto set = document.set_value({"hooks"}, "managed_dir", text.managed_dir); !set) {
    return edit_failure(requirements, set.error());
  }
  // After the conflict checks, whatever "PreToolUse" held was only own entries (in either
  // array form); they give way to exactly one.
  if (auto set = document.set_array_of_tables({"hooks"}, "PreToolUse", {own_entry(text)}); !set) {
    return edit_failure(requirements, set.error());
  }
  return {};
}

// Whether the recorded configuration was found (and removed from `document`).
tl::expected<bool, ManagedCodexError> remove_managed_configuration(
    TomlDocument& document, const std::filesystem::path& requirements, const EntryText& text,
    bool features_hooks_added) {
  // Every test comes before the first edit, so a false result leaves the document as it was. An
  // error from a later step may leave it partly edited, and the caller then discards it.
  const toml::table* hooks = standard_table(document.root().get("hooks"));
  if (!hooks || !is_string(hooks->get("managed_dir"), text.managed_dir)) return false;
  const toml::array* entries = block_array(hooks->get("PreToolUse"));
  const auto own = entries ? first_own_entry(*entries, text) : std::nullopt;
  if (!own) return false;
  // When features.hooks was already there at install, the receipt holds false: the key is neither
  // tested nor removed here, since it belongs to whoever set it.
  if (features_hooks_added) {
    const toml::table* features = standard_table(document.root().get("features"));
    const auto* enabled = features ? features->get_as<bool>("hooks") : nullptr;
    if (!enabled || !enabled->get()) return false;
  }
  // The index was taken from the unedited document, so this removal goes first. Only that element
  // is named; other PreToolUse entries are not touched by this call.
  if (auto removed = document.remove_array_element({"hooks"}, "PreToolUse", *own); !removed) {
    return tl::unexpected(edit_failure(requirements, removed.error()).error());
  }
  if (auto removed = document.remove_key({"hooks"}, "managed_dir"); !removed) {
    return tl::unexpected(edit_failure(requirements, removed.error()).error());
  }
  if (features_hooks_added) {
    if (auto removed = document.remove_key({"features"}, "hooks"); !removed) {
      return tl::unexpected(edit_failure(requirements, removed.error()).error());
    }
  }
  return true;
}

// The status once the receipt has been accounted for: the requirements entries, then the
// wrapper against `expected_wrapper`.
tl::expected<ManagedCodexStatus, ManagedCodexError> status_of_installed_files(
    const CodexManagedPaths& paths, const std::string& expected_wrapper) {
  using Kind = ManagedCodexStatus::Kind;
  // The first mismatch decides the status: conflict, then requirements entry, then wrapper, then
  // program. A policy conflict therefore hides a changed wrapper.
  auto text = entry_text(paths);
  if (!text) return tl::unexpected(text.error());
  auto document = read_requirements(paths.requirements);
  if (!document) return tl::unexpected(document.error());
  if (auto clear = reject_conflict(document->root(), *text); !clear) {
    // Here a conflict is a finding about the machine, not an error; install returns the same
    // message as a failure.
    return ManagedCodexStatus{Kind::Conflict, clear.error().message};
  }
  if (!requirements_are_installed(document->root(), *text)) {
    return ManagedCodexStatus{Kind::Drifted, kRequirementsChanged};
  }
  auto wrapper = read_optional(paths.hook_executable);
  if (!wrapper) return tl::unexpected(wrapper.error());
  // The comparison is between an optional and a string, so a missing wrapper is unequal and also
  // gives Drifted.
  if (*wrapper != expected_wrapper) return ManagedCodexStatus{Kind::Drifted, kWrapperChanged};
  // Codex runs the wrapper, and the wrapper this program: without it every hook call
  // fails and Codex goes ahead with the action.
  if (program_problem(paths)) return ManagedCodexStatus{Kind::ProgramMissing, std::string(kProgramMissing)};
  return ManagedCodexStatus{Kind::Installed, {}};
}

ManagedCodexOutcome outcome(const CodexManagedPaths& paths, ManagedCodexAction action) {
  return ManagedCodexOutcome{paths.requirements, paths.hook_executable, action};
}

}  // namespace

CodexManagedPaths CodexManagedPaths::system() {
  // Only four members are initialised; hook_program keeps its default, kPackagedExecutable.
  return CodexManagedPaths{
      "/etc/codex/requirements.toml",
      "/usr/libexec/ostrel/codex-hooks",
      "/usr/libexec/ostrel/codex-hooks/ostrel-codex-hook",
      "/var/lib/ostrel/codex-managed-hook.json",
  };
}

CodexManagedPaths CodexManagedPaths::under(const std::filesystem::path& root) {
  CodexManagedPaths paths = system();
  if (root.empty()) return paths;
  // The leading slash has to go, because joining with an absolute path would discard the root.
  // With root /tmp/r, /etc/codex/requirements.toml becomes /tmp/r/etc/codex/requirements.toml.
  for (auto* path : {&paths.requirements, &paths.managed_dir, &paths.hook_executable,
                     &paths.receipt, &paths.hook_program}) {
    *path = root / path->relative_path();
  }
  return paths;
}

std::string hook_wrapper_text() {
  // With exec the program takes the shell's place, so its exit status and streams go straight to
  // Codex. Changing this text makes install refuse over an existing older wrapper, whereas
  // uninstall and a status with a readable receipt compare against the recorded contents and still
  // recognise it.
  return "#!/bin/sh\nexec " + std::string(kPackagedExecutable) + " hook codex\n";
}

std::optional<std::string> program_problem(const CodexManagedPaths& paths) {
  // Followed through links, as the wrapper's exec follows them.
  struct stat info {};
  if (::stat(paths.hook_program.c_str(), &info) != 0) {
    // ENOENT also covers a link whose target is gone, and ENOTDIR a path that runs through a plain
    // file; other errors, such as a directory that may not be searched, are reported with the
    // system's text.
    if (errno == ENOENT || errno == ENOTDIR) return "is missing";
    return "cannot be inspected: " + last_os_error_text();
  }
  if (!S_ISREG(info.st_mode)) return "is not a regular file";
  // One execute bit of the three is enough: 0755 & 0111 is 0111 and passes, 0644 & 0111 is 0 and
  // does not.
  if ((info.st_mode & 0111) == 0) return "is not executable";
  // Root's Codex runs it too: nobody else may decide what it is.
  if (info.st_uid != 0 || (info.st_mode & 0022) != 0) {
    // Mode 0775 lands here, as 0775 & 0022 is 0020; 0755 gives 0 and, when owned by root, passes.
    return "is not root's or may be changed by group or others";
  }
  return std::nullopt;
}

std::string debug_text(const ManagedCodexStatus& status) {
  // This starting value serves the Conflict case, which only breaks out of the switch.
  const char* name = "Conflict(";
  switch (status.kind) {
    case ManagedCodexStatus::Kind::Absent:
      return "Absent";
    case ManagedCodexStatus::Kind::Installed:
      return "Installed";
    case ManagedCodexStatus::Kind::Drifted:
      name = "Drifted(";
      break;
    case ManagedCodexStatus::Kind::ProgramMissing:
      name = "ProgramMissing(";
      break;
    case ManagedCodexStatus::Kind::Conflict:
      break;
  }
  return name + text::debug_literal(status.reason) + ")";
}

std::string_view debug_text(ManagedCodexAction action) {
  switch (action) {
    case ManagedCodexAction::Installed:
      return "Installed";
    case ManagedCodexAction::AlreadyInstalled:
      return "AlreadyInstalled";
    case ManagedCodexAction::WouldInstall:
      return "WouldInstall";
    case ManagedCodexAction::Removed:
      return "Removed";
    case ManagedCodexAction::AlreadyAbsent:
      return "AlreadyAbsent";
    case ManagedCodexAction::PreservedModified:
      return "PreservedModified";
    case ManagedCodexAction::WouldRemove:
      return "WouldRemove";
  }
  // Not reached for a named enumerator; it gives the function a return value on every path.
  return "Installed";
}

tl::expected<void, ManagedCodexError> validate_paths(const CodexManagedPaths& paths) {
  // The array order fixes which path is named when several are relative. hook_program is not among
  // those checked.
  const std::pair<const std::filesystem::path*, const char*> checks[] = {
      {&paths.requirements, "requirements"},
      {&paths.managed_dir, "managed hook directory"},
      {&paths.hook_executable, "managed hook executable"},
      {&paths.receipt, "managed hook receipt"},
  };
  for (const auto& [path, label] : checks) {
    if (!path->is_absolute()) return failure(std::string(label) + " path must be absolute");
  }
  // With /a/b as the directory, /a/b/hook is accepted and /a/b/c/hook is not: the entry records
  // the directory and the command separately, and they must agree.
  if (!same_path(paths.hook_executable.parent_path(), paths.managed_dir)) {
    return failure("managed hook executable must be directly inside managed hook directory");
  }
  return {};
}

tl::expected<ManagedCodexStatus, ManagedCodexError> managed_codex_status(
    const CodexManagedPaths& paths) {
  using Kind = ManagedCodexStatus::Kind;
  if (auto valid = validate_paths(paths); !valid) return tl::unexpected(valid.error());
  // The receipt is root's alone; anyone else still sees what Codex itself reads, the
  // world-readable requirements file and wrapper, which must then hold what this build
  // writes.
  if (::faccessat(AT_FDCWD, paths.receipt.c_str(), R_OK, AT_EACCESS) != 0 && errno == EACCES) {
    // Only EACCES leads here. A receipt that does not exist gives ENOENT instead and falls through
    // to the read below, which answers Absent. AT_EACCESS tests the effective user, the one a
    // later open is judged by.
    return status_of_installed_files(paths, hook_wrapper_text());
  }
  auto receipt = read_optional_receipt(paths.receipt);
  if (!receipt) return tl::unexpected(receipt.error());
  if (!*receipt) return ManagedCodexStatus{Kind::Absent, {}};
  // A reference into the receipt, which must stay alive until the last use below.
  const std::string& recorded = (*receipt)->hook_contents;
  // The receipt is matched against its own contents, so that only its paths can differ; the
  // wrapper on disk is compared afterwards.
  if (!receipt_matches(**receipt, paths, recorded)) {
    return ManagedCodexStatus{Kind::Drifted, kReceiptPathsDiffer};
  }
  return status_of_installed_files(paths, recorded);
}

tl::expected<ManagedCodexOutcome, ManagedCodexError> install_managed_codex_hook(
    const CodexManagedPaths& paths, bool dry_run) {
  return install_managed_codex_hook(paths, dry_run, fs::real_file_system());
}

tl::expected<ManagedCodexOutcome, ManagedCodexError> install_managed_codex_hook(
    const CodexManagedPaths& paths, bool dry_run, fs::FileSystem& files) {
  // Everything down to the dry-run return only reads or edits in memory, so each refusal before
  // that point leaves the disk as it was.
  if (auto valid = validate_paths(paths); !valid) return tl::unexpected(valid.error());
  auto text = entry_text(paths);
  if (!text) return tl::unexpected(text.error());
  auto document = read_requirements(paths.requirements);
  if (!document) return tl::unexpected(document.error());
  if (auto clear = reject_conflict(document->root(), *text); !clear) {
    return tl::unexpected(clear.error());
  }
  // A wrapper whose program is absent fails every Codex hook call, and Codex then runs
  // the action unguarded: refused rather than reported installed (a source build has no
  // packaged program).
  if (auto problem = program_problem(paths)) {
    return failure("refusing to install the managed Codex hook: the program it runs, `" +
                   display_path(paths.hook_program) + "`, " + *problem +
                   "; it comes with the packaged install of Ostrel (a source build does not "
                   "install it)");
  }

  const std::string wrapper_text = hook_wrapper_text();
  auto wrapper = read_optional(paths.hook_executable);
  if (!wrapper) return tl::unexpected(wrapper.error());
  auto receipt = read_optional_receipt(paths.receipt);
  if (!receipt) return tl::unexpected(receipt.error());
  // Judged on the document as read, before add_managed_configuration changes it.
  const bool installed = requirements_are_installed(document->root(), *text);
  if (*wrapper == wrapper_text && installed && *receipt &&
      receipt_matches(**receipt, paths, wrapper_text)) {
    return outcome(paths, ManagedCodexAction::AlreadyInstalled);
  }
  // One leftover piece is enough to refuse, for example a wrapper without a receipt. Past this
  // line there is no receipt, no wrapper and no installed entry, so undoing the writes below
  // cannot destroy an earlier installation.
  if (*receipt || installed || *wrapper) return failure(kPartialState);

  // Has to be read before the document is edited, since the edit itself adds features.hooks and
  // the receipt would then always say the key was already there.
  const toml::table* features = standard_table(document->root().get("features"));
  ManagedCodexReceipt record;
  record.requirements = paths.requirements;
  record.managed_dir = paths.managed_dir;
  record.hook_executable = paths.hook_executable;
  // With `[features]` and `hooks = true` already present this is false, and uninstall leaves the
  // key; with no such key it is true, and uninstall takes it out again.
  record.features_hooks_added = !(features && features->contains("hooks"));
  record.hook_table_added = !document->root().contains("hooks");
  record.pre_tool_use_added = true;
  record.hook_contents = wrapper_text;

  // A copy taken before the edit; it is what gets written back if the receipt cannot be stored.
  const std::string previous_text = document->text();
  if (auto added = add_managed_configuration(*document, paths.requirements, *text); !added) {
    return tl::unexpected(added.error());
  }
  // Placed after the edit, so a dry run also reports a document that the editor refuses to change.
  if (dry_run) return outcome(paths, ManagedCodexAction::WouldInstall);

  // The wrapper is written before the requirements, so that Codex is never pointed at a script
  // that does not exist yet.
  if (auto written =
          write_new_regular_file(files, paths.hook_executable, wrapper_text, kWrapperMode);
      !written) {
    return tl::unexpected(written.error());
  }
  if (auto replaced = write_atomic(files, paths.requirements, document->text()); !replaced) {
    (void)files.remove(paths.hook_executable);
    // The write error is what the caller gets; the result of removing the wrapper is ignored so
    // that it cannot mask the cause.
    return tl::unexpected(replaced.error());
  }
  // Written last, so a receipt appears only once the files it describes are in place.
  if (auto recorded = write_receipt(files, paths.receipt, record); !recorded) {
    // Put the requirements back as they were (a file that did not exist is left empty,
    // which reads the same) and take the wrapper away again.
    (void)write_atomic(files, paths.requirements, previous_text);
    (void)files.remove(paths.hook_executable);
    return tl::unexpected(recorded.error());
  }
  return outcome(paths, ManagedCodexAction::Installed);
}

tl::expected<ManagedCodexOutcome, ManagedCodexError> uninstall_managed_codex_hook(
    const CodexManagedPaths& paths, bool dry_run) {
  return uninstall_managed_codex_hook(paths, dry_run, fs::real_file_system());
}

tl::expected<ManagedCodexOutcome, ManagedCodexError> uninstall_managed_codex_hook(
    const CodexManagedPaths& paths, bool dry_run, fs::FileSystem& files) {
  if (auto valid = validate_paths(paths); !valid) return tl::unexpected(valid.error());
  auto receipt = read_optional_receipt(paths.receipt);
  if (!receipt) return tl::unexpected(receipt.error());
  // The receipt alone decides whether there is anything to remove: without it the requirements and
  // wrapper are not even read.
  if (!*receipt) return outcome(paths, ManagedCodexAction::AlreadyAbsent);
  if (!receipt_matches(**receipt, paths, (*receipt)->hook_contents)) {
    return failure("managed-hook receipt does not match the requested system paths");
  }
  auto text = entry_text(paths);
  if (!text) return tl::unexpected(text.error());
  auto document = read_requirements(paths.requirements);
  if (!document) return tl::unexpected(document.error());
  auto wrapper = read_optional(paths.hook_executable);
  if (!wrapper) return tl::unexpected(wrapper.error());

  // A wrapper changed by hand is kept, and so is everything else; a missing one is not
  // a change that needs keeping.
  if (*wrapper && **wrapper != (*receipt)->hook_contents) {
    return outcome(paths, ManagedCodexAction::PreservedModified);
  }
  // Changes only the in-memory document. The receipt's flag tells it whether features.hooks was
  // added by the install and has to go too.
  auto found = remove_managed_configuration(*document, paths.requirements, *text,
                                            (*receipt)->features_hooks_added);
  if (!found) return tl::unexpected(found.error());
  if (!*found) return outcome(paths, ManagedCodexAction::PreservedModified);
  // Comes after the removal was tried in memory, so WouldRemove means the entry was found and
  // could be taken out.
  if (dry_run) return outcome(paths, ManagedCodexAction::WouldRemove);

  // The reverse of install: the entry goes before the wrapper, so Codex is not left naming a
  // script that has already been deleted.
  if (auto replaced = write_atomic(files, paths.requirements, document->text()); !replaced) {
    return tl::unexpected(replaced.error());
  }
  if (*wrapper) {
    // The install wrote a regular file here, so a link at this path is something else and is
    // refused instead of removed.
    if (auto refused = reject_symlink(paths.hook_executable, "managed hook executable"); !refused) {
      return tl::unexpected(refused.error());
    }
    if (auto removed = files.remove(paths.hook_executable); !removed) {
      return failure("failed to remove managed hook executable: " +
                     os_error_text(removed.error().code));
    }
  }
  // Removed last, so that the record of the installation outlives the files it describes.
  if (auto removed = files.remove(paths.receipt); !removed) {
    return failure("failed to remove managed-hook receipt: " + os_error_text(removed.error().code));
  }
  return outcome(paths, ManagedCodexAction::Removed);
}

}  // namespace ostrel::codex_managed
