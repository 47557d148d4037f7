// The Codex hook payload readers, tool mapping and apply_patch path extraction on
// arbitrary input. The input is read as a payload, and also taken whole as the command
// of an apply_patch call.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hook_fuzz.hpp"
#include "integrations/codex.hpp"
#include "integrations/hook_protocol.hpp"
#include "policy/policy.hpp"

namespace {

namespace codex = ostrel::codex;

constexpr std::string_view kMalformed = "malformed Codex hook input: ";

// The lines split at "\n" with one "\r" dropped from each, no empty last line; every
// path found is trimmed and non-empty, and every path the patch names is a candidate.
void check_patch(std::string_view command) {
  const std::vector<std::string_view> lines = codex::patch_lines(command);
  std::size_t feeds = 0;
  for (char c : command) feeds += c == '\n';
  const bool open_last = !command.empty() && command.back() != '\n';
  OSTREL_FUZZ_CHECK(lines.size() == feeds + (open_last ? 1 : 0));
  std::size_t patched = 0;
  for (std::string_view line : lines) {
    OSTREL_FUZZ_CHECK(line.find('\n') == std::string_view::npos);
    OSTREL_FUZZ_CHECK(line.data() >= command.data() &&
                      line.data() + line.size() <= command.data() + command.size());
    if (auto path = codex::patched_path_from_line(line)) {
      OSTREL_FUZZ_CHECK(!path->empty() && ostrel::text::trim(*path) == *path);
      ++patched;
    }
  }
  const std::vector<std::string> candidates = codex::patch_candidate_paths(command);
  OSTREL_FUZZ_CHECK(candidates.size() >= patched);
  for (const std::string& path : candidates) OSTREL_FUZZ_CHECK(!path.empty());
}

template <class Parsed>
void check_hook(std::string_view payload, const Parsed& hook, bool post_tool) {
  if (!hook) {
    ostrel::fuzz::check_reader_error(
        hook.error().message, payload, kMalformed,
        {"unsupported Codex hook event `",
         post_tool ? "missing required Codex tool_use_id for post-action hook"
                   : "missing required Codex tool_use_id for pre-action hook"});
    return;
  }
  ostrel::fuzz::check_read_hook(*hook, codex::hook_event_name(payload));
  OSTREL_FUZZ_CHECK(!ostrel::text::is_blank(hook->tool_use_id));
  auto event = codex::map_codex_pre_tool_use_to_event(*hook);
  if (!event) {
    OSTREL_FUZZ_CHECK(ostrel::fuzz::starts_with_one_of(
        event.error().message, {"unsupported Codex tool `", "missing required tool_input.",
                                "could not extract a patched file path from apply_patch command"}));
    return;
  }
  ostrel::fuzz::check_mapped_event(*event, *hook, ostrel::hook_protocol::event_id_from_parts("codex", {hook->session_id}) + ":");
  if (hook->tool_name != "apply_patch") return;

  // The decided path is one the patch names.
  static const ostrel::policy::Policy policy =
      ostrel::policy::pack_policy(ostrel::policy::BuiltInPolicyPack::LocalDefault);
  const auto markers = ostrel::hook_protocol::markers_for(nullptr);
  const ostrel::event::CanonicalEvent chosen =
      codex::escalate_to_most_restrictive_patch_target(*hook, *event, policy, markers);
  const std::vector<std::string> candidates =
      codex::patch_candidate_paths(*codex::string_field(hook->tool_input, "command"));
  bool named = chosen.target == event->target;
  for (const std::string& path : candidates) named = named || chosen.target == path;
  OSTREL_FUZZ_CHECK(named);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto name = codex::hook_event_name(input); !name) {
    ostrel::fuzz::check_reader_error(name.error().message, input, kMalformed,
                                     {"missing Codex hook_event_name"});
  }
  check_hook(input, codex::parse_codex_pre_tool_use_hook(input), /*post_tool=*/false);
  check_hook(input, codex::parse_codex_post_tool_use_hook(input), /*post_tool=*/true);
  check_patch(input);
  return 0;
}
