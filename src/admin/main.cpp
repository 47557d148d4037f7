// ostrel-admin: the privileged broker that pkexec starts as root with one action word.
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "admin/broker.hpp"

int main(int argc, char** argv) {
  // pkexec passes the invoking user's umask on: 000 would make the managed directories
  // world-writable (anyone could hook everyone's agent), 077 unreadable to the agents.
  ::umask(022);
  // A conformance hook that exits without reading its payload must fail the check, not
  // end the broker halfway through.
  ::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  const auto result =
      ostrel::admin::run_privileged_broker(words, ostrel::admin::BrokerContext::from_system());
  if (!result) {
    std::fprintf(stderr, "ostrel-admin: %s\n", result.error().message.c_str());
    return 1;
  }
  std::fwrite(result->data(), 1, result->size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
