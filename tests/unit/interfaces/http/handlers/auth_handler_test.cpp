#include "internal/interfaces/http/handlers/auth_handler.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavok::interfaces::http::handlers {
namespace {

TEST(AuthHandlerTest, DeviceTypeFromTheUserAgent) {
  struct Case {
    const char* agent;
    const char* want;
  } cases[] = {
      {"Mozilla/5.0 (iPad; CPU OS 17_0 like Mac OS X) AppleWebKit Mobile/15E148", "mobile"},
      {"Mozilla/5.0 (Linux; Android 13; SM-X700) AppleWebKit Safari", "mobile"},
      {"Mozilla/5.0 (iPad; CPU OS 12_2 like Mac OS X) AppleWebKit", "tablet"},
      {"SomeReader TABLET Edition", "tablet"},
      {"Mozilla/5.0 (IPHONE; CPU iPhone OS 17_0)", "mobile"},
      {"Mozilla/5.0 (X11; Linux x86_64) Firefox/120.0", "web"},
      {"", "web"},
  };
  for (const auto& c : cases) EXPECT_EQ(detectDeviceType(c.agent), c.want) << c.agent;
}

}  // namespace
}  // namespace tavok::interfaces::http::handlers
