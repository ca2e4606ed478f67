// The session store against the real MariaDB, with the business clock moved
// by the test.
#include "internal/infrastructure/repository/session_repository.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/time_format.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/user_store_fixture.hpp"

namespace tavok::infrastructure::repository {
namespace {

using namespace std::chrono_literals;
using domain::user::Session;
using shared::utils::ParseRFC3339;
using shared::utils::TruncateToMicroseconds;

// Checks that sessions are stored in full, that expiry hides them from some reads but not others,
// and that a missing session is told apart from a failing database. Expiry is judged against the
// manual clock the fixture creates, which starts at this instant, so the tests move time instead
// of waiting. Stored writes a session relative to that clock; a test then sets the clock and looks
// the session up by ID, hash or user. ExpectSame and ExpectSessionNotFound hold the two outcomes
// the tests compare most.
const shared::Instant kSessionsStart = ParseRFC3339("2026-05-01T08:00:00.987654321Z");

// The store keeps microseconds while a new session may carry nanoseconds, so the wanted times are
// cut before comparing: .987654321 must read back as .987654. The argument order matters, since
// the value read is not cut; a read that returned extra digits would fail.
void ExpectSame(const Session& got, const Session& want) {
  EXPECT_EQ(got.ID, want.ID);
  EXPECT_EQ(got.UserID, want.UserID);
  EXPECT_EQ(got.DeviceName, want.DeviceName);
  EXPECT_EQ(got.DeviceType, want.DeviceType);
  EXPECT_EQ(got.IPAddress, want.IPAddress);
  EXPECT_EQ(got.UserAgent, want.UserAgent);
  EXPECT_EQ(got.TokenHash, want.TokenHash);
  EXPECT_EQ(got.RefreshTokenHash, want.RefreshTokenHash);
  EXPECT_EQ(got.ExpiresAt, TruncateToMicroseconds(want.ExpiresAt));
  EXPECT_EQ(got.LastActivityAt, TruncateToMicroseconds(want.LastActivityAt));
  EXPECT_EQ(got.CreatedAt, TruncateToMicroseconds(want.CreatedAt));
}

// The not-found application error, or a description of what was thrown.
void ExpectSessionNotFound(const std::function<void()>& call) {
  try {
    call();
    // ADD_FAILURE records the failure without throwing, so control does not pass into the catch
    // block below.
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    auto app = shared::errors::GetAppError(e);
    // Stops here when the error is not an application error, because the lines below dereference
    // app. It returns from this helper alone; the calling test goes on.
    ASSERT_TRUE(app) << e.what();
    EXPECT_EQ(app->TypeText(), "not_found");
    EXPECT_EQ(app->Code(), 404);
    EXPECT_EQ(app->Message(), "session not found");
  }
}

class SessionRepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVOK_REQUIRE_SERVICES();
    store_ = std::make_unique<testing::MigratedDatabase>("sessions");
    repo_ = std::make_shared<SessionRepository>(store_->DB());
    // The repository is built without a clock argument and yet follows this one, so the clock has
    // to exist before a session is stored or read by the tests.
    clock_ = std::make_unique<testing::ManualClock>(kSessionsStart);
  }

  // A stored session of the user that ends `lifetime` from now.
  Session Stored(std::uint64_t user_id, std::chrono::nanoseconds lifetime, std::string tag) {
    Session s = domain::user::NewSession(user_id, "Firefox on Linux", "web", "203.0.113.7",
                                         "Mozilla/5.0 (X11; Linux x86_64)", clock_->Now() + lifetime);
    // The tag overwrites as many characters as it has, so the hash stays 64 long: "x" gives x
    // followed by 63 a's. The refresh hash is filled with b's, so the two differ for one session;
    // sessions that share a tag would share both hashes.
    s.TokenHash = std::string(64, 'a').replace(0, tag.size(), tag);
    s.RefreshTokenHash = std::string(64, 'b').replace(0, tag.size(), tag);
    repo_->Create(ctx_, s);
    return s;
  }

  const shared::Context ctx_ = shared::Context::Background();
  std::unique_ptr<testing::MigratedDatabase> store_;
  std::shared_ptr<SessionRepository> repo_;
  std::unique_ptr<testing::ManualClock> clock_;
};

TEST_F(SessionRepositoryTest, EveryColumnReadsBackAsWritten) {
  // The 600-character name and 2000-character agent would be cut or refused by narrower columns,
  // the address is IPv6, and the extra nanosecond makes the expiry end in digits the column cannot
  // keep.
  Session s = domain::user::NewSession(7, std::string(600, 'n'), "mobile", "2001:db8::1", std::string(2000, 'u'),
                                       kSessionsStart + 24h + 1ns);
  s.TokenHash = std::string(64, 'c');
  s.RefreshTokenHash = std::string(64, 'd');
  repo_->Create(ctx_, s);
  ExpectSame(repo_->GetByID(ctx_, s.ID), s);
  ExpectSame(repo_->GetByTokenHash(ctx_, s.TokenHash), s);
  ExpectSame(repo_->GetByRefreshTokenHash(ctx_, s.RefreshTokenHash), s);

  try {
    repo_->Create(ctx_, s);
    // Reached when the second insert succeeds; FAIL leaves the test at once.
    FAIL() << "a second row with the same id was stored";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()).rfind("failed to create session: ", 0), 0u) << e.what();
  }
}

TEST_F(SessionRepositoryTest, HashLookupsFindOnlySessionsThatHaveNotExpired) {
  const Session s = Stored(1, 1h, "x");

  struct Step {
    const char* when;
    std::chrono::nanoseconds clock_offset;  // from the session's expiry
    bool found_by_hash;
  };
  // One microsecond is the smallest step the stored expiry can tell apart, so the middle rows test
  // the boundary as closely as the column allows.
  const Step steps[] = {
      {"an hour before the end", -1h, true},
      {"one microsecond before the end", -1us, true},
      {"one microsecond after the end", 1us, false},
      {"a day after the end", 24h, false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.when);
    // Set from the expiry rather than advanced, so each step stands alone and offsets do not add
    // up.
    clock_->Set(s.ExpiresAt + step.clock_offset);
    if (step.found_by_hash) {
      EXPECT_EQ(repo_->GetByTokenHash(ctx_, s.TokenHash).ID, s.ID);
      EXPECT_EQ(repo_->GetByRefreshTokenHash(ctx_, s.RefreshTokenHash).ID, s.ID);
      EXPECT_EQ(repo_->GetByUserID(ctx_, 1).size(), 1u);
    } else {
      ExpectSessionNotFound([&] { repo_->GetByTokenHash(ctx_, s.TokenHash); });
      ExpectSessionNotFound([&] { repo_->GetByRefreshTokenHash(ctx_, s.RefreshTokenHash); });
      EXPECT_TRUE(repo_->GetByUserID(ctx_, 1).empty());
    }
    // Lookup by ID ignores expiry, so callers that use it have to check the expiry themselves.
    EXPECT_EQ(repo_->GetByID(ctx_, s.ID).ID, s.ID) << "the row is still there";
  }
  // A refresh hash must not be accepted where a token hash is expected, although the session is
  // the same.
  ExpectSessionNotFound([&] { repo_->GetByTokenHash(ctx_, s.RefreshTokenHash); });
  ExpectSessionNotFound([&] { repo_->GetByID(ctx_, "missing"); });
}

TEST_F(SessionRepositoryTest, GetByUserIDListsLiveSessionsMostRecentlyActiveFirst) {
  Session older = Stored(5, 2h, "older");
  clock_->Advance(1min);
  Session newer = Stored(5, 2h, "newer");
  // Created one minute in with 30 seconds to live, so it ends at 1:30 and the list is read at
  // 2:00.
  Stored(5, 30s, "ending");  // has ended by the time the list is read
  Stored(6, 2h, "other");

  clock_->Advance(1min);
  // Activity is now at two minutes for this session and at one minute for the newer one, so the
  // order reverses that of creation. The call changes just the copy; the Update below is what the
  // list sees.
  older.UpdateActivity();  // now the most recently active
  repo_->Update(ctx_, older);

  std::vector<std::string> ids;
  for (const auto& s : repo_->GetByUserID(ctx_, 5)) ids.push_back(s.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{older.ID, newer.ID}));
  EXPECT_TRUE(repo_->GetByUserID(ctx_, 99).empty());
}

TEST_F(SessionRepositoryTest, UpdatesAndDeletesOfMissingSessions) {
  Session s = Stored(3, 1h, "s");
  // Matters because MariaDB by default reports zero affected rows for an identical write, which
  // must not turn into "session not found".
  EXPECT_NO_THROW(repo_->Update(ctx_, s)) << "writing the stored values again still finds the row";
  s.TokenHash = std::string(64, 'e');
  repo_->Update(ctx_, s);
  EXPECT_EQ(repo_->GetByTokenHash(ctx_, s.TokenHash).ID, s.ID);

  repo_->Delete(ctx_, s.ID);
  ExpectSessionNotFound([&] { repo_->GetByID(ctx_, s.ID); });
  // After the delete, an update must not insert the session again; it reports the missing row, as
  // a second delete does.
  ExpectSessionNotFound([&] { repo_->Update(ctx_, s); });
  ExpectSessionNotFound([&] { repo_->Delete(ctx_, s.ID); });
}

TEST_F(SessionRepositoryTest, BulkDeletes) {
  EXPECT_NO_THROW(repo_->DeleteByUserID(ctx_, 42)) << "a user without sessions";

  Stored(8, 1h, "a");
  Stored(8, 2h, "b");
  const Session kept = Stored(9, 1h, "c");
  repo_->DeleteByUserID(ctx_, 8);
  // Both sessions still had an hour or more to live, so the empty list comes from the delete and
  // not from expiry.
  EXPECT_TRUE(repo_->GetByUserID(ctx_, 8).empty());
  EXPECT_EQ(repo_->GetByUserID(ctx_, 9).size(), 1u);

  const Session ending = Stored(9, 10min, "d");
  // The clock stands exactly on this session's expiry, ten minutes in, while the kept one runs for
  // an hour.
  clock_->Set(ending.ExpiresAt);  // "at or before now" counts as ended
  repo_->DeleteExpired(ctx_);
  // Looked up by ID because that read ignores expiry: not finding it proves the row is gone, not
  // merely hidden.
  ExpectSessionNotFound([&] { repo_->GetByID(ctx_, ending.ID); });
  EXPECT_EQ(repo_->GetByID(ctx_, kept.ID).ID, kept.ID);
}

TEST_F(SessionRepositoryTest, StoreFailuresNameTheStep) {
  const Session s = Stored(1, 1h, "f");
  // The session has to be stored before this point, since each repository call after it is
  // expected to fail.
  store_->DB()->Close();
  struct Case {
    std::function<void()> call;
    // The prefix the message must start with; the database's own text follows it and is not
    // compared.
    const char* error;
  };
  const Case cases[] = {
      {[&] { repo_->Create(ctx_, s); }, "failed to create session: "},
      {[&] { repo_->GetByID(ctx_, s.ID); }, "failed to get session by ID: "},
      {[&] { repo_->GetByUserID(ctx_, 1); }, "failed to get sessions by user ID: "},
      {[&] { repo_->GetByTokenHash(ctx_, s.TokenHash); }, "failed to get session by token hash: "},
      {[&] { repo_->GetByRefreshTokenHash(ctx_, s.RefreshTokenHash); },
       "failed to get session by refresh token hash: "},
      {[&] { repo_->Update(ctx_, s); }, "failed to update session: "},
      {[&] { repo_->Delete(ctx_, s.ID); }, "failed to delete session: "},
      {[&] { repo_->DeleteByUserID(ctx_, 1); }, "failed to delete sessions by user ID: "},
      {[&] { repo_->DeleteExpired(ctx_); }, "failed to delete expired sessions: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    try {
      c.call();
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
      // If a lost connection looked like a 404, a caller would treat a live session as absent.
      EXPECT_FALSE(shared::errors::GetAppError(e)) << "a store failure is no not-found";
    }
  }
}

}  // namespace
}  // namespace tavok::infrastructure::repository
