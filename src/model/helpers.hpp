// Former home of shell quoting, SHA-256 hex and stored times; each now has its own
// header. Kept so that code written against the old name still builds: include the
// header named for what you use instead.
#pragma once

#include "model/sha256.hpp"
#include "model/shell_word.hpp"
#include "model/stored_time.hpp"
