// The shipped migrations against the generator and the schema rules.
#include "internal/infrastructure/migration/generator.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "internal/infrastructure/migration/goose_parser.hpp"

namespace tavok::infrastructure::migration {
namespace {

// Built from the checkout's path, so the tests do not depend on the directory they are started in.
const std::string kScripts = std::string(TAVOK_SOURCE_DIR) + "/internal/infrastructure/migration/scripts";

// Binary mode keeps line ends as they are on disk, which the byte comparison needs. A file that
// cannot be opened reads as empty text and raises no error, so the caller checks that it exists
// first.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(GeneratorTest, ShippedUsersMigrationIsExactlyWhatGenerateUserWrites) {
  const std::string path = kScripts + "/" + Generator::kUserTableFileName;
  ASSERT_TRUE(std::filesystem::exists(path)) << path;
  EXPECT_EQ(ReadFile(path), Generator::UserTableMigration())
      << "regenerate the file with `tavok migrate generate-user` after changing the generator";
}

// Case-insensitive e-mail lookups and text comparisons rely on the collation
// being named on every table (the servers' defaults differ).
TEST(GeneratorTest, EveryShippedTableNamesEngineCharsetAndCollation) {
  // Matches a statement that begins with CREATE TABLE, in any letter case and with any spacing, so
  // "CREATE TABLE IF NOT EXISTS" counts as well. Only Up statements are searched.
  const std::regex create(R"(^\s*CREATE\s+TABLE)", std::regex::icase);
  const std::string options = "ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci";
  int tables = 0;
  for (const auto& file : CollectMigrations(kScripts)) {
    for (const auto& statement : ParseMigration(ReadFile(file.path)).up) {
      if (!std::regex_search(statement, create)) continue;
      ++tables;
      SCOPED_TRACE(file.file_name);
      EXPECT_NE(statement.find(options), std::string::npos) << statement;
    }
  }
  // Without a lower bound the test would pass when no migration was found or the pattern matched
  // nothing.
  EXPECT_GE(tables, 3);
}

}  // namespace
}  // namespace tavok::infrastructure::migration
