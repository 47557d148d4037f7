// `ostrel viewer`: a single-threaded HTTP/1.1 server on 127.0.0.1 that serves one
// request per connection until accepting fails, to the viewer's own user only.
//
// Nothing here is shared between threads. Connections are read and written without
// blocking, up to 32 at once, each with a whole-request deadline of 5 s to send its
// request and 5 s to read the answer, so a slow client never holds the others up.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "model/unique_fd.hpp"
#include "model/config.hpp"
#include "review/viewer_http.hpp"

namespace ostrel::viewer {

inline constexpr std::uint16_t kDefaultViewerPort = 9473;

// Whole-request deadlines: a client has this long from its connection to send the
// whole request, and again from the answer being ready to read all of it.
inline constexpr auto kRequestDeadline = std::chrono::seconds(5);

// Binds and starts, prints the start-up text on standard output and serves until
// accepting fails; returns only then, with that failure or the start failure: "failed
// to bind local viewer on 127.0.0.1:{}: {}", "failed to read viewer bind address: {}",
// "refusing to serve viewer on non-loopback address {}", "viewer accept failed on {}: {}".
ViewerError run_viewer_server(const config::RuntimePaths& paths, std::uint16_t port);

// A listening TCP socket on 127.0.0.1:`port` (0 lets the system choose).
tl::expected<UniqueFd, ViewerError> bind_viewer_listener(std::uint16_t port);

// "127.0.0.1:9473" for the listener's local address, after checking it is loopback.
tl::expected<std::string, ViewerError> viewer_local_address(int listener);

// The accept loop: serves each connection with serve_viewer_connection, printing its
// failure as "viewer connection error: {}" on standard error. A signal, an aborted or
// failed-in-flight connection is retried at once; running out of descriptors, buffers
// or memory after a short pause (a connection flood must not stop the viewer for
// good). Any other accept error ends the loop and is returned, naming `local_address`.
ViewerError serve_viewer_connections(int listener, const config::RuntimePaths& paths,
                                     std::string_view local_address);

// Serves one connected socket alone (the accept loop does the same for many at once):
// admits it, reads one request, answers it and shuts the sending side down. A peer off
// loopback, or whose socket belongs to another uid than this process's (asked of the
// kernel's socket diagnostics), is refused before anything is read. Failures before a request
// text exists (peer address, refused peer, read failure or deadline, empty, over-long or
// non-UTF-8 request) send nothing. The socket is left non-blocking; the caller closes it.
tl::expected<void, ViewerError> serve_viewer_connection(int fd, const config::RuntimePaths& paths);

// The start-up text: URL, bind scope, the audit database and policy file with whether
// they exist, the protection state (the snapshot runs the tamper checks), and how to stop.
std::string render_viewer_startup_message(const config::RuntimePaths& paths,
                                          std::string_view address);

}  // namespace ostrel::viewer
