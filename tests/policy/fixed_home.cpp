// Shell commands are read with "~" and the XDG directories expanded from the environment:
// every policy test sees the same home, whatever the user running them has.
#include <cstdlib>

#include <gtest/gtest.h>

namespace {

class FixedHome : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("HOME", "/home/u", 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_STATE_HOME");
  }
};

[[maybe_unused]] ::testing::Environment* const kFixedHome =
    ::testing::AddGlobalTestEnvironment(new FixedHome);

}  // namespace
