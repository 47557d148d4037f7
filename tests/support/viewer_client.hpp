// A client of a running `ostrel viewer`: a free loopback port to start it on, and raw
// requests to it, for end-to-end tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "model/unique_fd.hpp"
#include "review/viewer_server.hpp"

namespace ostrel::testing {

// A port that was free a moment ago (the listener is closed again before use).
inline std::uint16_t free_port() {
  auto listener = viewer::bind_viewer_listener(0);
  EXPECT_TRUE(listener);
  auto address = viewer::viewer_local_address(listener->get());
  return static_cast<std::uint16_t>(std::stoi(address->substr(address->rfind(':') + 1)));
}

// Reads from `fd` until `text` holds `wanted` or 20 s pass.
inline std::string read_until(int fd, const std::string& wanted) {
  std::string text;
  char buffer[4096];
  while (text.find(wanted) == std::string::npos) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 20000) <= 0) break;
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

// A connection to the loopback `port`; a refused one fails the test.
inline UniqueFd connect_loopback(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  return fd;
}

// Sends `request` to the viewer on `port` and returns the whole answer.
inline std::string get(std::uint16_t port, const std::string& request) {
  UniqueFd fd = connect_loopback(port);
  EXPECT_EQ(::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  return read_until(fd.get(), "\x01never");  // to the end of the stream
}

}  // namespace ostrel::testing
