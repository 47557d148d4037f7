// The managed-hook receipt: what an installation of the managed Codex hook added, so
// that removal takes away exactly that.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "integrations/codex_managed_error.hpp"
#include "model/file_system.hpp"

namespace ostrel::codex_managed {

struct CodexManagedPaths;

struct ManagedCodexReceipt {
  std::uint32_t version = 1;
  std::filesystem::path requirements;
  std::filesystem::path managed_dir;
  std::filesystem::path hook_executable;
  bool features_hooks_added = false;
  bool hook_table_added = false;
  bool pre_tool_use_added = true;
  std::string hook_contents;
};

// Reads a receipt: a JSON object with exactly the eight keys, none repeated. Fails with
// the JSON reader's message.
tl::expected<ManagedCodexReceipt, std::string> parse_receipt(std::string_view text);

// The receipt as written: two-space indented JSON, keys in field order, no final newline.
// Fails with "failed to serialize managed-hook receipt: {}" when a path is not UTF-8.
tl::expected<std::string, ManagedCodexError> render_receipt(const ManagedCodexReceipt& receipt);

// True when the receipt records these paths (compared component by component), version 1,
// `pre_tool_use_added`, and exactly `expected_hook_contents`.
bool receipt_matches(const ManagedCodexReceipt& receipt, const CodexManagedPaths& paths,
                     std::string_view expected_hook_contents);

// True when two paths have the same components ("/a//b/" and "/a/b" are the same).
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The receipt at `path`, nothing when there is none. Fails with the symbolic-link
// refusals ("managed-hook receipt", then "managed hook path"), "failed to read `{}`: {}"
// or "invalid managed-hook receipt `{}`: {}".
tl::expected<std::optional<ManagedCodexReceipt>, ManagedCodexError> read_optional_receipt(
    const std::filesystem::path& path);

// Writes the receipt to a new file at `path` with mode 0600; fails with the rendering or
// new-file messages.
tl::expected<void, ManagedCodexError> write_receipt(fs::FileSystem& files,
                                                    const std::filesystem::path& path,
                                                    const ManagedCodexReceipt& receipt);

}  // namespace ostrel::codex_managed
