/*
 * Reads the database's migration version through GooseStrategy and logs it, unless the skip flag
 * ends the check first. Both outcomes of the scripts directory test read the version, but a failed
 * read is logged only when the directory exists.
 */
#include "internal/interfaces/cli/server/migration_check.hpp"

#include <filesystem>
#include <system_error>

#include "internal/infrastructure/migration/goose_strategy.hpp"
#include "internal/shared/db/database.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::interfaces::cli::server {

namespace {
// The migrate command keeps the same path in a constant of its own; change both together.
constexpr const char* kScriptsPath = "./internal/infrastructure/migration/scripts";
}

void HandleMigrations(const std::string& /*environment*/, bool skip_migration_check) {
  namespace fs = std::filesystem;
  auto log = shared::logger::Get();
  if (skip_migration_check) {
    log->Info("skipping migration check");
    return;
  }
  log->Info("checking migration status");

  std::string scripts_path;
  try {
    scripts_path = fs::absolute(kScriptsPath).lexically_normal().string();
  } catch (const std::exception& e) {
    log->Warn("failed to get migration scripts path", "error", e);
    return;
  }

  std::error_code ec;
  // The error_code overload reports a failed lookup as false instead of throwing, so a directory
  // that cannot be examined counts as absent.
  const bool present = fs::exists(scripts_path, ec);
  infrastructure::migration::GooseStrategy strategy(scripts_path, log);
  if (!present) {
    try {
      const std::int64_t version = strategy.GetVersion(shared::db::Get());
      log->Info("current migration version", "version", version);
    } catch (const std::exception&) {
      // Without the scripts there is nothing to compare with; say nothing.
    }
    log->Info("migration scripts directory not found, skipping status check (this is normal in production)");
    return;
  }

  try {
    const std::int64_t version = strategy.GetVersion(shared::db::Get());
    log->Info("current database migration version", "version", version);
  } catch (const std::exception& e) {
    // Only a warning: the function returns normally and its caller carries on.
    log->Warn("failed to get migration version", "error", e);
  }
}

}  // namespace tavok::interfaces::cli::server
