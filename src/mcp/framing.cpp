/*
 * Cuts a descriptor's bytes into lines and writes lines back to the two peers. FrameReader::next
 * refills its buffer only when the unread range is empty, so one read can serve several frames and
 * one frame can span many reads. Both write_frame methods call write_line under their own mutex;
 * ServerInput has a second mutex through which close() leaves the closing to a writer still at
 * work.
 */
#include "mcp/framing.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "mcp/frame_json.hpp"
#include "model/fs.hpp"
#include "model/text.hpp"

namespace ostrel::mcp_proxy {

FrameReader::FrameReader(int fd, std::size_t buffer_size, std::size_t limit)
    : fd_(fd), limit_(limit), buffer_(buffer_size) {}

FrameReader::Status FrameReader::next(std::string& frame) {
  frame.clear();
  bool collected = false;  // some byte of this frame was read
  bool oversized = false;
  for (;;) {
    if (begin_ == end_) {
      if (ended_) {
        if (oversized) return Status::Oversized;
        // ended_ stays set, so after a last line without a line feed the next call returns End
        // without reading again.
        return collected ? Status::Frame : Status::End;
      }
      const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ended_ = true;
        return Status::End;
      }
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
      if (n == 0) ended_ = true;
      continue;
    }
    const char* start = buffer_.data() + begin_;
    const std::size_t available = end_ - begin_;
    const void* feed = std::memchr(start, '\n', available);
    const std::size_t length =
        feed != nullptr ? static_cast<std::size_t>(static_cast<const char*>(feed) - start)
                        : available;
    collected = true;
    if (!oversized) {
      if (frame.size() + length > limit_) {
        oversized = true;
        // The part collected so far is fed first and the current piece below, so the scanner sees
        // the line from its first byte.
        id_scanner_ = TopLevelIdScanner();
        id_scanner_.feed(frame);
        frame.clear();
        frame.shrink_to_fit();
      } else {
        frame.append(start, length);
      }
    }
    if (oversized) id_scanner_.feed(std::string_view(start, length));
    if (feed != nullptr) {
      begin_ += length + 1;
      return oversized ? Status::Oversized : Status::Frame;
    }
    begin_ = end_;
  }
}

std::string decode_line(std::string bytes) {
  if (!text::is_valid_utf8(bytes)) bytes = text::to_utf8_lossy(bytes);
  if (!bytes.empty() && bytes.back() == '\r') bytes.pop_back();
  return bytes;
}

int write_line(int fd, std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line += text;
  line += '\n';
  auto written = fs::write_all(fd, line);
  return written ? 0 : written.error().code;
}

int ServerInput::write_frame(std::string_view text) {
  std::unique_lock<std::mutex> lock(mutex_);
  const int error = fd_ >= 0 ? write_line(fd_, text) : EBADF;
  // The write lock is given up under the close lock, so that close() either finds it
  // free or knows this check is still to come.
  const std::lock_guard<std::mutex> closing(close_mutex_);
  if (close_requested_ && fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  lock.unlock();
  return error;
}

void ServerInput::close() {
  const std::lock_guard<std::mutex> closing(close_mutex_);
  close_requested_ = true;
  // write_frame takes mutex_ and then close_mutex_, the reverse of the order here. Only trying the
  // lock keeps the two from deadlocking; when it fails, the writer finds close_requested_ set and
  // closes the descriptor.
  const std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
  if (lock.owns_lock() && fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

ServerInput::~ServerInput() {
  if (fd_ >= 0) ::close(fd_);
}

bool ClientOutput::write_frame(std::string_view text) {
  const std::lock_guard<std::mutex> lock(mutex_);
  return write_line(fd_, text) == 0;
}

}  // namespace ostrel::mcp_proxy
