// The built programs as a user meets them: `ostrel` asks pkexec, which starts
// /usr/libexec/ostrel/ostrel-admin as root. pkexec, systemctl and the system's
// directories are replaced inside a private mount namespace: /etc, /usr/bin,
// /usr/libexec, /var/lib and the systemd unit directory are overlays whose writes land
// in a temp directory, so nothing outside it changes.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "admin_fixture.hpp"
#include "fake_systemctl.hpp"
#include "support/process_runner.hpp"
#include "support/temp_dir.hpp"

#if defined(OSTREL_BINARY) && defined(OSTREL_ADMIN_BINARY)

namespace ostrel::admin_test {
namespace {

using testing::read_file;
using testing::run_program;

constexpr const char* kOverlaid[] = {"/etc", "/usr/bin", "/usr/libexec", "/var/lib",
                                     "/usr/lib/systemd/system"};

// Mounts made here, undone (lazily) in reverse order when the test ends.
class PrivateMounts {
 public:
  explicit PrivateMounts(const stdfs::path& scratch) : scratch_(scratch) {}
  ~PrivateMounts() {
    for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  }

  // A private namespace whose mounts never reach the rest of the system.
  static std::string enter() {
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("private /: ") + std::strerror(errno);
    }
    return "";
  }
  bool overlay(const stdfs::path& target) {
    const auto base = scratch_ / ("overlay" + std::to_string(mounted_.size()));
    stdfs::create_directories(base / "upper");
    stdfs::create_directories(base / "work");
    const std::string options = "lowerdir=" + target.native() + ",upperdir=" + (base / "upper").native() +
                                ",workdir=" + (base / "work").native();
    return record(::mount("overlay", target.c_str(), "overlay", 0, options.c_str()), target);
  }
  bool bind(const stdfs::path& source, const stdfs::path& target) {
    write_file(target, "", 0755);
    return record(::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr), target);
  }

 private:
  bool record(int result, const stdfs::path& target) {
    if (result == 0) mounted_.push_back(target);
    return result == 0;
  }
  stdfs::path scratch_;
  std::vector<stdfs::path> mounted_;
};

// The package as installed in a private mount namespace: both programs, the daemon, its
// unit and the hook helper; the desktop user 4242 with a home in the scratch directory;
// pkexec and systemctl replaced.
struct InstalledPackage {
  InstalledPackage() : mounts(scratch.path()) {}

  // Empty when everything is in place, else why the test cannot run here.
  std::string set_up() {
    if (std::string why = PrivateMounts::enter(); !why.empty()) return why;
    // Past this point a failure is the test's own, not a missing feature of the host.
    for (const char* dir : kOverlaid) {
      if (!mounts.overlay(dir)) {
        ADD_FAILURE() << dir << ": " << std::strerror(errno);
        return "overlay failed";
      }
    }
    if (!mounts.bind(OSTREL_BINARY, "/usr/libexec/ostrel/ostrel") ||
        !mounts.bind(OSTREL_ADMIN_BINARY, "/usr/libexec/ostrel/ostrel-admin")) {
      ADD_FAILURE() << "bind: " << std::strerror(errno);
      return "bind failed";
    }
    write_file("/usr/libexec/ostrel/ostreld", "#!/bin/sh\nexit 0\n", 0755);
    write_file("/usr/libexec/ostrel/ostrel-hook", "#!/bin/sh\nexit 0\n", 0755);
    write_file("/usr/lib/systemd/system/ostreld.service", "[Service]\nExecStart=/usr/libexec/ostrel/ostreld\n");

    // The desktop user, and Polkit: pkexec runs the program as root (we are root already)
    // with PKEXEC_UID naming the user and a cleared environment, as the real one does.
    stdfs::create_directories(home);
    {
      std::ofstream passwd("/etc/passwd", std::ios::app);
      passwd << "ostrel-e2e:x:4242:4242::" << home.native() << ":/bin/sh\n";
    }
    write_file(scratch / "pkexec-uid", "4242");
    write_file("/usr/bin/pkexec", "#!/bin/sh\n[ \"$1\" = --disable-internal-agent ] || exit 127\nshift\n"
               "echo \"$*\" >> '" + (scratch / "pkexec-calls").native() + "'\n"
               "exec env -i PKEXEC_UID=\"$(cat '" + (scratch / "pkexec-uid").native() + "')\" "
               "PATH=/usr/bin:/bin:/usr/sbin:/sbin \"$@\"\n", 0755);
    write_file("/usr/bin/systemctl", read_file(systemctl.program()), 0755);
    user.env = {{"HOME", home.native()}, {"PATH", "/usr/bin:/bin"}};
    return "";
  }

  testing::RunResult ostrel(std::vector<std::string> args) const { return run_program(OSTREL_BINARY, args, user); }
  // The broker started the way ostrel asks pkexec to start it.
  testing::RunResult admin(const std::string& action) const {
    return run_program("/usr/bin/pkexec", {"--disable-internal-agent", "/usr/libexec/ostrel/ostrel-admin", action},
                       user);
  }

  testing::TempDir scratch;
  PrivateMounts mounts;
  stdfs::path home = scratch / "home";
  FakeSystemctl systemctl;
  testing::RunOptions user;
};

TEST(PkexecEndToEnd, ProtectionCommandsReachTheBroker) {
  InstalledPackage package;
  if (const std::string why = package.set_up(); !why.empty()) {
    GTEST_SKIP() << "no private mount namespace here: " << why;
  }
  const auto& scratch = package.scratch;
  const auto& home = package.home;
  const auto& systemctl = package.systemctl;
  const auto& user = package.user;
  const auto ostrel = [&](std::vector<std::string> args) { return package.ostrel(std::move(args)); };

  // Activation has no `ostrel` command; the broker is started the way pkexec is asked to.
  const auto activated =
      run_program("/usr/bin/pkexec", {"--disable-internal-agent", "/usr/libexec/ostrel/ostrel-admin", "activate"}, user);
  ASSERT_EQ(activated.exit_code, 0) << activated.err;
  EXPECT_EQ(activated.out.rfind("activation completed\n{\n  \"schema_version\": 1,", 0), 0u) << activated.out;
  EXPECT_TRUE(present("/etc/claude-code/managed-settings.d/50-ostrel.json"));
  EXPECT_TRUE(present("/usr/libexec/ostrel/codex-hooks/ostrel-codex-hook"));
  EXPECT_TRUE(systemctl.enabled() && systemctl.active());

  // Every status surface, for root and for the desktop user, sees Claude Code guarded by
  // the managed drop-in: no user hook to repair. A changed drop-in is reported as such.
  ASSERT_EQ(::chmod(scratch.path().c_str(), 0755), 0);
  ASSERT_EQ(::chown(home.c_str(), 4242, 4242), 0);
  const auto as_user = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--reuid=4242", "--regid=4242", "--clear-groups", OSTREL_BINARY});
    return run_program("/usr/bin/setpriv", args, user);
  };
  const stdfs::path drop_in = "/etc/claude-code/managed-settings.d/50-ostrel.json";
  const auto claude_record = [](const testing::RunResult& run) {
    const auto document = nlohmann::json::parse(run.out, nullptr, false);
    return document.is_discarded() ? nlohmann::json() : document["integrations"][0];
  };
  for (const auto& [who, run] :
       {std::pair{std::string("root"), std::function(ostrel)}, std::pair{std::string("user"), std::function(as_user)}}) {
    SCOPED_TRACE(who);
    for (const char* command : {"status", "doctor"}) {
      const auto shown = run({command});
      EXPECT_NE(shown.out.find("\nClaude Code hook: managed hook installed (" + drop_in.native() + ")\n"),
                std::string::npos)
          << shown.out << shown.err;
      EXPECT_EQ(shown.out.find("ostrel install claude-code"), std::string::npos) << shown.out;
    }
    const auto claude = claude_record(run({"status", "--json"}));
    EXPECT_EQ(claude.value("hook_status", ""), "managed hook installed") << claude.dump();
    EXPECT_EQ(claude.value("protection_status", ""), "protected") << claude.dump();
    EXPECT_EQ(claude["degraded_reasons"], nlohmann::json::array()) << claude.dump();
    EXPECT_TRUE(claude["repair"].is_null()) << claude.dump();
    EXPECT_NE(run({"self-test"}).out.find("[PASS] Claude Code hook installed — wired through the "
                                          "system-managed drop-in"),
              std::string::npos);
  }
  const std::string written = read_file(drop_in);
  write_file(drop_in, written + " ", 0644);
  for (const auto& [who, run] :
       {std::pair{std::string("root"), std::function(ostrel)}, std::pair{std::string("user"), std::function(as_user)}}) {
    SCOPED_TRACE(who);
    const auto shown = run({"status"});
    EXPECT_NE(shown.out.find("; managed drop-in `" + drop_in.native() +
                             "` changed: it was changed since Ostrel wrote it\n"),
              std::string::npos)
        << shown.out;
    EXPECT_NE(shown.out.find("protection state: degraded"), std::string::npos) << shown.out;
    const auto claude = claude_record(run({"status", "--json"}));
    EXPECT_EQ(claude.value("protection_status", ""), "not protected") << claude.dump();
    EXPECT_NE(claude["degraded_reasons"].dump().find("claude_managed_drop_in_changed"), std::string::npos)
        << claude.dump();
  }
  write_file(drop_in, written, 0644);

  const auto stopped = ostrel({"protection", "stop"});
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_EQ(stopped.out, "completed: stop the Ostrel protection service\n");
  EXPECT_FALSE(systemctl.active());

  const auto disabled = ostrel({"protection", "disable"});
  EXPECT_EQ(disabled.exit_code, 0) << disabled.err;
  EXPECT_EQ(disabled.out,
            "protection disabled\nservice: enabled=false active=false\nCodex managed hook: Absent\n"
            "Claude Code managed hook: NotInstalled\nlocal data: preserved\n"
            "agent user configuration and MCP definitions: unchanged\n");
  EXPECT_FALSE(present("/etc/claude-code/managed-settings.d/50-ostrel.json"));
  EXPECT_FALSE(systemctl.enabled());

  // Importing a policy may relax it: the broker confirms the authorization first.
  const std::string policy_text =
      "[policy]\nid = \"relaxed\"\nversion = \"1\"\n\n[[rules]]\nid = \"log-git\"\n"
      "description = \"Git\"\ndecision = \"log\"\nreason = \"git\"\nwhen.command_tokens = [\"git\"]\n";
  stdfs::create_directories(home / ".config/ostrel");
  const auto imported = ostrel({"policy", "import", scratch.write("relaxed.toml", policy_text).native()});
  EXPECT_EQ(imported.exit_code, 0) << imported.err;
  EXPECT_EQ(imported.out.rfind("authorized: apply a policy that may weaken Ostrel protection\n", 0), 0u)
      << imported.out;
  EXPECT_EQ(read_file(home / ".config/ostrel/policy.toml"), policy_text);

  // A broker that refuses closes the gate: ostrel changes nothing and says so.
  write_file(scratch / "pkexec-uid", "4243");
  const auto refused = ostrel({"protection", "stop"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err,
            "ostrel-admin: Polkit invoking user no longer exists\n"
            "authorization was cancelled or rejected for stop the Ostrel protection service; protection was "
            "not changed\n");

  EXPECT_EQ(read_file(scratch / "pkexec-calls"),
            "/usr/libexec/ostrel/ostrel-admin activate\n/usr/libexec/ostrel/ostrel-admin stop\n"
            "/usr/libexec/ostrel/ostrel-admin disable\n/usr/libexec/ostrel/ostrel-admin relax-policy\n"
            "/usr/libexec/ostrel/ostrel-admin stop\n");
}

// Root acts on nothing another user could change: each such path on the real system
// locations is refused with its message, and nothing is written.
TEST(PkexecEndToEnd, BrokerRefusesGroundAnotherUserCouldChange) {
  InstalledPackage package;
  if (const std::string why = package.set_up(); !why.empty()) {
    GTEST_SKIP() << "no private mount namespace here: " << why;
  }
  const stdfs::path sudoers = "/etc/sudoers.d/ostrel-planted";
  const stdfs::path state = "/var/lib/ostrel";
  const auto plant_journal = [&](const std::string& path) {
    const std::string journal = R"({"files":[{"path":")" + path + R"(","contents":[35,10]}],)"
                                R"("service_was_enabled":true,"service_was_active":true})";
    write_file(state / "disable-recovery.json", journal);
  };
  const auto expect_refused = [&](const std::string& action, const std::string& message) {
    const auto result = package.admin(action);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "ostrel-admin: " + message + "\n");
    EXPECT_EQ(result.out, "");
    EXPECT_FALSE(present(sudoers));
    EXPECT_FALSE(present("/etc/claude-code/managed-settings.d/50-ostrel.json"));
    EXPECT_FALSE(present("/usr/libexec/ostrel/codex-hooks/ostrel-codex-hook"));
    EXPECT_FALSE(package.systemctl.enabled() || package.systemctl.active());
  };

  // A state directory others may write, with a journal planted in it.
  const std::string untrusted_state =
      "untrusted state directory `/var/lib/ostrel`: `/var/lib/ostrel` is writable by group or others; it must "
      "be a directory owned by root without group or other write";
  stdfs::create_directories(state);
  ASSERT_EQ(::chmod(state.c_str(), 01777), 0);
  plant_journal(sudoers.native());
  for (const char* action : {"relax-policy", "stop", "activate", "disable"}) {
    SCOPED_TRACE(action);
    expect_refused(action, untrusted_state);
  }
  // The same journal in a directory only root may write is no journal of ours.
  ASSERT_EQ(::chmod(state.c_str(), 0755), 0);
  expect_refused("relax-policy",
                 "refusing recovery journal `/var/lib/ostrel/disable-recovery.json`: it does not name exactly the "
                 "managed files");
  stdfs::remove(state / "disable-recovery.json");

  // Package directories others may write, and the Claude Code settings reached through a
  // link to a directory of the user's.
  const std::string blocked = "activation preview contains blockers\n  ";
  ASSERT_EQ(::chmod("/usr/libexec/ostrel", 0777), 0);
  const auto writable_libexec = package.admin("activate");
  EXPECT_EQ(writable_libexec.exit_code, 1);
  EXPECT_EQ(writable_libexec.err.rfind("ostrel-admin: " + blocked +
                                           "Claude Code managed-hook conflict: untrusted package-owned file "
                                           "`/usr/libexec/ostrel/ostrel-hook`: `/usr/libexec/ostrel` is writable "
                                           "by group or others\n",
                                       0),
            0u)
      << writable_libexec.err;
  ASSERT_EQ(::chmod("/usr/libexec/ostrel", 0755), 0);
  const auto users_dir = package.scratch / "users-claude-code";
  stdfs::create_directories(users_dir / "managed-settings.d");
  ASSERT_EQ(::chown(users_dir.c_str(), 4242, 4242), 0);
  ASSERT_EQ(::chown((users_dir / "managed-settings.d").c_str(), 4242, 4242), 0);
  stdfs::remove_all("/etc/claude-code");
  stdfs::create_symlink(users_dir, "/etc/claude-code");
  expect_refused("activate", blocked +
                                 "untrusted managed directory `/etc/claude-code/managed-settings.d`: "
                                 "`/etc/claude-code` is a symbolic link");
  EXPECT_TRUE(stdfs::is_empty(users_dir / "managed-settings.d"));
  stdfs::remove("/etc/claude-code");

  // The user's ~/.claude linked to a directory only root may read: activation neither
  // hashes nor names what is behind it.
  write_file("/var/lib/root-only/settings.json", R"({"secret":true})", 0600);
  ASSERT_EQ(::chmod("/var/lib/root-only", 0700), 0);
  stdfs::create_symlink("/var/lib/root-only", package.home / ".claude");
  const auto activated = package.admin("activate");
  ASSERT_EQ(activated.exit_code, 0) << activated.err;
  EXPECT_EQ(activated.out.find("settings.json"), std::string::npos) << activated.out;
  EXPECT_EQ(read_file(state / "activation-receipt.json").find("settings.json"), std::string::npos);
  EXPECT_EQ(package.admin("disable").exit_code, 0);
  stdfs::remove_all("/var/lib/root-only");
}

// Removing every agent's hook leaves the user as before and nothing "degraded": a file
// Ostrel created goes, a file the user had comes back byte for byte, and the report names
// what stays. Run as root in the private namespace, so that the managed Codex hook's
// system files are written and removed there only.
TEST(PkexecEndToEnd, UninstallingEveryAgentLeavesTheUserAsBefore) {
  InstalledPackage package;
  if (const std::string why = package.set_up(); !why.empty()) {
    GTEST_SKIP() << "no private mount namespace here: " << why;
  }
  const auto report = [&](std::vector<std::string> args) {
    const auto run = package.ostrel(args);
    EXPECT_EQ(run.exit_code, 0) << args[0] << ": " << run.err << run.out;
    return run.out;
  };
  const auto contains = [](const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  };
  const auto names_in = [](const stdfs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : stdfs::directory_iterator(dir))
      names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  };
  // The user's own files, in the user's own layout.
  const std::string own_claude =
      "{\n    \"model\": \"opus\",\n    \"hooks\": {\"Stop\": [{\"hooks\": "
      "[{\"type\": \"command\", \"command\": \"/usr/local/bin/notify\"}]}]}\n}\n";
  const std::string own_qwen = "{\"ui\": {\"theme\": \"dark\"}, \"hooks\": {}}";

  for (const bool users_files : {false, true}) {
    SCOPED_TRACE(users_files ? "home with the user's own settings" : "fresh home");
    const stdfs::path home = package.scratch / (users_files ? "home-own" : "home-fresh");
    package.user.env["HOME"] = home.native();
    const stdfs::path claude = home / ".claude/settings.json";
    const stdfs::path qwen = home / ".qwen/settings.json";
    const stdfs::path pins = home / ".config/ostrel/mcp/servers.toml";
    if (users_files) {
      write_file(claude, own_claude);
      write_file(qwen, own_qwen);
    }

    EXPECT_TRUE(contains(report({"setup"}), "\nClaude Code hook: hook command present ("));
    report({"install", "qwen"});
    EXPECT_TRUE(contains(report({"install", "codex"}), "\nresult: installed managed Codex hook\n"));
    write_file(pins, "schema_version = 1\n");
    EXPECT_EQ(report({"status"}).find("protection state: not configured"), std::string::npos);

    const std::string claude_out = report({"uninstall", "claude-code"});
    const std::string qwen_out = report({"uninstall", "qwen"});
    EXPECT_TRUE(contains(report({"uninstall", "codex"}),
                         "\nresult: removed unchanged managed Codex hook entries\nleft in place: "
                         "`/etc/codex/requirements.toml` without Ostrel's entries"));
    EXPECT_FALSE(present("/usr/libexec/ostrel/codex-hooks/ostrel-codex-hook"));
    for (const auto& [file, out, own] :
         {std::tuple{claude, claude_out, own_claude}, std::tuple{qwen, qwen_out, own_qwen}}) {
      SCOPED_TRACE(file.native());
      EXPECT_TRUE(contains(out, "\nleft in place: MCP server pins `" + pins.native() + "`")) << out;
      if (users_files) {
        EXPECT_EQ(read_file(file), own);
        const std::string backup = file.native() + ".ostrel.bak";
        EXPECT_TRUE(contains(out,
                             "\nleft in place: Ostrel's backup copies of the settings file "
                             "(delete them when no longer needed): `" +
                                 backup + "` `" + backup + ".1`\n"))
            << out;
        EXPECT_EQ(names_in(file.parent_path()),
                  (std::vector<std::string>{"settings.json", "settings.json.ostrel.bak",
                                            "settings.json.ostrel.bak.1"}));
      } else {
        EXPECT_TRUE(contains(out,
                             "\nremoved the settings file: Ostrel created it and it held "
                             "nothing else\n"))
            << out;
        EXPECT_FALSE(contains(out, "backup copies")) << out;
        EXPECT_TRUE(names_in(file.parent_path()).empty());
      }
    }

    const std::string claude_line = users_files ? "not installed (" + claude.native() + ")"
                                                : "not found (" + claude.native() + ")";
    const std::string qwen_line =
        users_files ? "not installed (" + qwen.native() + ")" : "not found (" + qwen.native() + ")";
    for (const char* command : {"status", "doctor"}) {
      SCOPED_TRACE(command);
      const std::string shown = report({command});
      EXPECT_TRUE(contains(shown, "\nClaude Code hook: " + claude_line + "\n")) << shown;
      EXPECT_TRUE(contains(shown, "\nQwen hook: " + qwen_line + "\n")) << shown;
      EXPECT_TRUE(contains(shown, "\nCodex hook: not found (")) << shown;
      EXPECT_TRUE(contains(shown,
                           "\nprotection state: not configured\nprotection: no agent hook "
                           "is installed; Claude Code, Codex and Qwen Code actions are not "
                           "guarded\n"))
          << shown;
      EXPECT_FALSE(contains(shown, "degraded\n")) << shown;
    }
    const auto document = nlohmann::json::parse(report({"status", "--json"}), nullptr, false);
    ASSERT_FALSE(document.is_discarded());
    EXPECT_EQ(document["protection"]["state"], "not configured") << document["protection"].dump();
    const auto& integrations = document["integrations"];
    EXPECT_EQ(integrations[0]["hook_status"], users_files ? "not installed" : "not found");
    EXPECT_EQ(integrations[1]["hook_status"], "not found");
    EXPECT_EQ(integrations[2]["hook_status"], users_files ? "not installed" : "not found");
  }
}

}  // namespace
}  // namespace ostrel::admin_test

#endif
