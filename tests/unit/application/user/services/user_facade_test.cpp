/*
 * Drives the user facade through real use cases, with fakes for storage, sessions and hashing
 * beneath them. The facade and the use cases share one user repository, so an account made by one
 * call is there for later lookups, updates and lists, and a test can also inspect the store
 * directly. Deletions go to a separate recording store instead. Failures are compared as text, a
 * status code followed by the message, and GoogleTest builds a new fixture for each test, so no
 * account carries over.
 */
#include "internal/application/user/services/user_facade.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <memory>
#include <string>
#include <vector>

#include "internal/shared/utils/task_lane.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/user_fakes.hpp"

namespace tavok::application::user {
namespace {

// Shares nothing with the fake user repository, so deleting here leaves the accounts there
// untouched.
class RecordingRemoval : public UserRemovalStore {
 public:
  std::vector<std::string> removed;
  void DeleteUserWithCredentials(const shared::Context&, std::string_view sid) override {
    // Throws before recording, so a refused ID never shows up in the removed list.
    if (sid == "usr_missing") throw shared::errors::NewNotFoundError("user not found");
    removed.emplace_back(sid);
  }
};

class ServiceTest : public ::testing::Test {
 protected:
  // Gives "ok" when the call returns, or the status and message when it throws, so success and
  // failure fit in one table column.
  static std::string Outcome(const std::function<void()>& f) { return testing::Outcome(f); }

  // Goes through the service, so the usual validation applies. The name and password satisfy the
  // rules, but each call within a test needs a fresh email, because duplicates are refused.
  UserResponse Create(const std::string& email, const std::string& name = "Some Body") {
    return service_.CreateUser(ctx_, CreateUserRequest{email, name, "Secret123"});
  }

  shared::Context ctx_ = shared::Context::Background();
  std::shared_ptr<testing::FakeUserRepository> users_ = std::make_shared<testing::FakeUserRepository>();
  std::shared_ptr<testing::FakeSessionRepository> sessions_ = std::make_shared<testing::FakeSessionRepository>();
  std::shared_ptr<testing::FakeHasher> hasher_ = std::make_shared<testing::FakeHasher>();
  std::shared_ptr<RecordingRemoval> removal_ = std::make_shared<RecordingRemoval>();
  // Must stay below the fakes: members are initialised in declaration order, and this initialiser
  // reads all four pointers.
  ServiceDDD service_{
      users_,
      removal_,
      std::make_shared<CreateUserUseCase>(users_, hasher_, nullptr,
                                          shared::utils::TaskLane::OnOwnPool("test-task", 1, testing::QuietLogger()),
                                          testing::QuietLogger()),
      std::make_shared<UpdateUserUseCase>(users_, testing::QuietLogger()),
      std::make_shared<GetUserUseCase>(users_, testing::QuietLogger()),
      std::make_shared<UpdateProfileUseCase>(users_, testing::QuietLogger()),
      std::make_shared<ChangePasswordUseCase>(users_, sessions_, hasher_, testing::QuietLogger()),
      testing::QuietLogger()};
};

TEST_F(ServiceTest, CreateRefusesAndCreatesAsTheAdministratorExpects) {
  const UserResponse created = Create("first@example.com");
  EXPECT_EQ(created.Role, "user") << "accounts made by an administrator are never promoted";
  EXPECT_EQ(created.Status, "active");
  EXPECT_EQ(created.DisplayName, "");
  EXPECT_EQ(created.Initials, "");

  struct Case {
    CreateUserRequest req;
    std::string want;
  } cases[] = {
      {{"", "Some Body", "Secret123"}, "400 email is required"},
      {{"x@example.com", "", "Secret123"}, "400 name is required"},
      {{"x@example.com", "Some Body", ""}, "400 password is required"},
      {{"FIRST@Example.com", "Some Body", "Secret123"}, "409 user with this email already exists (FIRST@Example.com)"},
      {{"not-an-address", "Some Body", "Secret123"}, "400 invalid email ("},
      {{"x@example.com", "X", "Secret123"}, "400 invalid name ("},
      {{"x@example.com", "Some Body", "lettersonly"}, "400 invalid password ("},
  };
  for (const auto& c : cases) {
    const std::string got = Outcome([&] { service_.CreateUser(ctx_, c.req); });
    // rfind with position 0 can only match at the start, so this is a prefix test. It leaves the
    // detail after "400 invalid email (" open.
    EXPECT_EQ(got.rfind(c.want, 0), 0u) << c.req.Email << "/" << c.req.Name << "/" << c.req.Password << ": " << got;
  }
  // Only the first account may remain; a refused request that still reached the store would raise
  // this count.
  EXPECT_EQ(users_->Size(), 1u);
}

// A 400 rather than a 404 shows that the format is judged first. "usrabc" fails for want of the
// underscore, while "usr_doesnotexist" passes the format and fails in the lookup.
TEST_F(ServiceTest, PublicIdsNeedTheUserPrefixBeforeAnyLookup) {
  const UserResponse u = Create("p@example.com");
  struct Case {
    std::string sid;
    std::string want;
  } cases[] = {
      {"plan_abc", "400 invalid user ID format"},
      {"usrabc", "400 invalid user ID format"},
      {"usr_doesnotexist", "404 user not found"},
      {u.ID, "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Outcome([&] { service_.GetUserByUUID(ctx_, c.sid); }), c.want) << "get " << c.sid;
    // Get and update share one expected outcome per ID, so the two paths cannot drift apart in how
    // they check it.
    EXPECT_EQ(Outcome([&] {
                service_.UpdateUser(ctx_, c.sid, UpdateUserRequest{{}, {}, {}, "user"});
              }),
              c.want)
        << "update " << c.sid;
  }
  EXPECT_EQ(service_.GetUserByEmail(ctx_, "P@EXAMPLE.COM").ID, u.ID);
  EXPECT_EQ(Outcome([&] { service_.GetUserByEmail(ctx_, ""); }), "400 email cannot be empty");
}

TEST_F(ServiceTest, ListClampsPagingAndReportsWhatItUsed) {
  for (int i = 0; i < 3; ++i) Create("u" + std::to_string(i) + "@example.com");
  // With three accounts, page 0 or -3 becomes 1, size 0 becomes 20 and size 500 becomes 100. Size
  // 2 gives two pages, the second holding the one account left over. Page 5 lies past the end and
  // is reported as 5 with no items, not pulled back to page 2.
  struct Case {
    int page, page_size;
    int want_page, want_size;
    std::size_t want_items;
    std::int64_t want_pages;
  } cases[] = {
      {0, 0, 1, 20, 3, 1},
      {-3, 500, 1, 100, 3, 1},
      {2, 2, 2, 2, 1, 2},
      {5, 2, 5, 2, 0, 2},
  };
  for (const auto& c : cases) {
    ListUsersRequest req;
    req.Page = c.page;
    req.PageSize = c.page_size;
    const ListUsersResponse r = service_.ListUsers(ctx_, req);
    const std::string label = std::to_string(c.page) + "/" + std::to_string(c.page_size);
    EXPECT_EQ(r.Pagination.Page, c.want_page) << label;
    EXPECT_EQ(r.Pagination.PageSize, c.want_size) << label;
    EXPECT_EQ(r.Pagination.Total, 3) << label;
    EXPECT_EQ(r.Pagination.TotalPages, c.want_pages) << label;
    EXPECT_EQ(r.Users.size(), c.want_items) << label;
  }
}

// No account "usr_present" is ever created, so the facade has to pass the ID on without first
// finding it in the user repository.
TEST_F(ServiceTest, DeletionGoesToTheRemovalStoreAndAMissingUserIsNotFound) {
  service_.DeleteUser(ctx_, "usr_present");
  EXPECT_EQ(removal_->removed, std::vector<std::string>{"usr_present"});
  EXPECT_EQ(Outcome([&] { service_.DeleteUser(ctx_, "usr_missing"); }), "404 user not found");
}

}  // namespace
}  // namespace tavok::application::user
