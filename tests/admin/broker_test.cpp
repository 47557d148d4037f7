/*
 * Runs the privileged broker's actions against a machine built under a temp root and, where the
 * build supplies the binaries, against the built programs. A Broker object points the context's
 * user lookup, paths, systemctl and conformance executable at test-owned ones. A test alters that
 * object, passes action words through it, then compares the exact text returned, the systemctl
 * call log and the files left behind. The conformance script saves what it saw in a records
 * directory apart from the scratch directory, so the evidence outlives the scratch homes.
 */
#include "admin/broker.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "admin_fixture.hpp"
#include "fake_systemctl.hpp"
#include "support/process_runner.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::admin {
namespace {

using admin_test::FakeSystemctl;
using admin_test::Machine;
using admin_test::present;
using admin_test::write_file;
using testing::read_file;
namespace stdfs = std::filesystem;

// The expected messages are literal copies, so a change of wording in the broker fails these tests
// until both sides agree.
constexpr const char* kRoot = "ostrel-admin must be launched by Polkit as root";
constexpr const char* kUsage =
    "usage: ostrel-admin <activate|stop|disable|uninstall|relax-policy|remember-approval>";
constexpr const char* kUnknown = "unknown administrative action";
constexpr const char* kNoPolkit = "activation must be launched by Polkit for a desktop user";
constexpr const char* kBadUid = "Polkit provided an invalid invoking user identity";
constexpr const char* kNoUser = "Polkit invoking user no longer exists";
// This one is a success text: it ends in a newline, and outcome() returns it without the "error: "
// prefix.
constexpr const char* kRelaxed = "authorized: apply a policy that may weaken Ostrel protection\n";

TEST(InvokingUid, AcceptsOnlyPlainDecimal32BitNumbers) {
  // One leading plus and leading zeros are accepted, so "0001000" gives 1000. The largest value is
  // 4294967295, which is 2^32 - 1; 4294967296 is refused instead of wrapping round to 0. Blanks on
  // either side, a lone sign and an exponent are refused too.
  const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
      {"+1000", 1000},    {"0", 0},           {"0001000", 1000},        {"4294967295", 4294967295u},
      {"-1000", {}},      {"", {}},           {"+", {}},                {"1000 ", {}},
      {" 1000", {}},      {"4294967296", {}}, {"++1", {}},              {"1e3", {}},
      {"99999999999999999999999", {}},
  };
  for (const auto& [text, uid] : cases) EXPECT_EQ(parse_invoking_uid(text), uid) << '"' << text << '"';
}

// A broker on a machine under a temp root: user 1000 lives in its home, systemctl is the
// fake, and the conformance executable is a script that records how it was run.
struct Broker {
  Broker() {
    context.effective_uid = 0;
    context.pkexec_uid = "1000";
    // This lambda and the one for the paths capture `this`, so a Broker has to stay where it was
    // built: a copy would carry lambdas that still read the first object's users and root. The
    // table is searched at call time, so entries a test changes later are seen.
    context.lookup_user = [this](std::uint32_t uid) -> std::optional<UserEntry> {
      auto found = users.find(uid);
      if (found == users.end()) return std::nullopt;
      return found->second;
    };
    // Only the home varies with the looked-up user; the root stays this machine's, which keeps the
    // system paths under the temp directory.
    context.paths = [this](const stdfs::path& home) {
      return activation_preflight::ActivationPreflightPaths::under(machine.root.path(), home);
    };
    // The script written below obeys marker files in the records directory, named after the client
    // in its second argument: "codex.link" holds the target of a link to make in HOME,
    // "codex.no-read" ends it before it reads its input, "codex.kill" makes it kill itself, and
    // "codex.exit" holds the exit code. The ".env" record is written before the markers are looked
    // at, so it exists in these cases too. It reads the environment from /proc, which shows what
    // the process was started with and not what the shell added.
    context.conformance_executable = machine.paths.activation_helper;
    context.scratch_base = scratch.path();
    context.host.systemctl = systemctl.program();
    users[1000] = UserEntry{machine.paths.home.native()};
    // The stand-in hook command: writes what it saw to a file named after its client and
    // exits with the code found in "exit-<client>" (0 when there is none).
    write_file(machine.paths.activation_helper, "#!/bin/sh\nrecord='" + records.path().native() +
        "'/\"$2\"\nout=$(readlink /proc/$$/fd/1); err=$(readlink /proc/$$/fd/2)\n"
        "{ echo \"args=$*\"; tr '\\0' '\\n' < /proc/$$/environ; echo \"out=$out\"; echo \"err=$err\";"
        " echo \"mode=$(stat -c %a \"$HOME/..\")\"; } > \"$record.env\"\n"
        "[ -e \"$record.link\" ] && ln -s \"$(cat \"$record.link\")\" \"$HOME/link\"\n"
        "[ -e \"$record.no-read\" ] && exit 0\n"
        "cat > \"$record.stdin\"\n"
        "[ -e \"$record.kill\" ] && kill -9 $$\n"
        "exit $(cat \"$record.exit\" 2>/dev/null || echo 0)\n", 0755);
  }

  tl::expected<std::string, AdminError> run(std::vector<std::string> words) const {
    return run_privileged_broker(words, context);
  }
  // Folds success and failure into one string so that a table row needs a single expected value;
  // the "error: " prefix tells the two apart.
  std::string outcome(std::vector<std::string> words) const {
    auto done = run(std::move(words));
    return done ? *done : "error: " + done.error().message;
  }
  std::string record(const std::string& name) const { return read_file(records / name); }
  // A run is expected to remove its own scratch directory, so anything left here means the cleanup
  // was missed.
  bool scratch_empty() const { return stdfs::is_empty(scratch.path()); }

  Machine machine;
  testing::TempDir records;
  testing::TempDir scratch;
  FakeSystemctl systemctl;
  std::map<std::uint32_t, UserEntry> users;
  // Declared last, so it is destroyed first, before the machine and users that its lambdas refer
  // to.
  BrokerContext context;
};

// The rows follow the order of the checks. The first has neither root nor an action word and still
// gets the root message, so the effective user is checked before the words.
TEST(Broker, ChecksInOrderBeforeTouchingAnything) {
  struct Case {
    const char* name;
    std::function<void(Broker&)> set_up;
    std::vector<std::string> words;
    std::string outcome;
  };
  // A PKEXEC_UID that is not UTF-8 gets the same message as a missing one, while "-1000" is
  // readable text and fails later as a bad number. Words must match exactly, so "Stop" and "stop "
  // are unknown. User 0 passes once the table has an entry for it.
  const Case cases[] = {
      {"not root", [](Broker& b) { b.context.effective_uid = 1000; }, {}, std::string("error: ") + kRoot},
      {"no word", [](Broker&) {}, {}, std::string("error: ") + kUsage},
      {"two words", [](Broker&) {}, {"stop", "stop"}, std::string("error: ") + kUsage},
      {"capital", [](Broker&) {}, {"Stop"}, std::string("error: ") + kUnknown},
      {"blank", [](Broker&) {}, {"stop "}, std::string("error: ") + kUnknown},
      {"no PKEXEC_UID", [](Broker& b) { b.context.pkexec_uid.reset(); }, {"stop"}, std::string("error: ") + kNoPolkit},
      {"PKEXEC_UID not UTF-8", [](Broker& b) { b.context.pkexec_uid = "\xff"; }, {"relax-policy"},
       std::string("error: ") + kNoPolkit},
      {"bad id", [](Broker& b) { b.context.pkexec_uid = "-1000"; }, {"relax-policy"}, std::string("error: ") + kBadUid},
      {"unknown user", [](Broker& b) { b.context.pkexec_uid = "1001"; }, {"relax-policy"},
       std::string("error: ") + kNoUser},
      {"no home", [](Broker& b) { b.users[1000].home.reset(); }, {"relax-policy"},
       "error: Polkit invoking user has no home directory"},
      {"home not UTF-8", [](Broker& b) { b.users[1000].home = "/home/\xff"; }, {"relax-policy"},
       "error: Polkit invoking user home is not valid UTF-8"},
      {"home is /", [](Broker& b) { b.users[1000].home = "/"; }, {"relax-policy"},
       "error: Polkit invoking user home is unsafe"},
      {"relative home", [](Broker& b) { b.users[1000].home = "home/user"; }, {"relax-policy"},
       "error: Polkit invoking user home is unsafe"},
      {"home is //", [](Broker& b) { b.users[1000].home = "//"; }, {"relax-policy"}, kRelaxed},
      {"root itself", [](Broker& b) { b.context.pkexec_uid = "0"; b.users[0] = UserEntry{"/root"}; },
       {"relax-policy"}, kRelaxed},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // A fresh broker for each row, because set_up changes the context and the user table.
    Broker broker;
    test.set_up(broker);
    EXPECT_EQ(broker.outcome(test.words), test.outcome);
    // This holds for the accepted rows as well: relax-policy only returns its authorization text,
    // without calling systemctl or creating the state directory.
    EXPECT_EQ(broker.systemctl.calls(), "");
    EXPECT_FALSE(present(broker.machine.paths.state_dir));
  }
}

TEST(Broker, AuthorizationsAndStop) {
  Broker broker;
  EXPECT_EQ(broker.outcome({"uninstall"}), "authorized: remove Ostrel-owned protected installation entries\n");
  EXPECT_EQ(broker.outcome({"remember-approval"}), "authorized: remember an Ostrel approval for this repository\n");
  EXPECT_EQ(broker.outcome({"stop"}), "completed: stop the Ostrel protection service\n");
  // The log covers all three actions so far, so this also shows that uninstall and
  // remember-approval made no systemctl call.
  EXPECT_EQ(broker.systemctl.calls(), "stop ostreld.service\n");
  // Two different failures: here systemctl runs and refuses, while below the program does not
  // exist and cannot be started, which adds the system's error text and the hint that protection
  // may be unchanged.
  broker.systemctl.set("fail-stop");
  EXPECT_EQ(broker.outcome({"stop"}), "error: failed to stop the Ostrel protection service; systemctl rejected the request");
  broker.context.host.systemctl = (broker.records / "missing").native();
  EXPECT_EQ(broker.outcome({"stop"}),
            "error: failed to stop the Ostrel protection service: No such file or directory (os error "
            "2); protection may be unchanged");
}

// A disable journal of this machine: the five managed files, all absent but the Claude
// Code receipt.
activation::RecoveryJournal old_receipt_journal(const activation::ActivationPreflightPaths& paths) {
  // The snapshot takes the files as they are now, and index 4 is the Claude Code receipt. Code
  // that edits the journal by index depends on the order in which snapshot_files lists them.
  auto files = activation::snapshot_files(paths).value();
  files.at(4).contents = "old receipt";
  return {files, true, true};
}

// relax-policy changes nothing by itself, so the restored receipt and the running service can only
// come from the replay.
TEST(Broker, EveryActionReplaysAnInterruptedDisableFirst) {
  Broker broker;
  const auto& paths = broker.machine.paths;
  const auto journal = old_receipt_journal(paths);
  // write_file also creates the state directory, whose mode then depends on the umask. A umask
  // that leaves group or other write would make the broker refuse the directory before it replays
  // anything.
  write_file(activation::disable_journal_path(paths), activation::render_journal(journal).value());
  EXPECT_EQ(broker.outcome({"relax-policy"}), kRelaxed);
  EXPECT_EQ(read_file(paths.claude.receipt), "old receipt");
  // The journal has to go once it is replayed, or the next action would restore the old state
  // again.
  EXPECT_FALSE(present(activation::disable_journal_path(paths)));
  EXPECT_TRUE(broker.systemctl.enabled() && broker.systemctl.active());
}

// A state directory that another user may write would let them plant a journal naming
// any file for root to write: every action is refused before anything is read from it
// or written, whatever the journal says.
TEST(Broker, RefusesEveryActionOverAStateDirectoryAnotherUserMayWrite) {
  struct Case {
    const char* name;
    mode_t mode;
    uid_t uid;
    gid_t gid;
    std::string why;
  };
  // The sticky bit in 1777 does not excuse the write bits. In the last row the mode alone would
  // pass, so the owner is what gets it refused.
  const Case cases[] = {
      {"1777", 01777, 0, 0, "is writable by group or others"},
      {"0775 with the user's group", 0775, 0, 1000, "is writable by group or others"},
      {"the user's", 0755, 1000, 1000, "is not owned by root"},
  };
  for (const auto& test : cases) {
    for (const char* action : {"relax-policy", "stop", "activate", "disable"}) {
      SCOPED_TRACE(std::string(test.name) + " " + action);
      Broker broker;
      const auto& paths = broker.machine.paths;
      // at() puts this under the temp root, so even a broker that obeyed the journal would not
      // reach the host's own file.
      const auto target = broker.machine.at("/etc/sudoers.d/ostrel");
      stdfs::create_directories(paths.state_dir);
      // The mode is set by chmod because the umask would strip the group and other write bits from
      // a newly created directory.
      ASSERT_EQ(::chmod(paths.state_dir.c_str(), test.mode), 0);
      ASSERT_EQ(::chown(paths.state_dir.c_str(), test.uid, test.gid), 0);
      // A journal that renders without error, so the refusal has to come from the directory and
      // not from malformed text.
      const activation::RecoveryJournal journal{{{target.native(), "user ALL=(ALL) NOPASSWD: ALL\n"}}, true, true};
      write_file(activation::disable_journal_path(paths), activation::render_journal(journal).value());
      // The path appears twice because the message names the state directory first and then the
      // directory that failed the check. Here they are the same; in the writable parent case
      // further down they differ.
      EXPECT_EQ(broker.outcome({action}), "error: untrusted state directory `" + paths.state_dir.native() +
                                              "`: `" + paths.state_dir.native() + "` " + test.why +
                                              "; it must be a directory owned by root without group or other write");
      EXPECT_FALSE(present(target));
      EXPECT_EQ(broker.systemctl.calls(), "");
      EXPECT_TRUE(broker.scratch_empty());
      EXPECT_FALSE(present(claude_managed_install::drop_in_path(paths.claude)));
    }
  }
  // The same through a link to a root directory, and through a writable parent.
  Broker linked;
  const auto& paths = linked.machine.paths;
  // The link's target is an ordinary directory made by root, which leaves the link itself as the
  // reason for the refusal.
  stdfs::create_directories(linked.machine.at("/srv/ostrel"));
  stdfs::create_directories(paths.state_dir.parent_path());
  stdfs::create_symlink(linked.machine.at("/srv/ostrel"), paths.state_dir);
  EXPECT_EQ(linked.outcome({"stop"}), "error: untrusted state directory `" + paths.state_dir.native() + "`: `" +
                                          paths.state_dir.native() +
                                          "` is a symbolic link; it must be a directory owned by root without "
                                          "group or other write");
  // Removes the link and not the directory it points to. The state directory then does not exist,
  // so the check falls on its parent.
  stdfs::remove(paths.state_dir);
  ASSERT_EQ(::chmod(paths.state_dir.parent_path().c_str(), 0777), 0);
  EXPECT_EQ(linked.outcome({"activate"}), "error: untrusted state directory `" + paths.state_dir.native() + "`: `" +
                                              paths.state_dir.parent_path().native() +
                                              "` is writable by group or others; it must be a directory owned by "
                                              "root without group or other write");
  // The parent is judged before the state directory is created in it.
  EXPECT_FALSE(present(paths.state_dir));
  EXPECT_EQ(linked.systemctl.calls(), "");
}

// A journal in the root-only state directory that names another file is refused too.
TEST(Broker, RefusesAPlantedJournalNamingAnotherFile) {
  Broker broker;
  const auto& paths = broker.machine.paths;
  const auto target = broker.machine.at("/etc/sudoers.d/ostrel");
  auto journal = old_receipt_journal(paths);
  // Only the fifth entry is renamed; the other four keep their proper paths, so one foreign name
  // is enough to refuse the whole journal.
  journal.files.at(4).path = target.native();
  write_file(activation::disable_journal_path(paths), activation::render_journal(journal).value());
  EXPECT_EQ(broker.outcome({"relax-policy"}), "error: refusing recovery journal `" +
                                                  activation::disable_journal_path(paths).native() +
                                                  "`: it does not name exactly the managed files");
  EXPECT_FALSE(present(target));
  EXPECT_EQ(broker.systemctl.calls(), "");
}

TEST(Broker, ConformanceRunsInAPrivateScratchHome) {
  Broker broker;
  // Both flags must be true, one for each client's run.
  EXPECT_EQ(isolated_conformance(broker.context), std::make_pair(true, true));
  EXPECT_TRUE(broker.scratch_empty());
  for (const auto& [client, payload] : {std::pair{"codex", kCodexPayload}, std::pair{"claude-code", kClaudePayload}}) {
    SCOPED_TRACE(client);
    const std::string env = broker.record(std::string(client) + ".env");
    // The directory name is made of the client, the process id and a running number. The broker
    // runs inside this process, so getpid() gives the same id here.
    const std::string base = broker.scratch.path().native() + "/ostrel-activation-conformance-" + client + "-" +
                             std::to_string(::getpid()) + "-";
    // rfind with position 0 is a prefix test. The directory is then cut out between "HOME=" and
    // "/home": from "HOME=/t/x-codex-42-7/home" it takes "/t/x-codex-42-7".
    EXPECT_EQ(env.rfind(std::string("args=hook ") + client + "\nHOME=" + base, 0), 0u) << env;
    // Exactly the five variables, in order, all inside one scratch directory.
    const std::string dir = env.substr(env.find("HOME=") + 5, env.find("/home\n") - env.find("HOME=") - 5);
    // The whole record is compared, so one inherited variable such as PATH would fail it. The mode
    // is that of "$HOME/..", the scratch directory itself, which has to be closed to group and
    // others.
    EXPECT_EQ(env, std::string("args=hook ") + client + "\nHOME=" + dir + "/home\nCODEX_HOME=" + dir +
                       "/codex\nCLAUDE_CONFIG_DIR=" + dir + "/claude\nXDG_CONFIG_HOME=" + dir +
                       "/config\nXDG_STATE_HOME=" + dir + "/state\nout=/dev/null\nerr=/dev/null\nmode=700\n");
    EXPECT_EQ(broker.record(std::string(client) + ".stdin"), payload);
  }
  // The Claude Code run takes the number after the Codex run's.
  const auto seq = [&](const std::string& client) {
    const std::string env = broker.record(client + ".env");
    const auto home = env.find("/home\n");
    return std::stoull(env.substr(env.rfind('-', home) + 1, home - env.rfind('-', home) - 1));
  };
  // Only the difference is checked, so the test does not depend on where the numbering stood
  // before it.
  EXPECT_EQ(seq("claude-code"), seq("codex") + 1);
  // The input was compared above with these same constants, which would not notice a change in
  // them; the sizes do.
  EXPECT_EQ(kCodexPayload.size(), 161u);
  EXPECT_EQ(kClaudePayload.size(), 163u);
}

TEST(Broker, ConformanceFailures) {
  struct Case {
    const char* name;
    std::function<void(Broker&)> set_up;
  };
  // The marker rows let the script start and then go wrong. The later rows leave the script's text
  // intact and change only how the file or its directory is owned, linked or permitted, so the
  // refusal is about the file's standing and not its behaviour.
  const Case cases[] = {
      {"exits 1", [](Broker& b) { write_file(b.records / "codex.exit", "1"); }},
      {"killed", [](Broker& b) { write_file(b.records / "codex.kill", ""); }},
      {"never reads a large payload", [](Broker& b) { write_file(b.records / "codex.no-read", ""); }},
      {"a link", [](Broker& b) {
         const auto helper = b.machine.paths.activation_helper;
         // The link leads to the same working script, so only the link can make this run fail.
         stdfs::rename(helper, b.machine.at("/real-ostrel"));
         stdfs::create_symlink(b.machine.at("/real-ostrel"), helper);
       }},
      {"group-writable", [](Broker& b) { ::chmod(b.machine.paths.activation_helper.c_str(), 0775); }},
      {"not executable", [](Broker& b) { ::chmod(b.machine.paths.activation_helper.c_str(), 0644); }},
      {"someone else's", [](Broker& b) { ::chown(b.machine.paths.activation_helper.c_str(), 1000, 0); }},
      {"in a directory others may write",
       [](Broker& b) { ::chmod(b.machine.paths.activation_helper.parent_path().c_str(), 0777); }},
      {"in a directory of someone else's",
       [](Broker& b) { ::chown(b.machine.paths.activation_helper.parent_path().c_str(), 1000, 1000); }},
  };
  // 1,048,576 bytes are more than a pipe holds by default on Linux, so the writer cannot finish
  // before the child exits. In the row that never reads, the script exits with 0 and the run must
  // still count as failed.
  const std::string large(1 << 20, 'x');
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    Broker broker;
    test.set_up(broker);
    // As in ostrel-admin: a child that stops reading fails the run instead of ending us.
    auto* previous = ::signal(SIGPIPE, SIG_IGN);
    EXPECT_FALSE(run_isolated_hook("codex", large, broker.context));
    ::signal(SIGPIPE, previous);
    EXPECT_TRUE(broker.scratch_empty());
  }
}

TEST(Broker, ScratchRemovalDoesNotFollowLinks) {
  Broker broker;
  write_file(broker.machine.at("/outside/keep"), "keep");
  // The script makes "link" in its HOME point at this directory, so a removal that followed links
  // would delete the file kept in it.
  write_file(broker.records / "codex.link", broker.machine.at("/outside").native());
  EXPECT_TRUE(run_isolated_hook("codex", kCodexPayload, broker.context));
  EXPECT_TRUE(broker.scratch_empty());
  EXPECT_EQ(read_file(broker.machine.at("/outside/keep")), "keep");
}

#ifdef OSTREL_BINARY
// The whole activation with the built `ostrel` as the packaged executable: its hook
// commands must pass in a scratch home, then everything is installed, and disabled.
TEST(Broker, ActivatesAndDisablesWithTheBuiltProgram) {
  Broker broker;
  // Only the conformance run uses the built program; the packaged files in the temp root remain
  // the fixture's scripts.
  broker.context.conformance_executable = OSTREL_BINARY;
  struct stat info {};
  ASSERT_EQ(::stat(OSTREL_BINARY, &info), 0);
  // The conformance check refuses an executable that is not root's or that group or others may
  // write, so a build tree of that kind could not pass and the test is skipped.
  if (info.st_uid != 0 || (info.st_mode & 0022) != 0) GTEST_SKIP() << "the built program is not root's 0755";
  write_file(broker.machine.paths.home / ".codex/config.toml", "model = \"o3\"\n");
  // The user's own file is hashed; root's copy of a file beside it is not.
  ASSERT_EQ(::chown((broker.machine.paths.home / ".codex/config.toml").c_str(), 1000, 1000), 0);
  write_file(broker.machine.paths.home / ".codex/hooks.json", "{}");

  const auto activated = broker.run({"activate"});
  ASSERT_TRUE(activated) << activated.error().message;
  const std::string receipt = read_file(activation::activation_receipt_path(broker.machine.paths));
  // The reply embeds the receipt file word for word and adds a newline after it.
  EXPECT_EQ(*activated, "activation completed\n" + receipt + "\n");
  EXPECT_NE(receipt.find("\"path\": \"" + (broker.machine.paths.home / ".codex/config.toml").native() + "\""),
            std::string::npos);
  EXPECT_EQ(receipt.find(".codex/hooks.json"), std::string::npos);
  EXPECT_TRUE(broker.systemctl.enabled() && broker.systemctl.active());
  EXPECT_TRUE(broker.scratch_empty());

  EXPECT_EQ(broker.outcome({"disable"}),
            "protection disabled\nservice: enabled=false active=false\nCodex managed hook: Absent\n"
            "Claude Code managed hook: NotInstalled\nlocal data: preserved\n"
            "agent user configuration and MCP definitions: unchanged\n");
  EXPECT_FALSE(present(claude_managed_install::drop_in_path(broker.machine.paths.claude)));

  // A failing hook command is a blocker, not a broker error of its own.
  broker.context.conformance_executable = broker.machine.paths.activation_helper;
  // Only the Claude Code run fails here; the Codex run passes, and one failure is enough for the
  // shared blocker.
  write_file(broker.records / "claude-code.exit", "1");
  EXPECT_EQ(broker.outcome({"activate"}),
            "error: activation preview contains blockers\n  isolated Codex and Claude Code conformance must pass "
            "before activation is offered");
}
#endif

#ifdef OSTREL_ADMIN_BINARY
// The program itself for the checks that end it before it touches anything.
TEST(BrokerProgram, RefusesBeforeTouchingAnything) {
  // The first argument is the program and the rest are its words. An empty optional leaves
  // PKEXEC_UID out of the map, which differs from setting it to an empty string.
  const auto run = [](std::vector<std::string> args, std::optional<std::string> uid) {
    std::map<std::string, std::string> env;
    if (uid) env["PKEXEC_UID"] = *uid;
    testing::RunOptions options;
    options.env = env;
    return testing::run_program(args.front(), std::vector<std::string>(args.begin() + 1, args.end()),
                                options);
  };
  const std::string admin = OSTREL_ADMIN_BINARY;
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> uid;
    std::string message;
  };
  // Nothing here redirects the program's root or its systemctl, so each row must end in a refusal;
  // a row that passed every check would act on the host. The first row drops to user 65534 because
  // the tests run as root. An empty id is a bad id, not a missing one. "+4294967000" is a valid
  // number and fails only at the user lookup, provided the host has no such user.
  const Case cases[] = {
      {{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", admin, "stop"}, "1000", kRoot},
      {{admin}, "1000", kUsage},
      {{admin, "stop", "now"}, "1000", kUsage},
      {{admin, "Stop"}, "1000", kUnknown},
      {{admin, "stop"}, std::nullopt, kNoPolkit},
      {{admin, "stop"}, "-1000", kBadUid},
      {{admin, "stop"}, "", kBadUid},
      {{admin, "stop"}, "+", kBadUid},
      {{admin, "stop"}, "1000 ", kBadUid},
      {{admin, "stop"}, "4294967296", kBadUid},
      {{admin, "stop"}, "+4294967000", kNoUser},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.message + " " + test.uid.value_or("(unset)"));
    const auto result = run(test.args, test.uid);
    // The program puts its own name before the message where outcome() puts "error: ", and keeps
    // standard output empty.
    EXPECT_EQ(result.err, "ostrel-admin: " + test.message + "\n");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.exit_code, 1);
  }
}
#endif

}  // namespace
}  // namespace ostrel::admin
