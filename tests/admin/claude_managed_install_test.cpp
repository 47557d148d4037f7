/*
 * Pins the text of the managed Claude Code drop-in and the decisions that status, install and
 * uninstall make from the files they find. The receipt records the path and text that were
 * installed; install and uninstall weigh it against the drop-in on disk, and a drop-in it does not
 * match is left in place. Tests put the files of a temp-root machine into a chosen state, call one
 * function and compare its result word or message, with the root shortened to "@". Other policies,
 * an unfit helper and failed writes are covered as reasons to refuse or to undo an install.
 */
#include "admin/claude_managed_install.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include <gtest/gtest.h>

#include "admin_fixture.hpp"
#include "support/hooked_file_system.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::claude_managed_install {
namespace {

namespace stdfs = std::filesystem;
using admin_test::Machine;
using admin_test::mode_of;
using admin_test::present;
using admin_test::write_file;
using testing::read_file;
using Kind = ManagedClaudeStatus::Kind;

// One event's part of the expected text, with the keys of each object in alphabetical order.
// `last` drops the comma after the closing bracket, which JSON does not allow on the final member.
std::string event_block(const std::string& event, const std::string& command, bool last) {
  return "    \"" + event +
         "\": [\n"
         "      {\n"
         "        \"hooks\": [\n"
         "          {\n"
         "            \"command\": \"" +
         command +
         "\",\n"
         "            \"type\": \"command\"\n"
         "          }\n"
         "        ],\n"
         "        \"matcher\": \"Bash|Write|Edit|MultiEdit|NotebookEdit|Read\"\n"
         "      }\n" +
         (last ? "    ]\n" : "    ],\n");
}

TEST(ManagedClaudeDropIn, ProductionTextIsFixed) {
  // The only test here that uses the production paths; it just renders text from them and writes
  // nothing.
  const std::string command = "/usr/libexec/ostrel/ostrel-hook hook claude-code";
  const std::string expected = "{\n  \"hooks\": {\n" + event_block("PostToolUse", command, false) +
                               event_block("PostToolUseFailure", command, false) +
                               event_block("PreToolUse", command, true) + "  }\n}\n";
  const std::string text = render_managed_claude_drop_in(ManagedClaudePaths::production().hook_helper);
  EXPECT_EQ(text, expected);
  // Three blocks of 11 lines, two opening lines and two closing ones make 37. The counts also
  // guard the expected text, which is itself put together by a helper.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 37);
  EXPECT_EQ(text.size(), 830u);
}

TEST(ManagedClaudeDropIn, HelperPathIsOneShellWord) {
  // An apostrophe ends the quoted part, is added with a backslash and opens a new one, so it's
  // becomes 'it'\''s'. The backslash is doubled here because the command stands inside a JSON
  // string. The production path needs no quotes, and an empty path yields no word at all, only the
  // blank before "hook".
  const std::pair<const char*, const char*> cases[] = {
      {"/opt/my tools/it's", R"('/opt/my tools/it'\\''s' hook claude-code)"},
      {"", " hook claude-code"},
  };
  for (const auto& [helper, command] : cases) {
    EXPECT_NE(render_managed_claude_drop_in(helper).find("\"command\": \"" + std::string(command) + "\""),
              std::string::npos)
        << helper;
  }
}

TEST(ManagedClaudeDropIn, DebugTextQuotesTheMessage) {
  EXPECT_EQ(debug_text({Kind::NotInstalled, {}}), "NotInstalled");
  // Quotes, the backslash and the newline are escaped, so a message stays on one line. A kind
  // without a message prints as the bare name.
  EXPECT_EQ(debug_text({Kind::Invalid, "a \"b\"\\\n"}), R"(Invalid("a \"b\"\\\n"))");
  EXPECT_EQ(debug_text({Kind::HelperUnavailable, "x"}), R"(HelperUnavailable("x"))");
}

class ManagedClaudeTest : public ::testing::Test {
 protected:
  Machine machine;
  // A copy, so a test may change a setting without altering the machine. The members are
  // initialized in the order they are declared: the drop-in path and the rendered text need
  // `paths`, which needs `machine`.
  ManagedClaudePaths paths = machine.paths.claude;
  stdfs::path drop_in = drop_in_path(paths);
  std::string rendered = render_managed_claude_drop_in(paths.hook_helper);

  // Writes the text as given, for receipts that render_receipt would refuse to produce, such as
  // one of version 2.
  void write_receipt_text(const std::string& text) const { write_file(paths.receipt, text); }
  void write_receipt_of(const stdfs::path& path, const std::string& text) const {
    write_receipt_text(render_receipt(ManagedClaudeReceipt{1, path, text}).value());
  }
  // The result word, or the error message with the root written as "@".
  template <class T>
  std::string result(const tl::expected<T, AdminError>& done) const {
    if (!done) return unroot(done.error().message);
    // Picks the overload by the type of the action, so the same helper serves install and
    // uninstall results.
    return word(done->action);
  }
  std::string unroot(std::string text) const {
    const std::string root = machine.root.path().native();
    // Replaces each occurrence, since a message may name several paths. The loop ends because "@"
    // cannot bring the root back.
    for (std::size_t at; (at = text.find(root)) != std::string::npos;) text.replace(at, root.size(), "@");
    return text;
  }
  static std::string word(InstallAction action) {
    switch (action) {
      case InstallAction::Installed: return "Installed";
      case InstallAction::AlreadyInstalled: return "AlreadyInstalled";
      case InstallAction::WouldInstall: return "WouldInstall";
    }
    // Reached only by a value outside the enumeration; without a default case a compiler can warn
    // about an enumerator that was added and not named here.
    return "?";
  }
  static std::string word(RemovalAction action) {
    switch (action) {
      case RemovalAction::Removed: return "Removed";
      case RemovalAction::AlreadyAbsent: return "AlreadyAbsent";
      case RemovalAction::PreservedModified: return "PreservedModified";
      case RemovalAction::WouldRemove: return "WouldRemove";
    }
    return "?";
  }
};

enum class DropIn { Absent, Rendered, Modified };
// Proving records the current path and text, OtherText the right path with older text,
// RecordingModified the very text that a Modified drop-in has, and OtherPath the current text
// under another name. The last two are raw JSON that the reader refuses.
enum class Receipt { Absent, Proving, OtherText, RecordingModified, OtherPath, ExtraKey, Version2 };

TEST_F(ManagedClaudeTest, StateTable) {
  const std::string bad_receipt = "invalid managed Claude receipt `@/var/lib/ostrel/claude-code-managed-hook.json`: unknown field `extra`";
  const std::string refuse_modified = "refusing to overwrite modified managed Claude drop-in `@/etc/claude-code/managed-settings.d/50-ostrel.json`";
  const std::string not_proven = "managed Claude drop-in exists but its receipt does not prove this installation";
  const std::string changed = "owned managed Claude drop-in was changed: @/etc/claude-code/managed-settings.d/50-ostrel.json";
  struct Row {
    DropIn drop_in;
    Receipt receipt;
    Kind status;
    std::string install;    // action word, or the message (a prefix for the reader's errors)
    std::string uninstall;
    bool drop_in_kept;      // after uninstall
    bool receipt_kept;
  };
  // Uninstall compares the drop-in with the receipt, not with today's rendering, so a modified
  // file is removed when the receipt records that same text. If they differ, the file stays and
  // only the receipt goes. Without a receipt nothing counts as installed by us, hence
  // AlreadyAbsent although the file is kept. A receipt that cannot be accepted stops both actions
  // and leaves both files. In these rows the status follows the drop-in alone, whatever the
  // receipt says.
  const Row rows[] = {
      {DropIn::Absent, Receipt::Absent, Kind::NotInstalled, "Installed", "AlreadyAbsent", false, false},
      {DropIn::Absent, Receipt::Proving, Kind::NotInstalled, "Installed", "AlreadyAbsent", false, false},
      {DropIn::Rendered, Receipt::Absent, Kind::Installed,
       "managed Claude drop-in exists without an Ostrel receipt; refusing to adopt it", "AlreadyAbsent", true, false},
      {DropIn::Rendered, Receipt::Proving, Kind::Installed, "AlreadyInstalled", "Removed", false, false},
      {DropIn::Rendered, Receipt::OtherText, Kind::Installed, not_proven, "PreservedModified", true, false},
      {DropIn::Modified, Receipt::RecordingModified, Kind::Conflict, refuse_modified, "Removed", false, false},
      {DropIn::Modified, Receipt::OtherText, Kind::Conflict, refuse_modified, "PreservedModified", true, false},
      {DropIn::Rendered, Receipt::OtherPath, Kind::Installed, not_proven,
       "managed Claude receipt names an unexpected drop-in path", true, true},
      {DropIn::Rendered, Receipt::ExtraKey, Kind::Installed, bad_receipt, bad_receipt, true, true},
      {DropIn::Rendered, Receipt::Version2, Kind::Installed, "unsupported managed Claude receipt version",
       "unsupported managed Claude receipt version", true, true},
  };
  const auto set_up = [&](const Row& row) {
    std::error_code ignored;
    // The error_code overload lets an absent file pass without an exception, so each row starts
    // from nothing.
    stdfs::remove(drop_in, ignored);
    stdfs::remove(paths.receipt, ignored);
    if (row.drop_in == DropIn::Rendered) write_file(drop_in, rendered);
    if (row.drop_in == DropIn::Modified) write_file(drop_in, "{}\n");
    switch (row.receipt) {
      case Receipt::Absent: break;
      case Receipt::Proving: write_receipt_of(drop_in, rendered); break;
      case Receipt::OtherText: write_receipt_of(drop_in, "older text\n"); break;
      case Receipt::RecordingModified: write_receipt_of(drop_in, "{}\n"); break;
      case Receipt::OtherPath: write_receipt_of(paths.settings_dir / "60-ostrel.json", rendered); break;
      case Receipt::ExtraKey:
        // The path and text are dummies: the unknown key is reported before they are compared with
        // anything.
        write_receipt_text(R"({"version":1,"drop_in_path":"x","rendered_drop_in":"y","extra":0})");
        break;
      case Receipt::Version2:
        write_receipt_text(R"({"version":2,"drop_in_path":"x","rendered_drop_in":"y"})");
        break;
    }
  };
  const auto matches = [](const std::string& got, const std::string& expected) {
    // A prefix test, because the reader may add details after its message. It still tells
    // "Installed" from "AlreadyInstalled", but an empty expectation would match anything.
    return got.rfind(expected, 0) == 0;
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE("row " + std::to_string(i + 1));
    set_up(row);
    EXPECT_EQ(managed_claude_status(paths).kind, row.status);
    if (row.status == Kind::Conflict) {
      EXPECT_EQ(unroot(managed_claude_status(paths).message), changed);
    }

    const std::string installed = result(install_managed_claude_hook(paths, false));
    EXPECT_PRED2(matches, installed, row.install);
    if (row.install == "Installed") {
      EXPECT_EQ(read_file(drop_in), rendered);
      // The receipt must hold exactly what a fresh rendering gives, since later installs and
      // removals compare against it.
      EXPECT_EQ(read_file(paths.receipt), render_receipt({1, drop_in, rendered}).value());
      EXPECT_EQ(mode_of(drop_in), 0644u);
      EXPECT_EQ(managed_claude_status(paths).kind, Kind::Installed);
    }

    // The state is built again because the install above may have changed both files.
    set_up(row);
    const std::string before = present(drop_in) ? read_file(drop_in) : "";
    EXPECT_PRED2(matches, result(uninstall_managed_claude_hook(paths, false)), row.uninstall);
    EXPECT_EQ(present(drop_in), row.drop_in_kept);
    if (row.drop_in_kept) {
      // A file that is kept must also be unchanged, not merely present.
      EXPECT_EQ(read_file(drop_in), before);
    }
    EXPECT_EQ(present(paths.receipt), row.receipt_kept);
  }
}

TEST_F(ManagedClaudeTest, DryRunsWriteNothing) {
  EXPECT_EQ(result(install_managed_claude_hook(paths, true)), "WouldInstall");
  // Not even the directory may be created by a dry run.
  EXPECT_FALSE(present(paths.settings_dir));
  EXPECT_FALSE(present(paths.receipt));

  ASSERT_EQ(result(install_managed_claude_hook(paths, false)), "Installed");
  EXPECT_EQ(result(uninstall_managed_claude_hook(paths, true)), "WouldRemove");
  // The receipt still records the rendered text, so the changed file no longer matches it. A real
  // uninstall would now drop the receipt; the dry run keeps both files.
  write_file(drop_in, "{}\n");
  EXPECT_EQ(result(uninstall_managed_claude_hook(paths, true)), "PreservedModified");
  EXPECT_TRUE(present(drop_in));
  EXPECT_TRUE(present(paths.receipt));
}

TEST_F(ManagedClaudeTest, ConflictScan) {
  const std::string hooks = R"({"hooks": {}})";
  struct Case {
    const char* file;  // relative to /etc/claude-code
    std::string content;
    std::string conflict;  // empty: none
  };
  // The key alone counts, so "hooks": null is a conflict. In the directory only .json files whose
  // names sort after 50-ostrel.json matter: 60-site.json and 50-ostrel.json.json do, 40-site.json
  // does not, and neither do the names ending in .jso or .txt. A policy that cannot be read as a
  // JSON object is reported as a conflict too, since it cannot be ruled out.
  const Case cases[] = {
      {"managed-settings.json", R"({"hooks": null, "env": {}})",
       "base managed Claude policy `@/etc/claude-code/managed-settings.json` configures hooks; "
       "activation is unverified until an administrator resolves the conflict"},
      {"managed-settings.json", R"({"env": {}})", ""},
      {"managed-settings.d/60-site.json", hooks,
       "higher-precedence managed Claude policy `@/etc/claude-code/managed-settings.d/60-site.json` "
       "configures hooks; activation is unverified until an administrator resolves the conflict"},
      {"managed-settings.d/50-ostrel.json.json", hooks,
       "higher-precedence managed Claude policy `@/etc/claude-code/managed-settings.d/50-ostrel.json.json` "
       "configures hooks; activation is unverified until an administrator resolves the conflict"},
      {"managed-settings.d/40-site.json", hooks, ""},
      {"managed-settings.d/50-ostrel.jso", hooks, ""},
      {"managed-settings.d/60-site.txt", hooks, ""},
      {"managed-settings.d/60-site.json", "[1]",
       "managed Claude policy `@/etc/claude-code/managed-settings.d/60-site.json` must be a JSON object"},
      {"managed-settings.d/60-site.json", "{",
       "invalid managed Claude policy `@/etc/claude-code/managed-settings.d/60-site.json`: "},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(std::string(test.file) + " " + test.content);
    std::error_code ignored;
    // Takes away the previous case's policy, which would otherwise be scanned again.
    stdfs::remove_all(machine.at("/etc/claude-code"), ignored);
    write_file(machine.at("/etc/claude-code") / test.file, test.content);
    const auto conflict = detect_managed_conflict(paths);
    EXPECT_EQ(unroot(conflict.value_or("")).substr(0, test.conflict.size()), test.conflict);
    // Needed beside the prefix comparison, which passes for any text when no conflict is expected.
    EXPECT_EQ(conflict.has_value(), !test.conflict.empty());
    const auto status = managed_claude_status(paths);
    EXPECT_EQ(status.kind, test.conflict.empty() ? Kind::NotInstalled : Kind::Conflict);
    if (conflict) {
      // A dry run refuses with the same message, so the preview does not promise an install that
      // would fail.
      EXPECT_EQ(result(install_managed_claude_hook(paths, true)), unroot(*conflict));
    }
  }
  // A link is refused instead of being read.
  std::error_code ignored;
  stdfs::remove_all(machine.at("/etc/claude-code"), ignored);
  // The target does configure hooks, so following the link would give the higher-precedence
  // message instead of the one about the link.
  write_file(machine.at("/elsewhere.json"), hooks);
  stdfs::create_directories(paths.settings_dir);
  stdfs::create_symlink(machine.at("/elsewhere.json"), paths.settings_dir / "70-link.json");
  EXPECT_EQ(unroot(detect_managed_conflict(paths).value_or("")),
            "refusing symlinked managed Claude policy: @/etc/claude-code/managed-settings.d/70-link.json");
}

TEST_F(ManagedClaudeTest, HelperChecks) {
  const auto helper = paths.hook_helper;
  struct Case {
    std::function<void()> make;
    std::string message;
  };
  // Each case spoils a good helper in one way, and the expected text shows which check caught it.
  // Owner and write bits share one message. The link in the last case points to an executable
  // file, so the link itself is what is refused.
  const Case cases[] = {
      {[&] { ::chmod(helper.c_str(), 0775); },
       "production managed Claude hook helper must be root-owned and not group/world writable"},
      {[&] { ::chown(helper.c_str(), 65534, 0); },
       "production managed Claude hook helper must be root-owned and not group/world writable"},
      {[&] { ::chmod(helper.c_str(), 0644); }, "managed Claude hook helper is not executable"},
      {[&] { stdfs::remove(helper); stdfs::create_directory(helper); },
       "managed Claude hook helper is not a regular file"},
      {[&] { stdfs::remove(helper); },
       "managed Claude hook helper `@/usr/libexec/ostrel/ostrel-hook` is unavailable: No such file or "
       "directory (os error 2)"},
      {[&] {
         stdfs::remove(helper);
         write_file(machine.at("/real-helper"), "", 0755);
         stdfs::create_symlink(machine.at("/real-helper"), helper);
       },
       "refusing symlinked managed Claude hook helper: @/usr/libexec/ostrel/ostrel-hook"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.message);
    std::error_code ignored;
    // Removing first matters: the previous case may have left a directory, and rewriting an
    // existing file would keep its owner of 65534.
    stdfs::remove_all(helper, ignored);
    write_file(helper, "#!/bin/sh\n", 0755);
    test.make();
    const auto status = managed_claude_status(paths);
    // An unfit helper is reported even though no drop-in exists, where the status would otherwise
    // be NotInstalled.
    EXPECT_EQ(status.kind, Kind::HelperUnavailable);
    EXPECT_EQ(unroot(status.message), test.message);
    EXPECT_EQ(result(install_managed_claude_hook(paths, false)), test.message);
    EXPECT_FALSE(present(drop_in));
  }
  // Without the root flag only the owner and write bits go unchecked.
  stdfs::remove_all(helper);
  // Mode 0775 is refused while the root flag is set, as the first case shows, so passing here
  // depends on clearing the flag.
  write_file(helper, "#!/bin/sh\n", 0775);
  paths.require_root_owned_helper = false;
  EXPECT_TRUE(validate_helper(paths));
}

TEST_F(ManagedClaudeTest, FailedReceiptWriteTakesTheDropInAway) {
  // Fails the operations on the receipt's temporary file only, so the drop-in's own write can
  // succeed.
  auto files = testing::HookedFileSystem::failing_where(
      [&](const stdfs::path& path) { return path.filename() == "claude-code-managed-hook.tmp"; });
  EXPECT_EQ(result(install_managed_claude_hook(paths, false, files)),
            "failed to write `@/var/lib/ostrel/claude-code-managed-hook.tmp`: Input/output error (os error 5)");
  // A drop-in left without a receipt would block the next install, which refuses to adopt a file
  // it has no record of.
  EXPECT_FALSE(present(drop_in));
  EXPECT_FALSE(present(paths.receipt));
}

TEST_F(ManagedClaudeTest, AtomicWriteRefusesLinksAndReplacesAStaleTemporaryFile) {
  const auto target = paths.settings_dir / "50-ostrel.json";
  // The temporary file sits beside the target with .tmp in place of .json, so any file of that
  // name is in the way of the write.
  const auto temporary = paths.settings_dir / "50-ostrel.tmp";
  write_file(machine.at("/victim"), "keep");
  stdfs::create_directories(paths.settings_dir);
  stdfs::create_symlink(machine.at("/victim"), temporary);
  // Writing through this link would overwrite the file it points to, which is checked at the end.
  EXPECT_EQ(unroot(atomic_write(fs::real_file_system(), target, "new", kDropInMode).error().message),
            "refusing symlinked managed Claude temporary path: @/etc/claude-code/managed-settings.d/50-ostrel.tmp");

  stdfs::remove(temporary);
  write_file(temporary, "stale", 0600);
  // The stale file has mode 0600, and this umask would cut a new file down to 0600 as well, so
  // 0644 below shows that the mode is set explicitly. The umask belongs to the whole process and
  // is put back straight after the call.
  const mode_t old = ::umask(077);
  EXPECT_TRUE(atomic_write(fs::real_file_system(), target, "new", kDropInMode));
  ::umask(old);
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(mode_of(target), 0644u);
  EXPECT_FALSE(present(temporary));
  EXPECT_EQ(read_file(machine.at("/victim")), "keep");

  stdfs::remove(target);
  // A link at the target itself is refused too, not replaced by a regular file.
  stdfs::create_symlink(machine.at("/victim"), target);
  EXPECT_EQ(unroot(atomic_write(fs::real_file_system(), target, "x", kDropInMode).error().message),
            "refusing symlinked managed Claude file: @/etc/claude-code/managed-settings.d/50-ostrel.json");
  EXPECT_EQ(read_file(machine.at("/victim")), "keep");
}

TEST(ManagedClaudeReceipt, ReaderIsStrict) {
  const std::string good = R"({"version":1,"drop_in_path":"/a","rendered_drop_in":"t"})";
  EXPECT_EQ(parse_receipt(good).value(), (ManagedClaudeReceipt{1, "/a", "t"}));
  // A missing key, a repeated key, an array in place of the object and a negative version are each
  // refused, although a lenient JSON reader might let some of them through.
  for (const char* bad : {R"({"version":1,"drop_in_path":"/a"})",
                          R"({"version":1,"version":1,"drop_in_path":"/a","rendered_drop_in":"t"})",
                          R"([1,"/a","t"])", R"({"version":-1,"drop_in_path":"/a","rendered_drop_in":"t"})"}) {
    EXPECT_FALSE(parse_receipt(bad)) << bad;
  }
  // The writer refuses a version it does not support, so such a receipt can only reach the disk as
  // raw text.
  EXPECT_EQ(render_receipt({2, "/a", "t"}).error().message, "unsupported managed Claude receipt version");
}

}  // namespace
}  // namespace ostrel::claude_managed_install
