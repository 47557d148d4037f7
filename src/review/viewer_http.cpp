/*
 * Turns received bytes into request text and results into response bytes, along with the query and
 * Host parsing in between. The blocking reader passes each received piece to append_request_bytes,
 * which holds the size limit and the test for a whole request, so another read loop can apply the
 * same rules. parse_query splits first and has percent_decode decode the parts. JSON results and
 * plain-text errors both become a ViewerResponse, which format_viewer_response turns into the
 * final bytes.
 */
#include "review/viewer_http.hpp"

#include <sys/socket.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "model/os_error.hpp"
#include "model/text.hpp"

namespace ostrel::viewer {
namespace {

// Folds A to Z alone, whatever the locale; other bytes, including those of UTF-8 sequences, pass
// through unchanged.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Compares exactly, so the caller must fold the case and remove brackets and port first.
bool is_loopback_name(std::string_view name) {
  return name == "localhost" || name == "127.0.0.1" || name == "::1";
}

}  // namespace

std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 503:
      return "Service Unavailable";
    default:
      return "Error";
  }
}

std::string format_viewer_response(const ViewerResponse& response) {
  std::string out;
  out.reserve(512 + response.body.size());
  out += "HTTP/1.1 ";
  out += std::to_string(response.status);
  out += ' ';
  out += reason_phrase(response.status);
  out += "\r\nContent-Type: ";
  out += response.content_type;
  out += "\r\nContent-Length: ";
  // The length counts bytes, as HTTP requires: a body of "é" in UTF-8 gives 2.
  out += std::to_string(response.body.size());
  out +=
      "\r\nConnection: close"
      "\r\nCache-Control: no-store"
      "\r\nX-Content-Type-Options: nosniff"
      "\r\nX-Frame-Options: DENY"
      "\r\nReferrer-Policy: no-referrer"
      "\r\nContent-Security-Policy: default-src 'none'; script-src 'unsafe-inline'; "
      "style-src 'unsafe-inline'; connect-src 'self'; img-src 'self'; base-uri 'none'; "
      "form-action 'none'"
      "\r\n\r\n";
  out += response.body;
  return out;
}

ViewerResponse plain_text_error(std::uint16_t status, std::string_view message) {
  std::string body(reason_phrase(status));
  body += "\n\n";
  body += message;
  body += '\n';
  return {status, kTextType, std::move(body)};
}

ViewerResponse text_response(std::string_view message) { return plain_text_error(404, message); }

ViewerResponse json_data_response(const JsonResult& result) {
  if (result) return {200, kJsonType, *result};
  const nlohmann::json body = {{"error", result.error().code}, {"message", result.error().message}};
  // Messages may quote request bytes; replacing invalid UTF-8 keeps the answer writable.
  return {result.error().status, kJsonType,
          body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

bool is_allowed_viewer_host(std::string_view host) {
  const std::string value = ascii_lower(text::trim(host));
  // These forms come before the port split because "::1" has colons of its own: cut at the last
  // one it would leave ":" and be refused.
  if (is_loopback_name(value) || value == "[::1]") return true;
  // The last colon starts the port: "[::1]:8080" is cut to "[::1]", and the loops below strip it
  // to "::1".
  const auto colon = value.rfind(':');
  if (colon == std::string::npos) return false;
  std::string_view name = std::string_view(value).substr(0, colon);
  while (!name.empty() && (name.front() == '[' || name.front() == ']')) name.remove_prefix(1);
  while (!name.empty() && (name.back() == '[' || name.back() == ']')) name.remove_suffix(1);
  return is_loopback_name(name);
}

// A single pass that does not look at its own output again: "%2541" becomes "%41", not "A".
std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < text.size() && text::hex_digit_value(text[i + 1]) >= 0 &&
               text::hex_digit_value(text[i + 2]) >= 0) {
      // For "%2B" this is 2 * 16 + 11 = 43, the byte of "+", which stays a plus because the space
      // rule applies to the input alone.
      bytes += static_cast<char>(text::hex_digit_value(text[i + 1]) * 16 +
                                 text::hex_digit_value(text[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  // Conversion waits for all the bytes because one character can span several escapes, as "%C3%A9"
  // does for "é".
  return text::to_utf8_lossy(bytes);
}

// Splitting comes before decoding, so an escaped separator stays inside its value:
// "a=1&b=x%26y&a=2" gives a = "2" and b = "x&y".
QueryMap parse_query(std::string_view query) {
  QueryMap map;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    std::string name = percent_decode(piece.substr(0, eq));
    std::string value =
        eq == std::string_view::npos ? std::string() : percent_decode(piece.substr(eq + 1));
    map.insert_or_assign(std::move(name), std::move(value));
  }
  return map;
}

tl::expected<std::string, ViewerError> read_viewer_request(int fd) {
  std::string buffer;
  char chunk[kReadChunk];
  for (;;) {
    // Waits for data unless the socket has a time-out or is non-blocking; either of those ends in
    // the read failure below.
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail<ViewerError>("viewer request read failed: " + last_os_error_text());
    }
    if (got == 0) {
      if (buffer.empty()) return fail<ViewerError>("viewer received empty request");
      return buffer;  // the peer stopped sending: serve what arrived
    }
    auto whole =
        append_request_bytes(buffer, std::string_view(chunk, static_cast<std::size_t>(got)));
    if (!whole) return tl::unexpected(whole.error());
    if (*whole) return buffer;
  }
}

tl::expected<bool, ViewerError> append_request_bytes(std::string& buffer, std::string_view piece) {
  buffer.append(piece);
  // The limit is tested before the search, so a read that both completes the head and
  // passes the limit is refused.
  if (buffer.size() > kRequestLimit) {
    return fail<ViewerError>("viewer request exceeded " + std::to_string(kRequestLimit) +
                             " byte limit");
  }
  // The whole buffer is searched, not just the new piece, because the blank line can be split
  // between reads: "\r\n\r" at the end of one and "\n" at the start of the next.
  return buffer.find("\r\n\r\n") != std::string::npos;
}

}  // namespace ostrel::viewer
