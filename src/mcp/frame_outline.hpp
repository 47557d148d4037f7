// The few members of a frame that the proxy acts on, read without building the frame's
// tree: for a server frame too large to parse whole (a tree costs many times the text),
// and for the start of a client frame cut at the limit (to answer it with its own id).
//
// Reads the top-level object's members in order, and the members of its "result"
// object, skipping every other value by its brackets and quotes. A repeated key counts
// by its last value, as a plain JSON map keeps it. It checks no more of the grammar
// than it needs to find these members: `whole` says it walked the object to its end.
// Pure; any thread; memory bounded by the members it keeps.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "model/strict_json.hpp"

namespace ostrel::mcp_proxy {

struct FrameOutline {
  bool whole = false;                  // an object, read to its closing brace, blanks after
  std::optional<strict_json::Node> id;  // when "id" is a scalar (containers are not kept)
  bool has_id = false;                 // "id" is present, whatever its value
  std::optional<std::string> method;   // when "method" is a string
  bool has_result = false;
  bool has_error = false;
  bool result_is_error = false;        // "result" is an object whose "isError" is true
  bool result_has_tools = false;       // "result" is an object with a "tools" member
  bool result_has_instructions = false;  // ... with an "instructions" member
};

// The outline of `text`; of a cut text, what was read before the cut (`whole` false).
FrameOutline outline_frame(std::string_view text);

// Finds the top-level "id" of a frame fed to it piece by piece, holding only that id:
// for a client request too large to hold, whose id may come last (the SDK client writes
// it after the params). Keys are compared as written (no escapes), as clients write
// them; an id of more than 1 KiB, or a container, is not kept.
class TopLevelIdScanner {
 public:
  void feed(std::string_view bytes);
  // The JSON text of the last whole scalar id read so far.
  const std::optional<std::string>& id_text() const { return id_; }

 private:
  enum class State { Start, Key, KeyString, Colon, Value, ValueString, ValueScalar, Nested, Next, Done };
  void finish_value();
  void step(char c);

  State state_ = State::Start;
  bool escaped_ = false;
  bool nested_string_ = false;
  std::size_t depth_ = 0;
  std::string key_;
  std::string value_;
  bool value_is_id_ = false;
  std::optional<std::string> id_;
};

}  // namespace ostrel::mcp_proxy
