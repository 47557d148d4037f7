#include "policy/argument_paths.hpp"

#include <array>
#include <string_view>

namespace ostrel::policy {
namespace {

using strict_json::Kind;
using strict_json::Node;

bool names_a_path(std::string_view key) {
  static constexpr std::array<std::string_view, 5> kKeys = {"path", "paths", "source",
                                                            "destination", "file"};
  for (const auto name : kKeys) {
    if (key == name) return true;
  }
  return false;
}

// "file:///a" and "file://localhost/a" name the local /a; another host names nothing here.
void push_file_uri(std::vector<std::string>& out, std::string_view uri) {
  if (!uri.starts_with("file://")) return;
  uri.remove_prefix(7);
  if (uri.starts_with("localhost/")) uri.remove_prefix(9);
  if (uri.starts_with('/')) out.emplace_back(uri);
}

}  // namespace

std::vector<std::string> mcp_argument_paths(const Node& arguments) {
  std::vector<std::string> out;
  // An explicit stack: the nesting is the caller's to choose.
  std::vector<const Node*> pending{&arguments};
  while (!pending.empty()) {
    const Node* node = pending.back();
    pending.pop_back();
    if (node->kind == Kind::Array) {
      for (const Node& item : node->items) pending.push_back(&item);
      continue;
    }
    if (node->kind != Kind::Object) continue;
    for (const strict_json::Member& member : node->members) {
      const Node& value = member.value;
      if (names_a_path(member.key)) {
        if (value.kind == Kind::String) out.push_back(value.text);
        if (value.kind == Kind::Array) {
          for (const Node& item : value.items) {
            if (item.kind == Kind::String) out.push_back(item.text);
          }
        }
      } else if (member.key == "uri" && value.kind == Kind::String) {
        push_file_uri(out, value.text);
      }
      if (value.kind == Kind::Array || value.kind == Kind::Object) pending.push_back(&value);
    }
  }
  return out;
}

}  // namespace ostrel::policy
