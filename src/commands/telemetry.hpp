// Telemetry: off unless the user opts in; opting in sends one anonymous check-in per
// installation, ever. The opt-in setting lives in config.toml; the install id and the
// sent marker are files in the configuration directory; OSTREL_NO_PING forces it off.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "commands/command_error.hpp"
#include "model/config.hpp"
#include "model/random_bytes.hpp"

namespace ostrel::telemetry {

// The version this build reports in the check-in, the notice and `update`.
inline constexpr std::string_view kVersion = "0.4.0-beta.1";

// The check-in endpoint: one fixed HTTPS address whose path is "/ping".
inline constexpr std::string_view kPingUrl = "https://ping.ostrel.dev/ping";

inline constexpr std::string_view kRandomSource = random_bytes::kSource;

// The file names in the configuration directory.
inline constexpr std::string_view kInstallIdFile = "telemetry-install-id";
inline constexpr std::string_view kPingMarkerFile = "optin-ping-sent";

enum class Source { EnvOverride, Config, Default };

struct EffectiveState {
  bool on = false;
  Source source = Source::Default;
  friend bool operator==(const EffectiveState&, const EffectiveState&) = default;
};

// "env override (OSTREL_NO_PING)", "config ([telemetry] enabled)", "default (off; opt-in)".
std::string_view source_text(Source source);

enum class PingOutcome { SentNow, AlreadySent, Disabled };

// True for 36 characters: "-" at 8, 13, 18 and 23, "4" at 14, one of "89abAB" at 19,
// hexadecimal digits of either case elsewhere.
bool is_uuid_v4(std::string_view text);

// A new random UUID v4 in lower case from 16 bytes of `random_source`; when those
// cannot be read, from the clock and the process id (still version 4, variant 10xx).
std::string generate_uuid_v4(const std::filesystem::path& random_source = kRandomSource);

// The trimmed content of the id file when it is a valid UUID v4; nothing otherwise.
std::optional<std::string> read_install_id(const config::RuntimePaths& paths);

// The stored id, or a new one, which it tries to store (failures are ignored).
std::string ensure_install_id(const config::RuntimePaths& paths);

// Stores and returns a new id. Fails with the directory error of
// config::ensure_parent_dir or "failed to write install id: {}".
tl::expected<std::string, commands::CommandError> reset_install_id(
    const config::RuntimePaths& paths);

// True when OSTREL_NO_PING forces telemetry off: set to anything other than empty,
// "0" or "false" in any case after trimming. A value that is not UTF-8 opts out too.
bool ping_disabled_by_env();

// Off with the env override without reading config.toml; else the setting's value.
EffectiveState effective_state(const config::RuntimePaths& paths);

// Whether the one-time check-in has been made (its marker file exists).
bool optin_ping_sent(const config::RuntimePaths& paths);

// {"v":1,"install_id":…,"version":…,"os":"linux","channel":"cli"}, compact, that order.
std::string build_payload(std::string_view install_id);

// Sends the check-in once: nothing when the effective state is off or the marker
// exists; otherwise runs `curl` (found through PATH, no shell, null streams), waits for
// it, and writes the marker whatever curl did, so a failed ping is never repeated.
PingOutcome fire_optin_ping_once(const config::RuntimePaths& paths);

// The notice that `update` and `setup` print for the current effective state; every
// line ends in a newline.
std::string render_notice(const EffectiveState& state);

}  // namespace ostrel::telemetry

namespace ostrel::commands {

enum class TelemetryCommand { On, Off, Status, ResetId };

// `ostrel telemetry on|off|status|reset-id`: the report text. Only writing the setting
// (on, off) and storing a new id (reset-id) can fail; their messages are the error.
tl::expected<std::string, CommandError> run_telemetry_command(const config::RuntimePaths& paths,
                                                              TelemetryCommand command);

}  // namespace ostrel::commands
