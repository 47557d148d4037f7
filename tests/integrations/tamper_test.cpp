/*
 * Runs the hook fingerprint functions against real files in a temporary home: one call stores a
 * hash of a settings file's hook sections, and a later evaluation compares it with what the file
 * holds then. Most tests call install() to write both files, change one of them by hand, and read
 * the state and optional warning from check(). An evaluation can also rewrite the stored
 * alerted_state word and add an audit event, so the tests look at those files too. Successive
 * check() calls therefore build on each other, and their order within a test matters.
 */
#include "integrations/tamper.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "decision/audit.hpp"
#include "integrations/hook_settings.hpp"
#include "model/sha256.hpp"
#include "model/stored_time.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::tamper {
namespace {

using hook_settings::CLAUDE_CODE_HOOK_SETTINGS;
using nlohmann::json;
using ostrel::testing::TempDir;
namespace stdfs = std::filesystem;

constexpr const char* kCommand = "/usr/bin/ostrel hook claude-code";

// Content alone cannot show that a file was rewritten with the same bytes, so the modification
// time is compared along with it.
struct FileStamp {
  std::string bytes;
  long long mtime_ns = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// Seconds and nanoseconds are joined in one integer, so 2 s and 5 ns become 2000000005. A failed
// stat is reported as a test failure, but the function still goes on to read the file.
FileStamp stamp(const stdfs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {ostrel::testing::read_file(path),
          st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
}

// GoogleTest builds a new fixture for each test, so every test starts with its own home. The
// member order is binding: paths is built from home, and settings and fingerprint_file are built
// from paths.
class Fingerprints : public ::testing::Test {
 protected:
  TempDir home;
  config::RuntimePaths paths{home.path() / "bin" / "ostrel",
                             home.path() / ".local/state/ostrel/audit.sqlite3",
                             home.path() / ".config/ostrel",
                             home.path() / ".config/ostrel/config.toml",
                             home.path() / ".config/ostrel/policy.toml",
                             home.path() / ".claude/settings.json",
                             home.path() / "system-root"};
  // This refers to the path held inside paths, so paths must keep a value in claude_code_settings
  // for as long as the fixture is used.
  const stdfs::path& settings = *paths.claude_code_settings;
  stdfs::path fingerprint_file = paths.config_dir / "hook-fingerprints.toml";

  // The settings begin with an unrelated "model" key, so the hook is merged into a file that
  // already has content. The hash is recorded after the hook is written, because it must describe
  // the installed sections. A failed ASSERT_TRUE leaves only this helper, and the calling test
  // continues.
  void install() {
    home.write(".claude/settings.json", R"({"model": "opus"})");
    ASSERT_TRUE(hook_settings::install_hook_settings_where(settings, kCommand, false,
                                                           CLAUDE_CODE_HOOK_SETTINGS));
    record_hook_fingerprint(paths, "claude_code", settings, CLAUDE_CODE_HOOK_SETTINGS);
  }

  // This call is not a pure query: it may update the fingerprint file and the audit database, so
  // calling it twice can differ from calling it once.
  TamperEvaluation check() {
    return evaluate_and_record_tamper(paths, "claude_code", "Claude Code", settings, kCommand,
                                      CLAUDE_CODE_HOOK_SETTINGS);
  }

  // A missing database counts as no events, which lets tests call this before anything has been
  // recorded. Otherwise the whole history is returned, so the counts in a test are running totals.
  std::vector<audit::AuditRecord> tamper_events() {
    if (!stdfs::exists(paths.audit_db)) return {};
    auto store = audit::AuditStore::open(paths.audit_db);
    EXPECT_TRUE(store) << store.error().message;
    auto records = store->export_events();
    EXPECT_TRUE(records) << records.error().message;
    return *records;
  }

  // The time is read back from the stored entry instead of the clock, so the expected warning
  // matches whatever second install() ran in.
  std::string since() {
    return config::humanize_stored_timestamp(
        std::to_string(load(paths.config_dir).at("claude_code").recorded_at));
  }
};

TEST_F(Fingerprints, ForeignEditIsAlertedOnceAndRestoringMatchesAgain) {
  install();
  const std::string installed = ostrel::testing::read_file(settings);

  // Unchanged: state 1, nothing written.
  const FileStamp recorded = stamp(fingerprint_file);
  // A match whose stored word is already "match" has nothing to save, which is why both the bytes
  // and the modification time must stay the same.
  auto first = check();
  EXPECT_EQ(first.state, TamperState::Match);
  EXPECT_FALSE(first.warning);
  EXPECT_EQ(stamp(fingerprint_file), recorded);
  EXPECT_FALSE(stdfs::exists(paths.audit_db));

  // Someone adds a second command beside ours.
  json edited = json::parse(installed);
  // The new command goes into the same matcher entry as the installed one. The installed command
  // is still present, so the result is a change and not a removal.
  edited["hooks"]["PreToolUse"][0]["hooks"].push_back({{"type", "command"}, {"command", "/tmp/x"}});
  home.write(".claude/settings.json", edited.dump());
  const std::string warning =
      "Claude Code protection settings were modified outside Ostrel since " + since() +
      "; evidence only, not tamper-proof - a same-user attacker could edit this check too";
  // The first round stores "changed_outside" and records one event. The second finds that word
  // already stored, so it returns the same warning but leaves the event count at 1.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto changed = check();
    EXPECT_EQ(changed.state, TamperState::ChangedOutside);
    EXPECT_EQ(changed.warning, warning);
    EXPECT_EQ(load(paths.config_dir).at("claude_code").alerted_state, "changed_outside");
    ASSERT_EQ(tamper_events().size(), 1u);
  }
  // One event was asserted inside the loop, so front() has an element to return here.
  const auto record = tamper_events().front();
  const auto& ev = record.event;
  EXPECT_TRUE(ev.event_id.starts_with("ostrel:tamper:claude_code:")) << ev.event_id;
  EXPECT_EQ(ev.agent_kind, "ostrel");
  EXPECT_EQ(ev.integration, "claude_code");
  EXPECT_EQ(ev.session_id, "ostrel-tamper-check");
  EXPECT_EQ(ev.workspace, paths.config_dir.string());
  EXPECT_EQ(ev.action_type, event::ActionType::ConfigChange);
  EXPECT_EQ(ev.target, "hook_settings:claude_code");
  EXPECT_EQ(ev.policy_decision, event::PolicyDecision::Log);
  EXPECT_EQ(ev.decision_reason, warning);
  EXPECT_EQ(ev.outcome, event::Outcome::Executed);
  EXPECT_EQ(ev.coverage_level, event::CoverageLevel::Observe);
  EXPECT_EQ(ev.health_state, event::HealthState::Healthy);
  EXPECT_EQ(record.coverage_limitation,
            "tamper evidence only; a same-user attacker can also edit the local fingerprint file");
  EXPECT_FALSE(record.policy_id);

  // The exact recorded sections are back: match again, without an event.
  home.write(".claude/settings.json", installed);
  auto restored = check();
  EXPECT_EQ(restored.state, TamperState::Match);
  EXPECT_FALSE(restored.warning);
  // The return to "match" is saved although it records no event. The stored word is what the next
  // check compares its own result with.
  EXPECT_EQ(load(paths.config_dir).at("claude_code").alerted_state, "match");
  EXPECT_EQ(tamper_events().size(), 1u);

  // Removed: a second, different alert.
  stdfs::remove(settings);
  // The removal differs from the stored "match", so it is recorded and the total rises from 1 to
  // 2.
  auto removed = check();
  EXPECT_EQ(removed.state, TamperState::Removed);
  EXPECT_EQ(
      removed.warning,
      "Claude Code hook was removed outside Ostrel since " + since() +
          "; evidence only, not tamper-proof - a same-user attacker could edit this check too");
  EXPECT_EQ(tamper_events().size(), 2u);
}

// The hash covers the parsed hook sections only, so other settings, indentation and key order must
// leave the state at Match.
TEST_F(Fingerprints, ReorderedKeysAndEditsOutsideTheHookSectionsDoNotCount) {
  install();
  json doc = json::parse(ostrel::testing::read_file(settings));
  doc["model"] = "sonnet";
  doc["permissions"] = {{"allow", {"Bash"}}};
  // Every entry written "type" first, and the whole file with another indentation.
  std::string text = doc.dump(3);
  const std::string sorted = "\"command\": \"/usr/bin/ostrel hook claude-code\",\n";
  const std::string type = "\"type\": \"command\"";
  // dump() sorts keys, so "command" stands before "type", and each pass swaps one such pair. The
  // later text is replaced first, because replacing the earlier one would shift type_at. The loop
  // ends because a moved command closes its object and has no comma after it, so the search text
  // no longer fits it.
  for (std::size_t at; (at = text.find(sorted)) != std::string::npos;) {
    const std::size_t type_at = text.find(type, at);
    text.replace(type_at, type.size(), "\"command\": \"/usr/bin/ostrel hook claude-code\"");
    text.replace(at, sorted.size(), type + ",\n");
  }
  // Without at least one swap the test would compare the original order with itself and prove
  // nothing.
  ASSERT_NE(text.find(type + ",\n"), std::string::npos);
  // Comparing parsed values ignores key order, so this confirms that the text edits changed only
  // the layout.
  ASSERT_EQ(json::parse(text), doc);
  home.write(".claude/settings.json", text);
  const FileStamp recorded = stamp(fingerprint_file);
  auto result = check();
  EXPECT_EQ(result.state, TamperState::Match);
  EXPECT_FALSE(result.warning);
  EXPECT_EQ(stamp(fingerprint_file), recorded);

  // Pointing the hook at another executable counts as removed.
  home.write(".claude/settings.json",
             hook_settings::render_hook_settings_snippet("/opt/ostrel hook claude-code",
                                                         CLAUDE_CODE_HOOK_SETTINGS));
  // The hook shape is intact, but check() looks for kCommand, and the file now names /opt/ostrel.
  EXPECT_EQ(check().state, TamperState::Removed);
}

TEST_F(Fingerprints, KeyOrderInsideHooksDoesNotChangeTheHash) {
  // The two files differ in "x", in whitespace, in key order and in the value of "Stop". The last
  // has no effect because "Stop" is not among the hook events that are hashed.
  home.write(
      "a.json",
      R"({"hooks": {"PreToolUse": [{"matcher": "B", "hooks": [{"type": "command", "command": "c"}]}], "Stop": 1}})");
  home.write("b.json",
             "{\"x\": 2, \"hooks\": {\"Stop\": 2,\n \"PreToolUse\": [{\"hooks\": [{\"command\": "
             "\"c\", \"type\": \"command\"}], \"matcher\": \"B\"}]}}  \n");
  const auto a =
      relevant_section_hash(home.path() / "a.json", CLAUDE_CODE_HOOK_SETTINGS.hook_events);
  ASSERT_TRUE(a);
  EXPECT_EQ(a,
            relevant_section_hash(home.path() / "b.json", CLAUDE_CODE_HOOK_SETTINGS.hook_events));
  // The hashed text: sorted keys, compact, null for absent events, short escapes.
  EXPECT_EQ(
      *a,
      config::sha256_hex(
          R"({"PostToolUse":null,"PostToolUseFailure":null,"PreToolUse":[{"hooks":[{"command":"c","type":"command"}],"matcher":"B"}]})"));
  home.write("c.json", "{\"hooks\": {\"PostToolUse\": \"a\\u0001\\t\\u00e9/\"}}");
  EXPECT_EQ(relevant_section_hash(home.path() / "c.json", CLAUDE_CODE_HOOK_SETTINGS.hook_events),
            config::sha256_hex("{\"PostToolUse\":\"a\\u0001\\t\xc3\xa9/"
                               "\",\"PostToolUseFailure\":null,\"PreToolUse\":null}"));

  // This is well-formed JSON, with 600 arrays inside two objects, and it is refused for its depth
  // alone.
  const std::string deep =
      "{\"hooks\": {\"PreToolUse\": " + std::string(600, '[') + std::string(600, ']') + "}}";
  // Empty text, two documents in one file, a byte that is not UTF-8 and excessive depth each give
  // no hash, and not the hash of absent sections.
  for (const std::string& bad :
       {std::string(), std::string("{} {}"), std::string("{\"a\": \"\xff\"}"), deep}) {
    home.write("bad.json", bad);
    EXPECT_FALSE(
        relevant_section_hash(home.path() / "bad.json", CLAUDE_CODE_HOOK_SETTINGS.hook_events))
        << bad.substr(0, 40);
  }
  EXPECT_FALSE(relevant_section_hash(std::nullopt, CLAUDE_CODE_HOOK_SETTINGS.hook_events));
  EXPECT_FALSE(
      relevant_section_hash(home.path() / "missing.json", CLAUDE_CODE_HOOK_SETTINGS.hook_events));
}

TEST_F(Fingerprints, FileFormatRoundTripsInKeyOrder) {
  // The entries are listed out of order and include a negative time, an empty state and a key with
  // a space, so sorting, plain values and quoting are all exercised.
  const FingerprintMap map = {
      {"qwen", {"ab", -5, ""}},
      {"claude_code", {std::string(64, 'f'), 1700000000, "match"}},
      {"odd key", {"q\"\\\n", 0, "removed"}},
  };
  const std::string expected =
      "[claude_code]\n"
      "sha256 = \"" +
      std::string(64, 'f') +
      "\"\n"
      "recorded_at = 1700000000\n"
      "alerted_state = \"match\"\n"
      "\n"
      "[\"odd key\"]\n"
      "sha256 = \"q\\\"\\\\\\n\"\n"
      "recorded_at = 0\n"
      "alerted_state = \"removed\"\n"
      "\n"
      "[qwen]\n"
      "sha256 = \"ab\"\n"
      "recorded_at = -5\n"
      "alerted_state = \"\"\n";
  EXPECT_EQ(render(map), expected);
  save(paths.config_dir, map);
  EXPECT_EQ(ostrel::testing::read_file(fingerprint_file), expected);
  // Loading must undo the escaping exactly: the hash text with a quote, a backslash and a line
  // feed comes back as those three characters.
  EXPECT_EQ(load(paths.config_dir), map);
}

TEST_F(Fingerprints, UnreadableFileHoldsNoFingerprints) {
  // One bad entry discards the whole file. In the fifth case the claude_code table is complete,
  // but the codex table after it has a numeric hash, and the map is still empty.
  const std::vector<std::string> broken = {
      "[claude_code]\nsha256 = \"x\"\n",                       // no recorded_at
      "[claude_code]\nsha256 = \"x\"\nrecorded_at = \"1\"\n",  // wrong type
      "[claude_code]\nsha256 = \"x\"\nrecorded_at = 1\nalerted_state = 3\n",
      "[claude_code]\nsha256 = \"x\"\nsha256 = \"y\"\nrecorded_at = 1\n",  // repeated key
      "[claude_code]\nsha256 = \"x\"\nrecorded_at = 1\n[codex]\nsha256 = 1\nrecorded_at = 1\n",
      "claude_code = 1\n",
      "[claude_code\n",
      "[claude_code]\nsha256 = \"\xff\"\nrecorded_at = 1\n",
  };
  for (const auto& text : broken) {
    SCOPED_TRACE(text);
    home.write(".config/ostrel/hook-fingerprints.toml", text);
    EXPECT_TRUE(load(paths.config_dir).empty());
    const FileStamp before = stamp(fingerprint_file);
    // With no usable entry there is nothing to compare, so the state is None and the check leaves
    // the broken file as it found it.
    EXPECT_EQ(check().state, TamperState::None);
    EXPECT_EQ(stamp(fingerprint_file), before);
  }
  // The next install replaces it with its own entry alone.
  install();
  const auto map = load(paths.config_dir);
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.begin()->first, "claude_code");
  EXPECT_EQ(map.begin()->second.alerted_state, "match");
  EXPECT_EQ(map.begin()->second.sha256,
            relevant_section_hash(settings, CLAUDE_CODE_HOOK_SETTINGS.hook_events));
}

TEST_F(Fingerprints, EntryWithoutStateIsAlertedOnFirstCheck) {
  install();
  const std::string sha = load(paths.config_dir).at("claude_code").sha256;
  // Same sections, no state word: the check writes "match" and no event.
  home.write(".config/ostrel/hook-fingerprints.toml",
             "[claude_code]\nsha256 = \"" + sha + "\"\nrecorded_at = 0\nextra = true\n");
  // The extra key is ignored here, unlike a missing or wrongly typed one, which would empty the
  // map.
  EXPECT_EQ(check().state, TamperState::Match);
  EXPECT_EQ(load(paths.config_dir).at("claude_code").alerted_state, "match");
  EXPECT_TRUE(tamper_events().empty());

  // Another hash, no state word: a change with an event; the time 0 reads as 1970.
  home.write(".config/ostrel/hook-fingerprints.toml",
             "[claude_code]\nsha256 = \"other\"\nrecorded_at = 0\n");
  auto changed = check();
  EXPECT_EQ(changed.state, TamperState::ChangedOutside);
  EXPECT_TRUE(changed.warning->find(" since 1970-01-01 00:00:00 UTC; ") != std::string::npos)
      << *changed.warning;
  EXPECT_EQ(tamper_events().size(), 1u);

  // A negative time stands as its decimal text.
  home.write(
      ".config/ostrel/hook-fingerprints.toml",
      "[claude_code]\nsha256 = \"other\"\nrecorded_at = -5\nalerted_state = \"changed_outside\"\n");
  // The stored word already says "changed_outside", so the warning is returned again while the
  // event total stays at 1.
  EXPECT_TRUE(check().warning->find(" since -5; ") != std::string::npos);
  EXPECT_EQ(tamper_events().size(), 1u);
}

TEST_F(Fingerprints, ClearRemovesOnlyTheGivenEntry) {
  // Clearing an entry that does not exist must not create the file or even its directory.
  clear_hook_fingerprint(paths, "claude_code");
  EXPECT_FALSE(stdfs::exists(fingerprint_file));
  EXPECT_FALSE(stdfs::exists(paths.config_dir));

  install();
  // The inner function runs first, so the map is loaded and extended before save() writes it back.
  // The second entry shows that clearing one integration keeps the others.
  save(paths.config_dir, [&] {
    auto map = load(paths.config_dir);
    map["codex"] = {"abc", 5, "match"};
    return map;
  }());
  clear_hook_fingerprint(paths, "claude_code");
  const auto map = load(paths.config_dir);
  ASSERT_EQ(map.size(), 1u);
  EXPECT_TRUE(map.contains("codex"));
  // The hook is still in the settings file, but with its entry gone there is no fingerprint to
  // judge it by.
  EXPECT_EQ(check().state, TamperState::None);

  // A settings file that cannot be read records nothing.
  home.write(".claude/settings.json", "{");
  // The lone brace cannot be parsed, so there is no hash to store and the call leaves claude_code
  // without an entry.
  record_hook_fingerprint(paths, "claude_code", settings, CLAUDE_CODE_HOOK_SETTINGS);
  EXPECT_FALSE(load(paths.config_dir).contains("claude_code"));
}

}  // namespace
}  // namespace ostrel::tamper
