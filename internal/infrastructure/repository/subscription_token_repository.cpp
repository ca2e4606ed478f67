/*
 * Stores, looks up, revokes and removes subscription tokens, turning domain entities into table
 * rows and back. Each operation takes the same path: a callback gets a session for the caller's
 * context and does the SQL work, and db::Execute or db::SelectRows is given that callback together
 * with an error message and a failure logger. Entities become models before the statement, and
 * rows become entities after it. Between calls the object holds only the database handle and the
 * logger, so whatever one call leaves for the next is in the table.
 */
#include "internal/infrastructure/repository/subscription_token_repository.hpp"

#include <soci/soci.h>

#include <utility>

#include "internal/infrastructure/persistence/mappers/subscription_mapper.hpp"
#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/db/database.hpp"
#include "internal/shared/db/rows.hpp"
#include "internal/shared/db/statement.hpp"
#include "internal/shared/db/store_call.hpp"
#include "internal/shared/db/transaction.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::infrastructure::repository {

namespace {

namespace db = shared::db;
namespace errors = shared::errors;
namespace sub = domain::subscription;
namespace mappers = persistence::mappers;
using persistence::models::SubscriptionTokenModel;

using persistence::models::SubscriptionTokenColumns;

// The conversion is all or nothing: if one row cannot be mapped, the exception leaves this
// function and the rows already converted are dropped. The row's ID goes into the message so that
// the bad row can be found. No rows give an empty vector.
std::vector<sub::SubscriptionToken> ToEntities(const std::vector<SubscriptionTokenModel>& rows) {
  std::vector<sub::SubscriptionToken> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    out.push_back(errors::WrapErrors("failed to convert model ID " + std::to_string(row.ID),
                                     [&] { return mappers::TokenToEntity(row); }));
  }
  return out;
}

}  // namespace

SubscriptionTokenRepositoryImpl::SubscriptionTokenRepositoryImpl(std::shared_ptr<db::Database> database,
                                                                 shared::logger::LoggerPtr log)
    : db_(std::move(database)), log_(shared::logger::Required(std::move(log), "SubscriptionTokenRepositoryImpl")) {}

void SubscriptionTokenRepositoryImpl::Create(const shared::Context& ctx, sub::SubscriptionToken& token) {
  SubscriptionTokenModel m = mappers::TokenToModel(token);
  // Set on the model only, so the row is active while the caller's token keeps the flag it came
  // with.
  m.IsActive = true;
  unsigned long long new_id = db::Execute(
      "failed to create subscription token",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Join);
        db::InsertRow(*conn, SubscriptionTokenColumns(), m);
        // The generated id belongs to the connection that did the insert, so it has to be read
        // through the same conn, before another insert runs on it.
        return db::LastInsertId(*conn);
      },
      shared::logger::OnFailure(log_, "failed to create subscription token", "subscription_id", m.SubscriptionID));
  // Reached only when the insert succeeded; after a failure the caller's token still has its old
  // ID.
  token.SetID(new_id);
  log_->Info("subscription token created successfully", "token_id", token.ID(), "subscription_id",
             token.SubscriptionID());
}

std::optional<sub::SubscriptionToken> SubscriptionTokenRepositoryImpl::GetByID(const shared::Context& ctx,
                                                                               std::uint64_t id) {
  // soci::use keeps a reference to its variable, so the key is a named local that outlives the
  // statement. The other methods bind their values the same way.
  const unsigned long long key = id;
  std::vector<SubscriptionTokenModel> rows = db::SelectRows(
      "failed to get subscription token",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Join);
        return db::SelectRows(*conn, SubscriptionTokenColumns(), SubscriptionTokenColumns().Select("id = :id LIMIT 1"),
                              soci::use(key, "id"));
      },
      shared::logger::OnFailure(log_, "failed to get subscription token by ID", "token_id", id));
  if (rows.empty()) return std::nullopt;
  return mappers::TokenToEntity(rows.front());
}

// The lookup goes by hash alone and takes the hash as given, so a revoked or expired token is
// returned like any other. A caller that grants access has to judge the state from the returned
// entity.
std::optional<sub::SubscriptionToken> SubscriptionTokenRepositoryImpl::GetByTokenHash(const shared::Context& ctx,
                                                                                      std::string_view hash) {
  // The view is copied into a std::string, which SOCI can bind and which stays alive until the
  // query is done.
  const std::string key(hash);
  std::vector<SubscriptionTokenModel> rows = db::SelectRows(
      "failed to get subscription token by hash",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Join);
        return db::SelectRows(*conn, SubscriptionTokenColumns(),
                              SubscriptionTokenColumns().Select("token_hash = :hash LIMIT 1"), soci::use(key, "hash"));
      },
      shared::logger::OnFailure(log_, "failed to get subscription token by hash"));
  if (rows.empty()) return std::nullopt;
  return mappers::TokenToEntity(rows.front());
}

std::vector<sub::SubscriptionToken> SubscriptionTokenRepositoryImpl::GetBySubscriptionID(
    const shared::Context& ctx, std::uint64_t subscription_id) {
  const unsigned long long key = subscription_id;
  std::vector<SubscriptionTokenModel> rows = db::SelectRows(
      "failed to get tokens by subscription ID",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Join);
        // Tokens of every state are listed, newest first; id DESC settles the order of tokens
        // created at the same time.
        return db::SelectRows(
            *conn, SubscriptionTokenColumns(),
            SubscriptionTokenColumns().Select("subscription_id = :subscription_id ORDER BY created_at DESC, id DESC"),
            soci::use(key, "subscription_id"));
      },
      shared::logger::OnFailure(log_, "failed to get tokens by subscription ID", "subscription_id", subscription_id));
  return ToEntities(rows);
}

// A token counts as active when its flag is set and its expiry is either NULL, meaning it does not
// expire, or strictly later than now. With now at 12:00:00, an expiry of 12:00:01 is returned and
// one of 12:00:00 is not.
std::vector<sub::SubscriptionToken> SubscriptionTokenRepositoryImpl::GetActiveBySubscriptionID(
    const shared::Context& ctx, std::uint64_t subscription_id) {
  const unsigned long long key = subscription_id;
  const std::string now = db::NowDBTime();
  std::vector<SubscriptionTokenModel> rows = db::SelectRows(
      "failed to get active tokens by subscription ID",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Join);
        return db::SelectRows(*conn, SubscriptionTokenColumns(),
                              SubscriptionTokenColumns().Select(
                                  "subscription_id = :subscription_id AND is_active = TRUE AND "
                                  "(expires_at IS NULL OR expires_at > :now) ORDER BY created_at DESC, id DESC"),
                              soci::use(key, "subscription_id"), soci::use(now, "now"));
      },
      shared::logger::OnFailure(log_, "failed to get active tokens by subscription ID", "subscription_id",
                                subscription_id));
  return ToEntities(rows);
}

void SubscriptionTokenRepositoryImpl::Update(const shared::Context& ctx, const sub::SubscriptionToken& token) {
  const SubscriptionTokenModel m = mappers::TokenToModel(token);
  const unsigned long long id = m.ID;
  db::Execute(
      "failed to update subscription token",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Join);
        // The row is chosen by the model's ID alone, with no check on its state. The number of
        // matching rows is not looked at, so an unknown ID raises nothing here, unlike in Delete.
        db::UpdateRows(*conn, SubscriptionTokenColumns(), m, "id = :where_id", soci::use(id, "where_id"));
      },
      shared::logger::OnFailure(log_, "failed to update subscription token", "token_id", token.ID()));
  log_->Info("subscription token updated successfully", "token_id", token.ID());
}

void SubscriptionTokenRepositoryImpl::Delete(const shared::Context& ctx, std::uint64_t id) {
  const unsigned long long key = id;
  long long affected = db::Execute(
      "failed to delete subscription token",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Join);
        return db::Exec(*conn, "DELETE FROM subscription_tokens WHERE id = :id", soci::use(key, "id"));
      },
      shared::logger::OnFailure(log_, "failed to delete subscription token", "token_id", id));
  // The check stands outside the callback, so a missing row raises the not-found error without
  // passing through the database failure logger.
  if (affected == 0) throw errors::NewNotFoundError("subscription token not found");
  log_->Info("subscription token deleted successfully", "token_id", id);
}

// Returns how many rows this call changed, and zero is a normal result. With three tokens of which
// one already has a revoked_at, the first call returns 2 and a second call returns 0. The rows
// stay in the table and can still be found by ID or hash.
std::int64_t SubscriptionTokenRepositoryImpl::RevokeAllBySubscriptionID(const shared::Context& ctx,
                                                                        std::uint64_t subscription_id) {
  const unsigned long long key = subscription_id;
  const std::string now = db::NowDBTime();
  long long changed = db::Execute(
      "failed to revoke all tokens",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Join);
        // Tokens revoked before keep their revocation time.
        return db::Exec(*conn,
                        "UPDATE subscription_tokens SET is_active = FALSE, revoked_at = :now "
                        "WHERE subscription_id = :subscription_id AND revoked_at IS NULL",
                        soci::use(now, "now"), soci::use(key, "subscription_id"));
      },
      shared::logger::OnFailure(log_, "failed to revoke all tokens", "subscription_id", subscription_id));
  log_->Info("all subscription tokens revoked", "subscription_id", subscription_id, "count", changed);
  return changed;
}

// Works across all subscriptions and looks only at the expiry: tokens without one stay, and so do
// revoked tokens whose expiry has not passed. The comparison is strict, so a token expiring
// exactly now is no longer active for GetActiveBySubscriptionID but is removed only by a later
// run.
void SubscriptionTokenRepositoryImpl::DeleteExpiredTokens(const shared::Context& ctx) {
  const std::string now = db::NowDBTime();
  long long removed = db::Execute(
      "failed to delete expired tokens",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Join);
        return db::Exec(*conn, "DELETE FROM subscription_tokens WHERE expires_at IS NOT NULL AND expires_at < :now",
                        soci::use(now, "now"));
      },
      shared::logger::OnFailure(log_, "failed to delete expired tokens"));
  log_->Info("expired tokens deleted", "count", removed);
}

}  // namespace tavok::infrastructure::repository
