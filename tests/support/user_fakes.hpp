/*
 * Gives tests of the user use cases working ports without a database, a network or real
 * cryptographic tokens. The three repositories keep rows in ordered maps and hand out copies,
 * assigning numeric ids on Create for users and OAuth accounts, while sessions are keyed by the id
 * they bring. Public fail flags are set by a test before the call that should break; they are
 * checked ahead of the change, so a failed write leaves the rows as they were. The hasher and the
 * token service build readable text from their input, so a test can write down the expected value.
 * The waits and the notifier guard their state with a mutex because they may be reached from
 * several threads.
 */
#pragma once

// In-memory stand-ins for the ports of the user use cases. The stores keep
// copies, as a database would, so a change to a loaded user is seen only
// after Update.

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/application/user/usecases/admin_grant_lock.hpp"
#include "internal/application/user/usecases/jwt_service.hpp"
#include "internal/application/user/usecases/new_user_notice.hpp"
#include "internal/application/user/usecases/request_password_reset_use_case.hpp"
#include "internal/application/user/usecases/user_removal_store.hpp"
#include "internal/domain/user/repository.hpp"
#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/id/id.hpp"
#include "internal/shared/utils/crypto.hpp"
#include "internal/shared/utils/strings.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/logs.hpp"
#include "tests/support/recording_email_service.hpp"

namespace tavok::testing {

// A new active account, not yet stored, without a password.
inline domain::user::UserPtr NewTestUserForFakes(std::string_view email, std::string_view name = "Some One") {
  // The public id comes from the callback; the numeric id is assigned later, by
  // FakeUserRepository::Create.
  return domain::user::NewUser(domain::user::valueobjects::NewEmail(email), domain::user::valueobjects::NewName(name),
                               [] { return shared::id::NewUserID(); });
}

// The first-administrator lock of a single process: a mutex.
class LocalAdminGrantLock : public application::user::AdminGrantLock {
 public:
  // The guard lets go of the mutex also when fn throws, and the exception reaches the caller. The
  // mutex is not recursive, so fn must not call WithLock on the same object again.
  void WithLock(const shared::Context&, const std::function<void()>& fn) override {
    std::lock_guard lock(mu_);
    fn();
  }

 private:
  std::mutex mu_;
};

// User rows in id order. The lookups by id, public id and address return null for an unknown user,
// while the lookups by token and the deletes throw UserNotFoundError, so a use case meets both
// ways of reporting a missing row.
class FakeUserRepository : public domain::user::Repository {
 public:
  // Set to make the named operation throw "store unavailable".
  bool fail_update = false;
  // Read by List alone.
  bool fail_list = false;
  // Read by the lookups by id, public id and address, and so also by GetByIDs, DeleteBySID, Exists
  // and ExistsByEmail, which go through them. The token lookups do not look at it.
  bool fail_get = false;
  // Calls of Update that got past fail_update, counted even when the user was not stored. The
  // login counter methods do not add to it.
  int updates = 0;

  // The id is set on the caller's object before the copy is made, so both carry it. Addresses are
  // not checked for duplicates.
  void Create(const shared::Context&, domain::user::User& user) override {
    user.SetID(next_id_++);
    rows_.emplace(user.ID(), user);
  }
  domain::user::UserPtr GetByID(const shared::Context&, std::uint64_t id) override {
    if (fail_get) throw shared::errors::Error("store unavailable");
    return Find([&](const domain::user::User& u) { return u.ID() == id; });
  }
  domain::user::UserPtr GetBySID(const shared::Context&, std::string_view sid) override {
    if (fail_get) throw shared::errors::Error("store unavailable");
    return Find([&](const domain::user::User& u) { return u.SID() == sid; });
  }
  // A text the lookup by address takes for another (the table's collation
  // also ignores accents): {typed, stored}.
  std::pair<std::string, std::string> alias_email;

  // The address is lower-cased first and only then compared with the alias, so alias_email.first
  // has to be given in lower case. With the alias {"a1", "a2"}, a lookup of "A1" becomes "a1" and
  // then searches for "a2". The stored address is compared as it stands.
  domain::user::UserPtr GetByEmail(const shared::Context&, std::string_view email) override {
    if (fail_get) throw shared::errors::Error("store unavailable");
    std::string want = shared::utils::ToLowerASCII(email);  // the table's collation ignores case
    if (!alias_email.first.empty() && want == alias_email.first) want = alias_email.second;
    return Find([&](const domain::user::User& u) { return u.Email().String() == want; });
  }
  // Follows the order of ids and leaves out unknown ones, so the result can be shorter than the
  // request. An id given twice yields two separate copies.
  std::vector<domain::user::UserPtr> GetByIDs(const shared::Context& ctx,
                                              const std::vector<std::uint64_t>& ids) override {
    std::vector<domain::user::UserPtr> out;
    for (auto id : ids)
      if (auto u = GetByID(ctx, id)) out.push_back(u);
    return out;
  }
  // Like the store: the hash of the plain token against the stored hash,
  // whatever the expiry.
  domain::user::UserPtr GetByVerificationToken(const shared::Context&, std::string_view plain) override {
    const std::string hash = shared::utils::SHA256Hex(plain);
    auto u = Find([&](const domain::user::User& u) { return u.GetAuthData().EmailVerificationToken == hash; });
    // A missing token is an exception here, not a null as in GetByEmail.
    if (!u) throw domain::user::UserNotFoundError();
    return u;
  }
  domain::user::UserPtr GetByPasswordResetToken(const shared::Context&, std::string_view plain) override {
    const std::string hash = shared::utils::SHA256Hex(plain);
    auto u = Find([&](const domain::user::User& u) { return u.GetAuthData().PasswordResetToken == hash; });
    if (!u) throw domain::user::UserNotFoundError();
    return u;
  }
  // The whole user, not only its changes (the real store's partial writes
  // are tested against MariaDB).
  void Update(const shared::Context&, domain::user::User& user) override {
    // Throwing before anything else keeps the caller's recorded changes, which ForgetChanges drops
    // only once the update went through.
    if (fail_update) throw shared::errors::Error("store unavailable");
    ++updates;
    auto it = rows_.find(user.ID());
    // An unknown id is passed over without an error; Update never inserts a row.
    if (it != rows_.end()) it->second = user;
    user.ForgetChanges();
  }
  // The count and the lock as the store keeps them, under one lock as the
  // store's single statement would.
  bool BeginLoginAttempt(const shared::Context&, std::uint64_t id, shared::Instant now, int lock_after,
                         std::chrono::nanoseconds lock_for) override {
    // The attempt is counted before the password is known to be right, and ClearLoginFailures
    // takes the count back. With lock_after 5, five calls in a row return true and the fifth sets
    // the lock; a sixth returns false while now is before LockedUntil. False also stands for an
    // unknown user.
    if (fail_update) throw shared::errors::Error("store unavailable");
    std::lock_guard lock(mu_);
    auto it = rows_.find(id);
    if (it == rows_.end()) return false;
    domain::user::UserAuthData auth = it->second.GetAuthData();
    // The lock is over at the very instant LockedUntil. The count is not reset by then, so after a
    // limit of 5 the next attempt makes it 6 and locks the account again, unless
    // ClearLoginFailures ran in between.
    if (auth.LockedUntil && now < *auth.LockedUntil) return false;
    ++auth.FailedLoginAttempts;
    if (auth.FailedLoginAttempts >= lock_after) auth.LockedUntil = now + lock_for;
    SetAuth(it->second, auth);
    return true;
  }
  void ClearLoginFailures(const shared::Context&, std::uint64_t id, shared::Instant) override {
    if (fail_update) throw shared::errors::Error("store unavailable");
    std::lock_guard lock(mu_);
    auto it = rows_.find(id);
    // Unlike Delete, an unknown user is no error here.
    if (it == rows_.end()) return;
    domain::user::UserAuthData auth = it->second.GetAuthData();
    auth.FailedLoginAttempts = 0;
    auth.LockedUntil.reset();
    SetAuth(it->second, auth);
  }
  void Delete(const shared::Context&, std::uint64_t id) override {
    if (rows_.erase(id) == 0) throw domain::user::UserNotFoundError();
  }
  void DeleteBySID(const shared::Context& ctx, std::string_view sid) override {
    // The lookup goes through GetBySID, so fail_get makes this delete fail too.
    auto u = GetBySID(ctx, sid);
    if (!u) throw domain::user::UserNotFoundError();
    rows_.erase(u->ID());
  }
  // The filters are combined with "and", and an empty one is skipped. Role and status must match
  // exactly, while the address matches on any part of it, with case respected.
  domain::user::ListResult List(const shared::Context&, const domain::user::ListFilter& f) override {
    if (fail_list) throw shared::errors::Error("store unavailable");
    // Pointers into rows_ avoid copying users that end up on another page; they stay valid because
    // nothing changes the map before the return.
    std::vector<const domain::user::User*> hits;
    for (const auto& [id, u] : rows_) {
      if (!f.Role.empty() && u.Role().String() != f.Role) continue;
      if (!f.Status.empty() && u.Status().String() != f.Status) continue;
      if (!f.Email.empty() && u.Email().String().find(f.Email) == std::string::npos) continue;
      hits.push_back(&u);
    }
    // Ascending id is the one order that is honoured. Any other request gets descending ids, which
    // is newest first because ids only grow.
    const bool ascending_id =
        shared::utils::ToLowerASCII(f.OrderBy) == "id" && shared::utils::ToLowerASCII(f.Order) == "asc";
    if (!ascending_id) std::reverse(hits.begin(), hits.end());  // newest first
    domain::user::ListResult result;
    // Counted before the page is cut, so it covers the matches on other pages too.
    result.Total = static_cast<std::int64_t>(hits.size());
    // Pages count from 1, and a page of 0 or less is read as the first. With 25 matches, page 3
    // and size 10, from is 20 and the loop returns indexes 20 to 24: five users with a Total of
    // 25. A page past the end has no users but the same Total.
    const std::size_t from = static_cast<std::size_t>(std::max(0, f.Page - 1)) * static_cast<std::size_t>(f.PageSize);
    for (std::size_t i = from; i < hits.size() && i < from + static_cast<std::size_t>(f.PageSize); ++i) {
      result.Users.push_back(std::make_shared<domain::user::User>(*hits[i]));
    }
    return result;
  }
  bool Exists(const shared::Context& ctx, std::uint64_t id) override { return GetByID(ctx, id) != nullptr; }
  bool ExistsByEmail(const shared::Context& ctx, std::string_view email) override {
    return GetByEmail(ctx, email) != nullptr;
  }

  // A stored copy, for looking at what the use case wrote.
  domain::user::UserPtr Stored(std::uint64_t id) {
    // Ignores the fail flags, so a test can look at the row while the store is set to fail. The
    // result is a copy; changing it does not change the row.
    auto it = rows_.find(id);
    return it == rows_.end() ? nullptr : std::make_shared<domain::user::User>(it->second);
  }
  std::size_t Size() const { return rows_.size(); }

 private:
  // Returns a copy of the first match in ascending id order, or null. The copy is what keeps a use
  // case's changes out of the store until Update.
  template <typename Pred>
  domain::user::UserPtr Find(Pred pred) {
    for (const auto& [id, u] : rows_)
      if (pred(u)) return std::make_shared<domain::user::User>(u);
    return nullptr;
  }

  // Rebuilds the user with new auth data and passes the other fields through as they are,
  // UpdatedAt and Version included, so counting a login attempt does not look like an edit of the
  // user.
  static void SetAuth(domain::user::User& u, const domain::user::UserAuthData& auth) {
    u = *domain::user::ReconstructUserWithAuth(u.ID(), u.SID(), u.Email(), u.Name(), u.Role(), u.Status(),
                                               u.CreatedAt(), u.UpdatedAt(), u.Version(), auth);
  }

  // Makes reading, changing and writing back the login count one step, so two logins at the same
  // moment cannot both count from the same old value.
  std::mutex mu_;
  // Starts at 1, so no stored user has the id 0.
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, domain::user::User> rows_;
};

// Sessions keyed by their own id, which the caller has to set before Create. Single lookups throw
// a not-found error instead of returning an empty session.
class FakeSessionRepository : public domain::user::SessionRepository {
 public:
  // Kept apart from fail so that a test can break the creation of a session while lookups go on
  // working.
  bool fail_create = false;
  // Makes every other operation throw "store unavailable".
  bool fail = false;

  void Create(const shared::Context&, const domain::user::Session& s) override {
    if (fail_create) throw shared::errors::Error("store unavailable");
    // Assignment, so a second session with the same id replaces the first.
    rows_[s.ID] = s;
  }
  domain::user::Session GetByID(const shared::Context&, std::string_view id) override {
    FailIfDown();
    auto it = rows_.find(std::string(id));
    if (it == rows_.end()) throw shared::errors::NewNotFoundError("session not found");
    return it->second;
  }
  // A user without sessions gives an empty list, not an error.
  std::vector<domain::user::Session> GetByUserID(const shared::Context&, std::uint64_t user_id) override {
    std::vector<domain::user::Session> out;
    for (const auto& [id, s] : rows_)
      if (s.UserID == user_id) out.push_back(s);
    return out;
  }
  // Expiry plays no part here, unlike in GetByRefreshTokenHash: an expired session is still
  // returned and judging it is left to the caller.
  domain::user::Session GetByTokenHash(const shared::Context&, std::string_view hash) override {
    FailIfDown();
    for (const auto& [id, s] : rows_)
      if (s.TokenHash == hash) return s;
    throw shared::errors::NewNotFoundError("session not found");
  }
  // Like the store, only sessions whose expiry is ahead are found.
  domain::user::Session GetByRefreshTokenHash(const shared::Context&, std::string_view hash) override {
    FailIfDown();
    for (const auto& [id, s] : rows_)
      if (s.RefreshTokenHash == hash && s.ExpiresAt > shared::biztime::NowUTC()) return s;
    throw shared::errors::NewNotFoundError("session not found");
  }
  void Update(const shared::Context&, const domain::user::Session& s) override {
    FailIfDown();
    // Writes the whole session, and stores it as new if the id is not there.
    rows_[s.ID] = s;
  }
  void Delete(const shared::Context&, std::string_view id) override {
    FailIfDown();
    if (rows_.erase(std::string(id)) == 0) throw shared::errors::NewNotFoundError("session not found");
  }
  // Ends a user's sessions in one go; having none is not an error.
  void DeleteByUserID(const shared::Context&, std::uint64_t user_id) override {
    std::erase_if(rows_, [&](const auto& kv) { return kv.second.UserID == user_id; });
  }
  // Removes nothing, so expired sessions stay visible in Rows().
  void DeleteExpired(const shared::Context&) override {}

  // The live map, not a copy: a test can change a stored session in place, for instance move its
  // ExpiresAt into the past.
  std::map<std::string, domain::user::Session>& Rows() { return rows_; }

 private:
  // Called before the map is touched, so an operation that fails this way has changed nothing.
  void FailIfDown() const {
    if (fail) throw shared::errors::Error("store unavailable");
  }

  std::map<std::string, domain::user::Session> rows_;
};

// Linked sign-in accounts, numbered from 1. A missing account is an exception in GetByID and
// RecordLogin, but an empty optional in GetByProviderAndUserID, where not being linked yet is an
// ordinary answer.
class FakeOAuthAccountRepository : public domain::user::OAuthAccountRepository {
 public:
  // Breaks both Update and RecordLogin.
  bool fail_update = false;

  void Create(const shared::Context&, domain::user::OAuthAccount& a) override {
    // The new id is written into the caller's object before the copy is stored.
    a.ID = next_id_++;
    rows_[a.ID] = a;
  }
  domain::user::OAuthAccount GetByID(const shared::Context&, std::uint64_t id) override {
    auto it = rows_.find(id);
    if (it == rows_.end()) throw shared::errors::Error("oauth account not found");
    return it->second;
  }
  std::optional<domain::user::OAuthAccount> GetByProviderAndUserID(const shared::Context&, std::string_view provider,
                                                                   std::string_view provider_user_id) override {
    for (const auto& [id, a] : rows_)
      if (a.Provider == provider && a.ProviderUserID == provider_user_id) return a;
    return std::nullopt;
  }
  std::vector<domain::user::OAuthAccount> GetByUserID(const shared::Context&, std::uint64_t user_id) override {
    std::vector<domain::user::OAuthAccount> out;
    for (const auto& [id, a] : rows_)
      if (a.UserID == user_id) out.push_back(a);
    return out;
  }
  void Update(const shared::Context&, const domain::user::OAuthAccount& a) override {
    if (fail_update) throw shared::errors::Error("store unavailable");
    rows_[a.ID] = a;
  }
  // Changes only the login count and the two times of the stored row, both set to the instant
  // given, so other fields cannot be overwritten by a caller's older copy.
  void RecordLogin(const shared::Context&, std::uint64_t id, shared::Instant at) override {
    if (fail_update) throw shared::errors::Error("store unavailable");
    auto it = rows_.find(id);
    if (it == rows_.end()) throw shared::errors::NewNotFoundError("oauth account not found");
    ++it->second.LoginCount;
    it->second.LastLoginAt = at;
    it->second.UpdatedAt = at;
  }
  // An unknown id is passed over without an error.
  void Delete(const shared::Context&, std::uint64_t id) override { rows_.erase(id); }

  std::size_t Size() const { return rows_.size(); }

 private:
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, domain::user::OAuthAccount> rows_;
};

// The process-shared waits, in memory, judged by the instants given.
class FakeResetWaits : public application::user::ResetWaits {
 public:
  bool fail = false;

  bool Claim(const shared::Context&, const std::string& key, shared::Instant now,
             std::chrono::milliseconds hold) override {
    // Thrown before the lock and the map, so a failed claim holds nothing.
    if (fail) throw shared::errors::Error("failed to execute redis command: connection refused");
    std::lock_guard lock(mu_);
    auto it = held_.find(key);
    // A wait ends at its exact instant. A key claimed at 0 ms for 60000 ms is refused at 59999 and
    // granted again at 60000. A refusal leaves the old end in place, so repeated tries do not
    // lengthen the wait.
    if (it != held_.end() && it->second > now) return false;
    held_[key] = now + hold;
    return true;
  }
  // Works even while fail is set, and a key that is not held is no error.
  void Release(const shared::Context&, const std::string& key) override {
    std::lock_guard lock(mu_);
    held_.erase(key);
  }
  // Keys in sorted order. A wait that has run out is still listed, since only Release removes a
  // key.
  std::vector<std::string> Held() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [k, v] : held_) out.push_back(k);
    return out;
  }

 private:
  std::mutex mu_;
  std::map<std::string, shared::Instant> held_;
};

// "hash:" + password; a mismatch throws.
class FakeHasher : public domain::user::PasswordHasher {
 public:
  // The same password always gives the same text ("pw" becomes "hash:pw"), so a test can state the
  // stored hash outright.
  std::string Hash(std::string_view password) const override { return "hash:" + std::string(password); }
  void Verify(std::string_view password, std::string_view hash) const override {
    if (hash != Hash(password)) throw shared::errors::Error("password verification failed");
  }
};

// Tokens that spell out what they carry: "access|<sid>|<session>|<role>" and
// "refresh|<sid>|<session>|<role>".
class FakeJWT : public application::user::JWTService {
 public:
  // A test may change it; Generate and AccessTokenExpiresIn both report the current value.
  std::int64_t expires_in = 900;

  // Nothing random or time-based goes in, so equal arguments give equal tokens.
  application::user::TokenPair Generate(std::string_view sid, std::string_view session,
                                        const shared::authorization::UserRole& role) override {
    const std::string tail = std::string(sid) + "|" + std::string(session) + "|" + role.String();
    return {"access|" + tail, "refresh|" + tail, expires_in};
  }
  std::string Refresh(std::string_view refresh_token, const shared::authorization::UserRole& role) override {
    const std::string token(refresh_token);
    // rfind with position 0 can match only at the start, which makes this a prefix test: an access
    // token is refused.
    if (token.rfind("refresh|", 0) != 0) throw shared::errors::Error("token is not a refresh token");
    const std::string rest = token.substr(8);
    // Cuts the old role off at the last bar; the new role comes from the argument.
    // "refresh|u1|s1|user" is cut to "u1|s1|user" and then "u1|s1", and with the role "admin" the
    // result is "access|u1|s1|admin".
    const std::string sid_session = rest.substr(0, rest.rfind('|'));
    return "access|" + sid_session + "|" + role.String();
  }
  std::int64_t AccessTokenExpiresIn() const override { return expires_in; }
};

// The new-user notices it was given (they arrive on tasks of their own).
class RecordingNewUserNotifier : public application::user::AdminNewUserNotifier {
 public:
  void NotifyNewUser(const shared::Context&, const application::user::AdminNewUserCommand& cmd) override {
    std::lock_guard lock(mu_);
    notices_.push_back(cmd);
  }
  // Returns a copy made under the lock, so the caller can read it while further notices arrive.
  std::vector<application::user::AdminNewUserCommand> Notices() {
    std::lock_guard lock(mu_);
    return notices_;
  }
  // The notices once there are n of them (what there is after 10 s).
  std::vector<application::user::AdminNewUserCommand> WaitFor(std::size_t n) {
    // Notices takes the mutex on each poll, so WaitFor must not hold it. The list is read again
    // afterwards and may hold more than n notices, or fewer when the time ran out.
    Eventually([&] { return Notices().size() >= n; });
    return Notices();
  }

 private:
  std::mutex mu_;
  std::vector<application::user::AdminNewUserCommand> notices_;
};

}  // namespace tavok::testing
