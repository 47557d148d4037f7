/*
 * Turns policy text into a checked Policy in three passes: toml++ parses the text, the read_
 * functions copy the tree into records, and validate checks what the types can't express.
 * load_policy_toml runs them in that order and stops at the first fault. The table readers share
 * read_table, which owns the rules on unknown and missing keys and calls back for each known
 * entry, so a reader supplies its key lists and a mapping from key to field. Reading faults travel
 * up with an optional position and gain their prefix at the top; validation faults carry a message
 * alone.
 */
#include "policy/policy.hpp"

#include <algorithm>
#include <span>
#include <unordered_set>

#include <toml++/toml.h>

#include "model/strict_json.hpp"
#include "model/text.hpp"
#include "model/toml_error.hpp"
#include "policy/condition_fields.hpp"

namespace ostrel::policy {
namespace {

using config::SourceSpan;

constexpr std::string_view kParseErrorPrefix = "failed to parse policy TOML: ";

// One fault of the TOML reading steps, placed in the source when its position is known.
struct Fault {
  // Empty when toml++ gave no position, or when a required key is missing from the document root,
  // which has no place of its own to point at.
  std::optional<SourceSpan> span;
  std::string text;
};

using Step = tl::expected<void, Fault>;

std::optional<SourceSpan> span_of(const toml::source_region& region) {
  if (region.begin.line == 0) return std::nullopt;
  return SourceSpan{region.begin.line, region.begin.column, region.end.line, region.end.column};
}

tl::unexpected<Fault> fault_at(const toml::source_region& region, std::string text) {
  return tl::unexpected<Fault>(Fault{span_of(region), std::move(text)});
}

// Where an entry first appears: its key (a dotted key or a header names it first),
// else its value.
toml::source_position entry_position(const toml::key& key, const toml::node& value) {
  return key.source().begin.line != 0 ? key.source().begin : value.source().begin;
}

// toml++ keeps tables in sorted maps; faults are reported in document order, so the
// entries are walked by where they stand in the text.
std::vector<std::pair<const toml::key*, const toml::node*>> entries_in_document_order(
    const toml::table& table) {
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  entries.reserve(table.size());
  for (auto&& [key, value] : table) entries.emplace_back(&key, &value);
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const toml::source_position pa = entry_position(*a.first, *a.second);
    const toml::source_position pb = entry_position(*b.first, *b.second);
    // Positions unknown (line 0) sort last.
    if ((pa.line == 0) != (pb.line == 0)) return pb.line == 0;
    return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
  });
  return entries;
}

// "string \"x\"", "integer `5`", … : what a value of the wrong type was.
std::string describe(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: {
      // Quoted with escapes, so a line feed in the value cannot break the message's lines.
      std::string text = "string ";
      strict_json::append_string(text, node.as_string()->get());
      return text;
    }
    case toml::node_type::integer:
      return "integer `" + std::to_string(*node.value<std::int64_t>()) + "`";
    case toml::node_type::floating_point:
      return "floating point number";
    case toml::node_type::boolean:
      return *node.value<bool>() ? "boolean `true`" : "boolean `false`";
    case toml::node_type::date:
      return "date";
    case toml::node_type::time:
      return "time";
    case toml::node_type::date_time:
      return "date-time";
    case toml::node_type::array:
      return "array";
    case toml::node_type::table:
      return "table";
    case toml::node_type::none:
      break;
  }
  return "value";
}

tl::unexpected<Fault> wrong_type(const toml::node& node, std::string_view expected) {
  return fault_at(node.source(),
                  "invalid type: " + describe(node) + ", expected " + std::string(expected));
}

// Walks one table: unknown keys fail where they stand, `on_entry` reads each known
// entry in document order, and missing required keys fail afterwards, in `keys` order,
// at the table itself (`where`; nothing for the document root).
template <class OnEntry>
Step read_table(const toml::table& table, std::span<const std::string_view> keys,
                std::span<const std::string_view> required,
                const std::optional<toml::source_region>& where, OnEntry&& on_entry) {
  for (const auto& [key, value] : entries_in_document_order(table)) {
    if (std::find(keys.begin(), keys.end(), key->str()) == keys.end()) {
      return fault_at(key->source(), "unknown field `" + std::string(key->str()) + "`, expected " +
                                         strict_json::expected_list(keys));
    }
    if (Step step = on_entry(key->str(), *value); !step) return step;
  }
  // Reached only when each present entry was read without fault, so a wrong value is reported
  // ahead of a missing key. Presence is all that is tested: an empty string passes here and is
  // left to validate.
  for (std::string_view name : required) {
    if (!table.contains(name)) {
      std::string text = "missing field `" + std::string(name) + "`";
      if (!where) return tl::unexpected<Fault>(Fault{std::nullopt, std::move(text)});
      return fault_at(*where, std::move(text));
    }
  }
  return {};
}

const toml::table* as_table(const toml::node& node) { return node.as_table(); }

tl::expected<std::string, Fault> read_string(const toml::node& node) {
  if (const auto* value = node.as_string()) return value->get();
  return wrong_type(node, "a string");
}

tl::expected<std::vector<std::string>, Fault> read_string_list(const toml::node& node) {
  const auto* array = node.as_array();
  // A lone string is refused, not taken as a list of one. An empty array is accepted and gives an
  // empty list, which counts as no condition.
  if (array == nullptr) return wrong_type(node, "an array of strings");
  std::vector<std::string> values;
  values.reserve(array->size());
  for (const toml::node& entry : *array) {
    const auto* value = entry.as_string();
    if (value == nullptr) return wrong_type(entry, "a string");
    values.push_back(value->get());
  }
  return values;
}

tl::expected<std::vector<std::uint16_t>, Fault> read_port_list(const toml::node& node) {
  const auto* array = node.as_array();
  if (array == nullptr) return wrong_type(node, "an array of integers");
  std::vector<std::uint16_t> ports;
  ports.reserve(array->size());
  for (const toml::node& entry : *array) {
    const auto* value = entry.as_integer();
    if (value == nullptr) return wrong_type(entry, "an integer");
    // Range-checked on the 64-bit value, before any narrowing.
    const std::int64_t port = value->get();
    // Both ends are allowed. Narrowing first would let 65616 through as port 80, since 65616 -
    // 65536 = 80.
    if (port < 0 || port > 65535) {
      return fault_at(entry.source(), "invalid value: integer `" + std::to_string(port) +
                                          "`, expected an integer from 0 to 65535");
    }
    ports.push_back(static_cast<std::uint16_t>(port));
  }
  return ports;
}

// An enumeration word: a string holding exactly one of `words`.
template <class T, class Parse>
tl::expected<T, Fault> read_word(const toml::node& node, std::span<const std::string_view> words,
                                 Parse parse) {
  // `parse` alone decides what is accepted; `words` only fills the error message. The two must
  // agree, or the message would offer a word that is then refused.
  const auto* value = node.as_string();
  if (value == nullptr) return wrong_type(node, "a string");
  if (std::optional<T> parsed = parse(value->get())) return *parsed;
  return fault_at(node.source(),
                  "unknown variant `" + value->get() + "`, expected " +
                      strict_json::expected_list(words));
}

constexpr std::array<std::string_view, 8> kActionWords = {
    "shell.command",   "file.read",     "file.write", "mcp.tool_call",
    "network.request", "config.change", "session",    "health"};
constexpr std::array<std::string_view, 4> kDecisionWords = {"allow", "log", "ask", "block"};
// The order is that of WorkspaceRelation's enumerators: to_word uses the enumerator as an index
// here and parse_workspace_relation casts the index back. Reordering one without the other would
// silently swap meanings.
constexpr std::array<std::string_view, 4> kRelationWords = {"inside_workspace", "outside_workspace",
                                                            "ostrel_protected_path", "unknown"};


// No key is required at this stage, so an empty `when = {}` gets through and is turned down later
// by has_condition. A failed read may leave `when` partly filled; load_policy_toml then discards
// it with the rest of the policy.
Step read_condition(const toml::node& node, RuleCondition& when) {
  const toml::table* table = as_table(node);
  if (table == nullptr) return wrong_type(node, "a table");
  return read_table(
      *table, kRuleConditionKeys, {}, node.source(),
      [&](std::string_view key, const toml::node& value) -> Step {
        if (key == "action") {
          auto action = read_word<event::ActionType>(value, kActionWords, event::parse_action_type);
          if (!action) return tl::unexpected(action.error());
          when.action = *action;
        } else if (key == "workspace_relation") {
          auto relation =
              read_word<WorkspaceRelation>(value, kRelationWords, parse_workspace_relation);
          if (!relation) return tl::unexpected(relation.error());
          when.workspace_relation = *relation;
        } else if (key == "network_port_in") {
          auto ports = read_port_list(value);
          if (!ports) return tl::unexpected(ports.error());
          when.network_port_in = std::move(*ports);
        } else {
          // read_table lets through only names in kRuleConditionKeys, so the search has to succeed
          // and `field` is used unchecked. A key added there needs either its own branch above or
          // a row in kListFields; otherwise this would dereference the end iterator.
          auto field = std::find_if(kListFields.begin(), kListFields.end(),
                                    [&](const ListField& f) { return f.key == key; });
          auto values = read_string_list(value);
          if (!values) return tl::unexpected(values.error());
          when.*(field->member) = std::move(*values);
        }
        return {};
      });
}

constexpr std::array<std::string_view, 7> kRuleKeys = {
    "id", "description", "decision", "reason", "enabled", "recommendation", "when"};
// `enabled` and `recommendation` are optional: left out, they keep PolicyRule's defaults of true
// and no value.
constexpr std::array<std::string_view, 5> kRequiredRuleKeys = {"id", "description", "decision",
                                                               "reason", "when"};

// Fills `rule` in place, in the order the keys stand in the text. Because `decision` is a required
// key, success means it was set from the file and is not PolicyRule's default of Log.
Step read_rule(const toml::node& node, PolicyRule& rule) {
  const toml::table* table = as_table(node);
  if (table == nullptr) return wrong_type(node, "a table");
  return read_table(*table, kRuleKeys, kRequiredRuleKeys, node.source(),
                    [&](std::string_view key, const toml::node& value) -> Step {
                      if (key == "decision") {
                        auto decision = read_word<event::PolicyDecision>(
                            value, kDecisionWords, event::parse_policy_decision);
                        if (!decision) return tl::unexpected(decision.error());
                        rule.decision = *decision;
                      } else if (key == "enabled") {
                        const auto* flag = value.as_boolean();
                        // Only a TOML boolean will do; the string "false" is a type fault, not a
                        // switched-off rule.
                        if (flag == nullptr) return wrong_type(value, "a boolean");
                        rule.enabled = flag->get();
                      } else if (key == "when") {
                        return read_condition(value, rule.condition);
                      } else {
                        auto text = read_string(value);
                        if (!text) return tl::unexpected(text.error());
                        // The last branch is `recommendation`, the one key of kRuleKeys not named
                        // before it. A new text key needs its own test, or it would overwrite the
                        // recommendation.
                        if (key == "id")
                          rule.id = std::move(*text);
                        else if (key == "description")
                          rule.description = std::move(*text);
                        else if (key == "reason")
                          rule.reason = std::move(*text);
                        else
                          rule.recommendation = std::move(*text);
                      }
                      return {};
                    });
}

constexpr std::array<std::string_view, 3> kMetadataKeys = {"id", "version", "description"};
constexpr std::array<std::string_view, 2> kRequiredMetadataKeys = {"id", "version"};
constexpr std::array<std::string_view, 2> kTopKeys = {"policy", "rules"};
// `rules` may be left out, so a policy with metadata and no rules loads; validate does not ask for
// one either.
constexpr std::array<std::string_view, 1> kRequiredTopKeys = {"policy"};

// Whether `id` and `version` are present is settled here, whether they are blank in validate, so
// an empty version fails with a different message than a missing one.
Step read_metadata(const toml::node& node, Policy& policy) {
  const toml::table* table = as_table(node);
  if (table == nullptr) return wrong_type(node, "a table");
  return read_table(*table, kMetadataKeys, kRequiredMetadataKeys, node.source(),
                    [&](std::string_view key, const toml::node& value) -> Step {
                      auto text = read_string(value);
                      if (!text) return tl::unexpected(text.error());
                      if (key == "id")
                        policy.id = std::move(*text);
                      else if (key == "version")
                        policy.version = std::move(*text);
                      else
                        policy.description = std::move(*text);
                      return {};
                    });
}

Step read_rules(const toml::node& node, std::vector<PolicyRule>& rules) {
  const auto* array = node.as_array();
  if (array == nullptr) return wrong_type(node, "an array of tables");
  rules.reserve(array->size());
  for (const toml::node& entry : *array) {
    PolicyRule& rule = rules.emplace_back();
    if (Step step = read_rule(entry, rule); !step) return step;
  }
  return {};
}

Step read_document(const toml::table& root, Policy& policy) {
  // The two sections may come in either order; the one standing first in the text is read first
  // and so reports its faults first.
  return read_table(root, kTopKeys, kRequiredTopKeys, std::nullopt,
                    [&](std::string_view key, const toml::node& value) -> Step {
                      return key == "policy" ? read_metadata(value, policy)
                                             : read_rules(value, policy.rules);
                    });
}

bool has_condition(const RuleCondition& when) {
  // These three are tested by hand because they are not string lists and have no row in
  // kListFields.
  if (when.action || when.workspace_relation || !when.network_port_in.empty()) return true;
  // path_not_globs only narrows another condition; alone it selects nothing.
  return std::any_of(kListFields.begin(), kListFields.end(), [&](const ListField& field) {
    return field.key != "path_not_globs" && !(when.*(field.member)).empty();
  });
}

// Runs after the shape is known to be right, so it deals only with values. A rule's id is checked
// before anything else about the rule because later messages quote it to say which rule is at
// fault. Disabled rules get no exemption.
tl::expected<void, PolicyError> validate(const Policy& policy) {
  if (text::is_blank(policy.id)) return fail<PolicyError>("policy id is required");
  if (text::is_blank(policy.version)) return fail<PolicyError>("policy version is required");
  // Holds views of the ids inside `policy`, which does not change while this runs. Ids are
  // compared exactly, so "a" and "A" are two different rules.
  std::unordered_set<std::string_view> seen_ids;
  for (const PolicyRule& rule : policy.rules) {
    if (text::is_blank(rule.id)) return fail<PolicyError>("rule id is required");
    if (!seen_ids.insert(rule.id).second) {
      return fail<PolicyError>("duplicate rule id `" + rule.id + "`");
    }
    if (text::is_blank(rule.description)) {
      return fail<PolicyError>("rule `" + rule.id + "` description is required");
    }
    if (text::is_blank(rule.reason)) {
      return fail<PolicyError>("rule `" + rule.id + "` reason is required");
    }
    for (const ListField& field : kListFields) {
      const std::vector<std::string>& values = rule.condition.*(field.member);
      for (std::size_t i = 0; i < values.size(); ++i) {
        if (text::is_blank(values[i])) {
          return fail<PolicyError>("rule `" + rule.id + "` when." + std::string(field.key) + "[" +
                                   std::to_string(i) + "] contains a blank value");
        }
      }
    }
    if (!has_condition(rule.condition)) {
      return fail<PolicyError>("rule `" + rule.id + "` at least one when.* condition is required");
    }
  }
  return {};
}

}  // namespace

std::string_view to_word(WorkspaceRelation value) {
  return kRelationWords[static_cast<std::size_t>(value)];
}

std::optional<WorkspaceRelation> parse_workspace_relation(std::string_view word) {
  // Exact and case-sensitive: "Unknown" gives nothing, while "unknown" gives
  // WorkspaceRelation::Unknown, so a caller can tell a bad word from the real fourth value.
  for (std::size_t i = 0; i < kRelationWords.size(); ++i) {
    if (kRelationWords[i] == word) return static_cast<WorkspaceRelation>(i);
  }
  return std::nullopt;
}

tl::expected<Policy, PolicyError> load_policy_toml(std::string_view text) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& error) {
    return fail<PolicyError>(
        std::string(kParseErrorPrefix) +
        config::toml_error_text(text, span_of(error.source()), error.description()));
  }
  Policy policy;
  if (Step step = read_document(root, policy); !step) {
    return fail<PolicyError>(std::string(kParseErrorPrefix) +
                             config::toml_error_text(text, step.error().span, step.error().text));
  }
  // Runs last because it assumes the required fields are filled. `policy` is handed out only past
  // this point, so a caller never gets a partly read or unchecked one.
  if (auto valid = validate(policy); !valid) return tl::unexpected(valid.error());
  return policy;
}

}  // namespace ostrel::policy
