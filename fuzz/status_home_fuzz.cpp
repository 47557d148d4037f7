// The status surfaces over a scratch home whose agent settings file an agent (or the
// model behind it) wrote: the rest of the input is the text of the user's
// ~/.claude/settings.local.json, and the first byte chooses the home around it (Claude
// Code and Qwen Code hooked or not, a broken policy, the app model rendered too).
// Invariants: the snapshot always has a state, a reason, and repair steps unless
// protected; a file read as "hooks on" still reads as switched off, or as unreadable,
// once "disableAllHooks": true is added as its last member (so no spelling of a file
// the agent reads can hide the switch); the app model and the viewer's status document
// are JSON and carry the snapshot's state.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "fuzz_scratch.hpp"
#include "integrations/hook_settings.hpp"
#include "model/config.hpp"
#include "model/fs.hpp"
#include "review/app_model.hpp"
#include "review/diagnostics.hpp"
#include "review/hook_commands.hpp"
#include "review/viewer_status.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace ostrel;
using commands::ProtectionState;

constexpr std::size_t kMaxInput = 16384;

struct Home {
  config::RuntimePaths paths;
  std::string claude_hooked;  // the settings file with every Claude Code event hooked
  std::string qwen_hooked;
  stdfs::path qwen_settings;
  stdfs::path local_settings;

  Home() {
    const stdfs::path root = fuzz::scratch() / "status-home";
    paths = fuzz::paths_with_home(root / "home");
    paths.executable = "/usr/bin/ostrel";
    std::error_code ignored;
    stdfs::create_directories(paths.config_dir, ignored);
    OSTREL_FUZZ_CHECK(fs::write_new_file(paths.config_file, "", 0600));
    OSTREL_FUZZ_CHECK(paths.claude_code_settings.has_value());
    local_settings = paths.claude_code_settings->parent_path() / "settings.local.json";
    OSTREL_FUZZ_CHECK(hook_settings::install_hook_settings_where(
        paths.claude_code_settings, commands::claude_code_hook_command(paths), false,
        hook_settings::CLAUDE_CODE_HOOK_SETTINGS));
    claude_hooked = *fs::read_file(*paths.claude_code_settings);
    qwen_settings = *config::qwen_settings_path();
    OSTREL_FUZZ_CHECK(hook_settings::install_hook_settings_where(
        qwen_settings, commands::qwen_hook_command(paths), false,
        hook_settings::QWEN_CODE_HOOK_SETTINGS));
    qwen_hooked = *fs::read_file(qwen_settings);
  }
};

const Home& home() {
  static const Home made;
  return made;
}

void put(const stdfs::path& file, std::string_view text) {
  std::error_code ignored;
  stdfs::remove(file, ignored);
  OSTREL_FUZZ_CHECK(fs::write_new_file(file, text, 0600));
}

commands::ProtectionSnapshot checked_snapshot(const config::RuntimePaths& paths) {
  auto snapshot = commands::build_protection_snapshot(paths);
  OSTREL_FUZZ_CHECK(!snapshot.summary.empty());
  OSTREL_FUZZ_CHECK((snapshot.state == ProtectionState::Protected) ==
                    snapshot.repair_steps.empty());
  return snapshot;
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > kMaxInput) return 0;
  const Home& h = home();
  const std::uint8_t choice = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  put(*h.paths.claude_code_settings, choice & 1 ? "{}" : h.claude_hooked);
  put(h.qwen_settings, choice & 2 ? h.qwen_hooked : "{}");
  std::error_code ignored;
  stdfs::remove(h.paths.policy_file, ignored);
  if (choice & 4) put(h.paths.policy_file, "[x");
  put(h.local_settings, text);

  const auto first = checked_snapshot(h.paths);
  if (first.state == ProtectionState::Protected) {
    // Valid JSON that ends in "}" is an object: the switch added last wins over any
    // earlier one; anything else the addition breaks must read as unreadable.
    std::size_t end = text.size();
    while (end > 0 && is_json_space(text[end - 1])) --end;
    if (end > 0 && text[end - 1] == '}') {
      std::string switched(text.substr(0, end - 1));
      switched += ",\"disableAllHooks\":true}";
      put(h.local_settings, switched);
      OSTREL_FUZZ_CHECK(checked_snapshot(h.paths).state == ProtectionState::Degraded);
      put(h.local_settings, text);
    }
  }

  if (choice & 8) {
    // Slow (the doctor's self-test runs inside): only for some inputs.
    const auto model = appapi::render_app_model_json(h.paths);
    OSTREL_FUZZ_CHECK(model.has_value());
    const auto parsed = nlohmann::json::parse(*model, nullptr, false);
    OSTREL_FUZZ_CHECK(parsed.is_object());
    OSTREL_FUZZ_CHECK(parsed["protection"]["state"] == commands::to_word(first.state));
  } else {
    const auto parsed = nlohmann::json::parse(viewer::load_viewer_status_json(h.paths), nullptr,
                                              false);
    OSTREL_FUZZ_CHECK(parsed.is_object());
    OSTREL_FUZZ_CHECK(parsed["protection_state"] == commands::to_word(first.state));
  }
  return 0;
}
