// Agent settings files of arbitrary content, installed into and removed from on disk:
// an install either fails or leaves every event hooked with nothing stale, and a second
// install has nothing to do; an uninstall leaves no own entry; the drift list names
// exactly the events that lack the hook; the section hash is always 64 hex digits. The
// input's length picks the agent (Claude Code, Codex, Qwen Code), so every seed stays a
// whole settings file.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "fuzz_scratch.hpp"
#include "integrations/hook_settings.hpp"
#include "integrations/tamper.hpp"
#include "model/fs.hpp"

namespace {

namespace hs = ostrel::hook_settings;
namespace stdfs = std::filesystem;
using nlohmann::json;

struct Agent {
  std::string_view command;
  const hs::HookSettingsTarget& target;
};
const Agent kAgents[] = {
    {"/usr/bin/ostrel hook claude-code", hs::CLAUDE_CODE_HOOK_SETTINGS},
    {"/usr/bin/ostrel hook codex", hs::CODEX_HOOK_SETTINGS},
    {"/usr/bin/ostrel hook qwen", hs::QWEN_CODE_HOOK_SETTINGS},
};

// The process's scratch directory (emptied before every input).
using ostrel::fuzz::scratch;

json read_back(const stdfs::path& path) {
  const auto bytes = ostrel::fs::read_file(path);
  OSTREL_FUZZ_CHECK(bytes.has_value());
  json doc = json::parse(*bytes, nullptr, false);
  OSTREL_FUZZ_CHECK(!doc.is_discarded());
  return doc;
}

bool has_stale(const json& doc, std::string_view command, const hs::HookSettingsTarget& target) {
  if (!doc.is_object() || !doc.contains("hooks") || !doc["hooks"].is_object()) return false;
  for (const auto event : target.hook_events) {
    const auto it = doc["hooks"].find(std::string(event));
    if (it == doc["hooks"].end() || !it->is_array()) continue;
    for (const auto& group : *it) {
      if (!group.is_object() || !group.contains("hooks") || !group["hooks"].is_array()) continue;
      for (const auto& entry : group["hooks"]) {
        if (hs::hook_entry_is_stale_ostrel(entry, command, target)) return true;
      }
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Agent& agent = kAgents[size % 3];
  const std::string_view command = agent.command;
  const hs::HookSettingsTarget& target = agent.target;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)hs::is_ostrel_hook_command(text, target);

  std::error_code ignored;
  stdfs::remove_all(scratch() / "home", ignored);
  const stdfs::path settings = scratch() / "home" / "settings.json";
  stdfs::create_directories(settings.parent_path());
  OSTREL_FUZZ_CHECK(ostrel::fs::write_new_file(settings, text, 0600).has_value());

  const json parsed = json::parse(text, nullptr, false);
  if (!parsed.is_discarded()) {
    const auto drift = hs::describe_hook_install_drift(parsed, command, target);
    std::size_t unhooked = 0;
    for (const auto event : target.hook_events)
      unhooked += hs::has_hook(parsed, event, command) ? 0 : 1;
    OSTREL_FUZZ_CHECK(drift.size() == unhooked);
    const auto hash = ostrel::tamper::relevant_section_hash(settings, target.hook_events);
    if (hash) OSTREL_FUZZ_CHECK(hash->size() == 64);
  }

  const auto installed = hs::install_hook_settings_where(settings, command, false, target);
  if (installed) {
    OSTREL_FUZZ_CHECK(installed->status_code == 0 || installed->status_code == 4);
    const json after = read_back(settings);
    OSTREL_FUZZ_CHECK(hs::describe_hook_install_drift(after, command, target).empty());
    OSTREL_FUZZ_CHECK(!has_stale(after, command, target));
    OSTREL_FUZZ_CHECK(hs::detect_hook_settings_status(settings, command, target) == 5);
    const auto again = hs::install_hook_settings_where(settings, command, false, target);
    OSTREL_FUZZ_CHECK(again && again->status_code == 0);
  }

  const auto removed = hs::uninstall_hook_settings(settings, command, false, target);
  if (removed && removed->status_code == 2) {
    OSTREL_FUZZ_CHECK(!hs::has_any_matching_hooks(read_back(settings), command, target));
  }
  return 0;
}
