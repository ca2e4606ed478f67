#pragma once

namespace tavok::interfaces::cli {

// Parses the command line, runs the chosen command and returns the process
// exit status: 0 on success, 1 when parsing or the command fails.
int Execute(int argc, char** argv);

}  // namespace tavok::interfaces::cli
