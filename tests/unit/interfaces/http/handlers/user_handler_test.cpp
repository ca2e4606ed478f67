#include "internal/interfaces/http/handlers/user_handler.hpp"

#include <string>

#include <gtest/gtest.h>

#include "internal/shared/version/version.hpp"
#include "tests/support/http_fixtures.hpp"

namespace tavok::interfaces::http::handlers {
namespace {

TEST(UserHandlerTest, ProbesAnswerBareObjects) {
  UserHandler h;
  auto health = testing::NewContext("GET", "/health");
  h.HealthCheck(*health);
  EXPECT_EQ(health->StatusCode(), 200);
  EXPECT_EQ(health->ResponseBody(), R"({"status":"healthy","service":"tavok"})");

  auto version = testing::NewContext("GET", "/version");
  h.Version(*version);
  EXPECT_EQ(version->StatusCode(), 200);
  EXPECT_EQ(version->ResponseBody(), R"({"version":")" + std::string(shared::version::Current()) + R"("})");
}

}  // namespace
}  // namespace tavok::interfaces::http::handlers
