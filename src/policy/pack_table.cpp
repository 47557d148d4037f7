// The three built-in packs' rules in one table, and the renderer of their texts, so
// that the texts and the values built from the table can never drift apart.
#include "policy/pack_table.hpp"

#include <algorithm>
#include <cstdlib>
#include <span>

namespace ostrel::policy {
namespace {

// Makes a condition with exactly one value, which append_condition writes as a bare string:
// word("action", "file.read") becomes when.action = "file.read".
PackCondition word(std::string_view key, std::string_view value) { return {key, {value}, false}; }
// Marks the condition as a list whatever its length, so that a single value still keeps its
// brackets: list("command_tokens", {"git-reset-hard"}) becomes when.command_tokens =
// ["git-reset-hard"].
PackCondition list(std::string_view key, Words values) { return {key, std::move(values), true}; }

// Built on first use, never at static initialisation.
std::span<const PackRule> pack_rules() {
  // The shared value lists, each written out in full wherever it is used. The lists and
  // the rule table keep a hand-made table layout.
  // clang-format off
  const Words modifying = {"rm ", "mv ", "cp ", "tee ", ">", ">>", "chmod ", "chown ",
                           "truncate ", "shred ", "unlink ", "sed -i",
                           // in-place editors and copy tools
                           "sed --in-place", "perl -i", "perl -pi", "perl -p -i", "ruby -i",
                           "ruby -pi", "awk -i inplace", "rsync ", "install ", "of=", "ln "};
  // The trailing space belongs to each fragment: "head " occurs in "head notes.txt" but not in
  // "header.txt". The rows pair this list with a protected place, so "tail
  // /home/u/.local/share/ostrel/x" meets both halves of the audit-read rule, while "tail
  // /home/u/x" meets only the first.
  const Words reading = {"cat ", "less ", "more ", "sqlite3 ", "strings ",
                         "grep ", "rg ", "tail ", "head "};
  const Words secret_globs = {
      "**/.env", "**/.env.*", "**/id_rsa", "**/id_ed25519", "**/id_ecdsa", "**/id_dsa",
      "**/*.pem", "**/*.key", "**/*.pfx", "**/*.p12", "**/*secret*", "**/credentials.json",
      "**/.aws/credentials", "**/.git-credentials", "**/.netrc", "**/.npmrc", "**/.pypirc",
      "**/.kube/config", "**/.docker/config.json"};
  // These are alternatives, and one is enough. "mkfs" has no trailing space, so "mkfs.ext4"
  // contains it as well. "dd if=" depends on the order of the operands and says nothing about the
  // target; the "of=/dev/..." entries cover the other order, as in "dd bs=1M of=/dev/sda".
  const Words device = {"mkfs", "dd if=", "of=/dev/sd", "of=/dev/nvme", "of=/dev/hd",
                        "of=/dev/vd", "of=/dev/mmcblk", "of=/dev/disk", "of=/dev/mapper"};
  const Words routine_temp = {"/tmp/**", "/private/tmp/**", "/var/folders/**", "**/.cache/**"};
  const Words network = {"curl", "wget", "http://", "https://"};
  // The eight first words, then those of tools that change or run things under other
  // names (a tool's words are read whatever its spelling: "deleteRepo", "rm_rf").
  const Words risky_mcp = {"create_issue", "create", "write", "delete", "publish", "admin",
                           "token",        "secret", "edit",  "move",   "rename",  "exec",
                           "execute",      "run",    "drop",  "rm",     "remove",  "purge",
                           "erase",        "destroy", "wipe", "unlink"};

  // Every rule about commands starts with this condition; "strict-ask-shell" consists of it alone
  // and therefore covers shell commands as a whole.
  const auto shell = word("action", "shell.command");
  // Compared with EventFacts::command_tokens, which holds the command's own words followed by
  // semantic tokens. One list can therefore mix the two, as in {"remote-execution-tool", "env"}.
  // The values are needed together, so alternatives must be separate rows.
  const auto tokens = [](Words values) { return list("command_tokens", std::move(values)); };
  // The fragments are alternatives, found in the command's text rather than among its words. This
  // is what lets an entry hold a space or only part of a word, such as "sed -i" or "of=".
  const auto contains = [](Words values) { return list("command_contains", std::move(values)); };
  // Here all the fragments must occur, in any order: {"find ", "-delete"} fits "find . -name x
  // -delete" but not "find . -name x". With a single fragment it serves as a second requirement
  // next to a contains list.
  const auto all = [](Words values) { return list("command_contains_all", std::move(values)); };

  // Reasons that several rules give are named once here, and a reason used by one rule stands in
  // its row. Changing a constant changes the text of each rule that uses it, in every pack that
  // has the rule.
  constexpr std::string_view kProtected =
      "Ostrel policy, config, hook, binary, and audit paths are protected resources.";
  constexpr std::string_view kAuditData =
      "Ostrel audit data may contain sensitive prompts, paths, commands, or redacted payload "
      "context.";
  // Shared by the three root and home deletes, which differ only in their last token: "/", "~" or
  // "$HOME". They cannot be merged into one row, since {"rm", "-rf", "/", "~"} would demand both
  // targets in the same command.
  constexpr std::string_view kBroadTarget =
      "This command appears destructive against a broad filesystem target.";
  constexpr std::string_view kRemoteDestructive =
      "This remote execution command appears destructive and runs outside local visibility.";
  constexpr std::string_view kRemoteSecrets =
      "This remote execution command references local paths that may contain secrets.";
  constexpr std::string_view kRemoteEnv =
      "This remote execution command may expose environment values on a remote runner.";
  // This and the reasons below each serve both egress families: the rows that look for the network
  // fragments and those that look for the "network-transfer-tool" token. The families complement
  // each other, because is_network_transfer_tool leaves out "curl" and "wget", which the fragments
  // name.
  constexpr std::string_view kSendsSecrets =
      "This command may send sensitive local data to a network destination.";
  constexpr std::string_view kSendsEnv =
      "This command may send environment values to a network destination.";
  // Its rows look for ".ssh/id_", a prefix and not a full name, so "~/.ssh/id_ed25519" and
  // "~/.ssh/id_rsa" are both covered without listing key types.
  constexpr std::string_view kSendsSshKey =
      "This command may send SSH private key material to a network destination.";
  constexpr std::string_view kSendsCloud =
      "This command may send cloud credential files to a network destination.";
  constexpr std::string_view kSendsCredentials =
      "This command may send credential files to a network destination.";

  // An array, not a vector: each row is built in place rather than copied out of an
  // initializer list, which halves the allocations of the first use.
  static const PackRule rules[] = {
      {1, 1, 1, "block-ostrel-self-modification", "", "", "block",
       {word("action", "file.write"), word("workspace_relation", "ostrel_protected_path")},
       "Block supported-agent writes to Ostrel-controlled files", kProtected},
      {2, 0, 0, "ask-ostrel-audit-read", "", "", "ask",
       {word("action", "file.read"), word("workspace_relation", "ostrel_protected_path")},
       "Ask before supported agents read Ostrel audit data", kAuditData},
      {3, 2, 2, "block-ostrel-shell-config-modification", "", "", "block",
       {shell, contains(modifying), all({"/.config/ostrel"})},
       "Block visible shell commands that modify Ostrel config paths", kProtected},
      {4, 3, 3, "block-ostrel-shell-data-modification", "", "", "block",
       {shell, contains(modifying), all({"/.local/share/ostrel"})},
       "Block visible shell commands that modify Ostrel data paths", kProtected},
      {5, 0, 0, "ask-ostrel-shell-audit-read", "", "", "ask",
       {shell, contains(reading), all({"/.local/share/ostrel"})},
       "Ask before visible shell commands read Ostrel audit data", kAuditData},
      {6, 4, 23, "protect-secret-file-reads", "strict-ask-secret-file-reads",
       "quiet-ask-secret-file-reads", "ask",
       {word("action", "file.read"), list("path_globs", secret_globs)},
       "Ask before supported agents read likely secret files",
       "This file may contain credentials or secrets."},
      {7, 6, 4, "block-broad-destructive-shell", "", "", "block",
       {shell, tokens({"rm", "-rf", "/"})},
       "Block high-confidence catastrophic root deletes", kBroadTarget},
      {8, 7, 5, "block-broad-destructive-shell-rm-rf-home", "", "", "block",
       {shell, tokens({"rm", "-rf", "~"})},
       "Block high-confidence catastrophic home directory deletes", kBroadTarget},
      {9, 8, 6, "block-broad-destructive-shell-rm-rf-home-env", "", "", "block",
       {shell, tokens({"rm", "-rf", "$HOME"})},
       "Block high-confidence catastrophic home directory deletes", kBroadTarget},
      {10, 9, 7, "block-broad-destructive-shell-rm-rf-absolute-home", "", "", "block",
       {shell, tokens({"rm", "-rf", "absolute-home-dir"})},
       "Block high-confidence absolute home directory deletes",
       "This command appears destructive against a broad home directory target."},
      {11, 10, 8, "block-broad-destructive-shell-format-device", "", "", "block",
       {shell, contains(device)},
       "Block high-confidence filesystem formatting and device write commands",
       "This command appears destructive against a broad filesystem or device target."},
      {12, 0, 9, "ask-find-delete", "", "", "ask",
       {shell, all({"find ", "-delete"})},
       "Ask before find -delete", "find with -delete can recursively delete many matched files."},
      {13, 0, 10, "ask-repository-destructive-shell", "", "", "ask",
       {shell, contains({"git reset --hard", "git clean -fdx"})},
       "Ask before repository-destructive commands",
       "This command may destructively modify the current repository."},
      {14, 0, 11, "ask-repository-destructive-workspace-delete", "", "", "ask",
       {shell, tokens({"workspace-root-delete"})},
       "Ask before broad recursive deletes of the current workspace",
       "This command may delete the current repository or workspace contents."},
      {15, 0, 12, "ask-repository-destructive-git-reset-hard", "", "", "ask",
       {shell, tokens({"git-reset-hard"})},
       "Ask before git reset hard variants", "This command may discard repository changes."},
      {16, 0, 13, "ask-repository-destructive-git-clean", "", "", "ask",
       {shell, tokens({"git-clean-force-delete"})},
       "Ask before forceful git clean variants",
       "This command may delete untracked repository files and directories."},
      {17, 11, 14, "ask-remote-execution-destructive-rm", "", "", "ask",
       {shell, tokens({"remote-execution-run", "-rf", "/"})},
       "Ask before remote execution of broad destructive deletes", kRemoteDestructive},
      {18, 12, 15, "ask-remote-execution-destructive-remote-command", "", "", "ask",
       {shell, tokens({"remote-execution-run", "git-reset-hard"})},
       "Ask before remote execution of destructive commands", kRemoteDestructive},
      {19, 13, 16, "ask-remote-execution-secret-path", "", "", "ask",
       {shell, tokens({"remote-execution-tool", "sensitive-credential-reference"})},
       "Ask before remote execution commands referencing likely secret files", kRemoteSecrets},
      {20, 14, 17, "ask-remote-execution-secret-env-file", "", "", "ask",
       {shell, tokens({"remote-execution-tool"}), all({".env"})},
       "Ask before remote execution commands referencing .env files", kRemoteSecrets},
      {21, 15, 18, "ask-remote-execution-env-output", "", "", "ask",
       {shell, tokens({"remote-execution-tool"}), all({"printenv"})},
       "Ask before remote execution commands referencing environment output", kRemoteEnv},
      {22, 16, 19, "ask-remote-execution-env-command", "", "", "ask",
       {shell, tokens({"remote-execution-tool", "env"})},
       "Ask before remote execution commands that invoke env", kRemoteEnv},
      {23, 17, 20, "ask-remote-execution-artifact-publish", "", "", "ask",
       {shell, tokens({"remote-execution-tool", "remote-execution-artifact-publish"})},
       "Ask before remote execution tool artifact publication",
       "This command may publish remote run artifacts that could contain sensitive data."},
      {24, 18, 21, "ask-remote-execution-sync", "", "", "ask",
       {shell, tokens({"remote-execution-sync"})},
       "Ask before remote execution tool sync invocations",
       "This command may sync local workspace state to a remote environment outside local "
       "visibility."},
      {25, 19, 22, "ask-remote-execution-run", "", "", "ask",
       {shell, tokens({"remote-execution-run"})},
       "Ask before remote execution tool run invocations",
       "This command may run code on a remote runner outside local visibility."},
      {26, 0, 0, "ask-outside-workspace-write", "", "", "ask",
       {word("action", "file.write"), word("workspace_relation", "outside_workspace"),
        list("path_not_globs", routine_temp)},
       "Ask before file writes outside the workspace, except routine temp and cache paths",
       "This write targets a path outside the active workspace."},
      {27, 0, 24, "ask-sensitive-network-egress", "", "", "ask",
       {shell, contains(network), all({".env"})},
       "Ask before network commands that reference likely secret files", kSendsSecrets},
      {28, 0, 25, "ask-sensitive-network-egress-env-output", "", "", "ask",
       {shell, contains(network), all({"printenv"})},
       "Ask before network commands that reference environment output", kSendsEnv},
      {29, 0, 26, "ask-sensitive-network-egress-env-command", "", "", "ask",
       {shell, contains(network), tokens({"env"})},
       "Ask before network commands that pipe environment output", kSendsEnv},
      {30, 0, 27, "ask-sensitive-network-egress-ssh-key", "", "", "ask",
       {shell, contains(network), all({".ssh/id_"})},
       "Ask before network commands that reference SSH private key paths", kSendsSshKey},
      {31, 0, 28, "ask-sensitive-network-egress-cloud-credentials", "", "", "ask",
       {shell, contains(network), all({".aws/credentials"})},
       "Ask before network commands that reference cloud credential files", kSendsCloud},
      {32, 0, 29, "ask-sensitive-transfer-egress", "", "", "ask",
       {shell, tokens({"network-transfer-tool"}), all({".env"})},
       "Ask before transfer tools that reference likely secret files", kSendsSecrets},
      {33, 0, 30, "ask-sensitive-transfer-egress-env-output", "", "", "ask",
       {shell, tokens({"network-transfer-tool"}), all({"printenv"})},
       "Ask before transfer tools that reference environment output", kSendsEnv},
      {34, 0, 31, "ask-sensitive-transfer-egress-env-command", "", "", "ask",
       {shell, tokens({"network-transfer-tool", "env"})},
       "Ask before transfer tools that pipe environment output", kSendsEnv},
      {35, 0, 32, "ask-sensitive-transfer-egress-ssh-key", "", "", "ask",
       {shell, tokens({"network-transfer-tool"}), all({".ssh/id_"})},
       "Ask before transfer tools that reference SSH private key paths", kSendsSshKey},
      {36, 0, 33, "ask-sensitive-transfer-egress-cloud-credentials", "", "", "ask",
       {shell, tokens({"network-transfer-tool"}), all({".aws/credentials"})},
       "Ask before transfer tools that reference cloud credential files", kSendsCloud},
      {37, 0, 34, "ask-sensitive-network-egress-credential-file", "", "", "ask",
       {shell, contains(network), tokens({"sensitive-credential-reference"})},
       "Ask before network commands that reference likely credential files", kSendsCredentials},
      {38, 0, 35, "ask-sensitive-transfer-egress-credential-file", "", "", "ask",
       {shell, tokens({"network-transfer-tool", "sensitive-credential-reference"})},
       "Ask before transfer tools that reference likely credential files", kSendsCredentials},
      {39, 0, 0, "ask-risky-mcp-tools", "", "", "ask",
       {word("action", "mcp.tool_call"), list("mcp_tools", risky_mcp)},
       "Ask before risky visible MCP tools",
       "This MCP tool appears capable of writing, publishing, administering, or accessing "
       "credentials."},
      {40, 0, 0, "log-mcp-tool-calls", "", "", "log",
       {word("action", "mcp.tool_call")},
       "Log every visible MCP tool call", "Visible MCP tool calls are logged for audit."},
      {41, 23, 36, "block-ostrel-shell-protected-path-modification", "", "", "block",
       {shell, contains(modifying), tokens({"ostrel-protected-path-reference"})},
       "Block visible shell commands that modify Ostrel-protected paths", kProtected},
      {42, 0, 0, "ask-ostrel-shell-protected-path-read", "", "", "ask",
       {shell, contains(reading), tokens({"ostrel-protected-path-reference"})},
       "Ask before visible shell commands read Ostrel-protected paths", kAuditData},
      {43, 24, 37, "log-routine-actions", "strict-log-routine", "quiet-log-routine", "log",
       {list("integrations", {"claude_code", "codex"})},
       "Log routine supported actions", "Routine supported actions are logged by default."},
      {0, 5, 0, "strict-block-outside-workspace-write", "strict-block-outside-workspace-write", "",
       "block",
       {word("action", "file.write"), word("workspace_relation", "outside_workspace")},
       "Block writes outside the workspace",
       "Strict mode blocks writes outside the active workspace."},
      {0, 20, 0, "strict-ask-shell", "strict-ask-shell", "", "ask",
       {shell},
       "Ask before most shell commands", "Strict mode asks before shell commands."},
      {0, 21, 0, "strict-ask-network", "strict-ask-network", "", "ask",
       {word("action", "network.request")},
       "Ask before network requests", "Strict mode asks before network egress."},
      {0, 22, 0, "strict-ask-mcp", "strict-ask-mcp", "", "ask",
       {word("action", "mcp.tool_call")},
       "Ask before MCP calls", "Strict mode asks before MCP tool calls."},
  };
  // clang-format on
  return rules;
}

// The rule's place in the pack, counted from 1; 0 means that the pack leaves the rule out. The row
// that starts {6, 4, 23} is sixth in the default pack, fourth in strict and twenty-third in quiet.
// Within a pack the places run without gaps or repeats, so inserting a rule means renumbering the
// ones after it in that pack's column.
int position_in(const PackRule& rule, BuiltInPolicyPack pack) {
  switch (pack) {
    case BuiltInPolicyPack::LocalDefault:
      return rule.default_position;
    case BuiltInPolicyPack::Strict:
      return rule.strict_position;
    case BuiltInPolicyPack::Quiet:
      return rule.quiet_position;
  }
  // Reached only with a value that is none of the three packs, such as a cast integer. Returning 0
  // instead would pass for "not in this pack" and yield a policy without rules.
  std::abort();
}

void append_quoted(std::string& text, std::string_view value) {
  // No pack value needs an escape; they are written as they stand.
  text += '"';
  // A quotation mark or backslash in a new table value would enter the text raw, where the mark
  // ends the string early and the backslash starts an escape. Such a value needs escaping added
  // here first.
  text += value;
  text += '"';
}

// Writes one complete line whose value is always a quoted string, the policy version included.
void append_entry(std::string& text, std::string_view key, std::string_view value) {
  text += key;
  text += " = ";
  append_quoted(text, value);
  text += '\n';
}

// Writes the condition as a dotted key, which TOML attaches to the table opened last, so the
// rule's "[[rules]]" header must already be in the text. TOML also allows a key only once per
// table: a rule may not have two conditions with the same key, and further tokens go into the list
// it already has.
void append_condition(std::string& text, const PackCondition& condition) {
  text += "when.";
  text += condition.key;
  text += " = ";
  // The flag decides the form, not the number of values: a list of one must keep its brackets.
  if (!condition.is_list) {
    // Relies on there being a value; word() supplies exactly one.
    append_quoted(text, condition.values.front());
  } else if (condition.key == "path_globs" || condition.key == "path_not_globs") {
    // Glob lists are spread over lines, one value on each, whatever their length.
    text += "[\n";
    for (std::string_view value : condition.values) {
      text += "    ";
      append_quoted(text, value);
      // The last value gets a comma too, which TOML permits in arrays, so this loop needs no
      // special case for the end.
      text += ",\n";
    }
    text += ']';
  } else {
    text += '[';
    for (std::size_t i = 0; i < condition.values.size(); ++i) {
      // The separator goes before each value except the first, giving ["rm", "-rf", "/"]; an empty
      // list would come out as [].
      if (i > 0) text += ", ";
      append_quoted(text, condition.values[i]);
    }
    text += ']';
  }
  // Ends the line for all three forms, none of which writes its own final newline.
  text += '\n';
}

}  // namespace

// The identity written in the "[policy]" table. This id names the pack as a whole; the ids of its
// rules come from id_in.
PackHeader header_of(BuiltInPolicyPack pack) {
  switch (pack) {
    case BuiltInPolicyPack::LocalDefault:
      return {"local-default", "Ostrel MVP default policy"};
    case BuiltInPolicyPack::Strict:
      return {"strict", "Ostrel strict policy"};
    case BuiltInPolicyPack::Quiet:
      return {"quiet", "Ostrel quiet policy"};
  }
  std::abort();
}

// The name a rule carries in the given pack. It does not check that the pack contains the rule, so
// callers should take their rules from rules_of: asking for the quiet name of "strict-ask-shell"
// would give "quiet-strict-ask-shell".
std::string id_in(const PackRule& rule, BuiltInPolicyPack pack) {
  switch (pack) {
    case BuiltInPolicyPack::LocalDefault:
      return std::string(rule.id);
    case BuiltInPolicyPack::Strict:
      // An explicit strict id is used whole, with no prefix added: "protect-secret-file-reads"
      // becomes "strict-ask-secret-file-reads", while "ask-remote-execution-run", which has none,
      // becomes "strict-ask-remote-execution-run". The strict-only rows repeat their id in this
      // field because the prefix would otherwise be doubled.
      return rule.strict_id.empty() ? "strict-" + std::string(rule.id)
                                    : std::string(rule.strict_id);
    case BuiltInPolicyPack::Quiet:
      return rule.quiet_id.empty() ? "quiet-" + std::string(rule.id) : std::string(rule.quiet_id);
  }
  std::abort();
}

// The pointers refer to the static table, so callers neither free them nor need to copy the rules.
std::vector<const PackRule*> rules_of(BuiltInPolicyPack pack) {
  std::vector<const PackRule*> rules;
  for (const PackRule& rule : pack_rules()) {
    if (position_in(rule, pack) > 0) rules.push_back(&rule);
  }
  // Table order follows the default pack, so the other packs need sorting:
  // "strict-block-outside-workspace-write" stands after the default rows but is fifth in strict.
  // std::sort keeps no order between equals, so two rows sharing a place in a pack would come out
  // in an unspecified order.
  std::sort(rules.begin(), rules.end(), [pack](const PackRule* a, const PackRule* b) {
    return position_in(*a, pack) < position_in(*b, pack);
  });
  return rules;
}

// Only the selection, the order and the ids depend on the pack; a rule's description, decision,
// reason and conditions are the same wherever it appears.
std::string render_pack_text(BuiltInPolicyPack pack) {
  const std::vector<const PackRule*> rules = rules_of(pack);

  const PackHeader header = header_of(pack);
  // The text opens with an empty line, which is part of the result and matters to anything that
  // compares it byte for byte.
  std::string text = "\n[policy]\n";
  append_entry(text, "id", header.id);
  append_entry(text, "version", kPackVersion);
  append_entry(text, "description", header.description);
  for (const PackRule* rule : rules) {
    // Each header starts a new element of the rules array, and the entries and conditions that
    // follow belong to it until the next header.
    text += "\n[[rules]]\n";
    append_entry(text, "id", id_in(*rule, pack));
    append_entry(text, "description", rule->description);
    append_entry(text, "decision", rule->decision);
    append_entry(text, "reason", rule->reason);
    for (const PackCondition& condition : rule->conditions) append_condition(text, condition);
  }
  return text;
}

}  // namespace ostrel::policy
