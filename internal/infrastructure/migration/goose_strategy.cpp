/*
 * Runs versioned SQL files against MySQL and keeps the table goose_db_version in step with them.
 * Apart from IsInitialized, the database operations read the current version through
 * EnsureVersion, which creates the table when needed and derives the version from its rows. Up and
 * DownOne compare that version with the file list from Files and hand the chosen files to
 * RunMigration, which executes the parsed statements and then updates the table. Create works on
 * the directory alone, writing a template whose time stamp becomes its version. A failing
 * statement is reported with its SQL and its file name.
 */
#include "internal/infrastructure/migration/goose_strategy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <soci/soci.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <utility>

#include "internal/infrastructure/migration/generator.hpp"
#include "internal/infrastructure/migration/goose_parser.hpp"
#include "internal/shared/context/context.hpp"
#include "internal/shared/db/database.hpp"
#include "internal/shared/db/statement.hpp"
#include "internal/shared/db/store_call.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/strings.hpp"
#include "internal/shared/utils/time_format.hpp"

namespace tavok::infrastructure::migration {

namespace {

using shared::Context;
using shared::errors::Error;
using shared::logger::OnFailure;
namespace db = shared::db;

// ------------------------------------------------------------------ output

void StandardErrorOutput(std::string_view line) {
  // The date-time prefix of a plain process log line, in local time.
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char prefix[32];
  std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  // The line is assembled whole first, so prefix, text and newline reach the stream in one
  // insertion.
  std::string text(prefix);
  text.append(line).push_back('\n');
  std::cerr << text << std::flush;
}

// "Mon Jan  2 15:04:05 2006" of a UTC DATETIME text.
std::string AppliedAtText(const std::string& stored) {
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Whole days give the date and weekday, the remainder the time of day: 2006-01-02 15:04:05
  // splits into the day 2006-01-02 and 54245 seconds, which hh_mm_ss turns back into 15:04:05.
  const auto t = std::chrono::floor<std::chrono::seconds>(shared::utils::ParseMySQLDateTime(stored));
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss<std::chrono::seconds> hms{t - day};
  const std::chrono::weekday wd{day};
  char buf[64];
  // c_encoding numbers Sunday as 0, which matches kDays; months count from 1, hence the minus 1.
  // %2u pads a one-digit day with a space, so the columns of the status listing stay aligned.
  std::snprintf(buf, sizeof buf, "%s %s %2u %02ld:%02ld:%02ld %d", kDays[wd.c_encoding()],
                kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<unsigned>(ymd.day()),
                static_cast<long>(hms.hours().count()), static_cast<long>(hms.minutes().count()),
                static_cast<long>(hms.seconds().count()), static_cast<int>(ymd.year()));
  return buf;
}

// The conversion to a double keeps the fraction: 12345678 ns gives "12.35ms".
std::string Milliseconds(std::chrono::steady_clock::duration d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2fms", std::chrono::duration<double, std::milli>(d).count());
  return buf;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error("open " + path + ": " + std::strerror(errno));
  std::ostringstream text;
  // An empty file inserts nothing and leaves an empty string, which is not an error here;
  // ParseMigration then rejects it for lacking the Up annotation.
  text << in.rdbuf();
  return text.str();
}

// ------------------------------------------------------------------ version table

bool VersionTableExists(soci::session& s) {
  long long count = 0;
  s << "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE() AND table_name = "
       "'goose_db_version'",
      soci::into(count);
  return count > 0;
}

// When the table already exists (MySQL error 1050), the early return also skips the insert, so the
// version 0 row is left to the process that created the table. VersionStates reads a table without
// rows as version 0, so the short gap between the other process's two statements does no harm to
// the result.
void CreateVersionTable(soci::session& s) {
  try {
    db::ExecRaw(s,
                "CREATE TABLE goose_db_version (\n"
                "    id bigint(20) unsigned NOT NULL AUTO_INCREMENT,\n"
                "    version_id bigint NOT NULL,\n"
                "    is_applied boolean NOT NULL,\n"
                "    tstamp timestamp NULL default now(),\n"
                "    PRIMARY KEY(id)\n"
                ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci");
  } catch (...) {
    // Another process created it between our check and now: use theirs.
    if (db::ErrorCode(std::current_exception()) == 1050) return;
    throw;
  }
  // SOCI binds by reference, so the values need named variables that outlive the statement.
  long long zero = 0;
  int applied = 1;
  db::Exec(s, "INSERT INTO goose_db_version (version_id, is_applied) VALUES (:version, :applied)", soci::use(zero),
           soci::use(applied));
}

// Applied state of every version, newest row per version.
std::map<std::int64_t, bool> VersionStates(soci::session& s, std::int64_t* current) {
  std::map<std::int64_t, bool> states;
  long long version = 0;
  int applied = 0;
  // Descending id puts the newest row of each version first, so the first row met decides its
  // state. The current version is the first one whose deciding row is applied, which follows
  // insertion order and not the highest number. With rows 5 applied, 7 applied, 7 not applied, in
  // id order, 7 is recorded as false and 5 becomes current.
  soci::statement st = (s.prepare << "SELECT version_id, is_applied FROM goose_db_version ORDER BY id DESC",
                        soci::into(version), soci::into(applied));
  st.execute();
  bool found_current = false;
  while (st.fetch()) {
    if (states.count(version) != 0) continue;  // an older row of a version already seen
    states[version] = applied != 0;
    if (applied != 0 && !found_current) {
      found_current = true;
      if (current != nullptr) *current = version;
    }
  }
  // Without an applied version the answer is 0, below the number of any migration file, so Up
  // treats all files as new.
  if (!found_current && current != nullptr) *current = 0;
  return states;
}

// The current version, creating the version table when it is missing.
std::int64_t EnsureVersion(soci::session& s, std::map<std::int64_t, bool>* states = nullptr) {
  // The table has to exist before VersionStates selects from it, so even a caller that only wants
  // the number may cause a write.
  if (!VersionTableExists(s)) CreateVersionTable(s);
  std::int64_t current = 0;
  auto all = VersionStates(s, &current);
  if (states != nullptr) *states = std::move(all);
  return current;
}

// ------------------------------------------------------------------ applying files

enum class Direction { Up, Down };

// Runs one direction of a file and records the outcome. Reading and parsing happen inside the
// outer try, so a malformed file is reported under its name like a failed statement, and before
// any SQL of it has run.
void RunMigration(soci::session& s, const MigrationFile& file, Direction direction) {
  try {
    const ParsedMigration parsed = ParseMigration(ReadFile(file.path));
    const auto& statements = direction == Direction::Up ? parsed.up : parsed.down;
    long long version = file.version;
    int applied = 1;
    // Shared by both modes below. The version row changes only after the last statement, so an
    // error on the way leaves the table saying what it said before, and a later Up starts this
    // file again from its first statement.
    auto run = [&] {
      for (const auto& statement : statements) {
        try {
          db::ExecRaw(s, statement);
        } catch (...) {
          shared::errors::Wrap("failed to execute SQL query \"" + statement + "\"");
        }
      }
      if (direction == Direction::Up) {
        db::Exec(s, "INSERT INTO goose_db_version (version_id, is_applied) VALUES (:version, :applied)",
                 soci::use(version), soci::use(applied));
      } else {
        // Removing every row of the version makes VersionStates fall back to the newest remaining
        // applied one, which is what lets repeated DownOne calls walk backwards.
        db::Exec(s, "DELETE FROM goose_db_version WHERE version_id = :version", soci::use(version));
      }
    };
    // Here each statement takes effect by itself: when the third fails, the first two stay in
    // force although no version row is written.
    if (!parsed.use_transaction) {
      run();
      return;
    }
    s.begin();
    try {
      run();
    } catch (...) {
      // A rollback can fail too, for instance on a lost connection. Swallowing that error lets the
      // rethrow below carry the statement's own failure, the one that explains what happened.
      try {
        s.rollback();
      } catch (...) {
      }
      throw;
    }
    s.commit();
  } catch (...) {
    shared::errors::Wrap("ERROR " + file.file_name + ": failed to run SQL migration");
  }
}

// Works in two passes: the first looks for gaps and may refuse, the second applies. No file runs
// until the whole gap check has passed. With current version 20 and files 10, 15, 20 and 30, a
// missing row for 15 raises the error and 30 is not run either.
void Up(soci::session& s, const std::vector<MigrationFile>& files, const GooseStrategy::Output& out) {
  std::map<std::int64_t, bool> states;
  const std::int64_t current = EnsureVersion(s, &states);

  // A file older than the current version that never ran would be skipped
  // for good: refuse instead of hiding it.
  std::string missing;
  std::size_t missing_count = 0;
  for (const auto& f : files) {
    // Relies on the ascending order from CollectMigrations; in an unsorted list this break could
    // hide a gap.
    if (f.version >= current) break;
    auto it = states.find(f.version);
    // A version whose newest row says not applied counts as missing, just like one without a row.
    if (it == states.end() || !it->second) {
      ++missing_count;
      missing += "\n\tversion " + std::to_string(f.version) + ": " + f.path;
    }
  }
  if (missing_count > 0) {
    throw Error("found " + std::to_string(missing_count) + " missing migrations before current version " +
                std::to_string(current) + ":" + missing);
  }

  // Stays equal to current unless a file is applied, which selects the closing message. It
  // advances only after RunMigration returns, since a failure leaves the loop by exception.
  std::int64_t reached = current;
  for (const auto& f : files) {
    if (f.version <= current) continue;
    const auto start = std::chrono::steady_clock::now();
    RunMigration(s, f, Direction::Up);
    reached = f.version;
    out("OK   " + f.file_name + " (" + Milliseconds(std::chrono::steady_clock::now() - start) + ")");
  }
  if (reached == current) {
    out("goose: no migrations to run. current version: " + std::to_string(current));
  } else {
    out("goose: successfully migrated database to version: " + std::to_string(reached));
  }
}

// Rolls back the file whose version equals the current one. With 10, 20 and 30 applied in that
// order it runs the down section of 30, and the next call finds 20 as current.
void DownOne(soci::session& s, const std::vector<MigrationFile>& files, const GooseStrategy::Output& out) {
  const std::int64_t current = EnsureVersion(s);
  for (const auto& f : files) {
    if (f.version != current) continue;
    const auto start = std::chrono::steady_clock::now();
    RunMigration(s, f, Direction::Down);
    out("OK   " + f.file_name + " (" + Milliseconds(std::chrono::steady_clock::now() - start) + ")");
    return;
  }
  // Reached when the current version has no file in the directory, and also at version 0, because
  // file versions are positive.
  throw Error("no migration " + std::to_string(current));
}

// UTC keeps stamps from machines in different time zones comparable, so versions sort by creation
// time. The 14 digits and the terminator fit the 16 bytes.
std::string UTCStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
  return buf;
}

void WriteNewFile(const std::string& path, const std::string& content) {
  // O_EXCL makes the existence check and the creation one step, so a file already there is
  // reported and not overwritten.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) throw Error("failed to create migration file: file already exists");
    throw Error("failed to create migration file: open " + path + ": " + std::strerror(errno));
  }
  std::size_t done = 0;
  while (done < content.size()) {
    // write may accept fewer bytes than offered: if 120 of 200 go out, the next round starts at
    // offset 120 with 80 left.
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      // A signal arrived before anything was written; the same range is tried again.
      if (errno == EINTR) continue;
      // The text is taken before close, which may change errno.
      const std::string reason = std::strerror(errno);
      ::close(fd);
      throw Error("failed to write migration file " + path + ": " + reason);
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

db::Conn Session(const std::shared_ptr<db::Database>& database) {
  if (!database) throw Error("database is not initialized");
  return database->Acquire(Context::Background());
}

}  // namespace

// An upper-case letter gets a "_" before it in two cases: after a lower-case letter or digit, and
// as the last capital of a run when a lower-case letter follows. "addUserID" becomes "add_user_id"
// by the first rule, "HTTPServer" becomes "http_server" by the second.
std::string SnakeCase(std::string_view name) {
  // The character functions take values of unsigned char; a negative char, as in UTF-8 text, would
  // be undefined behaviour.
  auto is_upper = [](char c) { return std::isupper(static_cast<unsigned char>(c)) != 0; };
  auto is_lower_or_digit = [](char c) {
    return std::islower(static_cast<unsigned char>(c)) != 0 || std::isdigit(static_cast<unsigned char>(c)) != 0;
  };
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (is_upper(c)) {
      const bool after_word = i > 0 && is_lower_or_digit(name[i - 1]);
      const bool ends_acronym = i > 0 && is_upper(name[i - 1]) && i + 1 < name.size() &&
                                std::islower(static_cast<unsigned char>(name[i + 1])) != 0;
      if ((after_word || ends_acronym) && !out.empty() && out.back() != '_') out.push_back('_');
      out.push_back(::tavok::shared::utils::ToLowerASCII(c));
    } else if (std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_') {
      out.push_back(c);
    } else {
      out.push_back('_');
    }
  }
  return out;
}

// The Up annotation is required by ParseMigration, so a file left unedited still parses, with one
// harmless SELECT in each direction.
std::string MigrationTemplate() {
  return "-- +goose Up\n"
         "-- +goose StatementBegin\n"
         "SELECT 'up SQL query';\n"
         "-- +goose StatementEnd\n"
         "\n"
         "-- +goose Down\n"
         "-- +goose StatementBegin\n"
         "SELECT 'down SQL query';\n"
         "-- +goose StatementEnd\n";
}

// An empty output is replaced here, so the other methods can call out_ without testing it.
GooseStrategy::GooseStrategy(std::string scripts_dir, shared::logger::LoggerPtr log, Output output)
    : dir_(std::move(scripts_dir)),
      log_(shared::logger::Required(std::move(log), "GooseStrategy")->With("component", "migration.goose")),
      out_(output ? std::move(output) : Output(StandardErrorOutput)) {}

std::shared_ptr<GooseStrategy> NewGooseStrategy(std::string scripts_dir) {
  return std::make_shared<GooseStrategy>(std::move(scripts_dir), shared::logger::Get());
}

// Reads the version before and after Up on the same connection, so the final log line can show
// both ends. Up reads it once more for itself, because it also needs the state of each version.
void GooseStrategy::Migrate(const std::shared_ptr<db::Database>& database) {
  log_->Info("starting goose migration", "scripts_path", dir_);
  db::Conn conn = Session(database);

  const std::int64_t from = db::SelectRows(
      "failed to get current version", [&] { return EnsureVersion(*conn); },
      OnFailure(log_, "failed to get current version"));
  log_->Info("current migration status", "version", from);

  db::Execute(
      "failed to run migrations", [&] { Up(*conn, Files(), out_); }, OnFailure(log_, "migration failed"));

  const std::int64_t to = db::SelectRows(
      "failed to get final version", [&] { return EnsureVersion(*conn); },
      OnFailure(log_, "failed to get final version"));
  log_->Info("migration completed successfully", "from_version", from, "to_version", to);
}

// Each step reads the files and the current version anew. Steps are independent: asking for 3 with
// only two migrations applied rolls back both, then fails on the third with "no migration 0".
void GooseStrategy::MigrateDown(const std::shared_ptr<db::Database>& database, long long steps) {
  log_->Info("starting down migration", "steps", steps);
  db::Conn conn = Session(database);
  while (steps > 0) {
    db::Execute(
        "failed to run down migration", [&] { DownOne(*conn, Files(), out_); },
        OnFailure(log_, "down migration failed"));
    --steps;
  }
  log_->Info("down migration completed successfully");
}

std::int64_t GooseStrategy::GetVersion(const std::shared_ptr<db::Database>& database) {
  try {
    db::Conn conn = Session(database);
    return EnsureVersion(*conn);
  } catch (...) {
    db::Wrap("failed to get version");
  }
}

void GooseStrategy::Status(const std::shared_ptr<db::Database>& database) {
  try {
    db::Conn conn = Session(database);
    const auto files = Files();
    // Called for its side effect: the queries in the loop need the table.
    EnsureVersion(*conn);
    out_("    Applied At                  Migration");
    out_("    =======================================");
    for (const auto& f : files) {
      std::string tstamp;
      // The tstamp column allows NULL, which SOCI reports through the indicator; without one,
      // fetching a NULL would throw.
      soci::indicator tstamp_ind = soci::i_null;
      int applied = 0;
      long long version = f.version;
      *conn << "SELECT tstamp, is_applied FROM goose_db_version WHERE version_id = :version ORDER BY id DESC LIMIT 1",
          soci::use(version), soci::into(tstamp, tstamp_ind), soci::into(applied);
      // Tells whether the query just run returned a row, so it must be read before the session
      // runs another. Without a row, applied keeps its 0.
      const bool found = conn->got_data();
      std::string applied_at = "Pending";
      if (found && applied != 0 && tstamp_ind == soci::i_ok) applied_at = AppliedAtText(tstamp);
      char line[512];
      std::snprintf(line, sizeof line, "    %-24s -- %s", applied_at.c_str(), f.file_name.c_str());
      out_(line);
    }
  } catch (...) {
    db::Wrap("failed to get status");
  }
}

void GooseStrategy::Create(const std::string& name) {
  try {
    // Opening a file does not create its parent directories, so this comes first.
    MakeDirs(dir_);
    // "AddUserID" at noon UTC on 1 January 2024 gives "20240101120000_add_user_id.sql", from which
    // VersionFromFileName reads 20240101120000.
    const std::string file_name = UTCStamp() + "_" + SnakeCase(name) + ".sql";
    const std::string path = (std::filesystem::path(dir_) / file_name).string();
    WriteNewFile(path, MigrationTemplate());
    out_("Created new file: " + path);
  } catch (...) {
    shared::errors::Wrap("failed to create migration");
  }
  log_->Info("migration created successfully", "name", name);
}

std::vector<MigrationFile> GooseStrategy::Files() const {
  std::error_code ec;
  // The error_code overload returns false instead of throwing when the path cannot be examined, so
  // that case takes the same branch as a missing directory.
  if (!std::filesystem::exists(dir_, ec)) {
    // A deployment may ship without the scripts; there is nothing to apply.
    log_->Warn("migration scripts directory not found", "scripts_path", dir_);
    return {};
  }
  return CollectMigrations(dir_);
}

// Asks the catalogue directly and not through EnsureVersion, which would create the very table
// being looked for. The presence of a row is the answer; the selected 1 is not used.
bool GooseStrategy::IsInitialized(const std::shared_ptr<db::Database>& database) {
  try {
    db::Conn conn = Session(database);
    int one = 0;
    *conn << "SELECT 1 FROM information_schema.tables WHERE table_schema = DATABASE() AND table_name = "
             "'goose_db_version' LIMIT 1",
        soci::into(one);
    return conn->got_data();
  } catch (...) {
    db::Wrap("failed to check goose table");
  }
}

}  // namespace tavok::infrastructure::migration
