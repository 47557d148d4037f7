// The administrative actions that ostrel-admin performs or authorizes. Both programs
// hold this one list: `ostrel` launches an action by its word, `ostrel-admin` accepts
// exactly these words.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace ostrel::admin {

enum class AdministrativeAction {
  Activate,
  Stop,
  Disable,
  Uninstall,
  RelaxPolicy,
  RememberApproval
};

struct AdministrativeActionInfo {
  AdministrativeAction action;
  std::string_view word;         // the command-line word of ostrel-admin
  std::string_view description;  // quoted in authorization messages
};

inline constexpr std::array<AdministrativeActionInfo, 6> kAdministrativeActions{{
    {AdministrativeAction::Activate, "activate",
     "activate the Ostrel protection service and managed hooks"},
    {AdministrativeAction::Stop, "stop", "stop the Ostrel protection service"},
    {AdministrativeAction::Disable, "disable", "disable and stop Ostrel protection"},
    {AdministrativeAction::Uninstall, "uninstall",
     "remove Ostrel-owned protected installation entries"},
    {AdministrativeAction::RelaxPolicy, "relax-policy",
     "apply a policy that may weaken Ostrel protection"},
    {AdministrativeAction::RememberApproval, "remember-approval",
     "remember an Ostrel approval for this repository"},
}};

static_assert(
    [] {
      for (std::size_t i = 0; i < kAdministrativeActions.size(); ++i) {
        if (static_cast<std::size_t>(kAdministrativeActions[i].action) != i) return false;
      }
      return true;
    }(),
    "the table lists the actions in declaration order");

// The table row of `action`; the table holds every enumerator in declaration order.
constexpr const AdministrativeActionInfo& action_info(AdministrativeAction action) {
  return kAdministrativeActions[static_cast<std::size_t>(action)];
}

constexpr std::string_view to_word(AdministrativeAction action) { return action_info(action).word; }

constexpr std::string_view description(AdministrativeAction action) {
  return action_info(action).description;
}

// The action whose word is exactly `word` (case-sensitive), or nothing.
constexpr std::optional<AdministrativeAction> parse_administrative_action(std::string_view word) {
  for (const auto& info : kAdministrativeActions) {
    if (info.word == word) return info.action;
  }
  return std::nullopt;
}

}  // namespace ostrel::admin
