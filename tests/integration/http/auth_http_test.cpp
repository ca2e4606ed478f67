// The /auth routes through a real socket, the real route table and the real
// user store.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/envelope.hpp"
#include "tests/support/http_fixtures.hpp"
#include "tests/support/user_api_fixture.hpp"

namespace tavok::testing {
namespace {

// The one answer for a wrong password and for an unknown address, so it does not tell whether the
// account exists. Written out in full, envelope included.
constexpr const char* kInvalid = R"({"success":false,"error":{"type":"error","message":"invalid email or password"}})";

// Runs on the fixture's own settings; tests that need a captured log or more workers have their
// own classes, which override Configure.
class AuthHTTPTest : public UserAPITest {};

// A store that fails is the server's fault, not the client's: the answer is
// the bare 500 with no driver text in it, and the request log carries the
// cause once.
class AuthOutageHTTPTest : public UserAPITest {
 protected:
  void Configure() override { log_ = logs_.Logger(); }
  LogCapture logs_;
};

TEST_F(AuthOutageHTTPTest, AStoreFailureIsA500WithoutItsTextAndIsLoggedOnce) {
  // The account has to exist before the table is renamed, and its refresh token is needed to get
  // the refresh case as far as the user lookup.
  const SignedIn ada = NewAccount("ada@example.com");
  ASSERT_FALSE(ada.refresh.empty());
  {
    // With the table renamed, queries on users fail while the database itself keeps answering. The
    // block drops this connection before the first request goes out.
    shared::db::Conn conn = store_->DB()->Acquire(shared::Context::Background());
    *conn << "RENAME TABLE users TO users_away";
  }
  constexpr const char* kBare =
      R"({"success":false,"error":{"type":"internal_error","message":"Internal server error occurred"}})";
  struct Case {
    const char* name;
    const char* target;
    std::string body;
    std::string logged;  // the start of the cause the request log carries
  } cases[] = {
      {"login", "/auth/login", R"({"email":"ada@example.com","password":"Secret123"})", "failed to get user: "},
      {"register", "/auth/register", R"({"email":"bob@example.com","name":"Bob Stone","password":"Secret123"})",
       "failed to check email existence: "},
      {"refresh", "/auth/refresh", R"({"refresh_token":")" + ada.refresh + R"("})", "failed to validate user"},
  };
  for (const auto& c : cases) {
    const auto r = Call("POST", c.target, c.body);
    EXPECT_EQ(r.status, 500) << c.name << ": " << r.body;
    EXPECT_EQ(r.body, kBare) << c.name;
    // Filtering by path and status leaves out requests that succeeded on the same path, so exactly
    // one record means the cause was logged once for this request.
    std::vector<nlohmann::json> records;
    for (const auto& rec : logs_.WithMessage("HTTP request completed"))
      if (rec.value("path", "") == c.target && rec.value("status", 0) == 500) records.push_back(rec);
    ASSERT_EQ(records.size(), 1u) << c.name;
    EXPECT_EQ(records[0]["level"], "ERROR") << c.name;
    // rfind with position 0 looks at the start alone, so what follows the prefix, such as driver
    // text, is left open. A missing error field reads as "" and fails.
    EXPECT_EQ(records[0].value("error", "").rfind(c.logged, 0), 0u) << c.name << ": " << records[0].dump();
  }
}

// One account goes through a whole session, each step using tokens from an earlier one: sign-in
// gives both, the refresh gives a new access token, and the logout made with that one must also
// end the session of the first refresh token.
TEST_F(AuthHTTPTest, RegisterLoginMeRefreshLogoutWithCookies) {
  auto reg = Register("ada@example.com", "Ada Lovelace");
  ASSERT_EQ(reg.status, 201) << reg.body;
  const auto reg_body = Body(reg);
  EXPECT_EQ(reg_body["message"], "registration successful, please verify your email");
  EXPECT_EQ(reg_body["data"]["email"], "ada@example.com");
  const std::string sid = reg_body["data"]["user_id"];
  EXPECT_EQ(sid.rfind("usr_", 0), 0u);
  EXPECT_TRUE(SetCookies(reg).empty()) << "registration opens no session";

  // remember_me does not stretch the refresh cookie.
  const SignedIn in = Login("ada@example.com", kPassword, /*remember=*/true);
  ASSERT_EQ(in.response.status, 200) << in.response.body;
  const auto cookies = SetCookies(in.response);
  ASSERT_EQ(cookies.size(), 2u);
  // 900 seconds is the 15 minutes also given as expires_in, and 604800 is 7 * 24 * 3600, seven
  // days, although remember_me was set.
  EXPECT_EQ(cookies[0], "access_token=" + in.access + "; Path=/; Max-Age=900; HttpOnly; SameSite=Lax");
  EXPECT_EQ(cookies[1], "refresh_token=" + in.refresh + "; Path=/; Max-Age=604800; HttpOnly; SameSite=Lax");
  const auto login_body = Body(in.response);
  EXPECT_EQ(login_body["message"], "login successful");
  EXPECT_EQ(login_body["data"]["expires_in"], 900);
  EXPECT_EQ(login_body["data"]["user"]["id"], sid);
  EXPECT_EQ(login_body["data"]["user"]["display_name"], "Ada Lovelace");
  EXPECT_EQ(in.response.body.find(in.access), std::string::npos) << "tokens travel only in cookies";
  EXPECT_EQ(in.response.body.find(in.refresh), std::string::npos);
  // The lower bound of 29 days leaves a day of slack for a session of 30 and still rules out one
  // of seven, the lifetime of the refresh cookie.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sessions WHERE device_name = 'test-agent/1.0' AND device_type = '' "
                  "AND ip_address = '127.0.0.1' AND expires_at > NOW() + INTERVAL 29 DAY"),
            1)
      << "device facts of a password login, 30-day session with remember_me";

  auto me = Call("GET", "/auth/me", {}, {{"Cookie", "access_token=" + in.access}});
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(Body(me)["message"], "success");
  EXPECT_EQ(Body(me)["data"]["email"], "ada@example.com");
  EXPECT_EQ(Body(me)["data"]["role"], "admin") << "the first account";

  // An access token is no refresh token.
  auto wrong = Call("POST", "/auth/refresh", R"({"refresh_token":")" + in.access + R"("})");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body, Refusal("invalid or expired refresh token"));

  // The cookie wins over the body; the refresh cookie is rewritten with the
  // same token.
  auto refreshed =
      Call("POST", "/auth/refresh", R"({"refresh_token":"ignored"})", {{"Cookie", "refresh_token=" + in.refresh}});
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  EXPECT_EQ(Body(refreshed)["data"]["expires_in"], 900);
  EXPECT_EQ(Body(refreshed)["message"], "token refreshed successfully");
  const auto new_cookies = SetCookies(refreshed);
  ASSERT_EQ(new_cookies.size(), 2u);
  EXPECT_EQ(new_cookies[1], "refresh_token=" + in.refresh + "; Path=/; Max-Age=604800; HttpOnly; SameSite=Lax");
  const std::string new_access = CookieValue(new_cookies[0]);
  EXPECT_EQ(Call("GET", "/auth/me", {}, {{"Authorization", "Bearer " + new_access}}).status, 200);

  auto out = Call("POST", "/auth/logout", {}, {{"Authorization", "Bearer " + new_access}});
  ASSERT_EQ(out.status, 200) << out.body;
  EXPECT_EQ(out.body, R"({"success":true,"message":"logout successful"})");
  // An empty value with Max-Age=0 makes a browser drop the cookie; Path must be the one it was set
  // with, or the browser would keep the old one.
  EXPECT_EQ(SetCookies(out), (std::vector<std::string>{"access_token=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax",
                                                       "refresh_token=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax"}));

  // The access token still passes the middleware; its session is already
  // gone, which is what a logout asks for.
  auto again = Call("POST", "/auth/logout", {}, {{"Authorization", "Bearer " + new_access}});
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, R"({"success":true,"message":"logout successful"})");
  EXPECT_EQ(SetCookies(again).size(), 2u);
  auto stale = Call("POST", "/auth/refresh", {}, {{"Cookie", "refresh_token=" + in.refresh}});
  EXPECT_EQ(stale.status, 401);
  EXPECT_EQ(stale.body, Refusal("invalid or expired refresh token"));
}

TEST_F(AuthHTTPTest, FirstAccountIsAdminTheSecondAUser) {
  const SignedIn first = NewAccount("first@example.com");
  const SignedIn second = NewAccount("second@example.com");
  EXPECT_EQ(Body(first.response)["data"]["user"]["role"], "admin");
  EXPECT_EQ(Body(second.response)["data"]["user"]["role"], "user");
}

// Sign-ups racing on an empty system: the decision is serialised, so exactly
// one of them becomes the administrator.
TEST_F(AuthHTTPTest, ConcurrentFirstRegistrationsMakeExactlyOneAdmin) {
  // A single run proves little about a race, so it is repeated three times with eight clients
  // each.
  constexpr int kRounds = 3;
  constexpr int kClients = 8;
  for (int round = 0; round < kRounds; ++round) {
    {
      shared::db::Conn conn = store_->DB()->Acquire(shared::Context::Background());
      *conn << "DELETE FROM users";
    }
    // The barrier releases the threads once all eight have arrived, so the sign-ups overlap. Its
    // count must equal the number of threads: with fewer threads the wait would never end.
    std::barrier start(kClients);
    std::atomic<int> created{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      // i is captured by value because the loop changes it while threads are starting; the rest
      // can go by reference, as the join comes before the end of its scope.
      clients.emplace_back([&, i] {
        start.arrive_and_wait();
        auto r = Register("racer" + std::to_string(round) + "-" + std::to_string(i) + "@example.com");
        if (r.status == 201) ++created;
      });
    }
    for (auto& t : clients) t.join();
    // Every sign-up must succeed: losing the race means becoming an ordinary user, not being
    // refused. The addresses differ by round and client, so none counts as taken.
    ASSERT_EQ(created.load(), kClients) << "round " << round;
    EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE role = 'admin'"), 1) << "round " << round;
    EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE role = 'admin' AND id = (SELECT MIN(id) FROM users)"), 1)
        << "the oldest account, round " << round;
  }
}

TEST_F(AuthHTTPTest, FiveWrongPasswordsLockTheAccountAndLettercaseDoesNotMatter) {
  ASSERT_EQ(Register("lock@example.com").status, 201);
  // The fifth wrong guess still gets the plain answer; the lock shows at the sixth attempt, even
  // though that one has the right password.
  for (int i = 1; i <= 5; ++i) {
    auto r = Login("lock@example.com", "Wrong12345").response;
    EXPECT_EQ(r.status, 401) << "attempt " << i;
    EXPECT_EQ(r.body, kInvalid) << "attempt " << i;
  }
  auto sixth = Login("lock@example.com", kPassword).response;
  EXPECT_EQ(sixth.status, 401);
  EXPECT_EQ(sixth.body, Refusal("account is temporarily locked due to too many failed login attempts"));
  EXPECT_TRUE(SetCookies(sixth).empty());

  ASSERT_EQ(Register("case@example.com").status, 201);
  auto upper = Login("CASE@Example.COM", kPassword);
  EXPECT_EQ(upper.response.status, 200) << upper.response.body;
  auto unknown = Login("nobody@example.com", kPassword).response;
  EXPECT_EQ(unknown.status, 401);
  EXPECT_EQ(unknown.body, kInvalid);
}

// A burst of wrong guesses sent together counts every one of them: the
// account locks, and the right password after the burst is refused. A
// worker for every guess and a slower hash let all of them run at once.
class BurstHTTPTest : public UserAPITest {
 protected:
  // Forty workers match the forty guesses of the test; with fewer, some would queue behind others
  // and no longer overlap, so change both together. Bcrypt's cost is an exponent: 8 means 2^8 =
  // 256 rounds.
  void Configure() override {
    workers_ = 40;
    cfg_.Auth.Password.BcryptCost = 8;
  }
};

TEST_F(BurstHTTPTest, ParallelWrongPasswordsLockTheAccount) {
  ASSERT_EQ(Register("burst@example.com").status, 201);
  constexpr int kGuesses = 40;
  std::barrier start(kGuesses);
  std::atomic<int> refused{0};
  std::vector<std::thread> guesses;
  for (int i = 0; i < kGuesses; ++i) {
    guesses.emplace_back([&] {
      start.arrive_and_wait();
      // Status alone is counted, since a guess may be answered as a wrong password or, once the
      // lock is set, as a locked account; both are 401.
      if (Login("burst@example.com", "Wrong12345").response.status == 401) ++refused;
    });
  }
  for (auto& t : guesses) t.join();
  EXPECT_EQ(refused.load(), kGuesses);
  // This catches lost updates: if forty guesses each read 0 and wrote 1, the column would hold 1
  // and the account would stay open.
  EXPECT_GE(Count("SELECT failed_login_attempts FROM users WHERE email = 'burst@example.com'"), 5);

  auto right = Login("burst@example.com", kPassword).response;
  EXPECT_EQ(right.status, 401);
  EXPECT_EQ(right.body, Refusal("account is temporarily locked due to too many failed login attempts"));
  EXPECT_TRUE(SetCookies(right).empty());
}

// A JSON number no double holds is a malformed body like any other, from
// anyone: 400, and nothing at error level in the log.
TEST_F(AuthOutageHTTPTest, ANumberBeyondADoubleIsAMalformedBody) {
  // A double ends near 1.8e308, so 1e400 does not fit. The same text is expected on all three
  // routes, because the body fails as JSON before the fields of a request matter.
  for (const char* target : {"/auth/login", "/auth/register", "/auth/forgot-password"}) {
    const auto r = Call("POST", target, R"({"email":"a@example.com","password":1e400})");
    EXPECT_EQ(r.status, 400) << target << ": " << r.body;
    EXPECT_EQ(r.body, Refusal("number 1e400 out of range")) << target;
  }
  // Looks at the whole capture, not just the request records, so an error logged anywhere on the
  // way would be found.
  for (const auto& record : logs_.Records()) {
    EXPECT_NE(record.value("level", ""), "ERROR") << record.dump();
    EXPECT_FALSE(record.contains("stack")) << record.dump();
  }
}

// A role taken away shows in the next access token, whatever the refresh
// token says; a suspended account gets none.
TEST_F(AuthHTTPTest, RefreshTakesRoleAndStatusFromTheStoredUser) {
  const SignedIn root = NewAccount("root@example.com");
  SignedIn bob = NewAccount("bob@example.com");
  const std::string bob_sid = SIDOf(bob);

  ASSERT_EQ(As(root, "PATCH", "/users/" + bob_sid, R"({"role":"admin"})").status, 200);
  // Bob has to sign in again, because an access token keeps the role it was issued with. His
  // refresh token now dates from his time as administrator, which is what makes the check after
  // the demotion meaningful.
  bob = Login("bob@example.com");
  ASSERT_EQ(As(bob, "GET", "/users").status, 200) << "bob signs in as an administrator";

  ASSERT_EQ(As(root, "PATCH", "/users/" + bob_sid, R"({"role":"user"})").status, 200);
  EXPECT_EQ(As(bob, "GET", "/users").status, 200) << "an issued access token keeps its role until it expires";

  auto refreshed = Call("POST", "/auth/refresh", R"({"refresh_token":")" + bob.refresh + R"("})");
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  const SignedIn demoted{CookieValue(SetCookies(refreshed)[0]), bob.refresh, refreshed};
  auto denied = As(demoted, "GET", "/users");
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(denied.body, R"({"error":"admin access required"})");

  ASSERT_EQ(As(root, "PATCH", "/users/" + bob_sid, R"({"status":"suspended"})").status, 200);
  // The same refresh token was accepted a moment ago, so this 401 comes from the stored status;
  // its text differs from that for a bad token.
  auto suspended = Call("POST", "/auth/refresh", R"({"refresh_token":")" + bob.refresh + R"("})");
  EXPECT_EQ(suspended.status, 401);
  EXPECT_EQ(suspended.body, Refusal("account is not active"));
}

TEST_F(AuthHTTPTest, BindingAndMissingTokenRefusals) {
  // Needed by the row that registers the same address in capitals. The other rows stand alone, and
  // as all are refused, none of them prepares anything for the next.
  ASSERT_EQ(Register("taken@example.com").status, 201);
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    std::string body;
    int status;
    // With two broken rules the messages are joined by a newline, name before password. The name
    // "A" fails the min rule where "Al" in the first row passes it, so that row reports the e-mail
    // alone.
    std::string want;
  } cases[] = {
      {"register, bad e-mail", "POST", "/auth/register", R"({"email":"bad","name":"Al","password":"Secret123"})", 400,
       Refusal("Key: 'RegisterRequest.Email' Error:Field validation for 'Email' failed on the 'email' tag")},
      {"register, two rules", "POST", "/auth/register", R"({"email":"x@example.com","name":"A","password":"short"})",
       400,
       Refusal("Key: 'RegisterRequest.Name' Error:Field validation for 'Name' failed on the 'min' tag\n"
               "Key: 'RegisterRequest.Password' Error:Field validation for 'Password' failed on the 'min' tag")},
      {"register, taken in other case", "POST", "/auth/register",
       R"({"email":"TAKEN@example.com","name":"Al Bo","password":"Secret123"})", 400,
       Refusal("registration failed, please check your information or try logging in")},
      {"login, empty", "POST", "/auth/login", "{}", 400,
       Refusal("Key: 'LoginRequest.Email' Error:Field validation for 'Email' failed on the 'required' tag\n"
               "Key: 'LoginRequest.Password' Error:Field validation for 'Password' failed on the 'required' tag")},
      {"verify-email, no token", "POST", "/auth/verify-email", "{}", 400, Refusal("token is required")},
      {"verify-email GET, no token", "GET", "/auth/verify-email", "", 400, Refusal("token is required")},
      {"refresh, no token", "POST", "/auth/refresh", "", 400, Refusal("refresh token is required")},
      {"refresh, empty cookie and body", "POST", "/auth/refresh", R"({"refresh_token":""})", 400,
       Refusal("refresh token is required")},
      {"me, signed out", "GET", "/auth/me", "", 401, Refusal("missing authorization token")},
      {"logout, signed out", "POST", "/auth/logout", "", 401, Refusal("missing authorization token")},
  };
  for (const auto& c : cases) {
    auto r = Call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.body, c.want) << c.name;
  }
}

}  // namespace
}  // namespace tavok::testing
