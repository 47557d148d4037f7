/*
 * Turns a managed-hook receipt into JSON and back, and compares it with an expected installation.
 * Reading runs from read_optional_receipt, which checks the file and its text, to parse_receipt,
 * which fills the record field by field. Writing runs from write_receipt through render_receipt to
 * a new file. Parsing accepts any version number that fits the field; receipt_matches is what
 * insists on version 1, so a receipt that reads well may still not match.
 */
#include "integrations/codex_managed_receipt.hpp"

#include <array>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "integrations/codex_managed.hpp"
#include "integrations/codex_managed_files.hpp"
#include "model/fs.hpp"
#include "model/os_error.hpp"
#include "model/strict_json.hpp"
#include "model/text.hpp"

namespace ostrel::codex_managed {
namespace {

// The position of a name here is the field number that parse_receipt switches on: "version" is 0
// and "hook_contents" is 7. Reorder or add names only together with those cases, or values land in
// the wrong members.
constexpr std::array<std::string_view, 8> kReceiptFields = {
    "version",
    "requirements",
    "managed_dir",
    "hook_executable",
    "features_hooks_added",
    "hook_table_added",
    "pre_tool_use_added",
    "hook_contents",
};

constexpr strict_json::RecordShape kReceiptShape{
    .name = "struct ManagedCodexReceipt",
    .fields = kReceiptFields,
    .optional_fields = 0,
    .reject_unknown = true,
};

// Passes a failed string read on unchanged and leaves the target as it was; otherwise the string
// becomes the path without being normalized.
strict_json::Status assign_path(std::filesystem::path& target,
                                tl::expected<std::string, strict_json::JsonError>&& value) {
  if (!value) return tl::unexpected(std::move(value).error());
  target = std::filesystem::path(std::move(*value));
  return {};
}

// Path components with the empty and "." ones left out, as Rust's Path::components does.
std::vector<std::filesystem::path> components(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> parts;
  bool first = true;
  for (const auto& part : path) {
    // A "." is kept only as the first part: "./a" gives ".", "a", while "a/./b" gives "a", "b".
    // The empty part that a trailing slash produces is dropped. ".." stays, since resolving it
    // would need the disk.
    if (part.empty() || (!first && part == ".")) continue;
    parts.push_back(part);
    first = false;
  }
  return parts;
}

}  // namespace

// Compares text only, without touching the disk, so two names that reach one directory through a
// link count as different.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return components(a) == components(b);
}

tl::expected<ManagedCodexReceipt, std::string> parse_receipt(std::string_view text) {
  auto root = strict_json::parse(text);
  if (!root) return tl::unexpected(root.error().message);
  ManagedCodexReceipt receipt;
  // The callback stores each value under its field number; a wrong type comes back as its error
  // status and ends up as the message returned below.
  auto read = strict_json::read_record(
      *root, kReceiptShape,
      [&](std::size_t field, const strict_json::Node& value) -> strict_json::Status {
        switch (field) {
          case 0:
            return strict_json::assign(receipt.version, strict_json::read_u32(value));
          case 1:
            return assign_path(receipt.requirements, strict_json::read_string(value));
          case 2:
            return assign_path(receipt.managed_dir, strict_json::read_string(value));
          case 3:
            return assign_path(receipt.hook_executable, strict_json::read_string(value));
          case 4:
            return strict_json::assign(receipt.features_hooks_added, strict_json::read_bool(value));
          case 5:
            return strict_json::assign(receipt.hook_table_added, strict_json::read_bool(value));
          case 6:
            return strict_json::assign(receipt.pre_tool_use_added, strict_json::read_bool(value));
          case 7:
            return strict_json::assign(receipt.hook_contents, strict_json::read_string(value));
        }
        return {};
      });
  if (!read) return tl::unexpected(read.error().message);
  return receipt;
}

tl::expected<std::string, ManagedCodexError> render_receipt(const ManagedCodexReceipt& receipt) {
  // A POSIX path may hold arbitrary bytes, but a JSON string must be UTF-8. Checking the paths
  // first gives them a fixed message instead of the JSON library's own.
  for (const auto* path : {&receipt.requirements, &receipt.managed_dir, &receipt.hook_executable}) {
    if (!text::is_valid_utf8(path->native())) {
      return fail<ManagedCodexError>(
          "failed to serialize managed-hook receipt: path contains invalid UTF-8 characters");
    }
  }
  // ordered_json keeps the order of insertion, so the assignments below set the order of keys in
  // the file.
  nlohmann::ordered_json json;
  json["version"] = receipt.version;
  json["requirements"] = receipt.requirements.native();
  json["managed_dir"] = receipt.managed_dir.native();
  json["hook_executable"] = receipt.hook_executable.native();
  json["features_hooks_added"] = receipt.features_hooks_added;
  json["hook_table_added"] = receipt.hook_table_added;
  json["pre_tool_use_added"] = receipt.pre_tool_use_added;
  json["hook_contents"] = receipt.hook_contents;
  // hook_contents was not checked above; dump throws when a string is not valid UTF-8, and this
  // turns the exception into an ordinary error.
  try {
    return json.dump(2);
  } catch (const nlohmann::json::exception& error) {
    return fail<ManagedCodexError>(std::string("failed to serialize managed-hook receipt: ") +
                                   error.what());
  }
}

// A receipt whose pre_tool_use_added is false never matches, even when all paths and the contents
// agree.
bool receipt_matches(const ManagedCodexReceipt& receipt, const CodexManagedPaths& paths,
                     std::string_view expected_hook_contents) {
  return receipt.version == 1 && same_path(receipt.requirements, paths.requirements) &&
         same_path(receipt.managed_dir, paths.managed_dir) &&
         same_path(receipt.hook_executable, paths.hook_executable) &&
         receipt.hook_contents == expected_hook_contents && receipt.pre_tool_use_added;
}

tl::expected<std::optional<ManagedCodexReceipt>, ManagedCodexError> read_optional_receipt(
    const std::filesystem::path& path) {
  if (auto refused = reject_symlink(path, "managed-hook receipt"); !refused) {
    return tl::unexpected(refused.error());
  }
  auto file = fs::read_regular_file_owned(path);
  if (!file) {
    if (file.error().code == ENOENT) return std::nullopt;
    // Only the "not a regular file" message needs the label; a system error is reported with the
    // path alone.
    const ReadFailure failed = file.error().code == fs::kNotRegularFile
                                   ? ReadFailure{{}, /*not_regular=*/true}
                                   : ReadFailure{os_error_text(file.error().code)};
    return read_failure(failed, failed.not_regular ? "managed-hook receipt" : "", path);
  }
  // Uninstall and status go by what the receipt says was added: only root's own counts.
  if (auto why = fs::untrusted_record(*file)) {
    return fail<ManagedCodexError>("refusing managed-hook receipt `" + display_path(path) +
                                   "`: " + std::string(*why));
  }
  if (!text::is_valid_utf8(file->bytes)) {
    return read_failure(ReadFailure{std::string(kInvalidUtf8Text)}, "", path);
  }
  // Parsing comes last, so the ownership check and the UTF-8 check have both passed on these same
  // bytes.
  auto receipt = parse_receipt(file->bytes);
  if (!receipt) {
    return fail<ManagedCodexError>("invalid managed-hook receipt `" + display_path(path) +
                                   "`: " + receipt.error());
  }
  return std::optional<ManagedCodexReceipt>(std::move(*receipt));
}

tl::expected<void, ManagedCodexError> write_receipt(fs::FileSystem& files,
                                                    const std::filesystem::path& path,
                                                    const ManagedCodexReceipt& receipt) {
  // Rendering comes before any change on disk, so a receipt that cannot be serialized leaves
  // neither a file nor new directories. An existing receipt is refused, not replaced, so it must
  // be removed before a new one is written.
  auto text = render_receipt(receipt);
  if (!text) return tl::unexpected(text.error());
  return write_new_regular_file(files, path, *text, kReceiptMode);
}

}  // namespace ostrel::codex_managed
