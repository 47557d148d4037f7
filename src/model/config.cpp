/*
 * Turns environment variables into the paths of a run, then reads and writes the small files at
 * those paths. RuntimePaths::from_env settles the executable first, because whether the install is
 * protected decides if the overrides count. Reading the telemetry switch or the active pack
 * reduces failure to no value, while changing the telemetry switch reports why it failed. That
 * change goes through a parsed document and is checked before the file is touched. Text bound for
 * TOML is escaped here, so paths with quotes or control characters still parse back.
 */
#include "model/config.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <array>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <system_error>

#include <toml++/toml.h>

#include "model/decimal.hpp"
#include "model/fs.hpp"
#include "model/os_error.hpp"
#include "model/shell_word.hpp"
#include "model/text.hpp"
#include "model/toml_error.hpp"
#include "model/toml_readback.hpp"

namespace ostrel::config {
namespace {

namespace stdfs = std::filesystem;

constexpr const char* kFallbackExecutable = "/usr/bin/ostrel";
// Stands in for a missing HOME, so paths built on it stay absolute instead of depending on the
// working directory.
constexpr const char* kUnusableHome = "/var/empty";
constexpr std::uint64_t kDefaultApprovalTimeout = 60;
// The policy and configuration decide what an agent may do: no one else may write them,
// and none of them is anyone else's to read.
constexpr mode_t kNewFileMode = 0600;

std::string quoted(const stdfs::path& path) { return "`" + path.string() + "`"; }

// stat follows links, so a link whose target is gone counts as nothing there.
bool metadata_readable(const stdfs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// Asks the kernel's link for the program's path instead of using the name it was called by;
// is_protected_install judges this path.
stdfs::path running_executable() {
  std::error_code error;
  stdfs::path path = stdfs::read_symlink("/proc/self/exe", error);
  if (error || path.empty()) return kFallbackExecutable;
  return path;
}

// The file as text; a missing file is the empty text, every other failure an error.
tl::expected<std::string, ConfigError> read_config_text(const stdfs::path& path) {
  auto bytes = fs::read_file(path);
  if (!bytes) {
    if (bytes.error().code == ENOENT) return std::string();
    return fail<ConfigError>("failed to read config " + quoted(path) + ": " +
                             os_error_text(bytes.error().code));
  }
  // Refused instead of repaired: write_telemetry_enabled writes back what it read here, and
  // replaced bytes would alter the user's file.
  if (!text::is_valid_utf8(*bytes)) {
    return fail<ConfigError>("failed to read config " + quoted(path) + ": " + kInvalidUtf8Text);
  }
  return std::move(*bytes);
}

tl::expected<void, ConfigError> write_text(const stdfs::path& path, std::string_view text) {
  if (auto written = fs::write_in_place(path, text, kNewFileMode); !written) {
    return fail<ConfigError>("failed to write " + quoted(path) + ": " +
                             os_error_text(written.error().code));
  }
  return {};
}

}  // namespace

// Scans bytes, not characters. The lossy conversion comes first, so the two-byte test below can
// rely on well-formed sequences.
std::string toml_basic_string(std::string_view raw) {
  const std::string text = text::to_utf8_lossy(raw);
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    switch (byte) {
      case '\b':
        out += "\\b";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      default:
        break;
    }
    unsigned code = 0;
    if (byte < 0x20 || byte == 0x7F) {
      code = byte;
    } else if (byte == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      code = static_cast<unsigned char>(text[i + 1]);  // U+0080..U+009F
      ++i;
    } else {
      out += text[i];
      continue;
    }
    out += "\\u00";
    text::append_hex_byte(out, static_cast<unsigned char>(code));
  }
  out += '"';
  return out;
}

std::string toml_key(std::string_view key) {
  // all_of is true for an empty range, hence the separate test for an empty key. A dot is not
  // bare: a.b has to be quoted, or TOML would read it as key b inside table a.
  const bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
  return bare ? std::string(key) : toml_basic_string(key);
}

std::optional<stdfs::path> non_empty_path_from_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !text::is_valid_utf8(value)) return std::nullopt;
  const std::string_view trimmed = text::trim(value);
  if (trimmed.empty()) return std::nullopt;
  return stdfs::path(std::string(trimmed));
}

RuntimePaths RuntimePaths::from_env() {
  RuntimePaths paths;
  // Must be set before is_protected_install is asked below, since that looks at nothing else in
  // the paths.
  paths.executable = running_executable();
  const std::optional<stdfs::path> home_env = non_empty_path_from_env("HOME");
  const stdfs::path home = home_env.value_or(kUnusableHome);
  const stdfs::path config_home =
      non_empty_path_from_env("XDG_CONFIG_HOME").value_or(home / ".config");
  const stdfs::path state_home =
      non_empty_path_from_env("XDG_STATE_HOME").value_or(home / ".local/state");
  paths.config_dir = config_home / "ostrel";
  paths.config_file = paths.config_dir / "config.toml";
  paths.policy_file = paths.config_dir / "policy.toml";
  paths.audit_db = state_home / "ostrel" / "audit.sqlite3";
  // Tests home_env, not home, so the /var/empty fallback never produces a settings path.
  if (home_env) paths.claude_code_settings = *home_env / ".claude" / "settings.json";
  // The overrides that the texts advise; a protected install keeps the paths that
  // its administrator set up.
  if (!is_protected_install(paths)) {
    if (auto audit_db = non_empty_path_from_env("OSTREL_AUDIT_DB")) paths.audit_db = *audit_db;
    if (auto settings = non_empty_path_from_env("OSTREL_CLAUDE_CODE_SETTINGS")) {
      paths.claude_code_settings = *settings;
    }
  }
  return paths;
}

std::optional<stdfs::path> codex_hooks_path() {
  // A usable override is returned before HOME is looked at, so it works without one.
  if (auto hooks = non_empty_path_from_env("OSTREL_CODEX_HOOKS")) return hooks;
  auto home = non_empty_path_from_env("HOME");
  if (!home) return std::nullopt;
  return *home / ".codex" / "hooks.json";
}

std::optional<stdfs::path> qwen_settings_path() {
  if (auto settings = non_empty_path_from_env("OSTREL_QWEN_SETTINGS")) return settings;
  auto home = non_empty_path_from_env("HOME");
  if (!home) return std::nullopt;
  return *home / ".qwen" / "settings.json";
}

std::string initial_config_toml(const RuntimePaths& paths) {
  // Quoted twice, in this order: first for the shell, then for TOML. Parsing the file removes the
  // outer layer and leaves a command whose program path is still one shell word.
  const std::string hook_command = shell_word(paths.executable.string()) + " hook claude-code";
  return "[local]\npolicy_file = " + toml_basic_string(paths.policy_file.string()) +
         "\naudit_db = " + toml_basic_string(paths.audit_db.string()) +
         "\n\n[claude_code]\nhook_command = " + toml_basic_string(hook_command) + "\n";
}

tl::expected<void, ConfigError> ensure_parent_dir(const stdfs::path& path) {
  const stdfs::path parent = path.parent_path();
  if (parent.empty()) return {};
  if (auto created = fs::create_private_directories(parent); !created) {
    return fail<ConfigError>("failed to create directory " + quoted(parent) + ": " +
                             os_error_text(created.error().code));
  }
  return {};
}

tl::expected<bool, ConfigError> write_if_missing(const stdfs::path& path, std::string_view text) {
  // Returns before ensure_parent_dir, so finding something there creates no directory either.
  if (metadata_readable(path)) return false;
  if (auto parent = ensure_parent_dir(path); !parent) return tl::unexpected(parent.error());
  if (auto written = write_text(path, text); !written) return tl::unexpected(written.error());
  return true;
}

std::optional<bool> read_telemetry_enabled(const RuntimePaths& paths) {
  auto bytes = fs::read_file(paths.config_file);
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  try {
    // Looking up a missing table or key gives an empty view instead of throwing, so value_exact
    // yields nothing without separate tests.
    const toml::table document = toml::parse(*bytes);
    // value<bool>() would turn an integer into a boolean; only a TOML boolean counts.
    return document["telemetry"]["enabled"].value_exact<bool>();
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

tl::expected<void, ConfigError> write_telemetry_enabled(const RuntimePaths& paths, bool enabled) {
  const stdfs::path& path = paths.config_file;
  if (auto parent = ensure_parent_dir(path); !parent) return tl::unexpected(parent.error());
  auto text = read_config_text(path);
  if (!text) return tl::unexpected(text.error());

  // toml++ always yields a table at the top level, so that case needs no test here.
  toml::table document;
  // A missing file arrives as empty text and is treated like a blank one: the document starts as
  // an empty table.
  if (!text::is_blank(*text)) {
    try {
      document = toml::parse(*text);
    } catch (const toml::parse_error& error) {
      const toml::source_region& where = error.source();
      std::optional<SourceSpan> span;
      if (where.begin.line != 0) {
        span = SourceSpan{where.begin.line, where.begin.column, where.end.line, where.end.column};
      }
      return fail<ConfigError>("failed to parse config " + quoted(path) + ": " +
                               toml_error_text(*text, span, error.description()));
    }
  }
  toml::node* telemetry = document.get("telemetry");
  if (telemetry == nullptr) {
    // Points at the node inside the document, not at a copy, so setting the key below changes what
    // is written out.
    telemetry = &document.insert_or_assign("telemetry", toml::table{}).first->second;
  }
  // Null when telemetry is something else, as in telemetry = 1. That is reported instead of
  // replaced, so the user's value survives.
  toml::table* section = telemetry->as_table();
  if (section == nullptr) {
    return fail<ConfigError>("config " + quoted(path) + " [telemetry] section is not a table");
  }
  // Replaces an existing value of whatever type and leaves the section's other keys alone.
  section->insert_or_assign("enabled", enabled);

  std::ostringstream out;
  out << toml::toml_formatter(document, kTomlWriteFlags) << '\n';
  // Checked before write_text, so text that fails the check never replaces the file's content.
  if (auto fault = toml_readback_fault(out.str(), document)) {
    return fail<ConfigError>("config " + quoted(path) + " left as it was: its rewritten text " +
                             *fault);
  }
  return write_text(path, out.str());
}

std::optional<std::string> read_active_pack(const RuntimePaths& paths) {
  auto bytes = fs::read_file(paths.config_dir / "active_pack");
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  const std::string_view name = text::trim(*bytes);
  if (name.empty()) return std::nullopt;
  // Copied because name is a view into bytes, which ends with this function.
  return std::string(name);
}

void record_active_pack(const RuntimePaths& paths, std::string_view name) {
  (void)fs::create_private_directories(paths.config_dir);
  // A blank name leaves just a line feed, which read_active_pack reports as no pack.
  std::string line(text::trim(name));
  line += '\n';
  (void)fs::write_in_place(paths.config_dir / "active_pack", line, kNewFileMode);
}

void clear_active_pack(const RuntimePaths& paths) {
  ::unlink((paths.config_dir / "active_pack").c_str());
}

std::uint64_t approval_timeout_seconds() {
  const char* value = std::getenv("OSTREL_APPROVAL_TIMEOUT_SECS");
  if (value == nullptr || !text::is_valid_utf8(value)) return kDefaultApprovalTimeout;
  const std::optional<std::uint64_t> seconds = text::parse_unsigned_decimal(text::trim(value));
  // "+90" gives 90, while "0", "-5", "1.5" and a number beyond 64 bits give the default of 60.
  if (!seconds || *seconds == 0) return kDefaultApprovalTimeout;
  return *seconds;
}

// Compares text only and does not touch the file system. A relative path is never protected.
bool is_protected_install(const RuntimePaths& paths) {
  const std::string& path = paths.executable.native();
  if (path.empty() || path.front() != '/') return false;
  // Components as a path library sees them: repeated separators and "." pieces vanish.
  constexpr std::array<std::string_view, 3> kDirectory = {"usr", "libexec", "ostrel"};
  std::size_t matched = 0;
  std::size_t start = 1;
  // start may equal the size, after a trailing slash, which gives an empty piece. For
  // "/usr/libexec", of 12 characters, the last piece ends at 12 and start becomes 13, which ends
  // the loop with two matches: not protected.
  while (start <= path.size() && matched < kDirectory.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string_view piece = std::string_view(path).substr(start, end - start);
    start = end + 1;
    if (piece.empty() || piece == ".") continue;
    if (piece != kDirectory[matched]) return false;
    ++matched;
  }
  return matched == kDirectory.size();
}

}  // namespace ostrel::config
