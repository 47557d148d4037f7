// The daemon client's reading of a reply line: any bytes give one of the answers and
// never more than the frame says. The first line of the input is the ask id. The frame
// is checked through the product's own JSON reading (which takes a lone surrogate as
// U+FFFD, as a plain JSON reader would not).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <string>

#include "decision/daemon_client.hpp"
#include "decision/daemon_frames.hpp"
#include "fuzz_check.hpp"

namespace {

using ostrel::approval::ApprovalResponse;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t feed = input.find('\n');
  const std::string_view ask_id = feed == std::string_view::npos ? "ask-1" : input.substr(0, feed);
  const std::string_view line = feed == std::string_view::npos ? input : input.substr(feed + 1);

  const ApprovalResponse response = ostrel::daemon::response_from_reply(line, ask_id);
  if (response == ApprovalResponse::unavailable()) return 0;
  // Anything else came from a well-formed answer frame for exactly this ask.
  const auto frame = ostrel::daemon::parse_frame(line);
  OSTREL_FUZZ_CHECK(frame && frame->is_object());
  OSTREL_FUZZ_CHECK(ostrel::daemon::has_version_one(*frame));
  const auto text = [&](const char* key) {
    const std::string* value = ostrel::daemon::text_at(*frame, key);
    return value == nullptr ? std::string() : *value;
  };
  OSTREL_FUZZ_CHECK(text("type") == "answer");
  OSTREL_FUZZ_CHECK(text("ask_id") == ask_id);
  const std::string word = text("response");
  if (response == ApprovalResponse::approved()) {
    OSTREL_FUZZ_CHECK(word == "approved" || word == "approved_for_session" ||
                      word == "approved_for_repo");
  } else if (response == ApprovalResponse::denied()) {
    OSTREL_FUZZ_CHECK(word == "denied");
  } else {
    OSTREL_FUZZ_CHECK(response == ApprovalResponse::no_response() && word == "no_response");
  }
  return 0;
}
