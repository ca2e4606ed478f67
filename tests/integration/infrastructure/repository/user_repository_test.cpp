// The user store against the real MariaDB, on the schema the shipped
// migrations create.
#include "internal/infrastructure/repository/user_repository.hpp"

#include <gtest/gtest.h>
#include <soci/soci.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/infrastructure/auth/bcrypt_password_hasher.hpp"
#include "internal/shared/db/statement.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/time_format.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/http_fixtures.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/user_store_fixture.hpp"

namespace tavok::infrastructure::repository {
namespace {

using namespace std::chrono_literals;
using UserListFilter = domain::user::ListFilter;
using domain::user::UserPtr;
using shared::Context;
using shared::utils::ParseRFC3339;
using shared::utils::TruncateToMicroseconds;
namespace user_vo = domain::user::valueobjects;

// An instant with nanoseconds, so that the tests see what the columns keep.
const shared::Instant kUsersStart = ParseRFC3339("2026-03-01T10:20:30.123456789Z");

// Sets only the paging fields and leaves the rest of the filter at its defaults, which list newest
// first, as the paging cases further down show. Tests that need sorting or conditions assign them
// on the returned copy.
UserListFilter PageOf(int page, int page_size) {
  UserListFilter f;
  f.Page = page;
  f.PageSize = page_size;
  return f;
}

// The fallback text differs from every message the tests expect, so a call that wrongly succeeds
// fails the comparison instead of passing unnoticed.
std::string ThrownText(const std::function<void()>& f) { return testing::ErrorText(f, "<nothing thrown>"); }

// GoogleTest builds a new fixture object for each test, so each one sets up its own database, log
// capture and repository. The exact totals and log counts below depend on that.
class UserRepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVOK_REQUIRE_SERVICES();
    store_ = std::make_unique<testing::MigratedDatabase>("users");
    repo_ = std::make_shared<UserRepository>(store_->DB(), logs_.Logger());
  }

  // Returns the very object given to Create, not one read back. Create fills in its ID, so callers
  // can use it for lookups, while its instants still carry the nanoseconds that the columns drop.
  UserPtr Stored(std::string_view email, std::string_view name = "Test User") {
    auto user = testing::NewTestUser(email, name);
    repo_->Create(ctx_, *user);
    return user;
  }

  // Runs one statement outside the repository.
  template <typename... Elements>
  long long Raw(const std::string& sql, Elements&&... elements) {
    // The connection is held only until this function returns. The result is the number of
    // affected rows, which SoftDelete checks.
    shared::db::Conn conn = store_->DB()->Acquire(ctx_);
    return shared::db::Exec(*conn, sql, std::forward<Elements>(elements)...);
  }

  void SoftDelete(std::uint64_t id) {
    // soci::use binds a variable by reference, so the value needs a named local that outlives the
    // statement.
    const unsigned long long key = id;
    // One affected row proves that the id matched. A failed ASSERT leaves only this helper, and
    // the calling test carries on.
    ASSERT_EQ(Raw("UPDATE users SET deleted_at = '2026-01-01 00:00:00' WHERE id = :id", soci::use(key)), 1);
  }

  // Keeps the order of the input, so the sorting tests can compare the result directly.
  std::vector<std::string> Emails(const std::vector<UserPtr>& users) {
    std::vector<std::string> out;
    for (const auto& u : users) out.push_back(u->Email().String());
    return out;
  }

  // Members are destroyed in reverse order, so the repository pointer is released before the log
  // capture and the database it was built on.
  std::unique_ptr<testing::MigratedDatabase> store_;
  testing::LogCapture logs_;
  std::shared_ptr<UserRepository> repo_;
  Context ctx_ = Context::Background();
};

// Uses two extremes: one user with the nullable columns filled, one with them empty. Both are
// compared after Create, then the full one goes through Update to see values return to NULL.
TEST_F(UserRepositoryTest, EveryColumnReadsBackAsWrittenIncludingNullsAndMicroseconds) {
  testing::ManualClock clock(kUsersStart);
  // The argument is the bcrypt cost, and 4 is the lowest the algorithm allows, so hashing adds
  // little time to the test.
  const infrastructure::auth::BcryptPasswordHasher hasher(4);

  auto full = testing::NewTestUser("full@example.com", "Zoë Ñandú");
  full->SetPassword(user_vo::NewPassword("secret123"), hasher);
  // Moves the time from .123456789 to .123457790. The microsecond part now differs from the
  // creation time, so swapped columns would show, and the leftover nanoseconds still make
  // truncation matter.
  clock.Advance(1us + 1ns);
  full->GenerateEmailVerificationToken();
  full->GeneratePasswordResetToken();
  for (int i = 0; i < 5; ++i) full->RecordFailedLogin();  // sets the lock
  full->SetRole(shared::authorization::UserRole::Admin());
  full->Suspend("abuse");
  repo_->Create(ctx_, *full);
  // Create writes the generated key back into the entity. The lookups below use it, hence ASSERT
  // and not EXPECT.
  ASSERT_NE(full->ID(), 0u);

  auto bare = testing::NewTestUser("bare@example.com");  // no password, no tokens, no lock
  repo_->Create(ctx_, *bare);
  ASSERT_GT(bare->ID(), full->ID());

  // Takes the data by value, so the written aggregate keeps its nanoseconds. Only instants that
  // are set get truncated; an absent one stays absent and must read back as absent.
  auto truncated = [](domain::user::UserAuthData a) {
    for (auto* t :
         {&a.EmailVerificationExpiresAt, &a.PasswordResetExpiresAt, &a.LastPasswordChangeAt, &a.LockedUntil}) {
      if (*t) *t = TruncateToMicroseconds(**t);
    }
    return a;
  };
  for (const auto& written : {full, bare}) {
    SCOPED_TRACE(written->Email().String());
    auto read = repo_->GetByID(ctx_, written->ID());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->SID(), written->SID());
    EXPECT_EQ(read->Email().String(), written->Email().String());
    EXPECT_EQ(read->Name().String(), written->Name().String());
    EXPECT_EQ(read->Role(), written->Role());
    EXPECT_EQ(read->Status(), written->Status());
    EXPECT_EQ(read->Version(), written->Version());
    // The entity holds nanoseconds and the column microseconds, so .123456789 is expected back as
    // .123456. Comparing without truncation would fail although nothing was lost that the column
    // could hold.
    EXPECT_EQ(read->CreatedAt(), TruncateToMicroseconds(written->CreatedAt()));
    EXPECT_EQ(read->UpdatedAt(), TruncateToMicroseconds(written->UpdatedAt()));
    EXPECT_EQ(read->GetAuthData(), truncated(written->GetAuthData()));
  }
  EXPECT_EQ(repo_->GetByID(ctx_, bare->ID())->GetAuthData(), domain::user::UserAuthData{})
      << "absent values are stored as NULL, not as empty text or zero instants";

  // Update clears what the aggregate cleared.
  clock.Advance(1h);
  // Works on a fresh copy from the store, so the update is made from a loaded aggregate, as a
  // request would do it.
  auto again = repo_->GetByID(ctx_, full->ID());
  // The administrator's reset also drops the pending reset token and the lock, and Update has to
  // turn both into NULL.
  again->AdminResetPassword(user_vo::NewPassword("another123"), hasher);
  again->UpdateName(user_vo::NewName("Renamed Person"));
  repo_->Update(ctx_, *again);
  auto updated = repo_->GetByID(ctx_, full->ID());
  EXPECT_EQ(updated->GetAuthData(), truncated(again->GetAuthData()));
  // The comparison above would also hold if the reset had left token and lock in place on both
  // sides. These two checks pin down that they are really gone.
  EXPECT_FALSE(updated->GetAuthData().PasswordResetToken.has_value());
  EXPECT_FALSE(updated->GetAuthData().LockedUntil.has_value());
  EXPECT_EQ(updated->Name().String(), "Renamed Person");
  EXPECT_EQ(updated->Version(), again->Version());
  EXPECT_EQ(updated->UpdatedAt(), TruncateToMicroseconds(again->UpdatedAt()));
  EXPECT_EQ(updated->CreatedAt(), TruncateToMicroseconds(full->CreatedAt())) << "created_at is never rewritten";

  // Only Create logs this message, so the update above adds none. Records keep the order of
  // writing, which makes index 0 the full user.
  ASSERT_EQ(logs_.WithMessage("user created successfully").size(), 2u);
  EXPECT_EQ(logs_.WithMessage("user created successfully")[0]["id"], full->ID());
}

// The same address in another letter case must find the same row, and a second row for it must be
// refused with an error that callers can recognise by type.
TEST_F(UserRepositoryTest, EmailLookupsIgnoreLetterCaseAndDuplicatesAreRefused) {
  auto alice = Stored("alice@example.com");
  for (const char* typed : {"alice@example.com", "ALICE@Example.COM"}) {
    SCOPED_TRACE(typed);
    auto found = repo_->GetByEmail(ctx_, typed);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->ID(), alice->ID());
    EXPECT_TRUE(repo_->ExistsByEmail(ctx_, typed));
  }
  // An unknown address gives a null pointer, not an exception. The token lookups differ: they
  // throw "user not found".
  EXPECT_FALSE(repo_->GetByEmail(ctx_, "bob@example.com"));
  EXPECT_FALSE(repo_->ExistsByEmail(ctx_, "bob@example.com"));

  auto twin = testing::NewTestUser("alice@example.com");
  // ThrownText would keep only the message. The exception itself is needed here, because
  // std::current_exception() is meaningful only inside the handler.
  try {
    repo_->Create(ctx_, *twin);
    FAIL() << "a second row for the address was stored";
  } catch (const std::exception& e) {
    // rfind with start position 0 can match only at the beginning, so this is a prefix test. The
    // prefix together with the type check below shows that wrapping the error did not hide
    // EmailInUseError.
    EXPECT_EQ(std::string(e.what()).rfind("failed to create user: ", 0), 0u) << e.what();
    EXPECT_TRUE(shared::errors::FindError<domain::user::EmailInUseError>(std::current_exception()))
        << "callers can tell the taken address apart";
    EXPECT_EQ(std::string(e.what()).find("alice@"), std::string::npos) << "no bound values in error texts";
  }
  // A refused insert must leave the entity looking unsaved, with its ID still 0.
  EXPECT_EQ(twin->ID(), 0u);
  EXPECT_EQ(logs_.WithMessage("failed to create user in database").size(), 1u);
}

// Covers the difference between the two kinds of removal: deleted_at hides a row from the
// repository's reads and updates, while Delete still reaches it.
TEST_F(UserRepositoryTest, SoftDeletedRowsAreInvisibleToReadsAndUpdatesButNotToDelete) {
  auto a = Stored("a@example.com");
  auto gone = Stored("gone@example.com", "Before Deletion");
  auto c = Stored("c@example.com");
  // The token has to be stored before the soft deletion, because Update writes nothing to a
  // deleted row. Otherwise the token lookup below would miss for lack of a token and prove nothing
  // about deletion.
  auto token = gone->GeneratePasswordResetToken();
  repo_->Update(ctx_, *gone);
  SoftDelete(gone->ID());

  // Ids without a visible row are left out without an error, whether the row is soft-deleted or,
  // like 999999, was never created.
  EXPECT_EQ(Emails(repo_->GetByIDs(ctx_, {a->ID(), gone->ID(), c->ID(), 999999})),
            (std::vector<std::string>{"a@example.com", "c@example.com"}));
  EXPECT_FALSE(repo_->GetByID(ctx_, gone->ID()));
  EXPECT_FALSE(repo_->GetBySID(ctx_, gone->SID()));
  EXPECT_FALSE(repo_->GetByEmail(ctx_, "gone@example.com"));
  EXPECT_FALSE(repo_->Exists(ctx_, gone->ID()));
  EXPECT_TRUE(repo_->Exists(ctx_, a->ID()));
  EXPECT_FALSE(repo_->ExistsByEmail(ctx_, "gone@example.com"));
  EXPECT_EQ(ThrownText([&] { repo_->GetByPasswordResetToken(ctx_, token.Value()); }), "user not found");
  EXPECT_EQ(repo_->List(ctx_, PageOf(1, 10)).Total, 2);

  // Update of the soft-deleted row succeeds and writes nothing.
  gone->UpdateName(user_vo::NewName("After Deletion"));
  repo_->Update(ctx_, *gone);
  std::string name;
  {
    // Reads the column directly, since the repository no longer shows this row. The braces end the
    // connection's scope before the next repository call.
    shared::db::Conn conn = store_->DB()->Acquire(ctx_);
    const unsigned long long id = gone->ID();
    *conn << "SELECT name FROM users WHERE id = :id", soci::use(id), soci::into(name);
  }
  EXPECT_EQ(name, "Before Deletion");

  // The deletes remove it for good.
  repo_->Delete(ctx_, gone->ID());
  EXPECT_EQ(Raw("UPDATE users SET name = name WHERE email = 'gone@example.com'"), 0) << "the row is gone";
}

// Delete reports a missing user by throwing, while Update of a missing user passes silently.
// Callers can't use Update to learn whether the account still exists.
TEST_F(UserRepositoryTest, DeletesOfMissingUsersAndUpdatesOfRemovedOnes) {
  auto kept = Stored("kept@example.com");
  auto removed = Stored("removed@example.com");
  // The object in memory keeps its ID and SID after the row is gone, so the later cases can
  // address the removed user by either.
  repo_->DeleteBySID(ctx_, removed->SID());
  EXPECT_FALSE(repo_->GetByID(ctx_, removed->ID()));
  EXPECT_EQ(logs_.WithMessage("user deleted successfully").size(), 1u);

  struct Case {
    const char* name;
    std::function<void()> call;
  };
  const Case cases[] = {
      {"Delete of an id never used", [&] { repo_->Delete(ctx_, 424242); }},
      {"Delete of a removed user", [&] { repo_->Delete(ctx_, removed->ID()); }},
      {"DeleteBySID of a removed user", [&] { repo_->DeleteBySID(ctx_, removed->SID()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Catches by hand because the exception object is examined as well as its text.
    try {
      c.call();
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "user not found");
      EXPECT_FALSE(shared::errors::GetAppError(e)) << "a plain error, not an application not-found";
    }
  }

  removed->UpdateName(user_vo::NewName("Ghost Writer"));
  // Update must not insert: a request still holding a user that was deleted meanwhile would
  // otherwise bring the account back.
  EXPECT_NO_THROW(repo_->Update(ctx_, *removed));
  EXPECT_FALSE(repo_->GetByID(ctx_, removed->ID())) << "the update brought no row back";
  EXPECT_EQ(repo_->List(ctx_, PageOf(1, 10)).Total, 1);
  EXPECT_TRUE(repo_->GetByID(ctx_, kept->ID()));
}

TEST_F(UserRepositoryTest, TokenLookupsHashThePlainToken) {
  auto user = Stored("tokens@example.com");
  // The token object carries both the plain value, which the lookups take, and its hash, which is
  // what the column holds.
  const auto verification = user->GenerateEmailVerificationToken();
  const auto reset = user->GeneratePasswordResetToken();
  repo_->Update(ctx_, *user);

  EXPECT_EQ(repo_->GetByVerificationToken(ctx_, verification.Value())->ID(), user->ID());
  EXPECT_EQ(repo_->GetByPasswordResetToken(ctx_, reset.Value())->ID(), user->ID());

  // Each miss guards a separate rule. A stored hash passed as a token is hashed once more and so
  // matches nothing, which makes a value copied from the column useless as a token. Verification
  // and reset tokens live in separate columns and don't open each other.
  struct Case {
    const char* name;
    std::function<void()> call;
  };
  const Case misses[] = {
      {"the stored hash itself is no token", [&] { repo_->GetByVerificationToken(ctx_, verification.Hash()); }},
      {"one token does not open the other column", [&] { repo_->GetByPasswordResetToken(ctx_, verification.Value()); }},
      {"empty token", [&] { repo_->GetByVerificationToken(ctx_, ""); }},
  };
  for (const auto& c : misses) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ThrownText(c.call), "user not found");
  }
}

// One row that can't become an entity must not spoil a lookup of several ids, but a single read or
// a list fails loudly.
TEST_F(UserRepositoryTest, RowsThatNoLongerMapAreSkippedByGetByIDsAndFailEverythingElse) {
  auto good = Stored("good@example.com");
  auto bad = Stored("bad@example.com");
  const unsigned long long bad_id = bad->ID();
  // Written with plain SQL because the name value object rejects an underscore, so the
  // repository's own path could not store such a row.
  Raw("UPDATE users SET name = 'under_score' WHERE id = :id", soci::use(bad_id));

  EXPECT_EQ(Emails(repo_->GetByIDs(ctx_, {good->ID(), bad->ID()})), std::vector<std::string>{"good@example.com"});
  // The skipped row leaves one warning with its id, the only trace for a caller who gets fewer
  // users than ids.
  auto skipped = logs_.WithMessage("failed to map user model to entity, skipping");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["id"], bad->ID());
  EXPECT_EQ(skipped[0]["level"], "WARN");

  // Each layer puts its own prefix before this text. List also names the id of the failing row,
  // because its caller did not choose the rows.
  const std::string map_error = "failed to create name value object: name contains invalid characters: under_score";
  EXPECT_EQ(ThrownText([&] { repo_->GetByID(ctx_, bad->ID()); }), "failed to map user: " + map_error);
  EXPECT_EQ(ThrownText([&] { repo_->List(ctx_, PageOf(1, 10)); }),
            "failed to map users: failed to map model ID " + std::to_string(bad->ID()) + ": " + map_error);
}

TEST_F(UserRepositoryTest, ListSortsOnlyByAllowedFieldsAndPages) {
  testing::ManualClock clock(kUsersStart);
  // Created in this order; e-mail and name orders differ from it.
  const std::vector<std::pair<std::string, std::string>> people = {{"carol@example.com", "Bea"},
                                                                   {"alice@example.com", "Dan"},
                                                                   {"dave@example.com", "Abe"},
                                                                   {"bob@example.com", "Cid"}};
  // The second between two users gives them distinct creation times. With equal ones the
  // newest-first order would not be determined.
  for (const auto& [email, name] : people) {
    Stored(email, name);
    clock.Advance(1s);
  }

  struct Case {
    const char* order_by;
    const char* order;
    std::vector<std::string> want;
  };
  // Creation order reversed, which is the fallback order when the requested field is not allowed.
  const std::vector<std::string> newest_first = {"bob@example.com", "dave@example.com", "alice@example.com",
                                                 "carol@example.com"};
  // Field names match in any letter case. A direction other than "asc" means descending: "name"
  // with "sideways" gives Dan, Cid, Bea, Abe, which is alice, bob, carol, dave. A field that is
  // not allowed falls back to newest first, and the "asc" given with it is ignored too, so user
  // text never reaches ORDER BY.
  const Case cases[] = {
      {"EMAIL", "asc", {"alice@example.com", "bob@example.com", "carol@example.com", "dave@example.com"}},
      {"email", "DESC", {"dave@example.com", "carol@example.com", "bob@example.com", "alice@example.com"}},
      {"name", "sideways", {"alice@example.com", "bob@example.com", "carol@example.com", "dave@example.com"}},
      {"Name", "", {"alice@example.com", "bob@example.com", "carol@example.com", "dave@example.com"}},
      {"password_hash", "asc", newest_first},
      {"email; DROP TABLE users", "asc", newest_first},
      {"", "asc", newest_first},
      {"created_at", "asc", {"carol@example.com", "alice@example.com", "dave@example.com", "bob@example.com"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.order_by) + " / " + c.order);
    UserListFilter f = PageOf(1, 10);
    f.OrderBy = c.order_by;
    f.Order = c.order;
    auto page = repo_->List(ctx_, f);
    EXPECT_EQ(Emails(page.Users), c.want);
    EXPECT_EQ(page.Total, 4);
  }

  struct PageCase {
    int page;
    int size;
    std::vector<std::string> want;
  };
  // With four rows and size 3, page 2 holds the one row left and page 3 is empty, yet Total stays
  // 4. In the last case (INT_MAX - 1) * INT_MAX is about 4.6e18, too large for 32 bits but within
  // a signed 64-bit integer.
  const PageCase pages[] = {
      {1, 3, {"bob@example.com", "dave@example.com", "alice@example.com"}},
      {2, 3, {"carol@example.com"}},
      {3, 3, {}},
      {INT_MAX, INT_MAX, {}},  // the offset is far past the end, not an overflow
  };
  for (const auto& p : pages) {
    SCOPED_TRACE("page " + std::to_string(p.page) + " size " + std::to_string(p.size));
    auto page = repo_->List(ctx_, PageOf(p.page, p.size));
    EXPECT_EQ(Emails(page.Users), p.want);
    EXPECT_EQ(page.Total, 4);
  }
}

TEST_F(UserRepositoryTest, ListFiltersMatchTheTextAsTyped) {
  // The addresses come in near pairs: an unescaped "a_b" would also match axb, and an unescaped
  // "0%o" would also match 100xoff.
  for (const char* email :
       {"a_b@example.com", "axb@example.com", "ab@example.com", "100%off@example.com", "100xoff@example.com"}) {
    Stored(email);
  }
  // The only user that differs in name, role and status, so a filter on one of these can be
  // checked by whether it finds exactly this row.
  auto admin = Stored("root@example.com", "Grace Hopper");
  admin->SetRole(shared::authorization::UserRole::Admin());
  admin->Deactivate("");
  repo_->Update(ctx_, *admin);

  struct Case {
    const char* name;
    UserListFilter filter;
    std::vector<std::string> want;  // any order
  };
  auto filter = [](std::string email, std::string name, std::string status, std::string role) {
    UserListFilter f = PageOf(1, 50);
    f.Email = std::move(email);
    f.Name = std::move(name);
    f.Status = std::move(status);
    f.Role = std::move(role);
    return f;
  };
  const Case cases[] = {
      {"underscore is a character", filter("a_b", "", "", ""), {"a_b@example.com"}},
      {"percent is a character", filter("0%o", "", "", ""), {"100%off@example.com"}},
      {"the escape character is a character", filter("a!b", "", "", ""), {}},
      {"backslash is a character", filter("a\\_b", "", "", ""), {}},
      {"containment ignores case", filter("A_B@EXAMPLE", "", "", ""), {"a_b@example.com"}},
      {"name containment", filter("", "hopp", "", ""), {"root@example.com"}},
      {"status is exact", filter("", "", "inactive", ""), {"root@example.com"}},
      {"status is not a pattern", filter("", "", "%", ""), {}},
      {"role is exact", filter("", "", "", "admin"), {"root@example.com"}},
      {"conditions are joined by AND",
       filter("example", "", "active", "user"),
       {"100%off@example.com", "100xoff@example.com", "a_b@example.com", "ab@example.com", "axb@example.com"}},
      {"quotes travel as values", filter("' OR '1'='1", "", "", ""), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = repo_->List(ctx_, c.filter);
    auto got = Emails(page.Users);
    // Only the result is sorted, so the expected lists must already be in byte order: "a_b" comes
    // before "ab", because '_' is 0x5F and 'b' is 0x62.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want);
    // The page size of 50 exceeds the six stored users, so the total must equal the number of rows
    // returned.
    EXPECT_EQ(page.Total, static_cast<std::int64_t>(c.want.size()));
  }
}

// Two requests that read the same user and change different parts of it
// both stand: each writes only what it changed.
TEST_F(UserRepositoryTest, ChangesToOtherPartsMadeMeanwhileStand) {
  const infrastructure::auth::BcryptPasswordHasher hasher(4);
  using Edit = std::function<void(domain::user::User&)>;
  using Check = std::function<void(const domain::user::User&)>;
  // The two edits run on separate copies of one user, and the check runs on what the store holds
  // after both were saved.
  struct Case {
    const char* name;
    Edit first;
    Edit second;
    Check both_stand;
  };
  const Case cases[] = {
      {"a password change and a suspension",
       [&](domain::user::User& u) {
         // The current password given here must be the one the loop below sets on each user, or
         // the change would be refused.
         u.ChangePassword(user_vo::NewPassword("Secret123"), user_vo::NewPassword("Changed99"), hasher);
       },
       [](domain::user::User& u) { u.Suspend("User manually suspended"); },
       [&](const domain::user::User& u) {
         EXPECT_NO_THROW(hasher.Verify("Changed99", *u.GetAuthData().PasswordHash));
         EXPECT_TRUE(u.Status().IsSuspended());
       }},
      {"a reset link and a new e-mail", [](domain::user::User& u) { (void)u.GeneratePasswordResetToken(); },
       [](domain::user::User& u) { u.UpdateEmail(user_vo::NewEmail("moved@example.com")); },
       [](const domain::user::User& u) {
         EXPECT_TRUE(u.GetAuthData().PasswordResetToken.has_value());
         EXPECT_EQ(u.Email().String(), "moved@example.com");
       }},
      {"a demotion and a new name", [](domain::user::User& u) { u.SetRole(shared::authorization::UserRole::User()); },
       [](domain::user::User& u) { u.UpdateName(user_vo::NewName("New Name")); },
       [](const domain::user::User& u) {
         EXPECT_EQ(u.Role().String(), "user");
         EXPECT_EQ(u.Name().String(), "New Name");
       }},
      {"a lock cleared by an administrator's reset and a verified address",
       [&](domain::user::User& u) { u.AdminResetPassword(user_vo::NewPassword("Reset1234"), hasher); },
       [](domain::user::User& u) {
         // The token is created and used up on the same copy before anything is saved, so the
         // store sees only the verified result.
         const auto token = u.GenerateEmailVerificationToken();
         u.VerifyEmail(token.Value());
       },
       [](const domain::user::User& u) {
         EXPECT_FALSE(u.IsLocked());
         EXPECT_EQ(u.GetAuthData().FailedLoginAttempts, 0);
         EXPECT_TRUE(u.IsEmailVerified());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database, so the index of the case makes each address unique: race0,
    // race1 and so on.
    auto user = testing::NewTestUser(std::string("race") + std::to_string(&c - cases) + "@example.com");
    user->SetPassword(user_vo::NewPassword("Secret123"), hasher);
    user->SetRole(shared::authorization::UserRole::Admin());
    // Role and lock are set up so that the demotion and the administrator's reset have something
    // real to change.
    for (int i = 0; i < 5; ++i) user->RecordFailedLogin();
    repo_->Create(ctx_, *user);

    // Both copies are read before either is written. The second is therefore out of date when it
    // is saved, and writing its whole row would undo the first edit.
    auto one = repo_->GetByID(ctx_, user->ID());
    auto two = repo_->GetByID(ctx_, user->ID());
    c.first(*one);
    c.second(*two);
    // Must be taken before the updates, since a successful Update empties Changes().
    const int steps = one->Changes().version_steps + two->Changes().version_steps;
    repo_->Update(ctx_, *one);
    repo_->Update(ctx_, *two);

    const auto stored = repo_->GetByID(ctx_, user->ID());
    c.both_stand(*stored);
    // The steps must add up in the store. If both copies started at version 1 and made one step
    // each, the row must end at 3; writing each copy's own number would leave it at 2.
    EXPECT_EQ(stored->Version(), user->Version() + steps) << "every change raises the version";
    EXPECT_TRUE(one->Changes().Empty() && two->Changes().Empty()) << "stored changes are forgotten";
  }
}

// The sign-in bookkeeping: one statement per attempt, touching nothing but
// the count, the lock and updated_at.
TEST_F(UserRepositoryTest, LoginAttemptsCountLockAndLeaveEverythingElse) {
  testing::ManualClock clock(kUsersStart);
  const infrastructure::auth::BcryptPasswordHasher hasher(4);
  auto user = Stored("attempts@example.com");
  user->SetPassword(user_vo::NewPassword("Changed99"), hasher);
  repo_->Update(ctx_, *user);

  // Reads the row anew on each call, because the attempts change the store and not the user object
  // held here.
  auto count = [&] { return repo_->GetByID(ctx_, user->ID())->GetAuthData().FailedLoginAttempts; };
  // The attempt that reaches the limit of 5 is itself still allowed. It sets the lock, which
  // refuses only later attempts.
  for (int i = 1; i <= 5; ++i) {
    EXPECT_TRUE(repo_->BeginLoginAttempt(ctx_, user->ID(), clock.Now(), 5, 30min)) << "attempt " << i;
    EXPECT_EQ(count(), i);
  }
  auto locked = repo_->GetByID(ctx_, user->ID());
  // The clock stands still, so the lock runs from 10:20:30.123456 to 10:50:30.123456. The attempt
  // at 29 minutes falls inside it.
  EXPECT_EQ(locked->GetAuthData().LockedUntil, TruncateToMicroseconds(clock.Now() + 30min));
  EXPECT_FALSE(repo_->BeginLoginAttempt(ctx_, user->ID(), clock.Now() + 29min, 5, 30min)) << "locked: not counted";
  EXPECT_EQ(count(), 5);

  // Past the lock, the next attempt counts and locks again at once.
  EXPECT_TRUE(repo_->BeginLoginAttempt(ctx_, user->ID(), clock.Now() + 31min, 5, 30min));
  // An expired lock does not reset the count. It goes on from 5 to 6, which is over the limit, so
  // the new lock lasts until 31 + 30 = 61 minutes after the start.
  EXPECT_EQ(count(), 6);
  EXPECT_EQ(repo_->GetByID(ctx_, user->ID())->GetAuthData().LockedUntil, TruncateToMicroseconds(clock.Now() + 61min));

  // The account is locked again at this moment, so this also shows that clearing removes a lock
  // still in force.
  repo_->ClearLoginFailures(ctx_, user->ID(), clock.Now() + 31min);
  const auto cleared = repo_->GetByID(ctx_, user->ID());
  EXPECT_EQ(cleared->GetAuthData().FailedLoginAttempts, 0);
  EXPECT_FALSE(cleared->GetAuthData().LockedUntil.has_value());
  EXPECT_NO_THROW(hasher.Verify("Changed99", *cleared->GetAuthData().PasswordHash))
      << "the password changed meanwhile stands";
  EXPECT_EQ(cleared->Version(), user->Version()) << "bookkeeping is no change of the account";

  // The result is false for an unknown account just as for a locked one, so the return value alone
  // does not tell them apart.
  EXPECT_FALSE(repo_->BeginLoginAttempt(ctx_, 424242, clock.Now(), 5, 30min)) << "no such account";
}

// A refused write is logged and reported with the server's reason, never
// with the values the statement carried: those include password hashes and
// token hashes.
TEST_F(UserRepositoryTest, RefusedWritesKeepTheirValuesOutOfLogsAndErrors) {
  infrastructure::auth::BcryptPasswordHasher hasher(4);
  auto taken = Stored("taken@example.com");
  // Never stored, but given a password and a reset token, so the refused insert carries both
  // hashes.
  auto twin = testing::NewTestUser("taken@example.com");
  twin->SetPassword(user_vo::NewPassword("Secret123"), hasher);
  (void)twin->GeneratePasswordResetToken();
  auto other = Stored("other@example.com");
  other->SetPassword(user_vo::NewPassword("Other1234"), hasher);
  // The stored user moves to the taken address and changes its password in one update, so the
  // refused statement carries a password hash as well.
  other->UpdateEmail(user_vo::NewEmail("taken@example.com"));

  // Copied before the failing calls. The dereferences rely on the passwords and the token having
  // been set above.
  const std::vector<std::string> secrets = {*twin->GetAuthData().PasswordHash, *twin->GetAuthData().PasswordResetToken,
                                            twin->SID(), *other->GetAuthData().PasswordHash};
  const std::string insert_error = ThrownText([&] { repo_->Create(ctx_, *twin); });
  const std::string update_error = ThrownText([&] { repo_->Update(ctx_, *other); });
  EXPECT_EQ(insert_error, "failed to create user: email already in use");
  EXPECT_EQ(update_error, "failed to update user: email already in use");

  // Shows that both failures were logged, so the scan below can't pass merely because there was
  // nothing to search.
  ASSERT_EQ(logs_.WithMessage("failed to create user in database").size(), 1u);
  ASSERT_EQ(logs_.WithMessage("failed to update user").size(), 1u);
  for (const auto& record : logs_.Records()) {
    // Dumps the whole record, so the search covers the structured fields as well as the message.
    const std::string line = record.dump();
    for (const auto& secret : secrets) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
}

TEST_F(UserRepositoryTest, StoreFailuresAreLoggedAndWrapped) {
  auto user = Stored("still@example.com");
  // The user had to be stored first. From here on the repository can't get a connection, so each
  // case below fails for the same reason.
  store_->DB()->Close();

  struct Case {
    const char* name;
    std::function<void()> call;
    const char* error;
    const char* log;
  };
  // List counts before it reads rows, so its failure surfaces as a count error.
  const Case cases[] = {
      {"GetByID", [&] { repo_->GetByID(ctx_, 1); }, "failed to get user: ", "failed to get user by ID"},
      {"GetBySID", [&] { repo_->GetBySID(ctx_, "usr_x"); }, "failed to get user: ", "failed to get user by SID"},
      {"GetByEmail", [&] { repo_->GetByEmail(ctx_, "x@example.com"); },
       "failed to get user: ", "failed to get user by email"},
      {"GetByIDs",
       [&] {
         repo_->GetByIDs(ctx_, {1, 2});
       },
       "failed to get users by IDs: ", "failed to get users by IDs"},
      {"GetByVerificationToken", [&] { repo_->GetByVerificationToken(ctx_, "t"); },
       "failed to get user: ", "failed to get user by verification token"},
      {"GetByPasswordResetToken", [&] { repo_->GetByPasswordResetToken(ctx_, "t"); },
       "failed to get user: ", "failed to get user by reset token"},
      {"Update",
       [&] {
         // Gives the aggregate a change, so that Update has something to write.
         user->UpdateName(user_vo::NewName("Other Name"));
         repo_->Update(ctx_, *user);
       },
       "failed to update user: ", "failed to update user"},
      {"Delete", [&] { repo_->Delete(ctx_, 1); }, "failed to delete user: ", "failed to delete user"},
      {"List", [&] { repo_->List(ctx_, PageOf(1, 10)); }, "failed to count users: ", "failed to count users"},
      {"Exists", [&] { repo_->Exists(ctx_, 1); }, "failed to check existence: ", "failed to check user existence"},
      {"ExistsByEmail", [&] { repo_->ExistsByEmail(ctx_, "x@example.com"); },
       "failed to check existence: ", "failed to check user existence by email"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = ThrownText(c.call);
    // Only the prefix is compared, since the rest of the text comes from the underlying failure.
    EXPECT_EQ(text.rfind(c.error, 0), 0u) << text;
    auto records = logs_.WithMessage(c.log);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back()["level"], "ERROR");
    EXPECT_TRUE(records.back().contains("error"));
  }
  // The database is still closed here, so a query would throw. An empty result shows that none was
  // attempted.
  EXPECT_TRUE(repo_->GetByIDs(ctx_, {}).empty()) << "an empty id list needs no query";
}

}  // namespace
}  // namespace tavok::infrastructure::repository
