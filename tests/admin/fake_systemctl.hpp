// A stand-in for systemctl that keeps the state of its one unit in files: "enabled" and
// "active" exist while the unit is so. Dropping a file "fail-<verb>" beside them makes
// that verb exit 1; "vanish-on-fail" makes the failing call delete the program too, so
// that every later call cannot be started at all; "no-start" makes enable --now leave
// the unit inactive. Every call is appended to "calls".
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace ostrel::admin_test {

class FakeSystemctl {
 public:
  FakeSystemctl() {
    program_ = dir_.write("systemctl", R"(#!/bin/sh
state=')" + dir_.path().native() + R"('
echo "$*" >> "$state/calls"
verb=$1
if [ -e "$state/fail-$verb" ]; then
  [ -e "$state/vanish-on-fail" ] && rm -f "$0"
  exit 1
fi
case "$verb" in
  is-enabled) test -e "$state/enabled" ;;
  is-active) test -e "$state/active" ;;
  enable) touch "$state/enabled"; [ "$2" = --now ] && [ ! -e "$state/no-start" ] && touch "$state/active"; exit 0 ;;
  disable) rm -f "$state/enabled"; [ "$2" = --now ] && rm -f "$state/active"; exit 0 ;;
  start) touch "$state/active" ;;
  stop) rm -f "$state/active" ;;
  *) exit 2 ;;
esac
)");
    ::chmod(program_.c_str(), 0755);
    saved_ = testing::read_file(program_);
  }

  const std::string& program() const { return program_.native(); }
  bool enabled() const { return std::filesystem::exists(dir_ / "enabled"); }
  bool active() const { return std::filesystem::exists(dir_ / "active"); }
  void set(const std::string& flag, bool on = true) const {
    if (on) {
      dir_.write(flag, "");
    } else {
      std::filesystem::remove(dir_ / flag);
    }
  }
  // Puts the program back after "vanish-on-fail" removed it.
  void reinstall() const {
    dir_.write("systemctl", saved_);
    ::chmod(program_.c_str(), 0755);
  }
  std::string calls() const {
    return std::filesystem::exists(dir_ / "calls") ? testing::read_file(dir_ / "calls") : "";
  }

 private:
  testing::TempDir dir_;
  std::filesystem::path program_;
  std::string saved_;
};

}  // namespace ostrel::admin_test
