// The engine and the HTTP server together, through real sockets: routing as
// clients see it, the middleware chain, framing, limits, time-outs, event
// streams, connection hand-over and shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>

#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "internal/interfaces/http/engine.hpp"
#include "internal/interfaces/http/middleware/cors.hpp"
#include "internal/interfaces/http/middleware/rate_limiter.hpp"
#include "internal/interfaces/http/middleware/recovery.hpp"
#include "internal/interfaces/http/middleware/request_logger.hpp"
#include "internal/interfaces/http/request_context.hpp"
#include "internal/interfaces/http/server/http_server.hpp"
#include "internal/interfaces/http/server/upgrade_transport.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/logs.hpp"
#include "tests/support/raw_http_client.hpp"

namespace tavok::interfaces::http {
namespace {

using namespace std::chrono_literals;
using tavok::testing::BuildRequest;
using tavok::testing::Eventually;
using tavok::testing::RawHttpConnection;
using tavok::testing::SendRequest;

server::Options TestOptions() {
  server::Options o;
  o.address = "127.0.0.1:0";
  o.read_timeout = 2s;
  o.write_timeout = 2s;
  o.idle_timeout = 2s;
  o.io_threads = 2;
  o.worker_threads = 4;
  o.logger = tavok::testing::QuietLogger();
  return o;
}

// Short enough that a test can wait past all three.
server::Options ShortTimeouts() {
  server::Options o = TestOptions();
  o.read_timeout = 250ms;
  o.write_timeout = 250ms;
  o.idle_timeout = 250ms;
  return o;
}

HandlerFunc Reply(std::string text) {
  return [text](Context& c) { c.String(200, text); };
}

class HttpServerTest : public ::testing::Test {
 protected:
  void Start(server::Options options = TestOptions()) {
    server_ = std::make_unique<server::HttpServer>(options, engine_);
    server_->Listen();
    port_ = server_->Port();
    serving_ = std::thread([this] { server_->Serve(); });
  }

  void Stop() {
    if (!server_) return;
    try {
      server_->Shutdown(std::chrono::steady_clock::now() + 5s);
    } catch (...) {
    }
    if (serving_.joinable()) serving_.join();
    server_.reset();
  }

  void TearDown() override { Stop(); }

  std::shared_ptr<Engine> engine_ = std::make_shared<Engine>();
  std::unique_ptr<server::HttpServer> server_;
  std::thread serving_;
  std::uint16_t port_ = 0;
};

TEST_F(HttpServerTest, UnmatchedRequestsAnswer404AfterTheEngineMiddleware) {
  std::atomic<int> status_after_next{0};
  engine_->Use([&](Context& c) {
    c.SetHeader("X-Global", "ran");
    c.Next();
    status_after_next = c.StatusCode();
  });
  engine_->GET("/users", Reply("list"));
  engine_->POST("/users/:id", Reply("update"));
  Start();

  struct Case {
    const char* method;
    const char* target;
  } cases[] = {
      {"GET", "/nope"},
      {"POST", "/users"},          // known path, other method
      {"DELETE", "/users"},        // a method with no routes at all
      {"GET", "/users/7"},         // parameter route of another method
      {"POST", "/users/7/extra"},  // longer than any route
      {"GET", "/"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.target);
    status_after_next = 0;
    auto r = SendRequest(port_, tc.method, tc.target);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found");
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.Header("X-Global"), "ran");
    EXPECT_EQ(status_after_next.load(), 404);
  }
}

TEST_F(HttpServerTest, TrailingSlashVariantsAreRedirectedToTheRoute) {
  engine_->GET("/plans", Reply("plans"));
  engine_->POST("/plans", Reply("create"));
  engine_->GET("/docs/", Reply("docs"));
  engine_->PUT("/items/:id", Reply("item"));
  Start();

  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* location;
  } cases[] = {
      {"GET", "/plans/?page=2&q=a%20b", 301, "/plans?page=2&q=a%20b"},
      {"POST", "/plans/", 307, "/plans"},
      {"GET", "/docs", 301, "/docs/"},
      {"PUT", "/items/5/", 307, "/items/5"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.target);
    auto r = SendRequest(port_, tc.method, tc.target);
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.Header("Location"), tc.location);
  }
  // A browser that does not follow sees a link.
  auto r = SendRequest(port_, "GET", "/plans/");
  EXPECT_EQ(r.body, "<a href=\"/plans\">Moved Permanently</a>.\n\n");
  // No route of that method at all: not found, not redirected.
  EXPECT_EQ(SendRequest(port_, "DELETE", "/plans/").status, 404);
}

// The path is split into segments as sent and each is decoded on its own:
// an escaped slash is data of its segment, never a separator, so it leads
// to no route a proxy in front would not see. Only paths are routed: a
// target in origin-form or absolute-form; "*" only with OPTIONS (answered by
// CORS); anything else is a bad request.
TEST_F(HttpServerTest, OnlyPathsAreRoutedAndAnEscapedSlashSeparatesNothing) {
  std::atomic<int> handled{0};
  const auto echo = [&handled](std::string tag, std::vector<std::string> names) -> HandlerFunc {
    return [&handled, tag, names](Context& c) {
      ++handled;
      std::string out = tag;
      for (const auto& n : names) out += ":" + c.Param(n);
      c.String(200, out);
    };
  };
  engine_->Use(middleware::CORS({}));
  engine_->GET("/", echo("root", {}));
  engine_->GET("/health", echo("health", {}));
  engine_->GET("/admin/settings/telegram/config", echo("config", {}));
  engine_->GET("/users/:id", echo("user", {"id"}));
  engine_->GET("/users/:id/password", echo("password", {"id"}));
  engine_->GET("/files/*rest", echo("files", {"rest"}));
  Start();

  constexpr int kRouterMiss = 0;  // the router's 404, no handler reached
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;  // the handler's answer; none for refusals
  } cases[] = {
      {"GET", "/health", 200, "health"},
      {"GET", "/%68ealth", 200, "health"},
      {"GET", "/users/a%2Fb", 200, "user:a/b"},
      {"GET", "/users/a%2fpassword", 200, "user:a/password"},
      {"GET", "/users/a%20b/password", 200, "password:a b"},
      {"GET", "/files/a/b%20c", 200, "files:/a/b c"},
      // An escaped slash in each place.
      {"GET", "%2Fhealth", 400, nullptr},
      {"GET", "%2fhealth", 400, nullptr},
      {"GET", "/health%2F", kRouterMiss, nullptr},
      {"GET", "/%2Fhealth", kRouterMiss, nullptr},
      {"GET", "/admin%2Fsettings%2Ftelegram%2Fconfig", kRouterMiss, nullptr},
      {"GET", "/admin%2fsettings/telegram/config", kRouterMiss, nullptr},
      {"GET", "/admin/settings%2Ftelegram/config", kRouterMiss, nullptr},
      {"GET", "/admin/settings/telegram%2fconfig", kRouterMiss, nullptr},
      {"GET", "/users%2Fa", kRouterMiss, nullptr},
      {"GET", "/users%2Fa/password", kRouterMiss, nullptr},
      {"GET", "/files/a%2Fb", kRouterMiss, nullptr},
      // The forms of a request target.
      {"GET", "health", 400, nullptr},
      {"GET", "?page=1", 400, nullptr},
      {"GET", "example.com:443", 400, nullptr},
      {"GET", "*", 400, nullptr},
      {"OPTIONS", "*", 204, ""},
      {"OPTIONS", "%2Fhealth", 400, nullptr},
      {"GET", "http://example.com/health", 200, "health"},
      {"GET", "HTTPS://example.com:8443/users/x?y=1", 200, "user:x"},
      {"GET", "http://example.com", 200, "root"},
      {"GET", "http://example.com%2Fhealth", 200, "root"},
      {"GET", "1http://example.com/health", 400, nullptr},
      {"GET", "/users/%zz", 400, nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.target);
    handled = 0;
    const auto r = SendRequest(port_, tc.method, tc.target);
    if (tc.status == kRouterMiss) {
      EXPECT_EQ(r.status, 404);
      EXPECT_EQ(r.body, "404 page not found");
    } else {
      EXPECT_EQ(r.status, tc.status);
    }
    if (tc.body != nullptr && tc.status == 200) {
      EXPECT_EQ(r.body, tc.body);
      EXPECT_EQ(handled.load(), 1);
    } else {
      EXPECT_EQ(handled.load(), 0);
    }
    if (tc.status == 204) {
      EXPECT_EQ(r.Header("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, PATCH, OPTIONS");
    }
  }
}

// What escapes every middleware is the server's to log, and it writes the
// path without the link token the request may carry, however it is spelt.
TEST_F(HttpServerTest, APanicPastTheMiddlewareIsLoggedWithoutALinkToken) {
  testing::LogCapture logs;
  server::Options options = TestOptions();
  options.logger = logs.Logger();
  const auto boom = [](Context&) { throw std::runtime_error("boom"); };
  engine_->GET("/s/:token/:format", boom);
  engine_->GET("/sub/:token", boom);
  engine_->GET("/x/*rest", boom);
  Start(options);

  const std::string t = "Zm9vYmFyYmF6cXV4LXF1dXgtY29yZ2VfZ3JhdWx0Z2F";
  const std::pair<std::string, std::string> cases[] = {
      {"/s/" + t + "/clash", "/s/*"},
      {"/sub/" + t, "/sub/*"},
      {"/x/s" + t, "/x/*"},
      {"/x/s\\" + t, "/x/s\\*"},
  };
  for (const auto& [target, logged] : cases) {
    SCOPED_TRACE(target);
    const std::size_t before = logs.WithMessage("http: panic serving request").size();
    EXPECT_ANY_THROW(SendRequest(port_, "GET", target));  // closed without an answer
    ASSERT_TRUE(Eventually([&] { return logs.WithMessage("http: panic serving request").size() == before + 1; }));
    EXPECT_EQ(logs.WithMessage("http: panic serving request").back()["path"], logged);
  }
  EXPECT_EQ(nlohmann::json(logs.Records()).dump().find(t.substr(8)), std::string::npos);
}

TEST_F(HttpServerTest, StaticSegmentsWinOverParametersAndParametersAreDecoded) {
  auto echo = [](std::string tag, std::vector<std::string> names) -> HandlerFunc {
    return [tag, names](Context& c) {
      std::string out = tag;
      for (const auto& n : names) out += ":" + c.Param(n);
      c.String(200, out + " " + c.FullPath());
    };
  };
  engine_->PATCH("/users/me", echo("profile", {}));
  engine_->PATCH("/users/:id", echo("user", {"id"}));
  engine_->GET("/users/me/dashboard", echo("dashboard", {}));
  engine_->GET("/users/:id/password", echo("password", {"id"}));
  engine_->GET("/users/email/:email", echo("email", {"email"}));
  engine_->GET("/users/:id", echo("get", {"id"}));
  engine_->GET("/plans/public", echo("public", {}));
  engine_->GET("/plans/:id", echo("plan", {"id"}));
  engine_->GET("/plans/:id/pricings", echo("pricings", {"id"}));
  engine_->GET("/subscriptions/:sid/tokens/:token_id", echo("token", {"sid", "token_id"}));
  engine_->GET("/static/*filepath", echo("static", {"filepath"}));
  Start();

  struct Case {
    const char* method;
    const char* target;
    const char* body;
  } cases[] = {
      {"PATCH", "/users/me", "profile /users/me"},
      {"PATCH", "/users/usr_x", "user:usr_x /users/:id"},
      {"GET", "/users/me", "get:me /users/:id"},
      {"GET", "/users/me/dashboard", "dashboard /users/me/dashboard"},
      // "me" leads to a static branch without this route: back to :id.
      {"GET", "/users/me/password", "password:me /users/:id/password"},
      {"GET", "/users/email", "get:email /users/:id"},
      {"GET", "/users/email/a%40b.example", "email:a@b.example /users/email/:email"},
      {"GET", "/plans/public", "public /plans/public"},
      {"GET", "/plans/plan_x?x=1", "plan:plan_x /plans/:id"},
      {"GET", "/plans/public/pricings", "pricings:public /plans/:id/pricings"},
      {"GET", "/subscriptions/sub_1/tokens/42", "token:sub_1:42 /subscriptions/:sid/tokens/:token_id"},
      {"GET", "/static/css/site.css", "static:/css/site.css /static/*filepath"},
      {"GET", "/static/", "static:/ /static/*filepath"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.target);
    auto r = SendRequest(port_, tc.method, tc.target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, tc.body);
  }
  // A broken escape in the path is a bad request, not a route miss.
  EXPECT_EQ(SendRequest(port_, "GET", "/users/%zz").status, 400);
}

TEST(EngineRegistration, ConflictingRoutesAreRefused) {
  Engine e;
  auto h = [](Context&) {};
  e.GET("/users/:id", h);
  EXPECT_THROW(e.GET("/users/:uid", h), std::logic_error);        // another name, same place
  EXPECT_THROW(e.GET("/users/:id", h), std::logic_error);         // twice
  EXPECT_THROW(e.GET("/users/*rest", h), std::logic_error);       // catch-all beside a parameter
  EXPECT_THROW(e.GET("/files/*rest/more", h), std::logic_error);  // catch-all not last
  EXPECT_NO_THROW(e.POST("/users/:uid", h));                      // trees are per method
  auto g = e.Group("/api/");
  g.GET("/v1", h);
  g.Group("nested").GET("/x", h);
  std::vector<std::string> paths;
  for (const auto& r : e.Routes()) paths.push_back(r.method + " " + r.path);
  EXPECT_EQ(paths,
            (std::vector<std::string>{"GET /users/:id", "POST /users/:uid", "GET /api/v1", "GET /api/nested/x"}));
}

TEST_F(HttpServerTest, MiddlewareChainRunsInOrderAndAbortStopsIt) {
  std::mutex mu;
  std::vector<std::string> trace;
  auto mark = [&](const std::string& s) {
    std::lock_guard lock(mu);
    trace.push_back(s);
  };
  engine_->Use([&](Context& c) {
    mark("global>");
    c.Next();
    mark("global<" + std::to_string(c.StatusCode()));
  });
  // Does not call Next: the chain still goes on after it returns.
  auto api = engine_->Group("/api", [&](Context& c) {
    mark("group");
    c.Set("who", std::string("group"));
  });
  api.GET("/ok", [&](Context& c) {
    mark("handler");
    c.String(201, c.GetAs<std::string>("who").value_or("?"));
  });
  api.GET(
      "/deny",
      [&](Context& c) {
        mark("deny");
        c.Abort();
        c.JSON(403, nlohmann::json{{"error", "no"}});
        mark("deny-after-abort");
      },
      [&](Context& c) {
        mark("unreachable");
        c.String(200, "x");
      });
  Start();

  struct Case {
    const char* target;
    int status;
    std::string body;
    std::vector<std::string> trace;
  } cases[] = {
      {"/api/ok", 201, "group", {"global>", "group", "handler", "global<201"}},
      {"/api/deny", 403, R"({"error":"no"})", {"global>", "group", "deny", "deny-after-abort", "global<403"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    {
      std::lock_guard lock(mu);
      trace.clear();
    }
    auto r = SendRequest(port_, "GET", tc.target);
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.body, tc.body);
    std::lock_guard lock(mu);
    EXPECT_EQ(trace, tc.trace);
  }
}

// A route whose probe finds a request answerable without waiting runs its
// chain on the io thread that read it (the probe's thread), not on a
// worker; the global middleware and the route's own run there just the
// same: the request log with the link token masked, recovery, CORS and the
// rate limit.
TEST_F(HttpServerTest, AnAnswerTheProbeFindsHeldIsServedOnTheIoThreadThroughTheSameMiddleware) {
  testing::LogCapture logs;
  engine_->Use(middleware::Logger(logs.Logger()), middleware::Recovery(logs.Logger()),
               middleware::CORS({"https://app.example"}));
  middleware::RateLimiter limiter(4, 60s, nullptr, /*cleanup_thread=*/false);
  limiter.Start();
  std::mutex mu;
  std::thread::id probe_thread, handler_thread;
  std::atomic<bool> held{false};
  auto links = engine_->Group("/s").InlineWhen([&](Context& c) {
    {
      std::lock_guard lock(mu);
      probe_thread = std::this_thread::get_id();
    }
    if (!held) return false;
    c.Set("held", "held for " + c.Param("token"));
    return true;
  });
  const auto handler = [&](Context& c) {
    {
      std::lock_guard lock(mu);
      handler_thread = std::this_thread::get_id();
    }
    if (c.Param("format") == "boom") throw std::runtime_error("boom");
    c.String(200, c.GetAs<std::string>("held").value_or("read"));
  };
  links.GET("/:token", limiter.Limit(), handler);
  links.GET("/:token/:format", handler);
  Start();

  const std::vector<std::pair<std::string, std::string>> origin{{"Origin", "https://app.example"}};
  struct Case {
    bool held;
    std::string target;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {false, "/s/SecretLinkToken0123", 200, "read"},
      {true, "/s/SecretLinkToken0123", 200, "held for SecretLinkToken0123"},
      {true, "/s/SecretLinkToken0123/boom", 500, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + (c.held ? " held" : " read"));
    held = c.held;
    const auto r = SendRequest(port_, "GET", c.target, "", origin);
    EXPECT_EQ(r.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "https://app.example");
    std::lock_guard lock(mu);
    EXPECT_EQ(handler_thread == probe_thread, c.held);
  }
  EXPECT_EQ(logs.WithMessage("panic recovered").size(), 1u);

  // The limit counts held answers like any other: two more pass, then 429.
  held = true;
  EXPECT_EQ(SendRequest(port_, "GET", "/s/SecretLinkToken0123").status, 200);
  EXPECT_EQ(SendRequest(port_, "GET", "/s/SecretLinkToken0123").status, 200);
  const auto refused = SendRequest(port_, "GET", "/s/SecretLinkToken0123");
  EXPECT_EQ(refused.status, 429);

  const auto lines = logs.WithMessage("HTTP request completed");
  ASSERT_EQ(lines.size(), 6u);
  for (const auto& line : lines) {
    EXPECT_EQ(line.dump().find("SecretLinkToken"), std::string::npos) << line.dump();
    EXPECT_EQ(line.value("path", "").rfind("/s/*", 0), 0u) << line.dump();
  }
  EXPECT_EQ(lines.back().value("status", 0), 429);
}

// How many connections wait in the accept queue of the listener on
// 127.0.0.1:port (the rx_queue of a listening socket in /proc/net/tcp);
// -1 when there is no such listener.
long AcceptQueue(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  char local[16];
  std::snprintf(local, sizeof(local), "0100007F:%04X", static_cast<unsigned>(port));
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, address, remote, state, queues;
    fields >> slot >> address >> remote >> state >> queues;
    if (address != local || state != "0A") continue;
    return std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return -1;
}

// Many clients connecting at once are all taken off the listen queue before
// the first of them is served: taken one per turn of the I/O loop, the later
// ones waited behind every earlier connection's request (a second for the
// last of 1,024).
TEST_F(HttpServerTest, ABurstOfConnectionsIsAcceptedBeforeItsRequestsAreServed) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> holding{false};
  std::atomic<long> most_waiting{-1};
  auto on_io_thread = engine_->NonBlocking();
  on_io_thread.GET("/hold", [&, released](Context& c) {
    holding = true;
    released.wait();  // the only I/O thread stops here
    c.String(200, "held");
  });
  on_io_thread.GET("/queued", [&](Context& c) {
    const long waiting = AcceptQueue(port_);
    long seen = most_waiting.load();
    while (waiting > seen && !most_waiting.compare_exchange_weak(seen, waiting)) {
    }
    c.String(200, "served");
  });
  server::Options options = TestOptions();
  options.io_threads = 1;
  Start(options);

  RawHttpConnection holder(port_);
  ASSERT_TRUE(holder.Send(BuildRequest("GET", "/hold")));
  for (int i = 0; i < 500 && !holding; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(holding);
  constexpr long kBurst = 100;
  std::vector<std::unique_ptr<RawHttpConnection>> burst;
  for (long i = 0; i < kBurst; ++i) {
    burst.push_back(std::make_unique<RawHttpConnection>(port_));
    ASSERT_TRUE(burst.back()->Send(BuildRequest("GET", "/queued")));
  }
  for (int i = 0; i < 500 && AcceptQueue(port_) < kBurst; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(AcceptQueue(port_), kBurst) << "the burst waits in the listen queue";

  release.set_value();
  EXPECT_EQ(holder.ReadResponse().body, "held");
  for (auto& conn : burst) EXPECT_EQ(conn->ReadResponse().body, "served");
  EXPECT_EQ(most_waiting.load(), 0) << "connections were left in the listen queue while the burst was served";
}

TEST_F(HttpServerTest, BodiesOverTheLimitAnswer413AndTheServerGoesOn) {
  engine_->POST("/echo", [](Context& c) { c.String(200, std::to_string(c.Body().size())); });
  Start();

  auto at_limit = SendRequest(port_, "POST", "/echo", std::string(1024 * 1024, 'a'));
  EXPECT_EQ(at_limit.status, 200);
  EXPECT_EQ(at_limit.body, "1048576");

  const std::string over(1024 * 1024 + 1, 'b');
  std::string chunked = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::size_t off = 0; off < over.size(); off += 65536) {
    std::size_t n = std::min<std::size_t>(65536, over.size() - off);
    char hex[16];
    std::snprintf(hex, sizeof(hex), "%zx", n);
    chunked += std::string(hex) + "\r\n" + over.substr(off, n) + "\r\n";
  }
  chunked += "0\r\n\r\n";

  struct Case {
    const char* name;
    std::string request;
  } cases[] = {
      {"announced length", BuildRequest("POST", "/echo", over)},
      {"chunked", chunked},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawHttpConnection conn(port_);
    conn.Send(tc.request);  // may stop part-way once the server has answered
    auto r = conn.ReadResponse();
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.Header("Connection"), "close");
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(
        nlohmann::json::parse(r.body),
        nlohmann::json::parse(R"({"success":false,"error":{"type":"error","message":"request body too large"}})"));
    EXPECT_TRUE(conn.WaitClosed(3s));
  }
  EXPECT_EQ(SendRequest(port_, "POST", "/echo", "abc").body, "3");
}

TEST_F(HttpServerTest, KeepAliveAndPipelinedRequestsShareOneConnection) {
  engine_->GET("/n/:n", [](Context& c) { c.String(200, "n=" + c.Param("n")); });
  engine_->HEAD("/head", Reply("12345"));
  Start();

  RawHttpConnection conn(port_);
  ASSERT_TRUE(conn.Send(BuildRequest("GET", "/n/1")));
  auto r1 = conn.ReadResponse();
  EXPECT_EQ(r1.body, "n=1");
  EXPECT_FALSE(r1.HasHeader("Connection"));
  EXPECT_TRUE(r1.HasHeader("Date"));

  // HEAD: the length of the body that is not sent; the next answer must
  // start right after the header block.
  ASSERT_TRUE(conn.Send(BuildRequest("HEAD", "/head")));
  auto head = conn.ReadResponse(/*head_request=*/true);
  EXPECT_EQ(head.Header("Content-Length"), "5");

  // Two requests in one write, answered in order.
  ASSERT_TRUE(conn.Send(BuildRequest("GET", "/n/2") + BuildRequest("GET", "/n/3")));
  EXPECT_EQ(conn.ReadResponse().body, "n=2");
  EXPECT_EQ(conn.ReadResponse().body, "n=3");

  // A client that announces its body waits for the go-ahead.
  ASSERT_TRUE(conn.Send("GET /n/4 HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  EXPECT_EQ(conn.ReadHead().status, 100);
  ASSERT_TRUE(conn.Send("hello"));
  EXPECT_EQ(conn.ReadResponse().body, "n=4");

  // HTTP/1.0 without keep-alive: one answer, then the connection ends.
  ASSERT_TRUE(conn.Send("GET /n/5 HTTP/1.0\r\n\r\n"));
  auto last = conn.ReadResponse();
  EXPECT_EQ(last.body, "n=5");
  EXPECT_EQ(last.Header("Connection"), "close");
  EXPECT_TRUE(conn.WaitClosed(2s));
}

TEST_F(HttpServerTest, MalformedRequestsAreRefusedAndClosed) {
  engine_->GET("/", Reply("root"));
  Start();
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"not HTTP", "GARBAGE\r\n\r\n", 400},
      {"bad length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: zz\r\n\r\n", 400},
      {"header too large", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70 * 1024, 'x') + "\r\n\r\n", 431},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawHttpConnection conn(port_);
    conn.Send(tc.request);
    auto r = conn.ReadResponse();
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.Header("Connection"), "close");
    EXPECT_TRUE(conn.WaitClosed(3s));
  }
  EXPECT_EQ(SendRequest(port_, "GET", "/").body, "root");
}

// A request whose length the server cannot know for sure is refused and its
// connection closed: read any other way, the bytes after its head could be
// served as a request of their own (smuggled past a proxy in front).
TEST_F(HttpServerTest, RequestsWithUntrustworthyFramingAreRefusedAndNothingAfterThemIsServed) {
  std::atomic<int> smuggled{0};
  engine_->POST("/", Reply("root"));
  engine_->GET("/", Reply("root"));
  engine_->GET("/smuggled", [&smuggled](Context& c) {
    ++smuggled;
    c.String(200, "smuggled");
  });
  testing::LogCapture logs;
  server::Options options = TestOptions();
  options.logger = logs.Logger();
  Start(options);

  const std::string hidden = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  auto post_with = [&](const std::string& headers) {
    return "POST / HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n" + hidden;
  };
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"coding other than chunked", post_with("Transfer-Encoding: gzip\r\n"), 400},
      {"identity coding", post_with("Transfer-Encoding: identity\r\n"), 400},
      {"chunked not last", post_with("Transfer-Encoding: chunked, gzip\r\n"), 400},
      {"a coding that only contains the word", post_with("Transfer-Encoding: xchunked\r\n"), 400},
      {"coding in HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + hidden, 400},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n" + hidden, 400},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n" + hidden, 400},
      {"trailer beyond the header limit",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX-Trailer: " +
           std::string(70 * 1024, 't') + "\r\n\r\n" + hidden,
       431},
      {"one trailer field longer than any field may be",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-Trailer: " +
           std::string(66 * 1024, 't') + "\r\n\r\n" + hidden,
       431},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawHttpConnection conn(port_);
    conn.Send(tc.request);  // may stop part-way once the server has answered
    auto r = conn.ReadResponse();
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.Header("Connection"), "close");
    EXPECT_TRUE(conn.WaitClosed(3s));
  }
  EXPECT_EQ(smuggled.load(), 0);
  for (const auto& record : logs.Records()) ADD_FAILURE() << "server logged: " << record.dump();

  // Framing the server does understand still works, and so does the server.
  RawHttpConnection conn(port_);
  ASSERT_TRUE(
      conn.Send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-T: 1\r\n\r\n"));
  EXPECT_EQ(conn.ReadResponse().body, "root");
  EXPECT_EQ(SendRequest(port_, "GET", "/").body, "root");
}

TEST_F(HttpServerTest, SlowAndIdleClientsAreDisconnected) {
  engine_->GET("/", Reply("root"));
  Start(ShortTimeouts());

  RawHttpConnection silent(port_);  // never sends a byte
  RawHttpConnection partial(port_);
  ASSERT_TRUE(partial.Send("GET / HTTP/1.1\r\nHo"));
  RawHttpConnection idle(port_);
  ASSERT_TRUE(idle.Send(BuildRequest("GET", "/")));
  EXPECT_EQ(idle.ReadResponse().body, "root");

  EXPECT_TRUE(silent.WaitClosed(2s));
  EXPECT_TRUE(partial.WaitClosed(2s));
  EXPECT_TRUE(idle.WaitClosed(2s));
}

TEST_F(HttpServerTest, EventStreamOutlivesTheTimeoutsAndReportsThePeerGoing) {
  std::promise<std::shared_ptr<StreamWriter>> writer_promise;
  std::promise<void> closed_promise;
  std::atomic<int> close_calls{0};
  shared::Context request_ctx;
  engine_->GET("/events", [&](Context& c) {
    c.SetHeader("Content-Type", "text/event-stream");
    auto w = c.Stream(200);
    EXPECT_TRUE(w->Write("data: one\n\n"));
    w->OnClose([&] {
      if (close_calls.fetch_add(1) == 0) closed_promise.set_value();
    });
    request_ctx = c.Ctx();
    writer_promise.set_value(w);
  });
  Start(ShortTimeouts());

  RawHttpConnection conn(port_);
  ASSERT_TRUE(conn.Send(BuildRequest("GET", "/events")));
  auto head = conn.ReadHead();
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.chunked);
  EXPECT_EQ(head.Header("Content-Type"), "text/event-stream");
  EXPECT_FALSE(head.HasHeader("Content-Length"));
  EXPECT_EQ(conn.ReadChunk(), "data: one\n\n");

  auto writer = writer_promise.get_future().get();
  std::this_thread::sleep_for(800ms);  // well past the read, write and idle limits
  EXPECT_TRUE(writer->Write("data: two\n\n"));
  EXPECT_EQ(conn.ReadChunk(), "data: two\n\n");
  EXPECT_FALSE(request_ctx.Cancelled());

  conn.Close();
  ASSERT_EQ(closed_promise.get_future().wait_for(3s), std::future_status::ready);
  EXPECT_TRUE(writer->Closed());
  EXPECT_FALSE(writer->Write("data: three\n\n"));
  EXPECT_TRUE(request_ctx.Cancelled());
  EXPECT_EQ(close_calls.load(), 1);
}

TEST_F(HttpServerTest, ClosingAStreamEndsTheResponse) {
  std::promise<std::shared_ptr<StreamWriter>> writer_promise;
  engine_->GET("/events", [&](Context& c) {
    auto w = c.Stream(200);
    writer_promise.set_value(w);
  });
  Start();

  RawHttpConnection conn(port_);
  ASSERT_TRUE(conn.Send(BuildRequest("GET", "/events")));
  EXPECT_TRUE(conn.ReadHead().chunked);
  auto writer = writer_promise.get_future().get();
  EXPECT_TRUE(writer->Write("a"));
  EXPECT_TRUE(writer->Write(""));  // nothing to send, and not the end either
  EXPECT_TRUE(writer->Write("b"));
  writer->Close();
  EXPECT_FALSE(writer->Write("c"));
  EXPECT_EQ(conn.ReadChunk(), "a");
  EXPECT_EQ(conn.ReadChunk(), "b");
  EXPECT_EQ(conn.ReadChunk(), std::nullopt);
  EXPECT_TRUE(conn.WaitClosed(2s));
}

TEST_F(HttpServerTest, AStalledStreamReportsFullInsteadOfBlockingAndIsDroppedOnceEnded) {
  std::promise<std::shared_ptr<StreamWriter>> writer_promise;
  shared::Context request_ctx;
  engine_->GET("/events", [&](Context& c) {
    request_ctx = c.Ctx();
    writer_promise.set_value(c.Stream(200));
  });
  server::Options options = TestOptions();
  options.stream_queue_limit = 4;
  options.write_timeout = 250ms;
  options.stream_stall_timeout = 1h;  // the stall rule has a test of its own
  Start(options);

  RawHttpConnection conn(port_);  // sends the request, then never reads
  ASSERT_TRUE(conn.Send(BuildRequest("GET", "/events")));
  auto writer = writer_promise.get_future().get();
  const std::string chunk(64 * 1024, 'x');
  // Full once the socket buffers are and the queue behind them: refused
  // again and again while the strand has had time to write what it can
  // (a refusal before the first write went out says nothing). Far below
  // the bound on any kernel.
  int accepted = 0;
  int refused_in_a_row = 0;
  for (int i = 0; i < 20000 && refused_in_a_row < 10; ++i) {
    if (writer->Write(chunk)) {
      ++accepted;
      refused_in_a_row = 0;
    } else {
      ++refused_in_a_row;
      std::this_thread::sleep_for(20ms);
    }
  }
  EXPECT_EQ(refused_in_a_row, 10) << accepted << " chunks accepted";
  EXPECT_FALSE(writer->Closed());      // full is not closed
  std::this_thread::sleep_for(500ms);  // past the write time-out: a live stream has none
  EXPECT_FALSE(request_ctx.Cancelled());

  // Ended while the peer still reads nothing: what is left gets the write
  // time-out, then the connection goes, and with it the bytes stuck in it.
  writer->Close();
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (!request_ctx.Cancelled() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(request_ctx.Cancelled());
}

TEST_F(HttpServerTest, AStreamWhoseWritesMakeNoProgressIsCutAndOneWhosePeerReadsSlowlyIsNot) {
  // Each stream is kept full by a writer of its own, as a fleet's status
  // frames keep a stream busy. A peer that reads nothing stops every write;
  // one that reads a little now and then frees too little room at a time
  // for the socket to take the next piece within the stall time-out, so
  // only the bytes leaving the socket tell it reads.
  struct Case {
    const char* name;
    std::chrono::milliseconds read_every;  // 0: never reads
    bool cut;
  };
  const Case cases[] = {
      {"never reads", 0ms, true},
      {"reads 64 KiB every 50 ms", 50ms, false},
  };
  std::mutex mu;
  std::vector<std::shared_ptr<StreamWriter>> writers;
  std::vector<shared::Context> contexts;
  engine_->GET("/events", [&](Context& c) {
    std::lock_guard lock(mu);
    contexts.push_back(c.Ctx());
    writers.push_back(c.Stream(200));
  });
  server::Options options = TestOptions();
  options.stream_stall_timeout = 200ms;
  options.stream_byte_limit = 1 << 20;
  Start(options);

  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<RawHttpConnection>> peers;
  std::vector<std::thread> threads;
  std::vector<std::atomic<std::size_t>> received(std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    peers.push_back(std::make_unique<RawHttpConnection>(port_));
    ASSERT_TRUE(peers.back()->Send(BuildRequest("GET", "/events")));
    for (;;) {  // the requests' streams in the cases' order
      {
        std::lock_guard lock(mu);
        if (writers.size() == i + 1) break;
      }
      std::this_thread::sleep_for(1ms);
    }
    std::shared_ptr<StreamWriter> writer;
    {
      std::lock_guard lock(mu);
      writer = writers.back();
    }
    threads.emplace_back([&stop, writer] {
      const std::string piece(64 * 1024, 'x');
      while (!stop.load() && !writer->Closed()) {
        if (!writer->Write(piece)) std::this_thread::sleep_for(5ms);
      }
    });
    if (cases[i].read_every > 0ms) {
      threads.emplace_back([&stop, &received, i, fd = peers.back()->Fd(), every = cases[i].read_every] {
        std::vector<char> buf(64 * 1024);
        while (!stop.load()) {
          const auto n = ::recv(fd, buf.data(), buf.size(), 0);
          if (n <= 0) break;
          received[i] += static_cast<std::size_t>(n);
          std::this_thread::sleep_for(every);
        }
      });
    }
  }

  // Long past the stall time-out for the peer that reads nothing.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!contexts[0].Cancelled() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  // Then as long again for the slow reader, which is read by now.
  std::this_thread::sleep_for(3s);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(contexts[i].Cancelled(), cases[i].cut) << cases[i].name;
    if (cases[i].read_every > 0ms) {
      EXPECT_GT(received[i].load(), std::size_t{1} << 20) << cases[i].name;
    }
  }
  stop = true;
  for (auto& t : threads) t.join();
  for (auto& w : writers) w->Close();
  for (auto& p : peers) p->Close();
}

TEST_F(HttpServerTest, UpgradeHandsTheConnectionOverWithoutTimeouts) {
  std::shared_ptr<boost::beast::tcp_stream> taken;
  std::promise<std::string> seen;
  engine_->GET("/ws", [&](Context& c) {
    c.Upgrade([&](void* transport, const Request& request) {
      auto* t = static_cast<server::UpgradeTransport*>(transport);
      taken = std::make_shared<boost::beast::tcp_stream>(std::move(t->stream));
      std::string upgrade;
      for (const auto& h : request.headers) {
        if (h.name == "Upgrade") upgrade = h.value;
      }
      seen.set_value(request.path + " " + upgrade);
    });
  });
  Start(ShortTimeouts());

  RawHttpConnection conn(port_);
  ASSERT_TRUE(conn.Send(BuildRequest("GET", "/ws", {}, {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}})));
  auto got = seen.get_future();
  ASSERT_EQ(got.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(got.get(), "/ws websocket");

  std::this_thread::sleep_for(700ms);  // the HTTP limits no longer apply
  boost::asio::write(taken->socket(), boost::asio::buffer(std::string("hello")));
  // Nothing of the HTTP layer's comes before what the new owner writes.
  EXPECT_EQ(conn.ReadExact(5), "hello");
  taken->close();
}

TEST_F(HttpServerTest, ShutdownLetsRequestsInProgressFinish) {
  std::promise<void> started;
  engine_->GET("/slow", [&](Context& c) {
    started.set_value();
    std::this_thread::sleep_for(500ms);
    c.String(200, "done");
  });
  engine_->GET("/fast", Reply("fast"));
  Start();

  RawHttpConnection idle(port_);
  ASSERT_TRUE(idle.Send(BuildRequest("GET", "/fast")));
  EXPECT_EQ(idle.ReadResponse().body, "fast");
  RawHttpConnection busy(port_);
  ASSERT_TRUE(busy.Send(BuildRequest("GET", "/slow")));
  started.get_future().wait();

  auto t0 = std::chrono::steady_clock::now();
  EXPECT_NO_THROW(server_->Shutdown(t0 + 5s));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  serving_.join();

  auto r = busy.ReadResponse();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "done");
  EXPECT_EQ(r.Header("Connection"), "close");
  EXPECT_TRUE(idle.WaitClosed(1s));
  EXPECT_THROW(RawHttpConnection late(port_), std::runtime_error);
}

TEST_F(HttpServerTest, ShutdownPastTheDeadlineCancelsAndReports) {
  std::promise<void> started;
  std::atomic<bool> cancelled{false};
  engine_->GET("/stuck", [&](Context& c) {
    started.set_value();
    std::this_thread::sleep_for(800ms);
    cancelled = c.Ctx().Cancelled();
    c.String(200, "late");
  });
  Start();

  RawHttpConnection conn(port_);
  ASSERT_TRUE(conn.Send(BuildRequest("GET", "/stuck")));
  started.get_future().wait();
  try {
    server_->Shutdown(std::chrono::steady_clock::now() + 100ms);
    ADD_FAILURE() << "shutdown did not report the deadline";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "context deadline exceeded");
  }
  serving_.join();
  EXPECT_TRUE(conn.WaitClosed(2s));
  server_.reset();  // waits for the handler
  EXPECT_TRUE(cancelled.load());
}

}  // namespace
}  // namespace tavok::interfaces::http
