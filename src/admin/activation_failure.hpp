// How activation.cpp and activation_records.cpp return a failure: a message of their
// own, or the system's text for an errno. Private to those two files.
#pragma once

#include <string>
#include <utility>

#include <tl/expected.hpp>

#include "admin/admin_error.hpp"
#include "model/os_error.hpp"

namespace ostrel::activation {

inline tl::unexpected<admin::AdminError> failure(std::string message) {
  return fail<admin::AdminError>(std::move(message));
}

inline tl::unexpected<admin::AdminError> os_failure(int code) {
  return failure(os_error_text(code));
}

}  // namespace ostrel::activation
