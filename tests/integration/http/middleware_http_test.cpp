// The common middleware, envelope, binding and cookies as a client sees them
// through a real socket.

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/interfaces/http/binding.hpp"
#include "internal/interfaces/http/cookies.hpp"
#include "internal/interfaces/http/engine.hpp"
#include "internal/interfaces/http/handlers/user_handler.hpp"
#include "internal/interfaces/http/middleware/admin.hpp"
#include "internal/interfaces/http/middleware/cors.hpp"
#include "internal/interfaces/http/middleware/rate_limiter.hpp"
#include "internal/interfaces/http/middleware/recovery.hpp"
#include "internal/interfaces/http/middleware/request_logger.hpp"
#include "internal/interfaces/http/response.hpp"
#include "internal/interfaces/http/server/http_server.hpp"
#include "internal/shared/version/version.hpp"
#include "tests/support/http_fixtures.hpp"
#include "tests/support/raw_http_client.hpp"
#include "tests/support/test_server.hpp"

namespace tavok::interfaces::http {
namespace {

using namespace std::chrono_literals;
namespace mw = middleware;
using Headers = std::vector<std::pair<std::string, std::string>>;

// A request body bound by the login route. Its schema carries the validation rules, so a change to
// a field, its name or its rules shows up in the error text that the binding test expects.
struct LoginRequest {
  std::string email;
  std::string password;
  // The schema is a function-local static: it is built on the first call, and later calls return a
  // reference to the same object. The first string of a field is its JSON key, the second the name
  // used in errors, which gives 'LoginRequest.Email'.
  static const shared::utils::Schema<LoginRequest>& GetSchema() {
    static const shared::utils::Schema<LoginRequest> schema =
        shared::utils::Schema<LoginRequest>("LoginRequest")
            .Field("email", "Email", &LoginRequest::email, "required,email")
            .Field("password", "Password", &LoginRequest::password, "required");
    return schema;
  }
};

// An engine with the global middleware and a few routes that use the shared
// pieces the way handlers do, served on 127.0.0.1:0.
class MiddlewareServer {
 public:
  // Routes capture this and limiter_, so the engine is fully set up before server_ is created in
  // the last statement.
  MiddlewareServer(const testing::LogCapture& logs, std::vector<std::string> trusted_proxies, int limit)
      : limiter_(limit, 60s, nullptr, false) {
    limiter_.Start();
    auto engine = std::make_shared<Engine>(trusted_proxies);
    // Logger is registered before Recovery so that it wraps it: an exception has already become a
    // 500 when the request record is written, and the panic test expects that record at level
    // ERROR. These middlewares also act on requests that match no route, as the OPTIONS and 404
    // tests show.
    engine->Use(mw::Logger(logs.Logger()), mw::Recovery(logs.Logger()), mw::CORS({"https://app.example.com"}));

    engine->GET("/health", [this](Context& c) { users_.HealthCheck(c); });
    engine->GET("/version", [this](Context& c) { users_.Version(c); });

    shared::config::CookieConfig cookies;
    cookies.Domain = "example.com";
    cookies.Secure = true;
    cookies.SameSite = "strict";  // not "Strict": Lax
    // Each rate-limited route calls Limit() on the same limiter_, so login and both link routes
    // draw on one budget per client. Logout, /health and /users are not limited.
    engine->POST("/auth/login", limiter_.Limit(), [cookies](Context& c) {
      LoginRequest req;
      // A returned error means that binding or validation failed. The return keeps a rejected
      // login from going on to set cookies.
      if (auto err = BindJSON(c, req)) {
        ErrorResponse(c, 400, *err);
        return;
      }
      // The + and / in the token values are there to exercise escaping: they go out as access%2B1
      // and refresh%2F2.
      SetAuthCookies(c, cookies, "access+1", "refresh/2", 900, 604800);
      SuccessResponse(c, nlohmann::ordered_json{{"expires_in", 900}}, "login successful");
    });
    engine->POST("/auth/logout", [cookies](Context& c) {
      ClearAuthCookies(c, cookies);
      SuccessResponse(c, nullptr, "logout successful");
    });
    engine->GET("/s/:token", limiter_.Limit(), [](Context& c) { c.String(200, "links"); });
    engine->GET("/s/:token/clash", limiter_.Limit(), [](Context& c) { c.String(200, "clash"); });
    engine->GET("/panic", [](Context&) -> void { throw std::runtime_error("handler exploded"); });

    // Stands in for real authentication by copying a request header into the user_role context
    // value, which lets a test pick the role that RequireAdmin judges. It has to come before
    // RequireAdmin in the chain.
    auto fake_auth = [](Context& c) { c.Set("user_role", c.GetHeader("X-Test-Role")); };
    engine->GET("/users", fake_auth, mw::RequireAdmin,
                [](Context& c) { ListSuccessResponse(c, nlohmann::ordered_json::array(), 0, 1, 20); });
    engine->DELETE("/users/:id", [](Context& c) { NoContentResponse(c); });

    server_ = std::make_unique<testing::TestServer>(engine);
  }

  std::uint16_t Port() const { return server_->Port(); }

 private:
  // Members are destroyed in reverse order, so server_ goes first, while users_ and limiter_,
  // which its routes refer to, still exist. Keep server_ last.
  handlers::UserHandler users_{testing::QuietLogger()};
  mw::RateLimiter limiter_;
  std::unique_ptr<testing::TestServer> server_;
};

// Each test gets a new fixture, and with it an empty log, a new limiter budget and its own server,
// so record counts and request counts start from zero.
class MiddlewareHTTPTest : public ::testing::Test {
 protected:
  testing::HttpResponse Send(std::string_view method, std::string_view target, std::string_view body = {},
                             const Headers& headers = {}) {
    return testing::SendRequest(server_.Port(), method, target, body, headers);
  }
  // Collects the values of a repeated header in the order received, comparing names without regard
  // to ASCII case. Login and logout each send two Set-Cookie headers, so a single value would not
  // be enough.
  std::vector<std::string> HeaderValues(const testing::HttpResponse& r, std::string_view name) {
    std::vector<std::string> out;
    for (const auto& [k, v] : r.headers) {
      if (shared::utils::validation_detail::EqualFoldASCII(k, name)) out.push_back(v);
    }
    return out;
  }

  testing::LogCapture logs_;
  MiddlewareServer server_{logs_, {"127.0.0.1"}, 100};
};

// The bodies are compared as exact text, so key order counts, and they must not have the
// success/data wrapper the other routes use.
TEST_F(MiddlewareHTTPTest, HealthAndVersionAreBareObjects) {
  auto health = Send("GET", "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"status":"healthy","service":"tavok"})");
  EXPECT_EQ(health.Header("Content-Type"), "application/json; charset=utf-8");

  auto version = Send("GET", "/version");
  EXPECT_EQ(version.status, 200);
  EXPECT_EQ(version.body, R"({"version":")" + std::string(shared::version::Current()) + R"("})");
}

// No route handles this path, so the 204 and the CORS headers come from the global middleware. The
// request is still logged once, at INFO.
TEST_F(MiddlewareHTTPTest, OptionsOnAPathWithoutRouteAnswers204) {
  auto r = Send("OPTIONS", "/no/such/route", {}, {{"Origin", "https://app.example.com"}});
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "https://app.example.com");
  EXPECT_EQ(r.Header("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, PATCH, OPTIONS");
  EXPECT_EQ(r.Header("Vary"), "Origin");

  auto records = logs_.WithMessage("HTTP request completed");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["level"], "INFO");
  EXPECT_EQ(records[0]["status"], 204);
}

// An origin outside the configured list gets no Access-Control-Allow-Origin, but the credentials
// header is sent all the same. The 404 body is plain text, not the JSON envelope.
TEST_F(MiddlewareHTTPTest, UnmatchedPathGetsCORSHeadersAndAWarning) {
  auto r = Send("GET", "/no/such/route", {}, {{"Origin", "https://evil.example.com"}});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found");
  EXPECT_FALSE(r.HasHeader("Access-Control-Allow-Origin"));
  EXPECT_EQ(r.Header("Access-Control-Allow-Credentials"), "true");
  auto records = logs_.WithMessage("HTTP request completed");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["level"], "WARN");
}

// Secrets are placed in the query string, the Authorization header and a cookie, the three places
// whose values must be masked with *.
TEST_F(MiddlewareHTTPTest, PanicIsAnswered500AndLoggedWithoutCredentials) {
  auto r = Send("GET", "/panic?token=query-secret", {},
                {{"Authorization", "Bearer jwt-secret"}, {"Cookie", "access_token=cookie-secret"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"success":false,"error":{"type":"error","message":"Internal server error occurred"}})");

  auto panics = logs_.WithMessage("panic recovered");
  ASSERT_EQ(panics.size(), 1u);
  // The logged headers are an array of lines whose first entry is the request line, with the query
  // value already masked.
  const auto& lines = panics[0]["headers"];
  EXPECT_EQ(lines.at(0), "GET /panic?token=* HTTP/1.1");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Authorization: *"), lines.end()) << lines.dump();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Cookie: *"), lines.end()) << lines.dump();
  EXPECT_EQ(panics[0]["error"], "handler exploded");

  // Searches the text of all captured records, not just the panic record, so a secret leaked by
  // another log line fails the test too.
  const std::string all = nlohmann::json(logs_.Records()).dump();
  for (const char* secret : {"jwt-secret", "cookie-secret", "query-secret"}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
  }
  auto done = logs_.WithMessage("HTTP request completed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["level"], "ERROR");
  EXPECT_EQ(done[0]["path"], "/panic?token=*");
}

// The role is compared with case: "Admin" gets 403 and "admin" gets 200. The refusal is a bare
// error object, and an empty list still reports total_pages as 1.
TEST_F(MiddlewareHTTPTest, AdminCheckIsExact) {
  auto refused = Send("GET", "/users", {}, {{"X-Test-Role", "Admin"}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, R"({"error":"admin access required"})");

  auto admitted = Send("GET", "/users", {}, {{"X-Test-Role", "admin"}});
  EXPECT_EQ(admitted.status, 200);
  EXPECT_EQ(admitted.body, R"({"success":true,"data":{"items":[],"total":0,"page":1,"page_size":20,"total_pages":1}})");
}

TEST_F(MiddlewareHTTPTest, DeleteAnswers204WithoutBody) {
  auto r = Send("DELETE", "/users/usr_abc");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  EXPECT_FALSE(r.HasHeader("Content-Type"));
}

TEST_F(MiddlewareHTTPTest, CookiesOnTheWire) {
  auto login = Send("POST", "/auth/login", R"({"email":"a@example.com","password":"x"})",
                    {{"Content-Type", "application/json"}});
  EXPECT_EQ(login.status, 200);
  EXPECT_EQ(login.body, R"({"success":true,"data":{"expires_in":900},"message":"login successful"})");
  EXPECT_EQ(HeaderValues(login, "Set-Cookie"),
            (std::vector<std::string>{
                "access_token=access%2B1; Path=/; Domain=example.com; Max-Age=900; HttpOnly; Secure; SameSite=Lax",
                "refresh_token=refresh%2F2; Path=/; Domain=example.com; Max-Age=604800; HttpOnly; Secure; "
                "SameSite=Lax"}));

  // Clearing sends an empty value with Max-Age=0. Path and Domain must match those used at login,
  // because a browser identifies a cookie by name, domain and path and would otherwise keep the
  // old one.
  auto logout = Send("POST", "/auth/logout");
  EXPECT_EQ(logout.status, 200);
  EXPECT_EQ(HeaderValues(logout, "Set-Cookie"),
            (std::vector<std::string>{
                "access_token=; Path=/; Domain=example.com; Max-Age=0; HttpOnly; Secure; SameSite=Lax",
                "refresh_token=; Path=/; Domain=example.com; Max-Age=0; HttpOnly; Secure; SameSite=Lax"}));
}

TEST_F(MiddlewareHTTPTest, BindingFailuresAnswer400WithTheBindingText) {
  // "nope" is present, so it passes required and fails email, while the missing password fails
  // required. Both failures appear in one message, joined by a newline. Comparing parsed JSON
  // keeps key order and escaping out of the check.
  auto bad_rule = Send("POST", "/auth/login", R"({"email":"nope"})", {{"Content-Type", "application/json"}});
  EXPECT_EQ(bad_rule.status, 400);
  EXPECT_EQ(
      nlohmann::json::parse(bad_rule.body),
      nlohmann::json::parse(
          R"({"success":false,"error":{"type":"error","message":"Key: 'LoginRequest.Email' Error:Field validation for 'Email' failed on the 'email' tag\nKey: 'LoginRequest.Password' Error:Field validation for 'Password' failed on the 'required' tag"}})"));

  // A cut-off body fails in parsing, before any field rule is checked.
  auto bad_json = Send("POST", "/auth/login", "{", {{"Content-Type", "application/json"}});
  EXPECT_EQ(bad_json.status, 400);
  EXPECT_EQ(bad_json.body, R"({"success":false,"error":{"type":"error","message":"unexpected EOF"}})");
}

TEST_F(MiddlewareHTTPTest, SharedBudgetAcrossRateLimitedRoutes) {
  const Headers client_a = {{"X-Forwarded-For", "198.51.100.1"}};
  const char* targets[] = {"/s/link-token-1", "/s/link-token-1/clash", "/auth/login"};
  // The 100 requests rotate over three routes, 34 to the first and 33 to each of the others. No
  // route comes near 100 by itself, so the refusal of request 101 shows that the budget is shared.
  for (int i = 0; i < 100; ++i) {
    const char* target = targets[i % 3];
    // The second character tells the targets apart: 'a' in /auth/login, 's' in the link paths.
    // Login needs POST and a valid body, since a 400 would fail the status check.
    const bool login = target[1] == 'a';
    auto r = Send(login ? "POST" : "GET", target, login ? R"({"email":"a@example.com","password":"x"})" : "", client_a);
    ASSERT_EQ(r.status, 200) << "request " << i + 1 << " to " << target;
  }
  auto refused = Send("GET", "/s/link-token-1/clash", {}, client_a);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body,
            R"({"success":false,"error":{"type":"error","message":"rate limit exceeded, please try again later"}})");

  // Another client behind the same trusted proxy has its own budget.
  EXPECT_EQ(Send("GET", "/s/link-token-1", {}, {{"X-Forwarded-For", "198.51.100.2"}}).status, 200);

  // The link token never reaches the log; the client address does.
  auto records = logs_.WithMessage("HTTP request completed");
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(nlohmann::json(records).dump().find("link-token-1"), std::string::npos);
  EXPECT_EQ(records.back()["client_ip"], "198.51.100.2");
  EXPECT_EQ(records.back()["path"], "/s/*");
  // The last record belongs to the second client's request, so the one before it is the refused
  // request.
  EXPECT_EQ(records[records.size() - 2]["status"], 429);
  EXPECT_EQ(records[records.size() - 2]["level"], "WARN");
}

TEST(MiddlewareHTTPUntrustedTest, DirectClientsAreKeyedByTheirPeerAddress) {
  testing::LogCapture logs;
  // With no trusted proxies the forwarded header is ignored, and all three requests count for
  // 127.0.0.1. The limit of 2 makes the third one fail.
  MiddlewareServer server(logs, {}, 2);
  auto get = [&](const char* xff) {
    return testing::SendRequest(server.Port(), "GET", "/s/t", {}, {{"X-Forwarded-For", xff}}).status;
  };
  EXPECT_EQ(get("1.1.1.1"), 200);
  EXPECT_EQ(get("2.2.2.2"), 200);
  EXPECT_EQ(get("3.3.3.3"), 429);  // same peer, same budget, whatever the header says
  auto records = logs.WithMessage("HTTP request completed");
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0]["client_ip"], "127.0.0.1");
}

// Behind the trusted proxy, an IPv6 client is counted by its /64 and an
// IPv4-mapped address as its IPv4 client; the request log still shows the
// address the request came from.
TEST(MiddlewareHTTPTrustedTest, AnIPv6ClientIsCountedByItsSlash64) {
  testing::LogCapture logs;
  MiddlewareServer server(logs, {"127.0.0.1"}, 2);
  struct Row {
    const char* client;
    int status;
  };
  const Row rows[] = {
      {"2001:db8:1:2::1", 200}, {"2001:db8:1:2::abcd", 200},  {"2001:db8:1:2:ffff::1", 429}, {"2001:db8:1:3::1", 200},
      {"198.51.100.7", 200},    {"::ffff:198.51.100.7", 200}, {"198.51.100.7", 429},         {"198.51.100.8", 200},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(testing::SendRequest(server.Port(), "GET", "/s/t", {}, {{"X-Forwarded-For", row.client}}).status,
              row.status)
        << row.client;
  }
  auto records = logs.WithMessage("HTTP request completed");
  // Refused requests are logged as well, so there is one record per row, in sending order. The
  // size check must stop the test before the loop indexes records.
  ASSERT_EQ(records.size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) EXPECT_EQ(records[i]["client_ip"], rows[i].client);
}

}  // namespace
}  // namespace tavok::interfaces::http
