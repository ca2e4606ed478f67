#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavok::infrastructure::migration {

// One migration file of the scripts directory.
struct MigrationFile {
  std::int64_t version = 0;  // the leading number of the file name
  std::string path;
  std::string file_name;
};

// The statements of a migration file, in file order.
struct ParsedMigration {
  std::vector<std::string> up;
  std::vector<std::string> down;
  // False with "-- +goose NO TRANSACTION": statements that MySQL refuses
  // inside a transaction run one by one.
  bool use_transaction = true;
};

// Reads a migration in the goose format: an up section after
// "-- +goose Up", an optional down section after "-- +goose Down";
// statements end with ";" at the end of a line, except between
// "-- +goose StatementBegin" and "-- +goose StatementEnd", which enclose one
// statement verbatim. Comment lines outside such blocks are dropped; other
// "-- +goose" annotations are ignored. Throws errors::Error naming the line
// for a file without the Up annotation, text before it, an unterminated
// statement or an unbalanced block.
ParsedMigration ParseMigration(std::string_view text);

// The version of a migration file name ("20240101120000_add_x.sql" → 20240101120000);
// throws errors::Error when the name does not start with a positive number
// followed by "_".
std::int64_t VersionFromFileName(std::string_view file_name);

// The ".sql" files of dir in ascending version order. Throws errors::Error
// when dir does not exist, a name carries no version, or two files share one.
std::vector<MigrationFile> CollectMigrations(const std::string& dir);

}  // namespace tavok::infrastructure::migration
