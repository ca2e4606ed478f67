// The migration file format: sections, statement splitting, blocks, and the
// files the runner must refuse rather than half-apply.
#include "internal/infrastructure/migration/goose_parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/infrastructure/migration/generator.hpp"
#include "internal/infrastructure/migration/goose_strategy.hpp"

namespace tavok::infrastructure::migration {
namespace {

// One input and what parsing it must give. A null text stands for the output of
// MigrationTemplate(), so that the template itself is parsed and not a copy of it.
struct ParseCase {
  const char* name;
  const char* text;
  std::vector<std::string> up;
  std::vector<std::string> down;
  bool use_transaction;
};

// Outside a block a statement ends at a line whose last text is ";", a trailing comment aside; a
// ";" within a line, as in 'x;y', ends nothing. Inside StatementBegin and StatementEnd nothing is
// split or dropped, so a procedure body comes out as one statement. Statements keep their inner
// newlines and lose the one at the end, and CRLF input gives the same text as LF.
TEST(GooseParser, SplitsSectionsAndStatements) {
  const ParseCase cases[] = {
      {"one statement per section",
       "-- +goose Up\nCREATE TABLE a (id INT);\n-- +goose Down\nDROP TABLE a;\n",
       {"CREATE TABLE a (id INT);"},
       {"DROP TABLE a;"},
       true},
      {"statement over several lines ends at the line ending with ';'",
       "-- +goose Up\nCREATE TABLE a (\n  id INT,\n  name TEXT\n);\nINSERT INTO a VALUES (1, 'x');\n",
       {"CREATE TABLE a (\n  id INT,\n  name TEXT\n);", "INSERT INTO a VALUES (1, 'x');"},
       {},
       true},
      {"';' inside a line does not end the statement",
       "-- +goose Up\nINSERT INTO a VALUES ('x;y'), ('z');\n",
       {"INSERT INTO a VALUES ('x;y'), ('z');"},
       {},
       true},
      {"a trailing comment after ';' still ends it",
       "-- +goose Up\nSELECT 1; -- first\nSELECT 2;\n",
       {"SELECT 1; -- first", "SELECT 2;"},
       {},
       true},
      {"comment lines before Up and between statements are dropped",
       "-- leading comment\n\n-- +goose Up\n-- about a\nSELECT 1;\n\n-- about b\nSELECT 2;\n",
       {"SELECT 1;", "SELECT 2;"},
       {},
       true},
      {"StatementBegin keeps inner semicolons and comments verbatim",
       "-- +goose Up\n-- +goose StatementBegin\nCREATE PROCEDURE p()\nBEGIN\n  -- inner\n  SELECT 1;\n  SELECT "
       "2;\nEND;\n"
       "-- +goose StatementEnd\n-- +goose Down\nDROP PROCEDURE p;\n",
       {"CREATE PROCEDURE p()\nBEGIN\n  -- inner\n  SELECT 1;\n  SELECT 2;\nEND;"},
       {"DROP PROCEDURE p;"},
       true},
      {"blocks in both sections, as the create template writes them",
       nullptr,
       {"SELECT 'up SQL query';"},
       {"SELECT 'down SQL query';"},
       true},
      {"Down section may be missing", "-- +goose Up\nSELECT 1;\n", {"SELECT 1;"}, {}, true},
      {"NO TRANSACTION is honoured, other annotations ignored",
       "-- +goose NO TRANSACTION\n-- +goose Up\n-- +goose ENVSUB ON\nSELECT 1;\n",
       {"SELECT 1;"},
       {},
       false},
      {"CRLF line ends",
       "-- +goose Up\r\nSELECT 1;\r\n-- +goose Down\r\nSELECT 2;\r\n",
       {"SELECT 1;"},
       {"SELECT 2;"},
       true},
      {"last line without newline", "-- +goose Up\nSELECT 1;", {"SELECT 1;"}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = c.text != nullptr ? c.text : MigrationTemplate();
    // Declared outside the macro, which runs its statement in a scope of its own; the result is
    // needed by the comparisons that follow.
    ParsedMigration parsed;
    ASSERT_NO_THROW(parsed = ParseMigration(text));
    EXPECT_EQ(parsed.up, c.up);
    EXPECT_EQ(parsed.down, c.down);
    EXPECT_EQ(parsed.use_transaction, c.use_transaction);
  }
}

TEST(GooseParser, RefusesMalformedFiles) {
  struct Case {
    const char* name;
    const char* text;
    // A fragment the message must contain, not the whole of it.
    const char* error;
  };
  const Case cases[] = {
      {"no Up annotation at all", "SELECT 1;\n", "line 1: statement before the '-- +goose Up' annotation"},
      {"empty file", "", "no '-- +goose Up' annotation found"},
      {"only comments", "-- nothing here\n", "no '-- +goose Up' annotation found"},
      {"an up file without section markers", "-- Migration: Create users table\n\nCREATE TABLE users (id INT);\n",
       "line 3: statement before the '-- +goose Up'"},
      {"Down before Up", "-- +goose Down\nSELECT 1;\n", "'-- +goose Down' before '-- +goose Up'"},
      {"unterminated statement at end", "-- +goose Up\nSELECT 1\n", "missing ';'"},
      {"unterminated statement before Down", "-- +goose Up\nSELECT 1\n-- +goose Down\nSELECT 2;\n",
       "line 3: unfinished statement"},
      {"StatementBegin never ended", "-- +goose Up\n-- +goose StatementBegin\nSELECT 1;\n",
       "missing '-- +goose StatementEnd' for the block begun on line 2"},
      {"StatementEnd without Begin", "-- +goose Up\nSELECT 1;\n-- +goose StatementEnd\n",
       "line 3: '-- +goose StatementEnd' without"},
      {"nested StatementBegin", "-- +goose Up\n-- +goose StatementBegin\n-- +goose StatementBegin\n",
       "line 3: '-- +goose StatementBegin' inside a block"},
      {"second Up", "-- +goose Up\nSELECT 1;\n-- +goose Up\n", "line 3:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      ParseMigration(c.text);
      // Reached only when nothing was thrown. The failure is not fatal, so the remaining cases
      // still run.
      ADD_FAILURE() << "parsed without error";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
}

// The version is the number before the first underscore, and that part must consist of digits
// alone: "12a" is refused and not read as 12. Leading zeros carry no weight, so 00001 and 000001
// are both version 1. Twenty nines exceed the 64-bit maximum of 9223372036854775807 and must be
// refused, not wrapped.
TEST(GooseParser, VersionFromFileName) {
  struct Case {
    const char* name;
    std::int64_t version;  // 0: refused
  };
  const Case cases[] = {
      {"00001_init.sql", 1},
      {"20240101120000_add_things.sql", 20240101120000},
      {"000001_create_users_table.sql", 1},
      {"init.sql", 0},
      {"_init.sql", 0},
      {"12a_init.sql", 0},
      {"0_init.sql", 0},
      {"99999999999999999999_x.sql", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Zero can mark a refused name because 0 is no valid version itself, as "0_init.sql" shows.
    if (c.version == 0) {
      EXPECT_THROW(VersionFromFileName(c.name), std::exception);
    } else {
      EXPECT_EQ(VersionFromFileName(c.name), c.version);
    }
  }
}

// A capital starts a new word after a small letter or a digit, and a run of capitals is split
// before its last one when a small letter follows: HTTPServer gives http_server. Characters such
// as blanks, dashes, dots and slashes each become one underscore and are not merged, so "../../"
// turns into six of them and the result has no path separator left.
TEST(GooseStrategyNames, SnakeCaseKeepsNamesInsideTheDirectory) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"add_users", "add_users"},
      {"AddUsers", "add_users"},
      {"addUserIndex", "add_user_index"},
      {"HTTPServer", "http_server"},
      {"add users-table", "add_users_table"},
      {"v2Plans", "v2_plans"},
      {"../../etc/passwd", "______etc_passwd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SnakeCase(c.in), c.out) << c.in;
  }
}

// The generated users migration is one file the runner can apply: the users
// table text under Up, the drop under Down.
TEST(Generator, UserTableMigrationIsOneGooseFile) {
  const std::string text = Generator::UserTableMigration();
  const ParsedMigration parsed = ParseMigration(text);
  // The column lines end in commas and only the closing line ends in ";", so the whole table is
  // one statement. Checking the sizes first keeps the indexing below within range.
  ASSERT_EQ(parsed.up.size(), 1u);
  ASSERT_EQ(parsed.down.size(), 1u);
  EXPECT_EQ(parsed.down[0], "DROP TABLE IF EXISTS users;");

  const std::string expected_up_head =
      "-- +goose Up\n"
      "-- Migration: Create users table\n"
      "-- Created: Initial migration\n"
      "-- Description: Create the users table with all necessary fields\n"
      "\n"
      "CREATE TABLE IF NOT EXISTS users (\n"
      "    id BIGINT UNSIGNED AUTO_INCREMENT PRIMARY KEY,\n"
      "    sid VARCHAR(50) NOT NULL UNIQUE,\n";
  // substr shortens the count when the text is too short, so a truncated text fails the comparison
  // and does not throw.
  EXPECT_EQ(text.substr(0, expected_up_head.size()), expected_up_head);
  const std::string expected_tail =
      "    INDEX idx_password_reset_token (password_reset_token),\n"
      "    INDEX idx_email_verification_token (email_verification_token)\n"
      ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;\n"
      "\n"
      "-- +goose Down\n"
      "-- Rollback Migration: Create users table\n"
      "-- Created: Initial migration rollback\n"
      "-- Description: Drop the users table\n"
      "\n"
      "DROP TABLE IF EXISTS users;\n";
  // Guards the subtraction below: the sizes are unsigned, and a text shorter than the tail would
  // give a huge start position and make substr throw.
  ASSERT_GE(text.size(), expected_tail.size());
  EXPECT_EQ(text.substr(text.size() - expected_tail.size()), expected_tail);
  // 21 columns and 8 indexes, one per line, every one but the last with a comma.
  std::size_t lines = 0, commas = 0;
  // Inside this text only column and index lines are indented by four spaces, so each match is one
  // of them. Going on from at + 1 steps past the newline just matched while still finding the
  // next.
  for (std::size_t at = text.find("\n    "); at != std::string::npos; at = text.find("\n    ", at + 1)) {
    ++lines;
    // The search starts after the newline that opens the line and finds the one that closes it;
    // the character before that is the line's last, where the comma must be.
    const std::size_t end = text.find('\n', at + 1);
    if (text[end - 1] == ',') ++commas;
  }
  EXPECT_EQ(lines, 29u);
  EXPECT_EQ(commas, 28u);
}

}  // namespace
}  // namespace tavok::infrastructure::migration
