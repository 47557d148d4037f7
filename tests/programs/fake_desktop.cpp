// A stand-in for the desktop approval program in the daemon tests: a line relay between
// its standard streams and the daemon socket named by its one argument. It is compiled
// (not a script) because the daemon verifies the peer's /proc/<pid>/exe, which for a
// script would name the interpreter.
//
// Standard input goes to the socket; the end of standard input shuts down the socket's
// writing side. Everything from the socket goes to standard output; the program ends
// when the daemon closes the connection.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

bool write_all(int fd, const char* data, size_t size, bool socket) {
  while (size > 0) {
    const ssize_t written = socket ? send(fd, data, size, MSG_NOSIGNAL) : write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fake_desktop <socket>\n");
    return 2;
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, argv[1], sizeof address.sun_path - 1);
  if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    std::fprintf(stderr, "connect: %s\n", std::strerror(errno));
    return 1;
  }
  bool input_open = true;
  char buffer[65536];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0},
                     {STDIN_FILENO, static_cast<short>(input_open ? POLLIN : 0), 0}};
    if (poll(fds, input_open ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if (fds[0].revents != 0) {
      const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) return 0;
      if (!write_all(STDOUT_FILENO, buffer, static_cast<size_t>(got), false)) return 1;
    }
    if (input_open && fds[1].revents != 0) {
      const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
      if (got <= 0) {
        input_open = false;
        shutdown(fd, SHUT_WR);
      } else if (!write_all(fd, buffer, static_cast<size_t>(got), true)) {
        return 1;
      }
    }
  }
}
