// The records ostrel-admin reads back as root, the recovery journal and the managed
// Claude Code receipt, on arbitrary text: each reader fails or succeeds cleanly, a
// failure says where, and what it reads is written out and read again unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "admin/activation.hpp"
#include "admin/claude_managed_install.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto journal = ostrel::activation::parse_journal(text)) {
    // Snapshot paths were read as JSON strings, so they are UTF-8 and render again.
    auto rendered = ostrel::activation::render_journal(*journal);
    OSTREL_FUZZ_CHECK(rendered.has_value());
    auto again = ostrel::activation::parse_journal(*rendered);
    OSTREL_FUZZ_CHECK(again.has_value() && *again == *journal);
  } else {
    OSTREL_FUZZ_CHECK(ostrel::fuzz::ends_with_position_in(journal.error(), text));
  }

  if (auto receipt = ostrel::claude_managed_install::parse_receipt(text)) {
    auto rendered = ostrel::claude_managed_install::render_receipt(*receipt);
    // Only version 1 may be written; every other receipt is refused on both sides.
    OSTREL_FUZZ_CHECK(rendered.has_value() == (receipt->version == 1));
    if (rendered) {
      auto again = ostrel::claude_managed_install::parse_receipt(*rendered);
      OSTREL_FUZZ_CHECK(again.has_value() && *again == *receipt);
    }
  } else {
    OSTREL_FUZZ_CHECK(ostrel::fuzz::ends_with_position_in(receipt.error(), text));
  }
  return 0;
}
