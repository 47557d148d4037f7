// The built-in packs: their words, their texts (rendered from the rule table at build
// time) and their values (built from the same table).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "policy/condition_fields.hpp"
#include "policy/pack_table.hpp"
#include "policy/policy.hpp"

namespace ostrel::policy {
namespace {

// The texts ostrel_pack_texts rendered from the rule table: kLocalDefaultPackText,
// kStrictPackText, kQuietPackText.
#include "policy/builtin_pack_texts.inc"

// A word of the table that does not parse is a defect of the program, like a pack text
// that does not load.
template <class T>
T word_or_abort(std::optional<T> parsed, std::string_view word) {
  if (!parsed) {
    std::fprintf(stderr, "built-in policy word should be valid: %.*s\n",
                 static_cast<int>(word.size()), word.data());
    std::abort();
  }
  return *parsed;
}

// One condition of the table into the rule's `when` record, as the reader would set it.
void add_condition(RuleCondition& when, const PackCondition& condition) {
  const std::string_view key = condition.key;
  if (key == "action") {
    when.action = word_or_abort(event::parse_action_type(condition.values.front()), key);
    return;
  }
  if (key == "workspace_relation") {
    when.workspace_relation =
        word_or_abort(parse_workspace_relation(condition.values.front()), key);
    return;
  }
  const auto* field =
      std::find_if(kListFields.begin(), kListFields.end(),
                   [&](const ListField& candidate) { return candidate.key == key; });
  if (field == kListFields.end() || !condition.is_list) {
    std::fprintf(stderr, "built-in policy condition should be known: %.*s\n",
                 static_cast<int>(key.size()), key.data());
    std::abort();
  }
  (when.*(field->member)).assign(condition.values.begin(), condition.values.end());
}

}  // namespace

std::string_view pack_word(BuiltInPolicyPack pack) {
  switch (pack) {
    case BuiltInPolicyPack::LocalDefault:
      return "default";
    case BuiltInPolicyPack::Strict:
      return "strict";
    case BuiltInPolicyPack::Quiet:
      return "quiet";
  }
  std::abort();
}

std::optional<BuiltInPolicyPack> pack_from_word(std::string_view word) {
  for (BuiltInPolicyPack pack : kBuiltInPolicyPacks) {
    if (pack_word(pack) == word) return pack;
  }
  return std::nullopt;
}

std::string_view pack_text(BuiltInPolicyPack pack) {
  switch (pack) {
    case BuiltInPolicyPack::LocalDefault:
      return kLocalDefaultPackText;
    case BuiltInPolicyPack::Strict:
      return kStrictPackText;
    case BuiltInPolicyPack::Quiet:
      return kQuietPackText;
  }
  std::abort();
}

std::string_view pack_file_text(BuiltInPolicyPack pack) {
  std::string_view text = pack_text(pack);
  text.remove_prefix(1);  // the leading line feed
  return text;
}

std::optional<BuiltInPolicyPack> pack_with_file_text(std::string_view bytes) {
  for (BuiltInPolicyPack pack : kBuiltInPolicyPacks) {
    if (pack_file_text(pack) == bytes) return pack;
  }
  return std::nullopt;
}

Policy pack_policy(BuiltInPolicyPack pack) {
  std::vector<const PackRule*> rules = rules_of(pack);
  const PackHeader header = header_of(pack);
  Policy policy;
  policy.id = std::string(header.id);
  policy.version = std::string(kPackVersion);
  policy.description = std::string(header.description);
  policy.rules.reserve(rules.size());
  for (const PackRule* row : rules) {
    PolicyRule& rule = policy.rules.emplace_back();
    rule.id = id_in(*row, pack);
    rule.description = std::string(row->description);
    rule.reason = std::string(row->reason);
    rule.decision = word_or_abort(event::parse_policy_decision(row->decision), row->decision);
    for (const PackCondition& condition : row->conditions) add_condition(rule.condition, condition);
  }
  return policy;
}

}  // namespace ostrel::policy
