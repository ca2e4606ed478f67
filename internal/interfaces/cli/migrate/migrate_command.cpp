/*
 * Runs the migrate subcommands, one function each, on top of a shared start-up that loads the
 * config and sets up the logger, the business timezone and the database pool. StartUp hands back
 * the config, the logger and the scripts path, while the pool is reached through shared::db. Each
 * function then passes its work to GooseStrategy or Generator inside WrapErrors, and its success
 * message follows only if that call did not throw.
 */
#include "internal/interfaces/cli/migrate/migrate_command.hpp"

#include <filesystem>
#include <iostream>
#include <string>

#include "internal/infrastructure/migration/generator.hpp"
#include "internal/infrastructure/migration/goose_strategy.hpp"
#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/config/config.hpp"
#include "internal/shared/db/database.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::interfaces::cli::migrate {

namespace {

namespace errors = shared::errors;
using infrastructure::migration::GooseStrategy;
using shared::logger::OnFailure;

// Relative to the working directory, so the scripts are found only when the command is run from
// the directory that holds ./internal.
constexpr const char* kScriptsPath = "./internal/infrastructure/migration/scripts";

struct Started {
  std::shared_ptr<shared::config::Config> cfg;
  shared::logger::LoggerPtr log;
  std::string scripts_path;
};

// The start-up every subcommand shares, in this order.
Started StartUp(const Flags& flags) {
  Started s;
  // Each step has a try block of its own so that the message names the step that failed. The order
  // matters: the logger, timezone and database steps all read the config loaded here.
  try {
    s.cfg = shared::config::Load(flags.env, flags.config);
  } catch (...) {
    errors::Wrap("failed to load config");
  }
  try {
    shared::logger::Init(s.cfg->Logger);
  } catch (...) {
    errors::Wrap("failed to initialize logger");
  }
  s.log = shared::logger::Get();
  try {
    shared::biztime::Init(s.cfg->Server.Timezone);
  } catch (...) {
    errors::Wrap("failed to initialize business timezone");
  }
  try {
    // A schema change may run for long on a big table; cut off half-way it
    // would leave the schema half-changed.
    shared::config::DatabaseConfig database = s.cfg->Database;
    // Zeroed on a copy, so the config returned in s keeps the timeouts as they were loaded.
    database.ReadTimeoutSeconds = 0;
    database.WriteTimeoutSeconds = 0;
    shared::db::Init(database);
  } catch (...) {
    errors::Wrap("failed to initialize database");
  }
  try {
    // Started from /srv/app this gives /srv/app/internal/infrastructure/migration/scripts. The
    // normalising works on the text alone, so it drops the "./" without needing the directory to
    // exist.
    s.scripts_path = std::filesystem::absolute(kScriptsPath).lexically_normal().string();
  } catch (...) {
    errors::Wrap("failed to get scripts path");
  }
  return s;
}

// Closes the pool when the subcommand ends, whichever way.
struct ClosePool {
  ~ClosePool() { shared::db::Close(); }
};

}  // namespace

void RunUp(const Flags& flags) {
  const Started s = StartUp(flags);
  // Declared after s and before strategy: locals are destroyed in reverse, so the strategy goes
  // first, then the pool is closed, and the config and logger outlive both. That holds when an
  // exception leaves the function too.
  ClosePool close_pool;
  s.log->Info("running up migrations", "environment", flags.env);
  GooseStrategy strategy(s.scripts_path, s.log);
  errors::WrapErrors(
      "migration failed", [&] { strategy.Migrate(shared::db::Get()); }, OnFailure(s.log, "migration failed"));
  s.log->Info("migrations completed successfully");
}

void RunDown(const Flags& flags) {
  const Started s = StartUp(flags);
  ClosePool close_pool;
  s.log->Info("running down migrations", "environment", flags.env, "steps", flags.steps);
  GooseStrategy strategy(s.scripts_path, s.log);
  // The step count is passed on as given; it is 1 unless -n set it.
  errors::WrapErrors(
      "down migration failed", [&] { strategy.MigrateDown(shared::db::Get(), flags.steps); },
      OnFailure(s.log, "down migration failed"));
  s.log->Info("down migration completed successfully");
}

void RunStatus(const Flags& flags) {
  const Started s = StartUp(flags);
  ClosePool close_pool;
  s.log->Info("checking migration status", "environment", flags.env);
  GooseStrategy strategy(s.scripts_path, s.log);
  const std::int64_t version = errors::WrapErrors(
      "failed to get migration version", [&] { return strategy.GetVersion(shared::db::Get()); },
      OnFailure(s.log, "failed to get migration version"));
  // Flushed so that the summary is out before the detailed status starts, and stays visible if
  // that call fails.
  std::cout << "\nMigration Status:\n"
            << "  Environment:     " << flags.env << "\n"
            << "  Current Version: " << version << "\n"
            << std::flush;
  errors::WrapErrors(
      "failed to get detailed status", [&] { strategy.Status(shared::db::Get()); },
      OnFailure(s.log, "failed to get detailed status"));
}

void RunCreate(const Flags& flags) {
  const Started s = StartUp(flags);
  s.log->Info("creating new migration", "name", flags.name);
  GooseStrategy strategy(s.scripts_path, s.log);
  // Create gets a name and no database handle, but StartUp has run its database step by now, so a
  // failure there ends the command before this point.
  errors::WrapErrors(
      "failed to create migration", [&] { strategy.Create(flags.name); },
      OnFailure(s.log, "failed to create migration"));
  s.log->Info("migration created successfully", "name", flags.name);
  std::cout << "✅ Migration '" << flags.name << "' created successfully\n" << std::flush;
}

void RunGenerateUser(const Flags& flags) {
  const Started s = StartUp(flags);
  s.log->Info("generating user table migration");
  infrastructure::migration::Generator generator(s.scripts_path, s.log);
  // The generator call takes no arguments; in this subcommand the flags matter only to StartUp.
  errors::WrapErrors(
      "failed to generate user table migration", [&] { generator.CreateUserTableMigration(); },
      OnFailure(s.log, "failed to generate user table migration"));
  s.log->Info("user table migration generated successfully");
  std::cout << "✅ User table migration generated successfully\n" << std::flush;
}

}  // namespace tavok::interfaces::cli::migrate
