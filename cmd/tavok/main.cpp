/*
 * Hands the process arguments to the command-line interface and returns its status.
 */
#include "internal/interfaces/cli/root_command.hpp"

int main(int argc, char** argv) { return tavok::interfaces::cli::Execute(argc, argv); }
