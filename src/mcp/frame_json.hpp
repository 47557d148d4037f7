// JSON-RPC frames as the proxy reads them, and the one way it writes a parsed value
// back as text (for hashes, id keys and argument summaries).
//
// Reading and writing here never recurse on the input's depth: frames are parsed by the
// strict reader (whose tree builder is iterative) and written back by an explicit stack,
// and a parsed frame is moved, never copied. All functions are pure and may run on any
// thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/strict_json.hpp"

namespace ostrel::mcp_proxy {

// The longest frame, in bytes before its line feed, that the proxy relays.
inline constexpr std::size_t kFrameLimit = 262'144;

// How deep a frame may nest. A frame of 256 KiB could nest 131 072 levels, and the
// strict reader's tree is destroyed recursively, which overflows the stack long before
// that in a sanitizer build; no MCP message comes near this depth.
inline constexpr std::size_t kFrameDepthLimit = 10'000;

// `text` parsed as one JSON value, white space around it allowed. An unpaired
// surrogate escape reads as U+FFFD, as the hook payloads read it. Nothing for text that
// is not JSON or nests deeper than kFrameDepthLimit.
std::optional<strict_json::Node> parse_frame(std::string_view text);

// The members of an object in ascending byte order of their keys, one per key (of
// repeated keys the last, as a plain JSON map keeps it).
std::vector<const strict_json::Member*> sorted_members(const strict_json::Node& object);

// Appends `value` as compact JSON with object keys in ascending byte order (of keys
// repeated in one object, the last counts): the bytes nlohmann's dump() gives for the
// same document.
void append_compact_sorted(std::string& out, const strict_json::Node& value);
std::string compact_sorted(const strict_json::Node& value);

}  // namespace ostrel::mcp_proxy
