/*
 * Checks what happens when a handler throws under the Recovery middleware: the answer the client
 * gets, the record that reaches the log and what is masked in it. Each chain test builds a request
 * with NewContext, runs it through RunChain with a throwing handler behind Recovery, then reads
 * the context for the answer and a LogCapture for the records. Ordinary failures must give a 500
 * and one "panic recovered" record, while network errors from a broken connection take a quieter
 * path with no answer. CheckBrokenConnection, which tells the two apart, is also called directly
 * at the end.
 */
#include "internal/interfaces/http/middleware/recovery.hpp"

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "internal/interfaces/http/middleware/request_logger.hpp"
#include "tests/support/http_fixtures.hpp"

namespace tavok::interfaces::http::middleware {
namespace {

constexpr const char* kInternalErrorBody =
    R"({"success":false,"error":{"type":"error","message":"Internal server error occurred"}})";

TEST(RecoveryTest, PanicAnswers500AndLogsARedactedHead) {
  testing::LogCapture logs;
  auto c = testing::NewContext("GET", "/users/me?token=query-secret&x=1",
                               {{"Host", "api.example.com"},
                                {"Authorization", "Bearer secret-jwt"},
                                {"cookie", "access_token=secret-cookie"},
                                {"X-Node-Token", "node-secret"},
                                {"X-Telegram-Bot-Api-Secret-Token", "tg-secret"},
                                {"User-Agent", "curl/8.0"}});
  bool after_ran = false;
  // The order matters: Logger is outside Recovery so that it still runs after the throw and sees
  // the final status. The last handler is there to show that Recovery also stops the chain, since
  // catching alone would let an outer loop go on to it.
  testing::RunChain(*c, {Logger(logs.Logger()), Recovery(logs.Logger()),
                         [](Context&) { throw std::runtime_error("boom"); }, [&](Context&) { after_ran = true; }});

  EXPECT_FALSE(after_ran);
  EXPECT_EQ(c->StatusCode(), 500);
  EXPECT_EQ(c->ResponseBody(), kInternalErrorBody);

  auto panics = logs.WithMessage("panic recovered");
  ASSERT_EQ(panics.size(), 1u);
  const auto& p = panics[0];
  EXPECT_EQ(p["level"], "ERROR");
  EXPECT_EQ(p["path"], "/users/me");
  EXPECT_EQ(p["method"], "GET");
  EXPECT_EQ(p["error"], "boom");
  EXPECT_TRUE(p["stack"].is_string());
  // The request line and headers keep the order and spelling they were sent with. Only the values
  // of sensitive headers become "*", matched whatever the case ("cookie" here), and in the query
  // only token is masked while x=1 stays.
  EXPECT_EQ(p["headers"], nlohmann::json::array({"GET /users/me?token=*&x=1 HTTP/1.1", "Host: api.example.com",
                                                 "Authorization: *", "cookie: *", "X-Node-Token: *",
                                                 "X-Telegram-Bot-Api-Secret-Token: *", "User-Agent: curl/8.0"}));
  // Searches every captured record, not just the panic one, because the request log writes the
  // same URL and could leak the query token by itself.
  const std::string all = logs.Records().size() > 0 ? nlohmann::json(logs.Records()).dump() : "";
  // Secrets a stack trace cannot spell by chance (it is full of hex offsets).
  for (const char* secret : {"secret-jwt", "secret-cookie", "node-secret", "tg-secret", "query-secret"}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret << " reached the log";
  }

  // The request log, outside the recovery, sees the 500.
  auto done = logs.WithMessage("HTTP request completed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["status"], 500);
  EXPECT_EQ(done[0]["level"], "ERROR");
}

// The panic record writes the path twice, as its own field and in the
// request line: a link token leaves neither, however the link was spelt.
TEST(RecoveryTest, APanicRecordKeepsNoLinkToken) {
  // The token has 43 characters. One case below splits it after 20 with an escaped slash, which
  // leaves a tail of 23 that is too short to be noticed by its length alone.
  const std::string t = "Zm9vYmFyYmF6cXV4LXF1dXgtY29yZ2VfZ3JhdWx0Z2F";
  const std::pair<std::string, std::string> cases[] = {
      {"/s/" + t + "/clash?flag=1", "/s/*"},
      {"/s\\" + t, "/s\\*"},
      {"/s" + t, "/*"},
      {"/sub/" + t, "/sub/*"},
      {"/s/" + t.substr(0, 20) + "%2F" + t.substr(20), "/s/*"},
  };
  for (const auto& [target, path] : cases) {
    SCOPED_TRACE(target);
    testing::LogCapture logs;
    auto c = testing::NewContext("GET", target);
    testing::RunChain(*c, {Recovery(logs.Logger()), [](Context&) { throw std::runtime_error("boom"); }});
    const auto panics = logs.WithMessage("panic recovered");
    ASSERT_EQ(panics.size(), 1u);
    EXPECT_EQ(panics[0]["path"], path);
    // The expected request line is put together from the masked path and the query as sent, so
    // "?flag=1" must survive in the first case while everything after "/s/" goes.
    const std::string query = target.find('?') == std::string::npos ? "" : target.substr(target.find('?'));
    EXPECT_EQ(panics[0]["headers"][0], "GET " + path + query + " HTTP/1.1");
    // Looks for the tail from character 20 on, not the whole token: in the "%2F" case the whole
    // token never appears in one piece, so a search for it would pass even if both halves were
    // logged.
    EXPECT_EQ(panics[0].dump().find(t.substr(20)), std::string::npos);
  }
}

// Shows that the kind of thrown value does not matter, even an int with no message, which is
// logged as "unknown error". Text that merely reads like a network failure is still a panic.
TEST(RecoveryTest, EveryKindOfThrownValueIsCaught) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    const char* error;
  };
  // Fatal writes through this separate capture, so its own record cannot mix with those of the
  // Recovery under test. The panic record then carries "fatal error", not the text given to Fatal.
  testing::LogCapture handler_log;
  const Case cases[] = {
      {"logger Fatal", [&] { handler_log.Logger()->Fatal("cannot continue"); }, "fatal error"},
      {"not an exception", [] { throw 42; }, "unknown error"},
      {"broken pipe text on a plain error is a panic", [] { throw std::runtime_error("write: broken pipe"); },
       "write: broken pipe"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    testing::LogCapture logs;
    auto c = testing::NewContext("POST", "/x");
    testing::RunChain(*c, {Recovery(logs.Logger()), [&](Context&) { tc.raise(); }});
    EXPECT_EQ(c->StatusCode(), 500);
    EXPECT_EQ(c->ResponseBody(), kInternalErrorBody);
    auto panics = logs.WithMessage("panic recovered");
    ASSERT_EQ(panics.size(), 1u);
    EXPECT_EQ(panics[0]["error"], tc.error);
  }
}

// Status and body count as sent once written, so a 500 added now would only append its JSON to
// "partial". The failure must still reach the log, as that is its only trace.
TEST(RecoveryTest, AnAnswerAlreadyWrittenIsLeftAlone) {
  testing::LogCapture logs;
  auto c = testing::NewContext("GET", "/x");
  testing::RunChain(*c, {Recovery(logs.Logger()), [](Context& ctx) {
                           ctx.String(200, "partial");
                           throw std::runtime_error("late failure");
                         }});
  EXPECT_EQ(c->StatusCode(), 200);
  EXPECT_EQ(c->ResponseBody(), "partial");
  EXPECT_EQ(logs.WithMessage("panic recovered").size(), 1u);
}

TEST(RecoveryTest, BrokenConnections) {
  struct Case {
    const char* name;
    int err;
    // The two flags are opposites in each case below: a connection that broke is only noted on the
    // request, while a refused one gets a log record of its own and nothing on the request.
    bool logged_as_broken;  // "connection broken during request"
    bool recorded;          // error recorded on the request
  };
  const Case cases[] = {
      {"broken pipe", EPIPE, false, true},
      {"reset by peer", ECONNRESET, false, true},
      {"refused", ECONNREFUSED, true, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    testing::LogCapture logs;
    auto c = testing::NewContext("GET", "/s/linktoken/clash");
    // The errno value is wrapped in the system category, so it is the code, not the "write" text,
    // that marks the error as a network one.
    const std::error_code code(tc.err, std::system_category());
    testing::RunChain(*c, {Recovery(logs.Logger()), [&](Context&) { throw std::system_error(code, "write"); }});
    // Nothing may be written at all, not even a status, which sets this path apart from the 500 of
    // a panic.
    EXPECT_FALSE(c->Written());
    EXPECT_EQ(c->ResponseBody(), "");
    EXPECT_TRUE(logs.WithMessage("panic recovered").empty());
    auto broken = logs.WithMessage("connection broken during request");
    EXPECT_EQ(broken.size(), tc.logged_as_broken ? 1u : 0u);
    if (!broken.empty()) {
      EXPECT_EQ(broken[0]["path"], "/s/*");
      EXPECT_EQ(broken[0]["method"], "GET");
      // The text is that of std::system_error, its prefix and then the category's message; taking
      // it from code.message() keeps the test free of the platform's wording.
      EXPECT_EQ(broken[0]["error"], "write: " + code.message());
    }
    EXPECT_EQ(c->Errors().size(), tc.recorded ? 1u : 0u);
  }
}

TEST(RecoveryTest, CheckBrokenConnectionLooksAtNetworkErrorsOnly) {
  // Takes the value as auto so that make_exception_ptr sees the concrete type; passed as a
  // std::exception it would be sliced and lose its error code.
  auto as_ptr = [](auto e) { return std::make_exception_ptr(e); };
  EXPECT_TRUE(CheckBrokenConnection(as_ptr(std::system_error(EPIPE, std::system_category(), "write"))));
  EXPECT_TRUE(CheckBrokenConnection(as_ptr(std::system_error(ECONNREFUSED, std::system_category(), "dial"))));
  // A timeout is a network error too, but does not count as a broken connection, so it is handled
  // as a panic.
  EXPECT_FALSE(CheckBrokenConnection(as_ptr(std::system_error(ETIMEDOUT, std::system_category(), "read"))));
  EXPECT_FALSE(CheckBrokenConnection(as_ptr(std::runtime_error("connection refused"))));
  // A null pointer holds no exception and must give false, not be rethrown.
  EXPECT_FALSE(CheckBrokenConnection(nullptr));
}

}  // namespace
}  // namespace tavok::interfaces::http::middleware
