#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "internal/domain/user/repository.hpp"

namespace tavok::shared::db {
class Database;
}

namespace tavok::infrastructure::repository {

// Sessions in the sessions table, deleted physically. "Now" is the business
// clock's, bound as a value, so every server agrees on it whatever its own
// zone and clock. Transactions: every operation takes a session of its own
// (db::Tx::Own), inside a RunInTransaction too. Missing rows: the
// application error "session not found" (not found, 404). Thread-safe.
class SessionRepository : public domain::user::SessionRepository {
 public:
  explicit SessionRepository(std::shared_ptr<shared::db::Database> db);

  void Create(const shared::Context& ctx, const domain::user::Session& session) override;
  // Expired or not.
  domain::user::Session GetByID(const shared::Context& ctx, std::string_view id) override;
  domain::user::Session GetByTokenHash(const shared::Context& ctx, std::string_view hash) override;
  // Only a session whose expiry is still ahead is found.
  domain::user::Session GetByRefreshTokenHash(const shared::Context& ctx, std::string_view hash) override;
  std::vector<domain::user::Session> GetByUserID(const shared::Context& ctx, std::uint64_t user_id) override;
  void Update(const shared::Context& ctx, const domain::user::Session& session) override;
  void Delete(const shared::Context& ctx, std::string_view id) override;
  // Removing nothing is not an error.
  void DeleteByUserID(const shared::Context& ctx, std::uint64_t user_id) override;
  void DeleteExpired(const shared::Context& ctx) override;

 private:
  std::shared_ptr<shared::db::Database> db_;
};

}  // namespace tavok::infrastructure::repository
