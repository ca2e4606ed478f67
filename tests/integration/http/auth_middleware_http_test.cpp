// The authentication middleware as a client meets it: a real socket, real
// tokens and the real user store.
#include "internal/interfaces/http/middleware/auth_middleware.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/infrastructure/auth/jwt_service.hpp"
#include "internal/infrastructure/repository/user_repository.hpp"
#include "internal/interfaces/http/engine.hpp"
#include "internal/interfaces/http/response.hpp"
#include "internal/interfaces/http/server/http_server.hpp"
#include "tests/support/envelope.hpp"
#include "tests/support/http_fixtures.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/raw_http_client.hpp"
#include "tests/support/test_server.hpp"
#include "tests/support/user_store_fixture.hpp"

namespace tavok::interfaces::http {
namespace {

using namespace std::chrono_literals;
namespace mw = middleware;
using testing::Refusal;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The fixture's service and the socketless test at the end both sign and verify with this key, so
// a token made under a different key must fail verification.
const char kSecret[] = "a-test-signing-key-of-more-than-32-bytes";

// Each test gets its own database, two stored users and a server with the single route /me behind
// the middleware. The handler echoes the identity it finds in the context, so a test can compare
// what the middleware resolved with the user the token was made for.
class AuthMiddlewareHTTPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVOK_REQUIRE_SERVICES();
    store_ = std::make_unique<testing::MigratedDatabase>("authmw");
    users_ = std::make_shared<infrastructure::repository::UserRepository>(store_->DB(), testing::QuietLogger());
    // The 15 is the access token's life in minutes: the expiry test relies on a token passing at
    // 14 minutes and failing at 16.
    jwt_ = std::make_shared<infrastructure::auth::JWTService>(kSecret, 15, 7);

    alice_ = testing::NewTestUser("alice@example.com");
    users_->Create(ctx_, *alice_);
    bob_ = testing::NewTestUser("bob@example.com");
    users_->Create(ctx_, *bob_);

    mw::AuthMiddleware auth(jwt_, users_, logs_.Logger());
    auto engine = std::make_shared<Engine>();
    // The middleware object may go away: the step keeps what it needs.
    engine->GET("/me", auth.RequireAuth(), [](Context& c) {
      // An identity value the middleware did not set shows up as 0 or "?" in the reply, so a gap
      // fails a test's comparison instead of throwing inside the handler.
      nlohmann::ordered_json who;
      who["user_id"] = mw::GetUserID(c).value_or(0);
      who["user_uuid"] = mw::GetUserUUID(c).value_or("?");
      who["session_id"] = mw::GetSessionID(c).value_or("?");
      who["user_role"] = mw::GetUserRole(c).value_or("?");
      SuccessResponse(c, who);
    });
    server_ = std::make_unique<testing::TestServer>(engine);
  }

  testing::HttpResponse Get(const Headers& headers) {
    return testing::SendRequest(server_->Port(), "GET", "/me", {}, headers);
  }

  // Signs a token directly, without a sign-in request. The user need not exist in the store any
  // more when the token is used, which the refusal test depends on.
  std::string Access(const domain::user::UserPtr& user, std::string session = "sess-1") const {
    return jwt_->Generate(user->SID(), session, user->Role().String()).AccessToken;
  }

  // The identity the handler saw.
  static nlohmann::json Identity(const testing::HttpResponse& r) { return nlohmann::json::parse(r.body).at("data"); }

  testing::LogCapture logs_;
  shared::Context ctx_ = shared::Context::Background();
  std::unique_ptr<testing::MigratedDatabase> store_;
  std::shared_ptr<infrastructure::repository::UserRepository> users_;
  std::shared_ptr<infrastructure::auth::JWTService> jwt_;
  domain::user::UserPtr alice_, bob_;
  // Declared last and so destroyed first: the server goes while the store, the token service and
  // the log capture it uses are still alive.
  std::unique_ptr<testing::TestServer> server_;
};

TEST_F(AuthMiddlewareHTTPTest, AValidTokenPassesTheIdentityOn) {
  // The session differs from the helper's default "sess-1", so the reply proves that the value
  // came from this token.
  auto r = Get({{"Authorization", "Bearer " + Access(alice_, "s-42")}});
  ASSERT_EQ(r.status, 200) << r.body;
  const auto who = Identity(r);
  // The token is generated from the SID, session and role only, so the numeric ID has to come from
  // the user record looked up in the store.
  EXPECT_EQ(who["user_id"], alice_->ID()) << "stored as std::uint64_t";
  EXPECT_EQ(who["user_uuid"], alice_->SID());
  EXPECT_EQ(who["session_id"], "s-42");
  EXPECT_EQ(who["user_role"], "user");
}

TEST_F(AuthMiddlewareHTTPTest, RefusalsInTheOrderOfTheChecks) {
  const std::string valid = Access(alice_);
  // Signed with the right key and for an existing user, so only its type can be the ground for
  // refusal.
  const std::string refresh = jwt_->Generate(alice_->SID(), "sess-1", "user").RefreshToken;
  // The token is valid in itself; deleting the user afterwards leaves the store lookup as the one
  // step that can fail. The object in memory keeps its ID and SID for the checks below.
  auto removed = testing::NewTestUser("removed@example.com");
  users_->Create(ctx_, *removed);
  const std::string removed_token = Access(removed);
  users_->Delete(ctx_, removed->ID());
  // It names a real user, so the signature alone must stop it, whatever role it claims.
  const std::string foreign = infrastructure::auth::JWTService("another-signing-key-of-32-bytes-or-more", 15, 7)
                                  .Generate(alice_->SID(), "sess-1", "admin")
                                  .AccessToken;

  struct Case {
    const char* name;
    Headers headers;
    const char* message;
  };
  // The rows follow the checks: is there a credential, is its form right, does it verify, is it an
  // access token, does the user exist. With two spaces the scheme still matches and the second
  // space becomes part of the token, so that row fails at verification and not at the format
  // check.
  const Case cases[] = {
      {"no credentials", {}, "missing authorization token"},
      {"empty header", {{"Authorization", ""}}, "missing authorization token"},
      {"other scheme", {{"Authorization", "Token " + valid}}, "invalid authorization header format"},
      {"scheme in lower case", {{"Authorization", "bearer " + valid}}, "invalid authorization header format"},
      {"scheme in capitals", {{"Authorization", "BEARER " + valid}}, "invalid authorization header format"},
      {"Bearer alone", {{"Authorization", "Bearer"}}, "invalid authorization header format"},
      {"token without scheme", {{"Authorization", valid}}, "invalid authorization header format"},
      {"two spaces after Bearer", {{"Authorization", "Bearer  " + valid}}, "invalid or expired token"},
      {"garbage token", {{"Authorization", "Bearer not.a.token"}}, "invalid or expired token"},
      {"signed with another key", {{"Authorization", "Bearer " + foreign}}, "invalid or expired token"},
      {"refresh token", {{"Authorization", "Bearer " + refresh}}, "invalid token type"},
      {"user removed after sign-in", {{"Authorization", "Bearer " + removed_token}}, "user not found"},
  };
  // The checks inside do not stop the loop, so every row is sent and the log counts below stay
  // meaningful after a failed row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Get(c.headers);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, Refusal(c.message));
  }

  // Three rows reach verification and fail there: two spaces, the garbage token and the other key.
  // Format errors stop earlier, and the refresh token verifies and is turned down later without
  // this warning.
  auto verify_warnings = logs_.WithMessage("failed to verify token");
  ASSERT_EQ(verify_warnings.size(), 3u);
  EXPECT_EQ(verify_warnings[0]["level"], "WARN");
  EXPECT_TRUE(verify_warnings[0].contains("error"));
  auto lookup_warnings = logs_.WithMessage("user not found by uuid");
  // Must stop the test on a mismatch, since the next lines read the first entry.
  ASSERT_EQ(lookup_warnings.size(), 1u);
  EXPECT_EQ(lookup_warnings[0]["user_uuid"], removed->SID());
  EXPECT_TRUE(lookup_warnings[0].contains("error"));
}

TEST_F(AuthMiddlewareHTTPTest, TheCookieDecidesWheneverItHoldsAToken) {
  const std::string alice = Access(alice_);
  const std::string bob = Access(bob_);

  // Both tokens are valid but belong to different users, so the identity in the reply tells which
  // one was used.
  auto both_valid = Get({{"Cookie", "access_token=" + alice}, {"Authorization", "Bearer " + bob}});
  ASSERT_EQ(both_valid.status, 200) << both_valid.body;
  EXPECT_EQ(Identity(both_valid)["user_uuid"], alice_->SID());

  // A cookie that fails verification is final: the good token in the header is not tried as a
  // fallback.
  auto bad_cookie = Get({{"Cookie", "access_token=expired.or.forged"}, {"Authorization", "Bearer " + bob}});
  EXPECT_EQ(bad_cookie.status, 401);
  EXPECT_EQ(bad_cookie.body, Refusal("invalid or expired token"));

  // An empty cookie value counts as no cookie, so the header decides and the reply names Bob. The
  // neighbouring cookies check that the value is cut at its own semicolon.
  auto empty_cookie = Get({{"Cookie", "theme=dark; access_token=; lang=en"}, {"Authorization", "Bearer " + bob}});
  ASSERT_EQ(empty_cookie.status, 200) << empty_cookie.body;
  EXPECT_EQ(Identity(empty_cookie)["user_uuid"], bob_->SID());

  auto cookie_only = Get({{"Cookie", "access_token=" + bob}});
  ASSERT_EQ(cookie_only.status, 200) << cookie_only.body;
  EXPECT_EQ(Identity(cookie_only)["user_uuid"], bob_->SID());
}

TEST_F(AuthMiddlewareHTTPTest, AnExpiredTokenIsRefused) {
  // Created before the token is signed, so that issue and expiry are measured on the same clock
  // that the test moves.
  testing::ManualClock clock(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
  const std::string token = Access(alice_);
  clock.Advance(14min);
  EXPECT_EQ(Get({{"Authorization", "Bearer " + token}}).status, 200);
  // Advances add up: 14 + 2 puts the clock 16 minutes after issue, past the 15 minute life.
  clock.Advance(2min);
  auto r = Get({{"Authorization", "Bearer " + token}});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, Refusal("invalid or expired token"));
}

// A store that fails says nothing about the token: the answer is the
// server's 500, so that the client keeps its token.
TEST_F(AuthMiddlewareHTTPTest, AStoreFailureIsTheServersFaultNotAnUnknownUser) {
  const std::string token = Access(alice_);
  // The token still verifies after this; the user lookup is what fails.
  store_->DB()->Close();
  auto r = Get({{"Authorization", "Bearer " + token}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, Refusal("internal_error", "Internal server error occurred"));
  // That warning is kept for a lookup that finds no user, so a store failure must not appear under
  // it.
  EXPECT_TRUE(logs_.WithMessage("user not found by uuid").empty());
}

// HTTP parsers drop blanks at the end of a header value, so "Bearer " with
// nothing after it cannot arrive through a socket; a proxy or an in-process
// caller can still hand the step that value.
TEST(AuthMiddlewareTest, BearerFollowedByASpaceAndNothingIsAnEmptyToken) {
  testing::LogCapture logs;
  auto jwt = std::make_shared<infrastructure::auth::JWTService>(kSecret, 15, 7);
  // A null user store is enough here because the request is refused at verification, before any
  // lookup.
  mw::AuthMiddleware auth(jwt, nullptr, logs.Logger());
  auto c = testing::NewContext("GET", "/me", {{"Authorization", "Bearer "}});
  bool reached = false;
  testing::RunChain(*c, {auth.RequireAuth(), [&](Context&) { reached = true; }});
  EXPECT_FALSE(reached);
  EXPECT_EQ(c->StatusCode(), 401);
  // Written out in full instead of through the helper, which pins the exact JSON a client
  // receives.
  EXPECT_EQ(c->ResponseBody(), R"({"success":false,"error":{"type":"error","message":"invalid or expired token"}})");
  // The one warning shows that the empty token went through verification, unlike a bare "Bearer",
  // which is refused for its format.
  EXPECT_EQ(logs.WithMessage("failed to verify token").size(), 1u);
}

}  // namespace
}  // namespace tavok::interfaces::http
