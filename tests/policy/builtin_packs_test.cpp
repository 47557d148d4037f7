#include "policy/policy.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "model/sha256.hpp"
#include "policy/pack_table.hpp"

namespace ostrel::policy {
namespace {

using config::sha256_hex;
using event::PolicyDecision;

struct PackFacts {
  BuiltInPolicyPack pack;
  const char* word;
  const char* id;
  const char* description;
  std::size_t blocks, asks, logs;
  // Checked once against the rule table of the pack definitions, line by line; any
  // change to a pack text must be deliberate.
  const char* sha256;
};

const PackFacts kPacks[] = {
    {BuiltInPolicyPack::LocalDefault, "default", "local-default", "Ostrel MVP default policy", 9,
     32, 2, "ffd5a56080c235dd072ce40500ca4158529852c033d43f813e383ef02a7020fb"},
    {BuiltInPolicyPack::Strict, "strict", "strict", "Ostrel strict policy", 10, 13, 1,
     "5d6f0ff83345b5cf742e5cb9a34969bd31f0df89e0f1d36079adcc44a22d9add"},
    {BuiltInPolicyPack::Quiet, "quiet", "quiet", "Ostrel quiet policy", 9, 27, 1,
     "8c2750010febb8d155724fa66c31b53ee11b31628000111e120a52762344fd9d"},
};

TEST(BuiltInPacks, LoadWithTheirHeadersCountsAndPinnedTexts) {
  for (const PackFacts& facts : kPacks) {
    SCOPED_TRACE(facts.word);
    EXPECT_EQ(pack_word(facts.pack), facts.word);
    EXPECT_EQ(pack_from_word(facts.word), facts.pack);
    EXPECT_EQ(sha256_hex(pack_text(facts.pack)), facts.sha256);

    const Policy policy = pack_policy(facts.pack);
    EXPECT_EQ(policy.id, facts.id);
    EXPECT_EQ(policy.version, "2026.06.26");
    EXPECT_EQ(policy.description, facts.description);
    auto count = [&](PolicyDecision decision) {
      return static_cast<std::size_t>(
          std::count_if(policy.rules.begin(), policy.rules.end(),
                        [&](const PolicyRule& r) { return r.decision == decision; }));
    };
    EXPECT_EQ(count(PolicyDecision::Block), facts.blocks);
    EXPECT_EQ(count(PolicyDecision::Ask), facts.asks);
    EXPECT_EQ(count(PolicyDecision::Log), facts.logs);
    EXPECT_EQ(count(PolicyDecision::Allow), 0u);

    std::set<std::string> ids;
    for (const PolicyRule& rule : policy.rules) {
      EXPECT_TRUE(ids.insert(rule.id).second) << rule.id;
      EXPECT_TRUE(rule.enabled);
      EXPECT_EQ(rule.recommendation, std::nullopt);
    }
  }
}

TEST(BuiltInPacks, TextsArePlainAsciiWithoutTabsEscapesOrHostNames) {
  for (BuiltInPolicyPack pack : kBuiltInPolicyPacks) {
    const std::string_view text = pack_text(pack);
    EXPECT_TRUE(std::all_of(text.begin(), text.end(),
                            [](char c) { return c == '\n' || (c >= 0x20 && c < 0x7F); }));
    EXPECT_EQ(text.find('\\'), std::string_view::npos);
    EXPECT_EQ(text.find('#'), std::string_view::npos);
    EXPECT_EQ(text.find("target_hosts"), std::string_view::npos);
    EXPECT_EQ(text.find("network_host"), std::string_view::npos);
    EXPECT_EQ(pack_file_text(pack), text.substr(1));
  }
}

TEST(BuiltInPacks, DefaultTextStartsAndEndsAsUsersSeeIt) {
  const std::string_view text = pack_file_text(BuiltInPolicyPack::LocalDefault);
  EXPECT_EQ(text.substr(0, 9), "[policy]\n");
  const std::string ending =
      "id = \"log-routine-actions\"\n"
      "description = \"Log routine supported actions\"\n"
      "decision = \"log\"\n"
      "reason = \"Routine supported actions are logged by default.\"\n"
      "when.integrations = [\"claude_code\", \"codex\"]\n";
  ASSERT_GE(text.size(), ending.size());
  EXPECT_EQ(text.substr(text.size() - ending.size()), ending);
  EXPECT_NE(text.find("when.path_not_globs = [\n    \"/tmp/**\",\n    \"/private/tmp/**\",\n"
                      "    \"/var/folders/**\",\n    \"**/.cache/**\",\n]\n"),
            std::string_view::npos);
}

TEST(BuiltInPacks, RuleOrderFollowsEachPack) {
  const Policy strict = pack_policy(BuiltInPolicyPack::Strict);
  const Policy quiet = pack_policy(BuiltInPolicyPack::Quiet);
  const Policy local = pack_policy(BuiltInPolicyPack::LocalDefault);
  ASSERT_EQ(strict.rules.size(), 24u);
  ASSERT_EQ(quiet.rules.size(), 37u);
  ASSERT_EQ(local.rules.size(), 43u);

  EXPECT_EQ(strict.rules[3].id, "strict-ask-secret-file-reads");
  EXPECT_EQ(strict.rules[4].id, "strict-block-outside-workspace-write");
  EXPECT_EQ(strict.rules[4].decision, PolicyDecision::Block);
  EXPECT_EQ(strict.rules[19].id, "strict-ask-shell");
  EXPECT_EQ(strict.rules[22].id, "strict-block-ostrel-shell-protected-path-modification");
  EXPECT_EQ(strict.rules[23].id, "strict-log-routine");
  // Every shell command is at least asked under strict: its only condition is the action.
  RuleCondition shell_only;
  shell_only.action = event::ActionType::ShellCommand;
  EXPECT_EQ(strict.rules[19].condition, shell_only);

  EXPECT_EQ(quiet.rules[1].id, "quiet-block-ostrel-shell-config-modification");
  EXPECT_EQ(quiet.rules[22].id, "quiet-ask-secret-file-reads");
  EXPECT_EQ(quiet.rules[35].id, "quiet-block-ostrel-shell-protected-path-modification");
  EXPECT_EQ(quiet.rules[36].id, "quiet-log-routine");

  EXPECT_EQ(local.rules[25].id, "ask-outside-workspace-write");
  EXPECT_EQ(local.rules[25].condition.path_not_globs.size(), 4u);
  EXPECT_EQ(local.rules[40].id, "block-ostrel-shell-protected-path-modification");
  EXPECT_EQ(local.rules[41].id, "ask-ostrel-shell-protected-path-read");
  EXPECT_EQ(local.rules[41].condition.command_tokens,
            (std::vector<std::string>{"ostrel-protected-path-reference"}));
  const RuleCondition& routine = local.rules[42].condition;
  EXPECT_EQ(routine.integrations, (std::vector<std::string>{"claude_code", "codex"}));
  EXPECT_EQ(routine.action, std::nullopt);
}

TEST(BuiltInPacks, OnlyTheThreeWordsNameAPack) {
  for (const char* word : {"local-default", "Default", "strict ", "", "loud"}) {
    EXPECT_EQ(pack_from_word(word), std::nullopt) << word;
  }
}

// The texts are fixed at build time; a stale generated file would show here.
TEST(BuiltInPacks, FixedTextsEqualWhatTheTableRenders) {
  for (const PackFacts& facts : kPacks) {
    EXPECT_EQ(pack_text(facts.pack), render_pack_text(facts.pack)) << facts.word;
  }
}

TEST(BuiltInPacks, TableBuiltPolicyEqualsTheParsedText) {
  for (const PackFacts& facts : kPacks) {
    SCOPED_TRACE(facts.word);
    const auto parsed = load_policy_toml(pack_text(facts.pack));
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    const Policy built = pack_policy(facts.pack);
    EXPECT_EQ(built.id, parsed->id);
    EXPECT_EQ(built.version, parsed->version);
    EXPECT_EQ(built.description, parsed->description);
    ASSERT_EQ(built.rules.size(), parsed->rules.size());
    for (std::size_t i = 0; i < built.rules.size(); ++i) {
      const PolicyRule& a = built.rules[i];
      const PolicyRule& b = parsed->rules[i];
      SCOPED_TRACE(b.id);
      EXPECT_EQ(a.id, b.id);
      EXPECT_EQ(a.description, b.description);
      EXPECT_EQ(a.reason, b.reason);
      EXPECT_EQ(a.recommendation, b.recommendation);
      EXPECT_EQ(a.enabled, b.enabled);
      EXPECT_EQ(a.decision, b.decision);
      EXPECT_EQ(a.condition, b.condition);
    }
    EXPECT_EQ(built, *parsed);  // and nothing the comparisons above missed
  }
}

TEST(BuiltInPacks, OnlyAPacksExactFileTextIsRecognised) {
  for (const PackFacts& facts : kPacks) {
    const std::string text(pack_file_text(facts.pack));
    EXPECT_EQ(pack_with_file_text(text), facts.pack) << facts.word;
    EXPECT_EQ(pack_with_file_text(pack_text(facts.pack)), std::nullopt) << facts.word;
    EXPECT_EQ(pack_with_file_text(text + "\n"), std::nullopt) << facts.word;
    EXPECT_EQ(pack_with_file_text(text.substr(0, text.size() - 1)), std::nullopt) << facts.word;
  }
  EXPECT_EQ(pack_with_file_text(""), std::nullopt);
}

}  // namespace
}  // namespace ostrel::policy
