#pragma once

// The users API as a client meets it: the real route table from NewRouter,
// served on 127.0.0.1:0 over a scratch database with the shipped
// migrations, the test Redis, and a mail service that only records.

#include <gtest/gtest.h>
#include <soci/soci.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/application/user/usecases/request_password_reset_use_case.hpp"
#include "internal/infrastructure/cache/redis_client.hpp"
#include "internal/interfaces/http/engine.hpp"
#include "internal/interfaces/http/router/router.hpp"
#include "internal/interfaces/http/server/http_server.hpp"
#include "internal/interfaces/http/wire/user.hpp"
#include "internal/shared/config/config.hpp"
#include "internal/shared/db/database.hpp"
#include "tests/support/raw_http_client.hpp"
#include "tests/support/recording_email_service.hpp"
#include "tests/support/test_server.hpp"
#include "tests/support/user_store_fixture.hpp"

namespace tavok::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The words a failed OAuth sign-in shows, whatever went wrong.
inline constexpr const char* kOAuthFallback = "An unexpected error occurred during authentication. Please try again.";

// The value of one Set-Cookie header ("name=value; Path=/; ...").
inline std::string CookieValue(const std::string& set_cookie) {
  const auto eq = set_cookie.find('=');
  const auto semi = set_cookie.find(';');
  return set_cookie.substr(eq + 1, semi - eq - 1);
}

// Every Set-Cookie header of a response, in order.
inline std::vector<std::string> SetCookies(const HttpResponse& r) {
  std::vector<std::string> out;
  for (const auto& [k, v] : r.headers) {
    if (k.size() == 10 && (k == "Set-Cookie" || k == "set-cookie")) out.push_back(v);
  }
  return out;
}

inline nlohmann::json Body(const HttpResponse& r) { return nlohmann::json::parse(r.body); }

// Signs the account in at the server on `port`: its access token (the
// first cookie), or "" with a test failure when the sign-in fails.
inline std::string AccessTokenOf(std::uint16_t port, const std::string& email, const std::string& password) {
  const auto login =
      SendRequest(port, "POST", "/auth/login", nlohmann::json{{"email", email}, {"password", password}}.dump(),
                  {{"Content-Type", "application/json"}});
  const auto cookies = SetCookies(login);
  EXPECT_EQ(cookies.size(), 2u) << login.status << " " << login.body;
  return cookies.empty() ? std::string() : CookieValue(cookies[0]);
}

// The tokens of a signed-in client.
struct SignedIn {
  std::string access;
  std::string refresh;
  HttpResponse response;
};

class UserAPITest : public ::testing::Test {
 protected:
  static constexpr const char* kSecret = "test-signing-key-that-is-longer-than-32-bytes";
  static constexpr const char* kPassword = "Secret123";

  void SetUp() override {
    TAVOK_REQUIRE_SERVICES();
    store_ = std::make_unique<MigratedDatabase>("userapi");
    // A Redis database of its own: keys such as agents' presence marks
    // name internal ids, which repeat across the tests running at once.
    cfg_.Redis = ScratchRedisConfig();
    cfg_.Database = store_->Config();
    cfg_.Auth.JWT.Secret = kSecret;
    cfg_.Auth.Password.BcryptCost = 4;  // the cheapest cost bcrypt allows
    log_ = QuietLogger();
    overrides_.Users.Email = mail_;
    // The bot manager follows settings writes and may build a client: a
    // closed loopback port instead of the real Bot API.
    cfg_.Telegram.APIBaseURL = "http://127.0.0.1:1";
    Configure();
    if (HasFatalFailure()) return;
    router_ = interfaces::http::router::NewRouter(router_db_ ? router_db_ : store_->DB(), cfg_, log_, overrides_);
    Composed();
    router_->SetupRoutes(cfg_);
    // As the server command does before serving (without its scheduled
    // jobs and bot, which tests start where they need them).
    router_->starts.Run();

    interfaces::http::server::Options options = TestServerOptions();
    options.io_threads = 2;
    options.worker_threads = workers_;
    options.logger = log_;
    server_ = std::make_unique<TestServer>(router_->engine, options);
  }

  // The server command's own order: the router's shutdown closes the agent
  // websockets and stops every thread that writes to a connection before
  // the server (and its I/O loop) goes.
  void TearDown() override {
    if (router_) router_->Shutdown();
    server_.reset();
    router_.reset();
    if (router_db_) router_db_->Close();
  }

  // Runs before the router is built: change cfg_, log_ or overrides_ here
  // (an empty overrides_.Users.Email sends real mail as cfg_.Email says), or set
  // router_db_ to serve from another pool on the same database.
  virtual void Configure() {}
  // Runs once the router is built, before its routes are set up, its parts
  // started and served.
  virtual void Composed() {}

  HttpResponse Call(std::string_view method, std::string_view target, std::string_view body = {},
                    Headers headers = {}) {
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return SendRequest(server_->Port(), method, target, body, headers);
  }
  HttpResponse As(const SignedIn& who, std::string_view method, std::string_view target, std::string_view body = {}) {
    return Call(method, target, body, {{"Authorization", "Bearer " + who.access}});
  }

  HttpResponse Register(const std::string& email, const std::string& name = "Some Body",
                        const std::string& password = kPassword) {
    nlohmann::json body{{"email", email}, {"name", name}, {"password", password}};
    return Call("POST", "/auth/register", body.dump());
  }

  // Signs in; the tokens come from the cookies (empty when refused).
  SignedIn Login(const std::string& email, const std::string& password = kPassword, bool remember = false) {
    nlohmann::json body{{"email", email}, {"password", password}, {"remember_me", remember}};
    SignedIn s;
    s.response = Call("POST", "/auth/login", body.dump(), {{"User-Agent", "test-agent/1.0"}});
    const auto cookies = SetCookies(s.response);
    if (cookies.size() == 2) {
      s.access = CookieValue(cookies[0]);
      s.refresh = CookieValue(cookies[1]);
    }
    return s;
  }

  // Registers and signs in.
  SignedIn NewAccount(const std::string& email, const std::string& name = "Some Body") {
    const auto r = Register(email, name);
    EXPECT_EQ(r.status, 201) << r.body;
    return Login(email);
  }

  // An address no other test (nor an earlier run of this one) uses, for
  // what the server keeps outside the scratch database: the forgotten-
  // password wait lives in the shared test Redis.
  std::string UniqueEmail(std::string_view local) const {
    return std::string(local) + "." + store_->Config().Database + "@example.com";
  }

  // Ends the forgotten-password wait of fixed addresses a test uses, which
  // an earlier run may have left in the shared test Redis.
  void ClearResetWaits(const std::vector<std::string>& emails) {
    auto redis = infrastructure::cache::RedisClient::New(cfg_.Redis);
    std::vector<std::string> keys;
    for (const auto& e : emails) {
      keys.push_back(std::string(application::user::RequestPasswordResetUseCase::kWaitKeyPrefix) + e);
    }
    redis->Del(shared::Context::Background(), keys);
  }

  // Registers and signs in the first account of the database, which is
  // made the administrator.
  SignedIn NewAdministrator(const std::string& email, const std::string& name = "Ad Min") {
    SignedIn admin = NewAccount(email, name);
    EXPECT_EQ(Body(admin.response)["data"]["user"]["role"], "admin") << email << " is not the first account";
    return admin;
  }

  std::string SIDOf(const SignedIn& who) {
    auto me = As(who, "GET", "/auth/me");
    return Body(me)["data"]["id"];
  }

  long long Count(const std::string& sql) {
    shared::db::Conn conn = store_->DB()->Acquire(shared::Context::Background());
    long long n = 0;
    *conn << sql, soci::into(n);
    return n;
  }

  shared::config::Config cfg_;
  std::unique_ptr<MigratedDatabase> store_;
  std::shared_ptr<shared::db::Database> router_db_;
  int workers_ = 8;  // the server's worker threads
  shared::logger::LoggerPtr log_;
  std::shared_ptr<RecordingEmailService> mail_ = std::make_shared<RecordingEmailService>();
  interfaces::http::router::Overrides overrides_;
  std::unique_ptr<interfaces::http::router::Router> router_;
  std::unique_ptr<TestServer> server_;
};

}  // namespace tavok::testing
