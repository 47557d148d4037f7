/*
 * Checks two ways of reading a JSON-RPC frame's id and the members that decide how the frame is
 * handled. One table goes through outline_frame, which takes the complete text at once and still
 * reports what it found when the frame is cut off. The other feeds TopLevelIdScanner the same kind
 * of text in pieces and expects one result for all piece sizes.
 */
#include "mcp/frame_outline.hpp"

#include <gtest/gtest.h>

#include <string>

#include "mcp/frame_json.hpp"

namespace ostrel::mcp_proxy {
namespace {

std::string id_of(const FrameOutline& outline) {
  return outline.id ? compact_sorted(*outline.id) : "<none>";
}

TEST(FrameOutline, FindsTheMembersTheProxyActsOn) {
  const struct {
    std::string text;
    bool whole;
    std::string id;
    const char* method;
    bool answer_error;  // has_error || result_is_error
    bool tools;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"text":"}]\"{"}],"isError":true}})", true, "3",
       nullptr, true, false},
      {R"( { "result" : { "tools" : [ ] } , "id" : "a\"b" } )", true, R"("a\"b")", nullptr, false, true},
      {R"({"result":{"t\u006fols":[]},"id":1.0})", true, "1.0", nullptr, false, true},
      {R"({"method":"roots/list","id":{"x":1},"params":{"id":9}})", true, "<none>", "roots/list",
       false, false},
      {R"({"error":{"code":1},"id":1,"id":2})", true, "2", nullptr, true, false},
      {R"({"id":1e400,"result":{}})", true, "1e400", nullptr, false, false},
      {R"({"id":7,"result":{"tools":[)", false, "7", nullptr, false, true},  // cut
      {R"({"id":7} x)", false, "7", nullptr, false, false},
      {R"([{"id":7}])", false, "<none>", nullptr, false, false},
  };
  for (const auto& c : cases) {
    const FrameOutline outline = outline_frame(c.text);
    EXPECT_EQ(outline.whole, c.whole) << c.text;
    EXPECT_EQ(id_of(outline), c.id) << c.text;
    EXPECT_EQ(outline.method.value_or("<none>"), c.method ? c.method : "<none>") << c.text;
    // The two flags are joined, so a row doesn't tell which of them was set.
    EXPECT_EQ(outline.has_error || outline.result_is_error, c.answer_error) << c.text;
    EXPECT_EQ(outline.result_has_tools, c.tools) << c.text;
  }
}

TEST(TopLevelIdScanner, FindsTheIdWhereverItStandsAcrossPieces) {
  const struct {
    std::string text;
    std::optional<std::string> id;
  } cases[] = {
      {R"({"method":"tools/call","params":{"id":1,"s":"\"}","id":[2]},"jsonrpc":"2.0","id":12})",
       "12"},
      {R"({ "id" : "w-1" , "params" : "x"})", R"("w-1")"},
      {R"({"id":"a\"b\\","x":1})", R"("a\"b\\")"},
      {R"({"id":1,"id":{"a":2}})", std::nullopt},
      {R"({"params":{"id":3}})", std::nullopt},
      {R"({"idx":3})", std::nullopt},
      {R"([{"id":3}])", std::nullopt},
      {R"({"id":)" + std::string(2'000, '1') + "}", std::nullopt},  // too long to keep
  };
  for (const auto& c : cases) {
    // With one byte per piece, a backslash and the quote it escapes arrive in separate calls, so
    // the scanner has to carry its state over. The last size passes the text whole.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, c.text.size()}) {
      TopLevelIdScanner scanner;
      for (std::size_t at = 0; at < c.text.size(); at += piece) {
        scanner.feed(std::string_view(c.text).substr(at, piece));
      }
      EXPECT_EQ(scanner.id_text(), c.id) << c.text << " in pieces of " << piece;
    }
  }
}

}  // namespace
}  // namespace ostrel::mcp_proxy
