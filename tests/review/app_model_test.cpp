/*
 * Checks the JSON document that render_app_model_json builds from a user's config, server pins and
 * audit database, and how a repair step's text becomes an action. Tests of the document write the
 * files and events they need into the fixture's home, then call document(), which renders and
 * parses it. Stores are opened in an inner block, so they are closed before rendering reads the
 * database. Many sections are compared as dumped text, which fixes key order and nulls as well as
 * values.
 */
#include "review/app_model.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "review/diagnostics.hpp"
#include "review/review_home.hpp"
#include "support/raw_database.hpp"

namespace ostrel::appapi {
namespace {

using nlohmann::ordered_json;
using review_test::ReviewHome;
using review_test::stored_event;

// Yields the keys in document order, because ordered_json keeps insertion order; with plain
// nlohmann::json they would come out sorted and the order checks would mean nothing.
std::vector<std::string> keys(const ordered_json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

// Members are built in declaration order and destroyed in reverse, so the TMPDIR override ends
// before the directory it names goes away. Moving `tmpdir` above `tmp` would read a path that does
// not exist yet.
class AppModelTest : public ::testing::Test {
 protected:
  ordered_json document() {
    const auto text = render_app_model_json(user.paths);
    EXPECT_TRUE(text) << text.error().message;
    // The document has to be a single line. JSON escapes newlines inside strings, so a raw one
    // could only come from indentation or a trailing line end.
    EXPECT_EQ(text->find('\n'), std::string::npos);
    return ordered_json::parse(*text);
  }

  ReviewHome user;
  testing::TempDir tmp;  // made before TMPDIR points into it
  testing::ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
};

// Nothing is written to the home first, so this fixes the values each section falls back to.
TEST_F(AppModelTest, WithoutAnAuditDatabaseTheDocumentIsStillWritten) {
  const auto doc = document();
  EXPECT_EQ(keys(doc),
            (std::vector<std::string>{"schema_version", "protection", "integrations", "policy",
                                      "audit", "events", "mcp", "receipt", "repair", "doctor"}));
  EXPECT_EQ(doc["schema_version"], 1);
  EXPECT_EQ(doc["protection"]["state"], "not configured");
  EXPECT_EQ(doc["protection"]["summary"], "local config and Claude Code hook are not set up yet");
  // Asks reach a person only through the daemon, whatever the hooks' state.
  EXPECT_EQ(keys(doc["protection"]["approval_channel"]),
            (std::vector<std::string>{"state", "summary"}));
  EXPECT_EQ(doc["integrations"].size(), 6u);
  EXPECT_EQ(doc["policy"]["active_pack"], "unknown");
  EXPECT_EQ(doc["policy"]["available_packs"][1]["id"], "strict");
  EXPECT_EQ(doc["policy"]["available_packs"][2]["id"], "quiet");
  // With no database the trend keeps its 14-day window but lists no days, and today and week have
  // empty day names. Once a database exists, the list holds 14 entries, as the next test expects.
  EXPECT_EQ(doc["audit"].dump(),
            R"({"available":false,"health":"audit database not created yet; no local event )"
            R"(history to inspect","summary":{"total":0,"allow":0,"log":0,"ask":0,"block":0,)"
            R"("no_decision":0,"healthy":0,"degraded":0,"failed":0},"today":{"day":"",)"
            R"("block":0,"ask":0,"allow":0,"log":0,"total":0},"week":{"start_day":"",)"
            R"("end_day":"","block":0,"ask":0,"days":0},"trend":{"timezone":"UTC",)"
            R"("window_days":14,"days":[]},"insights":{"rules":[],"targets":[]}})");
  EXPECT_EQ(doc["events"].dump(), R"({"items":[]})");
  EXPECT_EQ(doc["mcp"].dump(),
            R"({"source":"proxy","visibility_limit":"protocol_boundary_only","servers":[],)"
            R"("recent_proxy_decisions":[]})");
  EXPECT_EQ(doc["receipt"].dump(), R"({"selected":null})");
  const auto& actions = doc["repair"]["actions"];
  ASSERT_EQ(actions.size(), 5u);
  // The init step has an id of its own; the others are numbered from one by position, so index 1
  // is `repair-2`.
  EXPECT_EQ(actions[0].dump(),
            R"({"id":"init","label":"Run `ostrel init` to create local config and default )"
            R"(policy files","command":"ostrel init","dry_run_command":null})");
  EXPECT_EQ(actions[1]["id"], "repair-2");
  EXPECT_EQ(actions[2]["command"], "ostrel install claude-code");
  // An install command gets a preview by adding `--dry-run`, while `ostrel doctor` below has none
  // and gives null.
  EXPECT_EQ(actions[2]["dry_run_command"], "ostrel install claude-code --dry-run");
  EXPECT_EQ(actions[3]["command"], "ostrel doctor");
  EXPECT_TRUE(actions[3]["dry_run_command"].is_null());
  EXPECT_EQ(doc["doctor"]["diagnostics"].dump(),
            R"([{"id":"scope","status":"info","message":"diagnostics cover configured Ostrel )"
            R"(hooks only; not whole-machine or unsupported-agent enforcement"},)"
            R"({"id":"config_file","status":"missing","message":")" +
                user.paths.config_file.string() +
                R"("},{"id":"policy_file","status":"default","message":")" +
                user.paths.policy_file.string() + R"("}])");
  EXPECT_EQ(doc["doctor"]["self_test"]["passed"], true);
  // Rendering must only read: looking at the model may not create the database it reports as
  // missing, nor leave anything behind in TMPDIR.
  EXPECT_FALSE(std::filesystem::exists(user.paths.audit_db));
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

// Sixty events with ids in insertion order: e0 and e1 are blocks, e2 an ask, e3 to e14 proxy asks,
// and e15 to e59 logged commands. The counts expected below follow from these groups.
TEST_F(AppModelTest, StatisticsEventsPinsAndProxyDecisions) {
  user.write_config();
  user.write(".config/ostrel/active_pack", "strict\n");
  // The pins are written zeta first, while the document is expected to list alpha first. Alpha has
  // no manifest fields and zeta has an untrusted manifest, which gives two different drift states.
  user.write(".config/ostrel/mcp/servers.toml",
             "[servers.zeta]\ncommand_hash = \"0123456789abcdef\"\nmanifest_hash = \"m\"\n"
             "manifest_tool_names = [\"read\"]\nmanifest_trusted = false\n"
             "first_seen_epoch_secs = 10\nlast_confirmed_epoch_secs = 20\n"
             "[servers.alpha]\ncommand_hash = \"short\"\nfirst_seen_epoch_secs = 1\n"
             "last_confirmed_epoch_secs = 2\n");
  {
    auto store = user.open_store();
    const auto now = std::time(nullptr);
    int n = 0;
    // ASSERT_TRUE needs a function returning void, which this lambda is; a failure leaves only the
    // lambda, not the test.
    const auto add = [&](std::time_t when, const char* integration,
                         event::PolicyDecision decision) {
      auto r = stored_event("e" + std::to_string(n++));
      r.event.timestamp = std::to_string(when);
      r.event.integration = integration;
      r.event.policy_decision = decision;
      // Only blocks carry a rule, so the asks and logs add nothing to the rule insights.
      if (decision == event::PolicyDecision::Block) r.event.policy_rule_ids = {"rule-b"};
      ASSERT_TRUE(store.insert_event(r));
    };
    add(now - 10 * 86400, "claude_code", event::PolicyDecision::Block);  // outside the week
    // Six days back is the first day of a seven-day week that includes today, so this block is the
    // oldest event the week counts.
    add(now - 6 * 86400, "claude_code", event::PolicyDecision::Block);
    add(now - 3 * 86400, "claude_code", event::PolicyDecision::Ask);
    // These and the 45 below share one timestamp, so their newest-first order cannot come from the
    // time alone.
    for (int i = 0; i < 12; ++i) add(now, "mcp_proxy", event::PolicyDecision::Ask);
    // 50 newer events push the first proxy events out of the recent list.
    for (int i = 0; i < 45; ++i) add(now, "claude_code", event::PolicyDecision::Log);
  }
  const auto doc = document();
  const auto& audit = doc["audit"];
  EXPECT_EQ(audit["available"], true);
  EXPECT_EQ(audit["summary"]["total"], 60);
  EXPECT_EQ(audit["summary"]["ask"], 13);
  const auto& days = audit["trend"]["days"];
  ASSERT_EQ(days.size(), 14u);
  EXPECT_EQ(audit["today"], days[13]);
  // 12 proxy asks and 45 logs; the three older events fall on other days.
  EXPECT_EQ(audit["today"]["total"], 57);
  EXPECT_EQ(audit["week"]["days"], 7);
  // The week is the second half of the 14 trend days, indexes 7 to 13, with today last.
  EXPECT_EQ(audit["week"]["start_day"], days[7]["day"]);
  EXPECT_EQ(audit["week"]["end_day"], days[13]["day"]);
  EXPECT_EQ(audit["week"]["block"], 1);
  EXPECT_EQ(audit["week"]["ask"], 13);
  // Both blocks count, including the one ten days old, so the insights reach further back than the
  // week.
  EXPECT_EQ(audit["insights"]["rules"].dump(), R"([{"rule_id":"rule-b","count":2}])");

  const auto& items = doc["events"]["items"];
  ASSERT_EQ(items.size(), 50u);
  EXPECT_EQ(items[0]["event_id"], "e59");
  EXPECT_EQ(keys(items[0]).front(), "event_id");
  // Of the twelve proxy events only five are among the 50 newest.
  const auto& decisions = doc["mcp"]["recent_proxy_decisions"];
  ASSERT_EQ(decisions.size(), 5u);
  // items[0] is e59, so items[45] is e14, the newest proxy event; its timestamp is taken from
  // there because it depends on the clock.
  EXPECT_EQ(decisions[0].dump(),
            R"({"source":"proxy","event_id":"e14","timestamp":)" + items[45]["timestamp"].dump() +
                R"(,"status":"ASK","action_type":"shell.command","target":"ls","decision":"ask",)"
                R"("outcome":null})");
  // The prefix is the first 12 characters of the command hash, and a shorter hash such as `short`
  // is shown whole.
  EXPECT_EQ(doc["mcp"]["servers"].dump(),
            R"([{"alias":"alpha","identity_pin_state":"pinned","pin_prefix":"short",)"
            R"("manifest_drift_status":"not_recorded","tools":[],"first_seen_epoch_secs":1,)"
            R"("last_confirmed_epoch_secs":2},{"alias":"zeta","identity_pin_state":"pinned",)"
            R"("pin_prefix":"0123456789ab","manifest_drift_status":"drift_untrusted",)"
            R"("tools":["read"],"first_seen_epoch_secs":10,"last_confirmed_epoch_secs":20}])");
  EXPECT_EQ(doc["policy"]["active_pack"], "strict");
  EXPECT_EQ(doc["integrations"][4]["hook_status"], "2 server(s) pinned locally");
}

// The servers the app lists are the pins the proxy enforces: whatever the pin store
// accepts is shown, whatever it treats as unpinned is not, and only a newer schema is
// worth a warning.
TEST_F(AppModelTest, PinnedServersAreThePinStoresReading) {
  // Each case gives the pin file's text, the expected server list, and the warning one reader
  // prints, empty for none. In the third case beta is complete, yet alpha's missing time leaves
  // the whole file unpinned.
  const struct {
    const char* name;
    std::string file;
    std::string servers;
    std::string warning;
  } cases[] = {
      {"array form, schema 0 kept",
       "schema_version = 0\n[servers]\narr = [\"abcdef0123456789\", \"m\", [\"a\", \"b\"], true, "
       "5, 6]\n",
       R"([{"alias":"arr","identity_pin_state":"pinned","pin_prefix":"abcdef012345",)"
       R"("manifest_drift_status":"trusted","tools":["a","b"],"first_seen_epoch_secs":5,)"
       R"("last_confirmed_epoch_secs":6}])",
       ""},
      {"newer schema",
       "schema_version = 2\n[servers.alpha]\ncommand_hash = \"h\"\n"
       "first_seen_epoch_secs = 1\nlast_confirmed_epoch_secs = 2\n",
       "[]",
       "ostrel: mcp server pin state at `" +
           (user.paths.config_dir / "mcp" / "servers.toml").string() +
           "` was written by a newer version (schema 2 > 1); treating all servers as unpinned "
           "until upgraded\n"},
      {"a pin without its confirmation time",
       "[servers.alpha]\ncommand_hash = \"h\"\nfirst_seen_epoch_secs = 1\n"
       "[servers.beta]\ncommand_hash = \"h\"\nfirst_seen_epoch_secs = 1\n"
       "last_confirmed_epoch_secs = 2\n",
       "[]", ""},
      {"not TOML", "[servers.alpha\n", "[]", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case overwrites the same file, so nothing carries over from the case before.
    user.write(".config/ostrel/mcp/servers.toml", c.file);
    ::testing::internal::CaptureStderr();
    const auto doc = document();
    const std::string warnings = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(doc["mcp"]["servers"].dump(), c.servers);
    // Each case that pins anything pins one server, so the hook status can be derived from the
    // list alone.
    const bool pinned = c.servers != "[]";
    EXPECT_EQ(doc["integrations"][4]["hook_status"],
              pinned ? "1 server(s) pinned locally" : "no servers pinned yet");
    // Each reader of the file warns; every line printed is that warning.
    if (c.warning.empty()) {
      EXPECT_EQ(warnings, "");
    } else {
      // Needed before the length check, since empty output has length 0 and would pass the
      // remainder test.
      ASSERT_FALSE(warnings.empty());
      // The number of readers is left open: the output must be a whole number of copies of the
      // warning, and the loop compares them one by one.
      EXPECT_EQ(warnings.size() % c.warning.size(), 0u) << warnings;
      for (std::size_t at = 0; at < warnings.size(); at += c.warning.size()) {
        EXPECT_EQ(warnings.substr(at, c.warning.size()), c.warning);
      }
    }
  }
}

// Twelve proxy events all fit among the 50 recent ones, so the limit seen here is the proxy list's
// own: p11 down to p4.
TEST_F(AppModelTest, EightNewestProxyDecisionsAtMost) {
  {
    auto store = user.open_store();
    for (int i = 0; i < 12; ++i) {
      auto r = stored_event("p" + std::to_string(i));
      r.event.integration = "mcp_proxy";
      ASSERT_TRUE(store.insert_event(r));
    }
  }
  const auto decisions = document()["mcp"]["recent_proxy_decisions"];
  ASSERT_EQ(decisions.size(), 8u);
  EXPECT_EQ(decisions[0]["event_id"], "p11");
  EXPECT_EQ(decisions[7]["event_id"], "p4");
}

TEST_F(AppModelTest, ACorruptRowIsADiagnosticAndTheOtherEventsStay) {
  {
    auto store = user.open_store();
    ASSERT_TRUE(store.insert_event(stored_event("good-1")));
    // Contains a raw escape byte; the hex escape ends at `[`, which is no hex digit.
    ASSERT_TRUE(store.insert_event(stored_event("bad\x1b[2K")));
    ASSERT_TRUE(store.insert_event(stored_event("good-2")));
    // Spoils only the stored JSON. The event_id column stays intact, which lets the diagnostic
    // still name the row.
    testing::raw_exec(user.paths.audit_db,
                      "UPDATE audit_events SET event_json = 'not json' WHERE event_id LIKE 'bad%'");
  }
  const auto doc = document();
  std::vector<std::string> ids;
  for (const auto& item : doc["events"]["items"]) ids.push_back(item["event_id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"good-2", "good-1"}));
  std::vector<std::string> reported;
  for (const auto& diagnostic : doc["doctor"]["diagnostics"]) {
    if (diagnostic["id"] == "unreadable_audit_event") {
      EXPECT_EQ(diagnostic["status"], "error");
      reported.push_back(diagnostic["message"]);
    }
  }
  ASSERT_EQ(reported.size(), 1u);
  // The escape byte has to appear as the four visible characters `\x1b`, so that printing the
  // message cannot control a terminal.
  EXPECT_TRUE(reported[0].starts_with("unreadable audit event `bad\\x1b[2K` skipped: "))
      << reported[0];
}

// A missing database gives an empty model and a bad row gives a diagnostic, but a file that is not
// a database at all fails the whole render with SQLite's own message.
TEST_F(AppModelTest, AnUnreadableAuditDatabaseFailsTheModel) {
  user.write(".local/state/ostrel/audit.sqlite3", std::string(4096, 'x'));
  const auto text = render_app_model_json(user.paths);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message, "file is not a database");
}

// The first argument is a zero-based position and the id is one higher, so 3 gives `repair-4`. A
// step without backticks becomes a label with neither command.
TEST(RepairActions, CommandIsBetweenTheFirstTwoBackticks) {
  EXPECT_EQ(
      repair_action_from_step(3, "Check permissions on the configured audit database path"),
      (RepairActionModel{"repair-4", "Check permissions on the configured audit database path",
                         std::nullopt, std::nullopt}));
  const auto preview =
      repair_action_from_step(1, "Preview hook changes: `ostrel install claude-code --dry-run`");
  EXPECT_EQ(preview.command, "ostrel install claude-code --dry-run");
  // A dry run is its own preview.
  EXPECT_EQ(preview.dry_run_command, "ostrel install claude-code --dry-run");
  // A single backtick has no partner to close it, so no command is taken from the text.
  EXPECT_EQ(repair_action_from_step(0, "one ` backtick").command, std::nullopt);
}

}  // namespace
}  // namespace ostrel::appapi
