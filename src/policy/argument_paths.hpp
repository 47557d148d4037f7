// The file paths among an MCP tool call's arguments, so that a call reaching the
// system's files or likely secrets is decided like a file tool aimed at them, whichever
// door the call came through.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/strict_json.hpp"

namespace ostrel::policy {

// Every path the arguments name, at any depth of `arguments`, each once; the order
// carries no meaning:
//  - the strings under a member whose key names a path, keys compared without regard to
//    ASCII case and to "_", "-", "." and blanks: "path", "file", "filename", "dir",
//    "directory", "folder", "source", "src", "destination", "dest", "dst", "target",
//    "to", "from", "root", their plurals, and any key ending in "path", "paths",
//    "file", "files", "filename", "filenames", "dir", "dirs", "directory" or
//    "directories" ("filePath", "new_path", "oldPath", "notebook_path"); the string
//    itself, or the strings of arrays nested in it at any depth;
//  - under any other key (a "uri" one too), save those holding text ("content", "text", "message", "body",
//    "data", "description", "comment", "title", "query", "prompt", "input", "stdin",
//    "code"), a string that is a rooted path: it begins "/" or "~/" or is "~", holds no
//    line feed and is shorter than 4096 bytes ({"pathname":"/etc/x"}, {"args":["~/.ssh"]});
//  - a "file:" URI, under such a key, under a "uri" or "url" key (and their plurals or
//    the keys ending in them), or anywhere when it begins "file:/": the path it names
//    (see file_uri_path); a URI of another scheme names nothing;
//  - under any key but a document's ("content", "text", "message", "body", ...), the
//    files a patch text changes: a Codex patch's file lines and, outside the other text
//    keys, a unified diff's "+++" headers (see patch_paths.hpp);
//  - where a file lands when an object names it apart from its directory: a "dir",
//    "directory", "folder", "destination", "dest", "dst" (...) member joined with a
//    "name", "filename", "basename" or "newName" member, or else with the last component
//    of a "source", "src" or "from" member ({"src":"a/settings.json","dst":"~/.claude"}
//    gives "~/.claude/settings.json");
//  - a relative path in an object that holds (itself or around it) a working directory
//    member ("cwd", "workingDirectory", "workdir", "currentDirectory") naming an
//    absolute or "~" path is joined to it. That member is not a path of its own.
std::vector<std::string> mcp_argument_paths(const strict_json::Node& arguments);

// The shell commands the arguments hold, at any depth: the strings under a "command",
// "commands", "cmd", "cmdline", "commandLine", "shellCommand" or "argv" member (keys
// folded as for paths), and an array of strings there as one command of those words, each
// quoted as needed ({"command":["bash","-c","rm -rf ~"]} is "bash -c 'rm -rf ~'"); a
// program given apart from its arguments ({"program":"rm","args":["-rf","~"]}, also
// "executable", "exe", "binary", "bin" beside "arguments") as one command; and, when the
// words of `tool` (a tool name or an "mcp://server/tool" target) hold a shell word
// ("bash", "shell", "terminal", ...), the strings under a key ending in "script". A
// working directory member beside or above a command (as for paths, absolute or "~")
// is where it runs: the command is "cd DIR && COMMAND".
std::vector<std::string> mcp_argument_commands(const strict_json::Node& arguments,
                                               std::string_view tool = {});

// The local path a "file:" URI names, as a file system reads it: the scheme in any case,
// an authority of "localhost" (any case) or none, the query and fragment cut off, and
// "%" escapes decoded ("file:///a%20b" is "/a b"). Nothing for another scheme or for
// another host.
std::optional<std::string> file_uri_path(std::string_view uri);

}  // namespace ostrel::policy
