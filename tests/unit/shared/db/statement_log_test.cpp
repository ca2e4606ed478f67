// What the statement trace writes: level and message by outcome, catalogue
// noise dropped, and no data values in error texts.
#include "internal/shared/db/statement_log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tavok::shared::db {
namespace {

using namespace std::chrono_literals;

// The sink keeps a pointer to this object, so a Captured must stay where it is and outlive the
// logger it hands out. Lines are parsed as they arrive, so the tests compare fields and do not
// depend on spacing, and a line that is not JSON throws.
struct Captured {
  std::vector<nlohmann::json> records;
  logger::LoggerPtr Logger(logger::Level level) {
    return logger::NewLoggerTo([this](std::string_view line) { records.push_back(nlohmann::json::parse(line)); },
                               logger::Format::JSON, level);
  }
};

TEST(StatementLog, LevelAndMessageFollowTheOutcome) {
  struct Case {
    const char* name;
    logger::Level logger_level;
    const char* statement;
    std::chrono::nanoseconds elapsed;
    const char* error;  // null: succeeded
    const char* msg;    // null: nothing written
    const char* level;
  };
  // The rows also fix which rule wins. A failure outranks slowness: 900ms with an error gives
  // "database error" at ERROR, not "slow query". A dropped probe outranks failure: the SCHEMATA
  // query with "boom" writes nothing. The 200ms and 250ms rows sit on and above the slow
  // threshold.
  const Case cases[] = {
      {"fast statement at debug", logger::Level::Debug, "SELECT 1", 3ms, nullptr, "database query", "DEBUG"},
      {"fast statement is not written at info", logger::Level::Info, "SELECT 1", 3ms, nullptr, nullptr, nullptr},
      {"exactly the threshold is not slow", logger::Level::Info, "SELECT 1", 200ms, nullptr, nullptr, nullptr},
      {"over the threshold is slow", logger::Level::Info, "SELECT SLEEP(0.25)", 250ms, nullptr, "slow query", "WARN"},
      {"failure", logger::Level::Info, "INSERT INTO t VALUES (:v)", 1ms, "Table 't' doesn't exist", "database error",
       "ERROR"},
      {"slow failure is an error", logger::Level::Info, "SELECT 1", 900ms, "Lock wait timeout exceeded",
       "database error", "ERROR"},
      {"server version probe is dropped", logger::Level::Debug, "SELECT VERSION()", 1ms, nullptr, nullptr, nullptr},
      {"schemata probe is dropped even when failing", logger::Level::Debug,
       "SELECT SCHEMA_NAME FROM INFORMATION_SCHEMA.SCHEMATA", 1ms, "boom", nullptr, nullptr},
      {"other catalogue queries are kept", logger::Level::Debug,
       "SELECT 1 FROM information_schema.tables WHERE table_schema = DATABASE()", 1ms, nullptr, "database query",
       "DEBUG"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Captured cap;
    StatementLog log(cap.Logger(c.logger_level));
    // Success is told by a null pointer, not by an empty text, and the local string keeps the
    // pointed-to error alive through the call.
    const std::string error = c.error != nullptr ? c.error : "";
    log.Record(c.statement, c.elapsed, c.error != nullptr ? &error : nullptr);
    // A case without a message must write nothing at all. front() is evaluated only if the
    // expectation fails, and then there is a record to show.
    if (c.msg == nullptr) {
      EXPECT_TRUE(cap.records.empty()) << cap.records.front().dump();
      continue;
    }
    ASSERT_EQ(cap.records.size(), 1u);
    const auto& r = cap.records[0];
    // value() with a default turns a missing key into a mismatch that prints the record, where
    // at() would throw.
    EXPECT_EQ(r.value("msg", ""), c.msg) << r.dump();
    EXPECT_EQ(r.value("level", ""), c.level) << r.dump();
    // The statement is logged as handed over, with placeholders such as :v still in it.
    EXPECT_EQ(r.value("details", ""), c.statement) << r.dump();
    if (c.error != nullptr) {
      EXPECT_EQ(r.value("error", ""), c.error) << r.dump();
    }
  }
}

TEST(StatementLog, ErrorTextsLoseTheirDataValues) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Data values become '?', while names of keys, tables and columns stay readable. A value can
  // hold quotes itself, so its end is not simply the next quote: 'it's-a-secret' ends at the one
  // before " for key", and the quoted SQL after "near" goes as a whole, inner 'abc' included. A
  // value cut off before its closing quote is still replaced and comes out closed.
  const Case cases[] = {
      {"Duplicate entry 'sk_secret' for key 'token_hash'", "Duplicate entry '?' for key 'token_hash'"},
      // The server does not escape quotes inside the value.
      {"Duplicate entry 'it's-a-secret' for key 'users.email'", "Duplicate entry '?' for key 'users.email'"},
      {"Duplicate entry 'a-b' for key 'PRIMARY'", "Duplicate entry '?' for key 'PRIMARY'"},
      {"Incorrect integer value: 'abc' for column `db`.`t`.`n` at row 1",
       "Incorrect integer value: '?' for column `db`.`t`.`n` at row 1"},
      {"You have an error in your SQL syntax; check the manual that corresponds to your MariaDB server version for "
       "the right syntax to use near 'WHERE token = 'abc'' at line 1",
       "You have an error in your SQL syntax; check the manual that corresponds to your MariaDB server version for "
       "the right syntax to use near '?' at line 1"},
      {"Table 'tavok.users' doesn't exist", "Table 'tavok.users' doesn't exist"},
      {"Unknown column 'x' in 'field list'", "Unknown column 'x' in 'field list'"},
      {"Data too long for column 'name' at row 1", "Data too long for column 'name' at row 1"},
      {"Lost connection to server during query", "Lost connection to server during query"},
      {"Truncated incorrect DOUBLE value: 'secret", "Truncated incorrect DOUBLE value: '?'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RedactErrorValues(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace tavok::shared::db
