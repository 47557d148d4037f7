// The Qwen Code hook payload readers and tool mapping on arbitrary payloads.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "hook_fuzz.hpp"
#include "integrations/hook_protocol.hpp"
#include "integrations/qwen.hpp"

namespace {

namespace qwen = ostrel::qwen;

constexpr std::string_view kMalformed = "malformed Qwen hook input: ";

}  // namespace

// Runs three readers over the same bytes, each on its own: a payload that one of them rejects
// still goes to the next.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  const auto name = qwen::hook_event_name(payload);
  // No return here: `name`, even when it holds an error, is compared with whatever the two hook
  // readers accept below.
  if (!name) {
    ostrel::fuzz::check_reader_error(name.error().message, payload, kMalformed,
                                     {"missing Qwen hook_event_name"});
  }

  if (auto pre = qwen::parse_qwen_pre_tool_use_hook(payload); !pre) {
    ostrel::fuzz::check_reader_error(pre.error().message, payload, kMalformed,
                                     {"unsupported Qwen hook event `"});
  } else {
    ostrel::fuzz::check_read_hook(*pre, name);
    auto event = qwen::map_qwen_pre_tool_use_to_event(*pre);
    // Mapping may refuse a hook that parsed, but only with a message that opens in one of these
    // two ways.
    if (!event) {
      OSTREL_FUZZ_CHECK(ostrel::fuzz::starts_with_one_of(
          event.error().message, {"unsupported Qwen tool `", "missing required tool_input."}));
    } else {
      // Without a usable tool_use_id the id names the tool and a time instead.
      const bool has_id = pre->tool_use_id && !ostrel::text::is_blank(*pre->tool_use_id);
      // A blank id counts as none: a `tool_use_id` of two spaces takes the second form, whose ":"
      // ends the fixed part.
      const std::string prefix =
          has_id ? ostrel::hook_protocol::event_id_from_parts("qwen", {pre->session_id, *pre->tool_use_id})
                 : ostrel::hook_protocol::event_id_from_parts("qwen", {pre->session_id, pre->tool_name}) + ":";
      ostrel::fuzz::check_mapped_event(*event, *pre, prefix);
      // With a usable id nothing may follow the prefix, so the whole event id is fixed by the
      // session and tool use.
      if (has_id) OSTREL_FUZZ_CHECK(event->event_id == prefix);
    }
  }

  if (auto post = qwen::parse_qwen_post_tool_use_hook(payload); !post) {
    ostrel::fuzz::check_reader_error(post.error().message, payload, kMalformed,
                                     {"unsupported Qwen hook event `",
                                      "missing required Qwen tool_use_id for post-action hook"});
  } else {
    ostrel::fuzz::check_read_hook(*post, name);
    // The pre-action hook may lack this id; here a blank one has to end in the "missing required"
    // error above.
    OSTREL_FUZZ_CHECK(!ostrel::text::is_blank(post->tool_use_id));
  }
  // Rejected payloads return 0 too, so libFuzzer may still keep them in the corpus.
  return 0;
}
