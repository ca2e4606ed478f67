#pragma once

#include <memory>
#include <string_view>

#include "internal/application/user/usecases/user_removal_store.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::shared::db {
class Database;
}

namespace tavok::infrastructure::repository {

// Removes a user with its sessions and OAuth accounts in one transaction of
// its own: it runs RunInTransaction and its statements join it
// (db::Tx::Join). Missing rows: the not-found application error "user not
// found". Thread-safe.
class UserRemovalRepository : public application::user::UserRemovalStore {
 public:
  UserRemovalRepository(std::shared_ptr<shared::db::Database> db, shared::logger::LoggerPtr log);

  // The user row is removed for good, soft-deleted or not. Throws the
  // not-found error "user not found", or "failed to delete user: ..." with
  // nothing removed.
  void DeleteUserWithCredentials(const shared::Context& ctx, std::string_view sid) override;

 private:
  std::shared_ptr<shared::db::Database> db_;
  shared::logger::LoggerPtr log_;
};

}  // namespace tavok::infrastructure::repository
