/*
 * Checks how the first administrator is chosen and how failed saves are reported. Accounts are put
 * straight into a fake repository, then handed to the helper, which decides under a lock and
 * saves. An account must be stored before its grant, since the decision depends on which accounts
 * the store holds. Roles are read back from the store, not from the object passed in, so an
 * unsaved promotion does not count.
 */
#include "internal/application/user/usecases/auth_helper.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/errors.hpp"
#include "tests/support/user_fakes.hpp"

namespace tavok::application::user {
namespace {

namespace vo = domain::user::valueobjects;

// A lock that records its use and runs the work in place.
class CountingLock : public AdminGrantLock {
 public:
  // Counts the times the work was entered; refused attempts are left out.
  int held = 0;
  bool refuse = false;
  // Refusal comes before the work, so a timeout means the decision never ran. Otherwise an
  // exception from the work passes straight through to the caller.
  void WithLock(const shared::Context&, const std::function<void()>& fn) override {
    if (refuse) throw shared::errors::Error("timed out waiting for lock tavok:first_admin");
    ++held;
    fn();
  }
};

class GrantAdminTest : public ::testing::Test {
 protected:
  // Stores a plain user, as a sign-up stands before the grant. The order of calls decides which
  // account is the older one.
  domain::user::UserPtr Insert(const std::string& email) {
    auto u =
        domain::user::NewUser(vo::NewEmail(email), vo::NewName("Some One"), [] { return shared::id::NewUserID(); });
    users_->Create(ctx_, *u);
    return u;
  }
  // Looks in whichever repository the fixture holds at that moment, so the account must have been
  // inserted into that one.
  std::string RoleOf(const domain::user::UserPtr& u) { return users_->Stored(u->ID())->Role().String(); }

  shared::Context ctx_ = shared::Context::Background();
  std::shared_ptr<testing::FakeUserRepository> users_ = std::make_shared<testing::FakeUserRepository>();
  std::shared_ptr<testing::FakeSessionRepository> sessions_ = std::make_shared<testing::FakeSessionRepository>();
  std::shared_ptr<CountingLock> lock_ = std::make_shared<CountingLock>();
  // Declared last because it is built from the pointers above. Tests that replace the repository
  // or the lock build their own helper from the new ones.
  AuthHelper helper_{users_, sessions_, testing::QuietLogger(), lock_};
};

TEST_F(GrantAdminTest, OnlyTheFirstAccountOfAnEmptySystemIsPromoted) {
  auto first = Insert("first@example.com");
  helper_.GrantAdminAndSave(ctx_, first);
  EXPECT_EQ(RoleOf(first), "admin");
  // Creating the account accounts for version 1 and saving the grant for version 2.
  EXPECT_EQ(users_->Stored(first->ID())->Version(), 2) << "the grant is a change of its own";
  EXPECT_EQ(lock_->held, 1) << "the decision is made under the lock";

  // Refused on two grounds at once, being neither the oldest nor without an administrator before
  // it. The next two tests take these grounds apart.
  auto second = Insert("second@example.com");
  helper_.GrantAdminAndSave(ctx_, second);
  EXPECT_EQ(RoleOf(second), "user");
}

// Two sign-ups inserted before either decided: whichever decides first, the
// older account is the one promoted, and only it.
TEST_F(GrantAdminTest, RacingSignUpsPromoteExactlyTheOldestWhateverTheOrder) {
  for (bool older_decides_first : {true, false}) {
    // Each pass needs an empty store: the administrator from the first pass would otherwise block
    // any promotion in the second.
    users_ = std::make_shared<testing::FakeUserRepository>();
    AuthHelper helper{users_, sessions_, testing::QuietLogger(), lock_};
    auto older = Insert("a@example.com");
    auto newer = Insert("b@example.com");
    if (older_decides_first) {
      helper.GrantAdminAndSave(ctx_, older);
      helper.GrantAdminAndSave(ctx_, newer);
    } else {
      // No administrator exists yet, so the newer account is turned down purely for its age. Both
      // accounts are already stored, so a rule of "only one account exists" would promote nobody.
      helper.GrantAdminAndSave(ctx_, newer);
      helper.GrantAdminAndSave(ctx_, older);
    }
    EXPECT_EQ(RoleOf(older), "admin") << "older decides first: " << older_decides_first;
    EXPECT_EQ(RoleOf(newer), "user") << "older decides first: " << older_decides_first;
  }
}

// The oldest account is not promoted once an administrator exists, even
// one made after it (a seed by another process, say).
TEST_F(GrantAdminTest, AnExistingAdministratorStopsThePromotionOfEvenTheOldest) {
  auto oldest = Insert("oldest@example.com");
  auto admin = Insert("admin@example.com");
  admin->SetRole(shared::authorization::UserRole::Admin());
  // The role change has to be saved, because the helper goes by the stored accounts and not by
  // this object.
  users_->Update(ctx_, *admin);

  helper_.GrantAdminAndSave(ctx_, oldest);
  EXPECT_EQ(RoleOf(oldest), "user");
}

// The first two cases fail while deciding and carry the "failed to check if first user" prefix;
// the third fails in the save itself, and its error arrives bare.
TEST_F(GrantAdminTest, FailuresNameTheirStep) {
  struct Case {
    const char* name;
    // Runs inside the loop, after the repository and lock have been replaced, so the fault lands
    // on the ones this case's helper uses.
    std::function<void()> arrange;
    std::string want;
  } cases[] = {
      {"store cannot count", [&] { users_->fail_list = true; }, "failed to check if first user: store unavailable"},
      {"lock cannot be had", [&] { lock_->refuse = true; },
       "failed to check if first user: timed out waiting for lock tavok:first_admin"},
      {"save fails", [&] { users_->fail_update = true; }, "store unavailable"},
  };
  for (const auto& c : cases) {
    users_ = std::make_shared<testing::FakeUserRepository>();
    lock_ = std::make_shared<CountingLock>();
    AuthHelper helper{users_, sessions_, testing::QuietLogger(), lock_};
    auto u = Insert("x@example.com");
    c.arrange();
    try {
      helper.GrantAdminAndSave(ctx_, u);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.want) << c.name;
    }
    users_->fail_update = users_->fail_list = false;
    // Whatever step failed, the stored account must still be a plain user.
    EXPECT_EQ(RoleOf(u), "user") << c.name;
  }
  // A null user must give an ordinary error, not a crash.
  EXPECT_THROW(helper_.GrantAdminAndSave(ctx_, nullptr), shared::errors::Error);
}

// The first-administrator decision never runs unguarded: a helper without
// its lock (or a store) is refused when it is built, naming what it lacks.
TEST(AuthHelperTest, IsNotBuiltWithoutWhatItCalls) {
  const auto users = std::make_shared<testing::FakeUserRepository>();
  const auto sessions = std::make_shared<testing::FakeSessionRepository>();
  const auto lock = std::make_shared<testing::LocalAdminGrantLock>();
  // Each case leaves out exactly one dependency, so the message can only be about that one.
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"AuthHelper: no user repository", [&] { AuthHelper(nullptr, sessions, testing::QuietLogger(), lock); }},
      {"AuthHelper: no session repository", [&] { AuthHelper(users, nullptr, testing::QuietLogger(), lock); }},
      {"AuthHelper: no admin grant lock", [&] { AuthHelper(users, sessions, testing::QuietLogger(), nullptr); }},
  };
  for (const auto& [refusal, build] : cases) testing::ExpectRefusedWith(refusal, build);
}

// The boolean argument marks a save as critical. Without it the failure comes back in the result
// for the caller to inspect; with it the same failure is thrown, prefixed with "failed to" and the
// action text.
TEST(AuthHelperTest, SavesReportFailuresByCriticality) {
  auto users = std::make_shared<testing::FakeUserRepository>();
  AuthHelper helper{users, std::make_shared<testing::FakeSessionRepository>(), testing::QuietLogger(),
                    std::make_shared<testing::LocalAdminGrantLock>()};
  auto u = domain::user::NewUser(vo::NewEmail("s@example.com"), vo::NewName("Some One"),
                                 [] { return shared::id::NewUserID(); });
  // Stored before the fault is switched on, so the later failure comes from the update and not
  // from a missing account.
  users->Create(shared::Context::Background(), *u);
  users->fail_update = true;

  const SaveUserResult quiet = helper.SaveUserWithLogging(shared::Context::Background(), u, false, "do a thing");
  EXPECT_FALSE(quiet.Success);
  // The returned error keeps the store's own message, without the action text.
  EXPECT_EQ(shared::errors::Message(quiet.Error), "store unavailable");
  try {
    helper.SaveUserWithLogging(shared::Context::Background(), u, true, "do a thing");
    FAIL() << "a critical save must throw";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "failed to do a thing: store unavailable");
  }
}

}  // namespace
}  // namespace tavok::application::user
