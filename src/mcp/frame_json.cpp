#include "mcp/frame_json.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <nlohmann/json.hpp>

namespace ostrel::mcp_proxy {
namespace {

using strict_json::Kind;
using strict_json::Member;
using strict_json::Node;

void append_scalar(std::string& out, const Node& value) {
  switch (value.kind) {
    case Kind::Null:
      out += "null";
      return;
    case Kind::Boolean:
      out += value.boolean ? "true" : "false";
      return;
    case Kind::Unsigned:
      out += std::to_string(value.unsigned_value);
      return;
    case Kind::Negative:
      out += std::to_string(value.negative_value);
      return;
    case Kind::Float:
      // The library's shortest round-trip form ("1.5", "100.0", "1e+100"). A number
      // beyond the double range keeps its text: the library would write null, and
      // 1e400 and -1e400 must not hash alike.
      if (!std::isfinite(value.float_value)) {
        out += value.text;
      } else {
        out += nlohmann::json(value.float_value).dump();
      }
      return;
    case Kind::String:
      strict_json::append_string(out, value.text);
      return;
    case Kind::Array:
    case Kind::Object:
      return;
  }
}

// A container being written: its node, its members in write order (objects), and how
// many children are written.
struct Open {
  const Node* node;
  std::vector<const Member*> members;
  std::size_t next = 0;
};

}  // namespace

std::vector<const Member*> sorted_members(const Node& object) {
  std::vector<const Member*> sorted;
  sorted.reserve(object.members.size());
  for (const Member& member : object.members) sorted.push_back(&member);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Member* a, const Member* b) { return a->key < b->key; });
  std::vector<const Member*> unique;
  unique.reserve(sorted.size());
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i + 1 < sorted.size() && sorted[i + 1]->key == sorted[i]->key) continue;
    unique.push_back(sorted[i]);
  }
  return unique;
}

std::optional<Node> parse_frame(std::string_view text) {
  // Every level of nesting costs at least one byte, so the frame's size bounds the depth.
  // Numbers beyond the double range read as the peers' parsers read them (infinity):
  // refusing them would leave such a frame unevaluated.
  auto parsed = strict_json::parse(
      text, {.max_depth = std::max(text.size(), std::size_t{1}), .out_of_range_numbers = true});
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

void append_compact_sorted(std::string& out, const Node& value) {
  std::vector<Open> stack;
  // Writes a scalar whole, or opens a container for the loop below.
  const auto begin = [&](const Node& node) {
    if (node.kind == Kind::Array) {
      out += '[';
      stack.push_back(Open{&node, {}, 0});
    } else if (node.kind == Kind::Object) {
      out += '{';
      stack.push_back(Open{&node, sorted_members(node), 0});
    } else {
      append_scalar(out, node);
    }
  };
  begin(value);
  while (!stack.empty()) {
    Open& top = stack.back();
    const bool is_array = top.node->kind == Kind::Array;
    const std::size_t size = is_array ? top.node->items.size() : top.members.size();
    if (top.next == size) {
      out += is_array ? ']' : '}';
      stack.pop_back();
      continue;
    }
    if (top.next > 0) out += ',';
    const Node* child;
    if (is_array) {
      child = &top.node->items[top.next];
    } else {
      const Member* member = top.members[top.next];
      strict_json::append_string(out, member->key);
      out += ':';
      child = &member->value;
    }
    ++top.next;
    begin(*child);  // may grow the stack: `top` is not used after this
  }
}

std::string compact_sorted(const Node& value) {
  std::string out;
  append_compact_sorted(out, value);
  return out;
}

}  // namespace ostrel::mcp_proxy
