// `ostrel feedback [--event <id>]`: a local bundle a user may paste into the feedback
// page. Nothing is sent; the command makes no network connection.
#pragma once

#include <string>

#include "model/config.hpp"

namespace ostrel::feedback {

// The heading, version and doctor summary (protection state and both hook statuses),
// without commands, paths, policy content, secrets or environment values. Its scope line
// says what the bundle holds: with `heads_event`, the bundle goes on with one recorded
// event's explanation, whose target and workspace are a command or paths. Cannot fail;
// runs the protection snapshot, and with it the tamper checks and their side effects.
std::string render_feedback_bundle_header(const config::RuntimePaths& paths,
                                          bool heads_event = false);

// The closing note with the feedback page's address.
std::string render_feedback_footer();

}  // namespace ostrel::feedback
