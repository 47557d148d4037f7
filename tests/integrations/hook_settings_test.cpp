/*
 * Runs install, uninstall, status detection and drift description for agent hook settings, mostly
 * against real files in a temporary home directory. Many tests write a document, call with dry_run
 * true and then false, and compare the status code, the file's bytes, the backup and the names
 * left in the directory. A row such as CLAUDE_CODE_HOOK_SETTINGS supplies the tool matcher and the
 * hook time-out, and decides which events are touched. Backups and the record returned by an
 * install link the calls: a later uninstall uses them to give back the user's text or to remove
 * the file.
 */
#include "integrations/hook_settings.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "integrations/claude_code_hook_install.hpp"
#include "integrations/qwen_hook_install.hpp"
#include "support/hooked_file_system.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::hook_settings {
namespace {

using nlohmann::json;
using ostrel::testing::TempDir;
namespace stdfs = std::filesystem;

constexpr const char* kClaudeCommand = "/usr/bin/ostrel hook claude-code";
constexpr const char* kQwenCommand = "/usr/bin/ostrel hook qwen";

// Leaves out the time-out on purpose of the cases: an entry built here alone counts as an
// incomplete own hook. Wrap it in timed() with 300 where a complete one is needed.
json entry(const std::string& command, const std::string& type = "command") {
  return json{{"type", type}, {"command", command}};
}

// Takes the entry by value, so the caller's object keeps its own fields and can be reused without
// a time-out.
json timed(json hook_entry, std::int64_t seconds) {
  hook_entry["timeout"] = seconds;
  return hook_entry;
}

// The vector turns into a JSON array whatever its length, so an empty group gets `"hooks": []` and
// not null or an object.
json group(const std::string& matcher, std::vector<json> entries) {
  return json{{"matcher", matcher}, {"hooks", entries}};
}

// Takes matcher and time-out from the row under test, so expectations built on it follow a change
// of the row. Only the literal text in the first install test pins the actual values, and that
// text has to be edited by hand when the row changes.
json claude_group() {
  return hook_group(kClaudeCommand, CLAUDE_CODE_HOOK_SETTINGS.tool_matcher,
                    CLAUDE_CODE_HOOK_SETTINGS.entry_timeout_seconds);
}

// An object holding `levels` nested containers in all, the object included.
std::string nested(int levels) {
  // The object is one level and the arrays are the rest: nested(3) gives `{"x": [[]]}`, one object
  // and two arrays. With levels at 1 no array is left and the text is not valid JSON, so callers
  // pass 2 or more.
  return "{\"x\": " + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

// Lists one directory without descending, and throws if it does not exist. Comparing the whole set
// is how the tests notice a stray backup or temporary file, which a check of the settings file
// alone would miss.
std::set<std::string> names_in(const stdfs::path& dir) {
  std::set<std::string> names;
  for (const auto& item : stdfs::directory_iterator(dir))
    names.insert(item.path().filename().string());
  return names;
}

// lstat looks at the path itself, so a symbolic link left in place of the file would show its own
// mode and not that of its target. The mask 07777 drops the file type bits and keeps the
// permission bits.
mode_t mode_of(const stdfs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// GoogleTest builds a new fixture for each test, so every test starts with an empty home
// directory. Loops inside one test share that directory and have to clear up between cases
// themselves.
class HookSettingsFiles : public ::testing::Test {
 protected:
  TempDir home;
  // Initialised from home, so it must stay declared after it: members are built in the order of
  // their declaration.
  stdfs::path settings = home.path() / ".claude" / "settings.json";

  void write(const std::string& content) { home.write(".claude/settings.json", content); }
};

TEST_F(HookSettingsFiles, InstallIntoMissingFileCreatesOnlyTheHooksSection) {
  auto dry = claude_code::install_claude_code_hook(settings, kClaudeCommand, true);
  ASSERT_TRUE(dry) << dry.error().message;
  // For a missing file, code 1 means that a dry run would create it and code 2 that it was
  // created. A file that exists gives 3 and 4 instead, as the merge test shows.
  EXPECT_EQ(dry->status_code, 1);
  // The dry run must not even make the directory, though the real install creates it.
  EXPECT_FALSE(stdfs::exists(settings.parent_path()));

  auto done = claude_code::install_claude_code_hook(settings, kClaudeCommand, false);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(done->status_code, 2);
  // There were no earlier bytes to keep, so no backup path is reported.
  EXPECT_FALSE(done->backup_path);
  EXPECT_EQ(done->settings_path, settings);
  EXPECT_EQ(done->hook_command, kClaudeCommand);
  // Keys come out in sorted order because nlohmann::json keeps objects in a sorted map. That puts
  // `command` before `timeout` and `type`, and `PostToolUse` before `PostToolUseFailure` and
  // `PreToolUse`, whatever order the row lists its events in.
  const std::string expected_group =
      "      {\n"
      "        \"hooks\": [\n"
      "          {\n"
      "            \"command\": \"/usr/bin/ostrel hook claude-code\",\n"
      "            \"timeout\": 300,\n"
      "            \"type\": \"command\"\n"
      "          }\n"
      "        ],\n"
      "        \"matcher\": \"Bash|Write|Edit|MultiEdit|NotebookEdit|Read|mcp__.*\"\n"
      "      }\n";
  const std::string expected = "{\n  \"hooks\": {\n    \"PostToolUse\": [\n" + expected_group +
                               "    ],\n    \"PostToolUseFailure\": [\n" + expected_group +
                               "    ],\n    \"PreToolUse\": [\n" + expected_group +
                               "    ]\n  }\n}\n";
  EXPECT_EQ(ostrel::testing::read_file(settings), expected);
  // The snippet shown for manual setup is exactly what an install writes, less the newline.
  EXPECT_EQ(render_hook_settings_snippet(kClaudeCommand, CLAUDE_CODE_HOOK_SETTINGS) + "\n",
            expected);
  EXPECT_EQ(names_in(settings.parent_path()), std::set<std::string>{"settings.json"});
}

// Both documents are compared as JSON values, so the order of object keys is of no account here.
// The order of groups and entries is, since arrays compare element by element: a new group has to
// come after the ones already there.
struct InstallCase {
  const char* name;
  json before;
  json after;
};

TEST_F(HookSettingsFiles, InstallMergesIntoExistingFiles) {
  const json user_group = group("Bash", {entry("/usr/local/bin/audit-shell")});
  // Own entries are judged one by one, not by group. In the time-out case, the `*` group loses its
  // own entry but stays for `audit-shell`, and a fresh group is appended; the `Bash` group with 60
  // seconds held nothing else, so it goes as a whole and a fresh group with 300 stands in its
  // place. An own command from another path is dropped the same way, while an entry whose type is
  // not `command` is left alone.
  const std::vector<InstallCase> cases = {
      {"empty object",
       json::object(),
       {{"hooks",
         {{"PreToolUse", {claude_group()}},
          {"PostToolUse", {claude_group()}},
          {"PostToolUseFailure", {claude_group()}}}}}},
      {"foreign hooks and keys kept, new group appended",
       {{"model", "opus"}, {"hooks", {{"PreToolUse", {user_group}}, {"Stop", {user_group}}}}},
       {{"model", "opus"},
        {"hooks",
         {{"PreToolUse", {user_group, claude_group()}},
          {"Stop", {user_group}},
          {"PostToolUse", {claude_group()}},
          {"PostToolUseFailure", {claude_group()}}}}}},
      {"partly hooked under another matcher: only the missing events are added",
       {{"hooks", {{"PreToolUse", {group("*", {timed(entry(kClaudeCommand), 300)})}}}}},
       {{"hooks",
         {{"PreToolUse", {group("*", {timed(entry(kClaudeCommand), 300)})}},
          {"PostToolUse", {claude_group()}},
          {"PostToolUseFailure", {claude_group()}}}}}},
      // The agent would stop the hook after its own default, before an ask is answered.
      {"own entries without the hook time-out, or with another one, are rewritten with it",
       {{"hooks",
         {{"PreToolUse", {group("*", {entry(kClaudeCommand), entry("/usr/local/bin/audit-shell")})}},
          {"PostToolUse", {group("Bash", {timed(entry(kClaudeCommand), 60)})}},
          {"PostToolUseFailure", {claude_group()}}}}},
       {{"hooks",
         {{"PreToolUse", {group("*", {entry("/usr/local/bin/audit-shell")}), claude_group()}},
          {"PostToolUse", {claude_group()}},
          {"PostToolUseFailure", {claude_group()}}}}}},
      {"fully hooked plus a stale own entry: the stale entry goes",
       {{"hooks",
         {{"PreToolUse",
           {claude_group(), group("Bash", {entry("'/opt/old tools/ostrel' hook claude-code"),
                                           entry("/usr/local/bin/audit-shell")})}},
          {"PostToolUse", {claude_group()}},
          {"PostToolUseFailure",
           {group("x", {entry("/opt/old/ostrel hook claude-code")}), claude_group()}}}}},
       {{"hooks",
         {{"PreToolUse", {claude_group(), group("Bash", {entry("/usr/local/bin/audit-shell")})}},
          {"PostToolUse", {claude_group()}},
          {"PostToolUseFailure", {claude_group()}}}}}},
      {"exact command under another type does not count and stays",
       {{"hooks",
         {{"PreToolUse", {group("Bash", {entry(kClaudeCommand, "prompt")})}},
          {"PostToolUse", {claude_group()}},
          {"PostToolUseFailure", {claude_group()}}}}},
       {{"hooks",
         {{"PreToolUse", {group("Bash", {entry(kClaudeCommand, "prompt")}), claude_group()}},
          {"PostToolUse", {claude_group()}},
          {"PostToolUseFailure", {claude_group()}}}}}},
      {"empty groups of the row's events are dropped, others kept",
       {{"hooks",
         {{"PreToolUse",
           {group("Bash", {}), group("Read", {entry("/opt/old/ostrel hook claude-code")})}},
          {"Stop", {group("Bash", {})}}}}},
       {{"hooks",
         {{"PreToolUse", {claude_group()}},
          {"Stop", {group("Bash", {})}},
          {"PostToolUse", {claude_group()}},
          {"PostToolUseFailure", {claude_group()}}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Four spaces of indent differ from the two that an install writes. The backup check below
    // therefore passes only if the old bytes were copied, not if the document was parsed and
    // written out again.
    const std::string original = c.before.dump(4);
    write(original);
    auto dry =
        install_hook_settings_where(settings, kClaudeCommand, true, CLAUDE_CODE_HOOK_SETTINGS);
    ASSERT_TRUE(dry) << dry.error().message;
    // Code 3 announces an update of an existing file and 4 reports one that was made. The dry run
    // comes first, so the comparison with the original text proves that it wrote nothing.
    EXPECT_EQ(dry->status_code, 3);
    EXPECT_FALSE(dry->backup_path);
    EXPECT_EQ(ostrel::testing::read_file(settings), original);

    auto done =
        install_hook_settings_where(settings, kClaudeCommand, false, CLAUDE_CODE_HOOK_SETTINGS);
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(done->status_code, 4);
    ASSERT_TRUE(done->backup_path);
    EXPECT_EQ(ostrel::testing::read_file(*done->backup_path), original);
    EXPECT_EQ(json::parse(ostrel::testing::read_file(settings)), c.after);
    // Whatever the document held before, one install has to bring it to the fully hooked status.
    // Install and detection thus need to agree on what counts as a complete hook.
    EXPECT_EQ(detect_hook_settings_status(settings, kClaudeCommand, CLAUDE_CODE_HOOK_SETTINGS), 5);
    // The cases share one directory. With the backup gone, the next install finds the plain
    // `.ostrel.bak` name free again.
    stdfs::remove(*done->backup_path);
  }
}

TEST_F(HookSettingsFiles, SecondInstallWritesNothing) {
  // The empty `Bash` group is dropped by the first install. The second one must not see anything
  // left to tidy up, or it would write again.
  write(R"({"hooks": {"PreToolUse": [{"matcher": "Bash", "hooks": []}]}, "theme": "dark"})");
  ASSERT_TRUE(
      install_hook_settings_where(settings, kClaudeCommand, false, CLAUDE_CODE_HOOK_SETTINGS));
  const std::string installed = ostrel::testing::read_file(settings);
  // Taken after the first install, so the set already holds that install's backup. A second backup
  // would make it grow.
  const auto files = names_in(settings.parent_path());
  struct stat before {};
  ASSERT_EQ(::stat(settings.c_str(), &before), 0);

  for (const bool dry_run : {true, false}) {
    auto again =
        install_hook_settings_where(settings, kClaudeCommand, dry_run, CLAUDE_CODE_HOOK_SETTINGS);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->status_code, 0);
    EXPECT_FALSE(again->backup_path);
  }
  struct stat after {};
  ASSERT_EQ(::stat(settings.c_str(), &after), 0);
  // The two checks cover different ways of writing: a rewrite in place moves the modification
  // time, and a rename over the file brings another inode. Equal bytes alone would not show either
  // of them.
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(ostrel::testing::read_file(settings), installed);
  EXPECT_EQ(names_in(settings.parent_path()), files);
}

TEST_F(HookSettingsFiles, RewrittenFileHasEveryKeySortedAndOneNewline) {
  write(R"({"zeta": {"y": 1, "b": [true, null]}, "alpha": "é"})");
  ASSERT_TRUE(
      install_hook_settings_where(settings, kClaudeCommand, false, CLAUDE_CODE_HOOK_SETTINGS));
  const std::string text = ostrel::testing::read_file(settings);
  EXPECT_TRUE(text.starts_with("{\n  \"alpha\": \"é\",\n  \"hooks\": {\n")) << text;
  // The expected ending has a brace right before its last line feed, so a second newline would
  // fail as well as a missing one.
  EXPECT_TRUE(text.ends_with(
      "  \"zeta\": {\n    \"b\": [\n      true,\n      null\n    ],\n    \"y\": 1\n  }\n}\n"))
      << text;
}

TEST_F(HookSettingsFiles, UninstallRemovesOnlyOwnEntriesOfTheRow) {
  const json qwen_entry = entry("/usr/bin/ostrel hook qwen");
  const json user_entry = entry("/usr/local/bin/audit-shell");
  // Each event covers one rule. PreToolUse mixes an own entry with another agent's and the user's,
  // PostToolUse holds an own entry under another program name, and Stop holds an own command on an
  // event outside the row, which has to stay.
  const json before = {
      {"env", {{"API_KEY", "k"}}},
      {"hooks",
       {{"PreToolUse", {group("Bash", {entry(kClaudeCommand), qwen_entry, user_entry})}},
        {"PostToolUse", {claude_group(), group("x", {entry("ostrel-dev hook claude-code")})}},
        {"PostToolUseFailure", {claude_group()}},
        {"Stop", {group("", {entry("/opt/old/ostrel hook claude-code")})}}}}};
  write(before.dump());

  auto dry = claude_code::uninstall_claude_code_hook(settings, kClaudeCommand, true);
  ASSERT_TRUE(dry) << dry.error().message;
  EXPECT_EQ(dry->status_code, 1);
  EXPECT_FALSE(dry->backup_path);
  EXPECT_EQ(ostrel::testing::read_file(settings), before.dump());

  auto done = claude_code::uninstall_claude_code_hook(settings, kClaudeCommand, false);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(done->status_code, 2);
  ASSERT_TRUE(done->backup_path);
  // The first backup has no number; numbers start at `.1` once this name is taken.
  EXPECT_EQ(*done->backup_path, stdfs::path(settings.string() + ".ostrel.bak"));
  EXPECT_EQ(ostrel::testing::read_file(*done->backup_path), before.dump());
  // PostToolUse and PostToolUseFailure held only own entries. Their groups become empty and go,
  // and then the event keys go too, so that no empty lists are left behind in the user's file.
  const json after = {{"env", {{"API_KEY", "k"}}},
                      {"hooks",
                       {{"PreToolUse", {group("Bash", {qwen_entry, user_entry})}},
                        {"Stop", {group("", {entry("/opt/old/ostrel hook claude-code")})}}}}};
  EXPECT_EQ(json::parse(ostrel::testing::read_file(settings)), after);
}

TEST_F(HookSettingsFiles, UninstallOfOnlyOwnEntriesLeavesAnEmptyObject) {
  ASSERT_TRUE(claude_code::install_claude_code_hook(settings, kClaudeCommand, false));
  auto done = claude_code::uninstall_claude_code_hook(settings, kClaudeCommand, false);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(done->status_code, 2);
  // With its last event gone the `hooks` key is removed as well. The file itself stays because
  // this call passes no record that an install created it; the later test with records covers the
  // removal.
  EXPECT_EQ(ostrel::testing::read_file(settings), "{}\n");
}

TEST_F(HookSettingsFiles, UninstallWithNothingToRemoveWritesNothing) {
  // Nothing to remove is a success with code 0, not an error, and a missing file must not lead to
  // a new directory.
  auto missing = claude_code::uninstall_claude_code_hook(settings, kClaudeCommand, false);
  ASSERT_TRUE(missing) << missing.error().message;
  EXPECT_EQ(missing->status_code, 0);
  EXPECT_FALSE(stdfs::exists(settings.parent_path()));

  // The command runs the same program but for another agent. The agent word at its end keeps it
  // out of this row, so uninstalling one agent leaves the other's hook working.
  const std::string foreign =
      R"({"hooks": {"PreToolUse": [{"hooks": [{"type": "command", "command": "/usr/bin/ostrel hook qwen"}]}]}})";
  write(foreign);
  auto none = claude_code::uninstall_claude_code_hook(settings, kClaudeCommand, false);
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_EQ(none->status_code, 0);
  EXPECT_FALSE(none->backup_path);
  EXPECT_EQ(ostrel::testing::read_file(settings), foreign);
  EXPECT_EQ(names_in(settings.parent_path()), std::set<std::string>{"settings.json"});
}

TEST_F(HookSettingsFiles, RefusesFilesItCannotSafelyEdit) {
  const std::string path = settings.string();
  const std::string target = home.write("real.json", "{}").string();
  struct Case {
    const char* name;
    // Runs after the directory has been cleared, so each setup has to create whatever parents it
    // needs.
    std::function<void()> setup;
    std::string install_error;  // also the uninstall error unless given
    std::string uninstall_error;
  };
  // The messages show the order of the checks: a directory or a link is refused for what it is,
  // bytes that are not UTF-8 count as a failure to read, and only then does the JSON parser have
  // its say. nested(kMaxSettingsDepth + 1) is one level past the limit, 513 against 512. The link
  // points to a valid document, so nothing but the link itself can cause that refusal.
  const std::vector<Case> cases = {
      {"invalid JSON", [&] { write("{\"hooks\": "); },
       "invalid Claude Code settings `" + path + "`: ", ""},
      {"empty file", [&] { write(""); }, "invalid Claude Code settings `" + path + "`: ", ""},
      // Copying or writing back a tree this deep would overflow the stack.
      {"nested too deep", [&] { write(nested(kMaxSettingsDepth + 1)); },
       "invalid Claude Code settings `" + path + "`: nesting deeper than 512 levels", ""},
      {"not UTF-8", [&] { write("{\"a\": \"\xff\"}"); },
       "failed to read Claude Code settings `" + path + "`: stream did not contain valid UTF-8",
       ""},
      {"directory", [&] { stdfs::create_directories(settings); },
       "Claude Code settings `" + path + "` is not a regular file", ""},
      {"symlink to a valid file",
       [&] {
         stdfs::create_directories(settings.parent_path());
         stdfs::create_symlink(target, settings);
       },
       "refusing to replace symlinked Claude Code settings `" + path + "`",
       "refusing to modify symlinked Claude Code settings `" + path + "`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all deletes a link and not what it points to, so real.json outlives the link case and
    // can be checked at the end.
    stdfs::remove_all(settings.parent_path());
    c.setup();
    // Read after the setup, so the set holds just what the case itself made; a refused call must
    // add neither a backup nor a temporary file to it.
    const auto entries = names_in(settings.parent_path());
    for (const bool dry_run : {true, false}) {
      auto installed =
          install_hook_settings_where(settings, kClaudeCommand, dry_run, CLAUDE_CODE_HOOK_SETTINGS);
      ASSERT_FALSE(installed);
      // Only the start is compared, because the text after the colon comes from the JSON parser
      // and can change with the library.
      EXPECT_TRUE(installed.error().message.starts_with(c.install_error))
          << installed.error().message;
      auto removed =
          uninstall_hook_settings(settings, kClaudeCommand, dry_run, CLAUDE_CODE_HOOK_SETTINGS);
      ASSERT_FALSE(removed);
      // The link case is the one where the two wordings differ: install speaks of replacing the
      // file and uninstall of modifying it. The other cases leave the second text empty and share
      // the first.
      const std::string& expected = c.uninstall_error.empty() ? c.install_error : c.uninstall_error;
      EXPECT_TRUE(removed.error().message.starts_with(expected)) << removed.error().message;
    }
    EXPECT_EQ(names_in(settings.parent_path()), entries);
  }
  EXPECT_EQ(ostrel::testing::read_file(target), "{}");
}

TEST_F(HookSettingsFiles, InstallRejectsDocumentsOfTheWrongShape) {
  // Each document is valid JSON that fails one level further down: the top level, then `hooks`,
  // then a single event. Such values are refused, not overwritten, since replacing them would lose
  // what the user had there.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[]", "invalid Qwen Code settings: top-level JSON value must be an object"},
      {R"({"hooks": []})", "invalid Qwen Code settings: hooks must be an object"},
      {R"({"hooks": {"PostToolUse": {}}})",
       "invalid Qwen Code settings: hooks.PostToolUse must be an array"},
  };
  const auto qwen_settings = home.path() / ".qwen" / "settings.json";
  for (const auto& [content, message] : cases) {
    SCOPED_TRACE(content);
    home.write(".qwen/settings.json", content);
    for (const bool dry_run : {true, false}) {
      auto result = qwen::install_qwen_hook(qwen_settings, kQwenCommand, dry_run);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, message);
    }
    EXPECT_EQ(ostrel::testing::read_file(qwen_settings), content);
  }
  // The check comes after all cases, so one stray backup from a refused install in any of them
  // would show up here.
  EXPECT_EQ(names_in(qwen_settings.parent_path()), std::set<std::string>{"settings.json"});
  // Install and uninstall treat an unknown path as an error, while detection answers it with
  // status 0. Callers that only want the status need no check of their own.
  auto no_path = qwen::install_qwen_hook(std::nullopt, kQwenCommand, false);
  ASSERT_FALSE(no_path);
  EXPECT_EQ(no_path.error().message, "Qwen Code settings path was not discovered");
  auto no_path_uninstall =
      claude_code::uninstall_claude_code_hook(std::nullopt, kClaudeCommand, false);
  ASSERT_FALSE(no_path_uninstall);
  EXPECT_EQ(no_path_uninstall.error().message, "Claude Code settings path was not discovered");
}

TEST_F(HookSettingsFiles, DeepestAcceptedNestingRoundTrips) {
  // Exactly the limit: one object and 511 arrays. The installed `hooks` section sits beside `x`
  // and is far shallower, so the result stays within the limit and can be read again by the next
  // run.
  write(nested(kMaxSettingsDepth));
  auto done =
      install_hook_settings_where(settings, kClaudeCommand, false, CLAUDE_CODE_HOOK_SETTINGS);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(json::parse(ostrel::testing::read_file(settings))["x"],
            json::parse(nested(kMaxSettingsDepth))["x"]);
}

TEST_F(HookSettingsFiles, FailedWritesLeaveTheSettingsFileAsItWas) {
  // The parent path is a regular file: the directory cannot be created.
  home.write("blocker", "");
  const auto blocked = home.path() / "blocker" / "settings.json";
  // Uses the Qwen row to show that the name in the message comes from the row and not from a fixed
  // text.
  auto no_dir = install_hook_settings_where(blocked, kQwenCommand, false, QWEN_CODE_HOOK_SETTINGS);
  ASSERT_FALSE(no_dir);
  EXPECT_TRUE(no_dir.error().message.starts_with("failed to create Qwen Code settings directory `" +
                                                 blocked.parent_path().string() + "`: "))
      << no_dir.error().message;

  // A directory where the temporary file goes: the write fails after the backup, which
  // stays; the settings file keeps its bytes.
  write(R"({"model": "opus"})");
  // The inner `x` makes the directory non-empty, so neither unlink nor rmdir can clear the
  // temporary name before the write.
  stdfs::create_directories(settings.string() + ".ostrel.tmp/x");
  auto no_temp =
      install_hook_settings_where(settings, kClaudeCommand, false, CLAUDE_CODE_HOOK_SETTINGS);
  ASSERT_FALSE(no_temp);
  EXPECT_TRUE(no_temp.error().message.starts_with(
      "failed to write temporary Claude Code settings `" + settings.string() + ".ostrel.tmp`: "))
      << no_temp.error().message;
  EXPECT_EQ(ostrel::testing::read_file(settings), R"({"model": "opus"})");
  EXPECT_EQ(ostrel::testing::read_file(settings.string() + ".ostrel.bak"), R"({"model": "opus"})");
}

// Every change of a settings write failing, or the process dying right before it: the
// file holds its old bytes or the whole new document with its own mode, a failure takes
// its temporary file along, and the next run after a crash finishes the job.
TEST_F(HookSettingsFiles, WriteSurvivesAFailureOrACrashAtEveryChange) {
  using ostrel::testing::HookedFileSystem;
  const std::string old_text = R"({"model": "opus"})";
  const json updated = {{"model", "sonnet"}};
  const std::string new_text = updated.dump(2) + "\n";
  const std::string temporary = settings.string() + ".ostrel.tmp";
  const std::string write_failed =
      "failed to write temporary Claude Code settings `" + temporary + "`: ";
  const std::string replace_failed = "failed to replace Claude Code settings `" + settings.string() + "`: ";
  // Changes in order: remove a leftover temporary file, write the new one, rename it.
  const struct {
    // Counted from 1, in the order given above. The fourth case lies past the last change and
    // shows that the write then gets through, so a step added to the write or moved within it
    // means that these numbers and messages must be worked out again.
    int change;
    std::string message;  // empty: the write gets through
  } cases[] = {{1, write_failed}, {2, write_failed}, {3, replace_failed}, {4, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE("change " + std::to_string(c.change));
    // The mode 0640, set next, is neither the 0644 of a new file under the usual umask nor a
    // private 0600. Finding it again afterwards shows that it was carried over from the old file.
    write(old_text);
    ::chmod(settings.c_str(), 0640);
    auto failing = HookedFileSystem::failing_at(c.change);
    auto written = write_settings_atomically(settings, updated, CLAUDE_CODE_HOOK_SETTINGS, failing);
    if (c.message.empty()) {
      ASSERT_TRUE(written) << written.error().message;
      EXPECT_EQ(ostrel::testing::read_file(settings), new_text);
    } else {
      ASSERT_FALSE(written);
      // EIO is 5 on Linux, and the message carries both the system's text for it and the number.
      EXPECT_EQ(written.error().message, c.message + "Input/output error (os error 5)");
      EXPECT_EQ(ostrel::testing::read_file(settings), old_text);
    }
    EXPECT_EQ(mode_of(settings), 0640u);
    // Must hold in each case: after a success the rename has used the temporary file up, and after
    // a failure the function has to delete it itself.
    EXPECT_FALSE(stdfs::exists(temporary));

    // There is no fourth change to die before, so a crash run for this case would simply finish.
    if (c.message.empty()) continue;
    // Sets the old text again for the crash run. The mode is not set a second time, so the 0640
    // expected below also depends on this write keeping the mode of the existing file.
    write(old_text);
    // The crash has to happen in a child process, since SIGKILL cannot be caught and would end the
    // test program too. The files are on disk, so the parent can look at what the child left.
    const int ended = ostrel::testing::run_in_child([&] {
      auto crashing = HookedFileSystem::crashing_at(c.change);
      return write_settings_atomically(settings, updated, CLAUDE_CODE_HOOK_SETTINGS, crashing)
          .has_value();
    });
    // A negative result stands for the signal that ended the child. An ordinary exit would mean
    // that the chosen change was never reached and that the checks below prove nothing.
    ASSERT_EQ(ended, -SIGKILL);
    const std::string left = ostrel::testing::read_file(settings);
    EXPECT_TRUE(left == old_text || left == new_text) << left;
    // Without the last argument the write runs without planned failures. After a crash before
    // change 3 a complete temporary file is still lying there; this run has to clear it first and
    // must not stumble over it.
    ASSERT_TRUE(write_settings_atomically(settings, updated, CLAUDE_CODE_HOOK_SETTINGS));
    EXPECT_EQ(ostrel::testing::read_file(settings), new_text);
    EXPECT_EQ(mode_of(settings), 0640u);
    EXPECT_FALSE(stdfs::exists(temporary));
  }
}

// A link to an existing file is refused, but one that leads nowhere has no settings to lose.
// Uninstall then finds nothing to do, and install reports code 2, a new file.
TEST_F(HookSettingsFiles, DanglingSymlinkCountsAsMissing) {
  stdfs::create_directories(settings.parent_path());
  const auto victim = home.path() / "nowhere.json";
  stdfs::create_symlink(victim, settings);

  auto removed =
      uninstall_hook_settings(settings, kClaudeCommand, false, CLAUDE_CODE_HOOK_SETTINGS);
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_EQ(removed->status_code, 0);

  auto installed =
      install_hook_settings_where(settings, kClaudeCommand, false, CLAUDE_CODE_HOOK_SETTINGS);
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_EQ(installed->status_code, 2);
  // The link itself is replaced by a regular file. Opening the path for writing would instead have
  // followed the link and created the file at its far end, which the last check rules out.
  EXPECT_FALSE(stdfs::is_symlink(settings));
  EXPECT_TRUE(stdfs::is_regular_file(settings));
  EXPECT_FALSE(stdfs::exists(victim));
}

TEST_F(HookSettingsFiles, BackupsTakeTheFirstFreeName) {
  write("{}");
  home.write(".claude/settings.json.ostrel.bak", "old");
  // A dangling link holds a name too: the backup never goes through a link.
  const auto victim = home.path() / "victim";
  stdfs::create_symlink(victim, settings.string() + ".ostrel.bak.1");
  // `.ostrel.bak` is a file and `.ostrel.bak.1` a dangling link, so `.2` is the first free name. A
  // test that follows links, such as std::filesystem::exists, would call `.1` free.
  EXPECT_EQ(next_backup_path(settings), stdfs::path(settings.string() + ".ostrel.bak.2"));

  auto first =
      install_hook_settings_where(settings, kClaudeCommand, false, CLAUDE_CODE_HOOK_SETTINGS);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->backup_path, stdfs::path(settings.string() + ".ostrel.bak.2"));
  auto second = uninstall_hook_settings(settings, kClaudeCommand, false, CLAUDE_CODE_HOOK_SETTINGS);
  ASSERT_TRUE(second) << second.error().message;
  // Uninstall takes names from the same series as install. Older backups are kept, never reused,
  // so the file marked `old` still has its text at the end.
  EXPECT_EQ(second->backup_path, stdfs::path(settings.string() + ".ostrel.bak.3"));
  EXPECT_EQ(ostrel::testing::read_file(settings.string() + ".ostrel.bak"), "old");
  EXPECT_EQ(ostrel::testing::read_file(settings.string() + ".ostrel.bak.2"), "{}");
  EXPECT_FALSE(stdfs::exists(victim));
}

// The umask belongs to the whole process, so a test that changes it has to put it back. Doing so
// in the destructor also covers a failed ASSERT, which returns from the test early.
class UmaskScope {
 public:
  // umask() sets the new mask and returns the one before it, so a single call both reads and
  // replaces the value.
  explicit UmaskScope(mode_t mask) : previous_(::umask(mask)) {}
  ~UmaskScope() { ::umask(previous_); }

 private:
  mode_t previous_;
};

TEST_F(HookSettingsFiles, PrivateFileStaysPrivateInFileAndBackup) {
  // With an empty mask nothing takes permission bits away. A temporary file or backup made with
  // wide default permissions would therefore show them here, where a mask such as 077 would hide
  // the difference.
  const UmaskScope open_umask(0);
  write(R"({"env": {"ANTHROPIC_API_KEY": "secret"}})");
  stdfs::permissions(settings, stdfs::perms::owner_read | stdfs::perms::owner_write);
  // A leftover temporary link must be replaced, never written through.
  const auto victim = home.write("victim", "untouched");
  stdfs::create_symlink(victim, settings.string() + ".ostrel.tmp");

  auto done =
      install_hook_settings_where(settings, kClaudeCommand, false, CLAUDE_CODE_HOOK_SETTINGS);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(mode_of(settings), 0600);
  ASSERT_TRUE(done->backup_path);
  // The backup holds the same private text as the settings, so it needs the same narrow mode.
  EXPECT_EQ(mode_of(*done->backup_path), 0600);
  EXPECT_EQ(ostrel::testing::read_file(victim), "untouched");
  // The set has no `.ostrel.tmp` in it, so the leftover link was removed and not just bypassed.
  EXPECT_EQ(names_in(settings.parent_path()),
            (std::set<std::string>{"settings.json", "settings.json.ostrel.bak"}));
}

TEST_F(HookSettingsFiles, NewFileGetsTheUsualModeUnderTheUmask) {
  const UmaskScope mask(022);
  ASSERT_TRUE(
      install_hook_settings_where(settings, kClaudeCommand, false, CLAUDE_CODE_HOOK_SETTINGS));
  // There is no old file whose mode could be copied. 0666 without the bits of 022 is 0644; a new
  // file that kept a private 0600 from its temporary stage would fail here.
  EXPECT_EQ(mode_of(settings), 0644);
}

TEST(HookCommand, RecognisesOwnCommandsByProgramNameAndAgentWord) {
  struct Case {
    const char* command;
    const HookSettingsTarget* target;
    bool own;
  };
  // The text must end in `hook` and the agent word, with nothing after it, and what comes before
  // must name the program. Only the last path component counts, split at `/` or a backslash:
  // `/ostrel/bin/guard` gives `guard` and fails, while `C:\tools\ostrel.exe` gives `ostrel.exe`
  // and passes. Shell quoting is undone before the split, so `'/home/it'\''s/ostrel'` becomes
  // `/home/it's/ostrel`. A lone quote or no program at all has to yield false.
  const Case cases[] = {
      {"/opt/old/ostrel hook qwen", &QWEN_CODE_HOOK_SETTINGS, true},
      {"'/home/u/my tools/ostrel' hook qwen", &QWEN_CODE_HOOK_SETTINGS, true},
      {"ostrel-dev hook qwen", &QWEN_CODE_HOOK_SETTINGS, true},
      {"env X=1 /usr/bin/ostrel hook qwen", &QWEN_CODE_HOOK_SETTINGS, true},
      {"  /usr/bin/ostrel   hook qwen\n", &QWEN_CODE_HOOK_SETTINGS, true},
      {"'/home/it'\\''s/ostrel' hook claude-code", &CLAUDE_CODE_HOOK_SETTINGS, true},
      {"'ostrel dev' hook qwen", &QWEN_CODE_HOOK_SETTINGS, true},
      // Unquoted, the escaped quote is no longer a path separator.
      {"'/x/ostrel'\\''s' hook qwen", &QWEN_CODE_HOOK_SETTINGS, true},
      {"C:\\tools\\ostrel.exe hook codex", &CODEX_HOOK_SETTINGS, true},
      {"/usr/bin/guard hook qwen", &QWEN_CODE_HOOK_SETTINGS, false},
      {"ostrel hook qwen --x", &QWEN_CODE_HOOK_SETTINGS, false},
      {"ostrel hook claude-code", &QWEN_CODE_HOOK_SETTINGS, false},
      {"/usr/bin/ostrel hook claude-code", &CODEX_HOOK_SETTINGS, false},
      {"/ostrel/bin/guard hook qwen", &QWEN_CODE_HOOK_SETTINGS, false},
      {"hook qwen", &QWEN_CODE_HOOK_SETTINGS, false},
      {"' hook qwen", &QWEN_CODE_HOOK_SETTINGS, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_ostrel_hook_command(c.command, *c.target), c.own) << c.command;
  }
}

TEST_F(HookSettingsFiles, DetectsStatusOfTheFile) {
  // The rendered snippet serves as the fully hooked document; the partial cases below are made
  // from it by removing one piece.
  const auto full = render_hook_settings_snippet(kClaudeCommand, CLAUDE_CODE_HOOK_SETTINGS);
  const auto real = home.write("real.json", full);
  struct Case {
    const char* name;
    std::function<void()> setup;
    int status;
  };
  // The statuses rise with how far reading got: 1 for no file, 2 for one that cannot be read as
  // text, 3 for text that does not parse within the depth limit, 4 for a document without the
  // complete hook, 5 for one that has it. Detection follows a symbolic link to a real file,
  // although install refuses to write there.
  const std::vector<Case> cases = {
      {"missing", [] {}, 1},
      {"directory", [&] { stdfs::create_directories(settings); }, 2},
      {"not UTF-8", [&] { write("\xc3("); }, 2},
      // Reading a FIFO would block the status commands until someone writes to it.
      {"FIFO",
       [&] {
         stdfs::create_directories(settings.parent_path());
         ASSERT_EQ(::mkfifo(settings.c_str(), 0600), 0);
       },
       2},
      {"empty", [&] { write(""); }, 3},
      {"nested too deep", [&] { write(nested(kMaxSettingsDepth + 1)); }, 3},
      {"trailing garbage", [&] { write("{} x"); }, 3},
      {"top-level array", [&] { write("[]"); }, 4},
      {"one event lacks the hook",
       [&] {
         auto doc = json::parse(full);
         doc["hooks"].erase("PostToolUseFailure");
         write(doc.dump());
       },
       4},
      {"one entry lacks the hook time-out",
       [&] {
         auto doc = json::parse(full);
         // One missing time-out on one event is enough to lose status 5, so a later install sees
         // work to do and rewrites that entry.
         doc["hooks"]["PostToolUse"][0]["hooks"][0].erase("timeout");
         write(doc.dump());
       },
       4},
      {"fully hooked", [&] { write(full); }, 5},
      {"symlink to a hooked file",
       [&] {
         stdfs::create_directories(settings.parent_path());
         stdfs::create_symlink(real, settings);
       },
       5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(settings.parent_path());
    c.setup();
    EXPECT_EQ(detect_hook_settings_status(settings, kClaudeCommand, CLAUDE_CODE_HOOK_SETTINGS),
              c.status);
  }
  EXPECT_EQ(detect_hook_settings_status(std::nullopt, kClaudeCommand, CLAUDE_CODE_HOOK_SETTINGS),
            0);
}

// Status 4 alone cannot tell a partial install from none at all.
TEST_F(HookSettingsFiles, DetectionTellsWhetherAnyOwnEntryIsThere) {
  const auto full =
      json::parse(render_hook_settings_snippet(kClaudeCommand, CLAUDE_CODE_HOOK_SETTINGS));
  auto one_event = full;
  // Leaves PreToolUse hooked and the two other events without a hook.
  one_event["hooks"].erase("PostToolUse");
  one_event["hooks"].erase("PostToolUseFailure");
  // The status asks for the exact command with its matcher and time-out on each event, whereas
  // own_entries asks only whether any command of this agent's hook is there. A hook from
  // `/opt/old` is thus partly hooked with own entries, and another agent's hook gives the same
  // status without them.
  const struct {
    const char* name;
    json document;
    SettingsStatus status;
    bool own_entries;
  } cases[] = {
      {"nothing", json::object(), kSettingsPartlyHooked, false},
      {"other settings and hooks",
       {{"model", "opus"}, {"hooks", {{"PreToolUse", {group("Bash", {entry("/usr/bin/mine")})}}}}},
       kSettingsPartlyHooked,
       false},
      {"another agent's own hook",
       {{"hooks", {{"PreToolUse", {group("Bash", {entry(kQwenCommand)})}}}}},
       kSettingsPartlyHooked,
       false},
      {"own hook on one event", one_event, kSettingsPartlyHooked, true},
      {"own hook from another program path",
       {{"hooks", {{"PreToolUse", {group("Bash", {entry("/opt/old/ostrel hook claude-code")})}}}}},
       kSettingsPartlyHooked,
       true},
      {"fully hooked", full, kSettingsHooked, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.document.dump());
    const auto found = detect_hook_settings(settings, kClaudeCommand, CLAUDE_CODE_HOOK_SETTINGS);
    EXPECT_EQ(found.status, c.status);
    EXPECT_EQ(found.own_entries, c.own_entries);
  }
}

// A file goes only when the caller's record shows it to be the system's alone: created by
// an install and still holding exactly what the system wrote. Every other file keeps
// everything but the own entries.
TEST_F(HookSettingsFiles, UninstallRemovesOnlyAFileKnownToBeItsOwn) {
  // Passes the earlier record in and hands back the one to keep from now on. A caller has to store
  // the returned value after every install, even an empty one, because an old record may no longer
  // fit the file.
  const auto install = [&](const std::optional<std::string>& record) {
    auto done = install_hook_settings_where(settings, kClaudeCommand, false,
                                            CLAUDE_CODE_HOOK_SETTINGS, record);
    // EXPECT is used because ASSERT returns without a value and cannot stand in a lambda that
    // returns one.
    EXPECT_TRUE(done) << done.error().message;
    return done ? done->created_sha256 : std::nullopt;
  };
  struct Case {
    const char* name;
    // Arranges the file and returns the record handed to the uninstall.
    std::function<std::optional<std::string>()> arrange;
    std::optional<std::string> left;  // the file's text afterwards; nothing: removed
  };
  // The record is a digest of the document's content, not of its bytes, so compact text from
  // another program still matches. Reinstalling from a new path changes the content; the first
  // record shows that the file was created by an install, and the second install returns a new
  // one. In the cases with `{}` and `{ }` the file was the user's, so there is no record and the
  // user's exact text comes back. Without a matching record a created file is only emptied, to
  // `{}` and a newline.
  const std::vector<Case> cases = {
      {"created by install", [&] { return install(std::nullopt); }, std::nullopt},
      {"created, then laid out anew by another program",
       [&] {
         auto record = install(std::nullopt);
         write(json::parse(ostrel::testing::read_file(settings)).dump());
         return record;
       },
       std::nullopt},
      {"created, then reinstalled from another program path",
       [&] {
         auto first = install_hook_settings_where(settings, "/opt/old/ostrel hook claude-code",
                                                  false, CLAUDE_CODE_HOOK_SETTINGS);
         EXPECT_TRUE(first);
         return first ? install(first->created_sha256) : std::nullopt;
       },
       std::nullopt},
      {"created, then the user added a setting",
       [&] {
         auto record = install(std::nullopt);
         auto doc = json::parse(ostrel::testing::read_file(settings));
         doc["model"] = "opus";
         write(doc.dump());
         return record;
       },
       "{\n  \"model\": \"opus\"\n}\n"},
      {"the user's own empty file",
       [&] {
         write("{}");
         return install(std::nullopt);
       },
       "{}"},
      // The user replaced the created file by an empty one of their own and installed
      // again: the stale record is dropped by that install.
      {"the user's own file after a created one",
       [&] {
         auto record = install(std::nullopt);
         write("{ }");
         return install(record);
       },
       "{ }"},
      {"no record",
       [&] {
         install(std::nullopt);
         return std::nullopt;
       },
       "{}\n"},
      {"a record of another document",
       [&] {
         install(std::nullopt);
         return settings_document_sha256(json{{"model", "opus"}});
       },
       "{}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Also clears the backups of the case before, which an uninstall could otherwise take for the
    // user's earlier text.
    stdfs::remove_all(settings.parent_path());
    const auto record = c.arrange();
    auto dry =
        uninstall_hook_settings(settings, kClaudeCommand, true, CLAUDE_CODE_HOOK_SETTINGS, record);
    ASSERT_TRUE(dry) << dry.error().message;
    // The dry run already has to say whether the file would go, so that a caller can announce it,
    // while the file is still there afterwards.
    EXPECT_EQ(dry->settings_file_removed, !c.left);
    EXPECT_TRUE(stdfs::exists(settings));

    auto done =
        uninstall_hook_settings(settings, kClaudeCommand, false, CLAUDE_CODE_HOOK_SETTINGS, record);
    ASSERT_TRUE(done) << done.error().message;
    // The code is the same whether the file stays or goes; settings_file_removed alone tells the
    // two apart.
    EXPECT_EQ(done->status_code, kSettingsRemoved);
    EXPECT_EQ(done->settings_file_removed, !c.left);
    // After an uninstall no created file is left to keep track of, so the caller's record ends
    // here.
    EXPECT_FALSE(done->created_sha256);
    if (c.left) {
      EXPECT_EQ(ostrel::testing::read_file(settings), *c.left);
      EXPECT_TRUE(done->backup_path);
    } else {
      EXPECT_FALSE(stdfs::exists(settings));
      // A file that held nothing but the installed hooks has no user text to keep, so it is
      // removed without a backup.
      EXPECT_FALSE(done->backup_path);
    }
  }
}

// The user's file comes back byte for byte when nothing but the hooks changed since the
// first install; a file changed since keeps every value, in the written layout.
TEST_F(HookSettingsFiles, UninstallGivesBackTheUsersOwnLayout) {
  // Tabs, unsorted keys and the missing final newline are all things the JSON writer would change,
  // so equal bytes can only come from a saved copy. The empty PreToolUse list matters as well:
  // taking the hooks out drops it, so a plain comparison of the result with the saved document
  // would find a difference.
  const std::string own =
      "{\n\t\"zeta\": 1,\n\t\"hooks\": {\"PreToolUse\": [], \"Stop\": [{\"hooks\": [{\"type\": "
      "\"command\", \"command\": \"/usr/bin/mine\"}]}]},\n\t\"alpha\": [2, 1]\n}";
  write(own);
  // A FIFO among the backups is passed over, never waited on.
  ASSERT_EQ(::mkfifo((settings.string() + ".ostrel.bak").c_str(), 0600), 0);
  // The FIFO holds the plain backup name, so the user's text goes to `.ostrel.bak.1`. The
  // reinstall then saves the hooked document to `.2`.
  ASSERT_TRUE(
      install_hook_settings_where(settings, kClaudeCommand, false, CLAUDE_CODE_HOOK_SETTINGS));
  // Reinstalled from another program path: a second backup, holding the first hooks.
  ASSERT_TRUE(install_hook_settings_where(settings, "/opt/ostrel hook claude-code", false,
                                          CLAUDE_CODE_HOOK_SETTINGS));
  ASSERT_TRUE(uninstall_hook_settings(settings, "/opt/ostrel hook claude-code", false,
                                      CLAUDE_CODE_HOOK_SETTINGS));
  // The text comes from the first backup and not the newest, which still contains hooks from the
  // other program path.
  EXPECT_EQ(ostrel::testing::read_file(settings), own);

  ASSERT_TRUE(
      install_hook_settings_where(settings, kClaudeCommand, false, CLAUDE_CODE_HOOK_SETTINGS));
  auto doc = json::parse(ostrel::testing::read_file(settings));
  // With `beta` added no backup stands for the current settings any more. Giving one back would
  // lose the new value, so the document is written out in the standard layout instead.
  doc["beta"] = true;
  write(doc.dump());
  ASSERT_TRUE(uninstall_hook_settings(settings, kClaudeCommand, false, CLAUDE_CODE_HOOK_SETTINGS));
  auto expected = json::parse(own);
  expected["hooks"].erase("PreToolUse");  // the user's empty list went with the hooks
  expected["beta"] = true;
  EXPECT_EQ(ostrel::testing::read_file(settings), expected.dump(2) + "\n");
}

TEST_F(HookSettingsFiles, ExistingBackupsAreListedInTheOrderTheyWereNamed) {
  write("{}");
  // Created out of order and mixed with names that a backup never gets: `01` and `+3` are numbers
  // in a form the naming does not use, and `x` and the empty suffix are no numbers.
  for (const char* suffix :
       {".ostrel.bak.10", ".ostrel.bak", ".ostrel.bak.2", ".ostrel.bak.1", ".ostrel.bak.01",
        ".ostrel.bak.+3", ".ostrel.bak.x", ".ostrel.bak.", ".ostrel.tmp"}) {
    home.write(".claude/settings.json" + std::string(suffix), "");
  }
  home.write(".claude/other.json.ostrel.bak", "");
  const std::string base = settings.string() + ".ostrel.bak";
  // Sorted by number, so `.2` comes before `.10`; sorting the names as text would turn them round.
  // The plain name counts as the earliest, and a backup of another file in the same directory is
  // left out.
  EXPECT_EQ(existing_backups(settings),
            (std::vector<stdfs::path>{base, base + ".1", base + ".2", base + ".10"}));
  // A missing directory means no backups, not an error.
  EXPECT_TRUE(existing_backups(home.path() / "nowhere/settings.json").empty());
}

TEST(HookDrift, NamesEachUnhookedEventOnce) {
  const std::string codex_command = "/usr/bin/ostrel hook codex";
  struct Case {
    const char* name;
    json settings;
    std::vector<std::string> drift;
  };
  // An event gets one message, and the messages follow the row's order. An own command from
  // another path is reported as stale, before anything else about that entry. If there are only
  // entries with a foreign command or none at all, the command is said not to match. An event that
  // is no array, or that has the exact command under another type, is said to lack the hook
  // command.
  const std::vector<Case> cases = {
      {"not an object",
       json::array(),
       {"missing hook event `PreToolUse`", "missing hook event `PostToolUse`"}},
      {"hooked", json::parse(render_hook_settings_snippet(codex_command, CODEX_HOOK_SETTINGS)), {}},
      {"stale twice",
       {{"hooks",
         {{"PreToolUse", {group("", {entry("/opt/ostrel hook codex")})}},
          {"PostToolUse", {group("", {entry("/opt/ostrel hook codex")})}}}}},
       {"hook event `PreToolUse` points at a stale Ostrel hook command from another binary path; "
        "rerun install to repair",
        "hook event `PostToolUse` points at a stale Ostrel hook command from another binary path; "
        "rerun install to repair"}},
      {"foreign command, command missing, and a non-array event",
       {{"hooks",
         {{"PreToolUse", {group("", {entry("/usr/bin/other", "prompt")})}},
          {"PostToolUse", "not an array"}}}},
       {"hook event `PreToolUse` present but command does not match expected hook command",
        "hook event `PostToolUse` present but Ostrel hook command is missing"}},
      {"entry without command; exact command under another type",
       {{"hooks",
         {{"PreToolUse", {group("", {json{{"type", "command"}}})}},
          {"PostToolUse", {group("", {entry(codex_command, "prompt")}), json{{"matcher", "x"}}}}}}},
       {"hook event `PreToolUse` present but command does not match expected hook command",
        "hook event `PostToolUse` present but Ostrel hook command is missing"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe_hook_install_drift(c.settings, codex_command, CODEX_HOOK_SETTINGS), c.drift)
        << c.name;
  }
  // PreToolUse has the right command without a time-out and PostToolUse has it with 300 seconds,
  // so exactly one message is expected. The command itself is fine, and neither the stale nor the
  // mismatch message may appear.
  const json untimed = {{"hooks", {{"PreToolUse", {group("Bash", {entry(kQwenCommand)})}},
                                   {"PostToolUse", {group("Bash", {timed(entry(kQwenCommand), 300)})}}}}};
  EXPECT_EQ(describe_hook_install_drift(untimed, kQwenCommand, QWEN_CODE_HOOK_SETTINGS),
            std::vector<std::string>{
                "hook event `PreToolUse` lacks Ostrel's hook time-out of 300 seconds, so the agent "
                "may stop the hook before an ask is answered; rerun install to repair"});
}

// Spelled out here and not read from the row, so a tool dropped from the row by mistake makes the
// tests fail. A wanted change has to be made in both places.
constexpr const char* kQwenMatcher =
    "Bash|WriteFile|ReadFile|Edit|grep_search|glob|read_many_files|list_directory|mcp__.*";

TEST(HookSnippet, QwenRowMatchesItsEditAndReadTools) {
  const auto snippet =
      json::parse(render_hook_settings_snippet(kQwenCommand, QWEN_CODE_HOOK_SETTINGS));
  const json qwen_group = group(kQwenMatcher, {timed(entry(kQwenCommand), 300)});
  // Two events only: the Qwen row has no PostToolUseFailure, unlike the Claude Code one.
  EXPECT_EQ(snippet,
            (json{{"hooks", {{"PreToolUse", {qwen_group}}, {"PostToolUse", {qwen_group}}}}}));
}

// An install by an earlier version, whose matcher missed the read tools, is incomplete:
// status and drift say so, and installing again gives its groups the current matcher and
// leaves other groups and their matchers alone.
TEST_F(HookSettingsFiles, InstallRewritesAnEarlierMatcher) {
  const stdfs::path qwen = home.path() / ".qwen" / "settings.json";
  for (const std::string earlier :
       {"Bash|WriteFile|ReadFile|mcp__.*", "Bash|WriteFile|ReadFile|Edit|mcp__.*"}) {
    SCOPED_TRACE(earlier);
    const json mine = group(earlier, {timed(entry(kQwenCommand), 300)});
    // Has the same earlier matcher as the own group but a foreign command, so it shows that the
    // command decides which groups are rewritten and not the matcher text.
    const json theirs = group(earlier, {entry("/usr/bin/other")});
    const json before{{"hooks", {{"PreToolUse", {mine, theirs}}, {"PostToolUse", {mine}}}}};
    home.write(".qwen/settings.json", before.dump());
    EXPECT_EQ(detect_hook_settings_status(qwen, kQwenCommand, QWEN_CODE_HOOK_SETTINGS),
              kSettingsPartlyHooked);
    // Starts with the backtick that closes the event name, since the two expected messages differ
    // in nothing but that name.
    const std::string drift =
        "` uses an earlier Ostrel tool matcher that misses tools; rerun install to repair";
    EXPECT_EQ(describe_hook_install_drift(before, kQwenCommand, QWEN_CODE_HOOK_SETTINGS),
              (std::vector<std::string>{"hook event `PreToolUse" + drift,
                                        "hook event `PostToolUse" + drift}));

    auto dry = qwen::install_qwen_hook(qwen, kQwenCommand, true);
    ASSERT_TRUE(dry) << dry.error().message;
    EXPECT_EQ(dry->status_code, kSettingsWouldUpdate);
    auto updated = qwen::install_qwen_hook(qwen, kQwenCommand, false);
    ASSERT_TRUE(updated) << updated.error().message;
    EXPECT_EQ(updated->status_code, kSettingsUpdated);
    EXPECT_TRUE(updated->backup_path);
    const json current = group(kQwenMatcher, {timed(entry(kQwenCommand), 300)});
    // The own group is changed where it stands: it stays ahead of the foreign group and is not
    // removed and appended after it.
    EXPECT_EQ(json::parse(ostrel::testing::read_file(qwen)),
              (json{{"hooks", {{"PreToolUse", {current, theirs}}, {"PostToolUse", {current}}}}}));
    EXPECT_EQ(detect_hook_settings_status(qwen, kQwenCommand, QWEN_CODE_HOOK_SETTINGS),
              kSettingsHooked);
    auto again = qwen::install_qwen_hook(qwen, kQwenCommand, false);
    ASSERT_TRUE(again) << again.error().message;
    // The rewritten groups must count as complete, or every later install would write the file and
    // add a backup again.
    EXPECT_EQ(again->status_code, kSettingsUnchanged);
  }
  // Claude Code's earlier matcher missed its MCP tools: rewritten the same way.
  const std::string earlier = "Bash|Write|Edit|MultiEdit|NotebookEdit|Read";
  const json mine = group(earlier, {timed(entry(kClaudeCommand), 300)});
  // Two events carry the earlier matcher and the third is up to date, so the update has to bring
  // the first two in line and leave the third as it is.
  write(json{{"hooks", {{"PreToolUse", {mine}}, {"PostToolUse", {mine}},
                        {"PostToolUseFailure", {claude_group()}}}}}
            .dump());
  EXPECT_EQ(detect_hook_settings_status(settings, kClaudeCommand, CLAUDE_CODE_HOOK_SETTINGS),
            kSettingsPartlyHooked);
  auto updated = claude_code::install_claude_code_hook(settings, kClaudeCommand, false);
  ASSERT_TRUE(updated) << updated.error().message;
  EXPECT_EQ(updated->status_code, kSettingsUpdated);
  EXPECT_EQ(json::parse(ostrel::testing::read_file(settings)),
            (json{{"hooks", {{"PreToolUse", {claude_group()}}, {"PostToolUse", {claude_group()}},
                             {"PostToolUseFailure", {claude_group()}}}}}));
  // Any other matcher over the exact command counts.
  write(json{{"hooks",
              {{"PreToolUse",
                {group("Bash|WriteFile|ReadFile|mcp__.*", {timed(entry(kClaudeCommand), 300)})}},
               {"PostToolUse", {claude_group()}},
               {"PostToolUseFailure", {claude_group()}}}}}
            .dump());
  // The matcher written here is an earlier one of the Qwen row, not of the Claude Code row.
  // Earlier matchers are thus looked up per row, and any text unknown to the row is accepted as
  // the user's own choice.
  EXPECT_EQ(detect_hook_settings_status(settings, kClaudeCommand, CLAUDE_CODE_HOOK_SETTINGS),
            kSettingsHooked);
}

}  // namespace
}  // namespace ostrel::hook_settings
