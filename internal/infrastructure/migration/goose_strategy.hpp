#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/infrastructure/migration/goose_parser.hpp"
#include "internal/infrastructure/migration/strategy.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::infrastructure::migration {

// Applies, rolls back and reports the SQL migration files of one scripts
// directory, recording applied versions in the table goose_db_version:
// reading the version creates the table (with version 0 applied) when it is
// missing; the newest row of each version counts; applying inserts a row,
// rolling back deletes the version's rows. Each file runs in a transaction of
// its own, its version row written only after its statements succeeded, so a
// failing file leaves the files before it applied (MySQL commits DDL at once
// anyway).
class GooseStrategy : public Strategy {
 public:
  // Receives each line of the runner's own output (status listing, progress).
  using Output = std::function<void(std::string_view line)>;

  // log: null for the process logger; output: null for standard error with
  // a date-time prefix.
  explicit GooseStrategy(std::string scripts_dir, shared::logger::LoggerPtr log, Output output = nullptr);

  std::string GetName() const override { return "goose"; }
  void Migrate(const std::shared_ptr<shared::db::Database>& db) override;

  // Rolls back the latest applied migration, steps times; 0 or less rolls
  // back nothing.
  void MigrateDown(const std::shared_ptr<shared::db::Database>& db, long long steps);
  std::int64_t GetVersion(const std::shared_ptr<shared::db::Database>& db);
  // Writes the listing of every migration file with its applied time or
  // "Pending" to the output.
  void Status(const std::shared_ptr<shared::db::Database>& db);
  // Writes a new migration file "<UTC yyyymmddhhmmss>_<snake_case name>.sql"
  // holding the SQL template.
  void Create(const std::string& name);
  bool IsInitialized(const std::shared_ptr<shared::db::Database>& db);

 private:
  // The migration files; none, with a warning, when the directory is missing.
  std::vector<MigrationFile> Files() const;

  std::string dir_;
  shared::logger::LoggerPtr log_;
  Output out_;
};

std::shared_ptr<GooseStrategy> NewGooseStrategy(std::string scripts_dir);

// The name part of a new migration file: letters lower-cased with "_" at
// word boundaries of CamelCase, every character other than a letter, digit or
// "_" turned into "_" (so the name cannot leave the directory).
std::string SnakeCase(std::string_view name);

// The text of a new migration file.
std::string MigrationTemplate();

}  // namespace tavok::infrastructure::migration
