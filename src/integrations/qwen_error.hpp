// The Qwen Code integration's error: one message, which is also its display form.
#pragma once

#include "model/error.hpp"

namespace ostrel::qwen {

using QwenHookError = ModuleError<struct QwenHookErrorTag>;

}  // namespace ostrel::qwen
