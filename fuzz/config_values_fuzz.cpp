// The small configuration values read from a user's files and environment: the active
// pack file, written whole with arbitrary bytes, reads back as its trimmed UTF-8 text or
// nothing, and what record_active_pack writes reads back as the trimmed name; the
// approval time-out variable gives its decimal value or the default of 60.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "fuzz_check.hpp"
#include "fuzz_scratch.hpp"
#include "model/config.hpp"
#include "model/fs.hpp"
#include "model/text.hpp"

namespace {

namespace config = ostrel::config;
namespace stdfs = std::filesystem;

using ostrel::fuzz::scratch;

void check_active_pack(std::string_view bytes) {
  config::RuntimePaths paths;
  paths.config_dir = scratch() / "config";
  config::clear_active_pack(paths);
  OSTREL_FUZZ_CHECK(!config::read_active_pack(paths));
  std::error_code ignored;
  stdfs::create_directories(paths.config_dir, ignored);
  OSTREL_FUZZ_CHECK(ostrel::fs::write_new_file(paths.config_dir / "active_pack", bytes, 0600));
  const std::string_view trimmed = ostrel::text::trim(bytes);
  const auto read = config::read_active_pack(paths);
  if (!ostrel::text::is_valid_utf8(bytes) || trimmed.empty()) {
    OSTREL_FUZZ_CHECK(!read);
  } else {
    OSTREL_FUZZ_CHECK(read && *read == trimmed);
  }
  // A name written by the program itself reads back as itself.
  config::record_active_pack(paths, bytes);
  const auto recorded = config::read_active_pack(paths);
  if (ostrel::text::is_valid_utf8(bytes) && !trimmed.empty()) {
    OSTREL_FUZZ_CHECK(recorded && *recorded == trimmed);
  }
  config::clear_active_pack(paths);
}

// The value a plain reading gives: optional "+", then only ASCII digits, after trimming.
std::optional<std::uint64_t> plain_decimal(std::string_view text) {
  text = ostrel::text::trim(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Sets the variable through putenv with a buffer of our own: setenv keeps every value it
// was ever given, and memory that grows on each run makes libFuzzer look for a leak
// after every input.
void set_timeout_variable(const std::string& value) {
  static constexpr std::string_view kName = "OSTREL_APPROVAL_TIMEOUT_SECS=";
  static std::string* entry = new std::string();
  static bool installed = false;
  const char* before = entry->data();
  entry->assign(kName).append(value);
  if (!installed || entry->data() != before) {  // a new buffer: hand that one over
    OSTREL_FUZZ_CHECK(::putenv(entry->data()) == 0);
    installed = true;
  }
}

void check_timeout(std::string_view bytes) {
  const std::string value(bytes.substr(0, bytes.find('\0')));
  set_timeout_variable(value);
  const std::uint64_t seconds = config::approval_timeout_seconds();
  const auto expected = ostrel::text::is_valid_utf8(value) ? plain_decimal(value) : std::nullopt;
  OSTREL_FUZZ_CHECK(seconds == (expected && *expected != 0 ? *expected : 60));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check_active_pack(bytes);
  check_timeout(bytes);
  return 0;
}
