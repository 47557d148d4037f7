// JSON-RPC frames as the proxy reads them, and the one way it writes a parsed value
// back as text (for hashes, id keys and argument summaries).
//
// A frame of at most 256 KiB can nest about 130 000 levels. Reading, writing and
// destroying here never recurse on the input's depth: frames are parsed by the strict
// reader (whose tree is built and destroyed iteratively) and written back by an explicit
// stack, and a parsed frame is moved, never copied. All functions are pure and may run
// on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/strict_json.hpp"

namespace ostrel::mcp_proxy {

// The longest frame, in bytes before its line feed, that the proxy relays.
inline constexpr std::size_t kFrameLimit = 262'144;

// `text` parsed as one JSON value, white space around it allowed. An unpaired
// surrogate escape reads as U+FFFD, as the hook payloads read it; a number beyond the
// double range as an infinite Float that keeps its text. Nothing for text that
// is not JSON. No depth limit beyond what the frame size allows: the peers' JSON parsers
// accept any depth, and a deep server answer refused here would be relayed unchecked.
std::optional<strict_json::Node> parse_frame(std::string_view text);

// The members of an object in ascending byte order of their keys, one per key (of
// repeated keys the last, as a plain JSON map keeps it).
std::vector<const strict_json::Member*> sorted_members(const strict_json::Node& object);

// Appends `value` as compact JSON with object keys in ascending byte order (of keys
// repeated in one object, the last counts): the bytes nlohmann's dump() gives for the
// same document, except that an infinite Float is written as its text.
void append_compact_sorted(std::string& out, const strict_json::Node& value);
std::string compact_sorted(const strict_json::Node& value);

}  // namespace ostrel::mcp_proxy
