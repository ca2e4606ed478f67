/*
 * Runs a function while holding a lock by name on the MySQL server, so that processes sharing the
 * database take turns. Callers of one NamedLock object first queue on a local flag, and only the
 * one that has it takes a connection and asks the server. Release runs in the reverse order,
 * whether the function returns or throws.
 */
#include "internal/infrastructure/database/named_lock.hpp"

#include <soci/soci.h>

#include <exception>
#include <utility>

#include "internal/shared/context/context.hpp"
#include "internal/shared/db/database.hpp"
#include "internal/shared/db/statement.hpp"
#include "internal/shared/db/transaction.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::infrastructure::database {

namespace {
namespace db = shared::db;
namespace errors = shared::errors;
}  // namespace

NamedLock::NamedLock(std::shared_ptr<db::Database> db, std::string name, std::chrono::seconds timeout)
    : db_(std::move(db)), name_(std::move(name)), timeout_(timeout) {}

// Each of the two waits may last the whole timeout: with 10 seconds, a caller can wait close to 20
// before it fails. fn must not call WithLock on the same object, since it would wait for its own
// flag until the timeout.
void NamedLock::WithLock(const shared::Context& ctx, const std::function<void()>& fn) {
  {
    std::unique_lock local(local_mu_);
    if (!local_cv_.wait_for(local, timeout_, [this] { return !local_held_; })) {
      throw errors::Error("timed out waiting for lock " + name_);
    }
    local_held_ = true;
  }
  // Declared before the connection, so it is destroyed after it: the next local caller wakes only
  // once this one is done with its session. A caller that timed out above never gets here and
  // leaves the holder's flag alone.
  struct LocalRelease {
    NamedLock* self;
    ~LocalRelease() {
      {
        std::lock_guard local(self->local_mu_);
        self->local_held_ = false;
      }
      self->local_cv_.notify_one();
    }
  } local_release{this};

  db::Conn conn;
  int granted = 0;
  soci::indicator granted_ind = soci::i_null;
  try {
    conn = db::SessionFor(ctx, db_, db::Tx::Own);
    const long long seconds = timeout_.count();
    *conn << "SELECT GET_LOCK(:name, :timeout)", soci::use(name_), soci::use(seconds), soci::into(granted, granted_ind);
  } catch (...) {
    db::Wrap("failed to acquire lock " + name_);
  }
  // GET_LOCK answers 1 when granted, 0 on timeout and NULL on an error; the last two both end
  // here, before fn runs.
  if (granted_ind != soci::i_ok || granted != 1) throw errors::Error("timed out waiting for lock " + name_);

  // The exception is held back so that the lock is released first, on the same session that took
  // it, as the server requires.
  std::exception_ptr failure;
  try {
    fn();
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    int released = 0;
    soci::indicator released_ind = soci::i_null;
    *conn << "SELECT RELEASE_LOCK(:name)", soci::use(name_), soci::into(released, released_ind);
  } catch (...) {
    // A session that still holds the lock must not go back to the pool:
    // closing it is what frees the lock on the server.
    conn.MarkBroken();
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace tavok::infrastructure::database
