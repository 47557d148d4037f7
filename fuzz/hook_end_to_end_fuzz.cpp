// The hook command's work for the three agents, from payload to decision to answer: the
// payload through the agent's adapter with the default pack, a fresh audit store and a
// provider whose answer the input chooses. The first byte chooses the agent (its value
// modulo 3: Claude Code, Codex, Qwen Code) and the answer (the value divided by 3,
// modulo 4: approved, denied, no response, unavailable); the rest is the payload.
// Whatever the payload: the answer is valid JSON of the agent's protocol (Codex may
// also answer nothing); a call the policy blocked is denied in the agent's form; an ask
// the provider denied or left unanswered is denied.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "commands/hook_input.hpp"
#include "decision/approval.hpp"
#include "decision/audit.hpp"
#include "fuzz_approval.hpp"
#include "fuzz_check.hpp"
#include "fuzz_scratch.hpp"
#include "policy/policy.hpp"

namespace {

using nlohmann::json;
using ostrel::approval::ApprovalRequest;
using ostrel::approval::ApprovalResponse;
using ostrel::event::PolicyDecision;

enum class Agent { ClaudeCode, Codex, Qwen };

class ChosenProvider final : public ostrel::approval::ApprovalProvider {
 public:
  explicit ChosenProvider(ApprovalResponse answer) : answer_(std::move(answer)) {}
  ApprovalResponse request_approval(const ApprovalRequest&) override {
    ++asked;
    return answer_;
  }
  int asked = 0;

 private:
  ApprovalResponse answer_;
};



// The hookSpecificOutput of a PreToolUse answer: three texts, the decision a known word.
// True when it denies.
bool checked_output(const json& output) {
  OSTREL_FUZZ_CHECK(output.is_object() && output.size() == 3);
  OSTREL_FUZZ_CHECK(output.value("hookEventName", "") == "PreToolUse");
  const auto reason = output.find("permissionDecisionReason");
  OSTREL_FUZZ_CHECK(reason != output.end() && reason->is_string());
  const std::string word = output.value("permissionDecision", "");
  OSTREL_FUZZ_CHECK(word == "allow" || word == "deny" || word == "ask");
  return word == "deny";
}

// Whether the answer denies the call, after checking it is the agent's protocol.
bool denies(Agent agent, const std::string& text) {
  if (agent == Agent::Codex && text.empty()) return false;
  // The agents read the answer with ordinary JSON readers, so one is used here.
  const json answer = json::parse(text, nullptr, false);
  OSTREL_FUZZ_CHECK(!answer.is_discarded() && answer.is_object());
  const auto output = answer.find("hookSpecificOutput");
  if (agent == Agent::Qwen) {
    const auto go_on = answer.find("continue");
    OSTREL_FUZZ_CHECK(go_on != answer.end() && go_on->is_boolean());
    OSTREL_FUZZ_CHECK(answer.size() == (output == answer.end() ? 1u : 2u));
    const bool deny = output != answer.end() && checked_output(*output);
    // Qwen Code stops on "continue": false; a deny must say so too.
    OSTREL_FUZZ_CHECK(deny == !go_on->get<bool>());
    return deny;
  }
  OSTREL_FUZZ_CHECK(answer.size() == (output == answer.end() ? 0u : 1u));
  return output != answer.end() && checked_output(*output);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Agent agent = static_cast<Agent>(data[0] % 3);
  ChosenProvider provider(ostrel::fuzz::chosen_answer(static_cast<std::uint8_t>(data[0] / 3)));
  const bool approves = data[0] / 3 % 4 == 0;
  const std::string_view payload(reinterpret_cast<const char*>(data) + 1, size - 1);

  static const ostrel::policy::Policy policy =
      ostrel::policy::pack_policy(ostrel::policy::BuiltInPolicyPack::LocalDefault);
  const ostrel::config::RuntimePaths& paths = ostrel::fuzz::scratch_paths();
  std::error_code ignored;
  std::filesystem::remove_all(paths.audit_db.parent_path(), ignored);
  std::filesystem::create_directories(paths.audit_db.parent_path(), ignored);
  auto store = ostrel::audit::AuditStore::open(paths.audit_db);
  OSTREL_FUZZ_CHECK(store.has_value());

  namespace commands = ostrel::commands;
  auto text =
      agent == Agent::ClaudeCode
          ? commands::handle_claude_code_hook_input_with_policy_and_approval(payload, *store,
                                                                              policy, provider,
                                                                              paths)
      : agent == Agent::Codex
          ? commands::handle_codex_hook_input_with_policy_and_approval(payload, *store, policy,
                                                                       provider, paths)
          : commands::handle_qwen_hook_input_with_policy_and_approval(payload, *store, policy,
                                                                      provider, paths);
  if (!text) {
    // Only a post-tool payload's outcome update may fail, and it says so.
    OSTREL_FUZZ_CHECK(!text.error().message.empty());
    return 0;
  }
  const bool deny = denies(agent, *text);
  OSTREL_FUZZ_CHECK(provider.asked <= 1);
  if (provider.asked == 1 && !approves) OSTREL_FUZZ_CHECK(deny);

  auto events = store->export_events();
  OSTREL_FUZZ_CHECK(events.has_value() && events->size() <= 1);
  if (events->empty()) return 0;
  const auto& decided = events->front().event.policy_decision;
  if (decided == PolicyDecision::Block) OSTREL_FUZZ_CHECK(deny);
  // Only an ask asks, and an ask that was not approved stands as a deny.
  if (provider.asked == 1) OSTREL_FUZZ_CHECK(decided == PolicyDecision::Ask);
  return 0;
}
