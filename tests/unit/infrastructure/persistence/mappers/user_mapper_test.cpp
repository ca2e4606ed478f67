/*
 * Maps users between their stored row and the domain aggregate with UserMapperImpl, entirely in
 * memory. The row tests start from the valid row that UserRow builds, change one or two of its
 * fields, and check what ToEntity gives or the exact text of what it throws. The first test also
 * sends the row back through ToModel and compares fields. The last test goes the other way and
 * starts from a new domain user, to see what a deletion leaves in its row.
 */
#include "internal/infrastructure/persistence/mappers/user_mapper.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/shared/id/id.hpp"
#include "internal/shared/utils/time_format.hpp"
#include "tests/support/errors.hpp"

namespace tavok::infrastructure::persistence::mappers {
namespace {

using models::UserModel;
namespace vo = domain::user::valueobjects;

// Must stay acceptable to ToEntity as it stands, since the tests below spoil copies of it and
// blame the result on the spoiled field. The fractions of a second in the two times let a round
// trip show that nothing below the second is lost.
UserModel UserRow() {
  UserModel m;
  m.ID = 7;
  m.SID = "usr_AbCdEfGhIjKl";
  m.Email = "row@example.com";
  m.Name = "Row Person";
  m.Role = "admin";
  m.Status = "suspended";
  m.Version = 4;
  m.CreatedAt = shared::utils::ParseRFC3339("2026-01-01T00:00:00.5Z");
  m.UpdatedAt = shared::utils::ParseRFC3339("2026-01-02T00:00:00.25Z");
  m.PasswordHash = "$2b$04$hash";
  m.EmailVerified = true;
  m.FailedLoginAttempts = 2;
  m.LockedUntil = m.UpdatedAt;
  m.AvatarURL = "https://example.com/a.png";
  m.Locale = "de";
  return m;
}

// The fallback text matches no expected error, so a call that throws nothing fails the comparison
// and says why.
std::string ThrownText(const std::function<void()>& f) { return testing::ErrorText(f, "<nothing thrown>"); }

TEST(UserMapperTest, RowToUserAndBack) {
  const UserMapperImpl mapper;
  const UserModel row = UserRow();
  auto user = mapper.ToEntity(row);
  ASSERT_TRUE(user);
  EXPECT_EQ(user->Role().String(), "admin");
  EXPECT_EQ(user->Status().String(), "suspended");
  EXPECT_EQ(user->GetAuthData().FailedLoginAttempts, 2);

  UserModel back = mapper.ToModel(*user);
  EXPECT_EQ(back.ID, row.ID);
  EXPECT_EQ(back.SID, row.SID);
  EXPECT_EQ(back.Version, row.Version);
  EXPECT_EQ(back.CreatedAt, row.CreatedAt);
  EXPECT_EQ(back.UpdatedAt, row.UpdatedAt);
  EXPECT_EQ(back.PasswordHash, row.PasswordHash);
  EXPECT_EQ(back.LockedUntil, row.LockedUntil);
  EXPECT_FALSE(back.DeletedAt);
  EXPECT_FALSE(back.AvatarURL) << "the avatar is not carried through the aggregate";

  // Absent input gives an empty result in both directions instead of an exception.
  EXPECT_FALSE(mapper.ToEntity(std::optional<UserModel>{}));
  EXPECT_FALSE(mapper.ToModel(domain::user::UserPtr{}));
}

TEST(UserMapperTest, StoredRolesAndStatusesAreRead) {
  const UserMapperImpl mapper;
  struct Case {
    const char* role;
    const char* status;
    const char* want_role;
    const char* want_status;
  };
  // An unknown, empty or differently cased role falls back to "user", so "Admin" does not become
  // an admin. An empty status reads as "pending". A status that is unknown has no fallback and
  // throws, as the next test shows.
  const Case cases[] = {
      {"admin", "active", "admin", "active"},        {"user", "", "user", "pending"},
      {"superuser", "inactive", "user", "inactive"}, {"Admin", "deleted", "user", "deleted"},
      {"", "suspended", "user", "suspended"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.role) + "/" + c.status);
    UserModel row = UserRow();
    row.Role = c.role;
    row.Status = c.status;
    auto user = mapper.ToEntity(row);
    EXPECT_EQ(user->Role().String(), c.want_role);
    EXPECT_EQ(user->Status().String(), c.want_status);
  }
}

TEST(UserMapperTest, RowsThatBreakTheRulesNameTheFailedStep) {
  const UserMapperImpl mapper;
  struct Case {
    const char* name;
    std::function<void(UserModel&)> spoil;
    const char* error;
  };
  // Each spoil breaks one field. The prefix of the expected text names the step that failed:
  // building a value object, or putting the entity together for the two identifiers.
  const Case cases[] = {
      {"empty e-mail", [](UserModel& m) { m.Email = ""; },
       "failed to create email value object: email cannot be empty"},
      {"name too short", [](UserModel& m) { m.Name = "R"; },
       "failed to create name value object: name must be at least 2 characters long"},
      {"unknown status", [](UserModel& m) { m.Status = "zombie"; },
       "failed to create status value object: invalid status: zombie"},
      {"id 0", [](UserModel& m) { m.ID = 0; }, "failed to reconstruct user entity: user ID cannot be zero"},
      {"no public id", [](UserModel& m) { m.SID = ""; }, "failed to reconstruct user entity: user SID is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UserModel row = UserRow();
    c.spoil(row);
    EXPECT_EQ(ThrownText([&] { mapper.ToEntity(row); }), c.error);
  }

  UserModel bad = UserRow();
  bad.ID = 9;
  bad.Status = "zombie";
  // One bad row fails the whole batch, although the row before it is good. ID 9 differs from the 7
  // in UserRow, so the text proves which row was named.
  EXPECT_EQ(ThrownText([&] {
              mapper.ToEntities({UserRow(), bad});
            }),
            "failed to map model ID 9: failed to create status value object: invalid status: zombie");
}

TEST(UserMapperTest, ADeletedUserCarriesItsUpdateTimeAsTheSoftDeleteMarker) {
  const UserMapperImpl mapper;
  auto user = domain::user::NewUser(vo::NewEmail("x@example.com"), vo::NewName("Ex Ample"),
                                    [] { return shared::id::NewUserID(); });
  // Checked before Delete as well, so that the marker found below can come from the deletion
  // alone.
  EXPECT_FALSE(mapper.ToModel(*user).DeletedAt);
  user->Delete();
  const UserModel m = mapper.ToModel(*user);
  ASSERT_TRUE(m.DeletedAt);
  EXPECT_EQ(*m.DeletedAt, user->UpdatedAt());

  // The result can be shorter than the input and positions shift: the user at input index 1 comes
  // out at index 0.
  const auto models = mapper.ToModels({nullptr, user, nullptr});
  ASSERT_EQ(models.size(), 1u) << "absent users are skipped";
  EXPECT_EQ(models[0].SID, user->SID());
}

}  // namespace
}  // namespace tavok::infrastructure::persistence::mappers
