// The managed Codex hook receipt on arbitrary text: it reads or fails with a message,
// and a receipt that reads is written back to text that reads as the same receipt.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "integrations/codex_managed_receipt.hpp"
#include "model/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace cm = ostrel::codex_managed;
  const auto receipt = cm::parse_receipt(text);
  if (!receipt) {
    OSTREL_FUZZ_CHECK(!receipt.error().empty());
    return 0;
  }
  OSTREL_FUZZ_CHECK(ostrel::text::is_valid_utf8(text));
  const auto written = cm::render_receipt(*receipt);
  OSTREL_FUZZ_CHECK(written.has_value());
  const auto again = cm::parse_receipt(*written);
  OSTREL_FUZZ_CHECK(again.has_value());
  OSTREL_FUZZ_CHECK(again->version == receipt->version);
  OSTREL_FUZZ_CHECK(again->requirements == receipt->requirements);
  OSTREL_FUZZ_CHECK(again->managed_dir == receipt->managed_dir);
  OSTREL_FUZZ_CHECK(again->hook_executable == receipt->hook_executable);
  OSTREL_FUZZ_CHECK(again->features_hooks_added == receipt->features_hooks_added);
  OSTREL_FUZZ_CHECK(again->hook_table_added == receipt->hook_table_added);
  OSTREL_FUZZ_CHECK(again->pre_tool_use_added == receipt->pre_tool_use_added);
  OSTREL_FUZZ_CHECK(again->hook_contents == receipt->hook_contents);
  OSTREL_FUZZ_CHECK(cm::render_receipt(*again) == written);
  return 0;
}
