// Secret redaction on arbitrary text: redacting twice changes nothing more, valid UTF-8
// stays valid, and the output is the input with some runs replaced by the marker, every
// other byte kept in order. An input holding a NUL byte is also read as two texts a and
// b: joined by any of the characters that join shell words or list items, they must
// lose at least as many bytes to the marker as each loses alone. Also the
// sensitive-name test against a direct reading of its rule.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "decision/redaction.hpp"
#include "fuzz_check.hpp"
#include "model/text.hpp"

namespace {

using ostrel::redaction::kRedactedMarker;

// True when `output` is `input` with zero or more runs each replaced by the marker. A
// run may be empty: the empty password of "scheme://user:@host" shows the marker too.
// REQUIRES: `input` holds no "*", so the marker cannot form across a boundary.
bool is_input_with_runs_replaced(std::string_view input, std::string_view output) {
  std::size_t at_input = 0;
  std::size_t at_output = 0;
  bool first = true;
  while (true) {
    const std::size_t marker = output.find(kRedactedMarker, at_output);
    const std::string_view kept = output.substr(at_output, marker - at_output);
    if (marker == std::string_view::npos) {
      // The last kept run ends the input.
      if (first) return kept == input;
      return input.size() >= at_input + kept.size() && input.ends_with(kept);
    }
    if (first) {
      if (!input.starts_with(kept)) return false;
      at_input = kept.size();
    } else {
      const std::size_t found = input.find(kept, at_input);
      if (found == std::string_view::npos) return false;
      at_input = found + kept.size();
    }
    first = false;
    at_output = marker + kRedactedMarker.size();
  }
}

// How many bytes of `input` the redaction hid. REQUIRES: `input` holds no "*".
std::size_t hidden_bytes(std::string_view input) {
  const std::string output = ostrel::redaction::redact_secrets(input);
  std::size_t markers = 0;
  for (std::size_t at = output.find(kRedactedMarker); at != std::string::npos;
       at = output.find(kRedactedMarker, at + kRedactedMarker.size())) {
    ++markers;
  }
  return input.size() - (output.size() - markers * kRedactedMarker.size());
}

bool reference_is_sensitive_name(std::string_view name) {
  std::string folded;
  for (char c : name) {
    if (std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80)
      folded += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  for (std::string_view word : {"secret", "token", "password", "passwd", "apikey", "accesskey",
                                "privatekey", "credential"}) {
    if (folded.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string once = ostrel::redaction::redact_secrets(input);
  OSTREL_FUZZ_CHECK(ostrel::redaction::redact_secrets(once) == once);
  if (ostrel::text::is_valid_utf8(input)) OSTREL_FUZZ_CHECK(ostrel::text::is_valid_utf8(once));
  if (input.find('*') == std::string_view::npos) {
    OSTREL_FUZZ_CHECK(is_input_with_runs_replaced(input, once));
    if (const auto nul = input.find('\0'); nul != std::string_view::npos && size <= 4096) {
      const std::string_view a = input.substr(0, nul);
      const std::string_view b = input.substr(nul + 1);
      const std::size_t apart = hidden_bytes(a) + hidden_bytes(b);
      for (const char joiner : {',', ';', '&', '|', '`'}) {
        std::string joined(a);
        joined += joiner;
        joined += b;
        OSTREL_FUZZ_CHECK(hidden_bytes(joined) >= apart);
      }
    }
  }
  if (size <= 256) {
    OSTREL_FUZZ_CHECK(ostrel::redaction::is_sensitive_name(input) ==
                      reference_is_sensitive_name(input));
  }
  return 0;
}
