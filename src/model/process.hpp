// Starting other programs: one helper for every child process the system runs
// (pkexec, systemctl, curl, sha256sum, wrapped commands, MCP servers).
//
// A program is always started by its path with an explicit argument list: no shell,
// no PATH search (callers that must search PATH resolve the path with find_program). Every
// descriptor this helper opens is close-on-exec, so a child sees only its three
// standard streams plus whatever the caller deliberately left inheritable.
//
// Thread-safety: spawn() forks; the child runs only async-signal-safe calls before
// exec, so it may be called from a multi-threaded process. A Child is owned by one
// thread at a time; pid() may be read from any thread (e.g. to forward signals).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "model/unique_fd.hpp"

namespace ostrel::process {

// errno of the step that failed (fork, pipe, exec, waitpid, ...). An exec failure in
// the child (missing program, not executable) is reported here, by spawn(), with the
// exec's own errno. Callers word their message with os_error_text(code).
struct ProcessError {
  int code = 0;
  friend bool operator==(const ProcessError&, const ProcessError&) = default;
};

// Where one standard stream of the child goes.
enum class Stream {
  Null,     // /dev/null
  Inherit,  // the parent's own descriptor
  Pipe,     // a pipe whose other end the parent holds (Child::stdin_fd() etc.)
};

struct SpawnOptions {
  Stream stdin_stream = Stream::Null;
  Stream stdout_stream = Stream::Inherit;
  Stream stderr_stream = Stream::Inherit;
  // The child's whole environment as "NAME=value" entries; nullopt inherits ours.
  std::optional<std::vector<std::string>> environment;
  // Directory the child starts in; nullopt keeps ours. A chdir failure is a spawn error.
  std::optional<std::string> working_directory;
  // Signal the child gets when the thread that spawned it ends (prctl PR_SET_PDEATHSIG).
  std::optional<int> parent_death_signal;
  // The child's argv[0]; nullopt passes the program path.
  std::optional<std::string> argv0;
  // Dispositions the child sets before its signal mask is cleared: `default_signals` get
  // their default action, `ignored_signals` are ignored. A caller that handles signals
  // and blocks them around spawn() keeps its own handler from running in the child
  // between fork and exec, and can hand on the dispositions it was started with.
  std::vector<int> default_signals;
  std::vector<int> ignored_signals;
};

// How a child ended: exactly one of the two fields is set.
struct ExitStatus {
  std::optional<int> exit_code;  // it called exit() with this status
  std::optional<int> signal;     // a signal ended it

  bool success() const { return exit_code == 0; }
  // The shell's convention: the exit code, or 128 plus the signal number.
  int shell_code() const { return exit_code ? *exit_code : 128 + signal.value_or(0); }

  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// A started child process. Not copyable; destroying a Child that was never waited for
// closes its pipes and reaps it (waiting for it to end), so no zombie is left behind.
class Child {
 public:
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // The parent's ends of the pipes asked for with Stream::Pipe, else -1. The Child owns
  // them; close_stdin() closes the write end early so the child sees end of input.
  int stdin_fd() const { return stdin_fd_.get(); }
  int stdout_fd() const { return stdout_fd_.get(); }
  int stderr_fd() const { return stderr_fd_.get(); }
  void close_stdin();

  // Sends `signal` to the child; fails with the errno of kill(2). Once the child has
  // been waited for this is a no-op that succeeds.
  tl::expected<void, ProcessError> send_signal(int signal) const;

  // The child's ending when it has already ended, nothing while it still runs; does
  // not block. Fails with waitpid's errno.
  tl::expected<std::optional<ExitStatus>, ProcessError> try_wait();

  // Blocks until the child ends (retrying on EINTR) and closes the remaining pipes.
  // Fails with waitpid's errno. A second call returns the first result.
  tl::expected<ExitStatus, ProcessError> wait();

 private:
  friend tl::expected<Child, ProcessError> spawn(const std::string&,
                                                 const std::vector<std::string>&,
                                                 const SpawnOptions&);
  Child() = default;
  void close_pipes();
  ExitStatus record(int raw_status);

  pid_t pid_ = -1;
  UniqueFd stdin_fd_;
  UniqueFd stdout_fd_;
  UniqueFd stderr_fd_;
  std::optional<ExitStatus> status_;
};

// Starts `program` (a path, used as is) with argv[0] = `program` followed by `args`.
// Fails, with nothing left running, when a pipe cannot be made, fork fails, or the
// child cannot set up its streams, directory or program (exec's errno, e.g. ENOENT).
tl::expected<Child, ProcessError> spawn(const std::string& program,
                                        const std::vector<std::string>& args,
                                        const SpawnOptions& options = {});

// `name` as execvp would find it: a name holding "/" is returned as it is; otherwise
// the first PATH directory holding it as an executable regular file (PATH unset
// searches "/bin:/usr/bin", an empty entry is "."). Fails with EACCES when the name was
// found only without execute permission, else with ENOENT.
tl::expected<std::string, ProcessError> find_program(std::string_view name);

// Options of run(): stdin is fed from `stdin_data` when it is set (through a pipe),
// otherwise it is `stdin_stream` (Null or Inherit). Each output is captured into the
// result when `capture_*` is true, otherwise it is `*_stream` (Null or Inherit).
struct RunOptions {
  std::optional<std::string> stdin_data;
  Stream stdin_stream = Stream::Null;
  bool capture_stdout = false;
  bool capture_stderr = false;
  Stream stdout_stream = Stream::Inherit;
  Stream stderr_stream = Stream::Inherit;
  std::optional<std::vector<std::string>> environment;
  std::optional<std::string> working_directory;
  // After this long the child is killed with SIGKILL and reaped; nullopt waits forever.
  std::optional<std::chrono::milliseconds> timeout;
};

struct RunResult {
  ExitStatus status;
  std::string out;  // captured standard output (empty unless captured)
  std::string err;  // captured standard error (empty unless captured)
  bool timed_out = false;
};

// Spawns, feeds standard input, collects the captured outputs until both close, and
// waits. A child that stops reading its input early is not an error (the rest of the
// input is dropped). Fails only as spawn() or Child::wait() fail.
tl::expected<RunResult, ProcessError> run(const std::string& program,
                                          const std::vector<std::string>& args,
                                          const RunOptions& options = {});

}  // namespace ostrel::process
