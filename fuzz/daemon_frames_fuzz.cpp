// The daemon's frame reading on arbitrary streams: the first byte sets the size of the
// pieces the rest arrives in. Whatever the pieces, the lines given back are the stream's
// own lines in order, each UTF-8 and ending with its LF (only the last may lack one);
// a line read as JSON nests at most 128 deep and writes back to an equal value.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "decision/daemon_frames.hpp"
#include "decision/daemon_state.hpp"
#include "fuzz_check.hpp"
#include "model/text.hpp"

namespace {

using ostrel::daemon::FrameLines;

std::size_t depth_of(const nlohmann::json& value) {
  std::size_t deepest = 0;
  std::vector<std::pair<const nlohmann::json*, std::size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    auto [node, above] = pending.back();
    pending.pop_back();
    if (!node->is_structured()) continue;
    deepest = std::max(deepest, above + 1);
    for (const auto& child : *node) pending.emplace_back(&child, above + 1);
  }
  return deepest;
}

void check_line(const std::string& line) {
  OSTREL_FUZZ_CHECK(ostrel::text::is_valid_utf8(line));
  const auto frame = ostrel::daemon::parse_frame(line);
  if (!frame) return;
  OSTREL_FUZZ_CHECK(depth_of(*frame) <= 128);
  const auto again = ostrel::daemon::parse_frame(frame->dump());
  OSTREL_FUZZ_CHECK(again && *again == *frame);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0];
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

  FrameLines lines;
  std::string read;  // every line given back, joined
  bool stopped = false;
  for (std::size_t at = 0; at < stream.size() && !stopped; at += piece) {
    lines.append(stream.substr(at, piece));
    for (;;) {
      FrameLines::Next next = lines.next();
      if (next.kind == FrameLines::Kind::NeedMore) break;
      // Inputs stay far below the frame limit.
      OSTREL_FUZZ_CHECK(next.kind != FrameLines::Kind::TooLarge);
      if (next.kind == FrameLines::Kind::InvalidUtf8) {
        stopped = true;
        break;
      }
      OSTREL_FUZZ_CHECK(next.kind == FrameLines::Kind::Line);
      OSTREL_FUZZ_CHECK(next.line.find('\n') == next.line.size() - 1);
      check_line(next.line);
      read += next.line;
    }
    if (!stopped) {
      const std::size_t arrived = std::min(stream.size(), at + piece);
      OSTREL_FUZZ_CHECK(lines.holds_partial_line() == (read.size() < arrived));
    }
  }
  if (stopped) {
    // The stream's first line that is not UTF-8 is the one refused.
    OSTREL_FUZZ_CHECK(stream.starts_with(read));
    const std::size_t feed = stream.find('\n', read.size());
    OSTREL_FUZZ_CHECK(feed != std::string_view::npos);
    OSTREL_FUZZ_CHECK(
        !ostrel::text::is_valid_utf8(stream.substr(read.size(), feed + 1 - read.size())));
    return 0;
  }
  FrameLines::Next last = lines.finish();
  if (last.kind == FrameLines::Kind::Line) {
    OSTREL_FUZZ_CHECK(!last.line.empty() && last.line.find('\n') == std::string::npos);
    check_line(last.line);
    read += last.line;
  } else if (last.kind == FrameLines::Kind::InvalidUtf8) {
    OSTREL_FUZZ_CHECK(!ostrel::text::is_valid_utf8(stream.substr(read.size())));
    return 0;
  } else {
    OSTREL_FUZZ_CHECK(last.kind == FrameLines::Kind::End);
  }
  OSTREL_FUZZ_CHECK(read == stream);
  return 0;
}
