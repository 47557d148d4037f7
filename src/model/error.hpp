// Error values shared by every module: one message string, returned, never thrown.
#pragma once

#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace ostrel {

// A module's error: carries exactly one message, which is also its display form.
// Each module declares its own alias (`using AuditError = ModuleError<struct AuditTag>;`)
// so that errors of different modules do not mix silently.
template <class Tag>
struct ModuleError {
  std::string message;

  ModuleError() = default;
  explicit ModuleError(std::string text) : message(std::move(text)) {}

  const std::string& what() const { return message; }
  friend bool operator==(const ModuleError&, const ModuleError&) = default;
};

// Shorthand for returning a failure: `return fail<ConfigError>("bad `{}`", x);` is
// spelled `return fail<ConfigError>(text);` with the text built by the caller.
template <class E>
tl::unexpected<E> fail(std::string message) {
  return tl::unexpected<E>(E(std::move(message)));
}

}  // namespace ostrel
