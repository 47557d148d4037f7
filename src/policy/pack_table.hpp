// The rule table the three built-in packs come from, and the renderer of their texts.
// The texts are rendered at build time by the ostrel_pack_texts program, which compiles
// this file in on its own; pack_policy builds each pack's value from the same table.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "policy/policy.hpp"

namespace ostrel::policy {

using Words = std::vector<std::string_view>;

// One `when.<key> = …` line: a single quoted word, or an array of words.
struct PackCondition {
  std::string_view key;
  Words values;
  bool is_list;
};

// A rule with its position (from 1) in each pack, 0 when the pack does not hold it.
// In strict and quiet the id takes the pack's prefix unless the row gives that pack's
// id itself.
struct PackRule {
  int default_position;
  int strict_position;
  int quiet_position;
  std::string_view id;
  std::string_view strict_id;
  std::string_view quiet_id;
  std::string_view decision;
  std::vector<PackCondition> conditions;
  std::string_view description;
  std::string_view reason;
};

struct PackHeader {
  std::string_view id;
  std::string_view description;
};

inline constexpr std::string_view kPackVersion = "2026.06.26";

// The pack's `[policy]` id and description.
PackHeader header_of(BuiltInPolicyPack pack);

// The pack's rows in the pack's order.
std::vector<const PackRule*> rules_of(BuiltInPolicyPack pack);

// The row's rule id in `pack`.
std::string id_in(const PackRule& rule, BuiltInPolicyPack pack);

// The pack's whole text, beginning with a line feed: what pack_text returns, made from
// the table.
std::string render_pack_text(BuiltInPolicyPack pack);

}  // namespace ostrel::policy
