#include "internal/domain/user/user.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/crypto.hpp"
#include "internal/shared/utils/time_format.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/manual_clock.hpp"

namespace tavok::domain::user {
namespace {

using namespace std::chrono_literals;
using ::tavok::shared::authorization::UserRole;
using ::tavok::shared::utils::ParseRFC3339;
using valueobjects::NewEmail;
using valueobjects::NewName;
using valueobjects::NewPassword;
using valueobjects::NewStatus;

// Stores "h(<password>)"; refuses to hash when told to.
class FakeHasher : public PasswordHasher {
 public:
  bool fail_hash = false;

  std::string Hash(std::string_view password) const override {
    if (fail_hash) throw ::tavok::shared::errors::Error("hasher down");
    return "h(" + std::string(password) + ")";
  }
  void Verify(std::string_view password, std::string_view hash) const override {
    if (hash != "h(" + std::string(password) + ")") throw ::tavok::shared::errors::Error("mismatch");
  }
};

// Everything a failed operation must leave untouched.
struct Snapshot {
  std::string email, name, role, status;
  Instant updated_at;
  int version;
  UserAuthData auth;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

Snapshot Take(const User& u) {
  return {u.Email().String(), u.Name().String(), u.Role().String(), u.Status().String(),
          u.UpdatedAt(),      u.Version(),       u.GetAuthData()};
}

using ::tavok::testing::ErrorOf;

class UserTest : public ::testing::Test {
 protected:
  // Microseconds: what the store keeps, and so what the aggregate stamps.
  const Instant t0 = ParseRFC3339("2024-05-01T08:09:10.123456Z");
  testing::ManualClock clock{t0};
  FakeHasher hasher;

  UserPtr Reconstruct(const std::string& status, std::optional<UserAuthData> auth = std::nullopt) {
    return ReconstructUserWithAuth(42, "usr_AbCdEfGhIjKl", NewEmail("ada@example.com"), NewName("Ada Lovelace"),
                                   UserRole::User(), NewStatus(status), t0 - 48h, t0 - 24h, 3, auth);
  }

  UserPtr WithPassword(const std::string& password) {
    UserAuthData auth;
    auth.PasswordHash = "h(" + password + ")";
    return Reconstruct("active", auth);
  }
};

TEST_F(UserTest, NewUser) {
  int calls = 0;
  const UserPtr u = NewUser(NewEmail("Ada@Example.com"), NewName("Ada Lovelace"), [&] {
    ++calls;
    return std::string("usr_AbCdEfGhIjKl");
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(u->ID(), 0u);
  EXPECT_EQ(u->SID(), "usr_AbCdEfGhIjKl");
  EXPECT_EQ(u->Email().String(), "ada@example.com");
  EXPECT_EQ(u->Role().String(), "user");
  EXPECT_EQ(u->Status().String(), "active");
  EXPECT_EQ(u->Version(), 1);
  EXPECT_EQ(u->CreatedAt(), t0);
  EXPECT_EQ(u->UpdatedAt(), t0);
  EXPECT_EQ(u->GetAuthData(), UserAuthData{});
  EXPECT_FALSE(u->HasPassword());

  // A clock finer than the store: the stamp is cut to the microsecond, so a
  // later read of the row returns the same instant.
  clock.Set(ParseRFC3339("2024-05-01T08:09:10.123456789Z"));
  u->SetRole(UserRole::Admin());
  EXPECT_EQ(u->UpdatedAt(), t0);
  EXPECT_FALSE(u->IsEmailVerified());
  EXPECT_NO_THROW(u->Validate());
}

TEST_F(UserTest, NewUserRefusals) {
  const auto gen = [] { return std::string("usr_AbCdEfGhIjKl"); };
  EXPECT_EQ(ErrorOf([&] { NewUser(std::nullopt, NewName("Ada"), gen); }), "email is required");
  EXPECT_EQ(ErrorOf([&] { NewUser(NewEmail("a@b.co"), std::nullopt, gen); }), "name is required");
  EXPECT_EQ(ErrorOf([&] {
              NewUser(NewEmail("a@b.co"), NewName("Ada"),
                      []() -> std::string { throw ::tavok::shared::errors::Error("entropy exhausted"); });
            }),
            "failed to generate short ID: entropy exhausted");
}

TEST_F(UserTest, ReconstructChecksInOrder) {
  const auto email = NewEmail("a@b.co");
  const auto name = NewName("Ada");
  const auto build = [&](std::uint64_t id, std::string sid, std::optional<valueobjects::Email> e,
                         std::optional<valueobjects::Name> n) {
    return ErrorOf([&] { ReconstructUser(id, sid, e, n, UserRole::User(), NewStatus("active"), t0, t0, 1); });
  };
  EXPECT_EQ(build(0, "", std::nullopt, std::nullopt), "user ID cannot be zero");
  EXPECT_EQ(build(1, "", std::nullopt, std::nullopt), "user SID is required");
  EXPECT_EQ(build(1, "usr_x", std::nullopt, std::nullopt), "email is required");
  EXPECT_EQ(build(1, "usr_x", email, std::nullopt), "name is required");

  UserAuthData auth;
  auth.PasswordHash = "h(x)";
  auth.EmailVerified = true;
  auth.FailedLoginAttempts = 3;
  auth.LockedUntil = t0 + 1min;
  const UserPtr u = Reconstruct("suspended", auth);
  EXPECT_EQ(u->GetAuthData(), auth);
  EXPECT_EQ(u->Status().String(), "suspended");
  EXPECT_EQ(u->Version(), 3);
  EXPECT_EQ(u->UpdatedAt(), t0 - 24h);
}

TEST_F(UserTest, SetID) {
  const UserPtr u = NewUser(NewEmail("a@b.co"), NewName("Ada"), [] { return std::string("usr_x"); });
  EXPECT_EQ(ErrorOf([&] { u->SetID(0); }), "user ID cannot be zero");
  clock.Advance(1s);
  u->SetID(7);
  EXPECT_EQ(u->ID(), 7u);
  EXPECT_EQ(u->Version(), 1);
  EXPECT_EQ(u->UpdatedAt(), t0);
  EXPECT_EQ(ErrorOf([&] { u->SetID(8); }), "user ID is already set");
  EXPECT_EQ(u->ID(), 7u);
}

TEST_F(UserTest, SetRoleAlwaysRaisesTheVersion) {
  const UserPtr u = Reconstruct("active");
  u->SetRole(UserRole::User());
  EXPECT_EQ(u->Version(), 4);
  EXPECT_EQ(u->UpdatedAt(), t0);
  u->SetRole(UserRole::Admin());
  EXPECT_EQ(u->Version(), 5);
  EXPECT_TRUE(u->IsAdmin());
}

TEST_F(UserTest, UpdateEmailAndName) {
  const UserPtr u = Reconstruct("active");
  const Snapshot before = Take(*u);

  u->UpdateEmail(NewEmail("ADA@example.com"));  // same address once normalised
  u->UpdateName(NewName("ADA LOVELACE"));       // same name in other case
  EXPECT_EQ(Take(*u), before);
  EXPECT_EQ(u->Name().String(), "Ada Lovelace");

  EXPECT_EQ(ErrorOf([&] { u->UpdateEmail(std::nullopt); }), "email cannot be nil");
  EXPECT_EQ(ErrorOf([&] { u->UpdateName(std::nullopt); }), "name cannot be nil");
  EXPECT_EQ(Take(*u), before);

  u->UpdateEmail(NewEmail("ada@lovelace.org"));
  EXPECT_EQ(u->Email().String(), "ada@lovelace.org");
  EXPECT_EQ(u->Version(), 4);
  u->UpdateName(NewName("Augusta Ada King"));
  EXPECT_EQ(u->Name().String(), "Augusta Ada King");
  EXPECT_EQ(u->Version(), 5);
  EXPECT_EQ(u->UpdatedAt(), t0);
}

TEST_F(UserTest, StatusMachine) {
  enum Action { kActivate, kDeactivate, kSuspend, kDelete };
  const char* names[] = {"Activate", "Deactivate", "Suspend", "Delete"};
  struct Case {
    const char* from;
    Action action;
    const char* result;  // the new status, or the refusal
    bool changed;
  };
  const Case cases[] = {
      {"pending", kActivate, "active", true},
      {"pending", kDeactivate, "inactive", true},
      {"pending", kSuspend, "cannot suspend user with status pending", false},
      {"pending", kDelete, "deleted", true},
      {"active", kActivate, "active", false},
      {"active", kDeactivate, "inactive", true},
      {"active", kSuspend, "suspended", true},
      {"active", kDelete, "deleted", true},
      {"inactive", kActivate, "active", true},
      {"inactive", kDeactivate, "inactive", false},
      {"inactive", kSuspend, "cannot suspend user with status inactive", false},
      {"inactive", kDelete, "deleted", true},
      {"suspended", kActivate, "active", true},
      {"suspended", kDeactivate, "inactive", true},
      {"suspended", kSuspend, "suspended", false},
      {"suspended", kDelete, "deleted", true},
      {"deleted", kActivate, "cannot activate user with status deleted", false},
      {"deleted", kDeactivate, "cannot deactivate user with status deleted", false},
      {"deleted", kSuspend, "cannot suspend user with status deleted", false},
      {"deleted", kDelete, "deleted", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " " + names[c.action]);
    const UserPtr u = Reconstruct(c.from);
    const Snapshot before = Take(*u);
    const std::string error = ErrorOf([&] {
      switch (c.action) {
        case kActivate:
          u->Activate();
          break;
        case kDeactivate:
          u->Deactivate("left the company");
          break;
        case kSuspend:
          u->Suspend("abuse report");
          break;
        case kDelete:
          u->Delete();
          break;
      }
    });
    if (error.empty()) {
      EXPECT_EQ(u->Status().String(), c.result);
    } else {
      EXPECT_EQ(error, c.result);
    }
    if (c.changed) {
      EXPECT_EQ(u->Version(), before.version + 1);
      EXPECT_EQ(u->UpdatedAt(), t0);
    } else {
      EXPECT_EQ(Take(*u), before);
    }
  }
}

TEST_F(UserTest, SuspendNeedsAReasonOnlyForARealChange) {
  const UserPtr active = Reconstruct("active");
  const Snapshot before = Take(*active);
  EXPECT_EQ(ErrorOf([&] { active->Suspend(""); }), "suspension reason is required");
  EXPECT_EQ(Take(*active), before);

  const UserPtr suspended = Reconstruct("suspended");
  const Snapshot unchanged = Take(*suspended);
  EXPECT_EQ(ErrorOf([&] { suspended->Suspend(""); }), "");
  EXPECT_EQ(Take(*suspended), unchanged);

  // The transition is checked before the reason.
  EXPECT_EQ(ErrorOf([&] { Reconstruct("pending")->Suspend(""); }), "cannot suspend user with status pending");
}

TEST_F(UserTest, LockOut) {
  const UserPtr u = WithPassword("secret123");
  for (int i = 1; i <= 4; ++i) {
    clock.Advance(1min);
    u->RecordFailedLogin();
  }
  EXPECT_EQ(u->GetAuthData().FailedLoginAttempts, 4);
  EXPECT_FALSE(u->GetAuthData().LockedUntil.has_value());
  EXPECT_FALSE(u->IsLocked());

  clock.Advance(1min);
  const Instant fifth = clock.Now();
  u->RecordFailedLogin();
  EXPECT_EQ(u->GetAuthData().LockedUntil, fifth + 30min);
  EXPECT_EQ(u->UpdatedAt(), fifth);
  EXPECT_EQ(u->Version(), 3);  // failures are not versioned changes
  EXPECT_TRUE(u->IsLocked());

  clock.Set(fifth + 30min - 1ns);
  EXPECT_TRUE(u->IsLocked());
  clock.Set(fifth + 30min);
  EXPECT_FALSE(u->IsLocked());

  // The count survives the lock's end: the next failure locks again at once.
  clock.Advance(5min);
  const Instant sixth = clock.Now();
  u->RecordFailedLogin();
  EXPECT_EQ(u->GetAuthData().FailedLoginAttempts, 6);
  EXPECT_EQ(u->GetAuthData().LockedUntil, sixth + 30min);
  EXPECT_TRUE(u->IsLocked());

  // A correct password clears count and lock even while locked (the caller
  // decides whether to ask).
  clock.Advance(1min);
  u->VerifyPassword("secret123", hasher);
  EXPECT_EQ(u->GetAuthData().FailedLoginAttempts, 0);
  EXPECT_FALSE(u->GetAuthData().LockedUntil.has_value());
  EXPECT_FALSE(u->IsLocked());
  EXPECT_EQ(u->UpdatedAt(), clock.Now());
  EXPECT_EQ(u->Version(), 3);
}

TEST_F(UserTest, VerifyPassword) {
  EXPECT_EQ(ErrorOf([&] { Reconstruct("active")->VerifyPassword("x", hasher); }), "user has no password set");
  UserAuthData empty_hash;
  empty_hash.PasswordHash = "";
  EXPECT_EQ(ErrorOf([&] { Reconstruct("active", empty_hash)->VerifyPassword("", hasher); }),
            "user has no password set");

  const UserPtr u = WithPassword("secret123");
  u->RecordFailedLogin();
  const Snapshot before = Take(*u);
  clock.Advance(1s);
  EXPECT_EQ(ErrorOf([&] { u->VerifyPassword("wrong", hasher); }), "invalid password");
  EXPECT_EQ(Take(*u), before);

  // Nothing to clear: nothing changes, not even the timestamp.
  const UserPtr clean = WithPassword("secret123");
  const Snapshot clean_before = Take(*clean);
  clean->VerifyPassword("secret123", hasher);
  EXPECT_EQ(Take(*clean), clean_before);
}

TEST_F(UserTest, SetPassword) {
  const UserPtr u = Reconstruct("active");
  const Snapshot before = Take(*u);
  EXPECT_EQ(ErrorOf([&] { u->SetPassword(std::nullopt, hasher); }), "password cannot be nil");
  hasher.fail_hash = true;
  EXPECT_EQ(ErrorOf([&] { u->SetPassword(NewPassword("secret123"), hasher); }), "failed to hash password: hasher down");
  EXPECT_EQ(Take(*u), before);

  hasher.fail_hash = false;
  u->SetPassword(NewPassword("secret123"), hasher);
  EXPECT_EQ(u->GetAuthData().PasswordHash, "h(secret123)");
  EXPECT_EQ(u->GetAuthData().LastPasswordChangeAt, t0);
  EXPECT_EQ(u->Version(), 4);
  EXPECT_TRUE(u->HasPassword());
}

TEST_F(UserTest, ChangePassword) {
  EXPECT_EQ(ErrorOf([&] {
              Reconstruct("active")->ChangePassword(NewPassword("secret123"), NewPassword("better456"), hasher);
            }),
            "user has no password set");

  const UserPtr u = WithPassword("secret123");
  for (int i = 0; i < 5; ++i) u->RecordFailedLogin();
  const Snapshot before = Take(*u);
  EXPECT_EQ(ErrorOf([&] { u->ChangePassword(NewPassword("wrong1234"), NewPassword("better456"), hasher); }),
            "old password is incorrect");
  hasher.fail_hash = true;
  EXPECT_EQ(ErrorOf([&] { u->ChangePassword(NewPassword("secret123"), NewPassword("better456"), hasher); }),
            "failed to hash new password: hasher down");
  EXPECT_EQ(Take(*u), before);

  hasher.fail_hash = false;
  clock.Advance(1h);
  u->ChangePassword(NewPassword("secret123"), NewPassword("better456"), hasher);
  const UserAuthData auth = u->GetAuthData();
  EXPECT_EQ(auth.PasswordHash, "h(better456)");
  EXPECT_EQ(auth.LastPasswordChangeAt, clock.Now());
  EXPECT_EQ(u->Version(), before.version + 1);
  // Count and lock stay: only a login or a reset clears them.
  EXPECT_EQ(auth.FailedLoginAttempts, 5);
  EXPECT_EQ(auth.LockedUntil, before.auth.LockedUntil);
}

TEST_F(UserTest, EmailVerification) {
  const UserPtr u = Reconstruct("active");
  const valueobjects::Token token = u->GenerateEmailVerificationToken();
  EXPECT_EQ(token.Value().size(), 64u);
  EXPECT_EQ(u->GetAuthData().EmailVerificationToken, ::tavok::shared::utils::SHA256Hex(token.Value()));
  EXPECT_EQ(u->GetAuthData().EmailVerificationExpiresAt, t0 + 24h);
  EXPECT_EQ(u->Version(), 3);
  EXPECT_EQ(u->UpdatedAt(), t0);

  // Valid up to and including the expiry instant.
  clock.Set(t0 + 24h);
  u->VerifyEmail(token.Value());
  EXPECT_TRUE(u->IsEmailVerified());
  EXPECT_FALSE(u->GetAuthData().EmailVerificationToken.has_value());
  EXPECT_FALSE(u->GetAuthData().EmailVerificationExpiresAt.has_value());
  EXPECT_EQ(u->Version(), 4);
  EXPECT_EQ(ErrorOf([&] { u->VerifyEmail(token.Value()); }), "email is already verified");
}

TEST_F(UserTest, EmailVerificationRefusals) {
  const std::string issued = std::string(64, 'a');
  const std::string issued_hash = ::tavok::shared::utils::SHA256Hex(issued);
  struct Case {
    const char* what;
    std::optional<std::string> hash;
    std::optional<Instant> expires;
    std::string token;
    const char* error;
  };
  const Case cases[] = {
      {"no token", std::nullopt, t0 + 1h, issued, "no verification token found"},
      {"empty hash", std::string(), t0 + 1h, issued, "no verification token found"},
      {"no expiry", issued_hash, std::nullopt, issued, "verification token has expired"},
      {"expired", issued_hash, t0 - 1ns, issued, "verification token has expired"},
      {"short", issued_hash, t0 + 1h, "abc", "invalid token: token must be at least 32 characters long"},
      {"not hex", issued_hash, t0 + 1h, std::string(64, 'z'),
       "invalid token: token must be a valid hexadecimal string"},
      {"capitals", issued_hash, t0 + 1h, std::string(64, 'A'), "invalid verification token"},
      {"other token", issued_hash, t0 + 1h, std::string(64, 'b'), "invalid verification token"},
  };
  for (const Case& c : cases) {
    UserAuthData auth;
    auth.EmailVerificationToken = c.hash;
    auth.EmailVerificationExpiresAt = c.expires;
    const UserPtr u = Reconstruct("active", auth);
    const Snapshot before = Take(*u);
    EXPECT_EQ(ErrorOf([&] { u->VerifyEmail(c.token); }), c.error) << c.what;
    EXPECT_EQ(Take(*u), before) << c.what;
  }
}

TEST_F(UserTest, PasswordReset) {
  const UserPtr u = WithPassword("secret123");
  for (int i = 0; i < 5; ++i) u->RecordFailedLogin();
  const valueobjects::Token token = u->GeneratePasswordResetToken();
  EXPECT_EQ(u->GetAuthData().PasswordResetToken, token.Hash());
  EXPECT_EQ(u->GetAuthData().PasswordResetExpiresAt, t0 + 30min);
  EXPECT_EQ(u->Version(), 3);

  // Failures leave token, count and lock in place.
  const Snapshot before = Take(*u);
  EXPECT_EQ(ErrorOf([&] { u->ResetPassword(std::string(64, 'f'), NewPassword("better456"), hasher); }),
            "invalid reset token");
  EXPECT_EQ(ErrorOf([&] { u->ResetPassword(token.Value(), std::nullopt, hasher); }),
            "failed to set new password: password cannot be nil");
  hasher.fail_hash = true;
  EXPECT_EQ(ErrorOf([&] { u->ResetPassword(token.Value(), NewPassword("better456"), hasher); }),
            "failed to set new password: failed to hash password: hasher down");
  hasher.fail_hash = false;
  clock.Set(t0 + 30min + 1ns);
  EXPECT_EQ(ErrorOf([&] { u->ResetPassword(token.Value(), NewPassword("better456"), hasher); }),
            "password reset token has expired");
  EXPECT_EQ(Take(*u), before);

  clock.Set(t0 + 10min);
  u->ResetPassword(token.Value(), NewPassword("better456"), hasher);
  const UserAuthData auth = u->GetAuthData();
  EXPECT_EQ(auth.PasswordHash, "h(better456)");
  EXPECT_FALSE(auth.PasswordResetToken.has_value());
  EXPECT_FALSE(auth.PasswordResetExpiresAt.has_value());
  EXPECT_EQ(auth.FailedLoginAttempts, 0);
  EXPECT_FALSE(auth.LockedUntil.has_value());
  EXPECT_EQ(u->Version(), 4);

  EXPECT_EQ(ErrorOf([&] { u->ResetPassword(token.Value(), NewPassword("again7890"), hasher); }),
            "no password reset token found");
}

TEST_F(UserTest, AdminResetPasswordNeedsNoToken) {
  const UserPtr u = WithPassword("secret123");
  for (int i = 0; i < 6; ++i) u->RecordFailedLogin();
  (void)u->GeneratePasswordResetToken();
  u->AdminResetPassword(NewPassword("better456"), hasher);
  const UserAuthData auth = u->GetAuthData();
  EXPECT_EQ(auth.PasswordHash, "h(better456)");
  EXPECT_FALSE(auth.PasswordResetToken.has_value());
  EXPECT_EQ(auth.FailedLoginAttempts, 0);
  EXPECT_FALSE(auth.LockedUntil.has_value());
}

TEST_F(UserTest, DisplayInfo) {
  const UserPtr u = ReconstructUser(42, "usr_AbCdEfGhIjKl", NewEmail("ada@example.com"), NewName("ada KING lovelace"),
                                    UserRole::Admin(), NewStatus("active"), t0, t0, 1);
  const UserDisplayInfo info = u->GetDisplayInfo();
  EXPECT_EQ(info.DisplayName, "Ada King Lovelace");
  EXPECT_EQ(info.Initials, "AKL");
  EXPECT_EQ(nlohmann::ordered_json(info).dump(),
            R"({"id":"usr_AbCdEfGhIjKl","email":"ada@example.com","display_name":"Ada King Lovelace",)"
            R"("initials":"AKL","role":"admin","status":"active","created_at":"2024-05-01T08:09:10Z"})");
}

}  // namespace
}  // namespace tavok::domain::user
