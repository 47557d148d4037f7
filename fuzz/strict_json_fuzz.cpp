// The strict JSON reader on arbitrary text: it fails or succeeds cleanly, a success
// holds a well-formed tree within the depth limit, a failure says where, and what it
// reads survives being written out and read again.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "model/strict_json.hpp"
#include "model/text.hpp"

namespace {

using ostrel::strict_json::Kind;
using ostrel::strict_json::Node;

// Container nesting of the tree ("[]" is 1), and whether every number is finite;
// walked with an explicit stack like the reader itself.
struct TreeFacts {
  std::size_t depth = 0;
  bool finite = true;
};

TreeFacts facts_of(const Node& root) {
  TreeFacts facts;
  std::vector<std::pair<const Node*, std::size_t>> pending{{&root, 0}};
  while (!pending.empty()) {
    auto [node, above] = pending.back();
    pending.pop_back();
    if (node->kind == Kind::Float && !std::isfinite(node->float_value)) facts.finite = false;
    if (node->kind == Kind::String) OSTREL_FUZZ_CHECK(ostrel::text::is_valid_utf8(node->text));
    if (node->kind != Kind::Array && node->kind != Kind::Object) continue;
    const std::size_t depth = above + 1;
    if (depth > facts.depth) facts.depth = depth;
    for (const Node& item : node->items) pending.emplace_back(&item, depth);
    for (const auto& member : node->members) {
      OSTREL_FUZZ_CHECK(ostrel::text::is_valid_utf8(member.key));
      pending.emplace_back(&member.value, depth);
    }
  }
  return facts;
}

void check_document(std::string_view text) {
  auto root = ostrel::strict_json::parse(text);
  if (!root) {
    OSTREL_FUZZ_CHECK(ostrel::fuzz::ends_with_position_in(root.error().message, text));
    return;
  }
  OSTREL_FUZZ_CHECK(ostrel::text::is_valid_utf8(text));
  // A raw NUL is never JSON: not between tokens, not inside a string.
  OSTREL_FUZZ_CHECK(text.find('\0') == std::string_view::npos);
  const TreeFacts facts = facts_of(*root);
  OSTREL_FUZZ_CHECK(facts.depth <= 128);

  // The limit is exact: the document's own depth passes, one less fails for depth alone.
  if (facts.depth > 0) {
    OSTREL_FUZZ_CHECK(ostrel::strict_json::parse(text, {.max_depth = facts.depth}));
    auto shallower = ostrel::strict_json::parse(text, {.max_depth = facts.depth - 1});
    OSTREL_FUZZ_CHECK(!shallower &&
                      shallower.error().message.starts_with("recursion limit exceeded at line "));
  }

  // Written out as plain JSON, the value reads back the same.
  if (!facts.finite) return;
  const nlohmann::json value = ostrel::strict_json::to_value(*root);
  const std::string written = value.dump();
  auto again = ostrel::strict_json::parse(written);
  OSTREL_FUZZ_CHECK(again);
  OSTREL_FUZZ_CHECK(ostrel::strict_json::to_value(*again) == value);
}

// Any bytes written as a JSON string read back as their UTF-8 form.
void check_string_writer(std::string_view bytes) {
  std::string written;
  ostrel::strict_json::append_string(written, bytes);
  auto node = ostrel::strict_json::parse(written);
  OSTREL_FUZZ_CHECK(node);
  OSTREL_FUZZ_CHECK(node->kind == Kind::String);
  OSTREL_FUZZ_CHECK(node->text == ostrel::text::to_utf8_lossy(bytes));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_document(text);
  check_string_writer(text);
  return 0;
}
