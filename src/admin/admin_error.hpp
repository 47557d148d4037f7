// The error of every ostrel-admin operation: one message, displayed as is. Messages of
// the operations called are passed through unchanged.
#pragma once

#include "model/error.hpp"

namespace ostrel::admin {

using AdminError = ModuleError<struct AdminErrorTag>;

}  // namespace ostrel::admin
