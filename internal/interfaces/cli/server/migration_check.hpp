#pragma once

#include <string>

namespace tavok::interfaces::cli::server {

// Logs the database's migration version at start-up; never applies anything
// and never fails (every problem is logged).
void HandleMigrations(const std::string& environment, bool skip_migration_check);

}  // namespace tavok::interfaces::cli::server
