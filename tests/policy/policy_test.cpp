/*
 * Checks load_policy_toml through the policy it returns or the exact error message, and the words
 * that stand for WorkspaceRelation values. Most texts are put together from kHeader, rule() and
 * kAction, so that a case spells out little beyond the part it tests. The faults fall into two
 * groups: ValidationMessage holds those in values of well-formed text, whose message stands bare,
 * and ShapeFault those in keys, types and words, whose message carries a parse prefix that
 * fault_of strips along with the position. Later tests pin positions, the order in which faults
 * are reported, and syntax faults.
 */
#include "policy/policy.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ostrel::policy {
namespace {

using event::ActionType;
using event::PolicyDecision;

const std::string kHeader = "[policy]\nid = \"p\"\nversion = \"1\"\n";

// The load error's message, or "loaded" when the text loads.
std::string error_of(const std::string& text) {
  // Success becomes a plain word, so one table of expected strings can hold both texts that load
  // and texts that fail.
  auto policy = load_policy_toml(text);
  return policy ? "loaded" : policy.error().message;
}

// The last line of the load error: the fault itself, without its position.
std::string fault_of(const std::string& text) {
  std::string message = error_of(text);
  const std::string prefix = "failed to parse policy TOML: ";
  if (message.rfind(prefix, 0) == 0) message.erase(0, prefix.size());
  // Without a line break rfind gives npos, and npos + 1 wraps to 0, so a one-line message comes
  // back whole. That is why the prefix has to be removed beforehand.
  return message.substr(message.rfind('\n') + 1);
}

// One rule with the given extra lines after its required keys.
std::string rule(const std::string& id, const std::string& body) {
  // The id goes into the quoted TOML string unescaped. The body comes last, so its keys land in
  // this rule's table, and it must bring its own "when", which is required. The text opens with a
  // blank line and five fixed lines, which puts the body on the seventh line of what is added.
  return "\n[[rules]]\nid = \"" + id +
         "\"\ndescription = \"d\"\ndecision = \"ask\"\nreason = \"r\"\n" + body;
}

TEST(LoadPolicyToml, ReadsEveryFieldExactlyAsWritten) {
  // The three rules write their condition in the three forms TOML offers: dotted keys, a
  // [rules.when] table and an inline table. All must end up in the same condition fields.
  const std::string text =
      "[policy]\nid = \" p \"\nversion = \"2026\"\n" +
      rule(" a",
           "enabled = false\nrecommendation = \"  \"\n"
           "when.action = \"file.read\"\n"
           "when.tool_names = [\" Bash \", \"Bash\"]\n"
           "when.workspace_relation = \"ostrel_protected_path\"\n"
           "when.network_port_in = [0, 443, 65535]\n"
           "when.path_not_globs = [\"/tmp/**\"]\n") +
      rule("b", "[rules.when]\nintegrations = [\"codex\"]\n") +
      rule("c", "when = { mcp_tools = [\"write\"], network_host_suffix = [\"example.org\"] }\n");
  auto policy = load_policy_toml(text);
  ASSERT_TRUE(policy) << policy.error().message;
  EXPECT_EQ(policy->id, " p ");
  EXPECT_EQ(policy->version, "2026");
  EXPECT_EQ(policy->description, std::nullopt);
  // Stops the test here on a wrong count, since the checks below index rules 0 to 2.
  ASSERT_EQ(policy->rules.size(), 3u);

  const PolicyRule& a = policy->rules[0];
  EXPECT_EQ(a.id, " a");
  EXPECT_EQ(a.decision, PolicyDecision::Ask);
  EXPECT_FALSE(a.enabled);
  // A blank recommendation is kept as written, unlike a blank rule description or reason, which is
  // a fault.
  EXPECT_EQ(a.recommendation, "  ");
  EXPECT_EQ(a.condition.action, ActionType::FileRead);
  // The two names differ only by spaces, so trimming or merging entries would show up here.
  EXPECT_EQ(a.condition.tool_names, (std::vector<std::string>{" Bash ", "Bash"}));
  EXPECT_EQ(a.condition.workspace_relation, WorkspaceRelation::OstrelProtectedPath);
  // 0 and 65535 are the two ends of the accepted range, and both must load.
  EXPECT_EQ(a.condition.network_port_in, (std::vector<std::uint16_t>{0, 443, 65535}));
  EXPECT_EQ(a.condition.path_not_globs, std::vector<std::string>{"/tmp/**"});

  EXPECT_EQ(policy->rules[1].id, "b");
  // The key is left out of this rule: a rule is enabled unless it says otherwise.
  EXPECT_TRUE(policy->rules[1].enabled);
  EXPECT_EQ(policy->rules[1].recommendation, std::nullopt);
  EXPECT_EQ(policy->rules[1].condition.integrations, std::vector<std::string>{"codex"});
  EXPECT_EQ(policy->rules[2].condition.mcp_tools, std::vector<std::string>{"write"});
  EXPECT_EQ(policy->rules[2].condition.network_host_suffix,
            std::vector<std::string>{"example.org"});
}

TEST(LoadPolicyToml, PolicyTableAloneLoadsWithNoRules) {
  auto policy = load_policy_toml(kHeader + "description = \"\"\n");
  ASSERT_TRUE(policy) << policy.error().message;
  // A description written as empty stays an empty string, distinct from the nullopt given when the
  // key is absent.
  EXPECT_EQ(policy->description, "");
  EXPECT_TRUE(policy->rules.empty());
}

struct MessageCase {
  // Becomes the last part of the generated test's name, so it must be unique in its suite and use
  // only letters, digits and underscores.
  const char* name;
  std::string text;
  std::string message;
};

class ValidationMessage : public ::testing::TestWithParam<MessageCase> {};

// The whole message is compared, so a parse prefix or a second fault added to it would fail the
// test.
TEST_P(ValidationMessage, IsExactlyTheFirstFault) {
  EXPECT_EQ(error_of(GetParam().text), GetParam().message);
}

// The smallest body that meets the need for a condition. Cases about other faults use it so that
// the missing condition is not what gets reported.
const std::string kAction = "when.action = \"shell.command\"\n";

// Several cases hold two faults to fix the order of the checks: a blank id is reported before a
// duplicate, and a duplicate before a blank description. List names are checked in a set order, so
// tool_names[1] is reported although the blank mcp_tools[0] stands earlier in the text. Positions
// count from 0. Blank covers tabs and the wide space U+3000 as well as an empty string. Exclusions
// and empty arrays do not count as conditions.
INSTANTIATE_TEST_SUITE_P(
    LoadPolicyToml, ValidationMessage,
    ::testing::Values(
        MessageCase{"blank_policy_id", "[policy]\nid = \"  \"\nversion = \"1\"\n",
                    "policy id is required"},
        MessageCase{"blank_version", "[policy]\nid = \"p\"\nversion = \"\"\n",
                    "policy version is required"},
        MessageCase{"blank_rule_id_before_duplicate",
                    kHeader + rule(" ", kAction) + rule(" ", kAction), "rule id is required"},
        MessageCase{"duplicate_even_when_disabled",
                    kHeader + rule("a", kAction) + rule("a", kAction + "enabled = false\n"),
                    "duplicate rule id `a`"},
        MessageCase{"duplicate_before_blank_description",
                    kHeader + rule("a", kAction) +
                        "\n[[rules]]\nid = \"a\"\ndescription = \"\"\ndecision = \"ask\"\n"
                        "reason = \"r\"\n" +
                        kAction,
                    "duplicate rule id `a`"},
        MessageCase{"blank_description",
                    kHeader +
                        "[[rules]]\nid = \"a\"\ndescription = \"\\t\"\ndecision = \"ask\"\n"
                        "reason = \"r\"\n" +
                        kAction,
                    "rule `a` description is required"},
        MessageCase{"blank_reason_with_unicode_space",
                    kHeader +
                        "[[rules]]\nid = \"a\"\ndescription = \"d\"\ndecision = \"ask\"\n"
                        "reason = \"\\u3000\"\n" +
                        kAction,
                    "rule `a` reason is required"},
        MessageCase{"blank_glob_position",
                    kHeader + rule("a", kAction + "when.path_globs = [\"*.env\", \" \"]\n"),
                    "rule `a` when.path_globs[1] contains a blank value"},
        MessageCase{
            "tool_names_checked_before_mcp_tools_whatever_the_file_order",
            kHeader + rule("a", "when.mcp_tools = [\"\"]\nwhen.tool_names = [\"x\", \"\"]\n"),
            "rule `a` when.tool_names[1] contains a blank value"},
        MessageCase{"path_not_globs_alone_is_no_condition",
                    kHeader + rule("a", "when.path_not_globs = [\"/tmp/**\"]\n"),
                    "rule `a` at least one when.* condition is required"},
        MessageCase{"empty_when_and_empty_arrays_are_no_condition",
                    kHeader + rule("a", "when = { network_port_in = [], tool_names = [] }\n"),
                    "rule `a` at least one when.* condition is required"},
        MessageCase{"ids_differing_by_space_or_case_both_load",
                    kHeader + rule("a", kAction) + rule(" a", kAction) + rule("A", kAction),
                    "loaded"},
        MessageCase{"path_not_globs_with_action_loads",
                    kHeader + rule("a", kAction + "when.path_not_globs = [\"/tmp/**\"]\n"),
                    "loaded"},
        MessageCase{"a_port_alone_is_a_condition",
                    kHeader + rule("a", "when.network_port_in = [22]\n"), "loaded"}),
    [](const auto& info) { return std::string(info.param.name); });

// Shape faults: the reader's last line names the fault. The position is checked
// separately below.
struct ShapeCase {
  const char* name;
  std::string text;
  std::string last_line;
};

class ShapeFault : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(ShapeFault, NamesTheFault) {
  const std::string message = error_of(GetParam().text);
  // fault_of returns a message without the prefix unchanged, so this check is what tells a shape
  // fault from a validation fault.
  ASSERT_EQ(message.rfind("failed to parse policy TOML: ", 0), 0u) << message;
  EXPECT_EQ(fault_of(GetParam().text), GetParam().last_line) << message;
}

// Shape is checked before values: a missing version is reported although the id is blank. The port
// 4294967739 is 2^32 + 443, so cutting it to 32 bits before the range check would turn it into the
// valid port 443. In the escaped string, a raw line break would split the message and leave
// fault_of with only its tail. Keys meant for the top level stand ahead of kHeader, because after
// it they would belong to [policy].
INSTANTIATE_TEST_SUITE_P(
    LoadPolicyToml, ShapeFault,
    ::testing::Values(
        ShapeCase{"empty_text", "", "missing field `policy`"},
        ShapeCase{"missing_version_before_blank_id", "[policy]\nid = \"  \"\n",
                  "missing field `version`"},
        ShapeCase{"missing_when", kHeader + rule("a", ""), "missing field `when`"},
        ShapeCase{"unknown_policy_key", kHeader + "name = \"x\"\n",
                  "unknown field `name`, expected one of `id`, `version`, `description`"},
        ShapeCase{"unknown_top_key", "extra = 1\n" + kHeader,
                  "unknown field `extra`, expected `policy` or `rules`"},
        ShapeCase{"singular_condition_key", kHeader + rule("a", "when.tool_name = [\"Bash\"]\n"),
                  "unknown field `tool_name`, expected one of `action`, `tool_names`, "
                  "`path_globs`, `path_not_globs`, `target_hosts`, `command_contains`, "
                  "`command_contains_all`, `command_tokens`, `risk_tags`, `integrations`, "
                  "`workspace_relation`, `mcp_servers`, `mcp_tools`, `network_host_in`, "
                  "`network_host_suffix`, `network_port_in`"},
        ShapeCase{"capital_decision",
                  kHeader + "[[rules]]\nid = \"a\"\ndescription = \"d\"\ndecision = \"Block\"\n",
                  "unknown variant `Block`, expected one of `allow`, `log`, `ask`, `block`"},
        ShapeCase{"short_action", kHeader + rule("a", "when.action = \"shell\"\n"),
                  "unknown variant `shell`, expected one of `shell.command`, `file.read`, "
                  "`file.write`, `mcp.tool_call`, `network.request`, `config.change`, "
                  "`session`, `health`"},
        ShapeCase{"short_relation", kHeader + rule("a", "when.workspace_relation = \"outside\"\n"),
                  "unknown variant `outside`, expected one of `inside_workspace`, "
                  "`outside_workspace`, `ostrel_protected_path`, `unknown`"},
        ShapeCase{"port_above_range", kHeader + rule("a", "when.network_port_in = [443, 65536]\n"),
                  "invalid value: integer `65536`, expected an integer from 0 to 65535"},
        ShapeCase{"negative_port", kHeader + rule("a", "when.network_port_in = [-1]\n"),
                  "invalid value: integer `-1`, expected an integer from 0 to 65535"},
        ShapeCase{"port_past_32_bits", kHeader + rule("a", "when.network_port_in = [4294967739]\n"),
                  "invalid value: integer `4294967739`, expected an integer from 0 to 65535"},
        ShapeCase{"enabled_as_string", kHeader + rule("a", kAction + "enabled = \"yes\"\n"),
                  "invalid type: string \"yes\", expected a boolean"},
        ShapeCase{"string_shown_escaped", kHeader + rule("a", kAction + "enabled = \"on\\noff\"\n"),
                  "invalid type: string \"on\\noff\", expected a boolean"},
        ShapeCase{"list_as_string", kHeader + rule("a", "when.tool_names = \"Bash\"\n"),
                  "invalid type: string \"Bash\", expected an array of strings"},
        ShapeCase{"list_entry_not_string", kHeader + rule("a", "when.tool_names = [\"a\", 3]\n"),
                  "invalid type: integer `3`, expected a string"},
        ShapeCase{"policy_not_table", "policy = \"x\"\n",
                  "invalid type: string \"x\", expected a table"},
        ShapeCase{"rules_not_tables", "rules = [1]\n" + kHeader,
                  "invalid type: integer `1`, expected a table"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LoadPolicyToml, ShapeFaultPointsAtTheOffendingText) {
  const std::string text = kHeader + rule("a", "when.tool_name = [\"Bash\"]\n");
  EXPECT_EQ(error_of(text),
            "failed to parse policy TOML: TOML parse error at line 10, column 6\n"
            "   |\n"
            "10 | when.tool_name = [\"Bash\"]\n"
            "   |      ^^^^^^^^^\n"
            "unknown field `tool_name`, expected one of `action`, `tool_names`, `path_globs`, "
            "`path_not_globs`, `target_hosts`, `command_contains`, `command_contains_all`, "
            "`command_tokens`, `risk_tags`, `integrations`, `workspace_relation`, "
            "`mcp_servers`, `mcp_tools`, `network_host_in`, `network_host_suffix`, "
            "`network_port_in`");
}

TEST(LoadPolicyToml, MissingKeyPointsAtItsTableAndSyntaxFaultsAtTheirPlace) {
  EXPECT_EQ(error_of("\n[policy]\nid = \"p\"\n"),
            "failed to parse policy TOML: TOML parse error at line 2, column 1\n"
            "  |\n"
            "2 | [policy]\n"
            "  | ^^^^^^^^\n"
            "missing field `version`");
  // Repeats a key of the still open [policy] table, which TOML forbids. The comparison ends before
  // the column number, so only the line is fixed.
  const std::string syntax = error_of(kHeader + "id = \"again\"\n");
  EXPECT_EQ(syntax.rfind("failed to parse policy TOML: TOML parse error at line 4, column ", 0), 0u)
      << syntax;
  EXPECT_NE(syntax.find("\n4 | id = \"again\"\n"), std::string::npos) << syntax;
}

TEST(LoadPolicyToml, ReportsTheFirstFaultInDocumentOrder) {
  // toml++ sorts keys; the fault that stands first in the text must still win.
  EXPECT_EQ(fault_of(kHeader + rule("a", "zeta = 1\nalpha = 2\n" + kAction)),
            "unknown field `zeta`, expected one of `id`, `description`, `decision`, `reason`, "
            "`enabled`, `recommendation`, `when`");
  // A rule table standing before [policy] is read first.
  const std::string rules_first = "[[rules]]\nid = 5\n\n[policy]\nid = 7\n";
  const std::string message = error_of(rules_first);
  EXPECT_NE(message.find("line 2, column 6"), std::string::npos) << message;
  EXPECT_EQ(fault_of(rules_first), "invalid type: integer `5`, expected a string");
  // Faults inside a table come before that table's missing keys.
  const std::string missing_after = kHeader + "[[rules]]\nid = \"a\"\nwhen.action = \"nope\"\n";
  // The rule also lacks its description, decision and reason, yet the bad action is reported. Only
  // the start is compared because the list of accepted words follows.
  EXPECT_EQ(fault_of(missing_after).rfind("unknown variant `nope`", 0), 0u)
      << error_of(missing_after);
}

// The installed toml++ stops (assertion or undefined behaviour) on these unless the
// build corrects its headers; each must be an ordinary syntax fault at its place.
TEST(LoadPolicyToml, TextsTheTomlLibraryMishandledAreSyntaxFaults) {
  struct Case {
    std::string text;
    std::string position;
  };
  // Columns count from 1 and name the place where reading fails: in "a = [1,}" the brace is the
  // eighth character. For a date followed by a space and a digit, it is the digit that is named,
  // not the terminator after it. In the padded case it is the first underscore, right after
  // "s=19".
  const Case cases[] = {
      {"\xC3\xA9", "line 1, column 1"},            // non-ASCII where white space may stand
      {"\xEF\xB7\xBB", "line 1, column 1"},        // U+FDFB, same fault
      {"a = 1\xC2\xA1\n", "line 1, column 6"},      // same fault after a value
      {"[%x]\nid = 1\n", "line 1, column 2"},      // a header's key on a non-key character
      {"a = [1,}\n", "line 1, column 8"},          // an array's value on a terminator
      {"a = { b = [1,} }\n", "line 1, column 14"},  // same, inside an inline table
      {"a = [1979-05-27 0]\n", "line 1, column 17"},  // a date, a space, a digit, a terminator
      {"a = 1979-05-27 0 \n", "line 1, column 16"},  // same at the top level
      {"a = 1979-05-27T)7:32:00\n", "line 1, column 16"},  // a time not starting on a digit
      // A date padded to the reader's history, a space and a digit: the scan on after
      // the space stepped back further than the history holds.
      {"s=19" + std::string(115, '_') + "79-05-27 0.", "line 1, column 5"},
  };
  for (const Case& c : cases) {
    const std::string message = error_of(c.text);
    // Only the start of the message is compared, which leaves the library's own wording of the
    // fault open.
    EXPECT_EQ(message.rfind("failed to parse policy TOML: TOML parse error at " + c.position, 0),
              0u)
        << message;
  }
}

TEST(WorkspaceRelationWords, RoundTripAndRejectOtherForms) {
  for (auto relation : {WorkspaceRelation::InsideWorkspace, WorkspaceRelation::OutsideWorkspace,
                        WorkspaceRelation::OstrelProtectedPath, WorkspaceRelation::Unknown}) {
    // Passes whenever the two functions agree with each other, even on a wrong spelling, so the
    // check after the loop pins one word literally.
    EXPECT_EQ(parse_workspace_relation(to_word(relation)), relation);
  }
  EXPECT_EQ(to_word(WorkspaceRelation::OstrelProtectedPath), "ostrel_protected_path");
  // Words are matched whole and by case: neither a capital letter nor a word without its "ostrel_"
  // part is accepted.
  EXPECT_EQ(parse_workspace_relation("Unknown"), std::nullopt);
  EXPECT_EQ(parse_workspace_relation("protected_path"), std::nullopt);
}

}  // namespace
}  // namespace ostrel::policy
