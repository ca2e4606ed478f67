#pragma once

#include <string>

namespace tavok::interfaces::cli::server {

// Flag values of the server command.
struct Flags {
  std::string env = "development";
  std::string config;
  bool skip_migration_check = false;
};

// Starts the server and blocks until a signal has shut it down. Throws for
// the failures that end start-up with an error (configuration, logger).
void Run(const Flags& flags);

}  // namespace tavok::interfaces::cli::server
