// toml++'s compiled half, built into the program instead of loaded from the library's
// shared object (see the top-level CMakeLists.txt on start-up cost).
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
