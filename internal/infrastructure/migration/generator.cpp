/*
 * Writes the SQL file that creates the users table, and drops it in its down section. The column
 * and index tables are the single source of the schema: UpSQL turns them into one CREATE TABLE
 * statement, and UserTableMigration joins it with DownSQL under the goose annotations.
 * CreateUserTableMigration settles the target path, makes the directory and then writes the text
 * in place of any earlier file. Nothing here talks to a database, and each step that fails throws
 * with a prefix naming that step.
 */
#include "internal/infrastructure/migration/generator.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include "internal/shared/errors/app_error.hpp"

namespace tavok::infrastructure::migration {

namespace {

using shared::errors::Error;

// A column name and the SQL that follows it. Both go into the statement unquoted and unescaped, so
// they must be valid SQL as they stand.
struct Column {
  const char* name;
  const char* definition;
};
// Each index covers a single column, which must be one of the names in UserColumns.
struct Index {
  const char* name;
  const char* column;
};

// The users table as the generated migration creates it. Instants keep
// microseconds, the precision the stores write, so a value reads back equal to
// the one written; a row inserted without a status is "pending", as the user
// table model has it.
const std::vector<Column>& UserColumns() {
  // The order here is the column order of the table. The nullable instants say NULL outright,
  // because a server with the older TIMESTAMP defaults would otherwise make them NOT NULL.
  static const std::vector<Column> kColumns = {
      {"id", "BIGINT UNSIGNED AUTO_INCREMENT PRIMARY KEY"},
      {"sid", "VARCHAR(50) NOT NULL UNIQUE"},
      {"email", "VARCHAR(255) NOT NULL UNIQUE"},
      {"name", "VARCHAR(100) NOT NULL"},
      {"role", "VARCHAR(20) NOT NULL DEFAULT 'user'"},
      {"avatar_url", "VARCHAR(500)"},
      {"email_verified", "BOOLEAN DEFAULT FALSE"},
      {"locale", "VARCHAR(10) DEFAULT 'en'"},
      {"password_hash", "VARCHAR(255)"},
      {"email_verification_token", "VARCHAR(255)"},
      {"email_verification_expires_at", "TIMESTAMP(6) NULL"},
      {"password_reset_token", "VARCHAR(255)"},
      {"password_reset_expires_at", "TIMESTAMP(6) NULL"},
      {"last_password_change_at", "TIMESTAMP(6) NULL"},
      {"failed_login_attempts", "INT UNSIGNED DEFAULT 0"},
      {"locked_until", "TIMESTAMP(6) NULL"},
      {"status", "VARCHAR(20) NOT NULL DEFAULT 'pending'"},
      {"version", "INT NOT NULL DEFAULT 1"},
      {"created_at", "TIMESTAMP(6) DEFAULT CURRENT_TIMESTAMP(6)"},
      {"updated_at", "TIMESTAMP(6) DEFAULT CURRENT_TIMESTAMP(6) ON UPDATE CURRENT_TIMESTAMP(6)"},
      {"deleted_at", "TIMESTAMP(6) NULL"},
  };
  return kColumns;
}

const std::vector<Index>& UserIndexes() {
  static const std::vector<Index> kIndexes = {
      {"idx_users_sid", "sid"},
      {"idx_users_email", "email"},
      {"idx_users_role", "role"},
      {"idx_users_status", "status"},
      {"idx_users_deleted_at", "deleted_at"},
      {"idx_email_verified", "email_verified"},
      {"idx_password_reset_token", "password_reset_token"},
      {"idx_email_verification_token", "email_verification_token"},
  };
  return kIndexes;
}

// Columns and indexes go into one list first, so that the comma rule is applied once over both.
std::string UpSQL() {
  std::vector<std::string> lines;
  for (const auto& c : UserColumns()) lines.push_back(std::string(c.name) + " " + c.definition);
  for (const auto& i : UserIndexes()) lines.push_back(std::string("INDEX ") + i.name + " (" + i.column + ")");
  std::string sql =
      "-- Migration: Create users table\n"
      "-- Created: Initial migration\n"
      "-- Description: Create the users table with all necessary fields\n"
      "\n"
      "CREATE TABLE IF NOT EXISTS users (\n";
  // Every line but the last ends with a comma; a comma before the closing parenthesis would be a
  // syntax error. The last line is the last index, so a new entry in either table needs no change
  // here.
  for (std::size_t n = 0; n < lines.size(); ++n) {
    sql += "    " + lines[n] + (n + 1 < lines.size() ? ",\n" : "\n");
  }
  // The only ";" at the end of a line in this text, which lets ParseMigration read the whole
  // CREATE TABLE as one statement.
  sql += ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;\n";
  return sql;
}

// IF EXISTS lets the rollback succeed when the table is already gone.
std::string DownSQL() {
  return "-- Rollback Migration: Create users table\n"
         "-- Created: Initial migration rollback\n"
         "-- Description: Drop the users table\n"
         "\n"
         "DROP TABLE IF EXISTS users;\n";
}

// The whole of content as the file's text, replacing what it held.
void WriteWhole(const std::string& path, const std::string& content) {
  // O_TRUNC empties an existing file at once, so no tail of a longer old text stays behind. The
  // mode 0644 is used only when the file is created and is reduced by the umask.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw Error("open " + path + ": " + std::strerror(errno));
  std::size_t done = 0;
  // write may take fewer bytes than offered, so the loop goes on from done: if 1000 of 3000 bytes
  // were taken, the next call offers the remaining 2000. Empty content skips the loop and leaves
  // an empty file.
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      // A signal arrived before anything was written; the same range is tried again.
      if (errno == EINTR) continue;
      // Taken before close, which may overwrite errno.
      const std::string reason = std::strerror(errno);
      ::close(fd);
      throw Error("write " + path + ": " + reason);
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts as part of the
  // write.
  if (::close(fd) != 0) throw Error("close " + path + ": " + std::strerror(errno));
}

}  // namespace

// Walks the path from the top and creates each level in turn: for "/a/b" it tries "/", "/a" and
// "/a/b". A level that exists, even one made by another process in the meantime, gives EEXIST and
// is passed over.
void MakeDirs(const std::string& dir) {
  std::filesystem::path built;
  for (const auto& part : std::filesystem::path(dir)) {
    built /= part;
    if (::mkdir(built.c_str(), 0755) != 0 && errno != EEXIST) {
      throw Error("mkdir " + built.string() + ": " + std::strerror(errno));
    }
  }
  // EEXIST is also the answer when the last name is a plain file, so this test is what tells the
  // two apart. It also rejects an empty dir, for which the loop does nothing.
  if (!std::filesystem::is_directory(dir)) throw Error("mkdir " + dir + ": not a directory");
}

Generator::Generator(std::string scripts_dir, shared::logger::LoggerPtr log)
    : dir_(std::move(scripts_dir)),
      log_(shared::logger::Required(std::move(log), "Generator")->With("component", "migration.generator")) {}

std::shared_ptr<Generator> NewGenerator(std::string scripts_dir) {
  return std::make_shared<Generator>(std::move(scripts_dir), shared::logger::Get());
}

// The annotation lines are the form ParseMigration looks for, and the "--" title lines in both
// sections are skipped there as comments. The result is one up statement and one down statement.
std::string Generator::UserTableMigration() { return "-- +goose Up\n" + UpSQL() + "\n-- +goose Down\n" + DownSQL(); }

void Generator::CreateUserTableMigration() {
  namespace fs = std::filesystem;
  log_->Info("creating initial user table migration");

  // Resolves "." and ".." by text alone, so the path need not exist yet. Both paths are normalised
  // in the same way, or the prefix test below would compare unlike forms.
  const fs::path dir = fs::absolute(dir_).lexically_normal();
  const fs::path file = fs::absolute(fs::path(dir_) / kUserTableFileName).lexically_normal();
  std::string dir_text = dir.string();
  while (dir_text.size() > 1 && dir_text.back() == '/') dir_text.pop_back();
  // The added "/" makes the match end at a whole name: without it, "/srv/db2/x.sql" would count as
  // lying inside "/srv/db".
  if (file.string().rfind(dir_text + "/", 0) != 0) {
    try {
      // Thrown and caught on the spot so that Wrap can add its context to an exception in flight,
      // as in the steps below.
      throw Error("path traversal detected");
    } catch (...) {
      shared::errors::Wrap("invalid migration file path");
    }
  }

  try {
    // Must come before the write, since open creates the file but not its directory.
    MakeDirs(dir.string());
  } catch (...) {
    shared::errors::Wrap("failed to create scripts directory");
  }
  try {
    WriteWhole(file.string(), UserTableMigration());
  } catch (...) {
    shared::errors::Wrap("failed to create user table migration");
  }
  log_->Info("user table migration created successfully", "file", file.string());
}

}  // namespace tavok::infrastructure::migration
