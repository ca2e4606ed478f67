// The users subsystem as `tavok server` wires it: the signing-key check
// before start-up, the seeded administrator, and the /auth and /users routes
// of the running process.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/process.hpp"
#include "tests/support/raw_http_client.hpp"
#include "tests/support/user_store_fixture.hpp"

namespace tavok::testing {
namespace {

using namespace std::chrono_literals;

// Each test writes a YAML configuration into its temporary directory, launches the real binary on
// it as a child process and judges it from outside, by exit code, output and HTTP answers.
// WriteConfig turns a ServerConfig into that file, and Record picks one JSON log line out of the
// captured output. The refusal test runs without a migrated database, since the process has to
// exit before it starts anything. The other two create one each, wait for "server starting" before
// they look further, and end the process with SIGTERM.
struct ServerConfig {
  // Both default keys are 40 bytes long, over the minimum of 32, so a test that sets only the
  // administrator's fields passes the key check.
  std::string jwt_secret = "server-users-test-signing-key-0123456789";
  std::string forward_secret = "server-users-test-forward-key-0123456789";
  std::string admin_email;
  std::string admin_password;
};

// Values go between double quotes as they are, so they must hold no quote or backslash. Each call
// replaces the config.yaml in dir.
std::string WriteConfig(const std::string& dir, int port, const shared::config::DatabaseConfig& db,
                        const ServerConfig& sc) {
  const auto redis = TestRedisConfig();
  std::ostringstream y;
  // The bcrypt cost of 4 is the lowest the algorithm accepts and keeps hashing quick. JSON logs on
  // stdout are what Record reads.
  y << "server:\n  host: \"127.0.0.1\"\n  port: " << port << "\n  timezone: \"UTC\"\n"
    << "database:\n  host: \"" << db.Host << "\"\n  port: " << db.Port << "\n  username: \"" << db.Username
    << "\"\n  password: \"" << db.Password << "\"\n  database: \"" << db.Database << "\"\n"
    << "redis:\n  host: \"" << redis.Host << "\"\n  port: " << redis.Port << "\n"
    << "auth:\n  password:\n    bcrypt_cost: 4\n  jwt:\n    secret: \"" << sc.jwt_secret << "\"\n"
    << "forward:\n  token_signing_secret: \"" << sc.forward_secret << "\"\n"
    << "admin:\n  email: \"" << sc.admin_email << "\"\n  password: \"" << sc.admin_password << "\"\n  name: \"\"\n"
    << "logger:\n  level: \"info\"\n  format: \"json\"\n  output_path: \"stdout\"\n";
  const std::string path = dir + "/config.yaml";
  // The temporary stream closes at the end of this statement, so the file is complete before a
  // process is launched on it.
  std::ofstream(path) << y.str();
  return path;
}

std::optional<nlohmann::json> Record(const std::string& out, const std::string& msg) {
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    // With exceptions turned off, a line that is not JSON gives a discarded value and is passed
    // over.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded() && j.is_object() && j.value("msg", "") == msg) return j;
  }
  return std::nullopt;
}

class ServerUsersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVOK_REQUIRE_SERVICES();
    dir_ = MakeTempDir("server-users");
  }
  std::string dir_;
};

TEST_F(ServerUsersTest, AShortOrMissingSigningKeyStopsStartUp) {
  struct Case {
    std::string jwt, forward, error;
  };
  const std::string jwt_error = "auth.jwt.secret must be set to at least 32 bytes (TAVOK_AUTH_JWT_SECRET)";
  const std::string forward_error =
      "forward.token_signing_secret must be set to at least 32 bytes (TAVOK_FORWARD_TOKEN_SIGNING_SECRET)";
  const ServerConfig good;
  // Each row spoils one key and keeps the other good, so the error names the spoiled one. 31 bytes
  // is the longest length still refused.
  const std::vector<Case> cases{
      {"", good.forward_secret, jwt_error},
      {"only-31-bytes-long-signing-key!", good.forward_secret, jwt_error},
      {good.jwt_secret, "", forward_error},
      {good.jwt_secret, "only-31-bytes-long-forward-key!", forward_error},
  };
  for (const auto& c : cases) {
    ServerConfig sc;
    sc.jwt_secret = c.jwt;
    sc.forward_secret = c.forward;
    const int port = FreePort();
    const std::string config = WriteConfig(dir_, port, TestDatabaseConfig(), sc);
    Process p({TAVOK_BINARY, "server", "-c", config}, ServerLaunch(dir_));
    EXPECT_EQ(p.Wait(30s), 1) << "secrets '" << c.jwt << "', '" << c.forward << "': " << p.Out() << p.Err();
    EXPECT_NE(p.Err().find("invalid configuration: " + c.error), std::string::npos) << p.Err();
    EXPECT_FALSE(Record(p.Out(), "starting server")) << "refused before anything starts";
    EXPECT_FALSE(Record(p.Out(), "server starting"));
  }
}

TEST_F(ServerUsersTest, TheSeededAdministratorSignsInAndManagesUsers) {
  MigratedDatabase store("srvusers");
  ServerConfig sc;
  sc.admin_email = "root@example.com";
  sc.admin_password = "RootPass123";
  const int port = FreePort();
  const std::string config = WriteConfig(dir_, port, store.Config(), sc);
  Process p({TAVOK_BINARY, "server", "-c", config}, ServerLaunch(dir_));
  ASSERT_TRUE(p.WaitForOutput("server starting", 20s)) << p.Out() << p.Err();
  const auto u16 = static_cast<std::uint16_t>(port);
  HttpResponse login;
  // The log line may come before the port accepts connections, so a failed connection is retried,
  // with up to 5 s of pauses (100 × 50 ms). Any HTTP answer ends the loop, whatever its status.
  for (int i = 0; i < 100; ++i) {
    try {
      login = SendRequest(u16, "POST", "/auth/login", R"({"email":"root@example.com","password":"RootPass123"})",
                          {{"Content-Type", "application/json"}});
      break;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(50ms);
    }
  }
  ASSERT_EQ(login.status, 200) << login.body << p.Out();
  EXPECT_EQ(nlohmann::json::parse(login.body)["data"]["user"]["role"], "admin");
  // The configuration leaves the name empty, so this is the server's default.
  EXPECT_EQ(nlohmann::json::parse(login.body)["data"]["user"]["display_name"], "Admin");
  const std::string cookie = login.Header("Set-Cookie");
  // Takes the text between the first '=' and the first ';'. In "access_token=abc; Path=/" these
  // stand at 12 and 16, so 3 characters are taken from 13.
  const std::string access = cookie.substr(cookie.find('=') + 1, cookie.find(';') - cookie.find('=') - 1);

  auto list = SendRequest(u16, "GET", "/users", {}, {{"Cookie", "access_token=" + access}});
  ASSERT_EQ(list.status, 200) << list.body;
  // Counted before the sign-up below, which adds a second user.
  EXPECT_EQ(nlohmann::json::parse(list.body)["data"]["total"], 1);

  // A later sign-up finds an administrator in place and stays a user.
  auto reg = SendRequest(u16, "POST", "/auth/register",
                         R"({"email":"later@example.com","name":"Lat Er","password":"Secret123"})",
                         {{"Content-Type", "application/json"}});
  ASSERT_EQ(reg.status, 201) << reg.body;
  auto later = SendRequest(u16, "POST", "/auth/login", R"({"email":"later@example.com","password":"Secret123"})",
                           {{"Content-Type", "application/json"}});
  EXPECT_EQ(nlohmann::json::parse(later.body)["data"]["user"]["role"], "user");

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(30s), 0) << p.Out() << p.Err();
  EXPECT_TRUE(Record(p.Out(), "admin user created successfully")) << p.Out();
}

TEST_F(ServerUsersTest, AFailedSeedIsAWarningAndTheServerStillStarts) {
  MigratedDatabase store("srvseed");
  ServerConfig sc;
  sc.admin_email = "root@example.com";
  sc.admin_password = "short";
  const int port = FreePort();
  const std::string config = WriteConfig(dir_, port, store.Config(), sc);
  Process p({TAVOK_BINARY, "server", "-c", config}, ServerLaunch(dir_));
  ASSERT_TRUE(p.WaitForOutput("server starting", 20s)) << p.Out() << p.Err();
  // Read as soon as "server starting" has appeared, so the warning has to be logged by then.
  const auto warn = Record(p.Out(), "failed to seed admin user");
  ASSERT_TRUE(warn) << p.Out();
  EXPECT_EQ((*warn)["level"], "WARN");
  // rfind from position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ((*warn).value("error", "").rfind("invalid admin password: ", 0), 0u) << warn->dump();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(30s), 0) << p.Out() << p.Err();
}

}  // namespace
}  // namespace tavok::testing
