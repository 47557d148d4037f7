#include "model/config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <toml++/toml.h>

#include <cstdint>
#include <filesystem>

#include "support/temp_dir.hpp"

namespace ostrel::config {
namespace {

using ostrel::testing::read_file;
using ostrel::testing::ScopedEnv;
using ostrel::testing::TempDir;
namespace stdfs = std::filesystem;

using MaybeText = std::optional<std::string>;

struct PathCase {
  const char* name;
  MaybeText home, config_home, state_home;
  std::string config_dir, audit_db;
  MaybeText claude_code_settings, codex_hooks;
};

class RuntimePathsFromEnv : public ::testing::TestWithParam<PathCase> {};

TEST_P(RuntimePathsFromEnv, ResolvesTheDirectories) {
  const PathCase& c = GetParam();
  ScopedEnv home("HOME", c.home);
  ScopedEnv config_home("XDG_CONFIG_HOME", c.config_home);
  ScopedEnv state_home("XDG_STATE_HOME", c.state_home);
  const RuntimePaths paths = RuntimePaths::from_env();
  EXPECT_EQ(paths.config_dir, c.config_dir);
  EXPECT_EQ(paths.config_file, stdfs::path(c.config_dir) / "config.toml");
  EXPECT_EQ(paths.policy_file, stdfs::path(c.config_dir) / "policy.toml");
  EXPECT_EQ(paths.audit_db, c.audit_db);
  const auto as_text = [](const std::optional<stdfs::path>& p) -> MaybeText {
    return p ? MaybeText(p->string()) : std::nullopt;
  };
  EXPECT_EQ(as_text(paths.claude_code_settings), c.claude_code_settings);
  EXPECT_EQ(as_text(codex_hooks_path()), c.codex_hooks);
  const MaybeText qwen = c.codex_hooks
                             ? MaybeText(stdfs::path(*c.codex_hooks).parent_path().parent_path() /
                                         ".qwen/settings.json")
                             : std::nullopt;
  EXPECT_EQ(as_text(qwen_settings_path()), qwen);
}

INSTANTIATE_TEST_SUITE_P(
    Config, RuntimePathsFromEnv,
    ::testing::Values(
        PathCase{"home_only", "/home/u", std::nullopt, std::nullopt, "/home/u/.config/ostrel",
                 "/home/u/.local/state/ostrel/audit.sqlite3", "/home/u/.claude/settings.json",
                 "/home/u/.codex/hooks.json"},
        PathCase{"home_blank", "   ", std::nullopt, std::nullopt, "/var/empty/.config/ostrel",
                 "/var/empty/.local/state/ostrel/audit.sqlite3", std::nullopt, std::nullopt},
        PathCase{"home_unset", std::nullopt, std::nullopt, std::nullopt,
                 "/var/empty/.config/ostrel", "/var/empty/.local/state/ostrel/audit.sqlite3",
                 std::nullopt, std::nullopt},
        PathCase{"home_not_utf8", "/home/\xff", std::nullopt, std::nullopt,
                 "/var/empty/.config/ostrel", "/var/empty/.local/state/ostrel/audit.sqlite3",
                 std::nullopt, std::nullopt},
        PathCase{"home_root", "/", std::nullopt, std::nullopt, "/.config/ostrel",
                 "/.local/state/ostrel/audit.sqlite3", "/.claude/settings.json",
                 "/.codex/hooks.json"},
        PathCase{"values_trimmed", "\t/home/u\u3000", " /x/cfg ", "\n/x/state ", "/x/cfg/ostrel",
                 "/x/state/ostrel/audit.sqlite3", "/home/u/.claude/settings.json",
                 "/home/u/.codex/hooks.json"},
        PathCase{"blank_xdg_ignored", "/home/u", " ", "", "/home/u/.config/ostrel",
                 "/home/u/.local/state/ostrel/audit.sqlite3", "/home/u/.claude/settings.json",
                 "/home/u/.codex/hooks.json"},
        PathCase{"relative_xdg_kept", "/home/u", "cfg", "st", "cfg/ostrel",
                 "st/ostrel/audit.sqlite3", "/home/u/.claude/settings.json",
                 "/home/u/.codex/hooks.json"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RuntimePaths, TheFourPathVariablesOverrideWhenSetAndNotBlank) {
  ScopedEnv home("HOME", "/home/u");
  {
    ScopedEnv audit("OSTREL_AUDIT_DB", " /x/audit.sqlite3 ");
    ScopedEnv claude("OSTREL_CLAUDE_CODE_SETTINGS", "/x/claude.json");
    ScopedEnv codex("OSTREL_CODEX_HOOKS", "/x/codex.json");
    ScopedEnv qwen("OSTREL_QWEN_SETTINGS", "/x/qwen.json");
    const RuntimePaths paths = RuntimePaths::from_env();
    EXPECT_EQ(paths.audit_db, "/x/audit.sqlite3");
    EXPECT_EQ(paths.claude_code_settings, stdfs::path("/x/claude.json"));
    EXPECT_EQ(codex_hooks_path(), stdfs::path("/x/codex.json"));
    EXPECT_EQ(qwen_settings_path(), stdfs::path("/x/qwen.json"));
    EXPECT_EQ(paths.config_dir, "/home/u/.config/ostrel");  // nothing else moves
  }
  ScopedEnv audit("OSTREL_AUDIT_DB", " ");
  ScopedEnv claude("OSTREL_CLAUDE_CODE_SETTINGS", "");
  ScopedEnv codex("OSTREL_CODEX_HOOKS", "\t");
  ScopedEnv qwen("OSTREL_QWEN_SETTINGS", std::nullopt);
  const RuntimePaths paths = RuntimePaths::from_env();
  EXPECT_EQ(paths.audit_db, "/home/u/.local/state/ostrel/audit.sqlite3");
  EXPECT_EQ(paths.claude_code_settings, stdfs::path("/home/u/.claude/settings.json"));
  EXPECT_EQ(codex_hooks_path(), stdfs::path("/home/u/.codex/hooks.json"));
  EXPECT_EQ(qwen_settings_path(), stdfs::path("/home/u/.qwen/settings.json"));
}

TEST(RuntimePaths, ExecutableIsTheRunningProgram) {
  const RuntimePaths paths = RuntimePaths::from_env();
  EXPECT_TRUE(paths.executable.is_absolute());
  EXPECT_TRUE(stdfs::equivalent(paths.executable, "/proc/self/exe"));
}

struct TimeoutCase {
  MaybeText value;
  std::uint64_t seconds;
};

TEST(ApprovalTimeout, ReadsWholeSecondsOrFallsBackToSixty) {
  const TimeoutCase cases[] = {
      {std::nullopt, 60},
      {"0", 60},
      {" 30 ", 30},
      {"+15", 15},
      {"-5", 60},
      {"abc", 60},
      {"1.5", 60},
      {"", 60},
      {"+", 60},
      {"007", 7},
      {"1 2", 60},
      {"++1", 60},
      {"\xff", 60},
      {"\u20031\u2003", 1},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", 60},
  };
  for (const TimeoutCase& c : cases) {
    ScopedEnv variable("OSTREL_APPROVAL_TIMEOUT_SECS", c.value);
    EXPECT_EQ(approval_timeout_seconds(), c.seconds) << c.value.value_or("<unset>");
  }
}

RuntimePaths paths_in(const TempDir& dir) {
  RuntimePaths paths;
  paths.executable = "/usr/bin/ostrel";
  paths.config_dir = dir / "config/ostrel";
  paths.config_file = paths.config_dir / "config.toml";
  paths.policy_file = paths.config_dir / "policy.toml";
  paths.audit_db = dir / "state/ostrel/audit.sqlite3";
  return paths;
}

TEST(InitialConfig, HasTheFixedShape) {
  RuntimePaths paths;
  paths.executable = "/opt/my tools/ostrel";
  paths.policy_file = "/home/u/.config/ostrel/policy.toml";
  paths.audit_db = "/home/u/.local/state/ostrel/audit.sqlite3";
  EXPECT_EQ(initial_config_toml(paths),
            "[local]\n"
            "policy_file = \"/home/u/.config/ostrel/policy.toml\"\n"
            "audit_db = \"/home/u/.local/state/ostrel/audit.sqlite3\"\n"
            "\n"
            "[claude_code]\n"
            "hook_command = \"'/opt/my tools/ostrel' hook claude-code\"\n");
}

TEST(InitialConfig, ControlCharactersUseTomlEscapes) {
  // "\0" and "\u{1b}" would make the file unparsable; TOML knows only \uXXXX.
  RuntimePaths paths;
  paths.executable = "/usr/bin/ostrel";
  paths.policy_file = std::string("/p\x1b\x7f\0\x01", 6);
  paths.audit_db = "/db\xc2\x9f\xc2\xa0";
  const std::string text = initial_config_toml(paths);
  EXPECT_NE(text.find("policy_file = \"/p\\u001b\\u007f\\u0000\\u0001\"\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("audit_db = \"/db\\u009f\xc2\xa0\"\n"), std::string::npos) << text;
}

TEST(InitialConfig, AnyPathStaysValidToml) {
  // Control characters, quotes, backslashes, DEL, C1 controls and non-UTF-8 bytes must
  // all come back from a TOML reader as the (lossily decoded) path.
  RuntimePaths paths;
  paths.executable = std::string("/bin/ost\"rel\x01\x7f");
  paths.policy_file = std::string("/a\\b\tc\nd\re\bf\fg\x1b\0h", 17);
  paths.audit_db = std::string("/\xc2\x85x/\xff/\xe2\x80\xa8y");
  const std::string text = initial_config_toml(paths);
  try {
    const toml::table document = toml::parse(text);
    EXPECT_EQ(document["local"]["policy_file"].value<std::string>(), paths.policy_file.string());
    EXPECT_EQ(document["local"]["audit_db"].value<std::string>(),
              std::string("/\xc2\x85x/\xef\xbf\xbd/\xe2\x80\xa8y"));
    EXPECT_EQ(document["claude_code"]["hook_command"].value<std::string>(),
              "'/bin/ost\"rel\x01\x7f' hook claude-code");
  } catch (const toml::parse_error& error) {
    FAIL() << error.description() << "\n" << text;
  }
}

TEST(WriteIfMissing, CreatesParentsAndNeverTouchesAnExistingFile) {
  TempDir dir;
  const stdfs::path file = dir / "a/b/c.txt";
  EXPECT_EQ(write_if_missing(file, "first"), true);
  EXPECT_EQ(read_file(file), "first");
  EXPECT_EQ(write_if_missing(file, "second"), false);
  EXPECT_EQ(read_file(file), "first");
}

TEST(WriteIfMissing, ReportsTheDirectoryOrFileItCouldNotWrite) {
  TempDir dir;
  const stdfs::path blocker = dir.write("blocker", "x");
  auto under_file = write_if_missing(blocker / "sub/f.txt", "t");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().message.rfind(
                "failed to create directory `" + (blocker / "sub").string() + "`: ", 0),
            0u)
      << under_file.error().message;

  // A dangling link has no metadata, so the write is tried and fails naming the file.
  const stdfs::path dangling = dir / "dangling";
  stdfs::create_symlink(dir / "missing/target", dangling);
  auto through_link = write_if_missing(dangling, "t");
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error().message,
            "failed to write `" + dangling.string() + "`: No such file or directory (os error 2)");
}

TEST(EnsureParentDir, BareFileNameNeedsNoDirectory) {
  EXPECT_TRUE(ensure_parent_dir("plain.toml"));
}

TEST(Telemetry, WriteOnMissingOrBlankFileLeavesOnlyTheTelemetryTable) {
  for (const MaybeText& initial : {MaybeText(), MaybeText(""), MaybeText(" \n\t\n")}) {
    TempDir dir;
    const RuntimePaths paths = paths_in(dir);
    if (initial) dir.write("config/ostrel/config.toml", *initial);
    ASSERT_TRUE(write_telemetry_enabled(paths, true));
    EXPECT_EQ(read_file(paths.config_file), "[telemetry]\nenabled = true\n");
    EXPECT_EQ(read_telemetry_enabled(paths), true);
    ASSERT_TRUE(write_telemetry_enabled(paths, false));
    EXPECT_EQ(read_telemetry_enabled(paths), false);
  }
}

TEST(Telemetry, RewritesAnExistingDocumentWithSortedTables) {
  TempDir dir;
  const RuntimePaths paths = paths_in(dir);
  dir.write("config/ostrel/config.toml", "# note\n" + initial_config_toml(paths));
  ASSERT_TRUE(write_telemetry_enabled(paths, true));
  const std::string text = read_file(paths.config_file);
  EXPECT_EQ(text.find("# note"), std::string::npos);
  const auto claude = text.find("[claude_code]");
  const auto local = text.find("[local]");
  const auto telemetry = text.find("[telemetry]\nenabled = true\n");
  EXPECT_LT(claude, local);
  EXPECT_LT(local, telemetry);
  EXPECT_NE(telemetry, std::string::npos) << text;
  EXPECT_NE(text.find("hook_command = \"/usr/bin/ostrel hook claude-code\"\n"), std::string::npos)
      << text;
}

// Keys the formatter once wrote bare: an apostrophe, a tab, a line feed (which made
// "\nalse" another key), and white space and quotes around them.
TEST(Telemetry, KeysThatNeedQuotingKeepTheirDocument) {
  TempDir dir;
  const RuntimePaths paths = paths_in(dir);
  const std::string original =
      "\"owner's\" = \"x\"\n\"\\nalse\" = 0\n\"a\\tb\" = 1\n\"'\" = 2\n"
      "[\"it's\"]\n\"x\\ny\" = { \"q'\" = \"\\n\" }\n";
  dir.write("config/ostrel/config.toml", original);
  toml::table expected = toml::parse(original);
  for (const bool enabled : {true, false, true}) {
    ASSERT_TRUE(write_telemetry_enabled(paths, enabled));
    const std::string text = read_file(paths.config_file);
    toml::table read;
    ASSERT_NO_THROW(read = toml::parse(text)) << text;
    expected.insert_or_assign("telemetry", toml::table{{"enabled", enabled}});
    EXPECT_EQ(read, expected) << text;
    EXPECT_EQ(read_telemetry_enabled(paths), enabled);
  }
}

TEST(Telemetry, FaultsLeaveTheFileUnchanged) {
  struct Case {
    std::string content;
    std::string message_start;
  };
  const Case cases[] = {
      {"telemetry = \"on\"\n", "config `{}` [telemetry] section is not a table"},
      {"[local\n", "failed to parse config `{}`: TOML parse error at line 1, column "},
      // An existing file that is not text is never mistaken for an empty one.
      {"[local]\nx = \"\xff\"\n", "failed to read config `{}`: stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const RuntimePaths paths = paths_in(dir);
    dir.write("config/ostrel/config.toml", c.content);
    auto written = write_telemetry_enabled(paths, true);
    ASSERT_FALSE(written);
    std::string expected = c.message_start;
    expected.replace(expected.find("{}"), 2, paths.config_file.string());
    EXPECT_EQ(written.error().message.rfind(expected, 0), 0u) << written.error().message;
    EXPECT_EQ(read_file(paths.config_file), c.content);
  }
}

TEST(Telemetry, UnreadableConfigIsAnErrorNotAnEmptyFile) {
  TempDir dir;
  const RuntimePaths paths = paths_in(dir);
  stdfs::create_directories(paths.config_file);  // a directory where the file should be
  auto written = write_telemetry_enabled(paths, true);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "failed to read config `" + paths.config_file.string() +
                                         "`: Is a directory (os error 21)");
}

TEST(Telemetry, ReadIsAbsentUnlessEnabledIsABoolean) {
  const MaybeText cases[] = {std::nullopt,
                             "",
                             "[telemetry]\nenabled = \"yes\"\n",
                             "[telemetry]\nenabled = 1\n",
                             "[telemetry]\n",
                             "telemetry = true\n",
                             "[telemetry\n"};
  for (const MaybeText& content : cases) {
    TempDir dir;
    const RuntimePaths paths = paths_in(dir);
    if (content) dir.write("config/ostrel/config.toml", *content);
    EXPECT_EQ(read_telemetry_enabled(paths), std::nullopt) << content.value_or("<missing>");
  }
}

TEST(ActivePack, RecordTrimsReadTrimsClearRemoves) {
  TempDir dir;
  const RuntimePaths paths = paths_in(dir);
  EXPECT_EQ(read_active_pack(paths), std::nullopt);
  record_active_pack(paths, " strict\n");  // also creates the missing directory
  EXPECT_EQ(read_file(paths.config_dir / "active_pack"), "strict\n");
  EXPECT_EQ(read_active_pack(paths), "strict");

  dir.write("config/ostrel/active_pack", " \n");
  EXPECT_EQ(read_active_pack(paths), std::nullopt);

  clear_active_pack(paths);
  EXPECT_FALSE(stdfs::exists(paths.config_dir / "active_pack"));
  clear_active_pack(paths);  // a missing file is fine
  EXPECT_EQ(read_active_pack(paths), std::nullopt);
}

}  // namespace
}  // namespace ostrel::config
