#include "policy/event_facts.hpp"

#include <algorithm>
#include <cstddef>

#include "model/config.hpp"
#include "model/fs.hpp"
#include "model/text.hpp"
#include "policy/command_tokens.hpp"
#include "policy/shell_reader.hpp"
#include "policy/substring.hpp"

namespace ostrel::policy {
namespace {

using event::ActionType;
using event::CanonicalEvent;

// Appends the lexically cleaned components of `path` to `out`: ".." pops one component
// and vanishes when there is none.
void append_lexical_components(std::vector<std::string_view>& out, std::string_view path) {
  for_each_path_component(path, [&](std::string_view piece) {
    if (piece != "..") {
      out.push_back(piece);
    } else if (!out.empty()) {
      out.pop_back();
    }
  });
}

bool is_file_action(const CanonicalEvent& event) {
  return event.action_type == ActionType::FileRead || event.action_type == ActionType::FileWrite ||
         event.action_type == ActionType::ConfigChange;
}

std::optional<std::string_view> path_fact(const CanonicalEvent& event) {
  const std::string_view target = event.target ? std::string_view(*event.target) : "";
  switch (event.action_type) {
    case ActionType::FileRead:
    case ActionType::FileWrite:
    case ActionType::ConfigChange:
      return target;
    default:
      break;
  }
  if (target.starts_with('/') || target.starts_with("./") || target.starts_with("../")) {
    return target;
  }
  return std::nullopt;
}

// No blank text, no line feed or space, no URL: only such a text is compared with the
// workspace.
bool is_plain_local_path(std::string_view s) {
  return !text::is_blank(s) && s.find('\n') == std::string_view::npos &&
         s.find(' ') == std::string_view::npos && !target_host(s);
}

// A file tool's path is one path whatever it holds ("/etc/cron.d/a b"); only a shell
// command's words are split, so only there do a space or a line feed make it unknown.
bool is_single_local_path(std::string_view s) { return !text::is_blank(s) && !target_host(s); }

// Whether `path` lies in `root`, component by component after lexical clean-up.
bool lies_within(std::string_view path, std::string_view root) {
  std::vector<std::string_view> root_parts;
  append_lexical_components(root_parts, root);
  std::vector<std::string_view> parts;
  append_lexical_components(parts, path);
  return parts.size() >= root_parts.size() &&
         std::equal(root_parts.begin(), root_parts.end(), parts.begin());
}

// `real` is the file tool's target as the file system resolves it (file tools only).
WorkspaceRelation workspace_relation_of(std::optional<std::string_view> path,
                                        std::string_view workspace,
                                        const protected_paths::MarkerList& markers,
                                        bool file_tool_path, std::string_view real) {
  if (!path) return WorkspaceRelation::Unknown;
  // Tested on the path as written, before the workspace is looked at, so that a
  // relative path into the system's files is caught whatever the workspace says.
  if (protected_paths::path_is_ostrel_protected(*path, markers)) {
    return WorkspaceRelation::OstrelProtectedPath;
  }
  // The agent applies a relative path against its working directory, so a session
  // started inside the system's own directories reaches them by a bare file name; the
  // markers then match only the joined path (folded lexically by the test itself).
  std::string joined;
  if (!path->starts_with('/') && !text::is_blank(*path) && workspace.starts_with('/')) {
    joined = workspace;
    joined += '/';
    joined += *path;
    if (protected_paths::path_is_ostrel_protected(joined, markers)) {
      return WorkspaceRelation::OstrelProtectedPath;
    }
  }
  // A symbolic link into the system's directories (ln -s ~/.config/ostrel cfg, then a
  // write to cfg/policy.toml) reaches the same file under a name no marker knows: a file
  // tool's target is also tested as the file system resolves it.
  if (file_tool_path && !real.empty() && protected_paths::path_is_ostrel_protected(real, markers)) {
    return WorkspaceRelation::OstrelProtectedPath;
  }
  if (!(file_tool_path ? is_single_local_path(*path) : is_plain_local_path(*path))) {
    return WorkspaceRelation::Unknown;
  }
  // The workspace is the agent's one working directory, named whole: a space in it
  // ("/home/u/my project") is part of its name, not a split between words.
  if (!workspace.starts_with('/')) return WorkspaceRelation::Unknown;
  std::vector<std::string_view> root;
  append_lexical_components(root, workspace);
  std::vector<std::string_view> full;
  if (!path->starts_with('/')) full = root;
  append_lexical_components(full, *path);
  const bool inside =
      full.size() >= root.size() && std::equal(root.begin(), root.end(), full.begin());
  if (!inside) return WorkspaceRelation::OutsideWorkspace;
  // A link inside the workspace (ln -s ~ h, then a write to h/.bashrc) leaves it: the
  // file written is where the link leads, measured against the workspace's own real path.
  if (!real.empty() && !lies_within(real, workspace)) {
    const auto real_workspace = fs::real_path_through_existing_ancestor(workspace);
    if (!lies_within(real, real_workspace ? std::string_view(*real_workspace) : workspace)) {
      return WorkspaceRelation::OutsideWorkspace;
    }
  }
  return WorkspaceRelation::InsideWorkspace;
}

// A file tool's target as the file system resolves it (joined with the workspace when
// relative), when that differs from its lexical resolution; empty otherwise.
std::string real_path_of(std::string_view path, std::string_view workspace,
                         std::string_view resolved) {
  std::string absolute;
  if (path.starts_with('/')) {
    absolute = path;
  } else if (!text::is_blank(path) && workspace.starts_with('/')) {
    absolute = workspace;
    absolute += '/';
    absolute += path;
  } else {
    return {};
  }
  auto real = fs::real_path_through_existing_ancestor(absolute);
  if (!real || *real == resolved || *real == absolute) return {};
  return std::move(*real);
}

void shell_network_facts(const std::vector<std::string_view>& words, EventFacts& facts) {
  const bool names_network_tool = std::any_of(words.begin(), words.end(), [](auto word) {
    return is_network_transfer_tool(word) || word == "ssh" || word == "curl" || word == "wget";
  });
  if (!names_network_tool) return;
  auto take = [&](std::string_view word) {
    if (const auto found = parse_host_port_token(word)) {
      facts.network_host = found->host;
      facts.network_port = found->port;
      return true;
    }
    return false;
  };
  for (const auto word : words) {
    if (contains(word, "://") && take(word)) return;
  }
  for (const auto word : words) {
    if (contains(word, "@") && take(word)) return;
  }
  for (auto it = words.rbegin(); it != words.rend(); ++it) {
    if (!it->starts_with('-') && take(*it)) return;
  }
}

// An absolute path from the environment, folded; nothing when unusable.
std::optional<std::string> absolute_from_env(const char* name) {
  const auto value = config::non_empty_path_from_env(name);
  if (!value || !value->is_absolute()) return std::nullopt;
  return normalize_path(value->string());
}

// What the shell running an agent's command knows: its home and XDG directories (the
// hook runs with the agent's environment) and the directory it starts in.
ShellEnvironment shell_environment(const CanonicalEvent& event) {
  ShellEnvironment environment;
  environment.home = absolute_from_env("HOME");
  environment.xdg_config_home = absolute_from_env("XDG_CONFIG_HOME");
  environment.xdg_state_home = absolute_from_env("XDG_STATE_HOME");
  if (event.workspace.starts_with('/')) environment.workspace = normalize_path(event.workspace);
  return environment;
}

}  // namespace

std::optional<std::string> with_single_spaces(std::string_view text) {
  // Most commands hold single spaces only: no copy for them.
  bool needed = false;
  for (std::size_t i = 0; i < text.size() && !needed; ++i) {
    const std::size_t length = command_text::space_length_at(text, i);
    if (length == 0) continue;
    needed =
        text[i] != ' ' || (i + 1 < text.size() && command_text::space_length_at(text, i + 1) > 0);
    i += length - 1;
  }
  if (!needed) return std::nullopt;
  std::string out;
  out.reserve(text.size());
  bool in_space = false;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = command_text::space_length_at(text, i);
    if (length == 0) {
      out += text[i++];
      in_space = false;
      continue;
    }
    if (!in_space) out += ' ';
    in_space = true;
    i += length;
  }
  return out;
}

std::optional<std::string_view> target_host(std::string_view text) {
  std::string_view rest;
  if (text.starts_with("https://")) {
    rest = text.substr(8);
  } else if (text.starts_with("http://")) {
    rest = text.substr(7);
  } else {
    return std::nullopt;
  }
  const auto host = rest.substr(0, rest.find_first_of("/?:#"));
  if (host.empty()) return std::nullopt;
  return host;
}

std::string normalize_path(std::string_view path) {
  std::vector<std::string_view> components;
  append_lexical_components(components, path);
  std::string out = path.starts_with('/') ? "/" : "";
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (i > 0) out += '/';
    out += components[i];
  }
  return out;
}

std::string resolve_path(std::string_view path, std::string_view workspace) {
  if (path.starts_with('/') || path.starts_with('~') || path.starts_with('$') ||
      !workspace.starts_with('/') || text::is_blank(path)) {
    return normalize_path(path);
  }
  std::string joined(workspace);
  joined += '/';
  joined += path;
  return normalize_path(joined);
}

EventFacts derive_read_facts(std::string_view path, const CanonicalEvent& event,
                             const protected_paths::MarkerList& markers) {
  EventFacts facts;
  facts.path = path;
  facts.resolved_path = std::string(path);
  facts.real_path = real_path_of(path, event.workspace, facts.resolved_path);
  facts.target_host = target_host(path);
  facts.workspace_relation =
      workspace_relation_of(path, event.workspace, markers, true, facts.real_path);
  return facts;
}

std::optional<HostPort> parse_host_port_token(std::string_view token) {
  if (const auto scheme_end = token.find("://"); scheme_end != std::string_view::npos) {
    token.remove_prefix(scheme_end + 3);
  } else if (token.starts_with('-') || token.starts_with('.') || token.starts_with('/') ||
             token.starts_with('~')) {
    return std::nullopt;
  }
  if (const auto at = token.rfind('@'); at != std::string_view::npos) {
    token.remove_prefix(at + 1);
  }
  const auto authority = token.substr(0, token.find_first_of("/?#"));
  if (authority.empty()) return std::nullopt;

  HostPort result;
  const auto colon = authority.find(':');
  result.host = authority.substr(0, colon);
  if (colon != std::string_view::npos) {
    const auto digits = authority.substr(colon + 1);
    const bool all_digits =
        !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
    if (all_digits) {
      std::uint32_t value = 0;
      for (const char digit : digits) {
        value = value * 10 + static_cast<std::uint32_t>(digit - '0');
        if (value > 65535) break;
      }
      if (value <= 65535) result.port = static_cast<std::uint16_t>(value);
    }
  }
  if (result.host.empty()) return std::nullopt;
  const bool localhost =
      result.host.size() == 9 &&
      std::equal(result.host.begin(), result.host.end(), "localhost", [](char a, char b) {
        return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
      });
  if (!localhost && !contains(result.host, ".")) return std::nullopt;
  return result;
}

McpIdentity normalize_mcp_identity(std::optional<std::string_view> target,
                                   std::optional<std::string_view> tool_name) {
  auto non_empty = [](std::string_view s) -> std::optional<std::string_view> {
    if (s.empty()) return std::nullopt;
    return s;
  };
  if (target && target->starts_with("mcp://")) {
    const auto rest = target->substr(6);
    // The proxy writes "mcp://{alias}/{tool}" with the tool name beside it: the alias and
    // the name stand as given, whatever "/" they hold.
    if (tool_name && rest.size() > tool_name->size() + 1 && rest.ends_with(*tool_name) &&
        rest[rest.size() - tool_name->size() - 1] == '/') {
      return {rest.substr(0, rest.size() - tool_name->size() - 1), non_empty(*tool_name)};
    }
    const auto slash = rest.find('/');
    McpIdentity found{non_empty(rest.substr(0, slash)), std::nullopt};
    if (slash != std::string_view::npos) {
      const auto after = rest.substr(slash + 1);
      found.tool = non_empty(after.substr(0, after.find('/')));
    }
    if (found.server || found.tool) return found;
  }
  if (!tool_name) return {};
  if (tool_name->starts_with("mcp__")) {
    const auto rest = tool_name->substr(5);
    const auto separator = rest.find("__");
    if (separator != std::string_view::npos && separator > 0) {
      return {rest.substr(0, separator), non_empty(rest.substr(separator + 2))};
    }
    return {non_empty(rest), std::nullopt};
  }
  const auto dot = tool_name->find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == tool_name->size()) return {};
  return {tool_name->substr(0, dot), tool_name->substr(dot + 1)};
}

EventFacts derive_event_facts(const CanonicalEvent& event,
                              const protected_paths::MarkerList& markers) {
  EventFacts facts;
  const std::string_view target = event.target ? std::string_view(*event.target) : "";
  facts.path = path_fact(event);
  if (facts.path) facts.resolved_path = resolve_path(*facts.path, event.workspace);
  const bool file_action = is_file_action(event);
  if (file_action && facts.path) {
    facts.real_path = real_path_of(*facts.path, event.workspace, facts.resolved_path);
  }
  facts.target_host = target_host(target);
  facts.workspace_relation =
      workspace_relation_of(facts.path, event.workspace, markers, file_action, facts.real_path);
  facts.spaced_target = with_single_spaces(target);
  switch (event.action_type) {
    case ActionType::McpToolCall: {
      const auto identity = normalize_mcp_identity(
          event.target ? std::optional<std::string_view>(*event.target) : std::nullopt,
          event.tool_name ? std::optional<std::string_view>(*event.tool_name) : std::nullopt);
      facts.mcp_server = identity.server;
      facts.mcp_tool = identity.tool;
      break;
    }
    case ActionType::NetworkRequest:
      if (const auto found = parse_host_port_token(target)) {
        facts.network_host = found->host;
        facts.network_port = found->port;
      }
      break;
    case ActionType::ShellCommand: {
      facts.spaced_target.reset();
      auto shell = std::make_shared<ShellFacts>();
      derive_shell_facts(target, shell_environment(event), markers, *shell);
      facts.command_tokens = shell->tokens;
      shell_network_facts(shell->words, facts);
      facts.shell = std::move(shell);
      break;
    }
    default:
      break;
  }
  return facts;
}

}  // namespace ostrel::policy
