// Facts derived from one event for rule matching: the path it touches and how that
// relates to the workspace, URL and network hosts, the MCP identity, and the command's
// words with semantic tokens ("-rf", "git-reset-hard", …). Text processing, except that
// paths are also looked up through symbolic links (metadata only): a file tool's target,
// and the workspace entries and files a shell command names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/event.hpp"
#include "policy/policy.hpp"
#include "policy/protected_paths.hpp"

namespace ostrel::policy {

struct ShellFacts;

// Every view is into the event, into the facts' own reading of a shell command (held on
// the heap, so that moving the facts leaves it in place) or a static token literal: the
// facts are valid only while the event they were derived from is alive and unchanged.
struct EventFacts {
  // Shell commands: the words of the commands as the shell runs them (no data words),
  // then the semantic tokens.
  std::vector<std::string_view> command_tokens;
  // Shell commands: the reading and what derives from it (the text the fragments are
  // matched against, the files read and written, whether a program cannot be known);
  // null for every other action type.
  std::shared_ptr<const ShellFacts> shell;
  std::optional<std::string_view> path;
  // The path as the tool resolves it: a relative one joined with the workspace (unless
  // it starts with "~" or "$"), then folded by normalize_path. Empty without a path.
  std::string resolved_path;
  // File actions: where the file system leads that path through the symbolic links of
  // its existing part ("k" -> "~/.ssh/id_ed25519"), when that is elsewhere; else empty.
  // Globs match it too, and an exception holds only when it holds for it as well.
  std::string real_path;
  std::optional<std::string_view> target_host;
  std::optional<std::string_view> mcp_server;
  std::optional<std::string_view> mcp_tool;
  std::optional<std::string_view> network_host;
  std::optional<std::uint16_t> network_port;
  WorkspaceRelation workspace_relation = WorkspaceRelation::Unknown;
  // The target with each run of white space written as one space, for the command
  // fragments of actions other than shell commands; absent when that is the target itself.
  std::optional<std::string> spaced_target;
};

// The facts of `event`, computed once per evaluation. The workspace relation is
// "ostrel_protected_path" when the path, as written, joined with the workspace, or (for
// file actions) with its existing part resolved through symbolic links, matches one of
// `markers`. A shell command is read once (read_shell_command, expanding "~" and the
// XDG directories from HOME, XDG_CONFIG_HOME and XDG_STATE_HOME); the token
// "ostrel-protected-path-reference" joins its tokens when one of its commands modifies
// a protected file.
EventFacts derive_event_facts(const event::CanonicalEvent& event,
                              const protected_paths::MarkerList& markers);
EventFacts derive_event_facts(const event::CanonicalEvent&& event,
                              const protected_paths::MarkerList& markers) = delete;

// The host of an "http://" or "https://" text (byte-exact scheme): the longest prefix
// after the scheme free of "/", "?", ":" and "#"; nothing when that is empty.
std::optional<std::string_view> target_host(std::string_view text);

// `path` joined with `workspace` when it is relative and the workspace absolute, except
// a path starting with "~" or "$" (the shell expands it, not the working directory);
// then folded by normalize_path.
std::string resolve_path(std::string_view path, std::string_view workspace);

// The facts of a file read or write of `path` (resolved already) seen inside a shell
// command of `event`: its path, target host and workspace relation.
EventFacts derive_read_facts(std::string_view path, const event::CanonicalEvent& event,
                             const protected_paths::MarkerList& markers);

// Lexical clean-up: repeated "/" and "." components go, ".." removes the previous
// component (and vanishes when there is none). The root "/" is kept.
std::string normalize_path(std::string_view path);

struct HostPort {
  std::string_view host;
  std::optional<std::uint16_t> port;  // absent without digits or above 65535
};

// A host and optional port from one command word or URL ("user@host:22/x",
// "https://a.b:8443/"). Only hosts containing "." or equal to "localhost" (any ASCII
// case) count; anything else gives nothing.
std::optional<HostPort> parse_host_port_token(std::string_view token);

struct McpIdentity {
  std::optional<std::string_view> server;
  std::optional<std::string_view> tool;
};

// The MCP server and tool from a "mcp://server/tool" target, else from a tool name
// written "mcp__server__tool" or "server.tool". A target that ends in "/" and the tool
// name itself splits there, so that a server or tool holding "/" stays whole.
McpIdentity normalize_mcp_identity(std::optional<std::string_view> target,
                                   std::optional<std::string_view> tool_name);

// True for "nc", "scp", "ftp", "sftp", "ncat", "tftp", "rsync", "socat", "netcat",
// "telnet" (exactly; not "ssh", "curl" or "wget").
bool is_network_transfer_tool(std::string_view word);

// Appends `token` unless a byte-identical entry (a word included) is already listed.
void push_unique_token(std::vector<std::string_view>& tokens, std::string_view token);

// `text` with every run of Unicode white space replaced by one space; nothing when
// that would give `text` itself.
std::optional<std::string> with_single_spaces(std::string_view text);

}  // namespace ostrel::policy
