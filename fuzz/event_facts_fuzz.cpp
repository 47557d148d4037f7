// The text helpers behind rule matching on arbitrary bytes. The input's first line is a
// protected-path marker, the rest the text under test. The shell reading of the text
// keeps its bounds (program index, nesting depth); a parsed host and port come from the
// token itself; a normalized path has no "." or empty component and is its own
// normal form; an absolute path is protected exactly when its normal form is.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "policy/event_facts.hpp"
#include "policy/protected_paths.hpp"
#include "policy/shell_reader.hpp"
#include "model/text.hpp"

namespace {

namespace policy = ostrel::policy;
namespace pp = ostrel::protected_paths;

bool within(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

void check_host(std::string_view word) {
  const auto host = policy::parse_host_port_token(word);
  if (!host) return;
  OSTREL_FUZZ_CHECK(!host->host.empty() && within(host->host, word));
  std::string lower(host->host);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  OSTREL_FUZZ_CHECK(lower.find('.') != std::string::npos || lower == "localhost");
}

void check_reading(std::string_view command) {
  policy::ShellEnvironment environment;
  environment.home = "/home/u";
  environment.workspace = "/home/u/proj";
  const policy::ShellReading reading = policy::read_shell_command(command, environment);
  for (const policy::SimpleCommand& simple : reading.commands) {
    OSTREL_FUZZ_CHECK(simple.program <= simple.words.size());
    OSTREL_FUZZ_CHECK(simple.depth <= 9);
    OSTREL_FUZZ_CHECK(simple.directory.empty() || simple.directory.starts_with('/'));
    if (simple.unknowable_program) OSTREL_FUZZ_CHECK(reading.unknowable);
    for (const policy::ShellWord& word : simple.words) check_host(word.value);
  }
}

void check_path(std::string_view path, const pp::MarkerList& markers) {
  const std::string normal = policy::normalize_path(path);
  OSTREL_FUZZ_CHECK(policy::normalize_path(normal) == normal);
  OSTREL_FUZZ_CHECK(normal.find("//") == std::string::npos);
  OSTREL_FUZZ_CHECK(normal.find("/./") == std::string::npos && !normal.ends_with("/."));
  if (path.starts_with('/')) OSTREL_FUZZ_CHECK(normal.starts_with('/'));
  // A leading ".." of a relative path vanishes from the normal form but stays a
  // component; at the root both drop it.
  if (path.starts_with('/') && path.find('\\') == std::string_view::npos) {
    OSTREL_FUZZ_CHECK(pp::path_is_ostrel_protected(path, markers) ==
                      pp::path_is_ostrel_protected(normal, markers));
  }
  for (const std::string& part : pp::normalized_components(path)) {
    OSTREL_FUZZ_CHECK(!part.empty() && part != "." && part.find('/') == std::string::npos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t feed = input.find('\n');
  const std::string_view marker = feed == std::string_view::npos ? "" : input.substr(0, feed);
  const std::string_view text = feed == std::string_view::npos ? input : input.substr(feed + 1);
  pp::MarkerList markers = pp::default_protected_path_markers();
  if (!marker.empty()) markers.emplace_back(marker);
  check_reading(text);
  check_path(text, markers);
  return 0;
}
