// The viewer's small HTTP/1.1 layer: one request per connection, read whole with fixed
// limits, answered with one fixed set of headers and closed. No library is used because
// the answers to malformed requests (405 for any method but GET, routing on the raw
// path, the exact header lines) are part of the viewer's contract.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "model/error.hpp"

namespace ostrel::viewer {

// A server start, accept or per-connection failure; the message is the display form.
using ViewerError = ModuleError<struct ViewerErrorTag>;

inline constexpr std::string_view kHtmlType = "text/html; charset=utf-8";
inline constexpr std::string_view kJsonType = "application/json; charset=utf-8";
inline constexpr std::string_view kTextType = "text/plain; charset=utf-8";

// A request is read in pieces of at most kReadChunk bytes and may hold kRequestLimit.
inline constexpr std::size_t kReadChunk = 1024;
inline constexpr std::size_t kRequestLimit = 8192;

struct ViewerResponse {
  std::uint16_t status = 200;
  std::string_view content_type = kJsonType;  // one of the three constants above
  std::string body;

  friend bool operator==(const ViewerResponse&, const ViewerResponse&) = default;
};

// The failure of one JSON endpoint, answered as {"error":code,"message":message}.
struct ViewerDataError {
  std::string code;
  std::string message;
  std::uint16_t status = 0;

  static ViewerDataError bad_request(std::string message) {
    return {"bad_request", std::move(message), 400};
  }
  static ViewerDataError not_found(std::string message) {
    return {"not_found", std::move(message), 404};
  }
  static ViewerDataError audit_unavailable(std::string message) {
    return {"audit_unavailable", std::move(message), 503};
  }
  friend bool operator==(const ViewerDataError&, const ViewerDataError&) = default;
};

using JsonResult = tl::expected<std::string, ViewerDataError>;

// Query parameters by name, in ascending byte order; a repeated name keeps its last value.
using QueryMap = std::map<std::string, std::string>;

// "OK", "Bad Request", "Forbidden", "Not Found", "Method Not Allowed", "Service
// Unavailable"; "Error" for any other status.
std::string_view reason_phrase(std::uint16_t status);

// The status line, the eight fixed header lines, the blank line and the body.
std::string format_viewer_response(const ViewerResponse& response);

// A plain-text error: body "{reason phrase}\n\n{message}\n".
ViewerResponse plain_text_error(std::uint16_t status, std::string_view message);

// plain_text_error(404, message).
ViewerResponse text_response(std::string_view message);

// 200 with the JSON text, or the error's status with its compact error object.
ViewerResponse json_data_response(const JsonResult& result);

// True for a Host value naming this machine's loopback: "localhost", "127.0.0.1",
// "::1" or "[::1]", in any ASCII letter case, trimmed, with or without ":port" (the
// port itself is not examined).
bool is_allowed_viewer_host(std::string_view host);

// "+" as a space, "%hh" as its byte (a "%" without two hex digits stays), the result
// read as UTF-8 with each invalid sequence replaced by U+FFFD.
std::string percent_decode(std::string_view text);

// The query part of a target (after "?"): "&"-separated pieces, empty ones skipped,
// each split at its first "=" (none: empty value), name and value percent-decoded.
QueryMap parse_query(std::string_view query);

// Reads one request from the connected socket `fd`: pieces of at most kReadChunk bytes
// until the buffer holds CR LF CR LF or the peer stops sending. Fails with "viewer
// request read failed: {}" (also on the socket's receive time-out), "viewer received
// empty request", or "viewer request exceeded 8192 byte limit" when a read takes the
// buffer past kRequestLimit, even if that read also completed the head.
tl::expected<std::string, ViewerError> read_viewer_request(int fd);

// Adds one received piece to the request in `buffer`; true once the request is whole
// (it holds a blank line). Fails with "viewer request exceeded {} byte limit" when the
// buffer passes kRequestLimit, tested before the search for the blank line.
tl::expected<bool, ViewerError> append_request_bytes(std::string& buffer, std::string_view piece);

}  // namespace ostrel::viewer
