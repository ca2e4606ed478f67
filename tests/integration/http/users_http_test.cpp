// The /users routes through a real socket, the real route table and the
// real user store.
#include <gtest/gtest.h>

#include <barrier>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/domain/user/oauth_account.hpp"
#include "internal/infrastructure/repository/oauth_account_repository.hpp"
#include "tests/support/admin_bot.hpp"
#include "tests/support/envelope.hpp"
#include "tests/support/user_api_fixture.hpp"

namespace tavok::testing {
namespace {

// Keeps the order of the answer, so comparing the result checks sorting as well as membership.
// Each item must carry "email": a const json object cannot add a missing key on lookup.
std::vector<std::string> Emails(const nlohmann::json& items) {
  std::vector<std::string> out;
  for (const auto& u : items) out.push_back(u["email"]);
  return out;
}

class UsersHTTPTest : public UserAPITest {
 protected:
  // The administrator is registered anew for each test and is itself a row in the user table, so
  // totals and lists must count it.
  void SetUp() override {
    UserAPITest::SetUp();
    // A skip or a fatal failure in the base SetUp returns only from that function, so control
    // still comes back here. Without this check the sign-up would run on a fixture that is not
    // ready.
    if (IsSkipped() || HasFatalFailure()) return;
    admin_ = NewAdministrator("admin@example.com");
  }

  // Sends the create request as the administrator and returns the raw answer without asserting, so
  // callers can expect a 201 or a refusal. No role is sent, which is why the role=admin list
  // further down holds one address.
  HttpResponse CreateUser(const std::string& email, const std::string& name) {
    nlohmann::json body{{"email", email}, {"name", name}, {"password", kPassword}};
    return As(admin_, "POST", "/users", body.dump());
  }

  // Set once in SetUp and only read afterwards; the address race below uses it from several
  // threads at once.
  SignedIn admin_;
};

// The steps build on each other: the lists count on carol, bert and dora being created in that
// order, and the last requests need carol already deleted.
TEST_F(UsersHTTPTest, AdministratorCreatesListsReadsUpdatesAndDeletes) {
  auto created = CreateUser("carol@example.com", "carol jones");
  ASSERT_EQ(created.status, 201) << created.body;
  const auto c = Body(created);
  EXPECT_EQ(c["message"], "User created successfully");
  const std::string carol = c["data"]["id"];
  // The short form, keys in record order, metadata always present.
  const auto ordered = nlohmann::ordered_json::parse(created.body);
  // The body is parsed a second time as ordered_json because plain nlohmann::json keeps object
  // keys sorted by name, which would hide the order they were sent in.
  std::vector<std::string> keys;
  for (const auto& [k, v] : ordered["data"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "email", "name", "display_name", "initials", "role", "status",
                                            "created_at", "updated_at", "metadata"}));
  // The name was sent as "carol jones", yet the create answer leaves display_name empty; the read
  // by id below fills it with "Carol Jones".
  EXPECT_EQ(c["data"]["display_name"], "");
  EXPECT_EQ(c["data"]["metadata"], nlohmann::json::parse(R"({"can_perform_actions":false,"email_domain":"",
                                                            "is_business_email":false,"requires_verification":false})"));

  // The address is matched without regard to case, while the refusal echoes it as the caller typed
  // it, not as stored.
  auto duplicate = CreateUser("CAROL@example.com", "Carol Two");
  EXPECT_EQ(duplicate.status, 409);
  EXPECT_EQ(duplicate.body, Refusal("conflict", "user with this email already exists", "CAROL@example.com"));

  ASSERT_EQ(CreateUser("bert@example.com", "Bert Smith").status, 201);
  ASSERT_EQ(CreateUser("dora@example.com", "Dora Lee").status, 201);

  // Four users; the sort field is read without regard to case.
  auto page1 = As(admin_, "GET", "/users?page_size=2&order_by=EMAIL&order=asc");
  // No page is given, so the first is served. Ascending order is admin, bert, carol, dora; with
  // two per page that makes 4 / 2 = 2 pages, and carol opens the second.
  ASSERT_EQ(page1.status, 200) << page1.body;
  const auto p1 = Body(page1)["data"];
  EXPECT_EQ(Emails(p1["items"]), (std::vector<std::string>{"admin@example.com", "bert@example.com"}));
  EXPECT_EQ(p1["total"], 4);
  EXPECT_EQ(p1["page"], 1);
  EXPECT_EQ(p1["page_size"], 2);
  EXPECT_EQ(p1["total_pages"], 2);
  auto page2 = As(admin_, "GET", "/users?page=2&page_size=2&order_by=email&order=ASC");
  EXPECT_EQ(Emails(Body(page2)["data"]["items"]), (std::vector<std::string>{"carol@example.com", "dora@example.com"}));
  // A field that may not be sorted on is not an error: the list falls back to its default order.
  // Dora was created last, so she comes first.
  auto newest = As(admin_, "GET", "/users?order_by=password_hash");
  EXPECT_EQ(Emails(Body(newest)["data"]["items"]).front(), "dora@example.com") << "unknown fields sort newest first";
  auto admins = As(admin_, "GET", "/users?role=admin");
  EXPECT_EQ(Emails(Body(admins)["data"]["items"]), std::vector<std::string>{"admin@example.com"});

  auto one = As(admin_, "GET", "/users/" + carol);
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(Body(one)["data"]["display_name"], "Carol Jones") << "reads give the full form";
  EXPECT_EQ(Body(one)["data"]["metadata"]["email_domain"], "example.com");
  auto by_email = As(admin_, "GET", "/users/email/CAROL@EXAMPLE.COM");
  EXPECT_EQ(Body(by_email)["data"]["id"], carol);

  auto updated = As(admin_, "PATCH", "/users/" + carol, R"({"name":"Carol Ann","status":"suspended"})");
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(Body(updated)["message"], "User updated successfully");
  EXPECT_EQ(Body(updated)["data"]["status"], "suspended");
  // BERT matches bert's stored address despite the case. The wording differs from the one for a
  // duplicate on create, so the two messages are not interchangeable.
  auto taken = As(admin_, "PATCH", "/users/" + carol, R"({"email":"BERT@example.com"})");
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(taken.body, Refusal("conflict", "email already in use", "BERT@example.com"));

  auto deleted = As(admin_, "DELETE", "/users/" + carol);
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(deleted.body, "");
  // Deleting twice does not answer 204 twice: once the user is gone, DELETE gives the same 404 as
  // GET.
  for (const char* method : {"DELETE", "GET"}) {
    auto gone = As(admin_, method, "/users/" + carol);
    EXPECT_EQ(gone.status, 404) << method;
    EXPECT_EQ(gone.body, Refusal("not_found", "user not found")) << method;
  }
}

// Administrators racing for one address: the store's unique index decides,
// and the loser hears what the check before the write says when it sees
// the address taken, never a 500.
TEST_F(UsersHTTPTest, ParallelChangesToOneAddressAnswerAsTheCheckWould) {
  // The same four accounts race in every round for a new address, so the winner of one round
  // enters the next holding the address it just won.
  constexpr int kRounds = 5;
  constexpr int kRacers = 4;
  std::vector<std::string> sids;
  // The racers are created one after another before any thread starts, so that only the address
  // change is contended. Thread i later uses sids[i].
  for (int i = 0; i < kRacers; ++i) {
    auto created = CreateUser("racer" + std::to_string(i) + "@example.com", "Racer Person");
    ASSERT_EQ(created.status, 201) << created.body;
    sids.push_back(Body(created)["data"]["id"]);
  }
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string wanted = "wanted" + std::to_string(round) + "@example.com";
    // Four racers and one sign-up make five arrivals. The count must equal the number of threads
    // that wait: one too many and they would all block forever, with the joins below never
    // returning.
    std::barrier start(kRacers + 1);
    std::mutex mu;
    std::map<int, std::vector<std::string>> answers;
    std::vector<std::thread> racers;
    for (int i = 0; i < kRacers; ++i) {
      // The index is captured by value because the loop changes it while threads start. The rest
      // is captured by reference, which holds because every thread is joined before the round's
      // locals go away.
      racers.emplace_back([&, i] {
        start.arrive_and_wait();
        auto r = As(admin_, "PATCH", "/users/" + sids[i], nlohmann::json{{"email", wanted}}.dump());
        // Locked only after the answer is in, so the requests themselves overlap and just the map
        // is guarded.
        std::lock_guard lock(mu);
        answers[r.status].push_back(r.body);
      });
    }
    // A sign-up for the address joins the race too.
    std::string signup;
    // Only this thread writes signup, and it is read after the join, so it needs no lock.
    std::thread registering([&] {
      start.arrive_and_wait();
      signup = Register(wanted).body;
    });
    for (auto& t : racers) t.join();
    registering.join();

    // The winner is either one racer or the sign-up. If a racer wins, there is one 200 and three
    // 409s; if the sign-up wins, there are four 409s, and answers[200] yields an empty list that
    // counts as 0.
    const int winners =
        static_cast<int>(answers[200].size()) + (signup.find("\"success\":true") != std::string::npos ? 1 : 0);
    EXPECT_EQ(winners, 1);
    for (const auto& body : answers[409]) EXPECT_EQ(body, Refusal("conflict", "email already in use", wanted));
    // The two lists must add up to all four racers, so an answer with any other status, such as a
    // 500, leaves the sum short. The lambda runs only on failure and prints every answer with its
    // status.
    EXPECT_EQ(answers[200].size() + answers[409].size(), static_cast<std::size_t>(kRacers)) << [&] {
      std::string all;
      for (const auto& [status, bodies] : answers)
        for (const auto& b : bodies) all += std::to_string(status) + " " + b + "\n";
      return all;
    }();
    // A losing sign-up gets a general refusal that does not say the address is taken, unlike the
    // 409 an administrator sees.
    if (signup.find("\"success\":true") == std::string::npos) {
      EXPECT_EQ(signup, Refusal("registration failed, please check your information or try logging in"));
    }
  }
}

// Sign-ups for one address at once: one account, and every other answer is
// the one a taken address gets.
TEST_F(UsersHTTPTest, ParallelSignUpsForOneAddressMakeOneAccount) {
  constexpr int kRounds = 3;
  constexpr int kClients = 6;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string email = "twin" + std::to_string(round) + "@example.com";
    // Here the clients alone meet at the barrier, so the count is exactly kClients. They all send
    // the same request, so the lambda needs no index.
    std::barrier start(kClients);
    std::mutex mu;
    std::vector<HttpResponse> answers;
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&] {
        start.arrive_and_wait();
        auto r = Register(email);
        std::lock_guard lock(mu);
        answers.push_back(r);
      });
    }
    for (auto& t : clients) t.join();
    int created = 0;
    for (const auto& r : answers) {
      if (r.status == 201) {
        ++created;
        continue;
      }
      EXPECT_EQ(r.status, 400) << r.body;
      EXPECT_EQ(r.body, Refusal("registration failed, please check your information or try logging in"));
    }
    EXPECT_EQ(created, 1);
    // The table is counted as well as the answers, so a second row could not go unnoticed behind a
    // refusal.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE email = '" + email + "'"), 1);
  }
}

// Deleting an account takes its sessions and sign-in identities with it, so
// nothing is left that signs in as a missing user.
TEST_F(UsersHTTPTest, DeletingAUserRemovesItsSessionsAndOAuthAccounts) {
  // Registration opens one session and the extra Login a second, which is where the 2 expected
  // below comes from.
  const SignedIn victim = NewAccount("victim@example.com");
  (void)Login("victim@example.com");
  const SignedIn bystander = NewAccount("bystander@example.com");
  const std::string sid = SIDOf(victim);
  // The routes know the user by its sid, but the related tables refer to the numeric id, so the
  // row is fetched through the repository to get it.
  const auto user = router_->users->UserRepo->GetBySID(shared::Context::Background(), sid);
  ASSERT_TRUE(user);
  // The identity is written straight through a repository on the same store, so no provider
  // sign-in is needed.
  infrastructure::repository::OAuthAccountRepository oauth(store_->DB());
  auto account = domain::user::NewOAuthAccount(user->ID(), "github", "gh-123", "victim@example.com");
  oauth.Create(shared::Context::Background(), account);
  const std::string uid = std::to_string(user->ID());
  // Shows that there are sessions to lose; without it the zero after the delete would prove
  // nothing.
  ASSERT_EQ(Count("SELECT COUNT(*) FROM sessions WHERE user_id = " + uid), 2);

  ASSERT_EQ(As(admin_, "DELETE", "/users/" + sid).status, 204);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE id = " + uid), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sessions WHERE user_id = " + uid), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM oauth_accounts WHERE user_id = " + uid), 0);
  EXPECT_FALSE(oauth.GetByProviderAndUserID(shared::Context::Background(), "github", "gh-123"));

  // The victim's refresh token was issued before the delete, so the 401 comes from its session
  // being gone.
  auto refresh = Call("POST", "/auth/refresh", R"({"refresh_token":")" + victim.refresh + R"("})");
  EXPECT_EQ(refresh.status, 401);
  auto other = Call("POST", "/auth/refresh", R"({"refresh_token":")" + bystander.refresh + R"("})");
  EXPECT_EQ(other.status, 200) << "other users' sessions stay";
}

TEST_F(UsersHTTPTest, PagingValuesThatCannotBeCountedAreRefused) {
  // The large values sit around integer limits. The page 92233720368547758 with size 100 gives
  // 9223372036854775800, which still fits a signed 64-bit integer by 7 and is refused all the
  // same, so the accepted range ends well before that product overflows.
  struct Case {
    const char* query;
    std::string want;
  } cases[] = {
      {"page=0", "Invalid page parameter"},
      {"page=abc", "Invalid page parameter"},
      {"page_size=-5", "Invalid page_size parameter"},
      {"page=9223372036854775807", "Invalid page parameter"},
      {"page=9223372036854775808", "Invalid page parameter"},
      {"page=92233720368547758&page_size=100", "Invalid page parameter"},
      {"page_size=18446744073709551616", "Invalid page_size parameter"},
  };
  for (const auto& c : cases) {
    auto r = As(admin_, "GET", std::string("/users?") + c.query);
    EXPECT_EQ(r.status, 400) << c.query;
    EXPECT_EQ(r.body, Refusal("validation_error", c.want)) << c.query;
  }
  // Too large a size is lowered to 100 rather than refused, and the answer reports the size
  // applied.
  auto big = As(admin_, "GET", "/users?page_size=500");
  EXPECT_EQ(Body(big)["data"]["page_size"], 100);
  // A page beyond the last is a valid, empty answer, not a 404. Skipping 2147483646 pages of 100
  // means 214748364600 rows, more than 32 bits can hold.
  auto far = As(admin_, "GET", "/users?page=2147483647&page_size=100");
  ASSERT_EQ(far.status, 200) << far.body;
  EXPECT_TRUE(Body(far)["data"]["items"].empty());
}

TEST_F(UsersHTTPTest, SignedInUsersReachTheirProfileButNotTheAdministration) {
  const SignedIn eve = NewAccount("eve@example.com", "Eve Adams");
  auto list = As(eve, "GET", "/users");
  EXPECT_EQ(list.status, 403);
  EXPECT_EQ(list.body, R"({"error":"admin access required"})");

  // The caller is no administrator, so this also shows that /users/me stays outside the check that
  // refused the list above.
  auto renamed = As(eve, "PATCH", "/users/me", R"({"name":"eve baker"})");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(Body(renamed)["message"], "profile updated successfully");
  EXPECT_EQ(Body(renamed)["data"]["display_name"], "Eve Baker") << "the profile answers in full";

  // Every row is refused, so none changes state for the next. Some pin the order of checks: a
  // malformed id is reported before a broken body, and a bad status on the unknown usr_x gives
  // 400, not 404. Eve's own address in another case counts as already in use.
  struct Case {
    const char* name;
    // A pointer, so that the table can mix the local account with the fixture's administrator;
    // both outlive the loop.
    const SignedIn* who;
    const char* method;
    std::string target;
    std::string body;
    int status;
    std::string want;
  } cases[] = {
      {"profile, short name", &eve, "PATCH", "/users/me", R"({"name":"A"})", 400,
       Refusal("error", "Key: 'UpdateProfileRequest.Name' Error:Field validation for 'Name' failed on the 'min' tag")},
      {"profile, nothing", &eve, "PATCH", "/users/me", "{}", 400,
       Refusal("validation_error", "at least one field must be provided for update")},
      {"profile, own address other case", &eve, "PATCH", "/users/me", R"({"email":"EVE@example.com"})", 400,
       Refusal("validation_error", "email already in use")},
      {"id, prefix only", &admin_, "GET", "/users/usr_", "", 400,
       Refusal("validation_error", "Invalid user ID format")},
      {"id, number", &admin_, "GET", "/users/42", "", 400, Refusal("validation_error", "Invalid user ID format")},
      {"id, unknown", &admin_, "GET", "/users/usr_x", "", 404, Refusal("not_found", "user not found")},
      {"id checked before the body", &admin_, "PATCH", "/users/42", "{not json", 400,
       Refusal("validation_error", "Invalid user ID format")},
      {"update, bad status", &admin_, "PATCH", "/users/usr_x", R"({"status":"pending"})", 400,
       Refusal("error",
               "Key: 'UpdateUserRequest.Status' Error:Field validation for 'Status' failed on the 'oneof' tag")},
      {"create, short password", &admin_, "POST", "/users", R"({"email":"a@b.c","name":"Ab","password":"short"})", 400,
       Refusal("error",
               "Key: 'CreateUserRequest.Password' Error:Field validation for 'Password' failed on the 'min' tag")},
  };
  for (const auto& c : cases) {
    auto r = As(*c.who, c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.body, c.want) << c.name;
  }
}

TEST_F(UsersHTTPTest, PasswordChangesAndAdministratorResetsEndSessions) {
  const SignedIn frank = NewAccount("frank@example.com");
  auto changed = As(frank, "PUT", "/users/me/password",
                    R"({"old_password":"Secret123","new_password":"Another123","logout_all_devices":true})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(changed.body, R"({"success":true,"message":"password changed successfully"})");
  EXPECT_EQ(Call("POST", "/auth/refresh", R"({"refresh_token":")" + frank.refresh + R"("})").status, 401)
      << "logout_all_devices ends the caller's own session too";
  EXPECT_EQ(Login("frank@example.com", "Another123").response.status, 200);
  // Secret123 was right for the first change and is wrong now. Frank's sign-in still reaches the
  // handler, although his refresh token has already been refused.
  auto wrong_old =
      As(frank, "PUT", "/users/me/password", R"({"old_password":"Secret123","new_password":"Third12345"})");
  EXPECT_EQ(wrong_old.body, Refusal("validation_error", "old password is incorrect"));

  // A locked account, reset by the administrator, signs in at once.
  const SignedIn gina = NewAccount("gina@example.com");
  // The answers are dropped on purpose; what matters is that the reset below lets her sign in
  // after five failures.
  for (int i = 0; i < 5; ++i) (void)Login("gina@example.com", "Wrong12345");
  const std::string gina_sid = SIDOf(gina);
  // A password the rules refuse is the administrator's input error, not a
  // server failure, and changes nothing.
  auto weak = As(admin_, "PATCH", "/users/" + gina_sid + "/password", R"({"password":"lettersonly"})");
  EXPECT_EQ(weak.status, 400);
  EXPECT_EQ(weak.body, Refusal("validation_error", "invalid password: password must contain at least one number"));
  // The one session is from her registration: failed sign-ins open none, and the refused reset
  // must not have ended it.
  EXPECT_EQ(
      Count("SELECT COUNT(*) FROM sessions s JOIN users u ON u.id = s.user_id WHERE u.email = 'gina@example.com'"), 1);

  auto reset = As(admin_, "PATCH", "/users/" + gina_sid + "/password", R"({"password":"Fresh12345"})");
  ASSERT_EQ(reset.status, 200) << reset.body;
  EXPECT_EQ(reset.body, R"({"success":true,"message":"Password reset successfully"})");
  EXPECT_EQ(Call("POST", "/auth/refresh", R"({"refresh_token":")" + gina.refresh + R"("})").status, 401);
  EXPECT_EQ(Login("gina@example.com", "Fresh12345").response.status, 200);
  // The recorder holds the mail of the whole test, so a single "changed" notice, addressed to
  // gina, also shows that frank's own change sent none.
  std::vector<RecordingEmailService::Mail> notices;
  for (const auto& m : mail_->Sent())
    if (m.kind == "changed") notices.push_back(m);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].to, "gina@example.com");
}

// Every account made by registration or by an administrator is told to the
// bound administrators who want new-user notices.
class NewUserNoticesTest : public WithAdminBot<UsersHTTPTest> {};

TEST_F(NewUserNoticesTest, AdministratorsHearOfRegistrationsAndOfAccountsTheyCreate) {
  // The bot has to run and the administrator be bound before the accounts are made. The 900 given
  // here must be the one passed to WaitForTexts.
  StartBot();
  BindAdministrator(admin_, 900);
  const auto registered = NewAccount("reg@example.com", "Reg User");
  ASSERT_EQ(CreateUser("made@example.com", "Made User").status, 201);

  // The administrator's own sign-up in the fixture may be told late, once
  // they are bound: only the two accounts made here are looked at.
  auto notices = WaitForTexts(900, "邮箱：reg@example.com\n", 1);
  const auto made = WaitForTexts(900, "邮箱：made@example.com\n", 1);
  // Each notice is awaited by its own address, so they may arrive in either order; they are joined
  // here for one comparison.
  notices.insert(notices.end(), made.begin(), made.end());
  // Counted before going into a set, which would silently merge a repeated notice.
  ASSERT_EQ(notices.size(), 2u);
  std::set<std::string> heads;
  // Cuts the text off before the registration time, which differs from run to run. Were that line
  // absent, find would return npos, the whole text would stay and the comparison would fail.
  for (const auto& text : notices) heads.insert(text.substr(0, text.find("\n注册时间：")));
  const std::string made_sid =
      Body(As(admin_, "GET", "/users/email/made@example.com"))["data"]["id"].get<std::string>();
  // Both notices name the same source, whether the account was registered or made by an
  // administrator.
  EXPECT_EQ(heads, (std::set<std::string>{
                       "👤 <b>新用户注册</b>\n\n邮箱：reg@example.com\n名称：Reg User\nID：<code>" + SIDOf(registered) +
                           "</code>\n来源：注册",
                       "👤 <b>新用户注册</b>\n\n邮箱：made@example.com\n名称：Made User\nID：<code>" + made_sid +
                           "</code>\n来源：注册",
                   }));
}

}  // namespace
}  // namespace tavok::testing
