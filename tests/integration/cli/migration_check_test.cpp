// The start-up migration check of the server command: what it logs with and
// without a scripts directory, and that it never stops start-up.
#include "internal/interfaces/cli/server/migration_check.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "internal/shared/config/config.hpp"
#include "internal/shared/db/database.hpp"
#include "internal/shared/logger/logger.hpp"
#include "tests/support/process.hpp"
#include "tests/support/test_env.hpp"

namespace tavok::interfaces::cli::server {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Calls the migration check inside the test process and compares the log records it leaves, as
// level and message, with the expected sequence. The logger writes JSON to a file in a temporary
// directory; each run empties that file, calls the check and parses what was added. The logger,
// the database connection and the working directory belong to the whole process, so the fixture
// sets them up before each test and puts them back or closes them afterwards.
class MigrationCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVOK_REQUIRE_SERVICES();
    db_ = testing::CreateScratchDatabase("check");
    created_ = true;
    dir_ = testing::MakeTempDir("check");
    old_cwd_ = fs::current_path();
    // The check looks for the scripts relative to the working directory, so an empty one decides
    // that none are found until a test creates them.
    fs::current_path(dir_);
    shared::config::LoggerConfig cfg;
    cfg.Level = "debug";
    cfg.Format = "json";
    cfg.OutputPath = dir_ + "/log.json";
    // The logger is set up before the database is opened, so what the database layer logs goes to
    // the file as well.
    shared::logger::Init(cfg);
    shared::db::Init(db_);
  }
  void TearDown() override {
    if (!created_) return;
    shared::db::Close();
    // Leave the directory and move the logger back to stdout before the directory is removed, so
    // that neither still points into it.
    fs::current_path(old_cwd_);
    shared::config::LoggerConfig cfg;
    cfg.OutputPath = "stdout";
    shared::logger::Init(cfg);
    testing::DropDatabase(db_);
    fs::remove_all(dir_);
  }

  // Records written by the check, statement traces left out.
  std::vector<json> Run(bool skip) {
    // The file is emptied so that only this run's records are read. It is read right after the
    // call, so the records must have been written by the time the check returns.
    std::ofstream(dir_ + "/log.json", std::ios::trunc).close();
    HandleMigrations("development", skip);
    std::ifstream in(dir_ + "/log.json");
    std::vector<json> out;
    for (std::string line; std::getline(in, line);) {
      // A line that is not valid JSON throws here and fails the test.
      auto r = json::parse(line);
      // Statement records (and the slow-query warning a loaded machine can
      // raise) belong to the database layer, not to the check under test.
      const auto msg = r.value("msg", "");
      if (msg != "database query" && msg != "slow query") out.push_back(r);
    }
    return out;
  }

  // Joins level and message, as in "INFO checking migration status", so one comparison covers
  // text, severity, order and number of records.
  static std::vector<std::string> Messages(const std::vector<json>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.value("level", "") + " " + r.value("msg", ""));
    return out;
  }

  shared::config::DatabaseConfig db_;
  bool created_ = false;
  std::string dir_;
  fs::path old_cwd_;
};

TEST_F(MigrationCheckTest, LogsTheVersionWithOrWithoutScripts) {
  auto records = Run(true);
  EXPECT_EQ(Messages(records), (std::vector<std::string>{"INFO skipping migration check"}));

  records = Run(false);
  // Has to be an ASSERT: the next check indexes records[1], which exists only if the list matched.
  ASSERT_EQ(Messages(records), (std::vector<std::string>{
                                   "INFO checking migration status",
                                   "INFO current migration version",
                                   "INFO migration scripts directory not found, skipping status check (this is "
                                   "normal in production)",
                               }));
  // The default of -1 makes a record without a version field fail instead of passing as 0.
  EXPECT_EQ(records[1].value("version", -1), 0);

  // An empty directory is enough to change the outcome: the check now logs a different version
  // message and no longer mentions a missing directory.
  fs::create_directories(dir_ + "/internal/infrastructure/migration/scripts");
  records = Run(false);
  ASSERT_EQ(Messages(records), (std::vector<std::string>{
                                   "INFO checking migration status",
                                   "INFO current database migration version",
                               }));
  EXPECT_EQ(records[1].value("version", -1), 0);
}

TEST_F(MigrationCheckTest, AnUnreadableDatabaseOnlyWarns) {
  // TearDown closes the database again, so Close has to accept a second call.
  shared::db::Close();  // every read now fails

  auto records = Run(false);
  EXPECT_EQ(Messages(records), (std::vector<std::string>{
                                   "INFO checking migration status",
                                   "INFO migration scripts directory not found, skipping status check (this is "
                                   "normal in production)",
                               }))
      << "a failed read says nothing without the scripts";

  // The same failed read is now reported, as a warning, because the scripts directory exists.
  fs::create_directories(dir_ + "/internal/infrastructure/migration/scripts");
  records = Run(false);
  ASSERT_EQ(Messages(records), (std::vector<std::string>{
                                   "INFO checking migration status",
                                   "WARN failed to get migration version",
                               }));
  EXPECT_EQ(records[1].value("error", ""), "failed to get version: sql: database is closed");
}

}  // namespace
}  // namespace tavok::interfaces::cli::server
