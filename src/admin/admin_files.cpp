#include "admin/admin_files.hpp"

#include "model/os_error.hpp"

namespace ostrel::admin {

std::string read_error_text(fs::OsError error) {
  if (error.code == fs::kNotRegularFile) return "not a regular file";
  return os_error_text(error.code);
}

}  // namespace ostrel::admin
