/*
 * Checks the string-level parts of the viewer's HTTP handling: which Host values pass, how escapes
 * and queries are decoded, and how responses are built and serialised. Inputs are literals, with
 * no socket or file involved. The response helpers yield a status, a content type and a body, and
 * format_viewer_response turns those three into the bytes sent.
 */
#include "review/viewer_http.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace ostrel::viewer {
namespace {

TEST(ViewerHost, AllowList) {
  struct Case {
    const char* host;
    bool allowed;
  };
  // A port, letter case and outer white space are ignored, but the remaining name must match in
  // full. The bare ::1 needs its own handling: cutting it at its last colon would leave just a
  // colon.
  const Case cases[] = {
      {"localhost", true},
      {"LOCALHOST:9473", true},
      {"127.0.0.1:9473", true},
      {"127.0.0.1:1", true},
      {"[::1]:9473", true},
      {"[::1]", true},
      {"::1", true},
      {"  localhost \t", true},
      {"localhost:", true},
      {"localhost.attacker.example", false},
      {"localhost.attacker.example:9473", false},
      {"attacker.example:9473", false},
      {"10.0.0.1:9473", false},
      {"127.0.0.2", false},
      {"[::2]:9473", false},
      {"evil:localhost", false},  // the name is what precedes the last colon
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_allowed_viewer_host(c.host), c.allowed) << c.host;
  }
}

TEST(ViewerPercentDecode, EscapesPlusAndInvalidSequences) {
  // The plus must not be replaced after the escapes are decoded, or the one that came from %2B
  // would turn into a space too.
  EXPECT_EQ(percent_decode("a+b%2Bc"), "a b+c");
  EXPECT_EQ(percent_decode("%4"), "%4");
  EXPECT_EQ(percent_decode("%zz"), "%zz");
  EXPECT_EQ(percent_decode("%"), "%");
  EXPECT_EQ(percent_decode("%C3%A9"), "\xC3\xA9");
  EXPECT_EQ(percent_decode("%c3%a9"), "\xC3\xA9");
  EXPECT_EQ(percent_decode("abc%3Adef"), "abc:def");
  // Decoding is a single pass: the percent sign produced here is not read again as the start of an
  // escape.
  EXPECT_EQ(percent_decode("50%25"), "50%");
  // A decoded byte sequence that is not UTF-8 becomes U+FFFD instead of reaching SQL.
  EXPECT_EQ(percent_decode("x%FFy"), "x\xEF\xBF\xBDy");
}

TEST(ViewerQuery, SplitsDecodesAndKeepsTheLastValue) {
  EXPECT_EQ(parse_query("limit=5&limit=7"), (QueryMap{{"limit", "7"}}));
  EXPECT_EQ(parse_query("&&limit=5&"), (QueryMap{{"limit", "5"}}));
  EXPECT_EQ(parse_query("q"), (QueryMap{{"q", ""}}));
  EXPECT_EQ(parse_query("q=a=b"), (QueryMap{{"q", "a=b"}}));
  // Splitting at & and = comes before decoding, so an escaped separator stays part of its key or
  // value.
  EXPECT_EQ(parse_query("q%3D=x%26y"), (QueryMap{{"q=", "x&y"}}));
  EXPECT_EQ(parse_query(""), QueryMap{});
}

TEST(ViewerResponseHead, NineLinesAndTheBody) {
  // The expected length 13 is 9 for Not Found, 2 line feeds, the x and a final line feed.
  const std::string text = format_viewer_response({404, kTextType, "Not Found\n\nx\n"});
  EXPECT_EQ(text,
            "HTTP/1.1 404 Not Found\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 13\r\n"
            "Connection: close\r\n"
            "Cache-Control: no-store\r\n"
            "X-Content-Type-Options: nosniff\r\n"
            "X-Frame-Options: DENY\r\n"
            "Referrer-Policy: no-referrer\r\n"
            "Content-Security-Policy: default-src 'none'; script-src 'unsafe-inline'; "
            "style-src 'unsafe-inline'; connect-src 'self'; img-src 'self'; base-uri 'none'; "
            "form-action 'none'\r\n"
            "\r\n"
            "Not Found\n\nx\n");
  // Content-Length counts bytes, not characters.
  EXPECT_THAT(format_viewer_response({200, kJsonType, "\"\xC3\xA9\""}),
              ::testing::HasSubstr("Content-Length: 4\r\n"));
  EXPECT_THAT(format_viewer_response({418, kTextType, ""}),
              ::testing::StartsWith("HTTP/1.1 418 Error\r\n"));
}

TEST(ViewerResponses, PlainTextAndJsonErrorShapes) {
  EXPECT_EQ(text_response("unknown viewer route"),
            (ViewerResponse{404, kTextType, "Not Found\n\nunknown viewer route\n"}));
  EXPECT_EQ(plain_text_error(405, "Ostrel viewer is read-only; only GET is supported").body,
            "Method Not Allowed\n\nOstrel viewer is read-only; only GET is supported\n");
  EXPECT_EQ(json_data_response(std::string("{}")), (ViewerResponse{200, kJsonType, "{}"}));
  // The kind of error picks the status, and the message is escaped for JSON so that its quotes do
  // not end the string.
  EXPECT_EQ(json_data_response(tl::unexpected(ViewerDataError::not_found("no \"x\""))),
            (ViewerResponse{404, kJsonType, R"({"error":"not_found","message":"no \"x\""})"}));
  EXPECT_EQ(json_data_response(tl::unexpected(ViewerDataError::audit_unavailable("m"))).status,
            503);
  EXPECT_EQ(json_data_response(tl::unexpected(ViewerDataError::bad_request("m"))).status, 400);
}

}  // namespace
}  // namespace ostrel::viewer
