/*
 * Drives the viewer's JSON loaders against a scratch home and compares what they report. The
 * guidance and capabilities documents take no input and are compared as raw text, while the
 * policy, status and meta documents are loaded through paths that lead into the scratch home. The
 * policy, integration and managed-hook tests move in stages: write or remove a file, load the
 * document again, check what changed. Files from an earlier stage stay in place for the later
 * ones, so the order of the stages decides what each expectation sees.
 */
#include "review/viewer_status.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "integrations/codex_managed.hpp"
#include "policy/policy.hpp"
#include "support/packaged_program.hpp"
#include "support/scratch_home.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::viewer {
namespace {

using nlohmann::json;
using ::testing::StartsWith;

// Compares raw strings, not parsed JSON, so a change in key order or spacing fails here even when
// the data stays the same. Adjacent literals are joined with nothing between them, so the line
// breaks in this source add nothing to the expected text.
TEST(ViewerConstantDocuments, GuidanceAndCapabilitiesAreFixedBytes) {
  EXPECT_EQ(render_viewer_guidance_json(),
            R"({"export":{"cli_command":"ostrel events export --format jsonl","note":"Export is )"
            R"(a local CLI action only. The viewer has no write APIs or remote export endpoint.",)"
            R"("warning":"Export may move sensitive local review data off the protected audit )"
            R"(store."},"mode":"local read-only","purge":{"cli_command":"ostrel events purge )"
            R"(--keep-last <n>","note":"Purge is a local CLI action only. The viewer cannot )"
            R"(delete audit records.","warning":"Irreversible local delete of review records )"
            R"(only; does not affect agents, policy, or external systems."}})");
  // The literals need the `j` delimiter because the text itself contains `)"`, as in `(ostrel
  // run)"`, which would end a plain raw string early.
  EXPECT_EQ(
      render_viewer_capabilities_json(),
      R"j({"integrations":[)j"
      R"j({"display_name":"Claude Code","evidence_level":"synthetic_hook_tests_and_doctor_self_test",)j"
      R"j("id":"claude_code","maturity_label":"ask-block-prototype","post_action_audit":)j"
      R"j("yes_for_posttooluse_and_posttoolusefailure","pre_action_ask_block":)j"
      R"j("yes_for_matched_pretooluse_tools"},)j"
      R"j({"display_name":"Codex","evidence_level":"synthetic_hook_tests","id":"codex",)j"
      R"j("maturity_label":"ask-block-prototype","post_action_audit":)j"
      R"j("yes_for_posttooluse_in_synthetic_tests","pre_action_ask_block":)j"
      R"j("yes_for_matched_pretooluse_tools_in_synthetic_tests"},)j"
      R"j({"display_name":"Qwen Code","evidence_level":"local_automated_cli_tests","id":"qwen",)j"
      R"j("maturity_label":"ask-block-prototype","post_action_audit":)j"
      R"j("yes_for_posttooluse_in_synthetic_tests","pre_action_ask_block":)j"
      R"j("yes_for_matched_pretooluse_tools_in_synthetic_tests"},)j"
      R"j({"display_name":"Universal CLI wrapper (ostrel run)","evidence_level":)j"
      R"j("local_automated_cli_tests","id":"shell_wrapper","maturity_label":)j"
      R"j("session-observe-prototype","note":"session recorded, actions inside not inspected",)j"
      R"j("post_action_audit":"session_envelope_only","pre_action_ask_block":"launch_command_only"},)j"
      R"j({"display_name":"MCP stdio proxy (ostrel mcp proxy)","evidence_level":)j"
      R"j("local_automated_cli_tests","id":"mcp_proxy","maturity_label":"ask-block-prototype",)j"
      R"j("note":"covers only servers configured through the proxy wrapper; not live-validated )j"
      R"j(against a real MCP client","post_action_audit":)j"
      R"j("yes_for_tools_call_executed_or_failed_outcome_only_result_content_never_persisted",)j"
      R"j("pre_action_ask_block":"yes_for_tools_call_only_other_methods_pass_through_unevaluated"},)j"
      R"j({"display_name":"Cursor Agent","evidence_level":"design_only","id":"cursor_agent",)j"
      R"j("maturity_label":"research","post_action_audit":"unknown","pre_action_ask_block":)j"
      R"j("unknown"}],"scope_note":"Public capability labels for local viewer and status )j"
      R"j(surfaces. Not whole-machine or tamper-proof enforcement."})j");
}

// Ties the environment and the RuntimePaths to one scratch home. paths_for_home fills in no Codex
// or Qwen path, so the tests put those agents' files under the same directory that HOME is given.
class ViewerStatusTest : public ::testing::Test {
 protected:
  // The executable's path is quoted in the hook commands.
  ViewerStatusTest() : paths(testing::paths_for_home(home, "/opt/my tools/ostrel")) {}

  // EXPECT is used because gtest's ASSERT macros need a function returning void. After a load
  // error the caller gets a null document, whose lookups yield null, so its comparisons fail
  // without an exception.
  json policy() {
    auto body = load_viewer_policy_json(paths);
    EXPECT_TRUE(body) << body.error().message;
    return body ? json::parse(*body) : json();
  }

  // A settings file with every hook event of the agent pointing at its command.
  void hook_all(const std::filesystem::path& file, const std::string& agent,
                std::initializer_list<const char*> events) {
    json hooks = json::object();
    for (const char* event : events) {
      // json::array is spelled out because nlohmann turns a braced list of string-led pairs into
      // an object. For agent "codex", each event maps to a one-element array holding the matcher
      // "*" and a nested one-element array with the command `'/opt/my tools/ostrel' hook codex`.
      hooks[event] = json::array({{{"matcher", "*"},
                                   {"hooks", json::array({{{"type", "command"},
                                                           {"timeout", 300},
                                                           {"command", "'/opt/my tools/ostrel' hook " +
                                                                           agent}}})}}});
    }
    // TempDir::write is given paths relative to the root, while callers pass absolute ones:
    // root/home/.codex/hooks.json becomes "home/.codex/hooks.json".
    root.write(std::filesystem::relative(file, root.path()).string(),
               json{{"hooks", hooks}}.dump());
  }

  json status() { return json::parse(load_viewer_status_json(paths)); }

  // An id that is not listed gives null, so a missing integration shows up as a failed comparison
  // at the caller.
  json integration(const json& document, const std::string& id) {
    for (const json& item : document["integrations"]) {
      if (item["integration"] == id) return item;
    }
    return nullptr;
  }

  // Declaration order matters: `home` is built from `root`, the HOME entry from `home`, and
  // `paths` last, in the constructor. Destruction runs in reverse, so the environment guards go
  // before the directory.
  testing::TempDir root;
  std::filesystem::path home = root / "home";
  testing::ScopedEnv home_env{"HOME", home.string()};
  // The layout from paths_for_home holds when no XDG variable is set, so these two names are
  // covered along with HOME.
  testing::ScopedEnv config_home{"XDG_CONFIG_HOME", std::nullopt};
  testing::ScopedEnv state_home{"XDG_STATE_HOME", std::nullopt};
  config::RuntimePaths paths;
};

// Takes policy.toml through four states: absent, a copy of a built-in pack, a custom policy, and
// malformed TOML. The pack id and the policy id are separate values: the pack "default" carries
// the policy "local-default".
TEST_F(ViewerStatusTest, PolicyDocumentNamesTheBuiltInPack) {
  json document = policy();
  EXPECT_EQ(document["policy_id"], "local-default");
  EXPECT_EQ(document["built_in_pack"], "default");
  EXPECT_EQ(document["used_bundled_default"], true);
  EXPECT_EQ(document["policy_file_exists"], false);
  EXPECT_EQ(document["policy_file"], paths.policy_file.string());
  // Counted from the pack itself, so adding a rule to the default policy needs no edit here.
  EXPECT_EQ(document["rule_count"], policy::pack_policy(policy::BuiltInPolicyPack::LocalDefault).rules.size());
  EXPECT_EQ(document["available_built_in_packs"],
            json::parse(R"([
              {"description":"Balanced default policy for day-one developer use","id":"default","policy_id":"local-default"},
              {"description":"Stricter asks and blocks for higher-risk actions","id":"strict","policy_id":"strict"},
              {"description":"Quieter asks while keeping destructive blocks","id":"quiet","policy_id":"quiet"}])"));

  // The file holds the strict pack's own text. built_in_pack still names the pack, while
  // used_bundled_default turns false because the policy now comes from a file.
  root.write("home/.config/ostrel/policy.toml", std::string(policy::pack_text(policy::BuiltInPolicyPack::Strict)));
  document = policy();
  EXPECT_EQ(document["built_in_pack"], "strict");
  EXPECT_EQ(document["used_bundled_default"], false);
  EXPECT_EQ(document["policy_file_exists"], true);

  // A valid policy that matches no pack gives a null built_in_pack. It declares no rules, and the
  // count of 0 shows that the default pack's rules are not added to it.
  root.write("home/.config/ostrel/policy.toml", "[policy]\nid = \"team\"\nversion = \"3\"\n");
  document = policy();
  EXPECT_EQ(document["built_in_pack"], nullptr);
  EXPECT_EQ(document["policy_id"], "team");
  EXPECT_EQ(document["policy_version"], "3");
  EXPECT_EQ(document["rule_count"], 0);

  root.write("home/.config/ostrel/policy.toml", "[policy\n");
  // Calls the loader directly because policy() would record this expected error as a test failure.
  // The ASSERT that follows guards the reads of error(), which need a failed result.
  const auto broken = load_viewer_policy_json(paths);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().status, 503);
  EXPECT_EQ(broken.error().code, "audit_unavailable");
  EXPECT_THAT(broken.error().message, StartsWith("active policy unavailable (failed to load configured policy `"));
  // The status document still answers, and shows the broken policy as degraded protection.
  EXPECT_EQ(status()["protection_state"], "degraded");
}

// Starts from an empty home and adds files step by step, so each hook_status is seen after the one
// that precedes it in a normal setup: file missing, hook missing, hook present.
TEST_F(ViewerStatusTest, IntegrationObjectsFollowTheHookSettings) {
  json document = status();
  EXPECT_EQ(document["bind"], "127.0.0.1");
  EXPECT_EQ(document["mode"], "local read-only");
  EXPECT_EQ(document["audit_database_exists"], false);
  EXPECT_EQ(document["audit_health"], "audit database not created yet; no local event history to inspect");
  // With the four ids looked up below, this size shows that the status list is narrower than the
  // six capability entries: shell_wrapper and cursor_agent are left out.
  ASSERT_EQ(document["integrations"].size(), 4u);
  EXPECT_EQ(integration(document, "claude_code"),
            json::parse(R"({"hook_status":"settings file not found","integration":"claude_code",
                "label":"not configured","protected":false,"protection_status":"not protected"})"));
  EXPECT_EQ(integration(document, "codex")["hook_status"], "hooks file not found");
  EXPECT_EQ(integration(document, "qwen")["hook_status"], "settings file not found");
  // The proxy keeps its maturity label while unprotected, unlike the hook-based agents, whose
  // label falls back to "not configured".
  EXPECT_EQ(integration(document, "mcp_proxy"),
            json::parse(R"({"hook_status":"no servers pinned yet","integration":"mcp_proxy",
                "label":"ask-block-prototype","protected":false,"protection_status":"not protected"})"));

  // Settings without any Ostrel entry: not installed, and nothing degraded.
  root.write("home/.config/ostrel/config.toml", "[local]\n");
  // Both files are valid JSON without hooks, which moves the status from "not found" to "not
  // installed" and leaves the overall state at "not configured".
  root.write("home/.claude/settings.json", R"({"model": "opus"})");
  root.write("home/.qwen/settings.json", "{}");
  document = status();
  EXPECT_EQ(integration(document, "claude_code"),
            json::parse(R"({"hook_status":"hook not installed","integration":"claude_code",
                "label":"not configured","protected":false,"protection_status":"not protected"})"));
  EXPECT_EQ(integration(document, "qwen")["hook_status"], "hook not installed");
  EXPECT_EQ(document["protection_state"], "not configured");

  // Claude Code gets three events and Codex two, since PostToolUseFailure is hooked for Claude
  // Code alone. Dereferencing claude_code_settings is valid because paths_for_home sets it.
  hook_all(*paths.claude_code_settings, "claude-code", {"PreToolUse", "PostToolUse", "PostToolUseFailure"});
  hook_all(home / ".codex" / "hooks.json", "codex", {"PreToolUse", "PostToolUse"});
  // Replaces the valid Qwen file with a broken one, to see whether one bad settings file spoils
  // the result for the other agents.
  root.write("home/.qwen/settings.json", "{not json");
  document = status();
  EXPECT_EQ(integration(document, "claude_code"),
            json::parse(R"({"hook_status":"hook command present","integration":"claude_code",
                "label":"ask-block-prototype","protected":true,"protection_status":"protected"})"));
  // Codex reports protected as true yet has the status "prototype", where Claude Code with the
  // same label reaches "protected". The boolean alone does not tell the two apart.
  EXPECT_EQ(integration(document, "codex"),
            json::parse(R"({"hook_status":"hook command present","integration":"codex",
                "label":"ask-block-prototype","protected":true,"protection_status":"prototype"})"));
  EXPECT_EQ(integration(document, "qwen")["hook_status"], "settings JSON invalid");
  // Claude Code at "protected" carries the overall state, although Codex is at "prototype" and
  // Qwen's settings cannot be parsed. The broken Qwen file adds no repair step either.
  EXPECT_EQ(document["protection_state"], "protected");
  EXPECT_EQ(document["repair_steps"], json::array());

  // Two server tables give the count of 2 in the hook status. The confirmation time equals the
  // first-seen time for one and is later for the other, and both count as pinned.
  root.write("home/.config/ostrel/mcp/servers.toml",
             "[servers.a]\ncommand_hash = \"1\"\nfirst_seen_epoch_secs = 1\n"
             "last_confirmed_epoch_secs = 1\n\n[servers.b]\ncommand_hash = \"2\"\n"
             "first_seen_epoch_secs = 1\nlast_confirmed_epoch_secs = 2\n");
  EXPECT_EQ(integration(status(), "mcp_proxy"),
            json::parse(R"({"hook_status":"2 server(s) pinned locally","integration":"mcp_proxy",
                "label":"ask-block-prototype","protected":true,"protection_status":"prototype"})"));
}

// The program and the managed hook go under paths.system_root, inside the scratch home, so the
// host's own Codex setup is not touched.
TEST_F(ViewerStatusTest, ManagedCodexHookShowsCodexProtected) {
  testing::install_packaged_program(paths.system_root);
  ASSERT_TRUE(codex_managed::install_managed_codex_hook(
      codex_managed::CodexManagedPaths::under(paths.system_root), false));
  // No hooks.json is written for the user in this test, so the Codex result comes from the managed
  // hook alone.
  const json document = status();
  EXPECT_EQ(integration(document, "codex"),
            json::parse(R"({"hook_status":"managed hook installed","integration":"codex",
                "label":"ask-block-prototype","protected":true,"protection_status":"prototype"})"));
  // Codex is the one protected integration here, so the overall state stops at "prototype" instead
  // of the "protected" that Claude Code's hooks give in the test above.
  EXPECT_EQ(document["protection_state"], "prototype");

  // Without the program the wrapper runs, Codex runs its actions unguarded.
  std::filesystem::remove(paths.system_root / "usr/libexec/ostrel/ostrel");
  const json without = status();
  // The hook files are still in place and just the program is gone, so the label stays while
  // protected turns false.
  EXPECT_EQ(integration(without, "codex"),
            json::parse(R"({"hook_status":"managed hook installed, but its program is missing: Codex actions run unguarded",
                "integration":"codex","label":"ask-block-prototype","protected":false,
                "protection_status":"not protected"})"));
  // An installed hook that cannot work counts as "degraded", not as "not configured", which is the
  // state of a home without hooks.
  EXPECT_EQ(without["protection_state"], "degraded");
}

// Nothing is written between the two loads, so the values meta shares with the status document
// must be equal.
TEST_F(ViewerStatusTest, MetaJoinsStatusGuidanceAndLabels) {
  const json meta = json::parse(load_viewer_meta_json(paths));
  const json document = status();
  for (const char* key : {"audit_database", "audit_database_exists", "bind", "mode", "policy_file",
                          "policy_file_exists", "protection_state", "protection_summary"}) {
    EXPECT_EQ(meta[key], document[key]) << key;
  }
  EXPECT_EQ(meta["capability_labels"], json::parse(render_viewer_capabilities_json())["integrations"]);
  EXPECT_EQ(meta["export_purge_guidance"], json::parse(render_viewer_guidance_json()));
  // Eight keys shared with status plus capability_labels and export_purge_guidance make 10. The
  // exact size also shows that the status document's integrations array is not copied into meta.
  EXPECT_EQ(meta.size(), 10u);
}

}  // namespace
}  // namespace ostrel::viewer
