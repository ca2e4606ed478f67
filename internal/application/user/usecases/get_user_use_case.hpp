#pragma once

#include <memory>
#include <string_view>

#include "internal/application/user/dto/user_dto.hpp"
#include "internal/domain/user/repository.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::application::user {

// Reads of users for administrators; every answer is the full response.
class GetUserUseCase {
 public:
  static constexpr int kDefaultPageSize = 20;
  static constexpr int kMaxPageSize = 100;

  GetUserUseCase(std::shared_ptr<domain::user::Repository> users, shared::logger::LoggerPtr logger);

  // Throws the validation error "user SID cannot be empty", the not-found
  // error "user not found" or "failed to get user: ...".
  UserResponse ExecuteBySID(const shared::Context& ctx, std::string_view sid) const;
  // Letter case does not matter. "email cannot be empty" for an empty text.
  UserResponse ExecuteByEmail(const shared::Context& ctx, std::string_view email) const;
  // Page below 1 reads page 1; page size below 1 is 20, above 100 is 100.
  // Sort fields outside the store's list fall back to newest first.
  ListUsersResponse ExecuteList(const shared::Context& ctx, const ListUsersRequest& req) const;

 private:
  std::shared_ptr<domain::user::Repository> users_;
  shared::logger::LoggerPtr logger_;
};

}  // namespace tavok::application::user
