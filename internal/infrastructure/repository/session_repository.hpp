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
// zone and clock. Missing rows are the application error "session not found"
// (not found, 404). Thread-safe.
class SessionRepository : public domain::user::SessionRepository {
 public:
  explicit SessionRepository(std::shared_ptr<shared::db::Database> db);

  void Create(const domain::user::Session& session) override;
  // Expired or not.
  domain::user::Session GetByID(std::string_view id) override;
  domain::user::Session GetByTokenHash(std::string_view hash) override;
  // Only a session whose expiry is still ahead is found.
  domain::user::Session GetByRefreshTokenHash(std::string_view hash) override;
  std::vector<domain::user::Session> GetByUserID(std::uint64_t user_id) override;
  void Update(const domain::user::Session& session) override;
  void Delete(std::string_view id) override;
  // Removing nothing is not an error.
  void DeleteByUserID(std::uint64_t user_id) override;
  void DeleteExpired() override;

 private:
  std::shared_ptr<shared::db::Database> db_;
};

}  // namespace tavok::infrastructure::repository
