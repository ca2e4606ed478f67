#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/shared/logger/logger.hpp"

namespace soci {
class session;
}
namespace tavok::shared {
class Context;
}
namespace tavok::shared::config {
struct DatabaseConfig;
}

namespace tavok::shared::db {

class Database;

namespace detail {
struct Lease;
}
class TransactionManager;

// A session borrowed from the pool. The session goes back to the pool when
// the last Conn that shares it is gone; one that lost its server connection is
// closed instead, and so are the idle ones then (the server may have gone for
// them too). A Conn belongs to the thread that obtained it.
//
// Repositories include <soci/soci.h> and run statements on Session(). SOCI's
// MySQL backend inlines escaped use() values into the statement text, so
// outside input reaches SQL only through use(), never through string
// concatenation. statement.hpp has the helpers they share; failures are
// wrapped with db::Wrap (db_error.hpp), whose text carries no bound values.
class Conn {
 public:
  Conn() = default;

  soci::session& Session() const;
  soci::session& operator*() const { return Session(); }
  soci::session* operator->() const { return &Session(); }
  explicit operator bool() const { return lease_ != nullptr; }

  // True when this session runs the transaction of a RunInTransaction.
  bool InTransaction() const;

  // Closes the session instead of returning it to the pool, for a caller that
  // left it in an unknown state.
  void MarkBroken() const;

 private:
  friend class Database;
  friend class TransactionManager;
  explicit Conn(std::shared_ptr<detail::Lease> lease) : lease_(std::move(lease)) {}
  void SetInTransaction(bool in_transaction) const;
  std::shared_ptr<detail::Lease> lease_;
};

// Pool limits, in the meaning the database section gives them.
struct PoolOptions {
  // At most this many sessions exist at once; 0 or less means no limit.
  std::int64_t max_open = 100;
  // At most this many unused sessions are kept; 0 or less keeps none.
  std::int64_t max_idle = 10;
  // Sessions older than this are closed when next returned or taken; zero or
  // less never retires a session for age.
  std::chrono::nanoseconds max_lifetime{0};
};

// Counters of the pool, for tests and diagnostics.
struct PoolStats {
  std::int64_t open = 0;  // sessions that exist (in use and idle)
  std::int64_t in_use = 0;
  std::int64_t idle = 0;
  std::int64_t wait_count = 0;           // acquisitions that had to wait
  std::int64_t max_idle_closed = 0;      // closed because max_idle was reached
  std::int64_t max_lifetime_closed = 0;  // closed because they were too old
};

// The pool of MySQL sessions behind the process-wide handle. Thread-safe.
//
// Every session it opens runs SET time_zone = '+00:00' and SET NAMES utf8mb4
// COLLATE utf8mb4_general_ci first, so instants read back as UTC and text
// compares the way the schema's collation says, whatever the server defaults.
// Statements on its sessions are traced to the logger: "database query"
// (debug), "slow query" (warn, over 200 ms), "database error" (error), with
// the statement text only, never the bound values.
class Database {
 public:
  // Builds the pool without connecting. Throws errors::Error for a
  // configuration it cannot use.
  static std::shared_ptr<Database> Open(const config::DatabaseConfig& cfg, PoolOptions options, logger::LoggerPtr log);
  // Options from the database section (lifetime in minutes).
  static PoolOptions OptionsFrom(const config::DatabaseConfig& cfg);

  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Borrows a session: an idle one whose connection the server has not
  // closed (told from its socket, without a round trip), a new one while
  // fewer than max_open exist, or else the next one returned. It waits at
  // most until the context's deadline or cancellation ("context deadline
  // exceeded", "context canceled") and at most one connect time-out in all
  // (StoreUnavailable); a new session's dial is held to what is left of
  // either. Connection failures are thrown as the driver reports them.
  Conn Acquire(const Context& ctx);

  // Checks that the server answers on a pooled session.
  void Ping(const Context& ctx);

  // Closes every idle session and refuses new acquisitions ("sql: database is
  // closed"); sessions in use are closed when they are returned.
  void Close();

  PoolStats Stats() const;

  // The schema name the pool connects to.
  const std::string& Name() const;

 private:
  struct Impl;
  explicit Database(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// Opens the pool from the database section, pings it and stores it
// process-wide; logs "database connection established". Throws
// "failed to connect to database: ...", "failed to ping database: ...".
void Init(const config::DatabaseConfig& cfg);

// The stored handle; null before Init.
std::shared_ptr<Database> Get();

// Closes the pool behind the stored handle; no-op before Init.
void Close();

}  // namespace tavok::shared::db
