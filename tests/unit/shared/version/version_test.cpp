#include "internal/shared/version/version.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavok::shared::version {
namespace {

TEST(Version, CurrentIsNeverEmpty) { EXPECT_FALSE(Current().empty()); }

TEST(Version, Normalize) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", ""}, {" 1.2.3 ", "v1.2.3"}, {"v1.2.3", "v1.2.3"}, {"\t1.0\n", "v1.0"}, {"   ", "v"}, {"V1", "vV1"},
  };
  for (const auto& c : cases) EXPECT_EQ(Normalize(c.in), c.want) << '"' << c.in << '"';
}

TEST(Version, HasNewerVersion) {
  struct Case {
    const char* current;
    const char* latest;
    bool newer;
  };
  const Case cases[] = {
      {"1.2.0", "v1.10.0", true},  // numeric, not text, order
      {"v1.2.0", "1.2.0", false},
      {"v1.2.0", "v1.2.1", true},
      {"v1.2.1", "v1.2.0", false},
      {"v1.2.0-beta", "v1.2.0", true},
      {"v1.2.0", "v1.2.0-beta", false},
      {"v1.9.9", "v2.0.0-rc.1", true},
      {"not-a-version", "v1.0.0", true},
      {"v2.0.0", "not-a-version", false},
      {"v2.0.0", "", false},
      {"", "", false},
      {"", "v0.0.1", true},
      {"dev", "v0.0.1", true},
      {"dev", "garbage", true},
      // Short forms fill in zeros.
      {"v1", "v1.0.1", true},
      {"v1.2", "v1.2.0", false},
      {"v1.2.0", "v1.2", false},
      {"v1", "v2", true},
      {"1.3", "v1.2.9", false},
      // Short forms take no suffixes; a current version that fails to parse
      // always asks for the update.
      {"v1.2-beta", "v1.0.0", true},
      {"v1+build", "v0.1.0", true},
      {"v1.2.3-beta", "v1.2-rc", false},
      // Leading zeros and empty parts are not versions.
      {"v01.2.3", "v0.0.1", true},
      {"v1.2.3-01", "v0.0.1", true},
      {"v1.2.3-", "v0.0.1", true},
      {"v1.2.3-a..b", "v0.0.1", true},
      {"v1.2.3+", "v0.0.1", true},
      {"v1.2.3.4", "v0.0.1", true},
      {"v1.2.3", "v01.2.4", false},
      // Build metadata plays no part in the order.
      {"v1.0.0+a", "v1.0.0+b", false},
      {"v1.0.0+b", "v1.0.0+a", false},
      {"v1.0.0+build.001", "v1.0.1", true},
      {"v1.0.0-rc.1+x", "v1.0.0", true},
      // Numbers longer than any integer type still compare.
      {"v1.2.99999999999999999999", "v1.2.100000000000000000000", true},
      {"v1.2.100000000000000000000", "v1.2.99999999999999999999", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HasNewerVersion(c.current, c.latest), c.newer) << c.current << " -> " << c.latest;
  }
}

TEST(Version, PrereleasePrecedenceChain) {
  // Each entry orders before the next.
  const char* chain[] = {"v1.0.0-alpha",  "v1.0.0-alpha.1", "v1.0.0-alpha.beta", "v1.0.0-beta",
                         "v1.0.0-beta.2", "v1.0.0-beta.11", "v1.0.0-rc.1",       "v1.0.0"};
  constexpr std::size_t n = sizeof chain / sizeof chain[0];
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      EXPECT_EQ(HasNewerVersion(chain[i], chain[j]), i < j) << chain[i] << " -> " << chain[j];
    }
  }
  // Numeric identifiers order before alphanumeric ones, hyphens included.
  EXPECT_TRUE(HasNewerVersion("v1.0.0-999", "v1.0.0-a"));
  EXPECT_TRUE(HasNewerVersion("v1.0.0-1", "v1.0.0-1-a"));
  EXPECT_TRUE(HasNewerVersion("v1.0.0-A", "v1.0.0-a"));  // ASCII order
}

}  // namespace
}  // namespace tavok::shared::version
