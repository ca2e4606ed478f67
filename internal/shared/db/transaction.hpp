#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/shared/db/database.hpp"

namespace tavok::shared {
class Context;
}

namespace tavok::shared::db {

// The soft-delete condition of the tables that carry deleted_at.
inline constexpr std::string_view kNotDeleted = "deleted_at IS NULL";

// Adds the soft-delete condition to a WHERE condition: "deleted_at IS NULL"
// alone, or "(<condition>) AND deleted_at IS NULL" so that an OR inside the
// condition keeps its meaning.
std::string NotDeleted(std::string_view condition = {});
// The condition for a qualified table in a join: "<alias>.deleted_at IS NULL".
std::string NotDeletedOf(std::string_view table_alias);

// Runs several repository calls in one transaction. The open transaction
// travels in the context given to the function; the store operations that
// take part get their session from SessionFor(ctx, db, Tx::Join).
class TransactionManager {
 public:
  explicit TransactionManager(std::shared_ptr<Database> db);
  virtual ~TransactionManager() = default;

  // Begins a transaction on a session of its own and calls fn with a context
  // that carries it. fn throwing rolls back and rethrows the same exception;
  // otherwise the transaction commits, and a failed commit is rolled back and
  // thrown. A call made inside fn begins a second, independent transaction.
  // The transaction belongs to the calling thread: tasks started inside fn
  // must not use its context for statements. Actions queued with
  // AfterCommit run once the commit succeeded, in queueing order, and are
  // dropped when the transaction rolls back or its commit fails.
  virtual void RunInTransaction(const Context& ctx, const std::function<void(const Context&)>& fn) const;

 private:
  std::shared_ptr<Database> db_;
};

std::shared_ptr<TransactionManager> NewTransactionManager(std::shared_ptr<Database> db);

// Side effects that must follow the data: inside RunInTransaction the
// action waits for the commit (and is dropped with a rollback); outside any
// transaction it runs at once. An action that throws after a commit is not
// the caller's failure: its exception is swallowed, so actions log their
// own failures.
void AfterCommit(const Context& ctx, std::function<void()> action);

// Whether the context carries an open transaction.
bool InTransaction(const Context& ctx);

// Whether a store operation takes part in the transaction its context
// carries. Each store's header says which its operations do, as the
// operation's own rules want it: some must commit or roll back with the
// caller's other writes, others deliberately stand on their own.
enum class Tx {
  Join,  // the session of the context's transaction; a pooled one outside any
  Own,   // always a pooled session of its own, even inside a transaction
};

// The one way a repository gets a session for its statements (no store
// calls Database::Acquire itself):
//   db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Own);
//   *conn << "SELECT ...", soci::use(id, "id"), soci::into(n);
// Either way the statements run under ctx: once it is cancelled or past its
// deadline they are refused ("context canceled", "context deadline
// exceeded"), and waiting for a pooled session ends with it too.
Conn SessionFor(const Context& ctx, const std::shared_ptr<Database>& db, Tx tx);

// SessionFor(ctx, db, Tx::Join).
Conn GetTxFromContext(const Context& ctx, const std::shared_ptr<Database>& db);

}  // namespace tavok::shared::db
