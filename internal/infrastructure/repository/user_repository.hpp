#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/user/repository.hpp"
#include "internal/infrastructure/persistence/mappers/user_mapper.hpp"
#include "internal/infrastructure/repository/list_query.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::shared::db {
class Database;
}

namespace tavok::infrastructure::repository {

// The sort fields List accepts; anything else sorts by creation, newest
// first.
inline constexpr std::string_view kAllowedUserOrderByFields[] = {"id",   "sid",    "email",      "name",
                                                                 "role", "status", "created_at", "updated_at"};

// Users in the users table. Reads, counts and updates see only rows without
// a soft-delete marker; the two deletes remove rows for good. E-mail
// comparisons follow the table's collation (utf8mb4_general_ci), so they
// ignore letter case. Transactions: every operation takes a session of its
// own (db::Tx::Own), not the transaction a context carries. Missing rows:
// single-row lookups answer an empty pointer; the token lookups and the
// deletes throw the plain error "user not found". Thread-safe.
class UserRepository : public domain::user::Repository {
 public:
  UserRepository(std::shared_ptr<shared::db::Database> db, shared::logger::LoggerPtr log);

  void Create(const shared::Context& ctx, domain::user::User& user) override;
  domain::user::UserPtr GetByID(const shared::Context& ctx, std::uint64_t id) override;
  domain::user::UserPtr GetBySID(const shared::Context& ctx, std::string_view sid) override;
  domain::user::UserPtr GetByEmail(const shared::Context& ctx, std::string_view email) override;
  // Rows that no longer map to a user are left out with a warning.
  std::vector<domain::user::UserPtr> GetByIDs(const shared::Context& ctx,
                                              const std::vector<std::uint64_t>& ids) override;
  domain::user::UserPtr GetByVerificationToken(const shared::Context& ctx, std::string_view plain_token) override;
  domain::user::UserPtr GetByPasswordResetToken(const shared::Context& ctx, std::string_view plain_token) override;
  // A user whose row is gone or soft-deleted is not an error: nothing is
  // written.
  void Update(const shared::Context& ctx, domain::user::User& user) override;
  bool BeginLoginAttempt(const shared::Context& ctx, std::uint64_t id, shared::Instant now, int lock_after,
                         std::chrono::nanoseconds lock_for) override;
  void ClearLoginFailures(const shared::Context& ctx, std::uint64_t id, shared::Instant now) override;
  // Throws errors::Error "user not found" when no row was removed.
  void Delete(const shared::Context& ctx, std::uint64_t id) override;
  void DeleteBySID(const shared::Context& ctx, std::string_view sid) override;
  // E-mail and name filters match the text as typed: "%" and "_" in them are
  // ordinary characters, not wildcards.
  domain::user::ListResult List(const shared::Context& ctx, const domain::user::ListFilter& filter) override;
  bool Exists(const shared::Context& ctx, std::uint64_t id) override;
  bool ExistsByEmail(const shared::Context& ctx, std::string_view email) override;

 private:
  template <typename Bind>
  domain::user::UserPtr GetOne(const shared::Context& ctx, const char* column, const Bind& value,
                               const char* log_message, const char* log_key);
  template <typename Bind>
  void DeleteWhere(const shared::Context& ctx, const char* column, const Bind& value, const char* log_key);
  domain::user::UserPtr GetByTokenColumn(const shared::Context& ctx, const char* column, std::string_view plain_token,
                                         const char* log_message);

  std::shared_ptr<shared::db::Database> db_;
  persistence::mappers::UserMapperImpl mapper_;
  shared::logger::LoggerPtr log_;
};

// The ORDER BY clause of a user list: the field lower-cased when it is on
// the allow-list, with the direction upper-cased and "DESC" unless it reads
// "ASC" or "DESC"; "created_at DESC" for an empty or unknown field.
std::string UserOrderClause(std::string_view order_by, std::string_view order);

}  // namespace tavok::infrastructure::repository
