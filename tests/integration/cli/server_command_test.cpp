// The `tavok server` process as an operator runs it: start-up against the
// test MariaDB and Redis, the probes, the mode chosen from the environment
// name, the start-up failures and the orderly stop on a signal.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/interfaces/cli/server/server_command.hpp"
#include "internal/interfaces/http/engine.hpp"
#include "internal/interfaces/http/server/http_server.hpp"
#include "internal/interfaces/http/wire/pools.hpp"
#include "internal/shared/version/version.hpp"
#include "tests/support/logs.hpp"
#include "tests/support/process.hpp"
#include "tests/support/raw_http_client.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/test_server.hpp"

namespace tavok::interfaces::cli::server {
namespace {

using namespace std::chrono_literals;
namespace tt = tavok::testing;

// Starts the built binary as a child process on a generated config, talks to it over HTTP, signals
// it, and judges it by exit status and by the JSON records it printed. WriteConfig sets the log to
// JSON on stdout, which Records, Find and Messages depend on. The usual order is start, wait for
// the "server starting" record, send requests or a signal, wait for the exit, and only then parse
// the output, so that the shutdown records are in it. The last test instead runs an HttpServer in
// its own process and calls StopHTTPServer directly.
struct ConfigParts {
  int port;
  std::optional<int> redis_port;  // the test Redis unless given
  std::string extra_server;       // more lines of the server section
};

ConfigParts OnPort(int port) { return ConfigParts{port, std::nullopt, ""}; }

// Overwrites the same config.yaml in dir on each call, so a process must be done with the file
// before the next call; the looping tests wait for the exit first. The text of extra_server lands
// inside the server section and therefore needs two spaces of indent and its own line break, as in
// the mode line of the mode test.
std::string WriteConfig(const std::string& dir, const ConfigParts& parts) {
  auto db = tt::TestDatabaseConfig();
  auto redis = tt::TestRedisConfig();
  std::ostringstream y;
  y << "server:\n"
    << "  host: \"127.0.0.1\"\n"
    << "  port: " << parts.port << "\n"
    << "  timezone: \"UTC\"\n"
    << parts.extra_server << "database:\n"
    << "  host: \"" << db.Host << "\"\n"
    << "  port: " << db.Port << "\n"
    << "  username: \"" << db.Username << "\"\n"
    << "  password: \"" << db.Password << "\"\n"
    << "  database: \"" << db.Database << "\"\n"
    << "redis:\n"
    << "  host: \"" << redis.Host << "\"\n"
    << "  port: " << parts.redis_port.value_or(static_cast<int>(redis.Port)) << "\n"
    << "auth:\n"
    << "  jwt:\n"
    << "    secret: \"server-command-test-signing-key-0123456789\"\n"
    << "forward:\n"
    << "  token_signing_secret: \"server-command-test-forward-key-0123456789\"\n"
    << "logger:\n"
    << "  level: \"info\"\n"
    << "  format: \"json\"\n"
    << "  output_path: \"stdout\"\n";
  std::string path = dir + "/config.yaml";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the path is handed to a child process.
  std::ofstream(path) << y.str();
  return path;
}

// The JSON records among the output lines.
std::vector<nlohmann::json> Records(const std::string& out) {
  std::vector<nlohmann::json> records;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    // With exceptions turned off, a line that is not JSON yields a discarded value and is skipped.
    // Bare numbers or strings are valid JSON but are dropped too, because the value lookups on msg
    // need an object.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded() && j.is_object()) records.push_back(std::move(j));
  }
  return records;
}

std::optional<nlohmann::json> Find(const std::vector<nlohmann::json>& records, const std::string& msg) {
  for (const auto& r : records) {
    if (r.value("msg", "") == msg) return r;
  }
  return std::nullopt;
}

std::vector<std::string> Messages(const std::vector<nlohmann::json>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.value("msg", ""));
  return out;
}

// A refused connection throws, which is taken as not ready yet, and the attempt is repeated after
// 20 ms until the deadline. The steady clock keeps the limit from moving when the system time is
// changed.
bool WaitListening(int port, std::chrono::milliseconds within) {
  auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      tt::RawHttpConnection probe(static_cast<std::uint16_t>(port));
      return true;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(20ms);
    }
  }
  return false;
}

class ServerCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVOK_REQUIRE_SERVICES();
    dir_ = tt::MakeTempDir("server-cmd");
  }
  std::string dir_;
};

TEST_F(ServerCommandTest, ServesTheProbesAndStopsInOrderOnSigterm) {
  int port = tt::FreePort();
  std::string config = WriteConfig(dir_, OnPort(port));
  tt::Process p({TAVOK_BINARY, "server", "-c", config}, tt::ServerLaunch(dir_));
  ASSERT_TRUE(p.WaitForOutput("server starting", 20s)) << p.Out() << p.Err();
  // The log record alone is not enough: the port-in-use case below shows that it is written before
  // listening has succeeded.
  ASSERT_TRUE(WaitListening(port, 10s)) << p.Out() << p.Err();

  auto health = tt::SendRequest(static_cast<std::uint16_t>(port), "GET", "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(nlohmann::json::parse(health.body), nlohmann::json::parse(R"({"status":"healthy","service":"tavok"})"));
  auto version = tt::SendRequest(static_cast<std::uint16_t>(port), "GET", "/version");
  EXPECT_EQ(version.status, 200);
  EXPECT_EQ(nlohmann::json::parse(version.body), (nlohmann::json{{"version", shared::version::Current()}}));

  // The engine's middleware is in place for routes that do not exist.
  auto missing = tt::SendRequest(static_cast<std::uint16_t>(port), "GET", "/nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found");
  EXPECT_TRUE(missing.HasHeader("Access-Control-Allow-Methods"));
  EXPECT_EQ(tt::SendRequest(static_cast<std::uint16_t>(port), "OPTIONS", "/auth/login").status, 204);

  p.Signal(SIGTERM);
  p.Signal(SIGTERM);  // a second signal neither kills nor restarts anything
  EXPECT_EQ(p.Wait(35s), 0) << p.Out() << p.Err();

  auto records = Records(p.Out());
  auto starting = Find(records, "starting server");
  ASSERT_TRUE(starting) << p.Out();
  EXPECT_EQ((*starting)["environment"], "development");
  EXPECT_EQ((*starting)["version"], "1.0.0");
  auto serving = Find(records, "server starting");
  ASSERT_TRUE(serving);
  EXPECT_EQ((*serving)["address"], "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ((*serving)["mode"], "debug");
  EXPECT_TRUE(Find(records, "HTTP request completed"));

  // Start-up and shutdown records appear once each, in this order.
  std::vector<std::string> wanted = {
      "starting server", "business timezone initialized", "Redis connection established successfully",
      "server starting", "shutting down server...",       "server exited gracefully"};
  std::vector<std::string> seen;
  // Repeats are kept and other messages dropped, so a wanted record that is missing, doubled or
  // out of place makes the two lists differ.
  for (const auto& m : Messages(records)) {
    if (std::find(wanted.begin(), wanted.end(), m) != wanted.end()) seen.push_back(m);
  }
  EXPECT_EQ(seen, wanted) << p.Out();
}

// An operator's `top -H` tells what each thread of a running server does:
// every thread but the main one (which keeps the program's name, so that
// `pidof` and `ps` still find the process) bears a name of its own.
TEST_F(ServerCommandTest, EveryThreadOfARunningServerIsNamed) {
  int port = tt::FreePort();
  std::string config = WriteConfig(dir_, OnPort(port));
  tt::Process p({TAVOK_BINARY, "server", "-c", config}, tt::ServerLaunch(dir_));
  ASSERT_TRUE(p.WaitForOutput("server starting", 20s)) << p.Out() << p.Err();
  ASSERT_TRUE(WaitListening(port, 10s)) << p.Out() << p.Err();
  ASSERT_EQ(tt::SendRequest(static_cast<std::uint16_t>(port), "GET", "/health").status, 200);

  const auto comm = [](const std::filesystem::path& task) {
    std::string name;
    // A thread that has ended has no comm file to open; the read then fails and leaves the name
    // empty, which the loop below uses to skip it.
    std::getline(std::ifstream(task / "comm"), name);
    return name;
  };
  const std::filesystem::path proc = "/proc/" + std::to_string(p.Pid());
  const std::string program = comm(proc);
  // Linux keeps at most 15 characters of a thread's name, so a longer file name is cut before the
  // comparison.
  EXPECT_EQ(program, std::filesystem::path(TAVOK_BINARY).filename().string().substr(0, 15));
  std::vector<std::string> unnamed;
  std::set<std::string> names;
  std::size_t threads = 0;
  for (const auto& task : std::filesystem::directory_iterator(proc / "task")) {
    if (task.path().filename() == std::to_string(p.Pid())) continue;  // the main thread
    const std::string name = comm(task.path());
    if (name.empty()) continue;  // ended while we looked
    ++threads;
    names.insert(name);
    // On Linux a new thread inherits the name of the thread that created it, so the program's name
    // on a worker means that it was not given one of its own.
    if (name == program) unnamed.push_back(task.path().filename().string());
  }
  EXPECT_GT(threads, 10u);
  EXPECT_TRUE(unnamed.empty()) << unnamed.size() << " of " << threads << " threads bear the program's name";
  // A sample of the pools, each thread numbered within its pool.
  for (const char* name :
       {"http-io-0", "http-work-0", "node-io-0", "fwd-io-0", "node-ws-0", "agents-recv", "hub-checker"}) {
    EXPECT_TRUE(names.count(name)) << name;
  }
  // The work outside requests runs on the shared pools, each of its size;
  // no owner keeps a pool of its own beside them.
  const auto numbered = [&](const std::string& pool) {
    // Counts distinct names made of the pool, a dash and a digit: store-0 counts for store, while
    // agent-store-0 and store-x do not. The length test makes sure that there is a character after
    // the dash to look at. Names are held in a set, so two threads of a pool with the same number
    // would count once and the size check would fail.
    return std::count_if(names.begin(), names.end(), [&](const std::string& name) {
      return name.size() > pool.size() + 1 && name.starts_with(pool + "-") &&
             std::isdigit(static_cast<unsigned char>(name[pool.size() + 1]));
    });
  };
  const std::vector<std::pair<std::string, std::size_t>> pools = {{"store", http::wire::kStorePoolThreads},
                                                                  {"intake", http::wire::kIntakePoolThreads},
                                                                  {"tokens", http::wire::kTokensPoolThreads},
                                                                  {"status", http::wire::kStatusPoolThreads},
                                                                  {"push", http::wire::kPushPoolThreads}};
  for (const auto& [pool, size] : pools) EXPECT_EQ(numbered(pool), static_cast<std::ptrdiff_t>(size)) << pool;
  for (const char* owned :
       {"bg-task", "hub-callback", "agent-push", "sub-push", "quota-check", "served-read", "node-token", "fwd-token",
        "agent-store", "fwd-rule", "node-intake", "agent-intake", "node-effect", "node-status", "sub-event"}) {
    EXPECT_EQ(numbered(owned), 0) << owned << " still has threads of its own";
  }

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(35s), 0) << p.Out() << p.Err();
}

TEST_F(ServerCommandTest, ModeFollowsTheEnvironmentNameExactly) {
  struct Case {
    const char* name;
    // Unset leaves ENV as ServerLaunch provides it, whereas an empty string sets ENV to empty; the
    // two are separate cases.
    std::optional<std::string> env_var;
    std::vector<std::string> flags;
    std::string extra_server;
    std::string environment;
    std::string mode;
  } cases[] = {
      {"default", std::nullopt, {}, "", "development", "debug"},
      {"ENV wins over --env", "production", {"--env", "test"}, "", "production", "release"},
      {"empty ENV leaves --env", "", {"--env", "testing"}, "", "testing", "test"},
      {"short release name", std::nullopt, {"-e", "prod"}, "", "prod", "release"},
      {"case matters", std::nullopt, {"--env", "Production"}, "", "Production", "debug"},
      {"file mode is replaced",
       std::nullopt,
       {"--env", "development"},
       "  mode: \"release\"\n",
       "development",
       "debug"},
  };
  // Expected modes follow the exact name: production and prod give release, testing gives test,
  // and Production with a capital gives debug, as development does. A mode in the file does not
  // count: release there still ends as debug under development.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    int port = tt::FreePort();
    std::string config = WriteConfig(dir_, ConfigParts{port, std::nullopt, tc.extra_server});
    std::vector<std::string> argv = {TAVOK_BINARY, "server", "-c", config};
    argv.insert(argv.end(), tc.flags.begin(), tc.flags.end());
    auto options = tt::ServerLaunch(dir_);
    if (tc.env_var) options.env["ENV"] = *tc.env_var;
    tt::Process p(argv, options);
    ASSERT_TRUE(p.WaitForOutput("server starting", 20s)) << p.Out() << p.Err();
    // The signal is sent without waiting for the port, since only the log records matter here.
    // SIGINT must lead to exit status 0 just as SIGTERM does in the tests above.
    p.Signal(SIGINT);
    EXPECT_EQ(p.Wait(35s), 0) << p.Out() << p.Err();
    auto records = Records(p.Out());
    auto starting = Find(records, "starting server");
    auto serving = Find(records, "server starting");
    ASSERT_TRUE(starting && serving) << p.Out();
    EXPECT_EQ((*starting)["environment"], tc.environment);
    EXPECT_EQ((*serving)["mode"], tc.mode);
  }
}

TEST_F(ServerCommandTest, StartUpFailuresEndTheProcessWithStatusOne) {
  // A port someone else listens on.
  int busy_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(busy_fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname then reports in network byte order.
  addr.sin_port = 0;
  ASSERT_EQ(::bind(busy_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // On Linux a listening socket blocks a second bind to its port even when the server sets
  // SO_REUSEADDR.
  ASSERT_EQ(::listen(busy_fd, 1), 0);
  socklen_t len = sizeof(addr);
  ::getsockname(busy_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int busy_port = ntohs(addr.sin_port);

  struct Case {
    const char* name;
    ConfigParts parts;
    std::string fatal;
    std::string error_part;
    // Tells whether the "server starting" record appears before the failure: yes when the bind
    // fails, no when Redis is down, since start-up then ends earlier.
    bool got_to_listen;
  } cases[] = {
      {"port in use", OnPort(busy_port), "failed to start server", "address already in use", true},
      {"Redis unreachable", ConfigParts{tt::FreePort(), tt::FreePort(), ""}, "failed to connect to Redis", "", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string config = WriteConfig(dir_, tc.parts);
    tt::Process p({TAVOK_BINARY, "server", "-c", config}, tt::ServerLaunch(dir_));
    EXPECT_EQ(p.Wait(30s), 1) << p.Out() << p.Err();
    auto records = Records(p.Out() + p.Err());
    auto fatal = Find(records, tc.fatal);
    ASSERT_TRUE(fatal) << p.Out() << p.Err();
    EXPECT_EQ((*fatal)["level"], "ERROR");
    // An empty error_part is found at position 0, so the Redis case accepts whatever error text
    // the record has.
    EXPECT_NE((*fatal).value("error", "").find(tc.error_part), std::string::npos) << fatal->dump();
    EXPECT_EQ(Find(records, "server starting").has_value(), tc.got_to_listen);
    EXPECT_FALSE(Find(records, "server exited gracefully"));
  }
  ::close(busy_fd);
}

// The end of the shutdown, in process: a request that outlives the grace
// period is cut off, and the log says so instead of calling it graceful.
TEST(StopHTTPServerTest, TheLogTellsAGracefulFromAForcedEnd) {
  for (const bool hang : {false, true}) {
    SCOPED_TRACE(hang ? "a request outlives the grace period" : "nothing is running");
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> entered;
    auto engine = std::make_shared<http::Engine>();
    // The handler refers to locals of this loop pass, so the threads are joined before the pass
    // ends. A promise can be set only once, which limits /slow to a single request per pass.
    engine->GET("/slow", [&](http::Context& c) {
      entered.set_value();
      released.wait();
      c.String(200, "late");
    });
    http::server::Options options = tt::TestServerOptions();
    http::server::HttpServer server(options, engine);
    server.Listen();
    std::thread serving([&] { server.Serve(); });
    std::thread client;
    if (hang) {
      client = std::thread([port = server.Port()] {
        try {
          (void)tt::SendRequest(port, "GET", "/slow");
        } catch (const std::exception&) {  // cut off, as it should be
        }
      });
      // Waits until the request is inside the handler; a stop before that might find nothing
      // running and end gracefully.
      entered.get_future().wait();
    }

    tt::LogCapture logs;
    // The deadline is a point in time, 200 ms from now. With the handler blocked it passes and the
    // result is false; with no request the result is true.
    EXPECT_EQ(StopHTTPServer(server, std::chrono::steady_clock::now() + 200ms, logs.Logger()), !hang);
    // Released only after the stop, or the request could finish in time and count as graceful, and
    // before the joins, since the blocked handler may keep a thread from ending.
    release.set_value();
    serving.join();
    if (client.joinable()) client.join();

    std::vector<std::string> messages;
    for (const auto& r : logs.Records()) messages.push_back(r.value("msg", ""));
    if (hang) {
      EXPECT_EQ(messages,
                (std::vector<std::string>{"server forced to shutdown", "server exited after forced shutdown"}));
    } else {
      EXPECT_EQ(messages, std::vector<std::string>{"server exited gracefully"});
    }
  }
}

}  // namespace
}  // namespace tavok::interfaces::cli::server
