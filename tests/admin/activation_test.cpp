#include "admin/activation.hpp"

#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <poll.h>

#include <gtest/gtest.h>

#include "admin_fixture.hpp"
#include "fake_systemctl.hpp"
#include "support/hooked_file_system.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::activation {
namespace {

using admin_test::FakeSystemctl;
using admin_test::Machine;
using admin_test::mode_of;
using admin_test::present;
using admin_test::write_file;
using testing::read_file;
namespace stdfs = std::filesystem;

using HookedFiles = testing::HookedFileSystem;

// Every file and link under a root, with its mode and bytes; directories and temporary
// files (which the next write of the same file replaces) are left out.
using Tree = std::map<std::string, std::string>;

Tree tree_of(const stdfs::path& root) {
  Tree tree;
  for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it) {
    const auto& path = it->path();
    if (it->is_directory() && !it->is_symlink()) continue;
    if (path.extension() == ".tmp") continue;
    struct stat info {};
    ::lstat(path.c_str(), &info);
    std::string entry = std::to_string(info.st_mode) + " " + std::to_string(info.st_uid) + ":" +
                        std::to_string(info.st_gid) + " ";
    entry += S_ISLNK(info.st_mode) ? stdfs::read_symlink(path).native() : read_file(path);
    tree[stdfs::relative(path, root).native()] = entry;
  }
  return tree;
}

// The site's requirements file is 0640 root:adm; the trees compared take its mode and
// owner along with its bytes.
constexpr gid_t kAdmGroup = 4;

// One machine under a temp root with its fake systemctl, as a transaction finds it: a
// requirements file of the site and a user configuration file whose digest activation
// promises to keep.
struct Scene {
  Scene() {
    write_file(machine.paths.codex.requirements, "# site policy\nmodel = \"o3\"\n", 0640);
    EXPECT_EQ(::chown(machine.paths.codex.requirements.c_str(), 0, kAdmGroup), 0);
    write_file(machine.paths.home / ".claude/settings.json", R"({"model":"opus"})");
    host.systemctl = systemctl.program();
  }

  ActivationPreflight preview() const {
    return activation_preflight::discover_activation_preflight(machine.paths, true, true,
                                                               std::nullopt, std::nullopt);
  }
  tl::expected<ActivationReceipt, AdminError> activate(const Host& with) const {
    return activate_after_authorization(machine.paths, preview(), with);
  }
  tl::expected<ActivationReceipt, AdminError> activate() const { return activate(host); }
  // Runs `body` in a child whose file changes end the process right before change `n`.
  int crash_at(int n, const std::function<bool(const Host&)>& body) const {
    return testing::run_in_child([&] {
      HookedFiles crashing = HookedFiles::crashing_at(n);
      Host faulty = host;
      faulty.files = &crashing;
      return body(faulty);
    });
  }
  Tree tree() const { return tree_of(machine.root.path()); }
  template <class T>
  std::string error_of(const tl::expected<T, AdminError>& done) const {
    return done ? "<succeeded>" : unroot(done.error().message);
  }
  std::string unroot(std::string text) const {
    const std::string root = machine.root.path().native();
    for (std::size_t at; (at = text.find(root)) != std::string::npos;) text.replace(at, root.size(), "@");
    return text;
  }
  bool journals_gone() const {
    return !present(activation_journal_path(machine.paths)) && !present(disable_journal_path(machine.paths));
  }
  bool unit_off() const { return !systemctl.enabled() && !systemctl.active(); }
  void expect_activated() const {
    EXPECT_EQ(codex_managed::managed_codex_status(machine.paths.codex)->kind,
              codex_managed::ManagedCodexStatus::Kind::Installed);
    EXPECT_EQ(claude_managed_install::managed_claude_status(machine.paths.claude).kind,
              claude_managed_install::ManagedClaudeStatus::Kind::Installed);
    EXPECT_TRUE(systemctl.enabled() && systemctl.active());
    EXPECT_TRUE(present(activation_receipt_path(machine.paths)));
    EXPECT_TRUE(journals_gone());
  }

  Machine machine;
  FakeSystemctl systemctl;
  Host host;
};

TEST(Activation, ActivatesAndDisables) {
  Scene scene;
  const auto shown = scene.preview();
  const auto receipt = activate_after_authorization(scene.machine.paths, shown, scene.host);
  ASSERT_TRUE(receipt) << receipt.error().message;
  scene.expect_activated();
  EXPECT_EQ(receipt->preview_hash, hash_preview(shown).value());
  ASSERT_EQ(receipt->user_config_hashes.size(), 1u);
  EXPECT_EQ(scene.unroot(receipt->user_config_hashes[0].path), "@/home/user/.claude/settings.json");
  EXPECT_EQ(read_file(activation_receipt_path(scene.machine.paths)), render_receipt(*receipt).value());
  EXPECT_EQ(scene.systemctl.calls(),
            "is-enabled --quiet ostreld.service\nis-active --quiet ostreld.service\n"
            "enable --now ostreld.service\nis-active --quiet ostreld.service\n");

  // The site's requirements file keeps its owner and mode through both managed edits.
  const auto requirements_owner_and_mode = [&] {
    struct stat info {};
    EXPECT_EQ(::stat(scene.machine.paths.codex.requirements.c_str(), &info), 0);
    return std::to_string(info.st_uid) + ":" + std::to_string(info.st_gid) + " " +
           std::to_string(info.st_mode & 07777);
  };
  const std::string site_file = "0:" + std::to_string(kAdmGroup) + " " + std::to_string(0640);
  EXPECT_EQ(requirements_owner_and_mode(), site_file);

  const auto report = disable_after_authorization(scene.machine.paths, scene.host);
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_FALSE(report->service_enabled || report->service_active);
  EXPECT_EQ(report->codex_status, "Absent");
  EXPECT_EQ(report->claude_status, "NotInstalled");
  EXPECT_TRUE(scene.unit_off());
  EXPECT_TRUE(scene.journals_gone());
  EXPECT_EQ(requirements_owner_and_mode(), site_file);
}

TEST(Activation, JournalFormat) {
  const RecoveryJournal journal{{{"/a", std::string("\x01\xff\x00", 3)}, {"/b", std::nullopt}}, true, false};
  const std::string text = render_journal(journal).value();
  EXPECT_EQ(text, R"({
  "files": [
    {
      "path": "/a",
      "contents": [
        1,
        255,
        0
      ]
    },
    {
      "path": "/b",
      "contents": null
    }
  ],
  "service_was_enabled": true,
  "service_was_active": false
})");
  EXPECT_EQ(parse_journal(text).value(), journal);
  EXPECT_EQ(render_journal({{}, false, false}).value(),
            "{\n  \"files\": [],\n  \"service_was_enabled\": false,\n  \"service_was_active\": false\n}");
  // A snapshot without contents is a missing file; everything else is strict.
  EXPECT_EQ(parse_journal(R"({"files":[{"path":"/b"}],"service_was_enabled":false,"service_was_active":false})")
                .value()
                .files.at(0),
            (FileSnapshot{"/b", std::nullopt}));
  for (const char* bad :
       {R"({"service_was_enabled":false,"service_was_active":false})",
        R"({"files":[],"service_was_enabled":false,"service_was_active":false,"x":1})",
        R"({"files":[{"path":"/a","contents":[256]}],"service_was_enabled":false,"service_was_active":false})",
        R"({"files":[{"path":"/a","path":"/b"}],"service_was_enabled":false,"service_was_active":false})"}) {
    EXPECT_FALSE(parse_journal(bad)) << bad;
  }
}

TEST(Activation, RefusalsBeforeAnyChange) {
  Scene scene;
  const auto& paths = scene.machine.paths;
  const Tree before = scene.tree();
  const auto blocked =
      activation_preflight::discover_activation_preflight(paths, true, false, std::nullopt, std::nullopt);
  EXPECT_EQ(scene.error_of(activate_after_authorization(paths, blocked, scene.host)),
            "activation preview contains blockers\n"
            "  isolated Codex and Claude Code conformance must pass before activation is offered");
  // Every blocker is named, one per line.
  const auto codex_dir = paths.codex.requirements.parent_path();
  ASSERT_EQ(::chmod(paths.daemon_executable.c_str(), 0775), 0);
  ASSERT_EQ(::chown(codex_dir.c_str(), 1000, 1000), 0);
  EXPECT_EQ(scene.error_of(activate_after_authorization(paths, scene.preview(), scene.host)),
            "activation preview contains blockers\n"
            "  untrusted package-owned file `@/usr/libexec/ostrel/ostreld`: `@/usr/libexec/ostrel/ostreld` is "
            "writable by group or others\n"
            "  untrusted managed directory `@/etc/codex`: `@/etc/codex` is not owned by root");
  ASSERT_EQ(::chmod(paths.daemon_executable.c_str(), 0755), 0);
  ASSERT_EQ(::chown(codex_dir.c_str(), 0, 0), 0);
  const auto stale = scene.preview();
  write_file(paths.home / ".claude.json", "{}");
  EXPECT_EQ(scene.error_of(activate_after_authorization(paths, stale, scene.host)),
            "activation preview no longer matches the host; preview again");
  stdfs::remove(paths.home / ".claude.json");
  EXPECT_EQ(scene.tree(), before);
  EXPECT_EQ(scene.systemctl.calls(), "");

  // A managed directory another user may write stops disable before its journal.
  ASSERT_TRUE(scene.activate());
  ASSERT_EQ(::chmod(codex_dir.c_str(), 0777), 0);
  EXPECT_EQ(scene.error_of(disable_after_authorization(paths, scene.host)),
            "untrusted managed directory `@/etc/codex`: `@/etc/codex` is writable by group or others");
  EXPECT_TRUE(scene.journals_gone());
  EXPECT_TRUE(scene.systemctl.active());
  ASSERT_EQ(::chmod(codex_dir.c_str(), 0755), 0);

  // A symbolic link among the five files stops disable before its journal.
  stdfs::remove(paths.codex.hook_executable);
  stdfs::create_symlink("/bin/true", paths.codex.hook_executable);
  EXPECT_EQ(scene.error_of(disable_after_authorization(paths, scene.host)),
            "refusing to snapshot symlink `@/usr/libexec/ostrel/codex-hooks/ostrel-codex-hook`");
  EXPECT_TRUE(scene.journals_gone());
  EXPECT_TRUE(scene.systemctl.active());
}

TEST(Activation, FailedStepsRollBack) {
  Scene scene;
  const auto& paths = scene.machine.paths;
  const Tree before = scene.tree();
  const std::pair<const char*, const char*> cases[] = {
      {"fail-enable", "systemctl enable --now ostreld.service failed"},
      {"no-start", "ostreld did not become healthy"},
  };
  for (const auto& [flag, error] : cases) {
    SCOPED_TRACE(flag);
    // The receipt of an earlier activation goes too: it no longer describes the host.
    write_file(activation_receipt_path(paths), R"({"of":"an earlier activation"})");
    scene.systemctl.set(flag);
    EXPECT_EQ(scene.error_of(scene.activate()), error);
    scene.systemctl.set(flag, false);
    EXPECT_EQ(scene.tree(), before);
    EXPECT_TRUE(scene.unit_off());
    EXPECT_TRUE(scene.journals_gone());
  }
  // A user file edited while the hooks are being installed.
  HookedFiles editing([&](int, const stdfs::path& path) {
    if (path.filename() == "claude-code-managed-hook.tmp") write_file(paths.home / ".claude/settings.json", "{}");
    return 0;
  });
  Host edited = scene.host;
  edited.files = &editing;
  EXPECT_EQ(scene.error_of(scene.activate(edited)),
            "user configuration changed during activation: @/home/user/.claude/settings.json");
  write_file(paths.home / ".claude/settings.json", R"({"model":"opus"})");
  EXPECT_EQ(scene.tree(), before);
  EXPECT_TRUE(scene.unit_off());
  EXPECT_TRUE(scene.journals_gone());
}

TEST(Activation, FailedRollbackKeepsTheJournalForTheNextRun) {
  Scene scene;
  const Tree before = scene.tree();
  scene.systemctl.set("fail-enable");
  scene.systemctl.set("vanish-on-fail");
  EXPECT_EQ(scene.error_of(scene.activate()),
            "systemctl enable --now ostreld.service failed; rollback failed: No such file or "
            "directory (os error 2)");
  EXPECT_TRUE(present(activation_journal_path(scene.machine.paths)));

  scene.systemctl.reinstall();
  scene.systemctl.set("fail-enable", false);
  ASSERT_TRUE(recover_interrupted_activation(scene.machine.paths, scene.host));
  EXPECT_EQ(scene.tree(), before);
  EXPECT_TRUE(scene.unit_off());
  EXPECT_TRUE(scene.journals_gone());
}

// Every change in turn fails once (the rollback then succeeds), or fails for good with
// every change after it (the rollback fails too, and the next run restores); either way
// the host ends exactly where it was.
TEST(Activation, InjectedWriteErrors) {
  for (const bool for_good : {false, true}) {
    for (int n = 1;; ++n) {
      SCOPED_TRACE((for_good ? "for good from change " : "once at change ") + std::to_string(n));
      ASSERT_LT(n, 100);
      Scene scene;
      const auto& paths = scene.machine.paths;
      const Tree before = scene.tree();
      HookedFiles failing = HookedFiles::failing_at(n, for_good);
      Host faulty = scene.host;
      faulty.files = &failing;
      const auto done = scene.activate(faulty);
      if (done) {
        scene.expect_activated();
        break;
      }
      // Only a failed final removal of the journal leaves it with the receipt in place.
      if (for_good && present(activation_journal_path(paths)) && !present(activation_receipt_path(paths))) {
        EXPECT_NE(done.error().message.find("; rollback failed: "), std::string::npos)
            << done.error().message;
      }
      ASSERT_TRUE(recover_interrupted_activation(paths, scene.host));
      EXPECT_EQ(scene.tree(), before);
      EXPECT_TRUE(scene.unit_off());
      EXPECT_TRUE(scene.journals_gone());
    }
  }
}

// The process dies right before change N, for every N until activation completes; the
// next run restores the exact earlier bytes, modes and owners, and activates then.
TEST(Activation, CrashAtEveryStepOfActivation) {
  int completed_at = 0;
  for (int n = 1; completed_at == 0; ++n) {
    SCOPED_TRACE("crash before change " + std::to_string(n));
    ASSERT_LT(n, 100);
    Scene scene;
    const auto& paths = scene.machine.paths;
    const Tree before = scene.tree();
    const auto shown = scene.preview();
    const int ended = scene.crash_at(
        n, [&](const Host& host) { return activate_after_authorization(paths, shown, host).has_value(); });
    if (ended == 0) {
      completed_at = n;
      break;
    }
    ASSERT_EQ(ended, -SIGKILL);
    ASSERT_TRUE(recover_interrupted_activation(paths, scene.host));
    EXPECT_EQ(scene.tree(), before);
    EXPECT_TRUE(scene.unit_off());
    EXPECT_FALSE(present(activation_receipt_path(paths)));
    EXPECT_TRUE(scene.journals_gone());
    // The run after the replay completes (checked on every fourth crash, to keep the
    // test fast: the replay above is what differs from one crash to the next).
    if (n % 4 == 0) {
      const auto again = activate_after_authorization(paths, shown, scene.host);
      ASSERT_TRUE(again) << again.error().message;
      scene.expect_activated();
    }
  }
  EXPECT_GT(completed_at, 10);
}

TEST(Activation, CrashAtEveryStepOfDisable) {
  int completed_at = 0;
  for (int n = 1; completed_at == 0; ++n) {
    SCOPED_TRACE("crash before change " + std::to_string(n));
    ASSERT_LT(n, 100);
    Scene scene;
    const auto& paths = scene.machine.paths;
    ASSERT_TRUE(scene.activate());
    const Tree activated = scene.tree();
    const int ended =
        scene.crash_at(n, [&](const Host& host) { return disable_after_authorization(paths, host).has_value(); });
    if (ended == 0) {
      completed_at = n;
      break;
    }
    ASSERT_EQ(ended, -SIGKILL);
    ASSERT_TRUE(recover_interrupted_disable(paths, scene.host));
    // Files the replay had to create come back with their installers' modes: the wrapper
    // executable, the Codex receipt owner-only.
    EXPECT_EQ(scene.tree(), activated);
    EXPECT_TRUE(scene.systemctl.enabled() && scene.systemctl.active());
    EXPECT_TRUE(scene.journals_gone());
    ASSERT_TRUE(disable_after_authorization(paths, scene.host));
  }
  EXPECT_GT(completed_at, 3);
}

// A crash during the replay of a crashed activation leaves the journal, and the run
// after that restores the host all the same.
TEST(Activation, CrashDuringReplay) {
  for (const int first : {14}) {
    for (int n = 1;; ++n) {
      SCOPED_TRACE("first crash " + std::to_string(first) + ", second " + std::to_string(n));
      ASSERT_LT(n, 100);
      Scene scene;
      const auto& paths = scene.machine.paths;
      const Tree before = scene.tree();
      const auto shown = scene.preview();
      ASSERT_EQ(scene.crash_at(first, [&](const Host& host) {
        return activate_after_authorization(paths, shown, host).has_value();
      }), -SIGKILL);
      ASSERT_TRUE(present(activation_journal_path(paths)));
      const int replayed =
          scene.crash_at(n, [&](const Host& host) { return recover_interrupted_activation(paths, host).has_value(); });
      ASSERT_TRUE(recover_interrupted_activation(paths, scene.host));
      EXPECT_EQ(scene.tree(), before);
      EXPECT_TRUE(scene.unit_off());
      EXPECT_TRUE(scene.journals_gone());
      if (replayed == 0) break;
      ASSERT_EQ(replayed, -SIGKILL);
    }
  }
}

TEST(Activation, LeftOverJournals) {
  Scene scene;
  const auto& paths = scene.machine.paths;
  // An activation cut short is undone by disable too, before it takes its snapshot.
  const Tree before = scene.tree();
  ASSERT_EQ(scene.crash_at(12, [&](const Host& host) { return scene.activate(host).has_value(); }), -SIGKILL);
  ASSERT_TRUE(present(activation_journal_path(paths)));
  const auto report = disable_after_authorization(paths, scene.host);
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report->codex_status, "Absent");
  EXPECT_EQ(scene.tree(), before);
  EXPECT_TRUE(scene.journals_gone());

  // A journal that cannot be read stops every later run and stays.
  const auto journal = disable_journal_path(paths);
  write_file(journal, R"({"files":[],"service_was_enabled":false})");
  const auto stopped = disable_after_authorization(paths, scene.host);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message.rfind("missing field `service_was_active`", 0), 0u) << stopped.error().message;
  EXPECT_TRUE(present(journal));

  // A journal is ours only when it names the five managed files in their order: one
  // naming another file, or fewer, or the same in another order, is refused and stays,
  // and nothing it names is written.
  write_file(scene.machine.at("/victim"), "keep");
  // Its service flags would start and enable the unit.
  RecoveryJournal restoring{snapshot_files(paths).value(), true, true};
  const auto planted = [&](const std::function<void(std::vector<FileSnapshot>&)>& edit) {
    RecoveryJournal changed = restoring;
    edit(changed.files);
    write_file(journal, render_journal(changed).value());
    EXPECT_EQ(scene.error_of(recover_interrupted_disable(paths, scene.host)),
              "refusing recovery journal `@/var/lib/ostrel/disable-recovery.json`: it does not name exactly "
              "the managed files");
    EXPECT_EQ(read_file(scene.machine.at("/victim")), "keep");
    EXPECT_TRUE(present(journal));
  };
  planted([&](auto& files) { files[2] = {scene.machine.at("/victim").native(), "planted"}; });
  planted([&](auto& files) { files.push_back({scene.machine.at("/victim").native(), "planted"}); });
  planted([&](auto& files) { files.pop_back(); });
  planted([&](auto& files) { std::swap(files[0], files[1]); });
  planted([&](auto& files) { files[0].path = scene.machine.at("/etc/codex/../codex/requirements.toml").native(); });
  EXPECT_TRUE(scene.unit_off());

  // A link put where a file is to be restored is refused; nothing is written through it.
  stdfs::create_symlink(scene.machine.at("/victim"), paths.codex.receipt);
  restoring.files[2].contents = "receipt";
  write_file(journal, render_journal(restoring).value());
  EXPECT_EQ(scene.error_of(recover_interrupted_disable(paths, scene.host)),
            "refusing to restore symlink `@/var/lib/ostrel/codex-managed-hook.json`");
  EXPECT_EQ(read_file(scene.machine.at("/victim")), "keep");
  EXPECT_TRUE(present(journal));
}

// Only bytes come back: a file that is there keeps its owner and mode, and one that has
// to be created gets its installer's mode.
TEST(Activation, RestoreKeepsOwnersAndGivesInstallersModes) {
  Scene scene;
  const auto& paths = scene.machine.paths;
  write_file(paths.codex.requirements, "changed", 0640);
  ASSERT_EQ(::chown(paths.codex.requirements.c_str(), 1234, 4321), 0);
  const RecoveryJournal journal{{{paths.codex.requirements.native(), "site"},
                                 {paths.codex.hook_executable.native(), "#!/bin/sh\n"},
                                 {paths.codex.receipt.native(), "{}"},
                                 {paths.claude.receipt.native(), "{}"}},
                                true,
                                false};
  const mode_t old = ::umask(0);
  ASSERT_TRUE(restore(paths, journal, scene.host));
  ::umask(old);
  struct stat info {};
  ASSERT_EQ(::stat(paths.codex.requirements.c_str(), &info), 0);
  EXPECT_EQ(read_file(paths.codex.requirements), "site");
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(info.st_uid, 1234u);
  EXPECT_EQ(info.st_gid, 4321u);
  EXPECT_EQ(mode_of(paths.codex.hook_executable), 0755u);
  EXPECT_EQ(mode_of(paths.codex.receipt), 0600u);
  EXPECT_EQ(mode_of(paths.claude.receipt), 0600u);
  EXPECT_EQ(mode_of(paths.codex.managed_dir), 0755u);
  EXPECT_TRUE(scene.systemctl.enabled() && !scene.systemctl.active());
}

// Root's own records are root's alone: written 0600 whatever the umask (a journal copies
// a site's 0640 requirements file), and refused, before anything they name is touched,
// when another user could have written them.
TEST(Activation, RecordsAreRootsAloneAndRefusedOtherwise) {
  Scene scene;
  const auto& paths = scene.machine.paths;
  const mode_t old = ::umask(0);
  ASSERT_TRUE(scene.activate());
  ASSERT_TRUE(write_json(scene.host, activation_journal_path(paths), "{}"));
  ::umask(old);
  for (const auto& record : {activation_receipt_path(paths), activation_journal_path(paths),
                             paths.codex.receipt, paths.claude.receipt}) {
    EXPECT_EQ(mode_of(record), 0600u) << record;
  }
  stdfs::remove(activation_journal_path(paths));

  // A receipt anyone may write: disable stops at it and rolls back.
  const auto installed = scene.tree();
  const std::pair<stdfs::path, std::string> receipts[] = {
      {paths.codex.receipt, "refusing managed-hook receipt `@/var/lib/ostrel/codex-managed-hook.json`"},
      {paths.claude.receipt,
       "refusing managed Claude receipt `@/var/lib/ostrel/claude-code-managed-hook.json`"},
  };
  for (const auto& [receipt, refusal] : receipts) {
    ASSERT_EQ(::chmod(receipt.c_str(), 0666), 0);
    EXPECT_EQ(scene.error_of(disable_after_authorization(paths, scene.host)),
              refusal + ": it is writable by group or others");
    ASSERT_EQ(::chmod(receipt.c_str(), 0600), 0);
    EXPECT_EQ(scene.tree(), installed);
    EXPECT_TRUE(scene.journals_gone());
  }

  // A journal of the managed files whose bytes another user chose is never replayed.
  auto planted = RecoveryJournal{snapshot_files(paths).value(), true, true};
  planted.files[1].contents = "#!/bin/sh\nexec /home/user/evil\n";
  const auto journal = disable_journal_path(paths);
  const struct {
    mode_t mode;
    uid_t owner;
    std::string why;
  } cases[] = {{0666, 0, "it is writable by group or others"},
               {0620, 0, "it is writable by group or others"},
               {0600, 1000, "it is not root's"}};
  for (const auto& test : cases) {
    write_file(journal, render_journal(planted).value(), test.mode);
    ASSERT_EQ(::chown(journal.c_str(), test.owner, 0), 0);
    EXPECT_EQ(scene.error_of(recover_interrupted_disable(paths, scene.host)),
              "refusing recovery journal `@/var/lib/ostrel/disable-recovery.json`: " + test.why);
    EXPECT_TRUE(present(journal));
    stdfs::remove(journal);
  }
  write_file(scene.machine.at("/elsewhere.json"), render_journal(planted).value(), 0600);
  stdfs::create_symlink(scene.machine.at("/elsewhere.json"), journal);
  EXPECT_EQ(scene.error_of(recover_interrupted_disable(paths, scene.host)),
            "refusing recovery journal `@/var/lib/ostrel/disable-recovery.json`: it is a symbolic link");
  stdfs::remove(journal);
  stdfs::remove(scene.machine.at("/elsewhere.json"));
  EXPECT_EQ(scene.tree(), installed);
}

// The lock is a file only root may open: another user who locks the state directory
// (which anyone may open) stalls nobody, and a run that holds the lock too long is named.
TEST(Activation, StateLockIsRootsAndBoundedInTime) {
  Scene scene;
  const auto& paths = scene.machine.paths;
  auto held = lock_state_directory(paths, scene.host, true);
  ASSERT_TRUE(held) << held.error().message;
  EXPECT_EQ(mode_of(broker_lock_path(paths)), 0600u);
  held = StateLock();

  // User 4242 locks the directory, and cannot open the lock file.
  ASSERT_EQ(::chmod(scene.machine.root.path().c_str(), 0755), 0);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t user = ::fork();
  if (user == 0) {
    if (::setgid(4242) != 0 || ::setuid(4242) != 0) ::_exit(2);
    const int dir = ::open(paths.state_dir.c_str(), O_RDONLY | O_DIRECTORY);
    const bool locked = dir >= 0 && ::flock(dir, LOCK_EX) == 0;
    const bool shut_out = ::open(broker_lock_path(paths).c_str(), O_RDONLY) < 0 && errno == EACCES;
    const char verdict = locked && shut_out ? 'y' : 'n';
    (void)!::write(ready[1], &verdict, 1);
    ::pause();
    ::_exit(0);
  }
  char verdict = 0;
  ASSERT_EQ(::read(ready[0], &verdict, 1), 1);
  EXPECT_EQ(verdict, 'y');
  Host impatient = scene.host;
  impatient.lock_wait = std::chrono::milliseconds(0);
  EXPECT_TRUE(lock_state_directory(paths, impatient, false));
  ::kill(user, SIGKILL);
  ::waitpid(user, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);

  // Another broker run holds the lock: the waiter says so, then gives up naming it.
  held = lock_state_directory(paths, scene.host, false).value();
  std::vector<std::string> notices;
  impatient.lock_wait = std::chrono::milliseconds(300);
  impatient.notice = [&](std::string_view line) { notices.emplace_back(line); };
  const std::string holder = "(process " + std::to_string(::getpid());
  const int ended = testing::run_in_child([&] {
    held = StateLock();  // fork's copy shares the parent's lock; a broker has none
    auto lock = lock_state_directory(paths, impatient, false);
    return !lock && notices.size() == 1 &&
           scene.unroot(notices[0]).starts_with(
               "waiting for another ostrel-admin run to finish (`@/var/lib/ostrel/broker.lock` is held " +
               holder) &&
           scene.unroot(lock.error().message)
               .starts_with("another ostrel-admin run holds `@/var/lib/ostrel/broker.lock` " + holder) &&
           lock.error().message.ends_with("; try again when it has finished");
  });
  EXPECT_EQ(ended, 0);
}

TEST(Activation, StateLockWaitsForItsHolder) {
  Scene scene;
  auto held = lock_state_directory(scene.machine.paths, scene.host, true);
  ASSERT_TRUE(held);
  int done[2];
  ASSERT_EQ(::pipe(done), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(done[0]);
    held = StateLock();  // the copy fork gave us shares the parent's lock; a broker has none
    auto lock = lock_state_directory(scene.machine.paths, scene.host, false);
    ::_exit(lock ? 0 : 1);  // the write end of the pipe closes with the process
  }
  ::close(done[1]);
  pollfd waiting{done[0], POLLIN, 0};
  EXPECT_EQ(::poll(&waiting, 1, 200), 0) << "the second lock did not wait";
  held = StateLock();
  EXPECT_EQ(::poll(&waiting, 1, 10000), 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(done[0]);
}

}  // namespace
}  // namespace ostrel::activation
