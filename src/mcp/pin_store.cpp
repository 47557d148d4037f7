/*
 * Keeps one pin per server alias in a TOML file, and hashes command lines and tool lists.
 * parse_servers_toml and render_servers_toml convert between the text and ServersFile;
 * read_servers and save_servers_file wrap them with the file access. update_servers_file and
 * persist_manifest take the directory lock before they read and keep it until they have saved, so
 * that each change starts from the latest state. A file that cannot be read counts as an empty
 * state and a failed save only warns, so neither reaches the caller as an error.
 */
#include "mcp/pin_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <system_error>

#include <toml++/toml.h>

#include "mcp/frame_json.hpp"
#include "mcp/warn.hpp"
#include "model/clock.hpp"
#include "model/fs.hpp"
#include "model/sha256.hpp"
#include "model/os_error.hpp"
#include "model/text.hpp"
#include "model/unique_fd.hpp"

namespace ostrel::mcp_proxy {
namespace {

namespace stdfs = std::filesystem;
using Failure = tl::unexpected<std::string>;

std::string backticked(std::string_view text) { return "`" + std::string(text) + "`"; }

tl::expected<std::uint64_t, std::string> read_unsigned(const toml::node& node, std::string_view key,
                                                       std::uint64_t max) {
  const auto* value = node.as_integer();
  if (value == nullptr) return Failure("`" + std::string(key) + "` is not an integer");
  const std::int64_t number = value->get();
  // The sign is tested before the cast: -1 would become 2^64 - 1 and pass a limit of kU64Max.
  if (number < 0 || static_cast<std::uint64_t>(number) > max) {
    return Failure("`" + std::string(key) + "` is out of range: " + std::to_string(number));
  }
  return static_cast<std::uint64_t>(number);
}

tl::expected<std::string, std::string> read_string(const toml::node& node, std::string_view key) {
  const auto* value = node.as_string();
  if (value == nullptr) return Failure("`" + std::string(key) + "` is not a string");
  return value->get();
}

tl::expected<std::vector<std::string>, std::string> read_names(const toml::node& node,
                                                               std::string_view key) {
  const auto* array = node.as_array();
  if (array == nullptr) return Failure("`" + std::string(key) + "` is not an array");
  std::vector<std::string> names;
  names.reserve(array->size());
  for (const toml::node& item : *array) {
    auto name = read_string(item, key);
    // One item that is not a string fails the whole array, so a list of names is never taken in
    // part.
    if (!name) return Failure(name.error());
    names.push_back(std::move(*name));
  }
  return names;
}

tl::expected<bool, std::string> read_bool(const toml::node& node, std::string_view key) {
  const auto* value = node.as_boolean();
  if (value == nullptr) return Failure("`" + std::string(key) + "` is not a boolean");
  return value->get();
}

// As a limit for read_unsigned this leaves only the sign check, since no signed 64-bit TOML
// integer can exceed it.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// One pin written as a table: unknown keys are ignored, three keys are required.
tl::expected<ServerPin, std::string> read_pin_table(const toml::table& table) {
  ServerPin pin;
  bool has_command = false, has_first = false, has_last = false;
  for (const auto& [key_object, node] : table) {
    const std::string_view key = key_object.str();
    if (key == "command_hash") {
      auto value = read_string(node, key);
      if (!value) return Failure(value.error());
      pin.command_hash = std::move(*value);
      has_command = true;
    } else if (key == "manifest_hash") {
      auto value = read_string(node, key);
      if (!value) return Failure(value.error());
      pin.manifest_hash = std::move(*value);
    } else if (key == "manifest_tool_names") {
      auto value = read_names(node, key);
      if (!value) return Failure(value.error());
      pin.manifest_tool_names = std::move(*value);
    } else if (key == "manifest_trusted") {
      auto value = read_bool(node, key);
      if (!value) return Failure(value.error());
      pin.manifest_trusted = *value;
    } else if (key == "first_seen_epoch_secs") {
      auto value = read_unsigned(node, key, kU64Max);
      if (!value) return Failure(value.error());
      pin.first_seen_epoch_secs = *value;
      has_first = true;
    } else if (key == "last_confirmed_epoch_secs") {
      auto value = read_unsigned(node, key, kU64Max);
      if (!value) return Failure(value.error());
      pin.last_confirmed_epoch_secs = *value;
      has_last = true;
    }
  }
  // A key with a value of the wrong type has already returned its own error, so these report only
  // absence. The three manifest keys may be missing and then keep the defaults of ServerPin.
  if (!has_command) return Failure("missing field `command_hash`");
  if (!has_first) return Failure("missing field `first_seen_epoch_secs`");
  if (!has_last) return Failure("missing field `last_confirmed_epoch_secs`");
  return pin;
}

// One pin written as the array of its six values in field order.
tl::expected<ServerPin, std::string> read_pin_array(const toml::array& array) {
  // Values are known by position alone, so none can be left out: a pin without a manifest hash can
  // only be written as a table.
  if (array.size() != 6) {
    return Failure("a pin array holds 6 values, not " + std::to_string(array.size()));
  }
  ServerPin pin;
  auto command = read_string(array[0], "command_hash");
  if (!command) return Failure(command.error());
  pin.command_hash = std::move(*command);
  auto manifest = read_string(array[1], "manifest_hash");
  if (!manifest) return Failure(manifest.error());
  pin.manifest_hash = std::move(*manifest);
  auto names = read_names(array[2], "manifest_tool_names");
  if (!names) return Failure(names.error());
  pin.manifest_tool_names = std::move(*names);
  auto trusted = read_bool(array[3], "manifest_trusted");
  if (!trusted) return Failure(trusted.error());
  pin.manifest_trusted = *trusted;
  auto first = read_unsigned(array[4], "first_seen_epoch_secs", kU64Max);
  if (!first) return Failure(first.error());
  pin.first_seen_epoch_secs = *first;
  auto last = read_unsigned(array[5], "last_confirmed_epoch_secs", kU64Max);
  if (!last) return Failure(last.error());
  pin.last_confirmed_epoch_secs = *last;
  return pin;
}

// A TOML integer is signed 64-bit: larger values cannot be written.
tl::expected<std::string, std::string> toml_integer(std::uint64_t value, std::string_view key,
                                                    std::string_view alias) {
  // The largest value that can be written is 2^63 - 1, or 9223372036854775807; one more is refused
  // here rather than wrapped to a negative number.
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return Failure("`" + std::string(key) + "` of " + backticked(alias) + " (" +
                   std::to_string(value) + ") does not fit in a TOML integer");
  }
  return std::to_string(value);
}

// When newer_schema is set, `file` is left at its defaults and must not be saved over the newer
// one.
struct LoadedServers {
  ServersFile file;
  std::optional<std::uint32_t> newer_schema;  // the version of a file we must not use
};

LoadedServers read_servers(const stdfs::path& path) {
  LoadedServers loaded;
  const auto bytes = fs::read_file(path);
  // A file that is missing, is not UTF-8 or does not parse gives the default state with
  // newer_schema empty, so callers treat these cases alike.
  if (!bytes || !text::is_valid_utf8(*bytes)) return loaded;
  auto parsed = parse_servers_toml(*bytes);
  if (!parsed) return loaded;
  // Only a higher version is refused. An equal or lower one is used as parsed and keeps the
  // version number it was read with.
  if (parsed->schema_version > kServersSchemaVersion) {
    loaded.newer_schema = parsed->schema_version;
    return loaded;
  }
  loaded.file = std::move(*parsed);
  return loaded;
}

// The pin file lock: an exclusive flock on the `mcp` directory, held while the owner
// lives. Locking the directory needs no extra file and never creates servers.toml.
class PinFileLock {
 public:
  // Waits for the lock; without a directory to lock there is nothing to guard yet.
  explicit PinFileLock(const stdfs::path& directory)
      : fd_(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (!fd_.valid()) return;
    // A signal can interrupt the wait, and only then is the lock tried again.
    while (::flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  bool directory_exists() const { return fd_.valid(); }

 private:
  UniqueFd fd_;  // closing it releases the lock
};

// The program word as the identity hash sees it.
stdfs::path resolve_program(const std::string& word) {
  std::error_code error;
  // A word with a slash is a path of its own and PATH is not searched. Links are resolved, so two
  // links to one program give the same result; a path that cannot be resolved is used as written.
  if (word.find('/') != std::string::npos) {
    stdfs::path canonical = stdfs::canonical(word, error);
    return error ? stdfs::path(word) : canonical;
  }
  const char* search = std::getenv("PATH");
  if (search == nullptr || !text::is_valid_utf8(search)) return stdfs::path(word);
  std::string_view rest = search;
  for (;;) {
    // Without a colon, substr(0, npos) takes all that is left. For /usr/bin:/bin the first pass
    // tries /usr/bin and leaves /bin, and the second finds no colon and is the last.
    const auto colon = rest.find(':');
    const std::string_view directory = rest.substr(0, colon);
    // An empty element stands for the working directory.
    const stdfs::path joined =
        directory.empty() ? stdfs::path(word) : stdfs::path(directory) / word;
    struct stat metadata {};
    // stat follows links, so a link to a regular file matches, while a directory of the same name
    // is passed over and the search goes on.
    if (::stat(joined.c_str(), &metadata) == 0 && S_ISREG(metadata.st_mode)) {
      stdfs::path canonical = stdfs::canonical(joined, error);
      return error ? joined : canonical;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  // A program not found in PATH is still given an identity, that of the bare word.
  return stdfs::path(word);
}

}  // namespace

stdfs::path servers_file_path(const config::RuntimePaths& paths) {
  return paths.config_dir / "mcp" / "servers.toml";
}

tl::expected<ServersFile, std::string> parse_servers_toml(std::string_view text) {
  toml::table document;
  try {
    // Bad TOML arrives as an exception; it is turned into an error value here so that callers
    // handle one kind of failure.
    document = toml::parse(text);
  } catch (const toml::parse_error& error) {
    return Failure(std::string(error.description()));
  }
  ServersFile file;
  // Without this key the version stays at the default of ServersFile. The limit passed below makes
  // the narrowing cast to 32 bits lossless.
  if (const toml::node* version = document.get("schema_version")) {
    auto value =
        read_unsigned(*version, "schema_version", std::numeric_limits<std::uint32_t>::max());
    if (!value) return Failure(value.error());
    file.schema_version = static_cast<std::uint32_t>(*value);
  }
  if (const toml::node* servers = document.get("servers")) {
    const toml::table* table = servers->as_table();
    if (table == nullptr) return Failure("`servers` is not a table");
    for (const auto& [alias, node] : *table) {
      // Starts as the error for a value of any other type; the table or array branch replaces it
      // with its own result.
      tl::expected<ServerPin, std::string> pin =
          Failure("pin " + backticked(alias.str()) + " is neither a table nor an array");
      if (const toml::table* pin_table = node.as_table()) {
        pin = read_pin_table(*pin_table);
      } else if (const toml::array* pin_array = node.as_array()) {
        pin = read_pin_array(*pin_array);
      }
      // One bad pin fails the whole text, so a caller never gets a state with some pins silently
      // left out.
      if (!pin) return Failure("pin " + backticked(alias.str()) + ": " + pin.error());
      file.servers.emplace(std::string(alias.str()), std::move(*pin));
    }
  }
  return file;
}

tl::expected<std::string, std::string> render_servers_toml(const ServersFile& file) {
  std::string out = "schema_version = " + std::to_string(file.schema_version) + "\n";
  if (file.servers.empty()) out += "\n[servers]\n";
  for (const auto& [alias, pin] : file.servers) {
    // The alias must be written as a single key: left bare, an alias such as a.b would name a
    // table b nested in a, and would read back as a different pin.
    out += "\n[servers." + config::toml_key(alias) + "]\n";
    out += "command_hash = " + config::toml_basic_string(pin.command_hash) + "\n";
    // TOML has no null, so an absent hash is written by leaving the key out, which read_pin_table
    // reads back as absent.
    if (pin.manifest_hash) {
      out += "manifest_hash = " + config::toml_basic_string(*pin.manifest_hash) + "\n";
    }
    out += "manifest_tool_names = [";
    for (std::size_t i = 0; i < pin.manifest_tool_names.size(); ++i) {
      if (i > 0) out += ", ";
      out += config::toml_basic_string(pin.manifest_tool_names[i]);
    }
    out += "]\n";
    out += pin.manifest_trusted ? "manifest_trusted = true\n" : "manifest_trusted = false\n";
    auto first = toml_integer(pin.first_seen_epoch_secs, "first_seen_epoch_secs", alias);
    // A time that does not fit fails the whole rendering, so save_servers_file returns before it
    // touches the existing file.
    if (!first) return Failure(first.error());
    out += "first_seen_epoch_secs = " + *first + "\n";
    auto last = toml_integer(pin.last_confirmed_epoch_secs, "last_confirmed_epoch_secs", alias);
    if (!last) return Failure(last.error());
    out += "last_confirmed_epoch_secs = " + *last + "\n";
  }
  return out;
}

ServersFile load_servers_file(const config::RuntimePaths& paths) {
  const stdfs::path path = servers_file_path(paths);
  LoadedServers loaded = read_servers(path);
  if (loaded.newer_schema) {
    warn("mcp server pin state at " + backticked(path.string()) +
         " was written by a newer version (schema " + std::to_string(*loaded.newer_schema) + " > " +
         std::to_string(kServersSchemaVersion) +
         "); treating all servers as unpinned until upgraded");
  }
  return std::move(loaded.file);
}

// Takes no lock itself: a caller that read the state first must hold the directory lock from that
// read on, as update_servers_file and persist_manifest do. Failures are only warned about, and the
// caller is not told.
void save_servers_file(const config::RuntimePaths& paths, const ServersFile& file) {
  const stdfs::path path = servers_file_path(paths);
  if (auto created = config::ensure_parent_dir(path); !created) {
    warn("could not create mcp state directory for " + backticked(path.string()) + " (" +
         created.error().message + "); pin decision will not persist across restarts");
    return;
  }
  auto text = render_servers_toml(file);
  if (!text) {
    warn("failed to serialize mcp server pin state (" + text.error() + ")");
    return;
  }
  // The file is replaced only by a text that reads back as the state it records.
  if (auto read = parse_servers_toml(*text); !read || *read != file) {
    warn("failed to serialize mcp server pin state (the written text would not read back as "
         "the same state); pin decision will not persist across restarts");
    return;
  }
  if (auto written = fs::write_in_place(path, *text, 0600); !written) {
    warn("failed to persist mcp server pin state (" + os_error_text(written.error().code) +
         "); pin decision will not persist across restarts");
  }
}

// Runs `change` on the current state with the directory lock held, and returns the state as
// `change` left it, saved or not. `change` must not call this function or persist_manifest: they
// would open the directory anew, and flock would wait for the lock this call already holds.
ServersFile update_servers_file(const config::RuntimePaths& paths,
                                const std::function<bool(ServersFile&)>& change) {
  const stdfs::path path = servers_file_path(paths);
  // The directory is created before locking so that two first pins cannot race; when
  // that fails the save below says so.
  (void)config::ensure_parent_dir(path);
  // Locked before the read: two processes that both read the old state would each save their own
  // change, and the later save would drop the other's pin.
  const PinFileLock lock(path.parent_path());
  LoadedServers loaded = read_servers(path);
  // `change` comes first in the condition, so it runs even for a file with a newer schema. Its
  // edits are then returned for use in memory while the file stays as it is.
  if (change(loaded.file) && !loaded.newer_schema) save_servers_file(paths, loaded.file);
  return std::move(loaded.file);
}

void persist_manifest(const config::RuntimePaths& paths, std::string_view alias,
                      const std::string& manifest_hash, const std::vector<std::string>& tool_names,
                      bool trusted) {
  const stdfs::path path = servers_file_path(paths);
  // No directory, no pin: nothing to record, and nothing is created.
  const PinFileLock lock(path.parent_path());
  if (!lock.directory_exists()) return;
  // Read again under the lock, so that only the three manifest fields of this pin change and
  // whatever another process has saved since is kept.
  LoadedServers loaded = read_servers(path);
  if (loaded.newer_schema) return;
  const auto pin = loaded.file.servers.find(std::string(alias));
  // An alias without a pin is not added: this function has no command hash or times to fill one
  // with.
  if (pin == loaded.file.servers.end()) return;
  pin->second.manifest_hash = manifest_hash;
  pin->second.manifest_tool_names = tool_names;
  pin->second.manifest_trusted = trusted;
  save_servers_file(paths, loaded.file);
}

// Hashes the resolved program followed by the arguments as given. The result depends on PATH, the
// working directory and the links on disk at the time of the call. An empty command makes at(0)
// throw std::out_of_range.
std::string command_identity_hash(const std::vector<std::string>& command) {
  std::string identity = text::to_utf8_lossy(resolve_program(command.at(0)).native());
  // A zero byte ends each word, so that moving a boundary changes the hash: without it the
  // arguments "a", "bc" and "ab", "c" would both add abc.
  identity += '\0';
  for (std::size_t i = 1; i < command.size(); ++i) {
    identity += command[i];
    identity += '\0';
  }
  return config::sha256_hex(identity);
}

// Builds one canonical text from the tools and hashes it, so that neither the order in which a
// server lists its tools nor the key order inside a schema changes the result. Array order inside
// a schema still counts. Items without a string name enter neither the hash nor tool_names.
ToolManifest tool_manifest_hash(const strict_json::Node& tools) {
  struct Tool {
    const std::string* name;
    const strict_json::Node* tool;
  };
  // Holds pointers into `tools`, so sorting moves two pointers per tool and not whole trees; only
  // the names are copied into the result.
  std::vector<Tool> kept;
  for (const strict_json::Node& item : tools.items) {
    const strict_json::Node* name = item.find("name");
    if (name != nullptr && name->kind == strict_json::Kind::String) {
      kept.push_back(Tool{&name->text, &item});
    }
  }
  // Tools that share a name are all kept, and the stable sort leaves them in the order the server
  // gave, so swapping two different ones changes the hash.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Tool& a, const Tool& b) { return *a.name < *b.name; });
  ToolManifest manifest;
  std::string canonical;
  for (const Tool& tool : kept) {
    // The three keys are written by hand in ascending order, and the objects follow each other
    // without a separator. A tool with only the name a gives
    // {"description":null,"input_schema":null,"name":"a"}. Any change to this layout changes the
    // hash of every non-empty list, and hashes stored earlier would no longer match.
    canonical += "{\"description\":";
    const strict_json::Node* description = tool.tool->find("description");
    if (description != nullptr) {
      append_compact_sorted(canonical, *description);
    } else {
      // A missing description is written like an explicit null, so the two hash alike; the same
      // goes for the schema below.
      canonical += "null";
    }
    canonical += ",\"input_schema\":";
    const strict_json::Node* schema = tool.tool->find("inputSchema");
    if (schema != nullptr) {
      append_compact_sorted(canonical, *schema);
    } else {
      canonical += "null";
    }
    canonical += ",\"name\":";
    strict_json::append_string(canonical, *tool.name);
    canonical += '}';
    manifest.tool_names.push_back(*tool.name);
  }
  manifest.hash = config::sha256_hex(canonical);
  return manifest;
}

std::uint64_t epoch_secs() {
  return clock::unix_seconds();
}

}  // namespace ostrel::mcp_proxy
