// Line framing shared by both relay directions: cutting a byte stream into frames at
// line feeds under the frame limit, and writing whole frames towards the client.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/frame_json.hpp"
#include "mcp/frame_outline.hpp"

namespace ostrel::mcp_proxy {

// Cuts what is read from `fd` into frames: the bytes before each line feed, at most
// `limit` of them. An oversized line is skipped while it is read, never held whole; only
// its top-level id is kept, so that a request can be answered. A read error ends the
// stream at once, dropping a partly read frame. One thread uses a reader at a time.
class FrameReader {
 public:
  enum class Status {
    Frame,      // `frame` holds the next frame's bytes
    Oversized,  // a line longer than the limit was skipped through its line feed;
                // oversized_id() holds its id, when it had one
    End,        // end of the stream, or a read error
  };

  // Reads through a buffer of `buffer_size` bytes. The descriptor is not owned.
  FrameReader(int fd, std::size_t buffer_size, std::size_t limit = kFrameLimit);

  // The next frame; a final line without a line feed counts as a frame.
  Status next(std::string& frame);

  // The JSON text of the last oversized line's top-level id, if it had a scalar one.
  const std::optional<std::string>& oversized_id() const { return id_scanner_.id_text(); }

 private:
  TopLevelIdScanner id_scanner_;
  int fd_;
  std::size_t limit_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;  // unread bytes are buffer_[begin_, end_)
  std::size_t end_ = 0;
  bool ended_ = false;
};

// The frame as text: each invalid UTF-8 sequence replaced by U+FFFD, and one final
// carriage return removed.
std::string decode_line(std::string bytes);

// Writes `text` and one line feed to `fd`, whole (retrying short writes and EINTR).
// Returns the errno of a failed write, 0 on success.
int write_line(int fd, std::string_view text);

// The proxy's standard output towards the client, shared by both threads: each line
// is written whole under one lock, so frames of the two directions never interleave.
class ClientOutput {
 public:
  explicit ClientOutput(int fd) : fd_(fd) {}
  // Writes `text` and a line feed; false when the write fails.
  bool write_frame(std::string_view text);

 private:
  int fd_;
  std::mutex mutex_;
};

// The server's standard input, shared by the client loop (which relays the client's
// frames), the relay thread (which answers server requests the proxy refuses) and the
// thread that stops the proxy (which closes it). Frames are written whole under one
// lock. close() never waits for a write under way (a server that reads nothing would
// hold it forever): the writer closes the descriptor once its write ends.
class ServerInput {
 public:
  // Takes ownership of `fd` (-1: none).
  explicit ServerInput(int fd) : fd_(fd) {}
  ~ServerInput();
  ServerInput(const ServerInput&) = delete;
  ServerInput& operator=(const ServerInput&) = delete;

  // Writes `text` and a line feed; the errno of a failed write, EBADF once closed.
  int write_frame(std::string_view text);
  // Closes the descriptor now, or after the write under way; later writes fail.
  void close();

 private:
  std::mutex mutex_;
  int fd_;
  std::mutex close_mutex_;        // taken after mutex_, or tried before it (close())
  bool close_requested_ = false;  // under close_mutex_
};

}  // namespace ostrel::mcp_proxy
