#include "decision/daemon_server.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "decision/daemon_frames.hpp"
#include "decision/daemon_routing.hpp"
#include "decision/tty_approval.hpp"
#include "model/fs.hpp"
#include "model/os_error.hpp"
#include "model/text.hpp"

namespace ostrel::daemon {

namespace {

using nlohmann::json;

// Lines about failing connections, at most this many a second. Any process of the user
// can make connections fail, and a flood of lines would scroll away the prompts read on
// the same terminal.
constexpr std::uint64_t kReportsPerSecond = 10;

// One whole line to standard error, so that lines of several threads do not mix; beyond
// the rate above a line is left out, and the next one shown says how many were.
void report(const std::string& message) {
  static std::mutex mutex;
  static Clock::time_point window_start;
  static std::uint64_t in_window = 0;
  static std::uint64_t left_out = 0;
  std::lock_guard lock(mutex);
  const auto now = Clock::now();
  if (now - window_start >= std::chrono::seconds(1)) {
    window_start = now;
    in_window = 0;
  }
  if (in_window == kReportsPerSecond) {
    ++left_out;
    return;
  }
  ++in_window;
  std::string lines;
  if (left_out > 0) {
    lines = "ostrel daemon: " + std::to_string(left_out) + " more lines like these left out\n";
    left_out = 0;
  }
  lines += "ostrel daemon: " + message + "\n";
  // Standard error is where failures are reported; when it fails there is no other.
  (void)fs::write_all(STDERR_FILENO, lines);
}

// Whether `arriving` ends a line that is not blank, `held` being the start of a line
// already read. Blank lines are skipped unanswered, so they must not mark a connection
// as having a frame on its way.
bool completes_frame(std::string_view held, std::string_view arriving) {
  std::string line(held);
  for (std::size_t feed; (feed = arriving.find('\n')) != std::string_view::npos;) {
    line.append(arriving.substr(0, feed + 1));
    if (!text::is_blank(line)) return true;
    line.clear();
    arriving.remove_prefix(feed + 1);
  }
  return false;
}

// Reads frame lines from a blocking stream. A line that has begun must be whole within
// `partial_timeout` of its first byte, or the read gives up (TimedOut): a client that
// sends half a frame, or trickles one, cannot hold its connection and its thread.
class LineReader {
 public:
  enum class Kind { Line, End, TooLarge, Failed, TimedOut };
  struct Result {
    Kind kind = Kind::End;
    std::string line;  // Line: the bytes with their LF; Failed: the error text
  };

  LineReader(int fd, const ConnectionOptions& options)
      : fd_(fd),
        partial_timeout_(options.partial_frame_timeout),
        on_line_arriving_(options.on_line),
        on_text_arriving_(options.on_text),
        on_idle_(options.on_idle) {}

  // The next line. `may_idle`: when nothing of a line is held and more must be awaited,
  // the connection is said to be idle, and its next frame is announced as its first was.
  Result next(bool may_idle) {
    for (;;) {
      FrameLines::Next line = lines_.next();
      switch (line.kind) {
        case FrameLines::Kind::Line:
          return {Kind::Line, std::move(line.line)};
        case FrameLines::Kind::TooLarge:
          return {Kind::TooLarge, {}};
        case FrameLines::Kind::InvalidUtf8:
          return {Kind::Failed, kInvalidUtf8Text};
        case FrameLines::Kind::End:
        case FrameLines::Kind::NeedMore:
          break;
      }
      if (!lines_.holds_partial_line()) {
        line_deadline_.reset();
        if (may_idle && announced_ && on_idle_) {
          on_idle_();
          announced_ = false;
          text_announced_ = false;
        }
      } else {
        if (!line_deadline_) line_deadline_ = Clock::now() + partial_timeout_;
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(*line_deadline_ - Clock::now()).count();
        if (left <= 0) return {Kind::TimedOut, {}};
        pollfd pfd{fd_, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, static_cast<int>(left));
        if (ready < 0) {
          if (errno == EINTR) continue;
          return {Kind::Failed, last_os_error_text()};
        }
        if (ready == 0) return {Kind::TimedOut, {}};
      }
      char chunk[65536];
      // Until a frame is announced the bytes are peeked at first: announced while they are
      // still queued, the accept loop never sees this connection with nothing waiting and
      // no frame announced.
      const bool announcing = !announced_ && on_line_arriving_;
      ssize_t got = ::recv(fd_, chunk, sizeof chunk, announcing ? MSG_PEEK : 0);
      if (announcing && got > 0) {
        if (!text_announced_ && on_text_arriving_ &&
            !text::is_blank(std::string_view(chunk, static_cast<std::size_t>(got)))) {
          text_announced_ = true;
          on_text_arriving_();
        }
        if (completes_frame(lines_.partial_line(),
                            std::string_view(chunk, static_cast<std::size_t>(got)))) {
          announced_ = true;
          on_line_arriving_();
        }
        got = ::recv(fd_, chunk, static_cast<std::size_t>(got), 0);
      }
      if (got < 0) {
        if (errno == EINTR) continue;
        return {Kind::Failed, last_os_error_text()};
      }
      if (got == 0) {
        FrameLines::Next last = lines_.finish();
        if (last.kind == FrameLines::Kind::Line) return {Kind::Line, std::move(last.line)};
        if (last.kind == FrameLines::Kind::InvalidUtf8) return {Kind::Failed, kInvalidUtf8Text};
        if (last.kind == FrameLines::Kind::TooLarge) return {Kind::TooLarge, {}};
        return {Kind::End, {}};
      }
      lines_.append(std::string_view(chunk, static_cast<std::size_t>(got)));
    }
  }

 private:
  int fd_;
  std::chrono::milliseconds partial_timeout_;
  std::function<void()> on_line_arriving_;
  std::function<void()> on_text_arriving_;
  std::function<void()> on_idle_;
  bool announced_ = false;
  bool text_announced_ = false;
  FrameLines lines_;
  std::optional<Clock::time_point> line_deadline_;  // while a line is partly read
};

// The connections being served, oldest first. When the table is full, a new
// connection takes the place of the oldest idle one (no frame being served and none
// arrived since its last, no bytes waiting but white space before any text; a desktop
// channel, registered or challenged, is never idle): a flood of idle connections, new or
// holding on after a frame, then cannot keep out the asks of well-behaved clients, which
// send their frame at once. Thread-safe.
class ConnectionTable {
 public:
  explicit ConnectionTable(std::size_t capacity) : capacity_(capacity) {}

  // Enters the connection on `fd` under a new id; nothing when no place is held by an
  // idle connection (the new one is then refused).
  std::optional<std::uint64_t> enter(int fd) {
    UniqueFd handle(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!handle.valid()) return std::nullopt;
    std::lock_guard lock(mutex_);
    if (entries_.size() >= capacity_) {
      // Bytes waiting unread mean a frame is on its way (a client writes its frame as
      // soon as it is connected, often before its connection is served), unless they are
      // blank lines on a connection that has sent no text: those are skipped unanswered,
      // and counted as a frame they would let idle connections whose threads have not yet
      // run fill the table and keep asks out.
      const auto idle = std::find_if(entries_.begin(), entries_.end(), [](const Entry& entry) {
        return !entry.framed && (entry.texted ? !bytes_waiting(entry.handle.get())
                                              : only_blank_waiting(entry.handle.get()));
      });
      if (idle == entries_.end()) return std::nullopt;
      // Its thread sees the end of the stream and finishes; the table's copy of the
      // descriptor keeps the number from being reused until then.
      ::shutdown(idle->handle.get(), SHUT_RDWR);
      entries_.erase(idle);
    }
    const std::uint64_t id = next_id_++;
    entries_.push_back({id, std::move(handle), false, false});
    return id;
  }

  // Called before the connection's first text is read: blank bytes waiting may then end
  // its frame.
  void mark_texted(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    for (Entry& entry : entries_) {
      if (entry.id == id) entry.texted = true;
    }
  }

  void mark_framed(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    for (Entry& entry : entries_) {
      if (entry.id == id) entry.framed = true;
    }
  }

  // Called when the connection waits for its next frame with nothing of one held.
  void mark_idle(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    for (Entry& entry : entries_) {
      if (entry.id == id) entry.framed = entry.texted = false;
    }
  }

  void leave(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [id](const Entry& entry) { return entry.id == id; });
  }

 private:
  struct Entry {
    std::uint64_t id;
    UniqueFd handle;
    bool framed;
    bool texted;
  };

  static bool bytes_waiting(int fd) {
    pollfd pfd{fd, POLLIN, 0};
    return ::poll(&pfd, 1, 0) != 0;
  }

  // Whether nothing but white space waits on `fd` (nothing at all counts too). More than
  // a peek's worth is taken as text.
  static bool only_blank_waiting(int fd) {
    char peeked[4096];
    const ssize_t got = ::recv(fd, peeked, sizeof peeked, MSG_PEEK | MSG_DONTWAIT);
    if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    if (got == 0) return false;  // the peer has ended: its thread is finishing already
    return static_cast<std::size_t>(got) < sizeof peeked &&
           text::is_blank(std::string_view(peeked, static_cast<std::size_t>(got)));
  }
  std::mutex mutex_;
  std::list<Entry> entries_;
  const std::size_t capacity_;
  std::uint64_t next_id_ = 0;
};

struct Challenge {
  std::string nonce;
  Clock::time_point expiry;
  std::string label;
};

// One connection's own state, owned by its thread.
class Connection {
 public:
  Connection(UniqueFd stream, PeerIdentity peer, SharedDaemon shared,
             std::chrono::milliseconds write_patience)
      : stream_(std::move(stream)),
        peer_(peer),
        shared_(std::move(shared)),
        write_patience_(write_patience) {}

  void serve(int read_fd, const ConnectionOptions& options) {
    LineReader reader(read_fd, options);
    for (;;) {
      // A desktop channel waits for asks to answer: it is never taken for an idle one.
      LineReader::Result read = reader.next(!channel_id_ && !challenge_);
      switch (read.kind) {
        case LineReader::Kind::Failed:
          report("connection read failed: " + read.line);
          return;
        case LineReader::Kind::End:
        case LineReader::Kind::TimedOut:
          return;
        case LineReader::Kind::TooLarge:
          (void)reply(error_frame("frame-too-large"));
          return;
        case LineReader::Kind::Line:
          break;
      }
      if (text::is_blank(read.line)) continue;
      const auto parsed = parse_frame(read.line);
      if (!parsed) {
        if (!reply(error_frame("malformed-json"))) return;
        continue;
      }
      const json& frame = *parsed;
      if (!has_version_one(frame)) {
        if (!reply(error_frame("unsupported-version"))) return;
        continue;
      }
      if (!dispatch(frame)) return;
    }
  }

  // Withdraws a registered channel and tells every ask it was notified of.
  void clean_up() {
    if (!channel_id_) return;
    auto state = shared_->state.lock();
    if (!state) return;
    std::string label = "channel";
    if (const auto entry = (*state)->channels.find(*channel_id_);
        entry != (*state)->channels.end()) {
      label = entry->second.label;
      (*state)->channels.erase(entry);
    }
    for (const auto& [ask_id, pending] : (*state)->pending_asks) {
      const auto& notified = pending.notified_channels;
      if (std::find(notified.begin(), notified.end(), *channel_id_) != notified.end()) {
        // False when the ask has settled already; nothing is waiting for this answer.
        (void)pending.sender.send({approval::ApprovalResponse::unavailable(), label});
      }
    }
  }

 private:
  // False when the peer has gone, or took too long to read: the stream may then hold part
  // of a frame, and the connection ends (a peer that sends and never reads would
  // otherwise hold its thread and its place for ever).
  [[nodiscard]] bool reply(const json& frame) {
    return write_frame(stream_.get(), frame, write_patience_).has_value();
  }

  // False when the connection must end.
  bool dispatch(const json& frame) {
    const std::string* type = text_at(frame, "type");
    const std::string_view word = type ? std::string_view(*type) : std::string_view();
    if (channel_id_) {
      if (word != "answer") return reply(error_frame("unknown-type"));
      if (auto refusal = submit_channel_answer(*shared_, frame, *channel_id_, peer_))
        return reply(*refusal);
      return true;
    }
    if (word == "ask") return reply(handle_ask(shared_, frame, peer_, stream_.get()));
    if (word == "status") {
      json status;
      {
        auto state = shared_->state.lock();
        if (!state) return false;
        status = (*state)->status_frame();
      }
      return reply(status);
    }
    if (word == "answer") return reply(error_frame("approval-capability-required"));
    if (word == "desktop-register") return register_desktop(frame);
    if (word == "desktop-proof") return prove_desktop(frame);
    return reply(error_frame("unknown-type"));
  }

  bool register_desktop(const json& frame) {
    DaemonMode mode;
    {
      auto state = shared_->state.lock();
      if (!state) return false;
      mode = (*state)->mode;
    }
    if (!verified_desktop_peer(mode, peer_.uid, peer_.pid)) {
      const std::string expected = mode.kind == DaemonMode::Kind::MacAppSupervisedUser
                                       ? "Some(" + debug_text(mode.supervised) + ")"
                                       : std::string("None");
      report("rejected desktop registration from uid=" + std::to_string(peer_.uid) +
             " pid=" + std::to_string(peer_.pid) + "; expected " + expected);
      (void)reply(error_frame("unverified-desktop"));
      return false;
    }
    auto nonce = random_nonce();
    if (!nonce) {
      (void)reply(error_frame("nonce-unavailable"));
      return false;
    }
    const std::string* label = text_at(frame, "label");
    challenge_ = Challenge{*nonce, Clock::now() + kChallengeLifetime,
                           label ? *label : std::string("desktop")};
    return reply({{"expires_in_ms", static_cast<std::uint64_t>(kChallengeLifetime.count())},
                  {"nonce", *nonce},
                  {"type", "desktop-challenge"},
                  {"v", std::uint64_t{1}}});
  }

  bool prove_desktop(const json& frame) {
    if (!challenge_) {
      (void)reply(error_frame("invalid-desktop-proof"));
      return false;
    }
    // A challenge is used at most once, whatever the outcome.
    const Challenge challenge = std::move(*challenge_);
    challenge_.reset();
    const std::string* nonce = text_at(frame, "nonce");
    if (Clock::now() > challenge.expiry || nonce == nullptr || *nonce != challenge.nonce) {
      (void)reply(error_frame("invalid-desktop-proof"));
      return false;
    }
    UniqueFd writer(::fcntl(stream_.get(), F_DUPFD_CLOEXEC, 0));
    if (!writer.valid()) return false;
    std::uint64_t id = 0;
    json status;
    {
      auto state = shared_->state.lock();
      if (!state) return false;
      id = (*state)->next_channel_id++;
      (*state)->channels.emplace(
          id, RegisteredChannel{challenge.label, peer_.uid, peer_.pid, std::move(writer)});
      status = (*state)->status_frame();
    }
    channel_id_ = id;  // withdrawn by clean_up whatever happens next
    return reply({{"channel_id", id}, {"type", "registered"}, {"v", std::uint64_t{1}}}) &&
           reply(status);
  }

  UniqueFd stream_;
  PeerIdentity peer_;
  SharedDaemon shared_;
  std::chrono::milliseconds write_patience_;
  std::optional<std::uint64_t> channel_id_;
  std::optional<Challenge> challenge_;
};

}  // namespace

DaemonIoError serve_connections(int listener, const SharedDaemon& shared,
                                const ServeLimits& limits) {
  const auto table = std::make_shared<ConnectionTable>(limits.max_connections);
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // A signal or a client that gave up before being accepted is no reason to stop.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Out of descriptors or memory, for this process or the system: the connections
      // being served will end and give them back, so wait a moment and accept again.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(limits.accept_retry_pause);
        continue;
      }
      return DaemonIoError(last_os_error_text());
    }
    UniqueFd connection(fd);
    const auto id = table->enter(fd);
    if (!id) continue;  // refused at once: closed unserved
    ++shared->open_connections;
    try {
      std::thread([connection = std::move(connection), shared, table, id = *id,
                   timeout = limits.partial_frame_timeout]() mutable {
        const ConnectionOptions options{timeout, [&table, id] { table->mark_framed(id); },
                                        [&table, id] { table->mark_texted(id); },
                                        [&table, id] { table->mark_idle(id); }};
        handle_connection(std::move(connection), shared, options);
        table->leave(id);
        --shared->open_connections;
      }).detach();
    } catch (const std::system_error&) {
      // No thread for this connection: it is closed unserved, the daemon goes on.
      table->leave(*id);
      --shared->open_connections;
    }
  }
}

void handle_connection(UniqueFd connection, const SharedDaemon& shared,
                       const ConnectionOptions& options) {
  const int fd = connection.get();
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    report("failed to make accepted connection blocking: " + last_os_error_text());
    return;
  }
  ucred credentials{};
  socklen_t length = sizeof credentials;
  errno = 0;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
      length != sizeof credentials) {
    report("rejected connection without peer credentials: " + last_os_error_text());
    return;
  }
  UniqueFd reading(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!reading.valid()) return;

  const PeerIdentity peer{static_cast<std::uint32_t>(credentials.uid),
                          static_cast<std::uint32_t>(credentials.pid)};
  std::chrono::milliseconds write_patience = kFrameWritePatience;
  if (auto state = shared->state.lock()) write_patience = (*state)->write_patience;
  Connection served(std::move(connection), peer, shared, write_patience);
  try {
    served.serve(reading.get(), options);
  } catch (...) {
    // Ends only this connection; a lock held at the throw is now unusable.
  }
  try {
    served.clean_up();
  } catch (...) {
  }
}

bool verified_desktop_peer(const DaemonMode& mode, std::uint32_t uid, std::uint32_t pid) {
  if (mode.kind == DaemonMode::Kind::MacAppSupervisedUser) {
    return uid == mode.supervised.uid && pid == mode.supervised.pid;
  }
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  char target[PATH_MAX];
  const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof target) return false;
  const std::filesystem::path executable(std::string(target, static_cast<std::size_t>(length)));
  if (executable != std::filesystem::path(kDesktopExecutable)) return false;
  struct stat st {};
  if (::stat(executable.c_str(), &st) != 0) return false;
  return st.st_uid == 0 && (st.st_mode & 0022) == 0;
}

}  // namespace ostrel::daemon
