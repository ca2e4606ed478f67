// The `tavok migrate` subcommands as an operator runs them: the built binary
// in a working directory that holds the scripts, against a scratch schema.
#include <gtest/gtest.h>
#include <soci/mysql/soci-mysql.h>
#include <soci/soci.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/process.hpp"
#include "tests/support/test_env.hpp"

namespace tavok::testing {
namespace {

namespace fs = std::filesystem;

// These tests run the built binary as a child process and judge it by its exit code, its two
// output streams and the version left in the database. Each test gets its own scratch schema and
// temporary directory from the fixture, which also writes the config file pointing the binary at
// that schema. A test then places SQL files or lets the binary generate them, runs subcommands
// through one helper, and reads the version table over a separate connection, so that printed
// success alone is not enough to pass.
constexpr const char* kScripts = "internal/infrastructure/migration/scripts";

class MigrateCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVOK_REQUIRE_SERVICES();
    db_ = CreateScratchDatabase("cli");
    // Set as soon as the schema exists, so that TearDown, which googletest runs even when SetUp
    // ends early, drops only a schema that was created.
    created_ = true;
    cwd_ = MakeTempDir("migrate");
    WriteConfig(db_);
  }
  void TearDown() override {
    if (!created_) return;
    DropDatabase(db_);
    fs::remove_all(cwd_);
  }

  // Replaces any earlier config, which lets a test point the binary at another database halfway
  // through. The stream is a temporary, so the file is flushed and closed before the next
  // statement can start the binary.
  void WriteConfig(const shared::config::DatabaseConfig& db) const {
    std::ofstream(cwd_ + "/config.yaml")
        << "server:\n  timezone: \"UTC\"\n"
        << "database:\n  host: \"" << db.Host << "\"\n  port: " << db.Port << "\n  username: \"" << db.Username
        << "\"\n  password: \"" << db.Password << "\"\n  database: \"" << db.Database << "\"\n"
        << "logger:\n  level: \"info\"\n  format: \"console\"\n  output_path: \"stdout\"\n";
  }

  // The directory is made on first use only: a test that never calls this starts without one.
  void Script(const std::string& name, const std::string& text) const {
    fs::create_directories(cwd_ + "/" + kScripts);
    std::ofstream(cwd_ + "/" + kScripts + "/" + name) << text;
  }

  // The subcommand and its own flags come first, then the config path and environment shared by
  // every run. The scripts are found through the working directory, and ENV is removed so that a
  // value set in the shell running the tests cannot reach the child.
  ProcessResult Migrate(std::vector<std::string> args) const {
    std::vector<std::string> argv{TAVOK_BINARY, "migrate"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"-c", cwd_ + "/config.yaml", "-e", "test"});
    ProcessOptions options;
    options.cwd = cwd_;
    options.unset_env = {"ENV"};
    return RunProcess(argv, options);
  }

  // Takes the newest applied row, not the highest version number. The -1 survives when no row
  // comes back, which keeps "no row" apart from version 0.
  long long Version() const {
    soci::session s(soci::mysql, SociConnectString(db_));
    long long v = -1;
    s << "SELECT version_id FROM goose_db_version WHERE is_applied = 1 ORDER BY id DESC LIMIT 1", soci::into(v);
    return v;
  }

  static std::string Show(const ProcessResult& r) { return "\nstdout:\n" + r.out + "\nstderr:\n" + r.err; }

  shared::config::DatabaseConfig db_;
  bool created_ = false;
  std::string cwd_;
};

TEST_F(MigrateCommandTest, UpStatusAndDownAgainstAScratchSchema) {
  Script("00001_a.sql", "-- +goose Up\nCREATE TABLE a (id INT);\n-- +goose Down\nDROP TABLE a;\n");
  Script("00002_b.sql", "-- +goose Up\nCREATE TABLE b (id INT);\n-- +goose Down\nDROP TABLE b;\n");

  auto r = Migrate({"status"});
  ASSERT_EQ(r.exit_code, 0) << Show(r);
  EXPECT_NE(r.out.find("\nMigration Status:\n  Environment:     test\n  Current Version: 0\n"), std::string::npos)
      << Show(r);
  // The summary is expected on stdout but the list of files on stderr, so the two streams are
  // searched separately.
  EXPECT_NE(r.err.find("    Pending                  -- 00001_a.sql"), std::string::npos) << Show(r);

  r = Migrate({"up"});
  ASSERT_EQ(r.exit_code, 0) << Show(r);
  EXPECT_NE(r.out.find("running up migrations"), std::string::npos) << Show(r);
  EXPECT_NE(r.out.find("migrations completed successfully"), std::string::npos) << Show(r);
  EXPECT_NE(r.out.find("database connection closed"), std::string::npos) << Show(r);
  EXPECT_EQ(Version(), 2);

  r = Migrate({"status"});
  EXPECT_NE(r.out.find("  Current Version: 2\n"), std::string::npos) << Show(r);

  struct Step {
    std::vector<std::string> args;
    int exit_code;
    long long version_after;
    const char* err;
  };
  // The steps share one schema and depend on their order. Starting at version 2, a count of 0
  // rolls back nothing, a plain down goes to 1, and a count of 5 undoes the last file, then fails
  // for want of another. That run exits 1 yet leaves version 0: the rollback it did manage stays.
  const Step steps[] = {
      {{"down", "-n", "0"}, 0, 2, ""},
      {{"down"}, 0, 1, ""},
      {{"down", "--steps", "5"}, 1, 0, "Error: down migration failed: failed to run down migration: no migration 0"},
  };
  for (const auto& s : steps) {
    std::string label;
    for (const auto& a : s.args) label += a + " ";
    SCOPED_TRACE(label);
    r = Migrate(s.args);
    EXPECT_EQ(r.exit_code, s.exit_code) << Show(r);
    EXPECT_EQ(Version(), s.version_after);
    EXPECT_NE(r.err.find(s.err), std::string::npos) << Show(r);
  }
}

// The second file creates table a again, which MySQL refuses, so the run fails after the first
// file has been applied and version 1 must remain.
TEST_F(MigrateCommandTest, FailingUpExitsNonZeroAndKeepsEarlierFiles) {
  Script("00001_a.sql", "-- +goose Up\nCREATE TABLE a (id INT);\n");
  Script("00002_bad.sql", "-- +goose Up\nCREATE TABLE a (id INT);\n");
  auto r = Migrate({"up"});
  EXPECT_EQ(r.exit_code, 1) << Show(r);
  EXPECT_NE(r.err.find("Error: migration failed: failed to run migrations: ERROR 00002_bad.sql: failed to run SQL "
                       "migration: "),
            std::string::npos)
      << Show(r);
  EXPECT_NE(r.out.find("migration failed"), std::string::npos) << Show(r);
  EXPECT_EQ(Version(), 1);
}

TEST_F(MigrateCommandTest, CreateAndGenerateUserWriteFilesThatUpApplies) {
  auto r = Migrate({"create", "--name", "AddThings"});
  ASSERT_EQ(r.exit_code, 0) << Show(r);
  EXPECT_NE(r.out.find("✅ Migration 'AddThings' created successfully\n"), std::string::npos) << Show(r);

  r = Migrate({"generate-user"});
  ASSERT_EQ(r.exit_code, 0) << Show(r);
  EXPECT_NE(r.out.find("✅ User table migration generated successfully"), std::string::npos) << Show(r);

  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(cwd_ + "/" + kScripts)) names.push_back(e.path().filename().string());
  // Directory iteration has no defined order. Sorted by text, the fixed 000001 prefix comes before
  // the name made by create.
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "000001_create_users_table.sql");

  r = Migrate({"up"});
  ASSERT_EQ(r.exit_code, 0) << Show(r);
  // The first 14 characters of the created file's name are its version. It is larger than 1, so up
  // applies it last and it is the version left behind.
  EXPECT_EQ(Version(), std::stoll(names[1].substr(0, 14)));
  soci::session s(soci::mysql, SociConnectString(db_));
  long long users = 0;
  s << "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE() AND table_name = 'users'",
      soci::into(users);
  EXPECT_EQ(users, 1);
}

TEST_F(MigrateCommandTest, UnreachableDatabaseStopsEverySubcommandBeforeItsWork) {
  // Only a copy gets the wrong port: TearDown still needs db_ to reach the real server and drop
  // the schema.
  auto unreachable = db_;
  unreachable.Port = FreePort();
  WriteConfig(unreachable);
  const std::vector<std::vector<std::string>> subcommands = {
      {"up"}, {"down"}, {"status"}, {"create", "-n", "x"}, {"generate-user"}};
  for (const auto& args : subcommands) {
    SCOPED_TRACE(args[0]);
    auto r = Migrate(args);
    EXPECT_EQ(r.exit_code, 1) << Show(r);
    EXPECT_NE(r.err.find("Error: failed to initialize database: failed to connect to database: "), std::string::npos)
        << Show(r);
    // No script was placed in this test, so the directory could only come from create or
    // generate-user going on despite the failed connection.
    EXPECT_FALSE(fs::exists(cwd_ + "/" + kScripts)) << "nothing written";
  }

  // A missing required option is refused by the parser, before any start-up.
  auto r = Migrate({"create"});
  EXPECT_EQ(r.exit_code, 1) << Show(r);
  EXPECT_NE(r.err.find("--name"), std::string::npos) << Show(r);
  // The config still names the unreachable port, so a command that got as far as start-up would
  // have printed this message.
  EXPECT_EQ((r.out + r.err).find("failed to initialize database"), std::string::npos) << Show(r);
}

}  // namespace
}  // namespace tavok::testing
