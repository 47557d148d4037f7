// From one request text to one response: request line, method and Host checks, query
// decoding and the route table. Every route only reads.
#pragma once

#include <string_view>

#include "model/config.hpp"
#include "review/viewer_http.hpp"

namespace ostrel::viewer {

// The answer to the whole request text `request` (head, and any bytes after it, which
// are ignored). Never fails: malformed requests get 400, 403, 404 or 405 in plain text,
// endpoint failures their JSON error. The path is routed byte for byte before any
// percent-decoding; only the query and an event id are decoded.
ViewerResponse handle_viewer_request(std::string_view request, const config::RuntimePaths& paths);

}  // namespace ostrel::viewer
