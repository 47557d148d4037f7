// The files a patch text changes, read from its file headers: Codex's patch envelope
// ("*** Update File:", "*** Add File:", "*** Delete File:", "*** Move to:") and unified
// diffs ("--- "/"+++ " header pairs, git's "rename to"/"copy to"). Pure text processing,
// shared by the Codex adapter and the MCP argument reader.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::policy {

// The lines of a patch: split at "\n", one trailing "\r" dropped, no empty last line.
std::vector<std::string_view> patch_lines(std::string_view text);

// The trimmed non-empty path of an "*** Update File:", "*** Add File:" or "*** Delete
// File:" line (marker after any leading white space; Codex applies an indented marker
// line all the same); nothing for any other line.
std::optional<std::string> patched_path_from_line(std::string_view line);

// Every path a Codex patch changes, in order, duplicates kept: the patched paths and the
// destinations of "*** Move to:" lines, which a rename writes just the same.
std::vector<std::string> patch_candidate_paths(std::string_view text);

// True when some line of `text` is the "*** Begin Patch" line of a Codex patch.
bool holds_codex_patch(std::string_view text);

// The files a unified diff writes: the path of each "+++ " line that follows a "--- "
// line (up to a tab, its "a/" or "b/" prefix dropped, "/dev/null" skipped) and of git's
// "rename to " and "copy to " lines.
std::vector<std::string> unified_diff_paths(std::string_view text);

}  // namespace ostrel::policy
