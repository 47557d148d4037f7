// Scoped-grant target patterns on arbitrary bytes (the input split at its first NUL into
// pattern and target): "*" covers everything, a trailing "*" covers exactly the targets
// that start with the rest, and any other pattern only itself. A grant that matches only
// exact targets never widens with a trailing "*".
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "decision/grants.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string_view pattern = input.substr(0, nul);
  const std::string_view target = nul == std::string_view::npos ? "" : input.substr(nul + 1);
  using ostrel::approval::target_matches_pattern;

  const bool matches = target_matches_pattern(target, pattern);
  OSTREL_FUZZ_CHECK(target_matches_pattern(target, "*"));
  OSTREL_FUZZ_CHECK(target_matches_pattern(target, target));
  ostrel::approval::ScopedApprovalGrant exact;
  exact.target_pattern = std::string(pattern);
  exact.target_match = ostrel::approval::TargetMatch::Exact;
  OSTREL_FUZZ_CHECK(exact.covers_target(target) == (target == pattern));
  if (pattern.ends_with('*')) {
    // Every extension of a matched target is matched too.
    if (matches) OSTREL_FUZZ_CHECK(target_matches_pattern(std::string(target) + "x", pattern));
    const std::string_view stem = pattern.substr(0, pattern.size() - 1);
    OSTREL_FUZZ_CHECK(matches == (pattern == "*" || target.starts_with(stem)));
  } else {
    OSTREL_FUZZ_CHECK(matches == (target == pattern));
  }
  return 0;
}
