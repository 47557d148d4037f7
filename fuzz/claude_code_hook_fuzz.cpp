// The Claude Code hook payload readers and tool mapping on arbitrary payloads.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "hook_fuzz.hpp"
#include "integrations/hook_protocol.hpp"
#include "integrations/claude_code.hpp"

namespace {

namespace claude = ostrel::claude_code;

// Each input goes to the event name reader, then to the pre-tool and post-tool parsers. A failed
// parse must give an expected message; a parsed hook goes on to the mapping, whose event or error
// is checked in turn.
constexpr std::string_view kMalformed = "malformed Claude Code hook input: ";

template <class Parsed>
void check_hook(std::string_view payload, const Parsed& hook, bool post_tool) {
  if (!hook) {
    // post_tool picks the wording, so each parser is held to the message for its own kind of hook.
    ostrel::fuzz::check_reader_error(
        hook.error().message, payload, kMalformed,
        {"unsupported Claude Code hook event `",
         post_tool ? "missing required Claude Code tool_use_id for post-action hook"
                   : "missing required Claude Code tool_use_id for pre-action hook"});
    return;
  }
  ostrel::fuzz::check_read_hook(*hook, claude::hook_event_name(payload));
  OSTREL_FUZZ_CHECK(!ostrel::text::is_blank(hook->tool_use_id));
  // Post-tool hooks go through this same pre-tool mapping.
  auto event = claude::map_pre_tool_use_to_event(*hook);
  if (!event) {
    // Refusing a tool is a valid outcome; only the start is compared, since the text after the
    // backtick varies.
    OSTREL_FUZZ_CHECK(ostrel::fuzz::starts_with_one_of(
        event.error().message, {"unsupported Claude Code tool `", "missing required tool_input"}));
    return;
  }
  ostrel::fuzz::check_mapped_event(*event, *hook, ostrel::hook_protocol::event_id_from_parts("claude_code", {hook->session_id}) + ":");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  // No return here: a payload without a readable name still reaches both parsers.
  if (auto name = claude::hook_event_name(payload); !name) {
    ostrel::fuzz::check_reader_error(name.error().message, payload, kMalformed,
                                     {"missing Claude Code hook_event_name"});
  }
  check_hook(payload, claude::parse_pre_tool_use_hook(payload), /*post_tool=*/false);
  check_hook(payload, claude::parse_post_tool_use_hook(payload), /*post_tool=*/true);
  return 0;
}
