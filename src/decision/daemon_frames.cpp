/*
 * Cuts a received byte stream into LF-terminated lines and reads fields from a line's JSON. Bytes
 * collect in buffer_; next() takes lines off its front, and finish() takes the unterminated rest.
 */
#include "decision/daemon_frames.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "decision/daemon_state.hpp"
#include "model/strict_json.hpp"
#include "model/text.hpp"

namespace ostrel::daemon {

FrameLines::Next FrameLines::next() {
  // One byte past the limit suffices: an LF at index kFrameLimit makes a line of kFrameLimit + 1
  // bytes, already too large.
  const std::size_t window = std::min(buffer_.size(), kFrameLimit + 1);
  if (scanned_ < window) {
    const void* found = std::memchr(buffer_.data() + scanned_, '\n', window - scanned_);
    if (found != nullptr) {
      const std::size_t length = static_cast<const char*>(found) - buffer_.data() + 1;
      if (length > kFrameLimit) return {Kind::TooLarge, {}};
      Next line{Kind::Line, buffer_.substr(0, length)};
      buffer_.erase(0, length);
      scanned_ = 0;
      return checked(std::move(line));
    }
    // No LF up to here, so the next call searches only newer bytes.
    scanned_ = window;
  }
  // The buffer is kept, so later calls report TooLarge again.
  if (buffer_.size() > kFrameLimit) return {Kind::TooLarge, {}};
  return {Kind::NeedMore, {}};
}

FrameLines::Next FrameLines::finish() {
  if (buffer_.empty()) return {Kind::End, {}};
  if (buffer_.size() > kFrameLimit) return {Kind::TooLarge, {}};
  // A last line without its LF is still a line.
  Next line{Kind::Line, std::move(buffer_)};
  // A moved-from string has unspecified content.
  buffer_.clear();
  scanned_ = 0;
  return checked(std::move(line));
}

FrameLines::Next FrameLines::checked(Next next) {
  // The bad line has already left buffer_, so reading can continue after it.
  if (!text::is_valid_utf8(next.line)) return {Kind::InvalidUtf8, {}};
  return next;
}

std::optional<nlohmann::json> parse_frame(std::string_view line) {
  auto tree = strict_json::parse(line);
  if (!tree) return std::nullopt;
  return strict_json::to_value(*tree);
}

const std::string* text_at(const nlohmann::json& frame, const char* key) {
  if (!frame.is_object()) return nullptr;
  const auto value = frame.find(key);
  if (value == frame.end() || !value->is_string()) return nullptr;
  // Points into `frame`, so it must not outlive it.
  return &value->get_ref<const std::string&>();
}

bool has_version_one(const nlohmann::json& frame) {
  if (!frame.is_object()) return false;
  const auto v = frame.find("v");
  return v != frame.end() && v->is_number_unsigned() && v->get<std::uint64_t>() == 1;
}

}  // namespace ostrel::daemon
