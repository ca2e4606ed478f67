// The outbound HTTP client against a server on 127.0.0.1: what goes out,
// what comes back, and how time-outs, cancellation and broken requests end.
#include "internal/infrastructure/services/http_client.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/interfaces/http/engine.hpp"
#include "internal/interfaces/http/request_context.hpp"
#include "internal/interfaces/http/server/http_server.hpp"
#include "internal/shared/context/context.hpp"
#include "internal/shared/version/version.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/process.hpp"
#include "tests/support/test_server.hpp"

namespace tavok::infrastructure::services {
namespace {

using namespace std::chrono_literals;
using shared::Context;

using ::tavok::testing::ClosedPort;
using ::tavok::testing::ErrorText;

// Sends real requests through HttpClient to an engine served on loopback and checks the answers,
// the errors and the time they take. SetUp registers the routes before it starts the server, then
// keeps the base URL that Req puts in front of a path. The echo route returns what arrived as
// JSON, so the tests can compare it with what was sent; the other routes produce a given status, a
// slow answer, a large body or a redirect. The form encoding test at the end needs no server.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    using interfaces::http::Context;
    // Echoes the request as JSON.
    const auto echo = [](Context& c) {
      // Keyed by the name as received: a header sent twice shows its last value, and the tests
      // have to look names up in the spelling that was sent.
      nlohmann::json headers = nlohmann::json::object();
      for (const auto& h : c.Req().headers) headers[h.name] = h.value;
      c.SetHeader("X-Reply", "echo");
      c.JSON(200, nlohmann::json{
                      {"method", c.Method()}, {"target", c.Req().target}, {"headers", headers}, {"body", c.Body()}});
    };
    for (const char* m : {"GET", "POST", "PUT", "PATCH", "DELETE"}) engine_->Handle(m, "/echo", {echo});
    engine_->GET("/status/:code", [](Context& c) { c.String(std::stoi(c.Param("code")), "status body"); });
    engine_->GET("/slow", [this](Context& c) {
      // Lasts at most 100 x 50 ms = 5 s, and less once the test releases it or the request's
      // context is done. The time-out tests allow 3 s, so waiting for the full answer would fail
      // them.
      for (int i = 0; i < 100 && !release_ && !c.Ctx().Done(); ++i) std::this_thread::sleep_for(50ms);
      c.String(200, "late");
    });
    engine_->GET("/big", [](Context& c) { c.String(200, std::string(64 * 1024, 'x')); });
    engine_->GET("/redirect", [](Context& c) {
      c.SetHeader("X-Hop", "first");
      c.Redirect(302, "/echo");
    });

    interfaces::http::server::Options o = testing::TestServerOptions();
    o.worker_threads = 8;
    server_ = std::make_unique<testing::TestServer>(engine_, o);
    base_ = "http://127.0.0.1:" + std::to_string(server_->Port());
  }

  void TearDown() override {
    // Set before the server goes, since a handler still in /slow would otherwise keep polling for
    // the rest of its 5 s.
    release_ = true;
    server_.reset();
  }

  // The path starts with a slash and may carry a query. Headers, body and time-out keep their
  // defaults until the test sets them.
  HttpRequest Req(std::string method, std::string path) {
    HttpRequest r;
    r.Method = std::move(method);
    r.URL = base_ + path;
    return r;
  }

  std::shared_ptr<interfaces::http::Engine> engine_ = std::make_shared<interfaces::http::Engine>();
  std::unique_ptr<testing::TestServer> server_;
  std::string base_;
  // Atomic because the test's thread writes it while server threads read it.
  std::atomic<bool> release_{false};
  Context ctx_ = Context::Background();
};

TEST_F(HttpClientTest, SendsMethodHeadersBodyAndADefaultUserAgent) {
  // One client serves all the cases in turn, so a method or body left over from the case before
  // would show up in the echo.
  const HttpClient client;
  struct Case {
    const char* method;
    const char* body;
  } cases[] = {{"GET", ""},    {"POST", "a=1&b=2"}, {"POST", ""},   {"PUT", "{\"x\":1}"},
               {"PATCH", "p"}, {"DELETE", ""},      {"DELETE", "d"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " body=" + c.body);
    HttpRequest r = Req(c.method, "/echo?q=1");
    // An empty value needs care with libcurl, which takes "Name:" with nothing after it as an
    // order to remove the header.
    r.Headers = {{"Accept", "application/json"}, {"X-Empty", ""}};
    r.Body = c.body;
    const HttpResponse resp = client.Do(ctx_, r);
    ASSERT_EQ(resp.Status, 200) << resp.Body;
    const auto j = nlohmann::json::parse(resp.Body);
    EXPECT_EQ(j["method"], c.method);
    EXPECT_EQ(j["target"], "/echo?q=1");
    EXPECT_EQ(j["body"], c.body);
    EXPECT_EQ(j["headers"].value("User-Agent", ""), "tavok/" + std::string(shared::version::Current()));
    EXPECT_EQ(j["headers"].value("Accept", ""), "application/json");
    EXPECT_TRUE(j["headers"].contains("X-Empty"));
    // libcurl may add "Expect: 100-continue" to a request with a body by itself, which can delay
    // the body while it waits for the server's go-ahead.
    EXPECT_FALSE(j["headers"].contains("Expect"));
    // The server set X-Reply, so this also shows that the lookup ignores case.
    EXPECT_EQ(resp.Header("x-reply"), "echo");
    EXPECT_EQ(resp.Header("Content-Type"), "application/json; charset=utf-8");
  }
}

TEST_F(HttpClientTest, CallersUserAgentReplacesTheDefault) {
  HttpRequest r = Req("GET", "/echo");
  r.Headers = {{"user-agent", "custom/1"}};
  const auto j = nlohmann::json::parse(HttpClient().Do(ctx_, r).Body);
  // Looks under the caller's spelling first and falls back to the usual one, so the check does not
  // depend on which of them is sent.
  EXPECT_EQ(j["headers"].value("user-agent", j["headers"].value("User-Agent", "")), "custom/1");
  HttpClientOptions o;
  o.UserAgent = "bot/2";
  const auto j2 = nlohmann::json::parse(HttpClient(o).Do(ctx_, Req("GET", "/echo")).Body);
  EXPECT_EQ(j2["headers"].value("User-Agent", ""), "bot/2");
}

TEST_F(HttpClientTest, AnyStatusIsAResponse) {
  for (int code : {201, 204, 400, 401, 404, 500, 503}) {
    const HttpResponse resp = HttpClient().Do(ctx_, Req("GET", "/status/" + std::to_string(code)));
    EXPECT_EQ(resp.Status, code);
    // HTTP allows no body with a 204, so the handler's text cannot arrive.
    if (code != 204) {
      EXPECT_EQ(resp.Body, "status body") << code;
    }
  }
}

TEST_F(HttpClientTest, FollowsRedirectsAndKeepsOnlyTheLastAnswer) {
  const HttpResponse resp = HttpClient().Do(ctx_, Req("GET", "/redirect"));
  EXPECT_EQ(resp.Status, 200);
  EXPECT_EQ(nlohmann::json::parse(resp.Body)["target"], "/echo");
  // X-Hop was set on the 302 alone; finding it here would mean that headers of an earlier hop were
  // mixed into the final answer.
  EXPECT_EQ(resp.Header("X-Hop"), "");
  HttpClientOptions o;
  o.FollowRedirects = false;
  EXPECT_EQ(HttpClient(o).Do(ctx_, Req("GET", "/redirect")).Status, 302);
}

TEST_F(HttpClientTest, TimeOutsAndContextsEndTheRequest) {
  HttpClientOptions with_timeout;
  with_timeout.Timeout = 200ms;
  struct Case {
    const char* name;
    HttpClientOptions options;
    // Zero sets no limit for the request and leaves the client's own time-out in force, as the
    // first case shows.
    std::chrono::milliseconds request_timeout;
    // A function rather than a ready context, so that the 200 ms start to run when the request is
    // made and not when the table is built.
    std::function<Context()> ctx;
    std::string want;  // prefix of the error text
  } cases[] = {
      {"client time-out", with_timeout, 0ms, [] { return Context::Background(); }, "Operation timed out"},
      {"request time-out", {}, 200ms, [] { return Context::Background(); }, "Operation timed out"},
      {"context deadline",
       {},
       0ms,
       [] { return Context::Background().WithTimeout(200ms); },
       "context deadline exceeded"},
      {"deadline tighter than time-out", with_timeout, 5000ms, [] { return Context::Background().WithTimeout(200ms); },
       "context deadline exceeded"},
      {"deadline already passed",
       {},
       0ms,
       [] { return Context::Background().WithTimeout(-1ms); },
       "context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest r = Req("GET", "/slow");
    // In the fourth case the request allows 5000 ms while the context ends after 200 ms, so the
    // error has to name the context's deadline and not a time-out.
    r.Timeout = c.request_timeout;
    const auto started = std::chrono::steady_clock::now();
    const std::string text = ErrorText([&] { HttpClient(c.options).Do(c.ctx(), r); });
    EXPECT_EQ(text.rfind(c.want, 0), 0u) << text;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << "the slow answer was waited for";
  }
}

TEST_F(HttpClientTest, CancellingTheContextAbortsTheTransfer) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  // The thread gets its own copy of the cancel function and waits 200 ms, so that the transfer is
  // normally under way when it is cancelled.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  const std::string text = ErrorText([&, ctx = ctx] { HttpClient().Do(ctx, Req("GET", "/slow")); });
  // Joined ahead of the checks, because destroying a thread that is still joinable ends the
  // program.
  canceller.join();
  EXPECT_EQ(text, "context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);

  auto [done, cancel_now] = Context::Background().WithCancel();
  cancel_now();
  // The echo route would answer at once, so the error shows that a context cancelled beforehand is
  // noticed even for a fast request.
  EXPECT_EQ(ErrorText([&, done = done] { HttpClient().Do(done, Req("GET", "/echo")); }), "context canceled");
}

// The initialisers give method, URL, headers, body and time-out in that order. A line break inside
// a header value would start a second header on the wire, X-B in the table, and a space in a
// method or header name would break the syntax of its line. The client has to throw
// InvalidRequestError for these itself, as it does for schemes other than HTTP.
TEST_F(HttpClientTest, RequestsThatCannotBeBuiltAreRefusedBeforeSending) {
  struct Case {
    const char* name;
    HttpRequest req;
  } cases[] = {
      {"no scheme", {"GET", "127.0.0.1/echo", {}, "", 0ms}},
      {"other scheme", {"GET", "file:///etc/passwd", {}, "", 0ms}},
      {"ftp", {"GET", "ftp://127.0.0.1/x", {}, "", 0ms}},
      {"garbage", {"GET", "http://exa mple.com/", {}, "", 0ms}},
      {"header injection", {"GET", base_ + "/echo", {{"X-A", "1\r\nX-B: 2"}}, "", 0ms}},
      {"bad header name", {"GET", base_ + "/echo", {{"X A", "1"}}, "", 0ms}},
      {"bad method", {"GE T", base_ + "/echo", {}, "", 0ms}},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(HttpClient().Do(ctx_, c.req), InvalidRequestError) << c.name;
  }
}

TEST_F(HttpClientTest, TransportFailuresCarryLibcurlsTextButNotTheURL) {
  HttpRequest r;
  // Nothing listens on the port, and the path carries a made-up credential whose appearance in the
  // error text can be searched for.
  r.URL = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/bot123456:SECRET/getMe";
  try {
    HttpClient().Do(ctx_, r);
    FAIL() << "no error";
  } catch (const InvalidRequestError& e) {
    FAIL() << "reported as a bad request: " << e.what();
  } catch (const ResponseBodyError& e) {
    FAIL() << "reported as a body failure: " << e.what();
  } catch (const shared::errors::Error& e) {
    const std::string text = e.what();
    EXPECT_NE(text.find("connect"), std::string::npos) << text;
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  }
}

TEST_F(HttpClientTest, ABodyAboveTheLimitFailsAsABodyError) {
  HttpClientOptions o;
  o.MaxResponseBytes = 1024;
  // The route sends 64 KiB against a limit of 1 KiB; the next check shows that the default limit
  // lets the same body through whole.
  EXPECT_THROW(HttpClient(o).Do(ctx_, Req("GET", "/big")), ResponseBodyError);
  EXPECT_EQ(HttpClient().Do(ctx_, Req("GET", "/big")).Body.size(), 64u * 1024);
}

TEST_F(HttpClientTest, SharedBetweenThreads) {
  const HttpClient client;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    // The thread number is copied because the loop goes on changing it. The client and the counter
    // are shared by reference and outlive the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        HttpRequest r = Req("POST", "/echo");
        // Bodies such as "3-7" occur once among the 80 requests, so an answer delivered to the
        // wrong thread would not match.
        r.Body = std::to_string(t) + "-" + std::to_string(i);
        const auto resp = client.Do(Context::Background(), r);
        if (nlohmann::json::parse(resp.Body)["body"] == r.Body) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 80);
}

TEST(FormEncodingTest, EscapesAndReadsBack) {
  // A space becomes a plus, and a real plus becomes %2B so that the two stay apart. Letters and
  // the marks ~ . _ - pass unchanged.
  EXPECT_EQ(QueryEscape("a b+c/d?e=f&g~h.i_j-k"), "a+b%2Bc%2Fd%3Fe%3Df%26g~h.i_j-k");
  // The letter is two bytes in UTF-8, C3 and BC, and they are escaped one by one.
  EXPECT_EQ(QueryEscape("ü:"), "%C3%BC%3A");
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"grant_type", "authorization_code"}, {"redirect_uri", "http://x/cb?a=1&b=2"}, {"v", "+ /="}, {"e", ""}};
  // The order of the fields and the empty value must survive the round trip too.
  EXPECT_EQ(ParseForm(EncodeForm(fields)), fields);
  const std::vector<std::pair<std::string, std::string>> lenient = {{"a", "%zz"}, {"b", ""}, {"c", "1 2"}};
  // Malformed input is read without an error: the broken escape %zz stays as it is, the empty
  // piece between the two ampersands is dropped, and "b" without an equals sign gets an empty
  // value.
  EXPECT_EQ(ParseForm("a=%zz&&b&c=1+2"), lenient);
}

}  // namespace
}  // namespace tavok::infrastructure::services
