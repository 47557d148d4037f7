/*
 * Checks the activation preview, which tells what activation would change on a machine and what
 * stands in its way, on throwaway machines below a temporary root. Most tests alter a healthy
 * Machine, run discovery and compare row letters and blocker texts, with the root path replaced by
 * a fixed mark. Others call discover_client directly to see which of a user's files get hashed.
 * Several give files to other users, which needs root, so the set-up fails without it.
 */
#include "admin/activation_preflight.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "admin_fixture.hpp"
#include "model/sha256.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::activation_preflight {
namespace {

namespace stdfs = std::filesystem;
using admin_test::Machine;
using admin_test::write_file;
using testing::read_file;

// Searches again from the start after each replacement, which ends because the mark does not
// contain the root. An empty root would be found forever, so a real path is required.
std::string unroot(std::string text, const stdfs::path& root) {
  for (std::size_t at; (at = text.find(root.native())) != std::string::npos;) {
    text.replace(at, root.native().size(), "@ROOT@");
  }
  return text;
}

// The changes of the nine rows as letters: c create, s structural_edit, x conflict,
// u untouched.
std::string changes(const ActivationPreflight& preview) {
  std::string letters;
  for (const auto& row : preview.system_files) {
    // The enum value is the index into the letters: 0 gives c and 2 gives x. The enumerators must
    // keep this order, and a fifth one would pick the terminating null.
    letters += "csxu"[static_cast<int>(row.change)];
  }
  return letters;
}

ActivationPreflight discover(const ActivationPreflightPaths& paths, bool codex = true,
                             bool claude = true) {
  return discover_activation_preflight(paths, codex, claude, std::nullopt, std::nullopt);
}

// Blockers are compared as a whole list, so their order counts too. The offer must follow from
// that list alone: it stands exactly when no blocker is expected, whatever the row letters say.
void expect_blockers(const ActivationPreflight& preview, const Machine& machine, const std::string& letters,
                     const std::vector<std::string>& expected) {
  EXPECT_EQ(changes(preview), letters);
  std::vector<std::string> blockers;
  for (const auto& blocker : preview.blockers) blockers.push_back(unroot(blocker, machine.root.path()));
  EXPECT_EQ(blockers, expected);
  EXPECT_EQ(preview.activation_offered, expected.empty());
}

TEST(ActivationPreflight, FreshMachineGolden) {
  Machine machine;
  write_file(machine.at("/etc/codex/requirements.toml"), "model = \"o3\"\n");
  write_file(machine.paths.home / ".claude.json", "{}");
  write_file(machine.at("/outside.toml"), "secret");
  stdfs::create_directories(machine.paths.home / ".codex");
  stdfs::create_symlink(machine.at("/outside.toml"), machine.paths.home / ".codex/config.toml");
  // Opening a pipe for reading normally waits for a writer, and none comes here, so discovery that
  // opened it that way would hang the test. The .codex directory must exist by now, hence the
  // order of these steps.
  ASSERT_EQ(::mkfifo((machine.paths.home / ".codex/hooks.json").c_str(), 0600), 0);

  const auto preview = discover(machine.paths);
  const auto json = serialize_preflight(preview);
  ASSERT_TRUE(json) << json.error().message;
  std::string golden =
      read_file(stdfs::path(OSTREL_SOURCE_DIR) / "tests/admin/golden/fresh_preflight.json");
  EXPECT_EQ(unroot(*json, machine.root.path()), golden);
  // Nothing is written, and an unchanged machine gives the same bytes again.
  EXPECT_FALSE(admin_test::present(machine.paths.state_dir));
  // Compared with the root left in, since both previews are of the same machine. A time or another
  // varying value in the output would show up here.
  EXPECT_EQ(serialize_preflight(discover(machine.paths)).value(), *json);
}

TEST(ActivationPreflight, RowsAndBlockers) {
  const std::string hooks_conflict =
      "Claude Code managed-hook conflict: higher-precedence managed Claude policy "
      "`@ROOT@/etc/claude-code/managed-settings.d/60-site.json` configures hooks; activation is "
      "unverified until an administrator resolves the conflict";
  struct Case {
    const char* name;
    std::function<void(const Machine&)> set_up;
    bool codex_passed;
    bool claude_passed;
    std::string changes;
    std::vector<std::string> blockers;
  };
  // The letters change in groups, counted from 0: positions 0 to 2 with a Codex hook conflict, 3
  // and 5 with a Claude one, 4 as well when the hook helper itself is at fault, 6 with the service
  // unit, 7 with the daemon and 8 with the activation helper. So "ccccucuxu" differs from the
  // fresh "ccccucuuu" at position 7 alone. A failed conformance run adds a blocker and changes no
  // letter.
  const Case cases[] = {
      {"fresh, no requirements file", [](const Machine&) {}, true, true, "ccccucuuu", {}},
      {"missing daemon executable",
       [](const Machine& m) { stdfs::remove(m.paths.daemon_executable); }, true, true, "ccccucuxu",
       {"required package-owned file is unavailable: @ROOT@/usr/libexec/ostrel/ostreld"}},
      {"one conformance run failed", [](const Machine&) {}, true, false, "ccccucuuu",
       {"isolated Codex and Claude Code conformance must pass before activation is offered"}},
      {"foreign hooks in a later drop-in",
       [](const Machine& m) {
         // An empty hooks object is enough for the conflict: the key alone counts as configuring
         // hooks. The helper is in order, so its row stays u between two x.
         write_file(m.paths.claude.settings_dir / "60-site.json", R"({"hooks":{}})");
       },
       true, true, "cccxuxuuu", {hooks_conflict}},
      {"hook helper missing, unit a link",
       [](const Machine& m) {
         stdfs::remove(m.paths.claude.hook_helper);
         stdfs::remove(m.paths.service_unit);
         // The second, unrelated fault of this case. Both have to be reported, so discovery may
         // not stop at the first blocker.
         stdfs::create_symlink(m.paths.daemon_executable, m.paths.service_unit);
       },
       true, true, "cccxxxxuu",
       {"Claude Code managed-hook conflict: managed Claude hook helper "
        "`@ROOT@/usr/libexec/ostrel/ostrel-hook` is unavailable: No such file or directory (os error 2)",
        "refusing symlinked package-owned file: @ROOT@/lib/systemd/system/ostreld.service"}},
      {"daemon executable a link to a root-owned copy",
       [](const Machine& m) {
         // The target is a root-owned program that others cannot write, so what gets refused is
         // the link itself.
         write_file(m.at("/opt/ostreld"), "#!/bin/sh\n", 0755);
         stdfs::remove(m.paths.daemon_executable);
         stdfs::create_symlink(m.at("/opt/ostreld"), m.paths.daemon_executable);
       },
       true, true, "ccccucuxu",
       {"refusing symlinked package-owned file: @ROOT@/usr/libexec/ostrel/ostreld"}},
      {"no packaged program for the Codex wrapper (a source build)",
       [](const Machine& m) { stdfs::remove(m.paths.activation_helper); }, true, true, "xxxcucuux",
       {"Codex managed-hook conflict: refusing to install the managed Codex hook: the program it "
        "runs, `@ROOT@/usr/libexec/ostrel/ostrel`, is missing; it comes with the packaged install "
        "of Ostrel (a source build does not install it)",
        "required package-owned file is unavailable: @ROOT@/usr/libexec/ostrel/ostrel"}},
      {"requirements path is a directory",
       [](const Machine& m) { stdfs::create_directories(m.paths.codex.requirements); }, true, true,
       "xxxcucuuu",
       {"Codex managed-hook conflict: requirements.toml "
        "`@ROOT@/etc/codex/requirements.toml` is not a regular file"}},
      {"changed Codex wrapper",
       [](const Machine& m) {
         // Installs the genuine hook first, so that the conflict comes from changed content and
         // not from a missing file. A failed ASSERT inside a lambda leaves just the lambda; the
         // test goes on to its comparisons.
         ASSERT_TRUE(codex_managed::install_managed_codex_hook(m.paths.codex, false));
         write_file(m.paths.codex.hook_executable, "#!/bin/sh\n", 0755);
       },
       true, true, "xxxcucuuu",
       {"Codex managed-hook conflict: root-owned hook executable is missing or changed"}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    Machine machine;
    test.set_up(machine);
    const auto preview = discover(machine.paths, test.codex_passed, test.claude_passed);
    expect_blockers(preview, machine, test.changes, test.blockers);
    EXPECT_EQ(preview.conformance, (Conformance{test.codex_passed, test.claude_passed}));
  }
}

// Root runs the package's programs and writes into the managed directories: each that
// another user could change or swap is a blocker naming what is wrong, and nothing is
// written by looking.
TEST(ActivationPreflight, PathsAnotherUserCouldChangeBlock) {
  // chmod sets the bits exactly as given, whereas a mode passed at creation is reduced by the
  // umask.
  const auto chmod_at = [](const stdfs::path& path, mode_t mode) { ASSERT_EQ(::chmod(path.c_str(), mode), 0); };
  const auto chown_at = [](const stdfs::path& path, uid_t uid, gid_t gid) {
    ASSERT_EQ(::lchown(path.c_str(), uid, gid), 0);
  };
  const std::string helper_message =
      "Claude Code managed-hook conflict: production managed Claude hook helper must be root-owned and not "
      "group/world writable";
  struct Case {
    const char* name;
    std::function<void(const Machine&)> set_up;
    std::string changes;
    std::vector<std::string> blockers;
  };
  // A bad package file turns its own rows to x, while a bad managed directory leaves the letters
  // of a fresh machine and shows up as a blocker alone. The /usr/libexec/ostrel case has both: it
  // holds the packaged files and is the parent of codex-hooks, so one mode yields four blockers.
  const Case cases[] = {
      {"daemon 0777", [&](const Machine& m) { chmod_at(m.paths.daemon_executable, 0777); }, "ccccucuxu",
       {"untrusted package-owned file `@ROOT@/usr/libexec/ostrel/ostreld`: "
        "`@ROOT@/usr/libexec/ostrel/ostreld` is writable by group or others"}},
      {"daemon a user's", [&](const Machine& m) { chown_at(m.paths.daemon_executable, 1000, 0); }, "ccccucuxu",
       {"untrusted package-owned file `@ROOT@/usr/libexec/ostrel/ostreld`: "
        "`@ROOT@/usr/libexec/ostrel/ostreld` is not owned by root"}},
      {"unit 0666", [&](const Machine& m) { chmod_at(m.paths.service_unit, 0666); }, "ccccucxuu",
       {"untrusted package-owned file `@ROOT@/lib/systemd/system/ostreld.service`: "
        "`@ROOT@/lib/systemd/system/ostreld.service` is writable by group or others"}},
      {"helper 0777", [&](const Machine& m) { chmod_at(m.paths.claude.hook_helper, 0777); }, "cccxxxuuu",
       {helper_message}},
      {"/usr/libexec/ostrel 0777", [&](const Machine& m) { chmod_at(m.at("/usr/libexec/ostrel"), 0777); },
       "cccxxxuxx",
       {"Claude Code managed-hook conflict: untrusted package-owned file "
        "`@ROOT@/usr/libexec/ostrel/ostrel-hook`: `@ROOT@/usr/libexec/ostrel` is writable by group or others",
        "untrusted package-owned file `@ROOT@/usr/libexec/ostrel/ostreld`: `@ROOT@/usr/libexec/ostrel` is "
        "writable by group or others",
        "untrusted package-owned file `@ROOT@/usr/libexec/ostrel/ostrel`: `@ROOT@/usr/libexec/ostrel` is "
        "writable by group or others",
        "untrusted managed directory `@ROOT@/usr/libexec/ostrel/codex-hooks`: `@ROOT@/usr/libexec/ostrel` is "
        "writable by group or others"}},
      {"/etc/codex 0777",
       [&](const Machine& m) {
         stdfs::create_directories(m.at("/etc/codex"));
         chmod_at(m.at("/etc/codex"), 0777);
       },
       "ccccucuuu",
       {"untrusted managed directory `@ROOT@/etc/codex`: `@ROOT@/etc/codex` is writable by group or others"}},
      {"codex-hooks 1777 (sticky is no excuse for the directory written in)",
       [&](const Machine& m) {
         // The sticky bit keeps users from removing each other's entries but still lets them add
         // their own, so the directory counts as writable by others.
         stdfs::create_directories(m.paths.codex.managed_dir);
         chmod_at(m.paths.codex.managed_dir, 01777);
       },
       "ccccucuuu",
       {"untrusted managed directory `@ROOT@/usr/libexec/ostrel/codex-hooks`: "
        "`@ROOT@/usr/libexec/ostrel/codex-hooks` is writable by group or others"}},
      {"managed-settings.d a user's",
       [&](const Machine& m) {
         stdfs::create_directories(m.paths.claude.settings_dir);
         chown_at(m.paths.claude.settings_dir, 1000, 1000);
       },
       "ccccucuuu",
       {"untrusted managed directory `@ROOT@/etc/claude-code/managed-settings.d`: "
        "`@ROOT@/etc/claude-code/managed-settings.d` is not owned by root"}},
      {"/etc/claude-code a link to a user's directory",
       [&](const Machine& m) {
         stdfs::create_directories(m.paths.home / "cc/managed-settings.d");
         chown_at(m.paths.home / "cc", 1000, 1000);
         stdfs::create_directories(m.at("/etc"));
         stdfs::create_symlink(m.paths.home / "cc", m.at("/etc/claude-code"));
       },
       "ccccucuuu",
       {"untrusted managed directory `@ROOT@/etc/claude-code/managed-settings.d`: "
        "`@ROOT@/etc/claude-code` is a symbolic link"}},
      {"/etc/claude-code a root link to a root directory",
       [&](const Machine& m) {
         // Here the target is root's as well, and the blocker is the same as in the case before,
         // so the owner of the target plays no part in the refusal.
         stdfs::create_directories(m.at("/srv/cc"));
         stdfs::create_directories(m.at("/etc"));
         stdfs::create_symlink(m.at("/srv/cc"), m.at("/etc/claude-code"));
       },
       "ccccucuuu",
       {"untrusted managed directory `@ROOT@/etc/claude-code/managed-settings.d`: "
        "`@ROOT@/etc/claude-code` is a symbolic link"}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    Machine machine;
    test.set_up(machine);
    expect_blockers(discover(machine.paths), machine, test.changes, test.blockers);
    // Neither the state directory nor the Claude drop-in may exist after a look. Some cases create
    // managed-settings.d themselves, so the file is checked and not its directory.
    EXPECT_FALSE(admin_test::present(machine.paths.state_dir));
    EXPECT_FALSE(admin_test::present(claude_managed_install::drop_in_path(machine.paths.claude)));
  }
}

// The user's files are read from the home down through no link, and hashed in blocks
// up to a bound: root neither reads where the user points it nor holds a huge file.
TEST(ActivationPreflight, UserFilesAreReadThroughNoLinkAndWithinABound) {
  Machine machine;
  const auto& home = machine.paths.home;
  // The test runs as root, so a plain read through the link below would succeed despite these
  // modes. The missing hash therefore shows that the link was not followed.
  write_file(machine.at("/root-only/settings.json"), R"({"secret":1})", 0600);
  ASSERT_EQ(::chmod(machine.at("/root-only").c_str(), 0700), 0);
  stdfs::create_symlink(machine.at("/root-only"), home / ".claude");
  {
    // A sparse file one byte over the bound.
    write_file(home / ".claude.json", "");
    ASSERT_EQ(::truncate((home / ".claude.json").c_str(), static_cast<off_t>(kMaxPreservedFileBytes + 1)), 0);
  }
  write_file(home / ".codex/config.toml", "model = \"o3\"\n");
  write_file(home / ".codex/hooks.json", std::string(1 << 17, 'h'));

  // One file lies behind a link, the other is too large, and no version is given, so nothing marks
  // the client as installed.
  const auto claude = discover_client("claude-code", home, 0, std::nullopt, ".claude/settings.json", ".claude.json");
  EXPECT_FALSE(claude.installed);
  EXPECT_TRUE(claude.preservation_hashes.empty());

  // At the bound, and over a block, the digest is the file's.
  ASSERT_EQ(::truncate((home / ".claude.json").c_str(), static_cast<off_t>(kMaxPreservedFileBytes)), 0);
  const auto codex = discover_client("codex", home, 0, std::nullopt, ".codex/config.toml", ".codex/hooks.json");
  ASSERT_EQ(codex.preservation_hashes.size(), 2u);
  // Hashes come in the order in which the file names were passed, so index 1 is hooks.json. Its 1
  // << 17 = 131072 bytes span more than one block, which would reveal a mistake in joining blocks.
  EXPECT_EQ(codex.preservation_hashes[1],
            (PreservationHash{(home / ".codex/hooks.json").native(),
                              config::sha256_hex(std::string(1 << 17, 'h'))}));
  const auto large = discover_client("claude-code", home, 0, std::nullopt, ".claude/settings.json", ".claude.json");
  // One hash and not two: .claude is still a link, so settings.json stays out, while .claude.json
  // is now exactly at the bound and gets in.
  ASSERT_EQ(large.preservation_hashes.size(), 1u);
  // The holes of a sparse file read as zero bytes, so the expected digest is that of a string of
  // zeros as long as the bound.
  EXPECT_EQ(large.preservation_hashes[0].sha256,
            config::sha256_hex(std::string(static_cast<std::size_t>(kMaxPreservedFileBytes), '\0')));
}

// Root shows digests only of what the invoking user may read: their own files, reached
// through no link of theirs.
TEST(ActivationPreflight, HashesOnlyTheInvokingUsersOwnFiles) {
  Machine machine;
  constexpr uid_t kUser = 4242;
  const auto own = [&](const stdfs::path& path) {
    ASSERT_EQ(::lchown(path.c_str(), kUser, kUser), 0) << path;
  };
  const auto hashed = [&](const stdfs::path& home) {
    std::vector<std::string> paths;
    for (const auto& hash : discover_client("codex", home, kUser, std::nullopt, ".codex/config.toml",
                                            ".codex/hooks.json")
                                .preservation_hashes) {
      paths.push_back(stdfs::path(hash.path).lexically_relative(home).native());
    }
    return paths;
  };
  const auto& home = machine.paths.home;
  write_file(machine.at("/etc/shadow"), "root:secret\n", 0600);
  write_file(home / ".codex/hooks.json", "{}");
  own(home / ".codex/hooks.json");
  // A hard link to a root-only file, as a user can make where protected_hardlinks is off;
  // and a file of root's the user cannot have written.
  ASSERT_EQ(::link(machine.at("/etc/shadow").c_str(), (home / ".codex/config.toml").c_str()), 0);
  // A hard link looks like any regular file, so a check for links does not find it. But
  // config.toml shares its owner with /etc/shadow, which is root and not kUser, and so it is left
  // out.
  EXPECT_EQ(hashed(home), std::vector<std::string>{".codex/hooks.json"});

  // A home in a directory the user controls, replaced by their link to elsewhere: not
  // read at all, though the files there are the user's own.
  const auto users = machine.at("/users");
  stdfs::create_directories(users);
  own(users);
  write_file(machine.at("/elsewhere/.codex/hooks.json"), "{}");
  own(machine.at("/elsewhere/.codex/hooks.json"));
  // The control for the next step: reached directly, this file is hashed, so the empty result
  // through alice is due to the link and not to the file.
  EXPECT_EQ(hashed(machine.at("/elsewhere")), std::vector<std::string>{".codex/hooks.json"});
  stdfs::create_directory_symlink(machine.at("/elsewhere"), users / "alice");
  own(users / "alice");
  EXPECT_TRUE(hashed(users / "alice").empty());
  // The same link made by root in a directory only root may change is followed.
  ASSERT_EQ(::lchown((users / "alice").c_str(), 0, 0), 0);
  ASSERT_EQ(::chown(users.c_str(), 0, 0), 0);
  // Root now owns both the link and the directory that holds it, so the user could not have put it
  // there. Nothing else has changed since the empty result, which therefore turned on those
  // owners.
  EXPECT_EQ(hashed(users / "alice"), std::vector<std::string>{".codex/hooks.json"});
}

TEST(ActivationPreflight, BothHooksInstalled) {
  Machine machine;
  ASSERT_TRUE(codex_managed::install_managed_codex_hook(machine.paths.codex, false));
  ASSERT_TRUE(claude_managed_install::install_managed_claude_hook(machine.paths.claude, false));
  // The preview must recognise what the two installers write; a mismatch would show as another
  // letter than u. Activation is still offered when nothing is left to change.
  const auto preview = discover(machine.paths);
  EXPECT_EQ(changes(preview), "uuuuuuuuu");
  EXPECT_EQ(preview.system_files[0].reason,
            "matching Ostrel managed Codex hook is already installed; managed configuration is a "
            "structural addition when the file already exists");
  EXPECT_EQ(preview.system_files[1].reason, "owned Codex hook wrapper");
  EXPECT_EQ(preview.system_files[3].reason, "matching Ostrel managed Claude hook is already installed");
  EXPECT_TRUE(preview.activation_offered);
}

TEST(ActivationPreflight, ClientVersionsAndInvalidPaths) {
  Machine machine;
  // The home holds no Codex files here, so the version alone makes the client count as installed.
  const auto client = discover_client("codex", machine.paths.home, 0, "1.2.3", ".codex/config.toml",
                                      ".codex/hooks.json");
  EXPECT_TRUE(client.installed);
  EXPECT_TRUE(client.preservation_hashes.empty());

  auto preview = discover(machine.paths);
  // The byte 0xff does not occur in valid UTF-8, though a Linux path may hold it. One such path
  // must fail the whole serialization rather than appear altered in the output.
  preview.data_paths.push_back(stdfs::path("/bad\xff"));
  EXPECT_EQ(serialize_preflight(preview).error().message, "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace ostrel::activation_preflight
