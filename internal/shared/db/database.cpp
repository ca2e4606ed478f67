#include "internal/shared/db/database.hpp"

#include <mysql.h>
#include <poll.h>
#include <soci/soci.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "internal/shared/config/config.hpp"
#include "internal/shared/context/context.hpp"
#include "internal/shared/db/db_error.hpp"
#include "internal/shared/db/instrumented_session.hpp"
#include "internal/shared/db/statement_log.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::shared::db {

namespace {

using Clock = std::chrono::steady_clock;

// How often a waiting acquisition looks at its context's cancellation flag,
// which nothing signals.
constexpr auto kCancelPollInterval = std::chrono::milliseconds(50);

// Single-quoted value of a SOCI connect string; SOCI reads \' and \\ inside.
std::string Quoted(const std::string& value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\\' || c == '\'') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

// The connect string without the connect time-out, which each dial sets
// (Pool::Dial).
std::string ConnectString(const config::DatabaseConfig& cfg) {
  // The client library takes "localhost" as "use the Unix socket"; the
  // configuration means a TCP address, so connect to the loopback address.
  const std::string host = cfg.Host == "localhost" ? "127.0.0.1" : cfg.Host;
  std::string out = "db=" + Quoted(cfg.Database) + " user=" + Quoted(cfg.Username) +
                    " password=" + Quoted(cfg.Password) + " host=" + Quoted(host) +
                    " port=" + std::to_string(cfg.Port) + " charset=utf8mb4";
  // A server that stops answering fails the statement with "lost
  // connection" after this long, and the session is dropped (see
  // IsConnectionLost); without them a request would wait for as long as
  // the stall lasts.
  if (cfg.ReadTimeoutSeconds > 0) out += " read_timeout=" + std::to_string(cfg.ReadTimeoutSeconds);
  if (cfg.WriteTimeoutSeconds > 0) out += " write_timeout=" + std::to_string(cfg.WriteTimeoutSeconds);
  return out;
}

[[noreturn]] void ThrowContextDone(const Context& ctx) {
  if (ctx.Cancelled()) throw errors::Error("context canceled");
  // The caller's time ran out waiting for a session: the store did not
  // answer in time.
  throw StoreUnavailable("context deadline exceeded");
}

// Whether an idle session's connection may still be used, told without a
// round trip: an idle connection has nothing to read, so a socket that is
// readable (the server closed it: a restart, wait_timeout, a KILL, each of
// which sends its notice or its end) or in error is not lent again. A
// server that stopped answering is not told apart here; the statement on
// the session fails after one read time-out instead, which is what the
// request waits in all, where a ping of each idle session would cost a
// read time-out apiece.
bool QuietSocket(MYSQL* native) {
  const my_socket fd = mysql_get_socket(native);
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  int ready = 0;
  do {
    ready = ::poll(&p, 1, 0);
  } while (ready < 0 && errno == EINTR);
  return ready == 0;
}

}  // namespace

namespace detail {

struct PooledSession {
  std::unique_ptr<soci::session> session;
  InstrumentedSession* backend = nullptr;  // owned by session
  Clock::time_point created;
};

class Pool;

struct Lease {
  std::shared_ptr<Pool> pool;
  std::unique_ptr<PooledSession> pooled;
  bool in_transaction = false;
  bool broken = false;

  Lease(std::shared_ptr<Pool> p, std::unique_ptr<PooledSession> s) : pool(std::move(p)), pooled(std::move(s)) {}
  ~Lease();
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  Pool(std::string connect_string, std::chrono::seconds connect_timeout, std::string name, PoolOptions options,
       logger::LoggerPtr log)
      : connect_string_(std::move(connect_string)),
        connect_timeout_(connect_timeout),
        name_(std::move(name)),
        options_(options),
        statement_log_(std::make_shared<StatementLog>(std::move(log))),
        factory_(statement_log_) {}

  ~Pool() {
    std::vector<std::unique_ptr<PooledSession>> doomed;
    {
      std::lock_guard<std::mutex> lock(mu_);
      doomed.swap(idle_);
    }
  }

  const std::string& Name() const { return name_; }

  std::shared_ptr<Lease> Acquire(const Context& ctx) {
    // An acquisition ends by the caller's deadline and, whatever the pool
    // holds, within one connect time-out: waiting for a session counts
    // against it, and a dial gets what is left.
    std::optional<Clock::time_point> cap;
    if (connect_timeout_.count() > 0) cap = Clock::now() + connect_timeout_;
    std::unique_lock<std::mutex> lock(mu_);
    bool counted_wait = false;
    for (;;) {
      if (closed_) throw errors::Error("sql: database is closed");
      if (ctx.Done()) ThrowContextDone(ctx);
      if (cap && Clock::now() >= *cap) throw StoreUnavailable("no database session within the connect time-out");

      if (auto pooled = TakeIdle(lock)) {
        if (QuietSocket(pooled->backend->Native())) {
          lock.unlock();
          return Lend(std::move(pooled), ctx);
        }
        // Closed outside the lock.
        --open_;
        --in_use_;
        cv_.notify_one();
        lock.unlock();
        pooled.reset();
        lock.lock();
        continue;
      }

      if (options_.max_open <= 0 || open_ < options_.max_open) {
        ++open_;
        ++in_use_;
        lock.unlock();
        try {
          return Lend(Dial(ConnectTimeout(ctx.Deadline(), cap)), ctx);
        } catch (...) {
          lock.lock();
          --open_;
          --in_use_;
          cv_.notify_one();
          throw;
        }
      }

      if (!counted_wait) {
        counted_wait = true;
        ++wait_count_;
      }
      auto next = Clock::now() + kCancelPollInterval;
      if (cap && *cap < next) next = *cap;
      if (const auto deadline = ctx.Deadline(); deadline && *deadline < next) next = *deadline;
      cv_.wait_until(lock, next);
    }
  }

  // `broken`: not to be lent again; `lost`: its connection to the server
  // is lost.
  void Return(std::unique_ptr<PooledSession> pooled, bool broken, bool lost) {
    pooled->backend->SetContext(std::nullopt);
    // Closed outside the lock, after it is released.
    std::unique_ptr<PooledSession> doomed;
    std::vector<std::unique_ptr<PooledSession>> stale;
    {
      std::lock_guard<std::mutex> lock(mu_);
      --in_use_;
      const auto now = Clock::now();
      const bool expired = Expired(*pooled, now);
      const auto max_idle = options_.max_idle > 0 ? static_cast<std::size_t>(options_.max_idle) : 0;
      // A session that lost its server says the others may have lost it
      // too (a restart, a server that stopped answering, a network fault):
      // they are closed, so that no request after it waits on one of them
      // (a ping of each would cost a read time-out apiece while the server
      // does not answer), and the requests that follow open fresh ones.
      if (lost) {
        open_ -= static_cast<std::int64_t>(idle_.size());
        stale.swap(idle_);
      }
      if (broken || closed_ || expired || idle_.size() >= max_idle) {
        if (expired)
          ++max_lifetime_closed_;
        else if (!broken && !closed_)
          ++max_idle_closed_;
        --open_;
        doomed = std::move(pooled);
      } else {
        idle_.push_back(std::move(pooled));
      }
      cv_.notify_all();
    }
  }

  void Close() {
    std::vector<std::unique_ptr<PooledSession>> doomed;
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
      open_ -= static_cast<std::int64_t>(idle_.size());
      doomed.swap(idle_);
      cv_.notify_all();
    }
  }

  PoolStats Stats() const {
    std::lock_guard<std::mutex> lock(mu_);
    PoolStats s;
    s.open = open_;
    s.in_use = in_use_;
    s.idle = static_cast<std::int64_t>(idle_.size());
    s.wait_count = wait_count_;
    s.max_idle_closed = max_idle_closed_;
    s.max_lifetime_closed = max_lifetime_closed_;
    return s;
  }

 private:
  bool Expired(const PooledSession& s, Clock::time_point now) const {
    return options_.max_lifetime.count() > 0 && now - s.created >= options_.max_lifetime;
  }

  // The most recently returned idle session that is not too old; the too old
  // ones met on the way are closed. Called with the lock held; may release
  // and retake it.
  std::unique_ptr<PooledSession> TakeIdle(std::unique_lock<std::mutex>& lock) {
    std::vector<std::unique_ptr<PooledSession>> doomed;
    std::unique_ptr<PooledSession> found;
    const auto now = Clock::now();
    while (!idle_.empty()) {
      auto s = std::move(idle_.back());
      idle_.pop_back();
      if (Expired(*s, now)) {
        --open_;
        ++max_lifetime_closed_;
        doomed.push_back(std::move(s));
        continue;
      }
      ++in_use_;
      found = std::move(s);
      break;
    }
    if (!doomed.empty()) {
      cv_.notify_all();
      lock.unlock();
      doomed.clear();
      lock.lock();
    }
    return found;
  }

  // A dial's connect time-out: the configured one, or what is left of the
  // acquisition where that is less. The client library counts it in whole
  // seconds: the caller's deadline gives the whole seconds left (at least
  // one), the acquisition's own bound the seconds left rounded up.
  std::chrono::seconds ConnectTimeout(std::optional<Clock::time_point> deadline,
                                      std::optional<Clock::time_point> cap) const {
    using std::chrono::seconds;
    std::optional<seconds> out;
    if (connect_timeout_.count() > 0) out = connect_timeout_;
    const auto now = Clock::now();
    if (cap) {
      const auto left = std::chrono::ceil<seconds>(*cap - now);
      if (!out || left < *out) out = left;
    }
    if (deadline) {
      const auto left = std::chrono::floor<seconds>(*deadline - now);
      if (!out || left < *out) out = left;
    }
    if (!out) return seconds(0);
    return std::max(*out, seconds(1));
  }

  // Opens a session; a connect time-out of zero is the client library's
  // own.
  std::unique_ptr<PooledSession> Dial(std::chrono::seconds connect_timeout) {
    std::string connect = connect_string_;
    if (connect_timeout.count() > 0) connect += " connect_timeout=" + std::to_string(connect_timeout.count());
    auto pooled = std::make_unique<PooledSession>();
    pooled->session = std::make_unique<soci::session>(factory_, connect);
    pooled->backend = &detail::InstrumentedSession::Of(*pooled->session);
    // Instants travel as UTC and text in the schema's collation, whatever the
    // server's defaults are.
    *pooled->session << "SET time_zone = '+00:00'";
    *pooled->session << "SET NAMES utf8mb4 COLLATE utf8mb4_general_ci";
    pooled->created = Clock::now();
    return pooled;
  }

  std::shared_ptr<Lease> Lend(std::unique_ptr<PooledSession> pooled, const Context& ctx) {
    pooled->backend->SetContext(ctx);
    return std::make_shared<Lease>(shared_from_this(), std::move(pooled));
  }

  const std::string connect_string_;
  const std::chrono::seconds connect_timeout_;  // zero or less: the client library's own
  const std::string name_;
  const PoolOptions options_;
  std::shared_ptr<const StatementLog> statement_log_;
  InstrumentedFactory factory_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<PooledSession>> idle_;
  std::int64_t open_ = 0;
  std::int64_t in_use_ = 0;
  std::int64_t wait_count_ = 0;
  std::int64_t max_idle_closed_ = 0;
  std::int64_t max_lifetime_closed_ = 0;
  bool closed_ = false;
};

Lease::~Lease() {
  if (!pooled) return;
  const bool lost = pooled->backend->Lost();
  const bool discard = broken || lost || pooled->backend->Broken();
  pool->Return(std::move(pooled), discard, lost);
}

}  // namespace detail

// ------------------------------------------------------------------ Conn

soci::session& Conn::Session() const {
  if (!lease_) throw errors::Error("database connection is not set");
  return *lease_->pooled->session;
}

bool Conn::InTransaction() const { return lease_ && lease_->in_transaction; }

void Conn::SetInTransaction(bool in_transaction) const {
  if (lease_) lease_->in_transaction = in_transaction;
}

void Conn::MarkBroken() const {
  if (lease_) lease_->broken = true;
}

// ------------------------------------------------------------------ Database

struct Database::Impl {
  std::shared_ptr<detail::Pool> pool;
};

Database::Database(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Database::~Database() = default;

PoolOptions Database::OptionsFrom(const config::DatabaseConfig& cfg) {
  PoolOptions o;
  o.max_open = cfg.MaxOpenConns;
  o.max_idle = cfg.MaxIdleConns;
  o.max_lifetime = cfg.ConnMaxLifetime > 0 ? std::chrono::nanoseconds(std::chrono::minutes(cfg.ConnMaxLifetime))
                                           : std::chrono::nanoseconds(0);
  return o;
}

std::shared_ptr<Database> Database::Open(const config::DatabaseConfig& cfg, PoolOptions options,
                                         logger::LoggerPtr log) {
  log = logger::Required(std::move(log), "Database");
  auto impl = std::make_shared<Impl>();
  impl->pool = std::make_shared<detail::Pool>(ConnectString(cfg), std::chrono::seconds(cfg.ConnectTimeoutSeconds),
                                              cfg.Database, options, std::move(log));
  return std::shared_ptr<Database>(new Database(std::move(impl)));
}

Conn Database::Acquire(const Context& ctx) { return Conn(impl_->pool->Acquire(ctx)); }

void Database::Ping(const Context& ctx) {
  Conn conn = Acquire(ctx);
  MYSQL* native = detail::InstrumentedSession::Of(conn.Session()).Native();
  if (mysql_ping(native) != 0) {
    const std::string text = mysql_error(native);
    conn.MarkBroken();
    throw errors::Error(text);
  }
}

void Database::Close() { impl_->pool->Close(); }

PoolStats Database::Stats() const { return impl_->pool->Stats(); }

const std::string& Database::Name() const { return impl_->pool->Name(); }

// ------------------------------------------------------------------ process handle

namespace {

struct Handle {
  std::shared_mutex mu;
  std::shared_ptr<Database> db;
};

Handle& Process() {
  static Handle handle;
  return handle;
}

}  // namespace

void Init(const config::DatabaseConfig& cfg) {
  std::shared_ptr<Database> db;
  try {
    db = Database::Open(cfg, Database::OptionsFrom(cfg), logger::Get());
    // Open the first session now, so that a wrong address or password is
    // reported here rather than by the first request.
    db->Acquire(Context::Background());
  } catch (...) {
    if (db) db->Close();
    errors::Wrap("failed to connect to database");
  }
  try {
    db->Ping(Context::Background());
  } catch (...) {
    db->Close();
    errors::Wrap("failed to ping database");
  }
  {
    std::unique_lock<std::shared_mutex> lock(Process().mu);
    Process().db = db;
  }
  logger::Get()->Info("database connection established", "database", cfg.Database);
}

std::shared_ptr<Database> Get() {
  std::shared_lock<std::shared_mutex> lock(Process().mu);
  return Process().db;
}

void Close() {
  auto db = Get();
  if (!db) return;
  db->Close();
  logger::Get()->Info("database connection closed");
}

}  // namespace tavok::shared::db
