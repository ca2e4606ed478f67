#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/domain/user/oauth_account.hpp"
#include "internal/domain/user/session.hpp"
#include "internal/domain/user/user.hpp"
#include "internal/shared/context/context.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::domain::user {

// Filters of the user list; an empty text leaves its filter unused. Page and
// PageSize are taken as given (callers supply 1 or more).
struct ListFilter {
  int Page = 0;
  int PageSize = 0;
  std::string Email;    // substring of the address
  std::string Name;     // substring of the name
  std::string Status;   // exact status
  std::string Role;     // exact role
  std::string OrderBy;  // a column name; anything else sorts by creation
  std::string Order;    // "asc" or "desc", either case
};

// JSON keys: page, page_size, email, name, status, role, order_by, order.
void to_json(nlohmann::json& j, const ListFilter& filter);
void from_json(const nlohmann::json& j, ListFilter& filter);

struct ListResult {
  std::vector<UserPtr> Users;
  std::int64_t Total = 0;  // matching users across all pages
};

// The plain error "user not found" of the token lookups and the deletes: an
// ordinary error (a caller that passes it on answers 500), typed so that a
// caller can tell a missing user from a store that failed.
class UserNotFoundError : public ::tavok::shared::errors::Error {
 public:
  UserNotFoundError() : ::tavok::shared::errors::Error("user not found") {}
};

// Create or Update found the e-mail address held by another user: a race
// with another request lost after the caller's own check had found it free.
class EmailInUseError : public ::tavok::shared::errors::Error {
 public:
  EmailInUseError() : ::tavok::shared::errors::Error("email already in use") {}
};

// Storage of users. Every operation takes the request's context first.
// Single-row lookups return an empty pointer when the user does not exist;
// the token lookups and the deletes throw the plain error "user not found"
// instead; failures throw.
class Repository {
 public:
  virtual ~Repository() = default;

  // Inserts the user and gives it its new id (User::SetID). An address
  // another user holds fails with EmailInUseError as the cause, in Update
  // too.
  virtual void Create(const ::tavok::shared::Context& ctx, User& user) = 0;
  virtual UserPtr GetByID(const ::tavok::shared::Context& ctx, std::uint64_t id) = 0;
  virtual UserPtr GetBySID(const ::tavok::shared::Context& ctx, std::string_view sid) = 0;
  virtual UserPtr GetByEmail(const ::tavok::shared::Context& ctx, std::string_view email) = 0;
  virtual std::vector<UserPtr> GetByIDs(const ::tavok::shared::Context& ctx, const std::vector<std::uint64_t>& ids) = 0;
  // Looks the user up by the hash of a plain token; throws errors::Error
  // "user not found" when none matches.
  virtual UserPtr GetByVerificationToken(const ::tavok::shared::Context& ctx, std::string_view plain_token) = 0;
  virtual UserPtr GetByPasswordResetToken(const ::tavok::shared::Context& ctx, std::string_view plain_token) = 0;
  // Writes the parts of the user changed since it was read (User::Changes),
  // and only those, with updated_at, then forgets the changes: a change
  // another request made meanwhile to another part stands. The version
  // rises by the number of changes made here, with no version condition.
  // A user without changes writes nothing.
  virtual void Update(const ::tavok::shared::Context& ctx, User& user) = 0;

  // Sign-in bookkeeping, each in one statement that touches only the
  // failure count, the lock and updated_at, so that it neither undoes a
  // change made meanwhile nor loses an attempt made in parallel.
  //
  // Counts one password attempt before the password is checked: the count
  // rises, and the attempt that brings it to lock_after or beyond locks the
  // account until now + lock_for. Answers false, counting nothing, when the
  // account is locked at `now` (or gone). Counting first bounds the guesses
  // that parallel requests get to lock_after per lock.
  virtual bool BeginLoginAttempt(const ::tavok::shared::Context& ctx, std::uint64_t id, Instant now, int lock_after,
                                 std::chrono::nanoseconds lock_for) = 0;
  // The password was right: the count and the lock are cleared.
  virtual void ClearLoginFailures(const ::tavok::shared::Context& ctx, std::uint64_t id, Instant now) = 0;
  virtual void Delete(const ::tavok::shared::Context& ctx, std::uint64_t id) = 0;
  virtual void DeleteBySID(const ::tavok::shared::Context& ctx, std::string_view sid) = 0;
  virtual ListResult List(const ::tavok::shared::Context& ctx, const ListFilter& filter) = 0;
  virtual bool Exists(const ::tavok::shared::Context& ctx, std::uint64_t id) = 0;
  virtual bool ExistsByEmail(const ::tavok::shared::Context& ctx, std::string_view email) = 0;
};

// Storage of sessions. Missing rows are the not-found application error
// "session not found" (404) for the single-row lookups, Update and Delete.
class SessionRepository {
 public:
  virtual ~SessionRepository() = default;

  virtual void Create(const ::tavok::shared::Context& ctx, const Session& session) = 0;
  virtual Session GetByID(const ::tavok::shared::Context& ctx, std::string_view id) = 0;
  // The user's unexpired sessions, most recently active first.
  virtual std::vector<Session> GetByUserID(const ::tavok::shared::Context& ctx, std::uint64_t user_id) = 0;
  virtual Session GetByTokenHash(const ::tavok::shared::Context& ctx, std::string_view hash) = 0;
  virtual Session GetByRefreshTokenHash(const ::tavok::shared::Context& ctx, std::string_view hash) = 0;
  virtual void Update(const ::tavok::shared::Context& ctx, const Session& session) = 0;
  virtual void Delete(const ::tavok::shared::Context& ctx, std::string_view id) = 0;
  virtual void DeleteByUserID(const ::tavok::shared::Context& ctx, std::uint64_t user_id) = 0;
  virtual void DeleteExpired(const ::tavok::shared::Context& ctx) = 0;
};

// Storage of provider accounts. Missing rows are the not-found application
// error "oauth account not found" (404), except for the lookup by provider
// identity, which answers nothing.
class OAuthAccountRepository {
 public:
  virtual ~OAuthAccountRepository() = default;

  // Inserts the account and fills in its id.
  virtual void Create(const ::tavok::shared::Context& ctx, OAuthAccount& account) = 0;
  virtual OAuthAccount GetByID(const ::tavok::shared::Context& ctx, std::uint64_t id) = 0;
  // Nothing when the identity has never signed in.
  virtual std::optional<OAuthAccount> GetByProviderAndUserID(const ::tavok::shared::Context& ctx,
                                                             std::string_view provider,
                                                             std::string_view provider_user_id) = 0;
  virtual std::vector<OAuthAccount> GetByUserID(const ::tavok::shared::Context& ctx, std::uint64_t user_id) = 0;
  virtual void Update(const ::tavok::shared::Context& ctx, const OAuthAccount& account) = 0;
  // One more sign-in through the account: the login count rises by one and
  // the last login becomes `at`, in one statement.
  virtual void RecordLogin(const ::tavok::shared::Context& ctx, std::uint64_t id, Instant at) = 0;
  virtual void Delete(const ::tavok::shared::Context& ctx, std::uint64_t id) = 0;
};

}  // namespace tavok::domain::user
