/*
 * Checks the texts and JSON that the status, doctor, self-test and viewer surfaces give for many
 * states of a home directory. The lighter tests call render functions in this process against a
 * scratch HOME, while the heavier ones run the built binary and compare its output. Tests that
 * touch system directories run their body inside private mounts and hand back a string of
 * collected failures, where an empty string means success and no value means the mounts could not
 * be set up. The last test fills an audit store by hand, replaces run-dependent text by tokens and
 * compares the whole document with a stored one. The order of steps inside each test matters,
 * because later expectations build on files written or removed earlier.
 */
#include "commands/status_doctor.hpp"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <utility>
#include <map>
#include <string>
#include <vector>

#include "decision/audit.hpp"
#include "decision/daemon_harness.hpp"
#include "integrations/hook_settings.hpp"
#include "model/fs.hpp"
#include "review/viewer_status.hpp"
#include "support/process_runner.hpp"
#include "support/scratch_home.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::commands {
namespace {

namespace stdfs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

bool has_text(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A user whose HOME is a scratch directory for the test's lifetime.
struct StatusUser {
  // Both other members are initialised from root, so it has to stay the first member. Being first,
  // it is also destroyed last, after the HOME override has gone.
  TempDir root;
  ScopedEnv home_env{"HOME", (root.path() / "home").string()};
  // Nothing here creates a file at bin/ostrel. The tests in this process use the executable only
  // as path text, for example in the expected hook command or as the argument a fake hash tool
  // checks.
  config::RuntimePaths paths =
      testing::paths_for_home(root.path() / "home", root.path() / "bin" / "ostrel");
};

TEST(StatusLines, PolicySummaryHealthAndSource) {
  StatusUser user;
  // No policy file has been written yet, so the first round covers the bundled fallback; the
  // second round below writes a file that cannot be parsed.
  const auto [summary, source] = render_policy_summary(user.paths);
  EXPECT_TRUE(summary.starts_with("ok local-default ")) << summary;
  EXPECT_EQ(source, "bundled default fallback; no local policy file found");
  EXPECT_EQ(render_policy_health_line(user.paths), "loaded");

  // The table header lacks its closing bracket, which is a TOML syntax error. The file therefore
  // exists and is chosen as the source, yet fails to load, and must not fall back silently to the
  // bundled default.
  user.root.write("home/.config/ostrel/policy.toml", "[policy\n");
  const auto [broken, broken_source] = render_policy_summary(user.paths);
  // Only the start and the closing bracket are pinned, which leaves the parser's own message in
  // the middle free to change.
  EXPECT_TRUE(broken.starts_with("error (failed to load configured policy `")) << broken;
  EXPECT_TRUE(broken.ends_with(")"));
  EXPECT_EQ(broken_source, "configured policy file (" + user.paths.policy_file.string() + ")");
  EXPECT_EQ(render_policy_health_line(user.paths),
            "failed to load; warning: policy file `" + user.paths.policy_file.string() +
                "` is corrupt or unreadable; personal mode fails open and routed events are not "
                "evaluated against this policy");
}

TEST(StatusLines, ActivePackNeedsThePolicyFileAndARecordedName) {
  StatusUser user;
  // The same text is expected in two situations: a recorded name without a policy file, and a
  // policy file with a blank name.
  const std::string unknown =
      "active policy pack: unknown (imported, hand-edited, or default init)\n";
  // The name goes in before the policy file, so the first check shows that a recorded name alone
  // is not reported.
  user.root.write("home/.config/ostrel/active_pack", "strict\n");
  EXPECT_EQ(render_active_pack_line(user.paths), unknown);  // no policy file
  // An empty file is enough: the line depends on the policy file being there, not on what it
  // contains. The expected "strict" also shows that the newline after the recorded name is
  // trimmed.
  user.root.write("home/.config/ostrel/policy.toml", "");
  EXPECT_EQ(render_active_pack_line(user.paths), "active policy pack: strict\n");
  // A name made of white space counts as no name, so the line must go back to unknown even though
  // both files exist.
  user.root.write("home/.config/ostrel/active_pack", "  \n");
  EXPECT_EQ(render_active_pack_line(user.paths), unknown);
}

// Two inputs choose the text. Without steps, the protected state gives the "next" hint, while
// another state gives the repair heading and the uninstall note. With steps, they are numbered
// from 1 under the repair heading, and the uninstall note follows only when the state is not
// protected.
TEST(StatusLines, RepairSectionByStateAndSteps) {
  EXPECT_EQ(render_repair_section({ProtectionState::Protected, "", {}}),
            "next: use Claude Code normally, then review with `ostrel events tail`; uninstall "
            "with `ostrel uninstall claude-code`\n");
  const std::string uninstall =
      "uninstall: `ostrel uninstall claude-code` removes Ostrel hook entries; optionally deleting "
      "the config and state directories (by default ~/.config/ostrel and ~/.local/state/ostrel) "
      "removes local config, policy, and audit data only — it does not uninstall Claude Code\n";
  EXPECT_EQ(render_repair_section({ProtectionState::Prototype, "", {}}), "repair:\n" + uninstall);
  EXPECT_EQ(render_repair_section({ProtectionState::Degraded, "", {"a", "b"}}),
            "repair:\n  1. a\n  2. b\n" + uninstall);
  EXPECT_EQ(render_repair_section({ProtectionState::Protected, "", {"a"}}), "repair:\n  1. a\n");
}

TEST(StatusLines, DiagnosticPathsWithoutHome) {
  StatusUser user;
  // This overrides the HOME that StatusUser has just set. Being declared later, it is destroyed
  // first, so the two overrides unwind in the right order.
  ScopedEnv no_home("HOME", std::nullopt);
  auto paths = user.paths;
  // The paths were built while a home was known, so the Claude Code entry has to be cleared by
  // hand to stand for a home that was not found.
  paths.claude_code_settings.reset();
  EXPECT_EQ(render_diagnostic_paths(paths),
            "executable: " + paths.executable.string() +
                "\nconfig directory: " + paths.config_dir.string() +
                "\nClaude Code settings path: not discovered\nCodex hooks path: not discovered\n"
                "Qwen settings path: not discovered\n");
}

TEST(StatusReport, ReportsAFreshHomeAndItsPins) {
  StatusUser user;
  const std::string text = render_status(user.paths);
  EXPECT_TRUE(text.starts_with("Ostrel status\nmode: local-first personal/free\nexecutable: "));
  // Most parts begin and end with a newline so that they match whole lines, not a fragment of a
  // longer one. Parts that span several lines also pin the order of those lines, such as policy
  // health, then source, then active pack. Parts with an open end stop where text follows that
  // this test does not fix.
  for (const std::string& line : std::vector<std::string>{
           "\nconfig file: not created yet (" + user.paths.config_file.string() + ")\n",
           "\nClaude Code hook: ",
           "\nClaude hook command: " + user.paths.executable.string() + " hook claude-code\n",
           "\nMCP proxy: no servers pinned yet (ostrel mcp proxy); ",
           "\npolicy health: loaded\nsource: bundled default fallback; no local policy file found\n"
           "active policy pack: unknown (imported, hand-edited, or default init)\n",
           "\naudit database: not created yet (" + user.paths.audit_db.string() + ")\n",
           "\nprotection state: not configured\nprotection: local config and Claude Code hook are "
           "not set up yet\nasks: ",
           "\naudit health: audit database not created yet; no local event history "
           "to inspect\nrepair:\n  1. Run `ostrel init`",
           "\nnot protected (known surfaces without an adapter; listed so missing coverage is "
           "visible):\n"}) {
    EXPECT_TRUE(has_text(text, line)) << line << "\n---\n" << text;
  }
  // Using ends_with also pins the coverage statement as the very last line of the report.
  EXPECT_TRUE(
      text.ends_with("\ncoverage: supported Claude Code hook events; Codex and Qwen are "
                     "ask-block-prototype only; not whole-machine or unsupported-agent "
                     "enforcement\n"));
  // Asking for the status must only look: a database created as a side effect would make the "not
  // created yet" line untrue on the next call.
  EXPECT_FALSE(stdfs::exists(user.paths.audit_db));

  // One server table is enough to move the proxy line from "no servers pinned yet" to a count of
  // 1. The same user is rendered again, so the new file has to be picked up without a fresh start.
  user.root.write("home/.config/ostrel/mcp/servers.toml",
                  "[servers.fs]\ncommand_hash = \"abc\"\nfirst_seen_epoch_secs = 1\n"
                  "last_confirmed_epoch_secs = 2\n");
  EXPECT_TRUE(has_text(render_status(user.paths),
                       "\nMCP proxy: 1 server(s) pinned locally (ostrel mcp proxy); "))
      << render_status(user.paths);
}

// Release integrity against fake hash tools first on PATH.
class ReleaseIntegrity : public ::testing::Test {
 protected:
  // Sixty-four lower-case hex digits, the shape of a SHA-256 digest. It belongs to no real file;
  // the fake tools simply print it, so a receipt matches exactly when it records this text.
  static constexpr const char* kHash =
      "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

  // Writes an executable shell script under the given name, replacing an earlier one. The scripts
  // may use only shell builtins such as echo, [ and exit, because PATH holds nothing but this
  // directory; the interpreter is found by its absolute path.
  void tool(const std::string& name, const std::string& script) {
    const auto path = tools.write(name, "#!/bin/sh\n" + script + "\n");
    ::chmod(path.c_str(), 0755);
  }
  // Overwrites the previous receipt, so a test can go through several receipts with the same user.
  void receipt(const std::string& text) {
    user.root.write("home/.config/ostrel/install-receipt.json", text);
  }
  // Evaluated afresh at each call. The tests change the receipt or the tools between calls and
  // rely on the next line showing the change.
  std::string line() { return render_release_integrity_line(user.paths); }

  StatusUser user;
  TempDir tools;
  // PATH is replaced, not extended, so the machine's real sha256sum and shasum cannot be found by
  // name. A test that writes no tool thus gets the "not found" case. It reads tools, so it must be
  // declared after it.
  ScopedEnv path_env{"PATH", tools.path().string()};
};

TEST_F(ReleaseIntegrity, ReceiptProblems) {
  const std::string receipt_path = (user.paths.config_dir / "install-receipt.json").string();
  // The cases follow the order in which the check can fail: no receipt, a receipt that is not
  // JSON, JSON without a usable hash, and at last a usable hash with no tool to compare it with.
  EXPECT_EQ(line(), "unverified-checksum-only (no install receipt at " + receipt_path +
                        "; likely a local build or an install that recorded no receipt)");
  receipt("{not json");
  EXPECT_EQ(line(), "unverified-checksum-only (install receipt at " + receipt_path +
                        " is unreadable; reinstall a published release to refresh it)");
  // All three are valid JSON, so they must not be called unreadable. A hash that is a number, an
  // array at the top level and an empty object each count as having no recorded hash.
  for (const char* text : {R"({"binary_sha256": 5, "version": "1.0"})", "[1, 2]", "{}"}) {
    receipt(text);
    EXPECT_EQ(line(), "unverified-checksum-only (install receipt is missing a recorded hash)")
        << text;
  }
  // The receipt is now complete enough to compare, and no fake tool has been written, so the
  // failure moves on to recomputing the hash.
  receipt(std::string(R"({"binary_sha256":")") + kHash + R"("})");
  EXPECT_EQ(line(),
            "unverified-checksum-only (sha256sum/shasum not found on this machine; cannot "
            "recompute the running binary's hash)");
}

TEST_F(ReleaseIntegrity, ComparesTheToolsWordByteForByte) {
  // Prints the digest, two spaces and the file name, the way sha256sum does. The line can only
  // match if the first word is taken and the rest dropped.
  const std::string echo_hash = std::string("echo '") + kHash + "  '\"$1\"";
  // The script checks its argument first: for a path other than the running executable the test
  // fails, nothing is printed and the exit code is not zero. A match therefore also proves that
  // the right file was hashed.
  tool("sha256sum", "[ \"$1\" = '" + user.paths.executable.string() + "' ] && " + echo_hash);
  struct Case {
    std::string receipt;
    std::string line;
  };
  const std::string hash = kHash;
  std::string upper = hash;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, and plain char may be signed.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The hash decides first, then the mode. An exact "signature" gives verified; "Signature" with a
  // capital is treated as if nothing had been verified; "checksum" gets its own wording. A receipt
  // without a version prints "vunknown". The upper-case digest has the same value as the computed
  // one but differs as text, so it is a mismatch.
  const std::vector<Case> cases = {
      {R"({"binary_sha256":")" + hash + R"(","verify_mode":"signature","version":"1.2.0"})",
       "verified (installed binary matches the signature-verified SHA256SUMS entry recorded for "
       "v1.2.0)"},
      {R"({"binary_sha256":")" + hash + R"(","verify_mode":"Signature","version":"1.2.0"})",
       "unverified-checksum-only (installed binary matches the install receipt for v1.2.0, but "
       "no verification was performed at install time)"},
      {R"({"binary_sha256":")" + hash + R"(","verify_mode":"checksum"})",
       "unverified-checksum-only (installed binary matches the install receipt for vunknown, but "
       "only checksum, not signature, was verified at install time)"},
      {R"({"binary_sha256":")" + upper + R"(","version":"1.2.0"})",
       "verification-failed (installed binary does not match install receipt for v1.2.0; "
       "recorded " +
           upper + ", computed " + hash +
           "; reinstall a published release)"},
  };
  for (const auto& c : cases) {
    receipt(c.receipt);
    EXPECT_EQ(line(), c.line) << c.receipt;
  }
}

TEST_F(ReleaseIntegrity, FallsBackToShasumWhenSha256sumFailsOrIsMissing) {
  // Unlike sha256sum, shasum is called with "-a 256" before the path, so the path is the third
  // argument. The script refuses other options, which pins the exact call.
  tool("shasum", std::string("[ \"$1 $2\" = '-a 256' ] && echo ") + kHash + " \"$3\"");
  receipt(std::string(R"({"binary_sha256":")") + kHash + R"(","verify_mode":"signature"})");
  const std::string verified =
      "verified (installed binary matches the signature-verified SHA256SUMS entry recorded for "
      "vunknown)";
  // The same result is expected three times: with sha256sum absent, with it failing, and with it
  // exiting 0 but printing nothing. An exit code of 0 alone must not count as an answer.
  EXPECT_EQ(line(), verified);
  tool("sha256sum", "echo 'sha256sum: broken' >&2; exit 1");
  EXPECT_EQ(line(), verified);
  tool("sha256sum", "exit 0");  // succeeds without a word
  EXPECT_EQ(line(), verified);
}

// doctor asks the daemon at its fixed socket: run it with a private, empty /run.
TEST(DoctorProgram, ReportEndsWithTheSelfTestAndJsonIsTheAppModel) {
  // The body collects its complaints in a string instead of using EXPECT macros, because only the
  // returned value is carried back to the test.
  const auto failures = daemon::testing::run_in_private_mounts({"/run"}, [] {
    std::string failures;
    TempDir home;
    testing::RunOptions options;
    // HOME is an empty directory, which is why the report below is expected to find no install
    // receipt.
    options.env = {{"HOME", home.path().string()},
                   {"PATH", "/usr/bin:/bin"},
                   {"TMPDIR", home.path().string()}};
    const auto doctor = testing::run_program(testing::ostrel_binary(), {"doctor"}, options);
    if (doctor.exit_code != 0) failures += "doctor failed: " + doctor.err + "\n";
    // Each part stops before text that varies from run to run, such as the executable path or the
    // receipt path. All missing parts are gathered, so one run shows everything that is wrong.
    for (const std::string& part : std::vector<std::string>{
             "Ostrel doctor\nexecutable: ",
             "\ndaemon: not running (local in-process mode; routes approvals when started and does "
             "not add enforcement strength)\nasks: denied while the approval daemon is not "
             "running (agents run their hooks without a terminal); run `ostrel daemon start` in "
             "the foreground of a terminal of its own\nrelease integrity: unverified-checksum-only "
             "(no install receipt at ",
             "\nscope: diagnostics cover configured Ostrel hooks only; not whole-machine or "
             "unsupported-agent enforcement\n\nSelf-test:\nClaude Code hook self-test: ok\n"
             "risky command block: ok\naudit write: ok\nsecret redaction: ok\n"}) {
      if (!has_text(doctor.out, part)) failures += "doctor lacks: " + part + "\n";
    }
    // The part above would also match in the middle of the report; this check makes the self-test
    // result its end.
    if (!doctor.out.ends_with("secret redaction: ok\n")) failures += "doctor ends otherwise\n";

    // The output is compared as text, not parsed, so the position of the first keys, the lack of
    // spaces between them and the single final newline are pinned as well.
    const auto json = testing::run_program(testing::ostrel_binary(), {"doctor", "--json"}, options);
    if (json.exit_code != 0 || !json.out.starts_with("{\"schema_version\":1,\"protection\":") ||
        !json.out.ends_with("}\n")) {
      failures += "doctor --json: " + json.out + json.err + "\n";
    }
    if (!has_text(json.out, "\"approval_channel\":{\"state\":\"denied\",\"summary\":\"denied "
                            "while the approval daemon is not running")) {
      failures += "doctor --json lacks the approval channel: " + json.out + "\n";
    }
    return failures;
  });
  // No value means the private mounts were not available and nothing was tested, hence a skip. A
  // value, even an empty one, means the body ran.
  if (!failures) GTEST_SKIP() << "needs root and a private mount namespace (unshare -m)";
  EXPECT_EQ(*failures, "");
}

// `ostrel install codex` run by root, then every status surface as root and as an
// ordinary user (who may not read the install's receipt): Codex is protected through the
// managed hook and nothing is offered for it. Once it is removed again, each user is
// offered a repair that user can run. The system directories are private to a child
// process: tmpfs over /run, /usr/libexec and /var/lib, an overlay over /etc.
TEST(StatusSurfaces, ManagedCodexHookIsCodexProtectionForEveryUser) {
  const auto failures = daemon::testing::run_in_private_mounts(
      {"/run", "/usr/libexec", "/var/lib"}, []() -> std::string {
        TempDir scratch;
        const stdfs::path upper = scratch / "etc-upper";
        const stdfs::path work = scratch / "etc-work";
        stdfs::create_directories(upper);
        stdfs::create_directories(work);
        // In an overlay, reads fall through to the real /etc while writes land in upperdir, so the
        // install can write its file without changing the machine. The work directory has to be
        // empty and on the same filesystem as upperdir, which is why both sit in the same scratch
        // directory.
        const std::string overlay =
            "lowerdir=/etc,upperdir=" + upper.string() + ",workdir=" + work.string();
        // By now the private mounts exist, so a failed overlay is returned as a failure, not
        // treated as a reason to skip.
        if (::mount("overlay", "/etc", "overlay", 0, overlay.c_str()) != 0) {
          return std::string("overlay over /etc: ") + std::strerror(errno);
        }
        // The same number is written out again in the setpriv arguments below; the two must be
        // changed together, or the user would not own the scratch home.
        constexpr uid_t kUser = 65534;
        const stdfs::path home = scratch / "home";
        const stdfs::path tmp = scratch / "tmp";
        // These directories are created by root. The mode changes that follow let the other user
        // pass through the scratch directory and write to tmp, whatever the umask was, and the
        // chown gives that user the home.
        stdfs::create_directories(home);
        stdfs::create_directories(tmp);
        ::chmod(scratch.path().c_str(), 0755);
        ::chmod(tmp.c_str(), 01777);
        if (::chown(home.c_str(), kUser, kUser) != 0) return "chown of the scratch home failed";

        testing::RunOptions options;
        options.env = {{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}, {"TMPDIR", tmp.string()}};
        // Root runs with the same HOME as the ordinary user, so differences between the two
        // outputs come from the user id and not from another home.
        const auto as_root = [&](std::vector<std::string> words) {
          return testing::run_program(testing::ostrel_binary(), words, options);
        };
        // Puts the arguments for setpriv in front, so {"status"} becomes "setpriv --reuid=65534
        // --regid=65534 --clear-groups <binary> status". Clearing the groups matters: root's
        // supplementary groups would otherwise stay and could still grant access to files.
        const auto as_user = [&](std::vector<std::string> words) {
          words.insert(words.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups",
                                       testing::ostrel_binary()});
          return testing::run_program("/usr/bin/setpriv", words, options);
        };
        std::string failures;
        // Both conditions are needed: the right text with a failing exit code is still a failure,
        // and the message then carries the whole output.
        const auto expect_in = [&](const std::string& who, const testing::RunResult& run,
                                   const std::string& part) {
          if (run.exit_code != 0 || !has_text(run.out, part)) {
            failures += who + " lacks \"" + part + "\" (exit " + std::to_string(run.exit_code) +
                        "):\n" + run.out + run.err + "\n";
          }
        };
        // The Codex record is found by position, as the second entry of "integrations", so a new
        // order in the document breaks the checks that use it. Output that is not JSON is turned
        // into a null value here.
        const auto codex_of = [](const testing::RunResult& run) {
          const auto document = nlohmann::json::parse(run.out, nullptr, false);
          return document.is_discarded() ? nlohmann::json() : document["integrations"][1];
        };

        // A source build: nothing at /usr/libexec/ostrel/ostrel for the wrapper to run.
        for (const auto& words : {std::vector<std::string>{"install", "codex", "--dry-run"},
                                  std::vector<std::string>{"install", "codex"}}) {
          // /usr/libexec is an empty tmpfs at this point, so the program the hook would run cannot
          // exist. The dry run has to refuse just as the real install does, or it would promise
          // something that then fails.
          const auto refused = as_root(words);
          if (refused.exit_code != 1 ||
              !has_text(refused.err,
                        "refusing to install the managed Codex hook: the program it runs, "
                        "`/usr/libexec/ostrel/ostrel`, is missing; it comes with the packaged "
                        "install of Ostrel")) {
            failures += "source-build install: " + refused.out + refused.err + "\n";
          }
        }
        // A refused install must stop before it writes: a hook file left behind would point to a
        // program that is not there.
        if (stdfs::exists("/etc/codex/requirements.toml")) failures += "refused install wrote\n";
        // Puts the binary under test at the path the hook runs, which makes the scratch system
        // look like a packaged install.
        stdfs::create_directories("/usr/libexec/ostrel");
        stdfs::copy_file(testing::ostrel_binary(), "/usr/libexec/ostrel/ostrel");
        ::chmod("/usr/libexec/ostrel/ostrel", 0755);

        const auto installed = as_root({"install", "codex"});
        expect_in("install", installed, "result: installed managed Codex hook\n");
        // The two lambdas have different types, so each is wrapped in std::function to fit into
        // one list. The same checks then run once as root and once as the ordinary user.
        for (const auto& [who, run] :
             {std::pair{std::string("root"), std::function(as_root)},
              std::pair{std::string("user"), std::function(as_user)}}) {
          expect_in(who + " status", run({"status"}),
                    "\nCodex hook: managed hook installed (/etc/codex/requirements.toml)\n");
          // An installed hook does not raise the state to protected: Codex coverage is reported as
          // a prototype even when everything is in place.
          expect_in(who + " status", run({"status"}), "\nprotection state: prototype\n");
          expect_in(who + " doctor", run({"doctor"}),
                    "\nCodex hook: managed hook installed (/etc/codex/requirements.toml)\n");
          expect_in(who + " self-test", run({"self-test"}),
                    "[WARN] Codex hook installed (prototype) — wired through the system-managed "
                    "hook, but Codex coverage is prototype");
          expect_in(who + " hook codex status", run({"hook", "codex", "status"}),
                    "\nstatus: installed\n");
          const auto json = run({"status", "--json"});
          const auto codex = codex_of(json);
          // An empty list of reasons and a null repair are the JSON form of "nothing is wrong and
          // nothing is offered".
          if (codex.value("protection_status", "") != "prototype" ||
              codex.value("hook_status", "") != "managed hook installed" ||
              codex["degraded_reasons"] != nlohmann::json::array() || !codex["repair"].is_null()) {
            failures += who + " status --json codex record: " + codex.dump() + "\n";
          }
        }

        // The packaged program gone: every surface says Codex runs unguarded.
        stdfs::rename("/usr/libexec/ostrel/ostrel", "/usr/libexec/ostrel/ostrel.away");
        // One wording is shared by all surfaces, each with its own lead-in, so the checks below
        // catch a surface that describes the same state differently.
        const std::string missing =
            "installed, but its program is missing: Codex actions run unguarded";
        for (const auto& [who, run] :
             {std::pair{std::string("root"), std::function(as_root)},
              std::pair{std::string("user"), std::function(as_user)}}) {
          expect_in(who + " status", run({"status"}), "; managed hook " + missing);
          expect_in(who + " status", run({"status"}), "\nprotection state: degraded\n");
          expect_in(who + " doctor", run({"doctor"}), "managed hook " + missing);
          expect_in(who + " self-test", run({"self-test"}), "the system-managed hook is " + missing);
          expect_in(who + " hook codex status", run({"hook", "codex", "status"}),
                    "\nstatus: " + missing + "\n");
          // The record for Codex says "not protected" here, while the overall state in the text
          // output above is "degraded". The two fields answer different questions and are pinned
          // separately.
          const auto codex = codex_of(run({"status", "--json"}));
          if (codex.value("protection_status", "") != "not protected" ||
              !has_text(codex["degraded_reasons"].dump(), missing)) {
            failures += who + " status --json codex record without its program: " + codex.dump() + "\n";
          }
        }
        // The program is put back because the dry run at the end needs it: without it, install
        // refuses, as the first part of this test shows.
        stdfs::rename("/usr/libexec/ostrel/ostrel.away", "/usr/libexec/ostrel/ostrel");

        expect_in("uninstall", as_root({"uninstall", "codex"}),
                  "result: removed unchanged managed Codex hook entries\n");
        // With the hook gone, root is offered the plain install command, since root can write the
        // system file directly.
        const auto root_repair = codex_of(as_root({"status", "--json"}))["repair"];
        if (root_repair != nlohmann::json{{"command", "ostrel install codex"},
                                          {"dry_run_command", "ostrel install codex --dry-run"},
                                          {"requires_cli_doctor", false}}) {
          failures += "root's repair: " + root_repair.dump() + "\n";
        }
        // The ordinary user gets a command that goes through pkexec to gain the needed rights. The
        // dry run command is the same as root's, because a preview writes nothing.
        const auto user_repair = codex_of(as_user({"status", "--json"}))["repair"];
        if (user_repair !=
            nlohmann::json{
                {"command",
                 "pkexec --disable-internal-agent /usr/libexec/ostrel/ostrel-admin activate"},
                {"dry_run_command", "ostrel install codex --dry-run"},
                {"requires_cli_doctor", false}}) {
          failures += "the user's repair: " + user_repair.dump() + "\n";
        }
        // The preview offered to the user runs as that user.
        expect_in("user's dry run", as_user({"install", "codex", "--dry-run"}),
                  "result: would install managed Codex hook\n");
        return failures;
      });
  if (!failures) GTEST_SKIP() << "needs root and a private mount namespace (unshare -m)";
  EXPECT_EQ(*failures, "");
}

// A user or project settings file that switches a hooked agent's hooks off leaves the
// agent unguarded however its hooks are wired: protection is degraded, naming the file,
// in every surface. The file is read as the agent reads it (huge numbers, deep nesting,
// invalid UTF-8, a byte-order mark, Qwen Code's comments); one that still cannot be read
// is "cannot tell", never "hooks on".
TEST(StatusReport, SettingsThatSwitchHooksOffDegradeProtectionNamingTheFile) {
  testing::ScratchHome user;
  // Each setup step is asserted, since a failure here would make every case below fail for the
  // wrong reason.
  ASSERT_EQ(user.ostrel({"init"}).exit_code, 0);
  ASSERT_EQ(user.ostrel({"install", "claude-code"}).exit_code, 0);
  ASSERT_EQ(user.ostrel({"install", "qwen"}).exit_code, 0);
  // The starting point has to be protected; otherwise "degraded" in the cases below could come
  // from something other than the settings file.
  const auto before = user.ostrel({"status"});
  EXPECT_NE(before.out.find("protection state: protected"), std::string::npos) << before.out;

  // Both strings are balanced brackets, so only their depth differs. A depth of 200 has to be read
  // normally, while 70000 is expected to be given up as unreadable.
  const std::string nested = std::string(200, '[') + std::string(200, ']');
  const std::string too_deep = std::string(70000, '[') + std::string(70000, ']');
  // What the surfaces must say about a file: hooks still on, hooks off, or no answer because the
  // file cannot be read.
  enum Expect { kOn, kOff, kCannotTell };
  const struct {
    std::string relative;  // under the scratch root
    std::string content;
    Expect expect;
  } cases[] = {
      {"home/.claude/settings.local.json", R"({"disableAllHooks": true})", kOff},
      {"home/.claude/settings.local.json", R"({"disableAllHooks": true, "n": 1e400})", kOff},
      {"home/.claude/settings.local.json", R"({"disableAllHooks": true)", kCannotTell},
      {"work/.claude/settings.json", R"({"disableAllHooks": true, "model": "x"})", kOff},
      {"work/.claude/settings.local.json", R"({"disableAllHooks": true, "n": -1e400})", kOff},
      {"work/.claude/settings.local.json",
       R"({"disableAllHooks": true, "x": )" + nested + "}", kOff},
      {"work/.claude/settings.local.json", "{\"disableAllHooks\": true, \"s\": \"\xff\xc0\"}",
       kOff},
      {"work/.claude/settings.local.json", "{\"\xfe\": 1, \"disableAllHooks\": true}", kOff},
      {"work/.claude/settings.local.json", "\xEF\xBB\xBF{\"disableAllHooks\": true}", kOff},
      {"work/.claude/settings.local.json",
       R"({"disableAllHooks": false, "disableAllHooks": true})", kOff},
      {"work/.qwen/settings.json", "// mine\n{\"disableAllHooks\": /* yes */ true}", kOff},
      {"work/.claude/settings.local.json", R"({"disableAllHooks": false})", kOn},
      {"work/.claude/settings.local.json", R"({"disableAllHooks": "true"})", kOn},
      {"work/.claude/settings.local.json", R"({"s": "// not a comment", "n": 1e400})", kOn},
      {"work/.qwen/settings.json", "/* mine */ {\"url\": \"http://x/*\"} // end", kOn},
      {"work/.claude/settings.local.json", "{\"x\": " + too_deep + "}", kCannotTell},
      {"work/.claude/settings.local.json", "// Claude Code takes no comments\n{}", kCannotTell},
      {"work/.qwen/settings.json", "{\"disableAllHooks\": true /* open", kCannotTell},
  };
  for (const auto& c : cases) {
    // The content is cut to 80 characters because the deepest case is about 140,000 characters
    // long and would flood the log.
    SCOPED_TRACE(c.relative + " " + c.content.substr(0, 80));
    const auto file = user.root.write(c.relative, c.content);
    // The agent is derived from the path, so a case for another agent needs a matching branch
    // here.
    const std::string agent = c.relative.find(".qwen") != std::string::npos ? "Qwen Code"
                                                                           : "Claude Code";
    const std::string off = agent + " hooks are switched off by `disableAllHooks` in `" +
                            file.string() + "`";
    // The text stops at the opening bracket, which leaves the reason for the read error open.
    const std::string unknown = agent + " settings file `" + file.string() + "` cannot be read (";
    // Comparing "found" with "expected" as two booleans checks presence and absence at once. For
    // kOff the first message must appear, the second must not, and the state is degraded; for kOn
    // neither message may appear and the state is protected.
    const auto check = [&](const std::string& surface, const std::string& out,
                           const std::string& state) {
      SCOPED_TRACE(surface);
      EXPECT_EQ(out.find(off) != std::string::npos, c.expect == kOff) << out;
      EXPECT_EQ(out.find(unknown) != std::string::npos, c.expect == kCannotTell) << out;
      EXPECT_NE(out.find(state + (c.expect == kOn ? "protected" : "degraded")),
                std::string::npos)
          << out;
    };
    check("status", user.ostrel({"status"}).out, "protection state: ");
    check("doctor", user.ostrel({"doctor"}).out, "protection state: ");
    check("status --json", user.ostrel({"status", "--json"}).out,
          R"("protection":{"state":")");
    // The viewer runs in this process, whose working directory is no scratch project.
    if (c.relative.starts_with("home/")) {
      check("viewer",
            viewer::load_viewer_status_json(
                testing::paths_for_home(user.home, testing::ostrel_binary())),
            R"("protection_state":")");
    }
    // Cases use different paths, and a file left behind would still count: the first one switches
    // hooks off for the whole home, so later kOn cases would fail.
    std::filesystem::remove(file);
  }
}

// The UTC day `days_ago` days before `now`, as YYYY-MM-DD.
std::string utc_day(std::time_t now, int days_ago) {
  // Unix time gives every day 86400 seconds, so whole days can be subtracted without changing the
  // time of day. For example, 100000 lies on 1970-01-02, and one day earlier is 13600, on
  // 1970-01-01.
  const std::time_t when = now - static_cast<std::time_t>(days_ago) * 86400;
  std::tm tm{};
  gmtime_r(&when, &tm);
  // The date takes 10 characters and a terminating zero, so 16 bytes leave room to spare.
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
  return text;
}

// Replaces every occurrence of each key of `tokens` in `text` by its value.
std::string normalised(std::string text, const std::map<std::string, std::string>& tokens) {
  for (const auto& [from, to] : tokens) {
    // The search goes on behind the inserted value, so a value that contains its own key cannot
    // cause an endless loop. An empty key would match everywhere and must not be passed. Keys are
    // applied in map order, and each sees the text as earlier keys left it.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  }
  return text;
}

// `status --json` of a set-up home, byte for byte: initialised, Claude Code hooked, two
// pinned MCP servers, and stored events of the last days. The document cannot be fixed
// outright: the home lies in a fresh temporary directory, and the trend counts days back
// from SQLite's own clock, so the events are stamped whole days before now. Before the
// comparison, the home's path becomes "$ROOT", each of the 14 trend days "DAY-n" (n days
// before today) and each stored timestamp "NOW-n" (n days before now); nothing else
// is touched.
TEST(StatusJson, FixtureHomeMatchesTheGoldenDocument) {
  const auto golden = fs::read_file(std::filesystem::path(OSTREL_FIXTURE_DIR) / "status-json" /
                                    "fixture-home.json");
  // The result is dereferenced in the comparison below, so the test has to stop here if the file
  // could not be read.
  ASSERT_TRUE(golden);
  // A run across midnight UTC would shift the days under the tokens: one retry.
  for (int attempt = 0;; ++attempt) {
    // Each attempt gets a new home, so a retry neither inserts the same events twice nor keeps old
    // timestamps.
    testing::ScratchHome user;
    user.env["PATH"] = "/usr/bin:/bin";
    user.env["TMPDIR"] = user.root.path().string();
    ASSERT_EQ(user.ostrel({"init"}).exit_code, 0);
    ASSERT_EQ(user.ostrel({"install", "claude-code"}).exit_code, 0);
    user.root.write("home/.config/ostrel/active_pack", "strict\n");
    // The two servers are stored in two shapes: one as a table with named keys, the other as an
    // array whose values follow the order of those keys. TOML allows the [servers] table to come
    // after [servers.github]. Both shapes must show up in the status.
    user.root.write("home/.config/ostrel/mcp/servers.toml",
                    "schema_version = 1\n[servers.github]\ncommand_hash = "
                    "\"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08\"\n"
                    "manifest_hash = \"m1\"\nmanifest_tool_names = [\"create_issue\", "
                    "\"list_issues\"]\nmanifest_trusted = false\nfirst_seen_epoch_secs = "
                    "1765000000\nlast_confirmed_epoch_secs = 1765100000\n"
                    "[servers]\nfiles = [\"60303ae22b998861bce3b28f33eec1be758a213c86c93c076dbe9f"
                    "558c11c752\", \"m2\", [\"read_file\"], true, 1765200000, 1765300000]\n");

    // Read once and used for both the tokens and the event timestamps; a second reading could
    // differ by a second, and the timestamps would then no longer match their tokens.
    const std::time_t now = std::time(nullptr);
    std::map<std::string, std::string> tokens{{user.root.path().string(), "$ROOT"}};
    for (int n = 0; n < 14; ++n) tokens.emplace(utc_day(now, n), "DAY-" + std::to_string(n));
    {
      const auto paths = user.paths();
      std::filesystem::create_directories(paths.audit_db.parent_path());
      // The store lives only in this inner block, so it is destroyed before the binary is started
      // on the same database.
      auto store = audit::AuditStore::open(paths.audit_db);
      ASSERT_TRUE(store) << store.error().message;
      // Inserts one event and registers its timestamp as a token. A null tool leaves the tool name
      // unset; a null rule leaves the rule list empty and selects the default reason.
      const auto add = [&](const char* id, int days_ago, const char* integration,
                           event::ActionType action, const char* tool, const char* target,
                           std::optional<event::PolicyDecision> decision, const char* rule,
                           event::HealthState health) {
        audit::AuditRecord r;
        auto& e = r.event;
        e.event_id = id;
        e.timestamp = std::to_string(now - static_cast<std::time_t>(days_ago) * 86400);
        // Two events are stamped with the same moment, zero days ago. The second emplace finds the
        // key already there and changes nothing, which is fine because the token is the same.
        tokens.emplace(e.timestamp, "NOW-" + std::to_string(days_ago));
        e.agent_kind = "claude_code";
        e.integration = integration;
        e.session_id = "session-1";
        e.workspace = "/home/dev/project";
        if (tool != nullptr) e.tool_name = tool;
        e.action_type = action;
        e.target = target;
        e.policy_decision = decision;
        if (rule != nullptr) e.policy_rule_ids = {rule};
        e.decision_reason = rule != nullptr
                                ? std::string("Matched `") + rule + "`."
                                : "No policy rule matched; default log decision applies.";
        // Only a block decision is stored as blocked; events with an ask decision are recorded as
        // executed, like the logged one.
        e.outcome = decision == event::PolicyDecision::Block ? event::Outcome::Blocked
                                                             : event::Outcome::Executed;
        e.coverage_level = event::CoverageLevel::Block;
        e.health_state = health;
        r.policy_id = "local-default";
        r.policy_version = "2026.06.26";
        // A failed assertion returns from this lambda only. The later calls still run, and the
        // failure is reported together with theirs.
        ASSERT_TRUE(store->insert_event(r));
      };
      using event::ActionType;
      using event::HealthState;
      using event::PolicyDecision;
      // The events lie 9, 3, 1, 0 and 0 days back, all within the 14 trend days, and cover two
      // blocks, two asks and one log. The last one is the only event with a degraded health state.
      add("claude_code:session-1:toolu_1", 9, "claude_code", ActionType::ShellCommand, "Bash",
          "rm -rf /", PolicyDecision::Block, "block-broad-destructive-shell", HealthState::Healthy);
      add("claude_code:session-1:toolu_2", 3, "claude_code", ActionType::FileWrite, "Write",
          "/etc/hosts", PolicyDecision::Ask, "ask-outside-workspace-write", HealthState::Healthy);
      add("claude_code:session-1:toolu_3", 1, "claude_code", ActionType::ShellCommand, "Bash",
          "rm -rf /", PolicyDecision::Block, "block-broad-destructive-shell", HealthState::Healthy);
      // This event comes through the MCP proxy and has no tool name, so the document also covers
      // an event whose target alone names the tool.
      add("mcp_proxy:github:7", 0, "mcp_proxy", ActionType::McpToolCall, nullptr,
          "github/create_issue", PolicyDecision::Ask, "ask-mcp-tool-call", HealthState::Healthy);
      add("claude_code:session-1:toolu_4", 0, "claude_code", ActionType::ShellCommand, "Bash",
          "ls -la", PolicyDecision::Log, nullptr, HealthState::Degraded);
    }

    const auto status = user.ostrel({"status", "--json"});
    ASSERT_EQ(status.exit_code, 0) << status.err;
    // Checked before the comparison, so a day change during the first run starts over without
    // reporting a false mismatch. The second attempt is compared in any case, which keeps the loop
    // from going on.
    if (utc_day(std::time(nullptr), 0) != utc_day(now, 0) && attempt == 0) continue;
    EXPECT_EQ(normalised(status.out, tokens), *golden) << "normalised output:\n"
                                                       << normalised(status.out, tokens);
    // Warnings on standard error would not show up in the comparison above, so their absence is
    // checked separately.
    EXPECT_EQ(status.err, "");
    break;
  }
}

}  // namespace
}  // namespace ostrel::commands
