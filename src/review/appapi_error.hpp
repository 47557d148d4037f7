// The error of the app model and the audit statistics: one message, shown as it is.
#pragma once

#include <string>

#include "model/error.hpp"

namespace ostrel::appapi {

using AppApiError = ModuleError<struct AppApiErrorTag>;

// An AppApiError carrying another module's error message (its display form).
template <class Error>
AppApiError from_display(const Error& error) {
  return AppApiError(error.message);
}

}  // namespace ostrel::appapi
