// ostrel_pack_texts OUTPUT: writes the built-in packs' texts, rendered from the rule
// table, as C++ constants for builtin_packs.cpp. Run at build time, so that a hook
// comparing a policy file with the packs' texts renders nothing.
#include <cstdio>
#include <string>
#include <string_view>

#include "model/file_system.hpp"
#include "model/os_error.hpp"
#include "policy/pack_table.hpp"

namespace {

using ostrel::policy::BuiltInPolicyPack;

constexpr std::string_view kDelimiter = "ostrel_pack";

// One `inline constexpr std::string_view` holding the text as a raw string literal.
bool append_constant(std::string& out, std::string_view name, BuiltInPolicyPack pack) {
  const std::string text = ostrel::policy::render_pack_text(pack);
  const std::string closing = ")" + std::string(kDelimiter) + "\"";
  if (text.find(closing) != std::string::npos) {
    std::fprintf(stderr, "ostrel_pack_texts: a pack text holds the literal's end `%s`\n",
                 closing.c_str());
    return false;
  }
  out += "inline constexpr std::string_view ";
  out += name;
  out += " = R\"";
  out += kDelimiter;
  out += '(';
  out += text;
  out += closing;
  out += ";\n";
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: ostrel_pack_texts OUTPUT\n");
    return 2;
  }
  std::string out = "// Written by ostrel_pack_texts from src/policy/pack_table.cpp; not edited.\n";
  if (!append_constant(out, "kLocalDefaultPackText", BuiltInPolicyPack::LocalDefault) ||
      !append_constant(out, "kStrictPackText", BuiltInPolicyPack::Strict) ||
      !append_constant(out, "kQuietPackText", BuiltInPolicyPack::Quiet)) {
    return 1;
  }
  const std::string target = argv[1];
  auto written =
      ostrel::fs::replace_file(ostrel::fs::real_file_system(), target, target + ".tmp", out, 0644);
  if (!written) {
    std::fprintf(stderr, "ostrel_pack_texts: cannot write %s: %s\n", target.c_str(),
                 ostrel::os_error_text(written.error().code).c_str());
    return 1;
  }
  return 0;
}
