/*
 * Stores OAuth accounts by writing and reading the domain struct directly through its column list,
 * with no row model or mapper between. The session is taken inside the lambda given to Execute,
 * SelectOne or SelectRows, so a failure to get one is reported with the operation's own text too.
 * Update, RecordLogin and Delete learn from the row count whether the id exists. They throw
 * not-found only after Execute has returned, which keeps that error out of the failure wrapping.
 */
#include "internal/infrastructure/repository/oauth_account_repository.hpp"

#include <soci/soci.h>

#include <optional>
#include <string>
#include <utility>

#include "internal/infrastructure/persistence/models/oauth_account_model.hpp"
#include "internal/shared/context/context.hpp"
#include "internal/shared/db/database.hpp"
#include "internal/shared/db/rows.hpp"
#include "internal/shared/db/store_call.hpp"
#include "internal/shared/db/transaction.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::infrastructure::repository {

namespace {

namespace db = shared::db;
namespace errors = shared::errors;
using domain::user::OAuthAccount;

using persistence::models::OAuthAccountColumns;

// The where text may carry ORDER BY and LIMIT after the condition, as the callers below do. Errors
// leave here unwrapped; each caller runs this inside a db call that adds its failure text.
template <typename... Params>
std::vector<OAuthAccount> SelectAccounts(const shared::Context& ctx, const std::shared_ptr<db::Database>& database,
                                         const std::string& where, Params&&... params) {
  db::Conn conn = db::SessionFor(ctx, database, db::Tx::Own);
  return db::SelectRows(*conn, OAuthAccountColumns(), OAuthAccountColumns().Select(where),
                        std::forward<Params>(params)...);
}

// Marked noreturn because callers go on as if the row exists: GetByID dereferences its optional
// right after the check.
[[noreturn]] void ThrowAccountNotFound() { throw errors::NewNotFoundError("oauth account not found"); }

}  // namespace

OAuthAccountRepository::OAuthAccountRepository(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

void OAuthAccountRepository::Create(const shared::Context& ctx, OAuthAccount& account) {
  // The id must be asked for on the connection that did the insert, since MySQL keeps the last
  // insert id per connection. The account is assigned only once Execute has returned, so a failed
  // insert leaves its ID as it was.
  account.ID = db::Execute("failed to create oauth account", [&] {
    db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Own);
    db::InsertRow(*conn, OAuthAccountColumns(), account);
    return db::LastInsertId(*conn);
  });
}

OAuthAccount OAuthAccountRepository::GetByID(const shared::Context& ctx, std::uint64_t id) {
  // The copy gives soci::use a named unsigned long long to refer to; std::uint64_t may be a
  // different type of the same size.
  const unsigned long long key = id;
  std::optional<OAuthAccount> row = db::SelectOne(
      "failed to get oauth account by ID", [&] { return SelectAccounts(ctx, db_, "id = :id", soci::use(key, "id")); });
  if (!row) ThrowAccountNotFound();
  return std::move(*row);
}

std::optional<OAuthAccount> OAuthAccountRepository::GetByProviderAndUserID(const shared::Context& ctx,
                                                                           std::string_view provider,
                                                                           std::string_view provider_user_id) {
  // A string_view does not own its text, and soci::use needs a std::string that outlives the
  // statement, so both are copied outside the lambda.
  const std::string p(provider);
  const std::string u(provider_user_id);
  return db::SelectOne("failed to get oauth account", [&] {
    // Both parts have to match, because a user id means something only within its provider: the
    // same id at two providers belongs to two accounts.
    return SelectAccounts(ctx, db_, "provider = :provider AND provider_user_id = :provider_user_id LIMIT 1",
                          soci::use(p, "provider"), soci::use(u, "provider_user_id"));
  });
}

std::vector<OAuthAccount> OAuthAccountRepository::GetByUserID(const shared::Context& ctx, std::uint64_t user_id) {
  const unsigned long long key = user_id;
  return db::SelectRows("failed to get oauth accounts by user ID", [&] {
    // Ordering by id keeps the list stable between calls. A user without accounts gets an empty
    // vector, not the not-found error.
    return SelectAccounts(ctx, db_, "user_id = :user_id ORDER BY id", soci::use(key, "user_id"));
  });
}

void OAuthAccountRepository::Update(const shared::Context& ctx, const OAuthAccount& account) {
  const long long matched = db::Execute("failed to update oauth account", [&] {
    db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Own);
    const unsigned long long id = account.ID;
    // Matched rows, not changed ones: writing the stored values again still
    // finds the account.
    return db::UpdateRows(*conn, OAuthAccountColumns(), account, "id = :id", soci::use(id, "id"));
  });
  if (matched == 0) ThrowAccountNotFound();
}

// Works on the stored row without reading it first. From a login_count of 4, two simultaneous
// calls leave 6, where two callers that each read 4 and wrote back their sum would leave 5.
void OAuthAccountRepository::RecordLogin(const shared::Context& ctx, std::uint64_t id, shared::Instant at) {
  const unsigned long long key = id;
  // One text serves both last_login_at and updated_at, so the two columns are equal after a login.
  const std::string when = db::ToDBTime(at);
  const long long matched = db::Execute("failed to update oauth account", [&] {
    db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Own);
    // The count rises in the statement itself: two sign-ins at once both
    // count.
    return db::Exec(*conn,
                    "UPDATE oauth_accounts SET login_count = login_count + 1, last_login_at = :at, "
                    "updated_at = :updated_at WHERE id = :id",
                    soci::use(when, "at"), soci::use(when, "updated_at"), soci::use(key, "id"));
  });
  if (matched == 0) ThrowAccountNotFound();
}

void OAuthAccountRepository::Delete(const shared::Context& ctx, std::uint64_t id) {
  const unsigned long long key = id;
  // The row is really removed, so a second Delete of the same id finds nothing and throws, and the
  // provider identity is free to be created again.
  const long long removed = db::Execute("failed to delete oauth account", [&] {
    db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Own);
    return db::Exec(*conn, "DELETE FROM oauth_accounts WHERE id = :id", soci::use(key));
  });
  if (removed == 0) ThrowAccountNotFound();
}

}  // namespace tavok::infrastructure::repository
