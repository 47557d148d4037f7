// Frames on the daemon's socket as bytes: the line splitter both ends read with, and
// the JSON reading of one line. Pure functions of their input, so the fuzz targets can
// drive them without a socket.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ostrel::daemon {

// Collects received bytes and gives back whole lines of at most kFrameLimit bytes (LF
// included). The size is judged before the bytes are checked as UTF-8, so an over-long
// line always counts as too large whatever it holds. Not thread-safe; one per stream.
class FrameLines {
 public:
  enum class Kind {
    Line,         // `line` holds the bytes with their LF (none for a last line at the end)
    NeedMore,     // no whole line yet
    End,          // the stream ended with nothing buffered
    TooLarge,     // the line being read is longer than kFrameLimit
    InvalidUtf8,  // a whole line that is not UTF-8
  };
  struct Next {
    Kind kind = Kind::NeedMore;
    std::string line;
  };

  void append(std::string_view bytes) { buffer_.append(bytes); }

  // The next whole line, or why there is none.
  Next next();

  // At the end of the stream: a last line without its LF, or End.
  Next finish();

  // True when part of a line has arrived and its LF has not.
  bool holds_partial_line() const { return !buffer_.empty(); }

  // The part of a line that has arrived, when next() has said NeedMore.
  std::string_view partial_line() const { return buffer_; }

 private:
  static Next checked(Next next);

  std::string buffer_;
  std::size_t scanned_ = 0;
};

// The line as a JSON value, or nothing when it is not JSON. Read with the strict
// reader, so objects and arrays nest at most 128 deep: a frame is copied and written
// out again, and a deeper one would take the reading thread's stack with it.
std::optional<nlohmann::json> parse_frame(std::string_view line);

// The text at `key` of an object frame; nothing when absent or not a string.
const std::string* text_at(const nlohmann::json& frame, const char* key);

// Whether the frame states protocol version 1 ("v": 1, an unsigned number).
bool has_version_one(const nlohmann::json& frame);

}  // namespace ostrel::daemon
