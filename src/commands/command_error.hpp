// The operator commands' error (defined beside the diagnostics that also return it).
#pragma once

#include "review/command_error.hpp"
