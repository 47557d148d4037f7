/*
 * Installs, inspects and removes a managed Codex hook under a temporary root, and checks the files
 * left after each step. An install consists of an entry in `requirements.toml`, a wrapper script
 * and a receipt; the receipt decides whether the hook counts as installed and tells removal what
 * was added. The fixture's helpers wrap the three operations, and the tests then disturb one part
 * at a time: foreign policies, later edits, links, special files, failing writes. The rule behind
 * them is that a refused or failed install leaves no trace that counts, and that content of others
 * stays as it was.
 */
#include "integrations/codex_managed.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <iterator>
#include <optional>

#include <gtest/gtest.h>

#include "integrations/codex_managed_files.hpp"
#include "support/packaged_program.hpp"
#include "support/hooked_file_system.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::codex_managed {

// Readable failures: statuses print in their debug form.
void PrintTo(const ManagedCodexStatus& status, std::ostream* out) { *out << debug_text(status); }

namespace {

namespace fsys = std::filesystem;
using ostrel::testing::read_file;
using ostrel::testing::HookedFileSystem;
using ostrel::testing::TempDir;
using Kind = ManagedCodexStatus::Kind;
using Action = ManagedCodexAction;

// The messages are spelled out here, so a change of wording in the installer fails the tests. The
// first four speak of policies that belong to someone else, `kPartialState` of Ostrel's own pieces
// that no longer fit together.
constexpr const char* kConflictPolicyOnly =
    "existing allow_managed_hooks_only policy is incompatible with Ostrel; refusing to overwrite "
    "it";
constexpr const char* kConflictDisabled =
    "existing requirements disable hooks; refusing to weaken or overwrite that policy";
constexpr const char* kConflictDirectory =
    "existing managed hook directory is not owned by Ostrel; refusing to overwrite it";
constexpr const char* kConflictPreToolUse =
    "existing managed PreToolUse policy is incompatible; refusing to overwrite it";
constexpr const char* kPartialState =
    "existing Ostrel managed-hook state is incomplete or modified; refuse to overwrite it";

// Golden files hold `@ROOT@` where the temporary root belongs, since that path differs on each
// run.
std::string golden(const std::string& name, const fsys::path& root) {
  std::string text =
      read_file(fsys::path(OSTREL_SOURCE_DIR) / "tests/integrations/golden/codex_managed" / name);
  // Searches from the start after each replacement, so it ends only because the root's path does
  // not itself contain the marker. The 6 is the length of `@ROOT@`.
  for (std::size_t at; (at = text.find("@ROOT@")) != std::string::npos;) {
    text.replace(at, 6, root.native());
  }
  return text;
}

template <class T>
std::string error_of(const tl::expected<T, ManagedCodexError>& result) {
  return result ? std::string("<succeeded>") : result.error().message;
}

// Uses `lstat`, so a dangling link counts as present. `exists` would follow the link and report
// nothing there, hiding a leftover.
bool present(const fsys::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

mode_t mode_of(const fsys::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  // The mask keeps the permission bits with setuid, setgid and sticky, and drops the file type, so
  // the result compares directly with values such as 0644.
  return info.st_mode & 07777;
}

class CodexManagedTest : public ::testing::Test {
 protected:
  // Declared before `paths`, as is `package`: members are built in order of declaration, and the
  // initialiser of `paths` uses both.
  TempDir root;
  TempDir package;  // where the program the wrapper runs stands, apart from the root
  // Filled by position: requirements file, managed directory, wrapper, receipt, program. The
  // wrapper must stand directly inside the managed directory, or path validation refuses the whole
  // set.
  CodexManagedPaths paths{
      root / "etc/codex/requirements.toml",
      root / "usr/libexec/ostrel/codex-hooks",
      root / "usr/libexec/ostrel/codex-hooks/ostrel-codex-hook",
      root / "var/lib/ostrel/codex-managed-hook.json",
      testing::install_packaged_program(package.path()),
  };

  void write_requirements(const std::string& text) const {
    root.write("etc/codex/requirements.toml", text);
  }
  std::string requirements() const { return read_file(paths.requirements); }

  ManagedCodexStatus status() const {
    // A failed read is reported here and then replaced by a default status, so the caller's
    // comparison still has a value to work with.
    auto status = managed_codex_status(paths);
    EXPECT_TRUE(status) << status.error().message;
    return status ? *status : ManagedCodexStatus{};
  }
  Action install(bool dry_run = false) const {
    auto done = install_managed_codex_hook(paths, dry_run);
    EXPECT_TRUE(done) << done.error().message;
    // On failure it returns an action that belongs to removal, so a test comparing with an install
    // action fails too. `uninstall` does the same the other way round.
    return done ? done->action : Action::WouldRemove;
  }
  Action uninstall(bool dry_run = false) const {
    auto done = uninstall_managed_codex_hook(paths, dry_run);
    EXPECT_TRUE(done) << done.error().message;
    return done ? done->action : Action::WouldInstall;
  }
  std::string install_error() const {
    auto done = install_managed_codex_hook(paths, false);
    EXPECT_FALSE(done);
    // An unexpected success gives an empty text, which matches none of the refusal messages.
    return done ? std::string() : done.error().message;
  }
  // Replaces `from` by `to` in the requirements file (the edit a person makes by hand).
  void edit_requirements(const std::string& from, const std::string& to) const {
    std::string text = requirements();
    // Only the first match is replaced. The assertion leaves just this helper, not the calling
    // test, but it marks the test as failed, so an edit that finds nothing cannot pass unseen.
    const auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    write_requirements(text);
  }
};

// Walks the full cycle on an empty root: install, repeat, dry run, remove, repeat, install again.
TEST_F(CodexManagedTest, FreshInstallWritesTheGoldenFilesAndUninstallTakesBackItsEntries) {
  // Called directly and not through the helper, because the paths in the result are checked as
  // well.
  const auto installed = install_managed_codex_hook(paths, false);
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_EQ(installed->action, Action::Installed);
  EXPECT_EQ(installed->requirements_path, paths.requirements);
  EXPECT_EQ(installed->hook_executable_path, paths.hook_executable);

  EXPECT_EQ(requirements(), golden("fresh_install.toml", root.path()));
  EXPECT_EQ(read_file(paths.receipt), golden("fresh_install_receipt.json", root.path()));
  // The wrapper names the program by its fixed system path, even though this test's program stands
  // in a temporary package. The program path in `paths` is what gets checked; it is not written
  // into the script.
  EXPECT_EQ(read_file(paths.hook_executable),
            "#!/bin/sh\nexec /usr/libexec/ostrel/ostrel hook codex\n");
  EXPECT_FALSE(present(root / "etc/codex/requirements.ostrel.tmp"));
  EXPECT_EQ(status(), (ManagedCodexStatus{Kind::Installed, {}}));
  // A second install finds everything in place and reports that. The dry run must give the same
  // answer, since there is nothing it would do.
  EXPECT_EQ(install(), Action::AlreadyInstalled);
  EXPECT_EQ(install(/*dry_run=*/true), Action::AlreadyInstalled);
  EXPECT_EQ(uninstall(/*dry_run=*/true), Action::WouldRemove);
  // The dry run has just said `WouldRemove`; the receipt shows that it did not act on it.
  EXPECT_TRUE(present(paths.receipt));

  EXPECT_EQ(uninstall(), Action::Removed);
  // What remains is compared with a golden file because removal takes back entries and does not
  // delete the requirements file.
  EXPECT_EQ(requirements(), golden("after_uninstall.toml", root.path()));
  EXPECT_FALSE(present(paths.hook_executable));
  EXPECT_FALSE(present(paths.receipt));
  EXPECT_EQ(status(), (ManagedCodexStatus{Kind::Absent, {}}));
  EXPECT_EQ(uninstall(), Action::AlreadyAbsent);
  // The clean state installs again.
  EXPECT_EQ(install(), Action::Installed);
}

TEST_F(CodexManagedTest, ForeignContentKeepsEveryByteOutsideTheEdit) {
  // A site's own file with content of its own. Comparing the whole text afterwards shows that
  // comments, spacing and order outside the edit survive, which parsing and rewriting the file
  // would tend to lose.
  const std::string site = golden("site_requirements.toml", root.path());
  write_requirements(site);
  EXPECT_EQ(install(), Action::Installed);
  EXPECT_EQ(requirements(), golden("site_requirements_installed.toml", root.path()));
  const std::string receipt = read_file(paths.receipt);
  // The receipt notes which parts the install had to add. Here the hooks flag was missing and the
  // hook table already existed, so removal takes out the flag and leaves the table.
  EXPECT_NE(receipt.find("\"features_hooks_added\": true"), std::string::npos);
  EXPECT_NE(receipt.find("\"hook_table_added\": false"), std::string::npos);
  EXPECT_EQ(status(), (ManagedCodexStatus{Kind::Installed, {}}));
  EXPECT_EQ(uninstall(), Action::Removed);
  EXPECT_EQ(requirements(), site);
}

// The counterpart to the test above: the flag was there before the install, so it is recorded as
// not added and outlives the removal. The emptied `[hooks]` table stays behind.
TEST_F(CodexManagedTest, ExistingHooksFlagIsNeitherRecordedAsAddedNorRemoved) {
  write_requirements("[features]\nhooks = true\n");
  EXPECT_EQ(install(), Action::Installed);
  EXPECT_NE(read_file(paths.receipt).find("\"features_hooks_added\": false"), std::string::npos);
  EXPECT_EQ(uninstall(), Action::Removed);
  EXPECT_EQ(requirements(), "[features]\nhooks = true\n\n[hooks]\n");
}

TEST_F(CodexManagedTest, InstallRefusesPoliciesItDoesNotOwn) {
  // The installer's entry without its `[[hooks.PreToolUse]]` header, which the cases put in front.
  // Alone it would be accepted as Ostrel's own, so the refusals below come from what stands next
  // to it.
  const std::string own_entry =
      "matcher = \"Bash|apply_patch|Edit|Write|Read|mcp__.*\"\n"
      "[[hooks.PreToolUse.hooks]]\ntype = \"command\"\ncommand = \"" +
      paths.hook_executable.native() +
      "\"\ntimeout = 60\nstatusMessage = \"Ostrel checks this tool action\"\n";
  // The first case breaks two rules at once, and the expected message shows that the managed-only
  // policy is judged before the disabled hooks. A plain `false` for that policy is refused too:
  // its presence is enough.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"allow_managed_hooks_only = false\n[features]\nhooks = false\n", kConflictPolicyOnly},
      {"[features]\nhooks = false\n", kConflictDisabled},
      {"features = { hooks = false }\n", kConflictDisabled},
      {"[hooks]\nmanaged_dir = \"/opt/other\"\n", kConflictDirectory},
      {"[[hooks.PreToolUse]]\nmatcher = \"Bash\"\n[[hooks.PreToolUse.hooks]]\ntype = \"command\"\n",
       kConflictPreToolUse},
      // An own entry next to a foreign one.
      {"[[hooks.PreToolUse]]\n" + own_entry + "[[hooks.PreToolUse]]\nmatcher = \"Read\"\n",
       kConflictPreToolUse},
      // Two handlers in one entry.
      {"[[hooks.PreToolUse]]\n" + own_entry + "[[hooks.PreToolUse.hooks]]\ntype = \"command\"\n",
       kConflictPreToolUse},
      // Other forms are judged too, never overwritten.
      {"[hooks]\nPreToolUse = [{ matcher = \"Bash\", hooks = [] }]\n", kConflictPreToolUse},
      {"[hooks]\nPreToolUse = \"Bash\"\n", kConflictPreToolUse},
      {"[hooks.PreToolUse]\nmatcher = \"Bash\"\n", kConflictPreToolUse},
      {"features = { web_search = true }\n", "existing `features` is not a table"},
      {"hooks = 3\n", "existing `hooks` is not a table"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    write_requirements(text);
    EXPECT_EQ(install_error(), message);
    // The dry run has to reach the same refusal; a preview that promised an install the real run
    // refuses would mislead.
    auto dry = install_managed_codex_hook(paths, true);
    ASSERT_FALSE(dry);
    EXPECT_EQ(dry.error().message, message);
    // A refusal must come before the first write: the text is unchanged, and neither wrapper nor
    // receipt exists.
    EXPECT_EQ(requirements(), text);
    EXPECT_FALSE(present(paths.hook_executable));
    EXPECT_FALSE(present(paths.receipt));
  }
}

// An entry that is exactly Ostrel's own is no conflict, even when doubled or written inline. The
// install folds such entries into one, so the hook does not run twice for an action.
TEST_F(CodexManagedTest, OwnEntriesWithoutTheRestAreReplacedByExactlyOne) {
  const std::string entry_inline =
      "{ matcher = \"Bash|apply_patch|Edit|Write|Read|mcp__.*\", hooks = [{ type = \"command\", "
      "command = \"" +
      paths.hook_executable.native() +
      "\", timeout = 60, statusMessage = \"Ostrel checks this tool action\" }] }";
  const std::string entry_blocks =
      "[[hooks.PreToolUse]]\nmatcher = \"Bash|apply_patch|Edit|Write|Read|mcp__.*\"\n"
      "[[hooks.PreToolUse.hooks]]\ntype = \"command\"\ncommand = \"" +
      paths.hook_executable.native() +
      "\"\ntimeout = 60\nstatusMessage = \"Ostrel checks this tool action\"\n";
  // Three starting points: the entry twice as blocks, twice in an inline array, and an empty
  // inline array.
  const std::vector<std::string> cases = {
      // "features" lacks "hooks", so the requirements do not count as installed.
      entry_blocks + entry_blocks,
      "[hooks]\nPreToolUse = [" + entry_inline + ", " + entry_inline + "]\n",
      "[hooks]\nPreToolUse = []\n",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    // Each case gets its own directory with a flatter layout than the fixture's, which also shows
    // that the installer follows the paths it is given.
    TempDir fresh;
    CodexManagedPaths here{fresh / "etc/codex/requirements.toml", fresh / "hooks",
                           fresh / "hooks/ostrel-codex-hook", fresh / "receipt.json",
                           testing::install_packaged_program(fresh.path())};
    // The entries must name this install's executable.
    std::string own = text;
    // Swaps the fixture's wrapper path for this case's. Without it the entries would name another
    // executable and count as foreign. The loop ends because the new path does not contain the old
    // one.
    for (std::size_t at; (at = own.find(paths.hook_executable.native())) != std::string::npos;) {
      own.replace(at, paths.hook_executable.native().size(), here.hook_executable.native());
    }
    fresh.write("etc/codex/requirements.toml", own);
    auto done = install_managed_codex_hook(here, false);
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(done->action, Action::Installed);
    const std::string result = read_file(here.requirements);
    std::size_t entries = 0;
    // Stepping one character past each hit moves the search on. The closing brackets are part of
    // the pattern, so `[[hooks.PreToolUse.hooks]]` is not counted.
    for (std::size_t at = 0; (at = result.find("[[hooks.PreToolUse]]", at)) != std::string::npos;
         ++at)
      ++entries;
    EXPECT_EQ(entries, 1u) << result;
    // The inline array must be gone, not merely joined by a block: TOML does not allow the same
    // key to be defined both ways.
    EXPECT_EQ(result.find("PreToolUse ="), std::string::npos) << result;
    EXPECT_EQ(managed_codex_status(here), (ManagedCodexStatus{Kind::Installed, {}}));
  }
}

TEST_F(CodexManagedTest, ChangesAfterInstallAreReportedAndPreserved) {
  struct Case {
    const char* name;
    // Makes one change by hand after a good install.
    std::function<void()> change;
    // The status's two fields apart: a ManagedCodexStatus nested in the table makes
    // g++ 12 at -O3 warn (wrongly) that its reason may be destroyed uninitialised.
    Kind status_kind;
    std::string status_reason;
    std::string install_error;  // empty: install succeeds
    // What a real removal must report; the expected dry-run answer is derived from it.
    Action uninstall;
  };
  // A changed handler no longer looks like Ostrel's entry, so it is a conflict. A missing flag or
  // directory key, or a changed wrapper, leaves the entry recognisable and counts as drift.
  // Removal keeps everything if a part was modified, but a deleted wrapper is different: no edit
  // of anyone's would be lost, so the rest is taken away.
  const std::vector<Case> cases = {
      {"timeout changed",
       [&] { edit_requirements("timeout = 60", "timeout = 30"); },
       Kind::Conflict, kConflictPreToolUse,
       kConflictPreToolUse,
       Action::PreservedModified},
      {"status message changed",
       [&] { edit_requirements("Ostrel checks this tool action", "Checks"); },
       Kind::Conflict, kConflictPreToolUse,
       kConflictPreToolUse,
       Action::PreservedModified},
      {"managed_dir deleted",
       [&] { edit_requirements("managed_dir = \"" + paths.managed_dir.native() + "\"\n", ""); },
       Kind::Drifted, "requirements entry is missing or changed",
       kPartialState,
       Action::PreservedModified},
      {"features.hooks deleted",
       [&] { edit_requirements("hooks = true\n", ""); },
       Kind::Drifted, "requirements entry is missing or changed",
       kPartialState,
       Action::PreservedModified},
      {"wrapper edited",
       [&] { root.write("usr/libexec/ostrel/codex-hooks/ostrel-codex-hook", "#!/bin/sh\n"); },
       Kind::Drifted, "root-owned hook executable is missing or changed",
       kPartialState,
       Action::PreservedModified},
      {"wrapper deleted",
       [&] { fsys::remove(paths.hook_executable); },
       Kind::Drifted, "root-owned hook executable is missing or changed",
       kPartialState,
       Action::Removed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share the fixture's root, since the changes refer to its paths, so the root is
    // emptied before each install. The program stands in the separate package directory and
    // survives this.
    fsys::remove_all(root.path() / "etc");
    fsys::remove_all(root.path() / "usr");
    fsys::remove_all(root.path() / "var");
    ASSERT_EQ(install(), Action::Installed);
    c.change();
    // Taken after the change, because the file with the person's edit is what removal must
    // preserve.
    const std::string changed = requirements();
    EXPECT_EQ(status(), (ManagedCodexStatus{c.status_kind, c.status_reason}));
    EXPECT_EQ(install_error(), c.install_error);
    // A dry run says `WouldRemove` where the real run says `Removed`; `PreservedModified` is the
    // same in both, as nothing is touched either way.
    EXPECT_EQ(uninstall(/*dry_run=*/true),
              c.uninstall == Action::Removed ? Action::WouldRemove : c.uninstall);
    EXPECT_EQ(uninstall(), c.uninstall);
    if (c.uninstall == Action::PreservedModified) {
      EXPECT_EQ(requirements(), changed);
      // The receipt stays along with the edited files. Without it the status would be `Absent`,
      // and the leftovers would no longer be tied to an install.
      EXPECT_TRUE(present(paths.receipt));
    } else {
      EXPECT_EQ(requirements(), golden("after_uninstall.toml", root.path()));
      EXPECT_FALSE(present(paths.receipt));
    }
  }
}

// The receipt steers what removal deletes, so unknown, repeated, missing or mistyped fields make
// it unusable and stop all three operations.
TEST_F(CodexManagedTest, ReceiptIsReadStrictly) {
  ASSERT_EQ(install(), Action::Installed);
  const std::string receipt = read_file(paths.receipt);
  const std::string invalid = "invalid managed-hook receipt `" + paths.receipt.native() + "`: ";
  // Cutting the last character takes off the closing brace, so one more field can be added. This
  // relies on the receipt ending in that brace with no newline after it.
  const std::vector<std::pair<std::string, std::string>> unreadable = {
      {receipt.substr(0, receipt.size() - 1) + ",\n  \"extra\": 1\n}", "unknown field `extra`"},
      {receipt.substr(0, receipt.size() - 1) + ",\n  \"version\": 1\n}",
       "duplicate field `version`"},
      {"{\"version\": 1}", "missing field `requirements`"},
      {"[]", "invalid type"},
  };
  for (const auto& [text, fault] : unreadable) {
    SCOPED_TRACE(text);
    fsys::remove(paths.receipt);
    root.write("var/lib/ostrel/codex-managed-hook.json", text);
    // Status, install and removal must all fail, and with the same message, since each of them
    // reads the receipt.
    for (const auto& result :
         {error_of(managed_codex_status(paths)), error_of(install_managed_codex_hook(paths, false)),
          error_of(uninstall_managed_codex_hook(paths, false))}) {
      // Only the beginning is compared; the parser may add the position of the fault after it.
      EXPECT_EQ(result.rfind(invalid + fault, 0), 0u) << result;
    }
  }

  // A receipt of another version reads, but does not match.
  std::string version2 = receipt;
  // The 12 is the length of `"version": 1`: nine characters for the quoted name, then colon, space
  // and digit.
  version2.replace(version2.find("\"version\": 1"), 12, "\"version\": 2");
  fsys::remove(paths.receipt);
  root.write("var/lib/ostrel/codex-managed-hook.json", version2);
  // A well-formed receipt of another version is drift and not an error, although the reason speaks
  // of paths. Removal goes further and refuses, because such a receipt cannot vouch for these
  // files.
  EXPECT_EQ(status(), (ManagedCodexStatus{Kind::Drifted, "receipt paths do not match"}));
  EXPECT_EQ(install_error(), kPartialState);
  auto removed = uninstall_managed_codex_hook(paths, false);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message,
            "managed-hook receipt does not match the requested system paths");

  // Paths compare by components, not by spelling.
  fsys::remove(paths.receipt);
  std::string respelled = receipt;
  // Only the first path in the receipt is respelled; the 11 is the length of `/etc/codex/`. The
  // doubled slash names the same file, so the status stays `Installed`.
  respelled.replace(respelled.find("/etc/codex/"), 11, "/etc//codex/");
  root.write("var/lib/ostrel/codex-managed-hook.json", respelled);
  EXPECT_EQ(status(), (ManagedCodexStatus{Kind::Installed, {}}));
}

// Removal acts only on the receipt's word. Entry and wrapper are still in place here, yet nothing
// is touched, since nothing proves who put them there.
TEST_F(CodexManagedTest, MissingReceiptMeansAbsentWhateverElseIsThere) {
  ASSERT_EQ(install(), Action::Installed);
  fsys::remove(paths.receipt);
  const std::string before = requirements();
  EXPECT_EQ(status(), (ManagedCodexStatus{Kind::Absent, {}}));
  EXPECT_EQ(uninstall(), Action::AlreadyAbsent);
  EXPECT_EQ(requirements(), before);
  EXPECT_TRUE(present(paths.hook_executable));
  // Install does notice the leftovers and refuses to build on them.
  EXPECT_EQ(install_error(), kPartialState);
}

TEST_F(CodexManagedTest, SymbolicLinksAreRefusedWithTheirLabels) {
  // Each path has its own label in the message, so the tests can tell which check spoke.
  const auto refusal = [](const char* label, const fsys::path& path) {
    return std::string("refusing symlinked ") + label + " `" + path.native() + "`";
  };
  // A directory outside the root, so a link that was followed would read or change a file beyond
  // the managed tree.
  TempDir elsewhere;
  const fsys::path target = elsewhere.write("target", "");

  fsys::create_directories(paths.requirements.parent_path());
  fsys::create_symlink(target, paths.requirements);
  EXPECT_EQ(install_error(), refusal("requirements.toml", paths.requirements));
  EXPECT_EQ(status(), (ManagedCodexStatus{Kind::Absent, {}}));  // nothing read without a receipt
  fsys::remove(paths.requirements);
  ASSERT_EQ(install(), Action::Installed);
  // The real file moves and a link to it takes its place. Its content is still right, so the
  // refusal can only be about the link itself.
  fsys::rename(paths.requirements, elsewhere / "moved.toml");
  fsys::create_symlink(elsewhere / "moved.toml", paths.requirements);
  EXPECT_EQ(error_of(managed_codex_status(paths)),
            refusal("requirements.toml", paths.requirements));
  EXPECT_EQ(error_of(uninstall_managed_codex_hook(paths, false)),
            refusal("requirements.toml", paths.requirements));
  // `remove` deletes the link and not its target, and the real file then goes back. Each part is
  // restored before the next is swapped, so one refusal cannot hide another.
  fsys::remove(paths.requirements);
  fsys::rename(elsewhere / "moved.toml", paths.requirements);

  fsys::rename(paths.receipt, elsewhere / "receipt.json");
  fsys::create_symlink(elsewhere / "receipt.json", paths.receipt);
  EXPECT_EQ(error_of(managed_codex_status(paths)), refusal("managed-hook receipt", paths.receipt));
  fsys::remove(paths.receipt);
  fsys::rename(elsewhere / "receipt.json", paths.receipt);

  fsys::rename(paths.hook_executable, elsewhere / "hook");
  fsys::create_symlink(elsewhere / "hook", paths.hook_executable);
  EXPECT_EQ(error_of(managed_codex_status(paths)),
            refusal("managed hook path", paths.hook_executable));
  EXPECT_EQ(error_of(uninstall_managed_codex_hook(paths, false)),
            refusal("managed hook path", paths.hook_executable));
  // The refused removal has not reached through the link: the moved wrapper still holds its full
  // text.
  EXPECT_EQ(read_file(elsewhere / "hook"), hook_wrapper_text());
}

// Root runs these on fixed system paths: a FIFO there used to hold the command for ever.
TEST_F(CodexManagedTest, SpecialFilesAreRefusedWithoutWaitingOnThem) {
  const auto refusal = [](const char* label, const fsys::path& path) {
    return std::string(label) + " `" + path.native() + "` is not a regular file";
  };
  fsys::create_directories(paths.requirements.parent_path());
  // Opening a FIFO for reading normally blocks until someone opens it for writing. Nobody does
  // here, so a missing type check would hang this test and not merely fail it.
  ASSERT_EQ(::mkfifo(paths.requirements.c_str(), 0600), 0);
  EXPECT_EQ(install_error(), refusal("requirements.toml", paths.requirements));
  fsys::remove(paths.requirements);
  // A directory gets the same message as a FIFO: the rule is "regular files only", not a list of
  // bad types.
  fsys::create_directory(paths.requirements);
  EXPECT_EQ(install_error(), refusal("requirements.toml", paths.requirements));
  fsys::remove(paths.requirements);

  fsys::create_directories(paths.receipt.parent_path());
  ASSERT_EQ(::mkfifo(paths.receipt.c_str(), 0600), 0);
  EXPECT_EQ(error_of(managed_codex_status(paths)), refusal("managed-hook receipt", paths.receipt));
  // Install reads the receipt as well, so it must stop at the FIFO and not wait on it.
  EXPECT_EQ(install_error(), refusal("managed-hook receipt", paths.receipt));
  fsys::remove(paths.receipt);

  ASSERT_EQ(install(), Action::Installed);
  fsys::remove(paths.hook_executable);
  // The executable bits are set on the FIFO, so it is the file type and not the mode that gives it
  // away.
  ASSERT_EQ(::mkfifo(paths.hook_executable.c_str(), 0700), 0);
  EXPECT_EQ(error_of(managed_codex_status(paths)),
            refusal("managed hook path", paths.hook_executable));
}

TEST_F(CodexManagedTest, SymbolicLinksOnTheWriteSideUndoTheWrapper) {
  TempDir elsewhere;
  // The temporary file's name is a link.
  fsys::create_directories(paths.requirements.parent_path());
  // The link dangles. If it were followed, writing the temporary file would create `tmp` in the
  // other directory, which the last check of this block rules out.
  fsys::create_symlink(elsewhere / "tmp", root / "etc/codex/requirements.ostrel.tmp");
  EXPECT_EQ(install_error(), "refusing symlinked requirements.toml temporary path `" +
                                 (root / "etc/codex/requirements.ostrel.tmp").native() + "`");
  // By the time the requirements are written the wrapper already exists, so the refusal has to
  // take it back. A wrapper left alone would make the next install report a partial state.
  EXPECT_FALSE(present(paths.hook_executable));
  EXPECT_FALSE(present(paths.requirements));
  EXPECT_FALSE(present(elsewhere / "tmp"));
  fsys::remove_all(root / "etc");

  // The requirements directory is a link.
  fsys::create_directories(root / "etc");
  // Here the file's name is harmless and its directory is the link, so checking only the last
  // component of the path would miss it.
  fsys::create_symlink(elsewhere.path(), root / "etc/codex");
  EXPECT_EQ(install_error(),
            "refusing symlinked requirements.toml parent `" + (root / "etc/codex").native() + "`");
  EXPECT_FALSE(present(paths.hook_executable));
  EXPECT_FALSE(present(elsewhere / "requirements.toml"));

  // The wrapper's directory is a link.
  fsys::remove(root / "etc/codex");
  // Clears what the earlier attempts may have left, so that the managed directory itself can be
  // made a link.
  fsys::remove_all(root / "usr");
  fsys::create_directories(root / "usr/libexec/ostrel");
  fsys::create_symlink(elsewhere.path(), paths.managed_dir);
  EXPECT_EQ(install_error(),
            "refusing symlinked managed path parent `" + paths.managed_dir.native() + "`");
}

TEST_F(CodexManagedTest, PathsAreValidatedFirst) {
  // Copies the fixture's valid paths and applies one change, so each case differs from a good set
  // only where it says so.
  const auto with = [&](auto change) {
    CodexManagedPaths changed = paths;
    change(changed);
    return changed;
  };
  // The first case has two relative paths and expects the message about the requirements, which
  // fixes the order of the checks.
  const std::vector<std::pair<CodexManagedPaths, std::string>> cases = {
      {with([](auto& p) {
         p.requirements = "etc/requirements.toml";
         p.receipt = "r.json";
       }),
       "requirements path must be absolute"},
      {with([](auto& p) { p.managed_dir = "hooks"; }),
       "managed hook directory path must be absolute"},
      {with([](auto& p) { p.hook_executable = "hooks/h"; }),
       "managed hook executable path must be absolute"},
      {with([](auto& p) { p.receipt = "r.json"; }), "managed hook receipt path must be absolute"},
      {with([&](auto& p) { p.hook_executable = root / "elsewhere/ostrel-codex-hook"; }),
       "managed hook executable must be directly inside managed hook directory"},
  };
  for (const auto& [bad, message] : cases) {
    SCOPED_TRACE(message);
    EXPECT_EQ(error_of(managed_codex_status(bad)), message);
    // Validation comes before anything else, so the dry run and the removal of something never
    // installed give the same message as the status.
    EXPECT_EQ(error_of(install_managed_codex_hook(bad, true)), message);
    EXPECT_EQ(error_of(uninstall_managed_codex_hook(bad, true)), message);
  }
  // A trailing slash on the managed directory is accepted. Compared as text, the wrapper's parent
  // would differ from it by that slash.
  EXPECT_TRUE(validate_paths(
      with([&](auto& p) { p.managed_dir = root / "usr/libexec/ostrel/codex-hooks/"; })));
}

TEST_F(CodexManagedTest, DryRunOnACleanSystemCreatesNothing) {
  EXPECT_EQ(install(/*dry_run=*/true), Action::WouldInstall);
  // This can ask for a completely empty root because the program lives in the other temporary
  // directory.
  EXPECT_TRUE(fsys::is_empty(root.path()));
  write_requirements("# site\n");
  EXPECT_EQ(install(/*dry_run=*/true), Action::WouldInstall);
  EXPECT_EQ(requirements(), "# site\n");
  // Exactly one entry, the site's file: no temporary file was left by the dry run.
  EXPECT_EQ(std::distance(fsys::directory_iterator(root.path() / "etc/codex"),
                          fsys::directory_iterator()),
            1);
  EXPECT_FALSE(present(root / "usr"));
  EXPECT_FALSE(present(root / "var"));
}

// A source build has no packaged program: a wrapper that execs a missing program fails
// every hook call and Codex runs the action, so install refuses, and status says so.
TEST_F(CodexManagedTest, TheProgramTheWrapperRunsMustBeRootsOwn) {
  // The message has three parts: this opening with the program's path, the reason from the case,
  // and the hint on where the program comes from.
  const std::string refusal = "refusing to install the managed Codex hook: the program it runs, `" +
                              paths.hook_program.native() + "`, ";
  const std::string packaged =
      "; it comes with the packaged install of Ostrel (a source build does not install it)";
  // Each change spoils a single property of the program. Mode 0775 adds write access for the
  // group, and 0644 takes the execute bits away. The change of owner needs the privilege to call
  // `chown`, so that case relies on running as root.
  const struct {
    const char* name;
    std::function<void()> change;
    std::string why;
  } cases[] = {
      {"missing", [&] { fsys::remove(paths.hook_program); }, "is missing"},
      {"another user's", [&] { ASSERT_EQ(::chown(paths.hook_program.c_str(), 1000, 1000), 0); },
       "is not root's or may be changed by group or others"},
      {"group-writable", [&] { ASSERT_EQ(::chmod(paths.hook_program.c_str(), 0775), 0); },
       "is not root's or may be changed by group or others"},
      {"not executable", [&] { ASSERT_EQ(::chmod(paths.hook_program.c_str(), 0644), 0); },
       "is not executable"},
      {"a directory",
       [&] {
         fsys::remove(paths.hook_program);
         fsys::create_directory(paths.hook_program);
       },
       "is not a regular file"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    test.change();
    // The dry run comes first and must refuse as well.
    for (const bool dry_run : {true, false}) {
      const auto done = install_managed_codex_hook(paths, dry_run);
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().message, refusal + test.why + packaged);
    }
    // The program is checked before the first directory is made, so a refusal leaves the root as
    // it was.
    EXPECT_FALSE(present(root / "etc"));
    EXPECT_FALSE(present(root / "usr"));
    // `remove_all` and not `remove`, so the step also works on the case that puts a directory
    // there. A good program is then put back for the next case.
    fsys::remove_all(paths.hook_program);
    testing::install_packaged_program(package.path());
  }

  EXPECT_EQ(install(), Action::Installed);
  EXPECT_EQ(status(), (ManagedCodexStatus{Kind::Installed, {}}));
  fsys::remove(paths.hook_program);
  // All installed files are still right, yet the status is not `Installed`: the wrapper would only
  // fail to start its program. The separate kind keeps this apart from drift in the files.
  EXPECT_EQ(status(), (ManagedCodexStatus{Kind::ProgramMissing, std::string(kProgramMissing)}));
  EXPECT_EQ(debug_text(status()),
            "ProgramMissing(\"installed, but its program is missing: Codex actions run unguarded\")");
  // Removal needs no program.
  EXPECT_EQ(uninstall(), Action::Removed);
}

TEST_F(CodexManagedTest, InvalidRequirementsAreReportedWithTheParserMessage) {
  // The key on the second line has no value, and the message must point to that line.
  write_requirements("[features]\nhooks = \n");
  const std::string message = install_error();
  EXPECT_EQ(message.rfind("invalid requirements.toml `" + paths.requirements.native() + "`: ", 0),
            0u)
      << message;
  EXPECT_NE(message.find("line 2"), std::string::npos) << message;
  // The byte 0xFF occurs nowhere in valid UTF-8. The text is refused on reading, before the TOML
  // parser sees it, so the message has another opening.
  write_requirements("a = \"\xff\"\n");
  EXPECT_EQ(install_error(), "failed to read requirements.toml `" + paths.requirements.native() +
                                 "`: stream did not contain valid UTF-8");
}

TEST_F(CodexManagedTest, FailedReceiptWriteBringsBackTheEarlierRequirements) {
  // The first text uses CRLF line ends, so the comparison also catches a restore that normalises
  // them. The second case starts without a file.
  const std::vector<std::optional<std::string>> earlier = {"# keep me\r\n[features]\r\nx = 1\r\n",
                                                           std::nullopt};
  for (const auto& before : earlier) {
    SCOPED_TRACE(before.value_or("(no file)"));
    fsys::remove_all(root.path() / "etc");
    if (before) write_requirements(*before);
    // The receipt is written last, so a failure there comes when wrapper and requirements are
    // already in place and both have to be undone.
    auto files = HookedFileSystem::failing_where([&](const fsys::path& path) { return path == paths.receipt; });
    auto done = install_managed_codex_hook(paths, false, files);
    EXPECT_EQ(error_of(done),
              "failed to write `" + paths.receipt.native() + "`: Input/output error (os error 5)");
    // A file that did not exist before is left empty, which reads the same.
    EXPECT_EQ(requirements(), before.value_or(""));
    EXPECT_FALSE(present(paths.hook_executable));
    EXPECT_FALSE(present(paths.receipt));
    EXPECT_FALSE(present(root / "etc/codex/requirements.ostrel.tmp"));
    EXPECT_EQ(status(), (ManagedCodexStatus{Kind::Absent, {}}));
  }
  // The empty requirements file and the directories left by the failed run do not stand in the way
  // of a later install.
  EXPECT_EQ(install(), Action::Installed);
}

// Lets the first change to the file system fail, then the second, and so on, until an install gets
// through without meeting the fault. No step needs to be named, so a step added later is covered
// as well.
TEST_F(CodexManagedTest, FailureAtAnyInstallStepLeavesTheOldStateOrTheNew) {
  const std::string site = "# site\n[features]\nweb_search = true\n";
  int failures = 0;
  for (int step = 1;; ++step) {
    SCOPED_TRACE("failing change " + std::to_string(step));
    // A new directory for each round; otherwise directories made in one round would lower the
    // number of changes in the next and shift the count.
    TempDir fresh;
    const CodexManagedPaths here{fresh / "etc/codex/requirements.toml",
                                 fresh / "usr/libexec/ostrel/codex-hooks",
                                 fresh / "usr/libexec/ostrel/codex-hooks/ostrel-codex-hook",
                                 fresh / "var/lib/ostrel/codex-managed-hook.json",
                                 testing::install_packaged_program(fresh.path())};
    fresh.write("etc/codex/requirements.toml", site);
    HookedFileSystem files = HookedFileSystem::failing_at(step);
    auto done = install_managed_codex_hook(here, false, files);
    if (done) {
      EXPECT_EQ(files.failures(), 0);  // a swallowed failure would show as success here
      EXPECT_EQ(managed_codex_status(here), (ManagedCodexStatus{Kind::Installed, {}}));
      // The fault was set beyond the last change, so there is no further step to try.
      break;
    }
    ++failures;
    EXPECT_NE(done.error().message.find("Input/output error (os error 5)"), std::string::npos)
        << done.error().message;
    EXPECT_EQ(managed_codex_status(here), (ManagedCodexStatus{Kind::Absent, {}}));
    // The site's text must be back whole, whether the fault struck before or after the file was
    // replaced.
    EXPECT_EQ(read_file(here.requirements), site);
    EXPECT_FALSE(present(here.hook_executable));
    EXPECT_FALSE(present(here.receipt));
    // Stops a loop that would otherwise run for ever if the install failed for a reason unrelated
    // to the step.
    ASSERT_LT(step, 50);
  }
  // Directories, wrapper, temporary file, rename, receipt: every one can fail.
  EXPECT_GE(failures, 8);
}

TEST_F(CodexManagedTest, ModesDoNotDependOnTheUmask) {
  // The two extremes: 0000 takes nothing away, while 0077 strips all rights of group and others. A
  // file asked for with 0644 would come out as 0600 under the second if the mode were not set
  // explicitly.
  for (const mode_t mask : {mode_t{0000}, mode_t{0077}}) {
    // `to_string` prints decimal, so the mask 0077 shows up as 63 in a failure.
    SCOPED_TRACE("umask " + std::to_string(mask));
    TempDir fresh;
    const CodexManagedPaths here{fresh / "etc/codex/requirements.toml",
                                 fresh / "usr/libexec/ostrel/codex-hooks",
                                 fresh / "usr/libexec/ostrel/codex-hooks/ostrel-codex-hook",
                                 fresh / "var/lib/ostrel/codex-managed-hook.json",
                                 testing::install_packaged_program(fresh.path())};
    // The umask belongs to the whole process. It is put back right after the call and before the
    // first assertion, which could leave the test early and pass the mask on to others.
    const mode_t previous = ::umask(mask);
    auto done = install_managed_codex_hook(here, false);
    ::umask(previous);
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(mode_of(here.requirements), 0644u);
    EXPECT_EQ(mode_of(here.hook_executable), 0755u);
    EXPECT_EQ(mode_of(here.receipt), 0600u);
    // Each directory created on the way is checked, not just the last. With 0077 one left to the
    // umask would be 0700, and ordinary users could not reach the wrapper inside.
    for (const char* dir : {"etc", "etc/codex", "usr", "usr/libexec", "usr/libexec/ostrel",
                            "usr/libexec/ostrel/codex-hooks", "var", "var/lib", "var/lib/ostrel"}) {
      EXPECT_EQ(mode_of(fresh / dir), 0755u) << dir;
    }
  }
}

TEST_F(CodexManagedTest, FileWritesRefuseWhatTheyMustNotTouch) {
  fs::FileSystem& files = fs::real_file_system();
  TempDir elsewhere;
  const fsys::path taken = root.write("taken", "keep");
  // New files are only ever created: an existing one is an error, and its content is checked to be
  // unchanged.
  EXPECT_EQ(error_of(write_new_regular_file(files, taken, "new", 0600)),
            "refusing to overwrite existing `" + taken.native() + "`");
  EXPECT_EQ(read_file(taken), "keep");
  // A dangling link is refused, not followed to create its target.
  fsys::create_symlink(elsewhere / "target", root / "link");
  EXPECT_EQ(error_of(write_new_regular_file(files, root / "link", "new", 0600)),
            "refusing symlinked managed path `" + (root / "link").native() + "`");
  EXPECT_FALSE(present(elsewhere / "target"));
  // The temporary file stands beside its target, so a path without a parent has no place for it.
  EXPECT_EQ(error_of(write_atomic(files, "/", "x")), "requirements.toml has no parent");

  // A temporary file left behind is replaced; the site's file keeps its owner and mode
  // (a 0640 root:adm file stays so), and the stale temporary file counts for nothing.
  write_requirements("old\n");
  // An owner and mode that differ from those of a new file, so the checks below can tell "kept"
  // from "set afresh".
  ASSERT_EQ(::chmod(paths.requirements.c_str(), 0640), 0);
  ASSERT_EQ(::chown(paths.requirements.c_str(), 0, 4), 0);
  root.write("etc/codex/requirements.ostrel.tmp", "stale");
  // The leftover gets mode 0666. If it were reused and renamed, the requirements file would end up
  // writable by everyone.
  ASSERT_EQ(::chmod((root / "etc/codex/requirements.ostrel.tmp").c_str(), 0666), 0);
  ASSERT_TRUE(write_atomic(files, paths.requirements, "new\n"));
  EXPECT_EQ(requirements(), "new\n");
  struct stat info {};
  ASSERT_EQ(::stat(paths.requirements.c_str(), &info), 0);
  // Neither the 0666 of the stale file nor the 0644 of a new one: the replacement takes over what
  // the old file had.
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(info.st_uid, 0u);
  EXPECT_EQ(info.st_gid, 4u);
  EXPECT_FALSE(present(root / "etc/codex/requirements.ostrel.tmp"));
  // A new file gets the managed mode.
  fsys::remove(paths.requirements);
  ASSERT_TRUE(write_atomic(files, paths.requirements, "new\n"));
  EXPECT_EQ(mode_of(paths.requirements), 0644u);

  // A failed rename takes its temporary file away again.
  fsys::remove(paths.requirements);
  // A directory with something in it stands at the target path, and a file cannot be renamed over
  // a directory. The write of the temporary file succeeds and only the last step fails.
  fsys::create_directories(paths.requirements / "sub");
  EXPECT_EQ(error_of(write_atomic(files, paths.requirements, "new\n"))
                .rfind("failed to replace requirements.toml: ", 0),
            0u);
  EXPECT_FALSE(present(root / "etc/codex/requirements.ostrel.tmp"));
}

// The status as another user reads it: a child process that gives up root first. Its
// answer comes back as the debug text, or "error: " and the message.
std::string status_as_user(const CodexManagedPaths& paths, uid_t user) {
  // The answer has to cross a process boundary, because a process that has given up root for good
  // cannot take it back for the remaining tests.
  int channel[2];
  if (::pipe(channel) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(channel[0]);
    // Sent unless the identity change succeeds, so a child still running as root never reports a
    // status as if it were the user's.
    std::string answer = "could not drop root";
    // The group goes first: once the user id is no longer root's, the process may not change its
    // group any more. Setting the real, effective and saved ids together leaves no way back.
    if (::setresgid(user, user, user) == 0 && ::setresuid(user, user, user) == 0) {
      const auto status = managed_codex_status(paths);
      answer = status ? debug_text(*status) : "error: " + status.error().message;
    }
    (void)!::write(channel[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(channel[1]);
  // The parent has closed its own writing end by now. Without that, the loop below would never see
  // the end of the pipe and would wait for ever after the child had gone.
  std::string answer;
  char buffer[512];
  // Reads until the child's end is closed, since one read may return only part of the answer.
  for (ssize_t got; (got = ::read(channel[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, got);
  ::close(channel[0]);
  int ignored = 0;
  ::waitpid(child, &ignored, 0);
  // By now the child has been waited for, so no finished process is left behind for each call.
  return answer;
}

// The receipt is root's alone; an ordinary user (Codex runs as one) still learns whether
// the hook is in place from the files Codex reads.
TEST_F(CodexManagedTest, UsersTheReceiptKeepsOutSeeTheInstalledFiles) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to install and then drop to another user";
  constexpr uid_t kNobody = 65534;
  // Both directories are opened to others as 0755, so the user can walk through them. What stays
  // closed afterwards is the receipt, and that is the case under test.
  for (const auto& dir : {root.path(), package.path()}) {
    fsys::permissions(dir, fsys::perms::owner_all | fsys::perms::group_read |
                               fsys::perms::group_exec | fsys::perms::others_read |
                               fsys::perms::others_exec);
  }
  EXPECT_EQ(status_as_user(paths, kNobody), "Absent");
  write_requirements("[features]\nhooks = true\n");
  EXPECT_EQ(install(), Action::Installed);
  // Makes sure of the premise: with 0600 the user cannot read the receipt, so an `Installed` below
  // must come from the other files.
  ASSERT_EQ(mode_of(paths.receipt), 0600u);
  EXPECT_EQ(status_as_user(paths, kNobody), "Installed");

  root.write("usr/libexec/ostrel/codex-hooks/ostrel-codex-hook", "#!/bin/sh\nexit 0\n");
  // Root, who can read the receipt, and the user, who cannot, must come to the same text.
  EXPECT_EQ(status_as_user(paths, kNobody), debug_text(status()));
  EXPECT_EQ(status_as_user(paths, kNobody),
            "Drifted(\"root-owned hook executable is missing or changed\")");
  // Renaming one key makes the handler differ from Ostrel's. The wrapper is still the edited one,
  // so the `Conflict` also shows that the requirements are judged before the wrapper.
  edit_requirements("statusMessage", "status_message");
  EXPECT_EQ(status_as_user(paths, kNobody), debug_text(status()));
  EXPECT_EQ(status(), (ManagedCodexStatus{Kind::Conflict, kConflictPreToolUse}));
  // Leaves the flag but removes the entry altogether. Nothing foreign is in the way now, so this
  // is drift and no longer a conflict.
  write_requirements("[features]\nhooks = true\n");
  EXPECT_EQ(status_as_user(paths, kNobody),
            "Drifted(\"requirements entry is missing or changed\")");
}

// Pins the real system paths, which the other tests never use because they work under a temporary
// root.
TEST(CodexManagedValuesTest, ProductionPathsAndDebugTexts) {
  const auto system = CodexManagedPaths::system();
  EXPECT_EQ(system.requirements, "/etc/codex/requirements.toml");
  EXPECT_EQ(system.managed_dir, "/usr/libexec/ostrel/codex-hooks");
  EXPECT_EQ(system.hook_executable, "/usr/libexec/ostrel/codex-hooks/ostrel-codex-hook");
  EXPECT_EQ(system.receipt, "/var/lib/ostrel/codex-managed-hook.json");
  EXPECT_TRUE(validate_paths(system));
  // An empty prefix must give exactly the system paths, so `under` can serve real and relocated
  // roots alike.
  EXPECT_EQ(CodexManagedPaths::under(""), system);
  const auto moved = CodexManagedPaths::under("/scratch/root");
  EXPECT_EQ(moved.requirements, "/scratch/root/etc/codex/requirements.toml");
  EXPECT_EQ(moved.hook_executable, "/scratch/root/usr/libexec/ostrel/codex-hooks/ostrel-codex-hook");
  EXPECT_EQ(moved.receipt, "/scratch/root/var/lib/ostrel/codex-managed-hook.json");
  EXPECT_TRUE(validate_paths(moved));
  EXPECT_EQ(debug_text(ManagedCodexStatus{Kind::Absent, {}}), "Absent");
  // The reason contains quotes, a backslash and a newline, and each must be escaped so that the
  // text stays on one line. The input `a "b"\` plus a newline prints as `"a \"b\"\\\n"`.
  EXPECT_EQ(debug_text(ManagedCodexStatus{Kind::Conflict, "a \"b\"\\\n"}),
            "Conflict(\"a \\\"b\\\"\\\\\\n\")");
  EXPECT_EQ(debug_text(Action::PreservedModified), "PreservedModified");
}

}  // namespace
}  // namespace ostrel::codex_managed
