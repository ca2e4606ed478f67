// The migration runner against the real MariaDB: what it applies, records,
// rolls back and reports, and what a failing file leaves behind; and the
// shipped migration that stops with a message of its own.
#include "internal/infrastructure/migration/goose_strategy.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <soci/mysql/soci-mysql.h>
#include <soci/soci.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "internal/infrastructure/migration/generator.hpp"
#include "internal/shared/db/database.hpp"
#include "tests/support/process.hpp"
#include "tests/support/test_env.hpp"

namespace tavok::infrastructure::migration {
namespace {

namespace fs = std::filesystem;

// Each test runs against a scratch database and a temporary scripts directory of its own. It
// writes goose SQL files there, runs a GooseStrategy over them through the db_ pool, and checks
// the outcome through the strategy's answers and through separate soci sessions on the same
// database. The goose_db_version table links the two sides: applying a file adds a row, rolling it
// back removes the row, and GetVersion is derived from what is there. Lines printed by strategies
// from Strategy() collect in output_, so a test that compares them clears it first.
class GooseStrategyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVOK_REQUIRE_SERVICES();
    cfg_ = testing::CreateScratchDatabase("mig");
    // Set only once the database exists. GoogleTest runs TearDown even when SetUp skips or throws,
    // and the flag keeps it from dropping a database that was never made.
    created_ = true;
    root_ = testing::MakeTempDir("mig");
    dir_ = root_ + "/scripts";
    fs::create_directories(dir_);
    log_ = shared::logger::NewLoggerTo([](std::string_view) {}, shared::logger::Format::JSON,
                                       shared::logger::Level::Debug);
    db_ = shared::db::Database::Open(cfg_, {}, log_);
  }
  void TearDown() override {
    if (!created_) return;
    // The fixture lets go of its pool before the database under it is dropped.
    db_.reset();
    testing::DropDatabase(cfg_);
    fs::remove_all(root_);
  }

  // The print callback holds a pointer to the fixture, so the returned strategy must not outlive
  // the test. Strategies made this way within one test share output_.
  GooseStrategy Strategy() {
    return GooseStrategy(dir_, log_, [this](std::string_view line) { output_.emplace_back(line); });
  }

  // The stream is a temporary and closes at the end of the statement, so the file is complete on
  // disk before the next call reads the directory. An existing file of that name is overwritten.
  void Write(const std::string& name, const std::string& text) const { std::ofstream(dir_ + "/" + name) << text; }

  // (version_id, is_applied) rows, oldest first.
  std::vector<std::pair<long long, int>> VersionRows() const {
    soci::session s(soci::mysql, testing::SociConnectString(cfg_));
    std::vector<std::pair<long long, int>> rows;
    long long v = 0;
    int applied = 0;
    // The two variables are bound once, and each fetch overwrites them with the next row. Ordering
    // by id gives the order in which the rows were written, which need not be the order of
    // versions.
    soci::statement st = (s.prepare << "SELECT version_id, is_applied FROM goose_db_version ORDER BY id", soci::into(v),
                          soci::into(applied));
    st.execute();
    while (st.fetch()) rows.emplace_back(v, applied);
    return rows;
  }

  bool TableExists(const std::string& table) const {
    soci::session s(soci::mysql, testing::SociConnectString(cfg_));
    long long n = 0;
    // DATABASE() limits the count to the scratch schema, so a table of the same name in another
    // schema on the server does not count.
    s << "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE() AND table_name = :t",
        soci::use(table), soci::into(n);
    return n > 0;
  }

  // The versions are 1, 2 and 10; the gap is deliberate input for the tests that step up and down.
  // Each Down section drops exactly the table its Up section made, so TableExists shows which
  // files are in effect.
  void WriteThreeTables() const {
    Write("00001_a.sql", "-- +goose Up\nCREATE TABLE a (id INT);\n-- +goose Down\nDROP TABLE a;\n");
    Write("00002_b.sql", "-- +goose Up\nCREATE TABLE b (id INT);\n-- +goose Down\nDROP TABLE b;\n");
    // Numeric order, not name order: 10 comes after 2.
    Write("00010_c.sql",
          "-- +goose Up\nCREATE TABLE c (id INT);\nINSERT INTO c VALUES (1);\n-- +goose Down\nDROP TABLE c;\n");
  }

  shared::config::DatabaseConfig cfg_;
  bool created_ = false;
  std::string root_, dir_;
  shared::logger::LoggerPtr log_;
  std::shared_ptr<shared::db::Database> db_;
  std::vector<std::string> output_;
};

TEST_F(GooseStrategyTest, ReadingTheVersionOfAnEmptySchemaCreatesTheTable) {
  auto s = Strategy();
  EXPECT_FALSE(s.IsInitialized(db_));
  // Reading the version is not a pure read: on an empty schema it creates the version table and a
  // first row for version 0, marked as applied.
  EXPECT_EQ(s.GetVersion(db_), 0);
  EXPECT_TRUE(s.IsInitialized(db_));
  EXPECT_EQ(VersionRows(), (std::vector<std::pair<long long, int>>{{0, 1}}));
  EXPECT_EQ(s.GetVersion(db_), 0);
  EXPECT_EQ(VersionRows().size(), 1u) << "a second read adds nothing";
}

TEST_F(GooseStrategyTest, UpAppliesPendingFilesInVersionOrder) {
  WriteThreeTables();
  auto s = Strategy();
  s.Migrate(db_);
  // One row for version 0 and one per file, in the order applied, which makes four rows. The
  // second run below must leave that number alone.
  EXPECT_EQ(VersionRows(), (std::vector<std::pair<long long, int>>{{0, 1}, {1, 1}, {2, 1}, {10, 1}}));
  EXPECT_TRUE(TableExists("a") && TableExists("b") && TableExists("c"));
  EXPECT_EQ(s.GetVersion(db_), 10);

  // Nothing pending: a second run changes nothing.
  s.Migrate(db_);
  EXPECT_EQ(VersionRows().size(), 4u);

  // A new file is picked up on the next run.
  Write("00011_d.sql", "-- +goose Up\nCREATE TABLE d (id INT);\n-- +goose Down\nDROP TABLE d;\n");
  s.Migrate(db_);
  EXPECT_EQ(s.GetVersion(db_), 11);
}

TEST_F(GooseStrategyTest, DownRollsBackTheGivenNumberOfSteps) {
  WriteThreeTables();
  auto s = Strategy();
  s.Migrate(db_);

  s.MigrateDown(db_, 0);
  EXPECT_EQ(s.GetVersion(db_), 10) << "0 steps roll back nothing";
  s.MigrateDown(db_, -3);
  EXPECT_EQ(s.GetVersion(db_), 10) << "negative steps roll back nothing";

  s.MigrateDown(db_, 1);
  // A step goes to the previous applied version, not to the next lower number: from 10 it lands on
  // 2.
  EXPECT_EQ(s.GetVersion(db_), 2);
  EXPECT_FALSE(TableExists("c"));
  EXPECT_TRUE(TableExists("b"));

  s.MigrateDown(db_, 2);
  EXPECT_EQ(s.GetVersion(db_), 0);
  EXPECT_FALSE(TableExists("a"));
  // Rolling back deletes a version's row instead of adding one marked as not applied, so only the
  // row for version 0 is left.
  EXPECT_EQ(VersionRows(), (std::vector<std::pair<long long, int>>{{0, 1}}));

  // Past the first migration there is nothing to roll back.
  try {
    s.MigrateDown(db_, 1);
    ADD_FAILURE() << "rolled back below version 0";
  } catch (const std::exception& e) {
    // At version 0 the runner looks for a migration with that number and finds none, so this is an
    // error and not a silent no-op.
    EXPECT_STREQ(e.what(), "failed to run down migration: no migration 0");
  }
}

TEST_F(GooseStrategyTest, FailingFileLeavesEarlierFilesApplied) {
  Write("00001_a.sql", "-- +goose Up\nCREATE TABLE a (id INT);\n-- +goose Down\nDROP TABLE a;\n");
  // The second statement fails after the first has created table b. MariaDB commits a CREATE TABLE
  // by itself, so a rollback cannot undo it, and the checks below say nothing about b.
  Write(
      "00002_bad.sql",
      "-- +goose Up\nCREATE TABLE b (id INT);\nINSERT INTO no_such_table VALUES (1);\n-- +goose Down\nDROP TABLE b;\n");
  Write("00003_c.sql", "-- +goose Up\nCREATE TABLE c (id INT);\n");
  auto s = Strategy();
  try {
    s.Migrate(db_);
    ADD_FAILURE() << "a failing migration was reported as success";
  } catch (const std::exception& e) {
    const std::string what = e.what();
    // The message names the file first; the failing statement and the server's own reason are
    // looked for separately, further along in the text.
    EXPECT_EQ(what.rfind("failed to run migrations: ERROR 00002_bad.sql: failed to run SQL migration: ", 0), 0u)
        << what;
    EXPECT_NE(what.find("INSERT INTO no_such_table"), std::string::npos) << what;
    EXPECT_NE(what.find("doesn't exist"), std::string::npos) << what;
  }
  EXPECT_EQ(s.GetVersion(db_), 1);
  EXPECT_TRUE(TableExists("a"));
  // The run stops at the first failing file, so version 3 is not tried.
  EXPECT_FALSE(TableExists("c"));
  EXPECT_EQ(VersionRows(), (std::vector<std::pair<long long, int>>{{0, 1}, {1, 1}}))
      << "the failing file's version is not recorded";
}

TEST_F(GooseStrategyTest, DataChangesOfAFailingFileAreRolledBack) {
  Write("00001_a.sql", "-- +goose Up\nCREATE TABLE a (id INT PRIMARY KEY);\n");
  auto s = Strategy();
  s.Migrate(db_);
  // The second insert breaks the primary key. Neither statement commits implicitly, so the
  // rollback can take the first row away as well.
  Write("00002_rows.sql", "-- +goose Up\nINSERT INTO a VALUES (1);\nINSERT INTO a VALUES (1);\n");
  EXPECT_THROW(s.Migrate(db_), std::exception);
  soci::session raw(soci::mysql, testing::SociConnectString(cfg_));
  // Starting at -1 keeps a query that filled in nothing from passing as a count of 0.
  long long n = -1;
  raw << "SELECT COUNT(*) FROM a", soci::into(n);
  EXPECT_EQ(n, 0) << "the file ran in one transaction";
  EXPECT_EQ(s.GetVersion(db_), 1);
}

TEST_F(GooseStrategyTest, NewestRowOfAVersionCounts) {
  Write("00001_a.sql", "-- +goose Up\nSELECT 1;\n");
  Write("00002_b.sql", "-- +goose Up\nSELECT 2;\n");
  auto s = Strategy();
  s.Migrate(db_);
  soci::session raw(soci::mysql, testing::SociConnectString(cfg_));
  // Version 2 now has two rows, applied and then not applied. The later one decides, so the
  // current version falls back to 1; one more applied row brings it back to 2.
  raw << "INSERT INTO goose_db_version (version_id, is_applied) VALUES (2, 0)";
  EXPECT_EQ(s.GetVersion(db_), 1) << "version 2's newest row says not applied";
  raw << "INSERT INTO goose_db_version (version_id, is_applied) VALUES (2, 1)";
  EXPECT_EQ(s.GetVersion(db_), 2);
}

TEST_F(GooseStrategyTest, UpRefusesAFileOlderThanTheCurrentVersionThatNeverRan) {
  Write("00001_a.sql", "-- +goose Up\nSELECT 1;\n");
  Write("00003_c.sql", "-- +goose Up\nSELECT 3;\n");
  auto s = Strategy();
  s.Migrate(db_);
  // The database stands at version 3 when this file appears with a lower number. The whole run is
  // refused, so the file's table must not exist afterwards.
  Write("00002_b.sql", "-- +goose Up\nCREATE TABLE late (id INT);\n");
  try {
    s.Migrate(db_);
    ADD_FAILURE() << "the late file was skipped silently";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("found 1 missing migrations before current version 3"), std::string::npos)
        << e.what();
  }
  EXPECT_FALSE(TableExists("late"));
}

TEST_F(GooseStrategyTest, StatementBlocksAndNoTransactionFilesApply) {
  // The procedure body has semicolons of its own. The StatementBegin and StatementEnd marks keep
  // it together as one statement; splitting at each semicolon would send the server a broken
  // fragment.
  Write("00001_proc.sql",
        "-- +goose Up\n-- +goose StatementBegin\nCREATE PROCEDURE add_one(IN x INT, OUT y INT)\nBEGIN\n"
        "  SET y = x + 1;\nEND;\n-- +goose StatementEnd\n-- +goose Down\nDROP PROCEDURE add_one;\n");
  // The default value contains colons, which soci uses to mark named parameters, so the text must
  // reach the server unchanged for the file to apply.
  Write("00002_nt.sql", "-- +goose NO TRANSACTION\n-- +goose Up\nCREATE TABLE t (at TIME DEFAULT '10:00:00');\n");
  auto s = Strategy();
  s.Migrate(db_);
  EXPECT_EQ(s.GetVersion(db_), 2);
  soci::session raw(soci::mysql, testing::SociConnectString(cfg_));
  // User variables such as @y belong to one connection, so the call and the SELECT have to go
  // through the same session.
  raw << "CALL add_one(41, @y)";
  int y = 0;
  raw << "SELECT @y", soci::into(y);
  EXPECT_EQ(y, 42);
}

TEST_F(GooseStrategyTest, StatusListsEveryFileWithItsAppliedTimeOrPending) {
  Write("00001_a.sql", "-- +goose Up\nSELECT 1;\n");
  Write("00002_b.sql", "-- +goose Up\nSELECT 2;\n");
  auto s = Strategy();
  s.Migrate(db_);
  soci::session raw(soci::mysql, testing::SociConnectString(cfg_));
  // A fixed time makes the status line predictable. The expected text pads the day to two columns,
  // hence the double space in "Mar  5".
  raw << "UPDATE goose_db_version SET tstamp = '2024-03-05 07:08:09' WHERE version_id = 1";
  // Taking version 2 back removes its row, and the status then lists its file as pending.
  s.MigrateDown(db_, 1);
  output_.clear();
  s.Status(db_);
  EXPECT_EQ(output_, (std::vector<std::string>{
                         "    Applied At                  Migration",
                         "    =======================================",
                         "    Tue Mar  5 07:08:09 2024 -- 00001_a.sql",
                         "    Pending                  -- 00002_b.sql",
                     }));
}

TEST_F(GooseStrategyTest, MissingOrEmptyScriptsDirectoryHasNothingToApply) {
  auto s = Strategy();
  s.Migrate(db_);
  EXPECT_EQ(s.GetVersion(db_), 0);
  fs::remove_all(dir_);
  s.Migrate(db_);
  output_.clear();
  s.Status(db_);
  // The heading and the rule beneath it are the two lines; a missing directory is treated like an
  // empty one, not as an error.
  EXPECT_EQ(output_.size(), 2u) << "header only";
}

TEST_F(GooseStrategyTest, CreateWritesTheTemplateThatUpThenApplies) {
  fs::remove_all(dir_);  // created on demand
  auto s = Strategy();
  s.Create("AddThings");
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir_)) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  const std::string name = files[0].filename().string();
  // The name is a timestamp of 14 digits followed by the given name in snake case, so AddThings
  // becomes add_things.
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(\d{14}_add_things\.sql)"))) << name;
  std::ifstream in(files[0]);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), MigrationTemplate());
  EXPECT_EQ(output_.back(), "Created new file: " + files[0].string());
  struct stat st {};
  ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  s.Migrate(db_);
  // The 14 digits are the version itself. A number of that size does not fit in 32 bits, hence
  // stoll.
  EXPECT_EQ(s.GetVersion(db_), std::stoll(name.substr(0, 14)));
  s.MigrateDown(db_, 1);
  EXPECT_EQ(s.GetVersion(db_), 0);
}

TEST_F(GooseStrategyTest, CreateRefusesAnExistingFile) {
  auto s = Strategy();
  // Two creates in the same second name the same file; retry when a second
  // boundary fell between them.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Clears what a failed attempt left, possibly two files with different seconds, so the next
    // attempt starts from nothing. Create makes the directory again.
    fs::remove_all(dir_);
    s.Create("same");
    try {
      s.Create("same");
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "failed to create migration: failed to create migration file: file already exists");
      return;
    }
  }
  FAIL() << "the second create never met the first one's file";
}

TEST_F(GooseStrategyTest, GeneratedUserMigrationIsRewrittenAndApplies) {
  // Neither directory level exists yet, so the generator has to create the parents too.
  const std::string nested = root_ + "/deep/scripts";
  Generator generator(nested, log_);
  generator.CreateUserTableMigration();
  const std::string path = nested + "/000001_create_users_table.sql";
  auto read = [&] {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  EXPECT_EQ(read(), Generator::UserTableMigration());
  // Appended text shows whether the second run replaces the file: it would survive if the
  // generator skipped an existing file or added to it.
  std::ofstream(path, std::ios::app) << "garbage that must go\n";
  generator.CreateUserTableMigration();
  EXPECT_EQ(read(), Generator::UserTableMigration()) << "the second run rewrites the file whole";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(nested.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(std::distance(fs::directory_iterator(nested), fs::directory_iterator()), 1) << "one file, not a pair";

  // The strategy is built by hand because Strategy() always reads dir_, while this file lies in
  // the nested directory.
  GooseStrategy s(nested, log_, [](std::string_view) {});
  s.Migrate(db_);
  EXPECT_EQ(s.GetVersion(db_), 1);
  EXPECT_TRUE(TableExists("users"));
  s.MigrateDown(db_, 1);
  EXPECT_FALSE(TableExists("users"));
}

// The shipped change of the name columns' comparison, over nodes stored
// before it. Nodes whose names the new comparison takes as equal stop it
// before anything changes, their ids in the error beside the view that
// lists them; renamed, it applies. Going back stops likewise at names the
// old comparison takes as equal (two flags).
TEST_F(GooseStrategyTest, NameComparisonChangeStopsAtNodesNamedAlike) {
  const std::string change = "000067_compare_names_by_unicode_collation.sql";
  const fs::path shipped = fs::path(TAVOK_SOURCE_DIR) / "internal/infrastructure/migration/scripts";
  for (const auto& entry : fs::directory_iterator(shipped)) {
    const std::string name = entry.path().filename().string();
    // Comparing names as text selects the earlier versions because the numbers are padded to the
    // same width. The change itself is held back so that nodes can be stored under the old
    // comparison first.
    if (name < change) fs::copy_file(entry.path(), dir_ + "/" + name);
  }
  auto s = Strategy();
  s.Migrate(db_);
  const std::int64_t before = s.GetVersion(db_);

  soci::session raw(soci::mysql, testing::SociConnectString(cfg_));
  long long next = 0;
  // The sid and the token hash are made unique from the counter, so that the name is what can
  // collide. The counter also follows the table's ids: the first node gets id 1, and a refused
  // insert still raises it.
  const auto node = [&](const std::string& name) {
    const std::string n = std::to_string(++next);
    const std::string sid = "node_" + n;
    const std::string hash = "hash" + n;
    raw << "INSERT INTO nodes (sid, name, server_address, agent_port, token_hash, created_at, updated_at) "
           "VALUES (:sid, :name, '', 443, :hash, NOW(3), NOW(3))",
        soci::use(sid), soci::use(name), soci::use(hash);
  };
  const auto collation = [&](const std::string& table) {
    std::string c;
    raw << "SELECT COLLATION_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND "
           "TABLE_NAME = :t AND COLUMN_NAME = 'name'",
        soci::use(table), soci::into(c);
    return c;
  };
  const auto collations = [&] {
    return collation("nodes") + " " + collation("forward_agents") + " " + collation("resource_groups");
  };
  // Returns the error text, or a fixed phrase when nothing was thrown, so that a later search in
  // it fails with a readable message.
  const auto refusal = [&](auto run) {
    try {
      run();
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("no refusal");
  };
  // Adds up all views and routines in the scratch schema, so 0 means that the migration has left
  // none of its helpers behind.
  const auto helpers = [&] {
    long long n = 0;
    raw << "SELECT (SELECT COUNT(*) FROM information_schema.VIEWS WHERE TABLE_SCHEMA = DATABASE()) + "
           "(SELECT COUNT(*) FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = DATABASE())",
        soci::into(n);
    return n;
  };

  node("abcd");
  // The literal is split because a hex escape takes in every hex digit that follows it, and the c
  // and d of "cd" are hex digits. The e after the sharp s further down is split off for the same
  // reason.
  node(
      "ab\xE2\x80\x8D"
      "cd");  // a zero-width joiner inside
  node("Strasse");
  // The old comparison treats the sharp s as a single s, so this name may stand beside "Strasse".
  // The new one treats it as "ss", which makes the two equal.
  node(
      "Stra\xC3\x9F"
      "e");
  node("Node \xF0\x9F\x87\xA9\xF0\x9F\x87\xAA");  // Germany's flag
  node("plain");
  // Forward agents have no unique key on their names: theirs do not stop it.
  raw << "INSERT INTO forward_agents (sid, name, token_hash, created_at, updated_at) VALUES "
         "('fa_1', 'abcd', 'h1', NOW(6), NOW(6)), ('fa_2', 'ABCD', 'h2', NOW(6), NOW(6))";

  fs::copy_file(shipped / change, dir_ + "/" + change);
  std::string what = refusal([&] { s.Migrate(db_); });
  EXPECT_NE(what.find("ERROR " + change), std::string::npos) << what;
  // The groups are ids 1 and 2 (the joiner is ignored) and 3 and 4 (sharp s equals ss). Ids 5 and
  // 6 have no partner.
  EXPECT_NE(what.find("rename nodes named alike (ids 1, 2; 3, 4): SELECT * FROM node_name_collisions"),
            std::string::npos)
      << what;
  EXPECT_EQ(s.GetVersion(db_), before);
  EXPECT_EQ(collations(), "utf8mb4_general_ci utf8mb4_general_ci utf8mb4_general_ci");
  std::vector<std::string> listed;
  soci::rowset<soci::row> rows = (raw.prepare << "SELECT ids, names FROM node_name_collisions ORDER BY ids");
  for (const auto& row : rows) listed.push_back(row.get<std::string>(0) + ": " + row.get<std::string>(1));
  EXPECT_EQ(listed, (std::vector<std::string>{"1, 2: abcd | ab\xE2\x80\x8D"
                                              "cd",
                                              "3, 4: Strasse | Stra\xC3\x9F"
                                              "e"}));

  // Many of them: the error names the first and stays within what MySQL
  // keeps of a message.
  for (int i = 0; i < 12; ++i) {
    // Each round adds a pair that only the new comparison takes as equal, starting with ids 7 and
    // 8 and ending with 29 and 30. With the two pairs still in place, that makes 14 groups.
    node("dupss" + std::to_string(i));
    node("dup\xC3\x9F" + std::to_string(i));
  }
  what = refusal([&] { s.Migrate(db_); });
  const std::size_t at = what.find("rename nodes named alike (ids 1, 2; 3, 4; 7, 8; ");
  // The position found here is where the migration's own message begins. The length is measured
  // from it, since the runner's prefix in front is not subject to the server's limit.
  ASSERT_NE(at, std::string::npos) << what;
  EXPECT_NE(what.find("...): SELECT * FROM node_name_collisions", at), std::string::npos) << what;
  EXPECT_LE(what.size() - at, 128u) << what;

  // Renames one node of each pair: 2, 4 and the even ids from 8 to 30. Id 6 is even as well but
  // has no partner, so the condition leaves it out.
  raw << "UPDATE nodes SET name = CONCAT(name, ' renamed') WHERE id IN (2, 4) OR (id > 6 AND id % 2 = 0)";
  s.Migrate(db_);
  EXPECT_EQ(s.GetVersion(db_), 67);
  EXPECT_EQ(collations(), "utf8mb4_unicode_520_ci utf8mb4_unicode_520_ci utf8mb4_unicode_520_ci");
  EXPECT_EQ(helpers(), 0) << "the view and the procedure are gone";
  node("Node \xF0\x9F\x87\xAB\xF0\x9F\x87\xB7");  // France's flag: another name now
  EXPECT_THROW(node("NODE \xF0\x9F\x87\xA9\xF0\x9F\x87\xAA"), std::exception) << "letter case still counts for nothing";
  // The refused insert just above raised the counter too: France's node was number 31, the refused
  // one 32, so next - 1 gives 31.
  const std::string france = std::to_string(next - 1);

  what = refusal([&] { s.MigrateDown(db_, 1); });
  // The old comparison gives all characters beyond the basic plane the same weight, so the two
  // flags look alike to it, and nodes 5 and 31 would break the unique key on names.
  EXPECT_NE(what.find("cannot go back: nodes named alike (ids 5, " + france + "): SELECT * FROM node_name_collisions"),
            std::string::npos)
      << what;
  EXPECT_EQ(s.GetVersion(db_), 67);
  EXPECT_EQ(collation("nodes"), "utf8mb4_unicode_520_ci");

  // Renaming one of the two flag nodes is enough for the same step back to succeed and to restore
  // the old collation on all three tables.
  raw << "UPDATE nodes SET name = 'Node FR' WHERE id = " + france;
  s.MigrateDown(db_, 1);
  EXPECT_EQ(s.GetVersion(db_), before);
  EXPECT_EQ(collations(), "utf8mb4_general_ci utf8mb4_general_ci utf8mb4_general_ci");
  EXPECT_EQ(helpers(), 0);
}

}  // namespace
}  // namespace tavok::infrastructure::migration
