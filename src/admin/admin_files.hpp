// Small file helpers shared by the modules of ostrel-admin.
#pragma once

#include <filesystem>
#include <string>

#include "model/fs.hpp"

namespace ostrel::admin {

// Why fs::read_regular_file failed, as shown in messages: the system's error text, or
// "not a regular file".
std::string read_error_text(fs::OsError error);

}  // namespace ostrel::admin
