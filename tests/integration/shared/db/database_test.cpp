// The session pool, transactions and the statement trace against the real
// MariaDB.
#include "internal/shared/db/database.hpp"

#include <gtest/gtest.h>
#include <soci/mysql/soci-mysql.h>
#include <soci/soci.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "internal/shared/config/config.hpp"
#include "internal/shared/context/context.hpp"
#include "internal/shared/db/rows.hpp"
#include "internal/shared/db/statement.hpp"
#include "internal/shared/db/transaction.hpp"
#include "internal/shared/utils/time_format.hpp"
#include "tests/support/process.hpp"
#include "tests/support/test_env.hpp"

namespace tavok::shared::db {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Records written by the pool's statement trace.
class Records {
 public:
  // The sink keeps a pointer to this object, so Records has to outlive the loggers it hands out.
  // In the fixture it is a member, while the pools that log to it are locals of the test bodies.
  // The lock is needed because sessions are also used from std::async threads.
  logger::LoggerPtr Logger() {
    return logger::NewLoggerTo(
        [this](std::string_view line) {
          std::lock_guard<std::mutex> lock(mu_);
          all_.push_back(json::parse(line));
        },
        logger::Format::JSON, logger::Level::Debug);
  }
  // Returns copies, so a caller can walk the result without the lock while further records are
  // appended. A record with no "msg" is treated as having an empty one.
  std::vector<json> WithMsg(const std::string& msg) const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<json> out;
    for (const auto& r : all_) {
      if (r.value("msg", "") == msg) out.push_back(r);
    }
    return out;
  }
  // Puts each record on a line of its own. The tests print it when a check fails and also search
  // it for text that must not have been logged.
  std::string Text() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::string out;
    for (const auto& r : all_) out += r.dump() + "\n";
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<json> all_;
};

// Each test works in a scratch database of its own, so tables with the same name, such as items,
// do not collide between tests. Pools come from Open and log to records_; Outside gives a plain
// session for checking what the pool's sessions have really committed.
class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVOK_REQUIRE_SERVICES();
    cfg_ = testing::CreateScratchDatabase("db");
    // Set only once the database exists. GoogleTest calls TearDown even when SetUp failed or
    // skipped, and then there is nothing to drop.
    created_ = true;
  }
  void TearDown() override {
    if (created_) testing::DropDatabase(cfg_);
  }

  // Each call builds a separate pool on the scratch database, so the statistics a test reads cover
  // only its own sessions.
  std::shared_ptr<Database> Open(PoolOptions options = {}) { return Database::Open(cfg_, options, records_.Logger()); }

  // A session outside the pool, to look at what others can see.
  std::unique_ptr<soci::session> Outside() const {
    return std::make_unique<soci::session>(soci::mysql, testing::SociConnectString(cfg_));
  }

  // CONNECTION_ID() is the server's number for the connection. Equal ids therefore mean the same
  // session was lent, and the number is also what KILL takes.
  static long long ConnectionId(const Conn& conn) {
    long long id = 0;
    *conn << "SELECT CONNECTION_ID()", soci::into(id);
    return id;
  }

  // Counts over a new outside session, so rows that a transaction has not committed yet are not
  // included. The table name is spliced into the SQL as it is, so pass only a plain identifier.
  long long CountRows(const std::string& table) const {
    long long n = 0;
    *Outside() << "SELECT COUNT(*) FROM " + table, soci::into(n);
    return n;
  }

  config::DatabaseConfig cfg_;
  bool created_ = false;
  Records records_;
};

// ------------------------------------------------------------------ pool

TEST_F(DatabaseTest, MaxOpenIsHonouredAndWaitersGetTheReturnedSession) {
  PoolOptions options;
  options.max_open = 2;
  options.max_idle = 2;
  auto db = Open(options);

  // Held in an optional so that reset() can give this session back in mid-test while b stays lent.
  std::optional<Conn> a(db->Acquire(Context::Background()));
  Conn b = db->Acquire(Context::Background());
  const long long a_id = ConnectionId(*a);

  // A third caller waits, bounded by its deadline.
  const auto started = std::chrono::steady_clock::now();
  try {
    db->Acquire(Context::Background().WithTimeout(150ms));
    ADD_FAILURE() << "a third session was lent while two were in use";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "context deadline exceeded");
  }
  // The wait was bounded at 150 ms; the check allows 10 ms less to tolerate timer rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 140ms);
  EXPECT_EQ(db->Stats().open, 2);

  // Without a deadline it waits until a session comes back, and gets that one.
  auto waiter = std::async(std::launch::async, [&] {
    Conn c = db->Acquire(Context::Background());
    return ConnectionId(c);
  });
  // Both sessions are still lent here, so the waiter must not have finished. It can go on only
  // after a.reset() below.
  EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout);
  a.reset();
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiter.get(), a_id);
  const auto stats = db->Stats();
  EXPECT_EQ(stats.open, 2);
  // Two callers have had to wait so far: the one that ran into its deadline and the waiter that
  // got a's session.
  EXPECT_GE(stats.wait_count, 2);

  // A cancelled caller stops waiting too.
  auto [ctx, cancel] = Context::Background().WithCancel();
  auto cancelled = std::async(std::launch::async, [&, ctx = ctx] {
    // The main thread still holds b, so with this one lent the limit of 2 is reached again and the
    // next Acquire can end only through the cancellation.
    Conn c2 = db->Acquire(Context::Background());  // takes the idle one
    try {
      db->Acquire(ctx);
      return std::string("lent");
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  });
  // Gives the task time to be blocked in Acquire, so that cancel() has to wake a waiting caller
  // and is not merely noticed on entry.
  std::this_thread::sleep_for(100ms);
  cancel();
  ASSERT_EQ(cancelled.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(cancelled.get(), "context canceled");
}

TEST_F(DatabaseTest, IdleSessionsAreReusedUpToMaxIdle) {
  PoolOptions options;
  options.max_open = 0;  // no limit
  options.max_idle = 1;
  auto db = Open(options);

  long long kept_id = 0;
  {
    // Optionals let the sessions go back one at a time in a chosen order, while the vector keeps
    // all three lent until then.
    std::vector<std::optional<Conn>> held;
    std::set<long long> ids;
    for (int i = 0; i < 3; ++i) {
      held.emplace_back(db->Acquire(Context::Background()));
      ids.insert(ConnectionId(*held.back()));
    }
    EXPECT_EQ(ids.size(), 3u) << "each caller holds a session of its own";
    EXPECT_EQ(db->Stats().open, 3);
    // The first one back is kept; the next two find the idle list full.
    kept_id = ConnectionId(*held[1]);
    // The middle session goes back first, so the kept one is neither the first nor the last
    // opened. With max_idle 1 it fills the idle list, and the returns of held[0] and held[2] each
    // close a session: 3 open - 2 closed = 1.
    held[1].reset();
    held[0].reset();
    held[2].reset();
  }
  auto stats = db->Stats();
  EXPECT_EQ(stats.open, 1);
  EXPECT_EQ(stats.idle, 1);
  EXPECT_EQ(stats.max_idle_closed, 2);

  Conn again = db->Acquire(Context::Background());
  EXPECT_EQ(ConnectionId(again), kept_id) << "the kept session is lent again";
  EXPECT_EQ(db->Stats().open, 1) << "no new session was opened";
}

// Runs the same steps with two lifetimes: lend a session, give it back, wait longer than the short
// lifetime, lend again and compare the connection ids.
TEST_F(DatabaseTest, LifetimeRetiresOldSessionsAndZeroNeverDoes) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds lifetime;
    bool same_session;
  };
  const Case cases[] = {
      {"zero lifetime keeps sessions", 0ns, true},
      {"short lifetime retires them", 30ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PoolOptions options;
    options.max_lifetime = c.lifetime;
    auto db = Open(options);
    long long first = 0;
    {
      Conn conn = db->Acquire(Context::Background());
      first = ConnectionId(conn);
    }
    // 80 ms is well past the 30 ms lifetime, so the session is too old by the next Acquire. With a
    // lifetime of zero the same wait must change nothing.
    std::this_thread::sleep_for(80ms);
    Conn conn = db->Acquire(Context::Background());
    EXPECT_EQ(ConnectionId(conn) == first, c.same_session);
    // The pool only ever held one session before this Acquire, so exactly one can have been closed
    // for its age.
    EXPECT_EQ(db->Stats().max_lifetime_closed, c.same_session ? 0 : 1);
  }
}

TEST_F(DatabaseTest, SessionsReadInstantsAsUTC) {
  auto db = Open();
  Conn conn = db->Acquire(Context::Background());
  std::string zone, collation, charset;
  *conn << "SELECT @@session.time_zone, @@session.collation_connection, @@session.character_set_client",
      soci::into(zone), soci::into(collation), soci::into(charset);
  EXPECT_EQ(zone, "+00:00");
  EXPECT_EQ(collation, "utf8mb4_general_ci");
  EXPECT_EQ(charset, "utf8mb4");

  // A TIMESTAMP written as UTC text holds that UTC instant and reads back as
  // the same text.
  ExecRaw(*conn, "CREATE TABLE t (at TIMESTAMP(6) NULL, dt DATETIME(6) NULL)");
  const Instant when = utils::ParseRFC3339("2024-03-01T16:30:05.123456Z");
  const std::string text = ToDBTime(when);
  Exec(*conn, "INSERT INTO t (at, dt) VALUES (:a, :d)", soci::use(text), soci::use(text));
  long long epoch = 0;
  std::string at, dt;
  soci::indicator at_ind, dt_ind;
  *conn << "SELECT FLOOR(UNIX_TIMESTAMP(at)), at, dt FROM t", soci::into(epoch), soci::into(at, at_ind),
      soci::into(dt, dt_ind);
  // 16:30:05 UTC on 2024-03-01 is 1709251200 + 59405 = 1709310605 seconds; FLOOR drops the
  // .123456. Reading the text back would agree in any zone as long as it is the same for writing
  // and reading, so this number is what shows that the zone was UTC.
  EXPECT_EQ(epoch, 1709310605);
  EXPECT_EQ(FromDBTime(at, at_ind), when);
  EXPECT_EQ(FromDBTime(dt, dt_ind), when);

  // An empty optional becomes a value with an indicator, and both have to be bound: the indicator
  // is what makes the column NULL. On the way back FromDBTime turns the null indicator into
  // nullopt again.
  NullableText none = DBTimeOrNull(std::nullopt);
  Exec(*conn, "INSERT INTO t (at) VALUES (:a)", soci::use(none.value, none.ind));
  *conn << "SELECT at FROM t WHERE at IS NULL", soci::into(at, at_ind);
  EXPECT_EQ(FromDBTime(at, at_ind), std::nullopt);
}

TEST_F(DatabaseTest, LostConnectionIsNotLentAgain) {
  auto db = Open();
  long long id = 0;
  {
    Conn conn = db->Acquire(Context::Background());
    id = ConnectionId(conn);
    *Outside() << "KILL " + std::to_string(id);
    int one = 0;
    // The extra parentheses keep the comma before into() from splitting the macro's argument in
    // two. The failure happens on a session that is still lent; it goes back when the block ends,
    // and the count below is read after that.
    EXPECT_THROW((*conn << "SELECT 1", soci::into(one)), std::exception);
  }
  EXPECT_EQ(db->Stats().open, 0) << "the dead session was closed, not kept";
  Conn conn = db->Acquire(Context::Background());
  EXPECT_NE(ConnectionId(conn), id);
}

// An idle session whose connection the server closed (a KILL, its
// wait_timeout, a restart) is told from its socket and not lent: the
// request gets a live one, with no failure and no round trip to find out.
// The sessions idle beside it stay.
TEST_F(DatabaseTest, AnIdleSessionTheServerClosedIsNotLent) {
  auto db = Open();
  std::vector<long long> ids;
  {
    // All three are held at once, which forces three different connections. They go back together
    // when the vector is destroyed.
    std::vector<Conn> held;
    for (int i = 0; i < 3; ++i) {
      held.push_back(db->Acquire(Context::Background()));
      ids.push_back(ConnectionId(held.back()));
    }
  }
  ASSERT_EQ(db->Stats().idle, 3);
  const long long killed = ids.front();
  *Outside() << "KILL " + std::to_string(killed);
  // KILL only asks the server to end the connection, so the test polls until the id has left the
  // process list. It gives up after 200 tries of 10 ms, about two seconds plus the time of the
  // queries.
  for (int i = 0; i < 200; ++i) {
    long long left = 0;
    *Outside() << "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + std::to_string(killed),
        soci::into(left);
    if (left == 0) break;
    std::this_thread::sleep_for(10ms);
  }
  // As many acquisitions as sessions were idle: each idle one is met, and
  // the killed one passed over for a new one.
  std::set<long long> lent;
  // Keeps each session lent, so that the next Acquire cannot return the same one and all the idle
  // sessions are met.
  std::vector<Conn> now;
  for (int i = 0; i < 3; ++i) {
    now.push_back(db->Acquire(Context::Background()));
    int one = 0;
    ASSERT_NO_THROW((*now.back() << "SELECT 1", soci::into(one))) << "session " << i;
    lent.insert(ConnectionId(now.back()));
  }
  EXPECT_EQ(lent.count(killed), 0u) << "the killed session was lent";
  // ids[0] is the killed session, so the other two ids must both be among those lent; the third
  // session lent is a new one.
  EXPECT_EQ(lent.count(ids[1]) + lent.count(ids[2]), 2u) << "the live idle sessions were not lent";
}

// A session that loses its connection while in use says the server may be
// gone for the idle ones too: they are closed, not lent (a ping of each
// would cost a read time-out apiece on a server that stopped answering).
TEST_F(DatabaseTest, ALostSessionClosesTheIdleOnes) {
  auto db = Open();
  // Acquired first and kept, so it is not one of the three sessions that become idle when the next
  // block ends.
  Conn doomed = db->Acquire(Context::Background());
  {
    std::vector<Conn> others;
    for (int i = 0; i < 3; ++i) others.push_back(db->Acquire(Context::Background()));
  }
  ASSERT_EQ(db->Stats().idle, 3);
  *Outside() << "KILL " + std::to_string(ConnectionId(doomed));
  int one = 0;
  EXPECT_THROW((*doomed << "SELECT 1", soci::into(one)), std::exception);
  // Assigning an empty Conn gives the lost session back now rather than at the end of the test, so
  // the statistics read next cover the return. They must show no open session at all, the three
  // idle ones included.
  doomed = Conn();
  const PoolStats after = db->Stats();
  EXPECT_EQ(after.idle, 0);
  EXPECT_EQ(after.open, 0);
  Conn fresh = db->Acquire(Context::Background());
  EXPECT_NO_THROW((*fresh << "SELECT 1", soci::into(one)));
}

TEST_F(DatabaseTest, StatementsStopWhenTheLeaseContextIsDone) {
  auto db = Open();
  auto [ctx, cancel] = Context::Background().WithCancel();
  // The session is lent under ctx, and the same context governs each statement run on it. The
  // first SELECT passes; the identical one after cancel() has to throw, although the connection
  // itself is still good.
  Conn conn = db->Acquire(ctx);
  int one = 0;
  *conn << "SELECT 1", soci::into(one);
  cancel();
  try {
    *conn << "SELECT 1", soci::into(one);
    ADD_FAILURE() << "statement ran after cancellation";
  } catch (const std::exception& e) {
    // Looks for the text inside the message instead of comparing the whole, so wording around it
    // does not matter.
    EXPECT_NE(std::string(e.what()).find("context canceled"), std::string::npos) << e.what();
  }
}

// ------------------------------------------------------------------ trace

TEST_F(DatabaseTest, SlowStatementIsOneWarning) {
  auto db = Open();
  Conn conn = db->Acquire(Context::Background());
  int r = -1;
  *conn << "SELECT SLEEP(0.25)", soci::into(r);
  // The quarter of a second spent in SLEEP has to be over the trace's limit for slow statements.
  // Each test has its own records_, so exactly one warning is expected, and the loop below checks
  // that the statement was not also logged as an ordinary query.
  const auto slow = records_.WithMsg("slow query");
  ASSERT_EQ(slow.size(), 1u) << records_.Text();
  EXPECT_EQ(slow[0].value("level", ""), "WARN");
  EXPECT_EQ(slow[0].value("details", ""), "SELECT SLEEP(0.25)");
  for (const auto& q : records_.WithMsg("database query")) {
    EXPECT_NE(q.value("details", ""), "SELECT SLEEP(0.25)") << "also traced as a fast query";
  }
}

// The UNIQUE column makes the second insert of the same value fail, and the server's own message
// for that quotes the value. The test checks that it shows as '?' in both the exception and the
// log.
TEST_F(DatabaseTest, BoundValuesNeverReachTheLogOrTheErrorText) {
  auto db = Open();
  Conn conn = db->Acquire(Context::Background());
  ExecRaw(*conn,
          "CREATE TABLE tokens (id BIGINT UNSIGNED AUTO_INCREMENT PRIMARY KEY, hash VARCHAR(64) NOT NULL UNIQUE)");
  const std::string secret = "sk_0123456789abcdef-secret";
  Exec(*conn, "INSERT INTO tokens (hash) VALUES (:hash)", soci::use(secret));
  EXPECT_EQ(LastInsertId(*conn), 1u);

  std::string message;
  std::exception_ptr error;
  try {
    try {
      Exec(*conn, "INSERT INTO tokens (hash) VALUES (:hash)", soci::use(secret));
    } catch (...) {
      // Wrap is given only the prefix: it works on the exception being handled, so it has to be
      // called inside a catch block. It throws the error again with the prefix in front, which the
      // outer try catches.
      Wrap("failed to create token");
    }
  } catch (const std::exception& e) {
    message = e.what();
    // The exception is kept beyond its handler so that IsDuplicateEntry can examine it, which
    // shows that wrapping does not hide the kind of error from callers.
    error = std::current_exception();
  }
  EXPECT_EQ(message, "failed to create token: Duplicate entry '?' for key 'hash'");
  EXPECT_TRUE(IsDuplicateEntry(error));

  const auto errors = records_.WithMsg("database error");
  // One failed statement gives one error record even though the exception is wrapped afterwards.
  // The record has the statement with its :hash placeholder, not the value.
  ASSERT_EQ(errors.size(), 1u) << records_.Text();
  EXPECT_EQ(errors[0].value("details", ""), "INSERT INTO tokens (hash) VALUES (:hash)");
  EXPECT_EQ(errors[0].value("error", ""), "Duplicate entry '?' for key 'hash'");
  EXPECT_EQ(records_.Text().find(secret), std::string::npos) << records_.Text();
  // Without this check the search for the secret would also pass if inserts were not traced at
  // all. The first insert, which succeeded, must appear with its placeholder text.
  bool traced_insert = false;
  for (const auto& q : records_.WithMsg("database query")) {
    traced_insert |= q.value("details", "") == "INSERT INTO tokens (hash) VALUES (:hash)";
  }
  EXPECT_TRUE(traced_insert) << records_.Text();
}

TEST_F(DatabaseTest, ChangedRowsCountOnlyRealChanges) {
  auto db = Open();
  Conn conn = db->Acquire(Context::Background());
  ExecRaw(*conn, "CREATE TABLE p (id INT PRIMARY KEY, v INT)");
  ExecRaw(*conn, "INSERT INTO p VALUES (1, 5), (2, 5)");
  int same = 5, other = 6;
  // Row 1 already holds 5, so this update matches one row and changes none: Exec reports 1 and
  // ExecChanged 0. Setting both rows to 6 then changes 2. Callers that need to know whether
  // anything was altered have to use ExecChanged.
  EXPECT_EQ(Exec(*conn, "UPDATE p SET v = :v WHERE id = 1", soci::use(same)), 1);
  EXPECT_EQ(ExecChanged(*conn, "UPDATE p SET v = :v WHERE id = 1", soci::use(same)), 0);
  EXPECT_EQ(ExecChanged(*conn, "UPDATE p SET v = :v", soci::use(other)), 2);
  EXPECT_EQ(ExecChanged(*conn, "DELETE FROM p WHERE id = 2"), 1);
}

// ------------------------------------------------------------------ transactions

struct FnFailed : std::runtime_error {
  // A type of its own lets EXPECT_THROW tell the function's error from a database error or from
  // one that was wrapped on the way out.
  FnFailed() : std::runtime_error("fn failed") {}
};

TEST_F(DatabaseTest, FailingFunctionRollsBackAndRethrowsItsOwnError) {
  auto db = Open();
  // The temporary Conn goes back to the pool at the end of this statement, so it does not count in
  // the in_use check at the end.
  ExecRaw(*db->Acquire(Context::Background()), "CREATE TABLE items (id INT PRIMARY KEY)");
  auto tm = NewTransactionManager(db);
  EXPECT_THROW(tm->RunInTransaction(Context::Background(),
                                    [&](const Context& ctx) {
                                      Conn tx = GetTxFromContext(ctx, db);
                                      ExecRaw(*tx, "INSERT INTO items VALUES (1)");
                                      // Asks the context for the session a second time while tx is
                                      // still held. Both inserts belong to the one transaction, so
                                      // both rows must be gone after the rollback.
                                      ExecRaw(*GetTxFromContext(ctx, db), "INSERT INTO items VALUES (2)");
                                      throw FnFailed();
                                    }),
               FnFailed);
  EXPECT_EQ(CountRows("items"), 0);
  // The session has to return to the pool on the error path too; otherwise each failed transaction
  // would use up one place.
  EXPECT_EQ(db->Stats().in_use, 0);
}

TEST_F(DatabaseTest, CommitMakesChangesVisibleOnlyAfterTheFunction) {
  auto db = Open();
  ExecRaw(*db->Acquire(Context::Background()), "CREATE TABLE items (id INT PRIMARY KEY)");
  auto tm = NewTransactionManager(db);
  // Starts at -1, so the check for 0 also fails if the function was never called.
  long long seen_inside = -1;
  tm->RunInTransaction(Context::Background(), [&](const Context& ctx) {
    Conn tx = GetTxFromContext(ctx, db);
    EXPECT_TRUE(tx.InTransaction());
    ExecRaw(*tx, "INSERT INTO items VALUES (1)");
    // CountRows looks from another session, which cannot see the uncommitted row: it gets 0 here
    // and 1 once RunInTransaction has returned.
    seen_inside = CountRows("items");
  });
  EXPECT_EQ(seen_inside, 0);
  EXPECT_EQ(CountRows("items"), 1);
}

TEST_F(DatabaseTest, NestedTransactionIsIndependent) {
  auto db = Open();
  ExecRaw(*db->Acquire(Context::Background()), "CREATE TABLE items (id INT PRIMARY KEY)");
  auto tm = NewTransactionManager(db);
  long long outer_id = 0, inner_id = 0;
  EXPECT_THROW(tm->RunInTransaction(Context::Background(),
                                    [&](const Context& ctx) {
                                      Conn outer = GetTxFromContext(ctx, db);
                                      outer_id = ConnectionId(outer);
                                      ExecRaw(*outer, "INSERT INTO items VALUES (1)");
                                      // The inner call receives the outer context and still takes
                                      // a second session, so a nested transaction needs two free
                                      // places in the pool at once. It commits row 2 before the
                                      // outer function throws. The two rows need different keys:
                                      // inserting the same one would make the inner transaction
                                      // wait for the outer one's lock.
                                      tm->RunInTransaction(ctx, [&](const Context& inner_ctx) {
                                        Conn inner = GetTxFromContext(inner_ctx, db);
                                        inner_id = ConnectionId(inner);
                                        ExecRaw(*inner, "INSERT INTO items VALUES (2)");
                                      });
                                      throw FnFailed();
                                    }),
               FnFailed);
  EXPECT_NE(outer_id, inner_id);
  long long kept = 0;
  *Outside() << "SELECT id FROM items", soci::into(kept);
  EXPECT_EQ(CountRows("items"), 1);
  EXPECT_EQ(kept, 2) << "the inner transaction committed on its own";
}

// The rule every store follows: an operation that joins writes with the
// caller's transaction and goes when it rolls back; one that takes its own
// session stands whatever the transaction does; both run under the
// caller's context.
TEST_F(DatabaseTest, StoreSessionsJoinTheTransactionOrStandAloneAsDeclared) {
  auto db = Open();
  ExecRaw(*SessionFor(Context::Background(), db, Tx::Own), "CREATE TABLE items (id INT PRIMARY KEY)");
  // Stands in for a store operation: it takes its session by the declared mode and lets go of it
  // on return. With Tx::Join that must not end the transaction, because the next insert joins it
  // again.
  auto insert = [&](const Context& ctx, Tx tx, int id) {
    Conn conn = SessionFor(ctx, db, tx);
    Exec(*conn, "INSERT INTO items (id) VALUES (:id)", soci::use(id, "id"));
  };

  EXPECT_THROW(NewTransactionManager(db)->RunInTransaction(Context::Background(),
                                                           [&](const Context& ctx) {
                                                             insert(ctx, Tx::Join, 1);
                                                             insert(ctx, Tx::Join, 2);
                                                             // Runs between the open transaction and its rollback
                                                             // but on a separate session, so row 3 is committed
                                                             // by itself and is the one row left.
                                                             insert(ctx, Tx::Own, 3);
                                                             throw FnFailed();
                                                           }),
               FnFailed);
  long long left = 0;
  *Outside() << "SELECT id FROM items", soci::into(left);
  EXPECT_EQ(CountRows("items"), 1) << "both joining writes are gone";
  EXPECT_EQ(left, 3) << "the operation on its own session stands";
  EXPECT_EQ(db->Stats().in_use, 0);

  // The context is cancelled before any use, and there is no transaction in it. Both modes must
  // refuse to write row 4, so the count below stays at 1.
  auto [cancelled, cancel] = Context::Background().WithCancel();
  cancel();
  for (Tx tx : {Tx::Join, Tx::Own}) {
    try {
      insert(cancelled, tx, 4);
      ADD_FAILURE() << "a cancelled request still wrote";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find("context canceled"), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(CountRows("items"), 1);
}

// A row of every kind a column table maps.
struct Gadget {
  std::uint64_t ID = 0;
  std::string Name;
  // An empty optional stands for NULL, which is why only this column and gone are nullable in the
  // table.
  std::optional<std::string> Note;
  bool Flag = false;
  int Count = 0;
  Instant At{};
  std::optional<Instant> Gone;
};

// Written and read through one column list, every value lands in its own
// column whatever order the list has: two lists over one table in opposite
// orders agree with each other and with the table.
TEST_F(DatabaseTest, ColumnListsWriteAndReadEveryKindByName) {
  auto db = Open();
  ExecRaw(*SessionFor(Context::Background(), db, Tx::Own),
          "CREATE TABLE gadgets (id BIGINT UNSIGNED AUTO_INCREMENT PRIMARY KEY, name VARCHAR(50) NOT NULL, "
          "note VARCHAR(50) NULL, flag BOOLEAN NOT NULL, count INT NOT NULL, at DATETIME(6) NOT NULL, "
          "gone DATETIME(6) NULL)");
  // The third entry decides where a column is written: kReadOnly keeps id out of both INSERT and
  // UPDATE, kInsert puts name in the INSERT only, and columns without a flag are in both. The two
  // statement texts expected below spell this out.
  const Columns<Gadget> forward("gadgets", {{"id", &Gadget::ID, kReadOnly},
                                            {"name", &Gadget::Name, kInsert},
                                            {"note", &Gadget::Note},
                                            {"flag", &Gadget::Flag},
                                            {"count", &Gadget::Count},
                                            {"at", &Gadget::At},
                                            {"gone", &Gadget::Gone}});
  const Columns<Gadget> backward("gadgets", {{"gone", &Gadget::Gone},
                                             {"at", &Gadget::At},
                                             {"count", &Gadget::Count},
                                             {"flag", &Gadget::Flag},
                                             {"note", &Gadget::Note},
                                             {"name", &Gadget::Name, kInsert},
                                             {"id", &Gadget::ID, kReadOnly}});
  // Placeholders carry the column's name, so values are matched by name and not by position. That
  // is what allows two lists in opposite orders to serve the same table.
  EXPECT_EQ(forward.Insert(),
            "INSERT INTO gadgets (name, note, flag, count, at, gone) VALUES (:name, :note, :flag, :count, :at, :gone)");
  EXPECT_EQ(forward.Update("id = :id"),
            "UPDATE gadgets SET note = :note, flag = :flag, count = :count, at = :at, gone = :gone WHERE id = :id");

  const Instant at = utils::ParseRFC3339("2026-01-02T03:04:05.123456Z");
  Conn conn = SessionFor(Context::Background(), db, Tx::Own);
  // The values follow the member order of Gadget. The ID of 0 is not sent, since id is read-only;
  // the server assigns one.
  Gadget g{0, "first", std::nullopt, true, -7, at, std::nullopt};
  ASSERT_EQ(InsertRow(*conn, backward, g), 1);
  // The last insert id belongs to the connection, so it must be read on the session that did the
  // insert and before another insert there. The lambda below captures g by reference and selects
  // by this id.
  g.ID = LastInsertId(*conn);

  auto read = [&](const Columns<Gadget>& columns) {
    auto rows = SelectRows(*conn, columns, columns.Select("id = :id"), soci::use(g.ID, "id"));
    EXPECT_EQ(rows.size(), 1u);
    // With no row found it returns an empty Gadget, so the test reports differing fields instead
    // of reading past the end of the vector.
    return rows.empty() ? Gadget{} : rows.front();
  };
  auto expect_same = [&](const Gadget& got, const Gadget& want, const char* step) {
    EXPECT_EQ(got.ID, want.ID) << step;
    EXPECT_EQ(got.Name, want.Name) << step;
    EXPECT_EQ(got.Note, want.Note) << step;
    EXPECT_EQ(got.Flag, want.Flag) << step;
    EXPECT_EQ(got.Count, want.Count) << step;
    EXPECT_EQ(got.At, want.At) << step;
    EXPECT_EQ(got.Gone, want.Gone) << step;
  };
  expect_same(read(forward), g, "inserted, read forward");
  expect_same(read(backward), g, "inserted, read backward");

  Gadget changed = g;
  // name is an insert-only column, so this new value must not reach the table. The expected Name
  // is set back to "first" after the update, before the comparison.
  changed.Name = "not written by the update";
  changed.Note = "a note";
  changed.Flag = false;
  changed.Count = 42;
  changed.Gone = at + std::chrono::hours(1);
  // The condition's :id is bound separately by name, because the read-only id is not among the
  // values the list supplies for an update.
  ASSERT_EQ(UpdateRows(*conn, forward, changed, "id = :id", soci::use(g.ID, "id")), 1);
  changed.Name = "first";
  expect_same(read(backward), changed, "updated");

  // Reads the row once more with plain SQL, so a mistake that the column lists made alike in
  // writing and reading would still show.
  std::string note;
  int count = 0;
  *Outside() << "SELECT note, count FROM gadgets", soci::into(note), soci::into(count);
  EXPECT_EQ(note, "a note");
  EXPECT_EQ(count, 42);
}

// What a number member reads from a column: exactly what the driver's own
// into() of a number reads (a NULL as zero or an empty optional, an int
// clamped to its range, a boolean as non-zero), and a failure wherever the
// driver fails.
struct Probe {
  // One member for each kind of number field. Each read maps a single column to a single member,
  // and the others keep their defaults.
  std::uint64_t Unsigned = 0;
  std::int64_t Signed = 0;
  int Int = 0;
  bool Flag = false;
  std::optional<std::int64_t> MaybeSigned;
  std::optional<std::uint64_t> MaybeUnsigned;
};

TEST_F(DatabaseTest, NumberMembersReadWhatTheDriverReadsAtEveryLimit) {
  struct Case {
    const char* type;
    const char* value;
  };
  // The position in this list is the column's name: the first case is c0, the third c2. The checks
  // at the end of the test name c0, c2 and c8, so insert or reorder cases with care.
  const std::vector<Case> cases = {
      {"BIGINT UNSIGNED", "18446744073709551615"},
      {"BIGINT UNSIGNED", "0"},
      {"BIGINT", "-9223372036854775808"},
      {"BIGINT", "9223372036854775807"},
      {"BIGINT", "-1"},
      {"INT", "-2147483648"},
      {"TINYINT(1)", "2"},
      {"BIGINT", "NULL"},
      {"DECIMAL(10,2)", "1.50"},
      {"DECIMAL(10,0)", "-7"},
      {"DOUBLE", "1e300"},
  };
  std::string columns;
  std::string values;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Each piece starts with a comma because it follows the id column: the first case adds ", c0
    // BIGINT UNSIGNED NULL" to the table and ", 18446744073709551615" to the row.
    columns += ", c" + std::to_string(i) + " " + cases[i].type + " NULL";
    values += std::string(", ") + cases[i].value;
  }
  auto db = Open();
  Conn conn = SessionFor(Context::Background(), db, Tx::Own);
  ExecRaw(*conn, "CREATE TABLE numbers (id INT PRIMARY KEY" + columns + ")");
  ExecRaw(*conn, "INSERT INTO numbers VALUES (1" + values + ")");

  // The driver's reading: the number, nullopt for NULL, or its error text.
  struct Read {
    // Unsigned results are stored here through a cast, so 18446744073709551615 is held as -1. Both
    // readings go through the same cast, so comparing them still works.
    std::optional<long long> number;
    std::string error;
  };
  // Only the type of the number argument matters: 0LL selects the driver's signed reading and 0ULL
  // the unsigned one. If the driver throws, number stays empty and error has its text.
  const auto by_driver = [&](const std::string& column, auto number) {
    Read out;
    soci::indicator ind = soci::i_ok;
    try {
      *conn << "SELECT " + column + " FROM numbers", soci::into(number, ind);
      if (ind != soci::i_null) out.number = static_cast<long long>(number);
    } catch (const soci::soci_error& e) {
      out.error = e.get_error_message();
    }
    return out;
  };
  const auto by_columns = [&](const std::string& column, auto member) {
    Read out;
    try {
      // Builds a list of just this column and the given member, then reads through SelectRows as a
      // store would. Only soci_error is turned into a result; other exceptions fail the test.
      const Columns<Probe> list("numbers", {{column, member}});
      const std::vector<Probe> rows = SelectRows(*conn, list, list.Select("id = 1"));
      const auto& field = rows.at(0).*member;
      using Field = std::remove_cvref_t<decltype(field)>;
      // An empty optional leaves number unset, as by_driver does for NULL. A plain member has no
      // such state and always yields a number.
      if constexpr (std::is_same_v<Field, std::optional<std::int64_t>> ||
                    std::is_same_v<Field, std::optional<std::uint64_t>>) {
        if (field) out.number = static_cast<long long>(*field);
      } else {
        out.number = static_cast<long long>(field);
      }
    } catch (const soci::soci_error& e) {
      out.error = e.get_error_message();
    }
    return out;
  };

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string column = "c" + std::to_string(i);
    const std::string label = std::string(cases[i].type) + " " + cases[i].value;
    const Read as_signed = by_driver(column, 0LL);
    const Read as_unsigned = by_driver(column, 0ULL);
    const auto expect = [&](const Read& got, const Read& want, const char* member) {
      EXPECT_EQ(got.number, want.number) << label << " into " << member;
      EXPECT_EQ(got.error, want.error) << label << " into " << member;
    };
    // A plain member shows NULL as 0, so the driver's "no number, no error" becomes 0. A failed
    // read is left alone: there the member must fail with the same text.
    const auto zero_for_null = [](Read r) {
      if (r.error.empty() && !r.number) r.number = 0;
      return r;
    };
    Read as_int = zero_for_null(as_signed);
    // An int is expected to hold the signed reading cut to its range: 9223372036854775807 becomes
    // 2147483647 and -9223372036854775808 becomes -2147483648.
    if (as_int.number) as_int.number = std::clamp<long long>(*as_int.number, INT_MIN, INT_MAX);
    Read as_flag = zero_for_null(as_signed);
    // Any number other than zero counts as true, so the TINYINT(1) holding 2 and the BIGINT
    // holding -1 both give 1.
    if (as_flag.number) as_flag.number = *as_flag.number != 0 ? 1 : 0;

    expect(by_columns(column, &Probe::Unsigned), zero_for_null(as_unsigned), "uint64");
    expect(by_columns(column, &Probe::Signed), zero_for_null(as_signed), "int64");
    expect(by_columns(column, &Probe::Int), as_int, "int");
    expect(by_columns(column, &Probe::Flag), as_flag, "bool");
    expect(by_columns(column, &Probe::MaybeSigned), as_signed, "optional int64");
    expect(by_columns(column, &Probe::MaybeUnsigned), as_unsigned, "optional uint64");
  }
  // The limits themselves were read, not refused everywhere.
  EXPECT_EQ(by_columns("c0", &Probe::Unsigned).number, static_cast<long long>(18446744073709551615ULL));
  EXPECT_EQ(by_columns("c2", &Probe::Signed).number, std::numeric_limits<long long>::min());
  // c8 is DECIMAL 1.50, which does not fit an integer member: the read has to fail with the
  // driver's text and not round silently.
  EXPECT_EQ(by_columns("c8", &Probe::Signed).error, "Cannot convert data.");
}

// Text into() on a pool session reads each row once and takes every text
// column from it: the values must be the driver's own, byte for byte, for
// every row of a fetch loop and for each execution of one statement, and a
// NULL must read as the driver reads it (an indicator, or its error).
TEST_F(DatabaseTest, TextColumnsReadTheDriversBytesOnEveryRowAndExecution) {
  auto db = Open();
  Conn conn = SessionFor(Context::Background(), db, Tx::Own);
  ExecRaw(*conn,
          "CREATE TABLE texts (id INT PRIMARY KEY, a VARCHAR(50) NULL, b VARBINARY(50) NULL, n INT NULL, "
          "c TEXT NULL, d VARCHAR(50) NULL)");
  // Lengths differ between rows and columns (a cached length or value of
  // another row or column shows), with NUL bytes, empty texts and NULLs.
  ExecRaw(*conn,
          "INSERT INTO texts VALUES (1, 'first', X'00410042', 7, REPEAT('x', 300), ''), "
          "(2, '', NULL, NULL, 'short', 'second row'), (3, NULL, X'', -1, '', NULL), "
          "(4, 'ünïcode', X'FF00', 0, NULL, 'last')");

  struct Row {
    // Holds a, b, c and d in that order. The integer column n is kept apart in number, already
    // turned into text so that NULL can be shown as well.
    std::vector<std::string> texts;
    std::vector<soci::indicator> inds;
    std::string number;
  };
  // Takes the session as a parameter, so the same statement and bindings run on a pool session and
  // on a plain driver session, and their rows can be compared.
  const auto fetch_all = [](soci::session& session, const std::string& where) {
    std::vector<Row> rows;
    // The vectors get their full size before binding, because into() keeps references to the
    // elements; resizing them later would leave the statement writing to freed memory.
    Row row{std::vector<std::string>(4), std::vector<soci::indicator>(4), {}};
    long long number = 0;
    soci::indicator number_ind = soci::i_ok;
    soci::statement st =
        (session.prepare << "SELECT a, b, n, c, d FROM texts WHERE " + where + " ORDER BY id",
         soci::into(row.texts[0], row.inds[0]), soci::into(row.texts[1], row.inds[1]), soci::into(number, number_ind),
         soci::into(row.texts[2], row.inds[2]), soci::into(row.texts[3], row.inds[3]));
    st.execute();
    while (st.fetch()) {
      // Each fetch overwrites the bound buffers, so the row is copied before the next one.
      Row got = row;
      got.number = number_ind == soci::i_null ? "NULL" : std::to_string(number);
      for (std::size_t i = 0; i < got.texts.size(); ++i) {
        // For a NULL the buffer's content has no meaning, so a fixed word replaces it. A real text
        // "NULL" would still be told apart, since the indicators are compared too.
        if (got.inds[i] == soci::i_null) got.texts[i] = "NULL";
      }
      rows.push_back(std::move(got));
    }
    return rows;
  };
  const auto expect_same = [](const std::vector<Row>& got, const std::vector<Row>& want, const std::string& label) {
    // Leaves only this lambda when it fails, which is enough to keep the loop below from indexing
    // rows that are missing.
    ASSERT_EQ(got.size(), want.size()) << label;
    for (std::size_t r = 0; r < want.size(); ++r) {
      EXPECT_EQ(got[r].texts, want[r].texts) << label << ", row " << r;
      EXPECT_EQ(got[r].inds, want[r].inds) << label << ", row " << r;
      EXPECT_EQ(got[r].number, want[r].number) << label << ", row " << r;
    }
  };

  const auto outside = Outside();
  // The plain session's rows are the reference. The three checks that follow pin down some of its
  // values, so that two equally wrong readings cannot pass as equal.
  const std::vector<Row> all = fetch_all(*outside, "1 = 1");
  ASSERT_EQ(all.size(), 4u);
  // The length of 4 is given because a string built from the literal alone would end at the first
  // NUL byte; X'00410042' is NUL, A, NUL, B.
  EXPECT_EQ(all[0].texts[1], std::string("\0A\0B", 4));
  EXPECT_EQ(all[0].texts[2], std::string(300, 'x'));
  expect_same(fetch_all(*conn, "1 = 1"), all, "every row");
  // Starts the loop at row 3, whose a and d are NULL, so a first row without those texts is
  // covered as well.
  expect_same(fetch_all(*conn, "id >= 3"), fetch_all(*outside, "id >= 3"), "the last rows");

  // One statement executed again with another value reads the new row.
  std::string a;
  std::string d;
  soci::indicator a_ind = soci::i_ok;
  soci::indicator d_ind = soci::i_ok;
  int id = 1;
  // The statement keeps references to id, a and d, so the loop below only assigns to id before
  // executing again. These variables must outlive the statement.
  soci::statement again = (conn->prepare << "SELECT a, d FROM texts WHERE id = :id", soci::into(a, a_ind),
                           soci::into(d, d_ind), soci::use(id, "id"));
  // The expected text is a and d joined by a bar: row 1 has an empty d and gives "first|". Row 3
  // comes last, so its NULLs follow an execution that read real texts.
  const std::vector<std::pair<int, std::string>> executions = {
      {1, "first|"}, {2, "|second row"}, {4, "ünïcode|last"}, {3, "NULL|NULL"}};
  for (const auto& [key, want] : executions) {
    id = key;
    // Leftover text would show in the result if an execution did not write one of the buffers.
    a = d = "stale";
    ASSERT_TRUE(again.execute(true)) << "id " << key;
    EXPECT_EQ((a_ind == soci::i_null ? "NULL" : a) + "|" + (d_ind == soci::i_null ? "NULL" : d), want) << "id " << key;
  }

  // A NULL without an indicator fails as the driver fails.
  const auto null_error = [](soci::session& session) {
    std::string value;
    try {
      session << "SELECT a FROM texts WHERE id = 3", soci::into(value);
    } catch (const soci::soci_error& e) {
      return e.get_error_message();
    }
    return std::string("no error");
  };
  EXPECT_EQ(null_error(*conn), null_error(*outside));
  // Equal results alone would also pass if neither session had failed, so this makes sure that an
  // error did occur.
  EXPECT_NE(null_error(*conn), "no error");
}

TEST_F(DatabaseTest, GetTxFromContextWithoutTransactionLendsFromThePool) {
  auto db = Open();
  // Declared outside the transaction so that a copy of its context can be used after it has ended.
  Context kept;
  {
    Conn plain = GetTxFromContext(Context::Background(), db);
    EXPECT_FALSE(plain.InTransaction());
    EXPECT_EQ(db->Stats().in_use, 1);
  }
  EXPECT_EQ(db->Stats().in_use, 0);

  NewTransactionManager(db)->RunInTransaction(Context::Background(), [&](const Context& ctx) {
    Conn a = GetTxFromContext(ctx, db);
    Conn b = GetTxFromContext(ctx, db);
    EXPECT_EQ(&a.Session(), &b.Session()) << "every call inside shares the transaction's session";
    // Two Conn objects are alive here, but in_use counts the sessions behind them, and they share
    // one.
    EXPECT_EQ(db->Stats().in_use, 1);
    kept = ctx;
  });
  // A context that outlives its transaction no longer carries it.
  Conn after = GetTxFromContext(kept, db);
  EXPECT_FALSE(after.InTransaction());
  long long autocommit = 0;
  *after << "SELECT @@autocommit", soci::into(autocommit);
  // The session comes from the pool, where the transaction's own session has also gone back. It
  // must be in autocommit mode, or later writes would sit in a transaction that nobody commits.
  EXPECT_EQ(autocommit, 1);
}

TEST_F(DatabaseTest, NotDeletedCondition) {
  EXPECT_EQ(NotDeleted(), "deleted_at IS NULL");
  // The parentheses matter because AND binds tighter than OR: without them the deletion test would
  // apply to b = 2 only, and deleted rows with a = 1 would match.
  EXPECT_EQ(NotDeleted("a = 1 OR b = 2"), "(a = 1 OR b = 2) AND deleted_at IS NULL");
  EXPECT_EQ(NotDeletedOf("p"), "p.deleted_at IS NULL");

  auto db = Open();
  Conn conn = db->Acquire(Context::Background());
  ExecRaw(*conn, "CREATE TABLE s (id INT, kind INT, deleted_at DATETIME NULL)");
  // Row 2 has the right kind but is deleted, and row 3 is live but of another kind, so the
  // condition below leaves only row 1.
  ExecRaw(*conn, "INSERT INTO s VALUES (1, 1, NULL), (2, 2, NOW()), (3, 3, NULL)");
  long long n = 0;
  *conn << "SELECT COUNT(*) FROM s WHERE " + NotDeleted("kind = 1 OR kind = 2"), soci::into(n);
  EXPECT_EQ(n, 1) << "the OR stays inside the condition";
}

// ------------------------------------------------------------------ process handle

TEST_F(DatabaseTest, InitStoresTheHandleAndReportsFailures) {
  const std::string dir = testing::MakeTempDir("dblog");
  config::LoggerConfig log_cfg;
  log_cfg.Level = "debug";
  log_cfg.Format = "json";
  log_cfg.OutputPath = dir + "/log.json";
  // Init and Close are called without a logger of the test's own, so the process-wide logger is
  // pointed at a file in a temporary directory and the records are read from there.
  logger::Init(log_cfg);
  auto log_text = [&] {
    std::ifstream in(log_cfg.OutputPath);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  // Reads the file anew on each call and returns the first record with this message, or a null
  // value if there is none. Parsing runs without exceptions, so a line that is not valid JSON is
  // skipped.
  auto find_record = [&](const std::string& msg) {
    std::istringstream lines(log_text());
    for (std::string line; std::getline(lines, line);) {
      auto r = json::parse(line, nullptr, false);
      if (r.is_object() && r.value("msg", "") == msg) return r;
    }
    return json();
  };

  // The handle belongs to the whole process, so an earlier test may already have set it. Closing
  // without a handle can be checked only when there is none.
  if (!Get()) {
    EXPECT_NO_THROW(Close());
    EXPECT_EQ(log_text().find("database connection closed"), std::string::npos) << "Close before Init is silent";
  }

  struct Failure {
    const char* name;
    config::DatabaseConfig cfg;
    const char* cause;
  };
  // Each copy differs from the working settings in a single field, so the cause found in the
  // message can be traced to that field.
  auto bad_port = cfg_;
  bad_port.Port = testing::FreePort();
  auto bad_password = cfg_;
  bad_password.Password = "wrong";
  auto bad_schema = cfg_;
  bad_schema.Database = cfg_.Database + "_missing";
  const Failure failures[] = {
      {"nothing listens", bad_port, "Can't connect"},
      {"wrong password", bad_password, "Access denied"},
      {"schema missing", bad_schema, "Unknown database"},
  };
  // A failed Init must leave the handle as it was, whether that is empty or a pool stored earlier,
  // so the test compares with this value and not with null.
  auto before = Get();
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    try {
      Init(f.cfg);
      ADD_FAILURE() << "Init succeeded";
    } catch (const std::exception& e) {
      const std::string what = e.what();
      // rfind with position 0 can match only at the start, so this checks that the message begins
      // with the prefix.
      EXPECT_EQ(what.rfind("failed to connect to database: ", 0), 0u) << what;
      EXPECT_NE(what.find(f.cause), std::string::npos) << what;
    }
    EXPECT_EQ(Get(), before) << "nothing stored";
  }

  Init(cfg_);
  auto db = Get();
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->Name(), cfg_.Database);
  const json established = find_record("database connection established");
  ASSERT_TRUE(established.is_object()) << log_text();
  EXPECT_EQ(established.value("database", ""), cfg_.Database);
  EXPECT_EQ(established.value("level", ""), "INFO");
  Close();
  EXPECT_TRUE(find_record("database connection closed").is_object()) << log_text();
  // Close shuts the pool but leaves the pointer in place, so code that calls Get afterwards
  // receives a handle whose Acquire throws, not a null one.
  EXPECT_EQ(Get(), db) << "the reference stays";
  try {
    db->Acquire(Context::Background());
    ADD_FAILURE() << "a closed pool lent a session";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "sql: database is closed");
  }
  // The logger is moved off the file before its directory is removed, so tests that run later in
  // this process do not log to a deleted path.
  log_cfg.OutputPath = "stdout";
  logger::Init(log_cfg);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tavok::shared::db
