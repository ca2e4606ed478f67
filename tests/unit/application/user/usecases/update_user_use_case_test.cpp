/*
 * Changes accounts by two routes and compares their rules: the administrator's update, addressed
 * by SID, and the user's own profile update, addressed by numeric ID. Both work on one fake
 * repository that holds two accounts, the second of which is there to own an address the first may
 * not take. Outcomes are compared as text, "ok" or a status code followed by the message, and the
 * stored row is read back to see what was really written.
 */
#include "internal/application/user/usecases/update_user_use_case.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <memory>
#include <optional>
#include <string>

#include "internal/application/user/usecases/update_profile_use_case.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/user_fakes.hpp"

namespace tavok::application::user {
namespace {

namespace vo = domain::user::valueobjects;
using Opt = std::optional<std::string>;

class UpdateUserTest : public ::testing::Test {
 protected:
  UpdateUserTest() {
    target_ = Add("target@example.com", "Tar Get");
    other_ = Add("other@example.com", "Oth Er");
  }

  domain::user::UserPtr Add(const std::string& email, const std::string& name) {
    auto u = domain::user::NewUser(vo::NewEmail(email), vo::NewName(name), [] { return shared::id::NewUserID(); });
    users_->Create(ctx_, *u);
    return u;
  }

  static std::string Outcome(const std::function<void()>& f) { return testing::Outcome(f); }

  // ValidateRequest returns its refusal while Execute throws, so the refusal is thrown here to
  // give both the same text form. The target is always target_, and last_ changes only on success.
  std::string Update(const UpdateUserRequest& req) {
    return Outcome([&] {
      if (auto refusal = update_.ValidateRequest(req)) throw *refusal;
      last_ = update_.Execute(ctx_, target_->SID(), req);
    });
  }

  shared::Context ctx_ = shared::Context::Background();
  std::shared_ptr<testing::FakeUserRepository> users_ = std::make_shared<testing::FakeUserRepository>();
  UpdateUserUseCase update_{users_, testing::QuietLogger()};
  UpdateProfileUseCase profile_{users_, testing::QuietLogger()};
  domain::user::UserPtr target_, other_;
  UserResponse last_;
};

TEST_F(UpdateUserTest, ValidationAndConflicts) {
  struct Case {
    const char* name;
    // The fields are e-mail, name, status and role, in that order. {} leaves a field alone, while
    // Opt("") sets it to an empty text, which is refused. With both e-mail and name empty, the
    // e-mail is reported.
    UpdateUserRequest req;
    std::string want;
  } cases[] = {
      {"nothing", {}, "400 at least one field must be provided for update"},
      {"empty email", {Opt(""), Opt(""), {}, {}}, "400 email cannot be empty"},
      {"empty name", {{}, Opt(""), {}, {}}, "400 name cannot be empty"},
      {"bad status", {{}, {}, Opt("frozen"), {}}, "400 invalid status: invalid status: frozen"},
      {"bad role", {{}, {}, {}, Opt("Admin")}, "400 invalid role: Admin"},
      {"pending", {{}, {}, Opt("pending"), {}}, "400 unsupported status transition to: pending"},
      {"taken e-mail, other case",
       {Opt("OTHER@example.com"), {}, {}, {}},
       "409 email already in use (OTHER@example.com)"},
      {"bad e-mail", {Opt("no-at-sign"), {}, {}, {}}, "400 invalid email: "},
      {"bad name", {{}, Opt("X"), {}, {}}, "400 invalid name: "},
  };
  for (const auto& c : cases) {
    const std::string got = Update(c.req);
    // want is only a prefix: the rows ending in ": " leave the detail of the value's own error
    // open.
    EXPECT_EQ(got.rfind(c.want, 0), 0u) << c.name << ": " << got;
  }
  // Checked once after the loop, so it covers all the cases. The accounts added by the fixture
  // went through Create and do not count here.
  EXPECT_EQ(users_->updates, 0) << "a refused update writes nothing";
}

// The steps share one account, so each starts from the status_after of the step before, and their
// order matters. The refused "suspended" leaves it inactive, from where "deleted" is still
// allowed.
TEST_F(UpdateUserTest, StatusMovesFollowTheAggregate) {
  struct Step {
    const char* target;
    std::string want;
    const char* status_after;
  } steps[] = {
      {"inactive", "ok", "inactive"},
      {"suspended", "400 cannot suspend user: cannot suspend user with status inactive", "inactive"},
      {"deleted", "ok", "deleted"},
      {"deleted", "ok", "deleted"},  // already there: succeeds, no change
      {"active", "400 cannot activate user: cannot activate user with status deleted", "deleted"},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(Update(UpdateUserRequest{{}, {}, Opt(s.target), {}}), s.want) << s.target;
    EXPECT_EQ(users_->Stored(target_->ID())->Status().String(), s.status_after) << s.target;
  }
  EXPECT_EQ(users_->Size(), 2u) << "status \"deleted\" keeps the row";
}

TEST_F(UpdateUserTest, RoleAlwaysBumpsTheVersionAndTheAnswerIsShort) {
  ASSERT_EQ(Update(UpdateUserRequest{{}, {}, {}, Opt("admin")}), "ok");
  // Taken after the first change, so the test depends only on the step of one and not on the
  // version a new account starts with.
  const int after_first = users_->Stored(target_->ID())->Version();
  ASSERT_EQ(Update(UpdateUserRequest{{}, {}, {}, Opt("admin")}), "ok");
  EXPECT_EQ(users_->Stored(target_->ID())->Version(), after_first + 1);
  EXPECT_EQ(last_.Role, "admin");
  // Role is filled in, so last_ is a real answer; the empty fields from here on are those this
  // route leaves out, while the profile route fills them.
  EXPECT_EQ(last_.DisplayName, "");
  EXPECT_EQ(last_.Initials, "");
  EXPECT_EQ(last_.Metadata.EmailDomain, "");
  EXPECT_FALSE(last_.Metadata.CanPerformActions);
}

TEST_F(UpdateUserTest, OwnAddressInAnotherCaseIsNoConflictForTheAdminButTakenForTheProfile) {
  EXPECT_EQ(Update(UpdateUserRequest{Opt("TARGET@example.com"), {}, {}, {}}), "ok");
  EXPECT_EQ(users_->Stored(target_->ID())->Email().String(), "target@example.com");

  const std::string got = Outcome([&] {
    // UpdateProfileRequest takes the name first and the e-mail second, the reverse of
    // UpdateUserRequest. The address typed here is the caller's own in capitals.
    profile_.Execute(ctx_, target_->ID(), UpdateProfileRequest{{}, Opt("TARGET@example.com")});
  });
  EXPECT_EQ(got, "400 email already in use");
}

TEST_F(UpdateUserTest, ProfileChangesNameAndEmailAndAnswersInFull) {
  EXPECT_EQ(profile_.ValidateRequest({})->Message(), "at least one field must be provided for update");

  UserResponse r;
  EXPECT_EQ(
      Outcome([&] {
        r = profile_.Execute(ctx_, target_->ID(), UpdateProfileRequest{Opt("ada lovelace"), Opt("ada@corp.example")});
      }),
      "ok");
  EXPECT_EQ(r.Email, "ada@corp.example");
  EXPECT_EQ(r.Name, "ada lovelace");
  // Derived for the answer only: "ada lovelace" is shown as "Ada Lovelace" with the initials "AL",
  // while Name stays as it was typed.
  EXPECT_EQ(r.DisplayName, "Ada Lovelace");
  EXPECT_EQ(r.Initials, "AL");
  EXPECT_EQ(r.Metadata.EmailDomain, "corp.example");
  EXPECT_TRUE(r.Metadata.CanPerformActions);

  // A name that differs only in letter case is accepted and changes nothing.
  EXPECT_EQ(Outcome([&] {
              r = profile_.Execute(ctx_, target_->ID(), UpdateProfileRequest{Opt("ADA LOVELACE"), {}});
            }),
            "ok");
  EXPECT_EQ(users_->Stored(target_->ID())->Name().String(), "ada lovelace");
  EXPECT_EQ(Outcome([&] {
              // No account has this ID. The request itself is valid, so the refusal comes from the
              // lookup.
              profile_.Execute(ctx_, 4242, UpdateProfileRequest{Opt("Who Ever"), {}});
            }),
            "404 user not found");
}

}  // namespace
}  // namespace tavok::application::user
