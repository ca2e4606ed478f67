/*
 * Reads users for the two single lookups and the paged list, and turns each stored user into a
 * response with ToUserResponse. Both single lookups take the same path: an empty key is refused
 * before the store is asked, a store failure is rethrown with its context, and a null user becomes
 * a not-found error. The list settles page and page size first, then uses the same values for the
 * query and for the pagination it reports.
 */
#include "internal/application/user/usecases/get_user_use_case.hpp"

#include <string>
#include <utility>

#include "internal/shared/errors/app_error.hpp"

namespace tavok::application::user {

namespace {
namespace errors = shared::errors;
}  // namespace

GetUserUseCase::GetUserUseCase(std::shared_ptr<domain::user::Repository> users, shared::logger::LoggerPtr logger)
    : users_(std::move(users)), logger_(shared::logger::Required(std::move(logger), "GetUserUseCase")) {}

UserResponse GetUserUseCase::ExecuteBySID(const shared::Context& ctx, std::string_view sid) const {
  if (sid.empty()) throw errors::NewValidationError("user SID cannot be empty");
  const domain::user::UserPtr user =
      errors::WrapErrors("failed to get user", [&] { return users_->GetBySID(ctx, sid); });
  if (!user) throw errors::NewNotFoundError("user not found");
  return ToUserResponse(*user);
}

UserResponse GetUserUseCase::ExecuteByEmail(const shared::Context& ctx, std::string_view email) const {
  if (email.empty()) throw errors::NewValidationError("email cannot be empty");
  const domain::user::UserPtr user =
      errors::WrapErrors("failed to get user", [&] { return users_->GetByEmail(ctx, email); });
  if (!user) throw errors::NewNotFoundError("user not found");
  return ToUserResponse(*user);
}

ListUsersResponse GetUserUseCase::ExecuteList(const shared::Context& ctx, const ListUsersRequest& req) const {
  const int page = req.Page <= 0 ? 1 : req.Page;
  int page_size = req.PageSize <= 0 ? kDefaultPageSize : req.PageSize;
  if (page_size > kMaxPageSize) page_size = kMaxPageSize;

  domain::user::ListFilter filter;
  filter.Page = page;
  filter.PageSize = page_size;
  filter.Email = req.Email;
  filter.Name = req.Name;
  filter.Status = req.Status;
  filter.Role = req.Role;
  filter.OrderBy = req.OrderBy;
  filter.Order = req.Order;

  const domain::user::ListResult result =
      errors::WrapErrors("failed to list users", [&] { return users_->List(ctx, filter); });

  ListUsersResponse out;
  out.Users.reserve(result.Users.size());
  for (const auto& user : result.Users) {
    // A null entry is dropped, so a page can hold fewer users than the store returned, while Total
    // stays the store's own count.
    if (user) out.Users.push_back(ToUserResponse(*user));
  }
  out.Pagination.Page = page;
  out.Pagination.PageSize = page_size;
  out.Pagination.Total = result.Total;
  // Division that rounds up: 41 users at 20 a page give (41 + 19) / 20 = 3 pages, and 0 users give
  // 0. The divisor is at least 1 because a size of 0 or less was replaced above.
  out.Pagination.TotalPages = (result.Total + page_size - 1) / page_size;
  return out;
}

}  // namespace tavok::application::user
