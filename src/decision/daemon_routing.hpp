// How the approval daemon routes one ask: a remembered grant answers at once; otherwise
// every registered desktop channel is notified, the terminal prompt starts, and the
// first definitive answer before the deadline settles the ask. Each routing leaves one
// receipt row in the audit database.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "decision/approval.hpp"
#include "decision/daemon_state.hpp"

namespace ostrel::daemon {

inline constexpr std::uint64_t kDefaultDeadlineMs = 60'000;
inline constexpr std::uint64_t kDeadlineCapMs = 3'600'000;
inline constexpr std::uint64_t kRepositoryGrantLifetimeSecs = 28'800;

// The responder named when the asker hung up before its ask settled: the ask is then
// withdrawn ("unavailable"), and its prompt says "withdrawn: the agent stopped waiting".
inline constexpr std::string_view kAskerGoneResponder = "asker";

// Routes the "ask" frame of the connection whose peer is `asker` and returns the
// "answer" frame for it. Blocks until the ask settles (at most the capped deadline), or
// until the asking connection `asker_fd` (-1: not watched) hangs up.
// Never fails: an invalid ask, a missing nonce or an unusable lock is answered
// "unavailable" from "none". An ask under the id of one still open takes its place: the
// earlier asker is answered "unavailable" from "none" at once.
// `shared` is held by the terminal prompt thread, which may outlive the call.
nlohmann::json handle_ask(const SharedDaemon& shared, const nlohmann::json& frame,
                          PeerIdentity asker, int asker_fd = -1);

// Checks a registered channel's "answer" frame and hands it to the waiting ask.
// Nothing when accepted; otherwise the "error" frame to write back.
std::optional<nlohmann::json> submit_channel_answer(SharedDaemonState& shared,
                                                    const nlohmann::json& frame,
                                                    std::uint64_t channel_id, PeerIdentity peer);

// The response a channel's answer word stands for, or the refusal word
// ("invalid-response", "invalid-scoped-approval").
tl::expected<approval::ApprovalResponse, std::string_view> submitted_response(
    std::string_view word, const approval::ApprovalRequest& request);

// "approved", "approved_for_session", "approved_for_repo", "denied", "no_response",
// "unavailable".
std::string_view answer_word(const approval::ApprovalResponse& response);

// {"ask_id":…,"channel":…,"response":…,"type":"answer","v":1}.
nlohmann::json settled_answer_frame(std::string_view ask_id,
                                    const approval::ApprovalResponse& response,
                                    std::string_view channel);

// Upserts the receipt row for `event_id`. Every failure (directory, open, statement)
// is silent: a receipt never changes the answer.
void write_routing_receipt(const std::filesystem::path& audit_db, std::string_view event_id,
                           std::string_view channel, const approval::ApprovalResponse& response,
                           std::uint32_t channels_notified, Clock::duration elapsed);

}  // namespace ostrel::daemon
