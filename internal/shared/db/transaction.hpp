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
// travels in the context given to the function; repositories that take part
// get their session through GetTxFromContext.
class TransactionManager {
 public:
  explicit TransactionManager(std::shared_ptr<Database> db);

  // Begins a transaction on a session of its own and calls fn with a context
  // that carries it. fn throwing rolls back and rethrows the same exception;
  // otherwise the transaction commits, and a failed commit is rolled back and
  // thrown. A call made inside fn begins a second, independent transaction.
  // The transaction belongs to the calling thread: tasks started inside fn
  // must not use its context for statements.
  void RunInTransaction(const Context& ctx, const std::function<void(const Context&)>& fn) const;

 private:
  std::shared_ptr<Database> db_;
};

std::shared_ptr<TransactionManager> NewTransactionManager(std::shared_ptr<Database> db);

// The session of the transaction the context carries, or else a session of
// db lent for the caller's statements (refusing statements once ctx is done).
Conn GetTxFromContext(const Context& ctx, const std::shared_ptr<Database>& db);

}  // namespace tavok::shared::db
