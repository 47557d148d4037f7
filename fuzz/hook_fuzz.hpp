// Checks shared by the agent hook payload targets: what a payload reader and the event
// mapping promise, whatever the payload.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "model/event.hpp"
#include "model/text.hpp"

namespace ostrel::fuzz {

inline bool starts_with_one_of(std::string_view message,
                               std::initializer_list<std::string_view> prefixes) {
  for (std::string_view prefix : prefixes) {
    if (message.starts_with(prefix)) return true;
  }
  return false;
}

// A reader failure is one of `known` messages, or "malformed … input: " followed by the
// JSON reader's message, which places the fault within the payload as read: bytes that
// are not UTF-8 are read as U+FFFD, which is longer than the byte it replaces.
inline void check_reader_error(std::string_view message, std::string_view payload,
                               std::string_view malformed_prefix,
                               std::initializer_list<std::string_view> known) {
  if (message.starts_with(malformed_prefix)) {
    OSTREL_FUZZ_CHECK(ends_with_position_in(message, text::to_utf8_lossy(payload)));
    return;
  }
  OSTREL_FUZZ_CHECK(starts_with_one_of(message, known));
}

// A payload that reads has its event name where hook_event_name finds it, and texts
// that are UTF-8 like the JSON they came from.
template <class Hook, class NameResult>
void check_read_hook(const Hook& hook, const NameResult& name) {
  OSTREL_FUZZ_CHECK(name);
  OSTREL_FUZZ_CHECK(*name == hook.hook_event_name);
  OSTREL_FUZZ_CHECK(text::is_valid_utf8(hook.session_id));
  OSTREL_FUZZ_CHECK(text::is_valid_utf8(hook.cwd));
  OSTREL_FUZZ_CHECK(text::is_valid_utf8(hook.tool_name));
}

// A mapped event carries the payload's session, workspace and tool, an id starting with
// `id_prefix`, a non-blank target and no decision yet, and survives its JSON form.
template <class Hook>
void check_mapped_event(const event::CanonicalEvent& event, const Hook& hook,
                        std::string_view id_prefix) {
  OSTREL_FUZZ_CHECK(event.session_id == hook.session_id);
  OSTREL_FUZZ_CHECK(event.workspace == hook.cwd);
  OSTREL_FUZZ_CHECK(event.tool_name == hook.tool_name);
  OSTREL_FUZZ_CHECK(event.event_id.starts_with(id_prefix));
  OSTREL_FUZZ_CHECK(event.target && !text::is_blank(*event.target));
  OSTREL_FUZZ_CHECK(!event.policy_decision && !event.user_decision && !event.outcome);
  auto back = event::from_json(event::to_json(event));
  OSTREL_FUZZ_CHECK(back);
  OSTREL_FUZZ_CHECK(*back == event);
}

}  // namespace ostrel::fuzz
