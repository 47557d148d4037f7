// The review texts on a stored row whose texts an agent or a server chose: nothing that
// `events tail`, `events show`, `events explain` or `status` prints for it holds a C0
// control character other than the line feed, DEL, or a C1 control character, so a
// row cannot move the cursor, retitle or recolour the terminal of the user reading it.
// The input is the row's texts, separated by NUL bytes in this order: event id, session,
// workspace, agent, integration, tool, target, arguments, reason, timestamp, then risk
// tags and rule ids alternately; bytes that are not UTF-8 become U+FFFD, as every
// reader stores them. The first byte chooses the row's words (decision, outcome, ...).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "commands/events_commands.hpp"
#include "commands/status_doctor.hpp"
#include "decision/audit.hpp"
#include "fuzz_check.hpp"
#include "fuzz_scratch.hpp"
#include "model/text.hpp"

namespace {

namespace event = ostrel::event;
namespace commands = ostrel::commands;

constexpr std::size_t kMaxInput = 4096;

// The first control character in `text` (C0 but LF, DEL, C1 as U+0080..U+009F), or
// nothing; the text is UTF-8.
bool holds_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte < 0x20 && byte != '\n') || byte == 0x7F) return true;
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

void check_printed(std::string_view surface, const std::string& text) {
  if (!holds_control(text)) return;
  std::fprintf(stderr, "%.*s printed a control character:\n%s\n", static_cast<int>(surface.size()),
               surface.data(), text.c_str());
  OSTREL_FUZZ_CHECK(!"a review text holds a control character");
}


event::CanonicalEvent row_of(std::uint8_t words, std::string_view input) {
  std::vector<std::string> texts;
  while (true) {
    const std::size_t end = input.find('\0');
    texts.push_back(ostrel::text::to_utf8_lossy(input.substr(0, end)));
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }
  const auto text = [&](std::size_t index) -> std::string {
    return index < texts.size() ? texts[index] : std::string();
  };
  event::CanonicalEvent ev;
  ev.event_id = text(0);
  ev.session_id = text(1);
  ev.workspace = text(2);
  ev.agent_kind = text(3);
  ev.integration = text(4);
  ev.tool_name = text(5);
  ev.target = text(6);
  ev.arguments_summary = text(7);
  ev.decision_reason = text(8);
  ev.timestamp = text(9);
  for (std::size_t i = 10; i < texts.size(); ++i) {
    (i % 2 == 0 ? ev.risk_tags : ev.policy_rule_ids).push_back(texts[i]);
  }
  ev.action_type = static_cast<event::ActionType>(words % 8);
  ev.policy_decision = static_cast<event::PolicyDecision>(words / 8 % 4);
  ev.outcome = static_cast<event::Outcome>(words / 32 % 4);
  ev.health_state = static_cast<event::HealthState>(words / 128 % 2);
  if (words & 0x40) ev.user_decision = event::UserDecision::Denied;
  return ev;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > kMaxInput) return 0;
  // The status text looks at the agents' settings under HOME too.
  static const bool home_set =
      ::setenv("HOME", (ostrel::fuzz::scratch() / "home").c_str(), 1) == 0;
  OSTREL_FUZZ_CHECK(home_set);
  const ostrel::config::RuntimePaths& paths = ostrel::fuzz::scratch_paths();
  std::error_code ignored;
  std::filesystem::remove_all(paths.audit_db.parent_path(), ignored);
  std::filesystem::create_directories(paths.audit_db.parent_path(), ignored);

  ostrel::audit::AuditRecord record;
  record.event = row_of(data[0], std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  {
    auto store = ostrel::audit::AuditStore::open(paths.audit_db);
    OSTREL_FUZZ_CHECK(store.has_value());
    if (!store->insert_event(record)) return 0;  // the store refused it: nothing to show

    const std::string& id = record.event.event_id;
    if (auto shown = commands::render_events_show(*store, id)) check_printed("events show", *shown);
    if (auto explained = commands::render_events_explain(*store, id)) {
      check_printed("events explain", *explained);
    }
    auto tail = commands::render_events_tail_filtered(*store, 10, std::nullopt, std::nullopt,
                                                      std::nullopt, std::nullopt);
    if (tail) check_printed("events tail", *tail);
  }
  check_printed("status", commands::render_status(paths));
  return 0;
}
