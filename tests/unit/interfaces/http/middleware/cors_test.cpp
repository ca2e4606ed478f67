/*
 * Checks the CORS middleware for ordinary requests and for OPTIONS. A listed origin is echoed back
 * together with Vary, while the remaining CORS headers are sent whether or not the origin matched.
 * Ordinary requests go on to the handler even when the origin is not listed, since it is the
 * browser that withholds the response; OPTIONS is answered by the middleware itself.
 */
#include "internal/interfaces/http/middleware/cors.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/http_fixtures.hpp"

namespace tavok::interfaces::http::middleware {
namespace {

const std::vector<std::string> kAllowed = {"https://app.example.com", "http://localhost:3000"};

// Shared by both tests, because these headers must not depend on the origin or the method.
void ExpectFixedHeaders(const Context& c) {
  EXPECT_EQ(testing::ResponseHeader(c, "Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(testing::ResponseHeader(c, "Access-Control-Allow-Headers"),
            "Content-Type, Content-Length, Accept-Encoding, X-CSRF-Token, Authorization, Accept, Origin, "
            "Cache-Control, X-Requested-With, X-Request-ID");
  EXPECT_EQ(testing::ResponseHeader(c, "Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, PATCH, OPTIONS");
  EXPECT_EQ(testing::ResponseHeader(c, "Access-Control-Expose-Headers"), "Content-Length, X-Request-ID");
  EXPECT_EQ(testing::ResponseHeader(c, "Access-Control-Max-Age"), "86400");
}

// Origins are compared as whole strings, so a different letter case, a trailing slash or a longer
// host name is no match. "*" and "null" get no special treatment.
TEST(CORSTest, OriginIsEchoedOnlyOnAnExactMatch) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://app.example.com", "https://app.example.com"},
      {"http://localhost:3000", "http://localhost:3000"},
      {"https://APP.example.com", nullptr},
      {"https://app.example.com/", nullptr},
      {"https://app.example.com.evil.test", nullptr},
      {"*", nullptr},
      {"null", nullptr},
      {nullptr, nullptr},  // no Origin header
  };
  for (const auto& [origin, echoed] : cases) {
    SCOPED_TRACE(origin ? origin : "(no origin)");
    std::vector<HeaderField> headers;
    // A null origin leaves the header out altogether, which is a different case from sending the
    // text "null".
    if (origin != nullptr) headers.push_back({"Origin", origin});
    auto c = testing::NewContext("GET", "/plans/public", headers);
    bool handler_ran = false;
    testing::RunChain(*c, {CORS(kAllowed), [&](Context& ctx) {
                             handler_ran = true;
                             ctx.String(200, "ok");
                           }});
    EXPECT_TRUE(handler_ran);
    auto allow = testing::ResponseHeader(*c, "Access-Control-Allow-Origin");
    if (echoed != nullptr) {
      EXPECT_EQ(allow, echoed);
      // The reply differs by origin, so shared caches must be told to keep the variants apart.
      EXPECT_EQ(testing::ResponseHeader(*c, "Vary"), "Origin");
    } else {
      // The message dereferences the optional only when the assertion fails, which is exactly when
      // it holds a value.
      EXPECT_FALSE(allow.has_value()) << *allow;
      EXPECT_FALSE(testing::ResponseHeader(*c, "Vary").has_value());
    }
    ExpectFixedHeaders(*c);
  }
}

TEST(CORSTest, OptionsAnswers204AndStopsTheChain) {
  auto c = testing::NewContext("OPTIONS", "/auth/login", {{"Origin", "https://app.example.com"}});
  bool handler_ran = false;
  testing::RunChain(*c, {CORS(kAllowed), [&](Context&) { handler_ran = true; }});
  EXPECT_FALSE(handler_ran);
  // The abort keeps later handlers from running and replacing the empty 204.
  EXPECT_TRUE(c->IsAborted());
  EXPECT_EQ(c->StatusCode(), 204);
  EXPECT_EQ(c->ResponseBody(), "");
  EXPECT_EQ(testing::ResponseHeader(*c, "Access-Control-Allow-Origin"), "https://app.example.com");
  EXPECT_EQ(testing::ResponseHeader(*c, "Vary"), "Origin");
  ExpectFixedHeaders(*c);
}

}  // namespace
}  // namespace tavok::interfaces::http::middleware
