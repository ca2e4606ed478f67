#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "internal/application/user/dto/user_dto.hpp"
#include "internal/application/user/usecases/change_password_use_case.hpp"
#include "internal/application/user/usecases/create_user_use_case.hpp"
#include "internal/application/user/usecases/get_user_use_case.hpp"
#include "internal/application/user/usecases/update_profile_use_case.hpp"
#include "internal/application/user/usecases/update_user_use_case.hpp"
#include "internal/application/user/usecases/user_removal_store.hpp"
#include "internal/domain/user/repository.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::application::user {

// The user service behind the /users routes. It does not check the
// caller's role: the route table does. Every failure is thrown; application
// errors carry their own status.
class ServiceDDD {
 public:
  ServiceDDD(std::shared_ptr<domain::user::Repository> users, std::shared_ptr<UserRemovalStore> removal,
             std::shared_ptr<CreateUserUseCase> create_user, std::shared_ptr<UpdateUserUseCase> update_user,
             std::shared_ptr<GetUserUseCase> get_user, std::shared_ptr<UpdateProfileUseCase> update_profile,
             std::shared_ptr<ChangePasswordUseCase> change_password, shared::logger::LoggerPtr logger);

  UserResponse CreateUser(const shared::Context& ctx, const CreateUserRequest& req) const;
  // The id must carry the "usr" prefix: "invalid user ID format".
  UserResponse GetUserByUUID(const shared::Context& ctx, std::string_view sid) const;
  UserResponse GetUserByEmail(const shared::Context& ctx, std::string_view email) const;
  ListUsersResponse ListUsers(const shared::Context& ctx, const ListUsersRequest& req) const;
  UserResponse UpdateUser(const shared::Context& ctx, std::string_view sid, const UpdateUserRequest& req) const;
  // Removes the account for good with its sessions and OAuth accounts;
  // the not-found error "user not found" when there is none.
  void DeleteUser(const shared::Context& ctx, std::string_view sid) const;
  UserResponse UpdateProfile(const shared::Context& ctx, std::uint64_t user_id, const UpdateProfileRequest& req) const;
  void ChangePassword(const shared::Context& ctx, std::uint64_t user_id, const ChangePasswordRequest& req) const;

 private:
  std::shared_ptr<domain::user::Repository> users_;
  std::shared_ptr<UserRemovalStore> removal_;
  std::shared_ptr<CreateUserUseCase> create_user_;
  std::shared_ptr<UpdateUserUseCase> update_user_;
  std::shared_ptr<GetUserUseCase> get_user_;
  std::shared_ptr<UpdateProfileUseCase> update_profile_;
  std::shared_ptr<ChangePasswordUseCase> change_password_;
  shared::logger::LoggerPtr logger_;
};

}  // namespace tavok::application::user
