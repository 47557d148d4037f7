#include "review/viewer_router.hpp"

#include <optional>
#include <string>

#include "model/text.hpp"
#include "review/viewer_audit.hpp"
#include "review/viewer_page.hpp"
#include "review/viewer_status.hpp"

namespace ostrel::viewer {
namespace {

constexpr std::string_view kEventPrefix = "/api/events/";

// The line that starts `text`, without its line feed and one carriage return before it,
// and the text after the line feed (empty when there is none).
std::pair<std::string_view, std::string_view> split_line(std::string_view text) {
  const auto lf = text.find('\n');
  std::string_view line = text.substr(0, lf);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return {line, lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1)};
}

// The value of `line` when it is a header field named `name` (small letters; the field
// name compared in any letter case), trimmed of white space.
std::optional<std::string_view> field_value(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return std::nullopt;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = line[i] >= 'A' && line[i] <= 'Z' ? static_cast<char>(line[i] | 0x20) : line[i];
    if (c != name[i]) return std::nullopt;
  }
  return text::trim(line.substr(name.size() + 1));
}

bool starts_with_host_field(std::string_view line) { return field_value(line, "host").has_value(); }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// A request that a browser marks as coming from another site, or whose Origin is not
// the viewer's own ("http://" and the Host it was sent to). A page elsewhere could
// otherwise make the browser fetch the event list or the status (whose tamper check
// writes) on the user's behalf.
bool is_cross_site(std::string_view headers) {
  std::optional<std::string_view> host;
  std::optional<std::string_view> origin;
  while (!headers.empty()) {
    const auto [line, rest] = split_line(headers);
    if (line.empty()) break;
    if (auto site = field_value(line, "sec-fetch-site");
        site && equal_ignoring_ascii_case(*site, "cross-site")) {
      return true;
    }
    if (auto value = field_value(line, "origin")) origin = value;
    if (auto value = field_value(line, "host")) host = value;
    headers = rest;
  }
  if (!origin) return false;
  return !host || host->empty() ||
         !equal_ignoring_ascii_case(*origin, "http://" + std::string(*host));
}

// Every Host line of the head must name this machine; one without a value passes, and
// so does a request without any. Nothing after the blank line is a header.
bool host_lines_allowed(std::string_view headers) {
  while (!headers.empty()) {
    const auto [line, rest] = split_line(headers);
    if (line.empty()) break;
    if (starts_with_host_field(line)) {
      const std::string_view value = text::trim(line.substr(5));
      if (!value.empty() && !is_allowed_viewer_host(value)) return false;
    }
    headers = rest;
  }
  return true;
}

ViewerResponse route(std::string_view path, const QueryMap& query,
                     const config::RuntimePaths& paths) {
  // The prefix comes first: "/api/events" and "/api/events/x" are different routes.
  if (path.starts_with(kEventPrefix)) {
    const std::string_view id = path.substr(kEventPrefix.size());
    if (id.empty()) return text_response("missing event id");
    return json_data_response(load_viewer_event_detail_json(paths.audit_db, percent_decode(id)));
  }
  if (path == "/") return {200, kHtmlType, std::string(render_viewer_ui_page())};
  if (path == "/health") {
    return {200, kJsonType, R"({"status":"ok","mode":"local read-only","bind":"127.0.0.1"})"};
  }
  if (path == "/api/meta") return json_data_response(load_viewer_meta_json(paths));
  if (path == "/api/status") return json_data_response(load_viewer_status_json(paths));
  if (path == "/api/policy") return json_data_response(load_viewer_policy_json(paths));
  if (path == "/api/events") {
    return json_data_response(load_viewer_events_json(paths.audit_db, query));
  }
  if (path == "/api/summary" || path == "/api/audit-summary") {
    return json_data_response(load_viewer_audit_summary_json(paths));
  }
  if (path == "/api/guidance") return {200, kJsonType, render_viewer_guidance_json()};
  if (path == "/api/capabilities") return {200, kJsonType, render_viewer_capabilities_json()};
  return text_response("unknown viewer route");
}

}  // namespace

ViewerResponse handle_viewer_request(std::string_view request, const config::RuntimePaths& paths) {
  if (request.empty()) return plain_text_error(400, "missing request line");
  const auto [request_line, headers] = split_line(request);
  const auto method = text::next_word(request_line);
  if (method.word.empty()) return plain_text_error(400, "missing HTTP method");
  const auto target = text::next_word(method.rest);
  if (target.word.empty()) return plain_text_error(400, "missing request path");
  if (method.word != "GET") {
    return plain_text_error(405, "Ostrel viewer is read-only; only GET is supported");
  }
  if (!host_lines_allowed(headers)) {
    return plain_text_error(403, "viewer accepts Host localhost or 127.0.0.1 only");
  }
  if (is_cross_site(headers)) {
    return plain_text_error(403, "viewer refuses cross-site requests; open it from its own URL");
  }
  const auto question = target.word.find('?');
  const std::string_view path = target.word.substr(0, question);
  const QueryMap query = question == std::string_view::npos
                             ? QueryMap{}
                             : parse_query(target.word.substr(question + 1));
  return route(path, query, paths);
}

}  // namespace ostrel::viewer
