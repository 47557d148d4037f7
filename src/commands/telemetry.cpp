/*
 * Decides whether telemetry is on, keeps the install id and the sent marker, and makes the
 * one-time check-in by running curl. Control starts in run_telemetry_command. Turning telemetry on
 * first stores the setting, then fire_optin_ping_once reads it back through effective_state,
 * checks the marker, obtains an id, runs curl and writes the marker. The functions share no
 * memory: their common state is config.toml, the two files in the configuration directory and the
 * OSTREL_NO_PING variable, all read afresh on each call. The setting must therefore be on disk
 * before the check-in is tried.
 */
#include "commands/telemetry.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <system_error>

#include <nlohmann/json.hpp>

#include "model/clock.hpp"
#include "model/fs.hpp"
#include "model/os_error.hpp"
#include "model/process.hpp"
#include "model/text.hpp"

namespace ostrel::telemetry {
namespace {

namespace stdfs = std::filesystem;
using config::RuntimePaths;

constexpr mode_t kStateFileMode = 0600;  // like the other files of the configuration directory

stdfs::path install_id_path(const RuntimePaths& paths) { return paths.config_dir / kInstallIdFile; }
stdfs::path marker_path(const RuntimePaths& paths) { return paths.config_dir / kPingMarkerFile; }

// The clock in nanoseconds as a 128-bit little-endian number with the process id
// XORed into bits 64 to 95. Only unique enough, not random: used without urandom.
std::array<unsigned char, 16> clock_bytes() {
  // The two values fill separate bytes: the clock takes bytes 0 to 7 and the process id bytes 8 to
  // 11, lowest byte first, while bytes 12 to 15 stay zero. A process id of 0x1234 gives bytes[8] =
  // 0x34 and bytes[9] = 0x12.
  const std::uint64_t nanos = clock::unix_nanos();
  const auto pid = static_cast<std::uint32_t>(::getpid());
  std::array<unsigned char, 16> bytes{};
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(nanos >> (8 * i));
  for (int i = 0; i < 4; ++i) bytes[8 + i] = static_cast<unsigned char>(pid >> (8 * i));
  return bytes;
}

// `lower` must already be in lower case, since only `text` is folded. Just A to Z change, by
// adding 32 ('F' 70 becomes 'f' 102), so the result does not depend on the locale.
bool ascii_equals_ignoring_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = (text[i] >= 'A' && text[i] <= 'Z') ? char(text[i] + 32) : text[i];
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

std::string_view source_text(Source source) {
  switch (source) {
    case Source::EnvOverride:
      return "env override (OSTREL_NO_PING)";
    case Source::Config:
      return "config ([telemetry] enabled)";
    case Source::Default:
      return "default (off; opt-in)";
  }
  // Reached only for a value outside the enumerators; the switch has no default label.
  return "";
}

bool is_uuid_v4(std::string_view text) {
  // 32 hexadecimal digits plus 4 dashes. The loop relies on this length to know that every fixed
  // position is present.
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (i == 14) {
      if (c != '4') return false;
    } else if (i == 19) {
      if (std::string_view("89abAB").find(c) == std::string_view::npos) return false;
    } else if (text::hex_digit_value(c) < 0) {
      return false;
    }
  }
  return true;
}

std::string generate_uuid_v4(const stdfs::path& random_source) {
  std::array<unsigned char, 16> bytes{};
  // A failed fill replaces the whole array, so no partly read bytes are mixed with the clock
  // bytes.
  if (!random_bytes::fill(bytes, random_source)) bytes = clock_bytes();
  // The upper half of byte 6 becomes the version and the top two bits of byte 8 the variant: 0xAB
  // turns into 0x4B, and 0xFF into 0xBF. In the text these digits land at positions 14 and 19,
  // where is_uuid_v4 checks them. This must follow the fill, which would overwrite them.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Two digits per byte put the dashes at text positions 8, 13, 18 and 23.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    text::append_hex_byte(out, bytes[i]);
  }
  return out;
}

std::optional<std::string> read_install_id(const RuntimePaths& paths) {
  auto bytes = fs::read_file(install_id_path(paths));
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  // Trimming drops the newline that the writers below append. `id` is only a view into `bytes`, so
  // the return has to copy it.
  const std::string_view id = text::trim(*bytes);
  if (!is_uuid_v4(id)) return std::nullopt;
  return std::string(id);
}

std::string ensure_install_id(const RuntimePaths& paths) {
  // A file with malformed content counts as no id and is overwritten with a new one. If storing
  // fails, the returned id is valid for this call but a later call will generate a different one.
  if (auto stored = read_install_id(paths)) return *stored;
  std::string id = generate_uuid_v4();
  (void)fs::create_private_directories(paths.config_dir);
  (void)fs::write_in_place(install_id_path(paths), id + "\n", kStateFileMode);
  return id;
}

// Unlike ensure_install_id, this reports failures, because storing the new id is the whole purpose
// of the call. The sent marker is left alone, so a new id does not lead to a second check-in.
tl::expected<std::string, commands::CommandError> reset_install_id(const RuntimePaths& paths) {
  const stdfs::path file = install_id_path(paths);
  if (auto parent = config::ensure_parent_dir(file); !parent) {
    return fail<commands::CommandError>(parent.error().message);
  }
  std::string id = generate_uuid_v4();
  if (auto written = fs::write_in_place(file, id + "\n", kStateFileMode); !written) {
    return fail<commands::CommandError>("failed to write install id: " +
                                        os_error_text(written.error().code));
  }
  return id;
}

bool ping_disabled_by_env() {
  const char* value = std::getenv("OSTREL_NO_PING");
  if (value == nullptr) return false;
  // A value that is not text still says the user set the variable to opt out.
  if (!text::is_valid_utf8(value)) return true;
  const std::string_view trimmed = text::trim(value);
  // " False " trims and folds to "false" and leaves telemetry to the setting, as do "0" and
  // blanks; "1", "no" and "00" all turn it off.
  return !(trimmed.empty() || trimmed == "0" || ascii_equals_ignoring_case(trimmed, "false"));
}

EffectiveState effective_state(const RuntimePaths& paths) {
  if (ping_disabled_by_env()) return {false, Source::EnvOverride};
  const std::optional<bool> enabled = config::read_telemetry_enabled(paths);
  // An absent setting and a stored false are both off, but they differ in the source that the
  // status report shows.
  if (!enabled) return {false, Source::Default};
  return {*enabled, Source::Config};
}

bool optin_ping_sent(const RuntimePaths& paths) {
  struct stat info {};
  // Only existence counts, never the content. lstat does not follow links, so a dangling symbolic
  // link with this name also counts as sent.
  return ::lstat(marker_path(paths).c_str(), &info) == 0;
}

std::string build_payload(std::string_view install_id) {
  // The ordered variant keeps insertion order; plain nlohmann::json would sort the keys.
  nlohmann::ordered_json payload;
  payload["v"] = 1;
  payload["install_id"] = std::string(install_id);
  payload["version"] = std::string(kVersion);
  payload["os"] = "linux";
  payload["channel"] = "cli";
  // An install id that is not UTF-8 cannot come from read_install_id; replace rather
  // than throw should a caller pass one.
  return payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

PingOutcome fire_optin_ping_once(const RuntimePaths& paths) {
  // Tested before the marker, so a disabled state gives Disabled even after an earlier check-in,
  // and returns before any id is created or file written.
  if (!effective_state(paths).on) return PingOutcome::Disabled;
  if (optin_ping_sent(paths)) return PingOutcome::AlreadySent;

  // The id is created and stored before curl is looked up, so it exists afterwards even where curl
  // is not installed. The payload starts with "{", which matters because curl's --data would take
  // a leading "@" as a file name.
  const std::string payload = build_payload(ensure_install_id(paths));
  if (const auto curl = process::find_program("curl")) {
    process::RunOptions options;
    options.stdin_stream = process::Stream::Null;
    options.stdout_stream = process::Stream::Null;
    options.stderr_stream = process::Stream::Null;
    // curl bounds its own run (--max-time); whether it started or succeeded is ignored.
    (void)process::run(*curl,
                       {"--max-time", "5", "--connect-timeout", "3", "--no-location", "--silent",
                        "--output", "/dev/null", "--data", payload, "-H",
                        "content-type: application/json", std::string(kPingUrl)},
                       options);
  }
  // Written whatever curl did: a failed check-in is never retried.
  (void)fs::create_private_directories(paths.config_dir);
  (void)fs::write_in_place(marker_path(paths), "sent\n", kStateFileMode);
  // Means that the single attempt is used up, not that delivery was confirmed.
  return PingOutcome::SentNow;
}

// Only `on` selects the text; the source is left to the status report.
std::string render_notice(const EffectiveState& state) {
  const std::string version(kVersion);
  if (!state.on) {
    return "Telemetry: OFF (default - nothing is sent unless you opt in).\n"
           "Opt in anytime: `ostrel telemetry on`. If you do, Ostrel sends one small anonymous "
           "check-in once, "
           "right then: a random install id, this version (" +
           version +
           "), your OS (linux/macos), and channel (\"cli\") - never commands, file paths, policy "
           "content, or agent "
           "activity. It never sends again - `setup` and `update` never send anything.\n"
           "Check anytime: `ostrel telemetry status`.\n";
  }
  return "Telemetry: ON (you opted in).\n"
         "Ostrel sent one small anonymous check-in once, at the moment you opted in: a random "
         "install id, this "
         "version (" +
         version +
         "), your OS (linux/macos), and channel (\"cli\") - never commands, file paths, policy "
         "content, or agent "
         "activity. Nothing else is sent - `setup` and `update` never send anything.\n"
         "Disable anytime: `ostrel telemetry off` or set OSTREL_NO_PING=1.\n"
         "Check anytime: `ostrel telemetry status`.\n";
}

}  // namespace ostrel::telemetry

namespace ostrel::commands {

tl::expected<std::string, CommandError> run_telemetry_command(const config::RuntimePaths& paths,
                                                              TelemetryCommand command) {
  const std::string config_file = paths.config_file.string();
  switch (command) {
    case TelemetryCommand::On: {
      // Must come before the check-in, which reads the setting again and would otherwise see the
      // old value. If the write fails, nothing is sent.
      if (auto written = config::write_telemetry_enabled(paths, true); !written) {
        return fail<CommandError>(written.error().message);
      }
      std::string checkin;
      switch (telemetry::fire_optin_ping_once(paths)) {
        case telemetry::PingOutcome::SentNow:
          checkin = "one anonymous check-in sent now (once per install)";
          break;
        case telemetry::PingOutcome::AlreadySent:
          checkin = "already sent on a previous opt-in; nothing sent now";
          break;
        // The setting was stored as true just above, so the text names the env override as what
        // still holds telemetry off. The command succeeds all the same, and the marker is not
        // written, so a later `on` without the override can still send.
        case telemetry::PingOutcome::Disabled:
          checkin = "not sent (telemetry disabled by env override)";
          break;
      }
      return "Ostrel telemetry: enabled\nconfig: " + config_file +
             " ([telemetry] enabled = true)\ncheck-in: " + checkin + "\n";
    }
    case TelemetryCommand::Off: {
      // The id and the marker stay in place, so turning telemetry on again after a check-in
      // reports it as already sent.
      if (auto written = config::write_telemetry_enabled(paths, false); !written) {
        return fail<CommandError>(written.error().message);
      }
      return "Ostrel telemetry: disabled\nconfig: " + config_file +
             " ([telemetry] enabled = false)\nnothing is sent; the one-time check-in only fires "
             "when you opt in\n";
    }
    case TelemetryCommand::Status: {
      // Reads only: it uses read_install_id rather than ensure_install_id, so asking for the
      // status never creates an id.
      const auto state = telemetry::effective_state(paths);
      return "Ostrel telemetry status\neffective: " + std::string(state.on ? "on" : "off") +
             "\nsource: " + std::string(telemetry::source_text(state.source)) +
             "\ninstall id: " + telemetry::read_install_id(paths).value_or("none yet") +
             "\none-time check-in: " +
             (telemetry::optin_ping_sent(paths) ? "sent (once, at opt-in)" : "not sent yet") +
             "\nfires: one anonymous check-in, sent once when you opt in; never on `setup`, "
             "`update`, or app launch\n"
             "payload: v, install_id, version, os, channel - never commands, paths, policy "
             "content, or agent "
             "activity\n"
             "disable: `ostrel telemetry off` or set OSTREL_NO_PING=1\n"
             "enable: `ostrel telemetry on`\n"
             "rotate id: `ostrel telemetry reset-id`\n";
    }
    case TelemetryCommand::ResetId: {
      auto id = telemetry::reset_install_id(paths);
      if (!id) return tl::unexpected(id.error());
      return "Ostrel telemetry: install id rotated\nnew install id: " + *id + "\n";
    }
  }
  return fail<CommandError>("unknown telemetry command");
}

}  // namespace ostrel::commands
