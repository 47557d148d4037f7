// The configuration files on arbitrary bytes: the initial config.toml parses for any
// paths and reads back their UTF-8 form; setting the telemetry switch on any existing
// config.toml either fails and leaves the file as it was, or writes a document that
// parses, holds the switch and keeps every other entry of the old one.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <toml++/toml.h>

#include "fuzz_check.hpp"
#include "fuzz_scratch.hpp"
#include "model/config.hpp"
#include "model/fs.hpp"
#include "model/shell_word.hpp"
#include "model/text.hpp"

namespace {

namespace config = ostrel::config;
namespace stdfs = std::filesystem;

// One scratch directory per process, removed at exit.
using ostrel::fuzz::scratch;

std::optional<toml::table> parse(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

// The input's first three lines are the executable, policy file and audit database.
void check_initial_config(std::string_view input) {
  std::string_view parts[3];
  for (std::string_view& part : parts) {
    const std::size_t feed = input.find('\n');
    part = input.substr(0, feed);
    input = feed == std::string_view::npos ? std::string_view() : input.substr(feed + 1);
  }
  config::RuntimePaths paths;
  paths.executable = std::string(parts[0]);
  paths.policy_file = std::string(parts[1]);
  paths.audit_db = std::string(parts[2]);
  const std::string text = config::initial_config_toml(paths);
  const auto document = parse(text);
  OSTREL_FUZZ_CHECK(document);
  const auto read = [&](const char* table, const char* key) {
    return (*document)[table][key].value_exact<std::string>();
  };
  OSTREL_FUZZ_CHECK(read("local", "policy_file") == ostrel::text::to_utf8_lossy(parts[1]));
  OSTREL_FUZZ_CHECK(read("local", "audit_db") == ostrel::text::to_utf8_lossy(parts[2]));
  OSTREL_FUZZ_CHECK(read("claude_code", "hook_command") ==
                    config::shell_word(parts[0]) + " hook claude-code");
}

void check_telemetry(std::string_view input) {
  config::RuntimePaths paths;
  paths.config_dir = scratch();
  paths.config_file = scratch() / "config.toml";
  OSTREL_FUZZ_CHECK(ostrel::fs::write_in_place(paths.config_file, input, 0600));
  const bool enabled = !input.empty() && (input.back() & 1) != 0;

  const auto written = config::write_telemetry_enabled(paths, enabled);
  const auto after = ostrel::fs::read_file(paths.config_file);
  OSTREL_FUZZ_CHECK(after);
  if (!written) {
    OSTREL_FUZZ_CHECK(!written.error().message.empty());
    OSTREL_FUZZ_CHECK(*after == input);
    return;
  }
  OSTREL_FUZZ_CHECK(config::read_telemetry_enabled(paths) == enabled);
  auto now = parse(*after);
  OSTREL_FUZZ_CHECK(now);
  std::optional<toml::table> before = ostrel::text::is_blank(input) ? toml::table{} : parse(input);
  OSTREL_FUZZ_CHECK(before);
  // The old document with the switch set is exactly what was written.
  if (!before->contains("telemetry")) before->insert("telemetry", toml::table{});
  before->get_as<toml::table>("telemetry")->insert_or_assign("enabled", enabled);
  OSTREL_FUZZ_CHECK(*now == *before);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check_initial_config(bytes);
  check_telemetry(bytes);
  return 0;
}
