/*
 * Deletes one user, found by sid, along with the sessions and oauth_accounts rows that carry its
 * id. The locked lookup turns the sid into the numeric id that the three deletes need. Results
 * leave the transaction in local variables, and the not-found error and the log line are produced
 * from them once it has ended.
 */
#include "internal/infrastructure/repository/user_removal_repository.hpp"

#include <soci/soci.h>

#include <string>
#include <utility>

#include "internal/shared/context/context.hpp"
#include "internal/shared/db/database.hpp"
#include "internal/shared/db/statement.hpp"
#include "internal/shared/db/store_call.hpp"
#include "internal/shared/db/transaction.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::infrastructure::repository {

namespace {
namespace db = shared::db;
namespace errors = shared::errors;
}  // namespace

UserRemovalRepository::UserRemovalRepository(std::shared_ptr<db::Database> db, shared::logger::LoggerPtr log)
    : db_(std::move(db)), log_(shared::logger::Required(std::move(log), "UserRemovalRepository")) {}

void UserRemovalRepository::DeleteUserWithCredentials(const shared::Context& ctx, std::string_view sid) {
  const std::string key(sid);
  unsigned long long user_id = 0;
  long long sessions = 0;
  long long oauth_accounts = 0;
  bool missing = false;
  db::Execute(
      "failed to delete user",
      [&] {
        db::TransactionManager(db_).RunInTransaction(ctx, [&](const shared::Context& tx) {
          db::Conn conn = db::SessionFor(tx, db_, db::Tx::Join);
          soci::indicator found = soci::i_null;
          // Locked, so that a concurrent update of the row cannot write it
          // back between the lookup and the delete.
          *conn << "SELECT id FROM users WHERE sid = :sid FOR UPDATE", soci::use(key), soci::into(user_id, found);
          if (found != soci::i_ok) {
            // Only a flag is set here. Throwing inside db::Execute would pass the not-found case
            // through the handler that logs "failed to delete user".
            missing = true;
            return;
          }
          // Rows that refer to the user go before the user row itself, so that none of them points
          // to a missing user at any step.
          sessions = db::Exec(*conn, "DELETE FROM sessions WHERE user_id = :id", soci::use(user_id));
          oauth_accounts = db::Exec(*conn, "DELETE FROM oauth_accounts WHERE user_id = :id", soci::use(user_id));
          db::Exec(*conn, "DELETE FROM users WHERE id = :id", soci::use(user_id));
        });
      },
      shared::logger::OnFailure(log_, "failed to delete user", "sid", key));
  if (missing) throw errors::NewNotFoundError("user not found");
  log_->Info("user deleted successfully", "sid", key, "id", user_id, "sessions", sessions, "oauth_accounts",
             oauth_accounts);
}

}  // namespace tavok::infrastructure::repository
