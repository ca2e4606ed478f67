#pragma once

#include <string>

namespace tavok::interfaces::cli::migrate {

// Flag values of the migrate command and its subcommands.
struct Flags {
  std::string env = "development";
  std::string config;
  long long steps = 1;  // down -n
  std::string name;     // create -n
};

// Each runs one subcommand; a failure is thrown with the command's message.
void RunUp(const Flags& flags);
void RunDown(const Flags& flags);
void RunStatus(const Flags& flags);
void RunCreate(const Flags& flags);
void RunGenerateUser(const Flags& flags);

}  // namespace tavok::interfaces::cli::migrate
