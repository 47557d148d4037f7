// The words of an MCP tool name as a person reads them, so that a policy's tool words
// cannot be sidestepped by spelling: "deleteRepo", "DELETE-repo", "dеlete_repo" (with a
// Cyrillic "е") and "del\u200bete" all hold the word "delete". Pure text processing.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::policy {

// The lower-case ASCII words of `name`. Letters that look like ASCII ones (Cyrillic,
// Greek, full-width and mathematical forms, accented Latin letters) are first read as
// those; invisible characters (zero-width spaces and joiners, soft hyphens, combining
// marks, variation selectors) are dropped. The words are then the runs of ASCII letters
// and digits, cut where a lower-case letter or a digit meets an upper-case one
// ("deleteRepo"), before the last capital of a capital run that goes on in lower case
// ("HTTPServer" gives "http", "server"), and between letters and digits ("s3delete").
// Every other character separates words; invalid UTF-8 does too.
std::vector<std::string> tool_name_words(std::string_view name);

// True when, for one of `categories`, the whole names are equal ignoring ASCII case or
// the category's words occur as a run among the tool's (both split by tool_name_words:
// "create_issue" covers "createIssue"). A category without any word matches only by
// the whole name.
bool tool_name_has_any_words(std::string_view tool, std::span<const std::string> categories);

// True when the tool's words name a change of what its arguments name as a whole entry,
// everything below a directory included: a removal or a move ("move", "mv", "rename",
// "delete", "del", "remove", "rm", "rmdir", "unlink", "trash", "drop", "erase", "purge",
// "destroy", "wipe": "move_file", "deleteDirectory"), or a change of who may reach it
// ("chmod", "chown", "chgrp", "chattr", "permission", "permissions", "mount", "unmount",
// "umount": "set_permissions", "mountVolume").
bool tool_name_changes_entries(std::string_view tool);

}  // namespace ostrel::policy
