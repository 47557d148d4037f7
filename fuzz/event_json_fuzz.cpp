// The event record's JSON on arbitrary input: a record that reads is written back to
// text that reads as the same record, and any field text, valid UTF-8 or not, is
// written as JSON that reads back as its UTF-8 form. The reader of the written form
// agrees with the general reader on every text it takes, and takes every written text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "model/event.hpp"
#include "model/text.hpp"

namespace {

using ostrel::event::CanonicalEvent;

void check_reader(std::string_view text) {
  if (auto written = ostrel::event::detail::from_written_json(text)) {
    auto general = ostrel::event::detail::from_any_json(text);
    OSTREL_FUZZ_CHECK(general);
    OSTREL_FUZZ_CHECK(*general == *written);
  }
  auto event = ostrel::event::from_json(text);
  if (!event) {
    OSTREL_FUZZ_CHECK(ostrel::fuzz::ends_with_position_in(event.error().message, text));
    return;
  }
  const std::string written = ostrel::event::to_json(*event);
  OSTREL_FUZZ_CHECK(ostrel::text::is_valid_utf8(written));
  OSTREL_FUZZ_CHECK(ostrel::event::detail::from_written_json(written));
  auto again = ostrel::event::from_json(written);
  OSTREL_FUZZ_CHECK(again);
  OSTREL_FUZZ_CHECK(*again == *event);
  OSTREL_FUZZ_CHECK(ostrel::event::to_json(*again) == written);
}

// The input's lines become the text fields of one record, one line each (the first lines
// the scalar texts, then the optional ones, the rest list entries; fields past the last
// line stay empty or absent); the record read back holds each line's UTF-8 form.
void check_writer(std::string_view input) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start <= input.size() && lines.size() < 16;) {
    const std::size_t feed = input.find('\n', start);
    const std::size_t end = feed == std::string_view::npos ? input.size() : feed;
    lines.push_back(input.substr(start, end - start));
    start = end + 1;
  }
  std::size_t next = 0;
  CanonicalEvent event;
  CanonicalEvent expected;
  std::string* scalars[] = {&event.event_id,    &event.timestamp,  &event.agent_kind,
                            &event.integration, &event.session_id, &event.workspace};
  std::string* expected_scalars[] = {&expected.event_id,   &expected.timestamp,
                                     &expected.agent_kind, &expected.integration,
                                     &expected.session_id, &expected.workspace};
  for (std::size_t i = 0; i < 6 && next < lines.size(); ++i, ++next) {
    *scalars[i] = std::string(lines[next]);
    *expected_scalars[i] = ostrel::text::to_utf8_lossy(lines[next]);
  }
  std::optional<std::string>* optionals[] = {&event.tool_name, &event.target,
                                             &event.arguments_summary, &event.decision_reason};
  std::optional<std::string>* expected_optionals[] = {&expected.tool_name, &expected.target,
                                                      &expected.arguments_summary,
                                                      &expected.decision_reason};
  for (std::size_t i = 0; i < 4 && next < lines.size(); ++i, ++next) {
    *optionals[i] = std::string(lines[next]);
    *expected_optionals[i] = ostrel::text::to_utf8_lossy(lines[next]);
  }
  for (; next < lines.size(); ++next) {
    event.risk_tags.emplace_back(lines[next]);
    expected.risk_tags.push_back(ostrel::text::to_utf8_lossy(lines[next]));
  }
  event.policy_match_details.push_back({event.event_id, event.risk_tags});
  expected.policy_match_details.push_back({expected.event_id, expected.risk_tags});

  const std::string written = ostrel::event::to_json(event);
  OSTREL_FUZZ_CHECK(ostrel::text::is_valid_utf8(written));
  auto back = ostrel::event::detail::from_written_json(written);
  OSTREL_FUZZ_CHECK(back);
  OSTREL_FUZZ_CHECK(*back == expected);
  auto general = ostrel::event::detail::from_any_json(written);
  OSTREL_FUZZ_CHECK(general);
  OSTREL_FUZZ_CHECK(*general == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_reader(text);
  check_writer(text);
  return 0;
}
