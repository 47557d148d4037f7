#include "model/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>
#include <utility>

extern char** environ;

namespace ostrel::process {
namespace {

// Descriptors opened while setting up one spawn; closed on every path out.
struct SetupFds {
  UniqueFd child_end[3];   // what becomes the child's fd 0, 1, 2 (none: inherit)
  UniqueFd parent_end[3];  // our ends of pipes
  UniqueFd error_read;
  UniqueFd error_write;
};

tl::expected<void, ProcessError> prepare_stream(Stream stream, int target, SetupFds& fds) {
  switch (stream) {
    case Stream::Inherit:
      return {};
    case Stream::Null: {
      const int fd = ::open("/dev/null", (target == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
      if (fd < 0) return tl::unexpected(ProcessError{errno});
      fds.child_end[target].reset(fd);
      return {};
    }
    case Stream::Pipe: {
      int ends[2];
      if (::pipe2(ends, O_CLOEXEC) != 0) return tl::unexpected(ProcessError{errno});
      // For stdin the child reads; for the outputs the child writes.
      fds.child_end[target].reset(target == 0 ? ends[0] : ends[1]);
      fds.parent_end[target].reset(target == 0 ? ends[1] : ends[0]);
      return {};
    }
  }
  return {};
}

// Reports `code` to the parent through the error pipe and ends the child.
[[noreturn]] void child_failed(int error_write, int code) {
  // The parent reads this errno; a short write still ends the child.
  [[maybe_unused]] const auto written = ::write(error_write, &code, sizeof code);
  ::_exit(127);
}

void set_disposition(int signal, void (*handler)(int), int error_write) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  if (::sigaction(signal, &action, nullptr) != 0) child_failed(error_write, errno);
}

// In the child between fork and exec: only async-signal-safe calls from here on.
[[noreturn]] void exec_child(const char* program, char* const* argv, char* const* envp,
                             int* child_end, const char* directory, int death_signal, pid_t parent,
                             const std::vector<int>& default_signals,
                             const std::vector<int>& ignored_signals, int error_write) {
  if (death_signal != 0) {
    if (::prctl(PR_SET_PDEATHSIG, death_signal) != 0) child_failed(error_write, errno);
    if (::getppid() != parent) ::raise(death_signal);
  }
  // Move sources that sit on a standard descriptor out of the way first, so that one
  // dup2 cannot overwrite the source of another.
  for (int target = 0; target < 3; ++target) {
    int& fd = child_end[target];
    if (fd >= 0 && fd < 3 && fd != target) {
      fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      if (fd < 0) child_failed(error_write, errno);
    }
  }
  for (int target = 0; target < 3; ++target) {
    const int fd = child_end[target];
    if (fd < 0) continue;
    if (fd == target) {
      // dup2 onto itself keeps close-on-exec set; clear it by hand.
      if (::fcntl(fd, F_SETFD, 0) != 0) child_failed(error_write, errno);
    } else if (::dup2(fd, target) < 0) {
      child_failed(error_write, errno);
    }
  }
  // Handlers first, mask second: a signal held back by the caller's mask must reach the
  // child with its default action, not the caller's handler.
  for (const int signal : default_signals) set_disposition(signal, SIG_DFL, error_write);
  for (const int signal : ignored_signals) set_disposition(signal, SIG_IGN, error_write);
  // Start from a clean signal mask whatever the spawning thread had blocked.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (directory != nullptr && ::chdir(directory) != 0) child_failed(error_write, errno);
  ::execve(program, argv, envp);
  child_failed(error_write, errno);
}

// Blocks SIGPIPE in this thread while feeding a child's stdin, so a child that exits
// without reading makes write() fail with EPIPE instead of killing us; a SIGPIPE raised
// by our own writes is consumed before the old mask comes back.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_mask_);
  }
  ~SigpipeGuard() {
    if (!was_pending_) {
      const timespec zero{0, 0};
      while (sigtimedwait(&pipe_set_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipe_set_;
  sigset_t old_mask_;
  bool was_pending_ = false;
};

}  // namespace

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdin_fd_(std::move(other.stdin_fd_)),
      stdout_fd_(std::move(other.stdout_fd_)),
      stderr_fd_(std::move(other.stderr_fd_)),
      status_(std::move(other.status_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0 && !status_) (void)wait();
    close_pipes();
    pid_ = std::exchange(other.pid_, -1);
    stdin_fd_ = std::move(other.stdin_fd_);
    stdout_fd_ = std::move(other.stdout_fd_);
    stderr_fd_ = std::move(other.stderr_fd_);
    status_ = std::move(other.status_);
  }
  return *this;
}

Child::~Child() {
  close_pipes();
  if (pid_ > 0 && !status_) (void)wait();
}

void Child::close_stdin() { stdin_fd_.reset(); }

void Child::close_pipes() {
  stdin_fd_.reset();
  stdout_fd_.reset();
  stderr_fd_.reset();
}

tl::expected<void, ProcessError> Child::send_signal(int signal) const {
  if (pid_ <= 0 || status_) return {};
  if (::kill(pid_, signal) != 0) return tl::unexpected(ProcessError{errno});
  return {};
}

tl::expected<ExitStatus, ProcessError> Child::wait() {
  if (status_) return *status_;
  // Closing our end of its stdin first: a child waiting for end of input must see it.
  close_stdin();
  int raw = 0;
  while (::waitpid(pid_, &raw, 0) < 0) {
    if (errno != EINTR) return tl::unexpected(ProcessError{errno});
  }
  return record(raw);
}

tl::expected<std::optional<ExitStatus>, ProcessError> Child::try_wait() {
  if (status_) return status_;
  int raw = 0;
  pid_t got;
  while ((got = ::waitpid(pid_, &raw, WNOHANG)) < 0) {
    if (errno != EINTR) return tl::unexpected(ProcessError{errno});
  }
  if (got == 0) return std::nullopt;
  return record(raw);
}

ExitStatus Child::record(int raw_status) {
  close_pipes();
  ExitStatus status;
  if (WIFEXITED(raw_status)) {
    status.exit_code = WEXITSTATUS(raw_status);
  } else {
    status.signal = WTERMSIG(raw_status);
  }
  status_ = status;
  return status;
}

tl::expected<Child, ProcessError> spawn(const std::string& program,
                                        const std::vector<std::string>& args,
                                        const SpawnOptions& options) {
  SetupFds fds;
  const Stream streams[3] = {options.stdin_stream, options.stdout_stream, options.stderr_stream};
  for (int target = 0; target < 3; ++target) {
    if (auto prepared = prepare_stream(streams[target], target, fds); !prepared) {
      return tl::unexpected(prepared.error());
    }
  }
  int error_pipe[2];
  if (::pipe2(error_pipe, O_CLOEXEC) != 0) return tl::unexpected(ProcessError{errno});
  fds.error_read.reset(error_pipe[0]);
  fds.error_write.reset(error_pipe[1]);

  // Everything the child needs is built before fork: allocating after it is unsafe.
  std::vector<std::string> argv_text;
  argv_text.reserve(args.size() + 1);
  argv_text.push_back(options.argv0.value_or(program));
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& word : argv_text) argv.push_back(word.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_text;
  std::vector<char*> envp;
  char* const* env = environ;
  if (options.environment) {
    env_text = *options.environment;
    for (auto& entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);
    env = envp.data();
  }
  const char* directory = options.working_directory ? options.working_directory->c_str() : nullptr;
  const int death_signal = options.parent_death_signal.value_or(0);
  const pid_t parent = ::getpid();
  int child_end[3];
  for (int target = 0; target < 3; ++target) child_end[target] = fds.child_end[target].get();

  const pid_t pid = ::fork();
  if (pid < 0) return tl::unexpected(ProcessError{errno});
  if (pid == 0) {
    exec_child(program.c_str(), argv.data(), env, child_end, directory, death_signal, parent,
               options.default_signals, options.ignored_signals, fds.error_write.get());
  }
  fds.error_write.reset();
  for (UniqueFd& fd : fds.child_end) fd.reset();

  // The error pipe closes unread at a successful exec (close-on-exec); otherwise it
  // carries the errno of the step that failed.
  int child_errno = 0;
  ssize_t got = 0;
  do {
    got = ::read(fds.error_read.get(), &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);

  Child child;
  child.pid_ = pid;
  if (got > 0) {
    (void)child.wait();
    return tl::unexpected(ProcessError{child_errno});
  }
  child.stdin_fd_ = std::move(fds.parent_end[0]);
  child.stdout_fd_ = std::move(fds.parent_end[1]);
  child.stderr_fd_ = std::move(fds.parent_end[2]);
  return child;
}

tl::expected<std::string, ProcessError> find_program(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return std::string(name);
  const char* value = std::getenv("PATH");
  const std::string_view search = value != nullptr ? value : "/bin:/usr/bin";
  int failure = ENOENT;
  std::size_t start = 0;
  while (start <= search.size()) {
    std::size_t end = search.find(':', start);
    if (end == std::string_view::npos) end = search.size();
    const std::string_view dir = search.substr(start, end - start);
    std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/";
    candidate += name;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      failure = EACCES;
    }
    start = end + 1;
  }
  return tl::unexpected(ProcessError{failure});
}

tl::expected<RunResult, ProcessError> run(const std::string& program,
                                          const std::vector<std::string>& args,
                                          const RunOptions& options) {
  SpawnOptions spawn_options;
  spawn_options.stdin_stream = options.stdin_data ? Stream::Pipe : options.stdin_stream;
  spawn_options.stdout_stream = options.capture_stdout ? Stream::Pipe : options.stdout_stream;
  spawn_options.stderr_stream = options.capture_stderr ? Stream::Pipe : options.stderr_stream;
  spawn_options.environment = options.environment;
  spawn_options.working_directory = options.working_directory;

  auto spawned = spawn(program, args, spawn_options);
  if (!spawned) return tl::unexpected(spawned.error());
  Child child = std::move(*spawned);

  RunResult result;
  const SigpipeGuard sigpipe_guard;
  const std::string input = options.stdin_data.value_or("");
  std::size_t written = 0;
  int in_fd = child.stdin_fd();
  int out_fd = child.stdout_fd();
  int err_fd = child.stderr_fd();
  if (in_fd >= 0) {
    ::fcntl(in_fd, F_SETFL, ::fcntl(in_fd, F_GETFL) | O_NONBLOCK);
    if (input.empty()) {
      child.close_stdin();
      in_fd = -1;
    }
  }
  using Clock = std::chrono::steady_clock;
  const auto deadline =
      options.timeout ? std::optional(Clock::now() + *options.timeout) : std::nullopt;

  while (in_fd >= 0 || out_fd >= 0 || err_fd >= 0) {
    pollfd polled[3];
    nfds_t count = 0;
    if (in_fd >= 0) polled[count++] = {in_fd, POLLOUT, 0};
    if (out_fd >= 0) polled[count++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) polled[count++] = {err_fd, POLLIN, 0};
    int wait_ms = -1;
    if (deadline) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) {
        (void)child.send_signal(SIGKILL);
        result.timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(left.count());
    }
    if (::poll(polled, count, wait_ms) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (polled[i].revents == 0) continue;
      if (polled[i].fd == in_fd) {
        const ssize_t n = ::write(in_fd, input.data() + written, input.size() - written);
        if (n > 0) written += static_cast<std::size_t>(n);
        // EPIPE: the child stopped reading; the rest of the input is dropped.
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || written >= input.size()) {
          child.close_stdin();
          in_fd = -1;
        }
        continue;
      }
      char buffer[65536];
      const ssize_t n = ::read(polled[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (polled[i].fd == out_fd ? result.out : result.err)
            .append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        (polled[i].fd == out_fd ? out_fd : err_fd) = -1;  // closed by wait() below
      }
    }
  }
  // Outputs closed (or none captured) but the child may still run: keep the deadline.
  while (deadline && !result.timed_out) {
    auto ended = child.try_wait();
    if (!ended) return tl::unexpected(ended.error());
    if (*ended) break;
    const auto left = *deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
      (void)child.send_signal(SIGKILL);
      result.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(left, std::chrono::milliseconds(5)));
  }
  auto status = child.wait();
  if (!status) return tl::unexpected(status.error());
  result.status = *status;
  return result;
}

}  // namespace ostrel::process
