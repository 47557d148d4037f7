// The policy reader on arbitrary text: it never throws, a failure has a message, and a
// policy it accepts is valid and reads back unchanged from a plain rewrite of itself,
// so no layout of the file (dotted keys, inline tables, headers) loses a field.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <toml++/toml.h>

#include "fuzz_check.hpp"
#include "model/event.hpp"
#include "model/text.hpp"
#include "model/toml_readback.hpp"
#include "policy/condition_fields.hpp"
#include "policy/policy.hpp"

namespace {

using ostrel::policy::Policy;
using ostrel::policy::PolicyRule;
using ostrel::policy::RuleCondition;

using ostrel::policy::kListFields;
using ostrel::policy::ListField;

// What the reader promises of every policy it accepts.
void check_valid(const Policy& policy) {
  OSTREL_FUZZ_CHECK(!ostrel::text::is_blank(policy.id));
  OSTREL_FUZZ_CHECK(!ostrel::text::is_blank(policy.version));
  std::unordered_set<std::string> ids;
  for (const PolicyRule& rule : policy.rules) {
    OSTREL_FUZZ_CHECK(!ostrel::text::is_blank(rule.id));
    OSTREL_FUZZ_CHECK(ids.insert(rule.id).second);
    OSTREL_FUZZ_CHECK(!ostrel::text::is_blank(rule.description));
    OSTREL_FUZZ_CHECK(!ostrel::text::is_blank(rule.reason));
    bool selects = rule.condition.action || rule.condition.workspace_relation ||
                   !rule.condition.network_port_in.empty();
    for (const ListField& list : kListFields) {
      for (const std::string& value : rule.condition.*(list.member)) {
        OSTREL_FUZZ_CHECK(!ostrel::text::is_blank(value));
      }
      if (list.key != "path_not_globs" &&
          !(rule.condition.*(list.member)).empty())
        selects = true;
    }
    OSTREL_FUZZ_CHECK(selects);
  }
}

toml::array string_array(const std::vector<std::string>& values) {
  toml::array out;
  for (const std::string& value : values) out.push_back(value);
  return out;
}

// The policy in the plainest layout: "[policy]", then one "[[rules]]" per rule with an
// inline or sub-table "when", as the product writes TOML through toml++.
std::string rewrite(const Policy& policy) {
  toml::table metadata{{"id", policy.id}, {"version", policy.version}};
  if (policy.description) metadata.insert("description", *policy.description);
  toml::array rules;
  for (const PolicyRule& rule : policy.rules) {
    toml::table when;
    if (rule.condition.action)
      when.insert("action", std::string(ostrel::event::to_word(*rule.condition.action)));
    for (const ListField& list : kListFields) {
      if (!(rule.condition.*(list.member)).empty())
        when.insert(list.key, string_array(rule.condition.*(list.member)));
    }
    if (rule.condition.workspace_relation) {
      when.insert("workspace_relation",
                  std::string(ostrel::policy::to_word(*rule.condition.workspace_relation)));
    }
    if (!rule.condition.network_port_in.empty()) {
      toml::array ports;
      for (std::uint16_t port : rule.condition.network_port_in) ports.push_back(std::int64_t{port});
      when.insert("network_port_in", std::move(ports));
    }
    toml::table entry{{"id", rule.id},
                      {"description", rule.description},
                      {"decision", std::string(ostrel::event::to_word(rule.decision))},
                      {"reason", rule.reason},
                      {"enabled", rule.enabled}};
    if (rule.recommendation) entry.insert("recommendation", *rule.recommendation);
    entry.insert("when", std::move(when));
    rules.push_back(std::move(entry));
  }
  toml::table root{{"policy", std::move(metadata)}};
  if (!rules.empty()) root.insert("rules", std::move(rules));
  std::ostringstream out;
  out << toml::toml_formatter(root, ostrel::config::kTomlWriteFlags);
  return out.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    auto policy = ostrel::policy::load_policy_toml(text);
    if (!policy) {
      OSTREL_FUZZ_CHECK(!policy.error().message.empty());
      return 0;
    }
    check_valid(*policy);
    const std::string plain = rewrite(*policy);
    auto again = ostrel::policy::load_policy_toml(plain);
    OSTREL_FUZZ_CHECK(again);
    OSTREL_FUZZ_CHECK(*again == *policy);
  } catch (...) {
    OSTREL_FUZZ_CHECK(!"reading or rewriting the policy threw");
  }
  return 0;
}
