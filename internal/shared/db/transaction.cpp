/*
 * Runs a function in a transaction that code further down finds through its Context.
 * RunInTransaction stores a shared TxState in a derived context; SessionFor with Tx::Join returns
 * its connection and AfterCommit queues actions on it. Queued actions run in order, only after a
 * successful commit. Two helpers build the SQL condition for rows not deleted.
 */
#include "internal/shared/db/transaction.hpp"

#include <soci/soci.h>

#include <mutex>
#include <utility>
#include <vector>

#include "internal/shared/context/context.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::shared::db {

namespace {

// The transaction carried by a context. It is emptied when the transaction
// ends, so a context that outlives it (kept by a task started inside)
// falls back to the pool instead of running on a session in autocommit.
struct TxState {
  // Guards conn and after_commit, since a task started inside may use the context from another
  // thread.
  std::mutex mu;
  Conn conn;
  std::vector<std::function<void()>> after_commit;

  Conn Current() {
    std::lock_guard<std::mutex> lock(mu);
    return conn;
  }
  void Finish() {
    // Declared before the lock so that it is destroyed after the unlock: the handle is let go
    // outside the mutex.
    Conn released;
    std::lock_guard<std::mutex> lock(mu);
    released = std::move(conn);
  }
  // False once the transaction has ended: the caller runs the action itself.
  bool Queue(std::function<void()>& action) {
    std::lock_guard<std::mutex> lock(mu);
    // Checked under the same lock as the push, so no action is queued after Finish and lost. On
    // false, action is left unmoved for the caller to run.
    if (!conn) return false;
    after_commit.push_back(std::move(action));
    return true;
  }
  std::vector<std::function<void()>> TakeActions() {
    std::lock_guard<std::mutex> lock(mu);
    return std::move(after_commit);
  }
};

// The commit already stands, so a failing action must neither reach the caller nor stop later
// actions.
void RunQuietly(const std::function<void()>& action) {
  try {
    action();
  } catch (...) {
  }
}

const ContextKey<TxState> kTxKey{"db.transaction"};

}  // namespace

std::string NotDeleted(std::string_view condition) {
  if (condition.empty()) return std::string(kNotDeleted);
  std::string out;
  out.reserve(condition.size() + kNotDeleted.size() + 7);
  // The parentheses keep an OR inside condition from binding looser than the added AND.
  out.append("(").append(condition).append(") AND ").append(kNotDeleted);
  return out;
}

std::string NotDeletedOf(std::string_view table_alias) {
  return std::string(table_alias) + "." + std::string(kNotDeleted);
}

TransactionManager::TransactionManager(std::shared_ptr<Database> db) : db_(std::move(db)) {}

std::shared_ptr<TransactionManager> NewTransactionManager(std::shared_ptr<Database> db) {
  return std::make_shared<TransactionManager>(std::move(db));
}

// Does not look for a transaction already in ctx: a nested call begins and commits its own.
void TransactionManager::RunInTransaction(const Context& ctx, const std::function<void(const Context&)>& fn) const {
  if (!db_) throw errors::Error("database handle is not set");
  Conn conn = db_->Acquire(ctx);
  conn.Session().begin();
  conn.SetInTransaction(true);

  auto state = std::make_shared<TxState>();
  state->conn = conn;
  const Context tx_ctx = ctx.WithValue(kTxKey, state);

  auto end = [&] {
    state->Finish();
    conn.SetInTransaction(false);
  };

  try {
    fn(tx_ctx);
  } catch (...) {
    try {
      conn.Session().rollback();
    } catch (...) {
      // The transaction may still be open on this connection. The throw below still rethrows fn's
      // error.
      conn.MarkBroken();
    }
    end();
    throw;
  }

  try {
    conn.Session().commit();
  } catch (...) {
    try {
      conn.Session().rollback();
    } catch (...) {
    }
    // Marked even if the rollback worked, as a failed commit leaves the outcome unknown. Queued
    // actions are dropped.
    conn.MarkBroken();
    end();
    throw;
  }
  // Ends the state first, so actions that use tx_ctx get a pool session.
  end();
  for (const auto& action : state->TakeActions()) RunQuietly(action);
}

void AfterCommit(const Context& ctx, std::function<void()> action) {
  if (!action) return;
  if (auto state = ctx.Value(kTxKey)) {
    if (state->Queue(action)) return;
  }
  RunQuietly(action);
}

bool InTransaction(const Context& ctx) {
  auto state = ctx.Value(kTxKey);
  return state && static_cast<bool>(state->Current());
}

Conn SessionFor(const Context& ctx, const std::shared_ptr<Database>& db, Tx tx) {
  if (tx == Tx::Join) {
    if (auto state = ctx.Value(kTxKey)) {
      if (Conn conn = state->Current()) return conn;
    }
  }
  if (!db) throw errors::Error("database handle is not set");
  return db->Acquire(ctx);
}

Conn GetTxFromContext(const Context& ctx, const std::shared_ptr<Database>& db) { return SessionFor(ctx, db, Tx::Join); }

}  // namespace tavok::shared::db
