#pragma once

#include <memory>
#include <string>

#include "internal/shared/logger/logger.hpp"

namespace tavok::infrastructure::migration {

// Writes the migration that creates the users table.
class Generator {
 public:
  // log: null for the process logger.
  explicit Generator(std::string scripts_dir, shared::logger::LoggerPtr log);

  // Writes "000001_create_users_table.sql" into the scripts directory
  // (created with its parents when missing), replacing the file when present.
  void CreateUserTableMigration();

  // The file's text: the up section creates the users table, the down
  // section drops it.
  static std::string UserTableMigration();
  static constexpr const char* kUserTableFileName = "000001_create_users_table.sql";

 private:
  std::string dir_;
  shared::logger::LoggerPtr log_;
};

std::shared_ptr<Generator> NewGenerator(std::string scripts_dir);

// Creates dir and its parents with permission bits 0755 (existing ones are
// kept); throws errors::Error "mkdir <path>: <reason>".
void MakeDirs(const std::string& dir);

}  // namespace tavok::infrastructure::migration
