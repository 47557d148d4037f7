// The viewer's documents about the local installation rather than its audit records:
// protection state with per-agent hook status, the active policy, one combined
// overview, the export and purge guidance and the published capability labels. Every
// body is compact JSON with object keys in ascending byte order.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "model/config.hpp"
#include "review/viewer_http.hpp"

namespace ostrel::viewer {

// "/api/status": snapshot, audit health, the two paths with whether they exist, and
// the claude_code, codex, qwen and mcp_proxy objects. Runs the tamper checks.
std::string load_viewer_status_json(const config::RuntimePaths& paths);

// "/api/policy": the loaded policy's id, version and rule count, the matching built-in
// pack id (null for any other policy id) and the three packs. A policy file that cannot
// be read or validated gives 503 "active policy unavailable ({})".
JsonResult load_viewer_policy_json(const config::RuntimePaths& paths);

// "/api/meta": the status paths and state, the guidance and the capability labels.
std::string load_viewer_meta_json(const config::RuntimePaths& paths);

// "/api/guidance": the constant export and purge guidance.
std::string render_viewer_guidance_json();

// The six constant capability label objects, in their fixed order.
nlohmann::json build_viewer_capability_labels();

// "/api/capabilities": the labels and their scope note.
std::string render_viewer_capabilities_json();

}  // namespace ostrel::viewer
