/*
 * Checks that a scope is 16 lower-case hex digits that repeat for the same identity and Redis
 * number and change when either does.
 */
#include "internal/shared/utils/deployment_scope.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavok::shared::utils {
namespace {

// The last pair guards the boundary between the parts: joined without a separator, "a1" with 2 and
// "a" with 12 would both read "a12".
TEST(DeploymentScope, NamesTheDatabasesIdentityAndTheRedisNumberAndNothingElse) {
  const std::string base = DeploymentScope("5f2c0d7e9a1b4c3d8e6f0a1b2c3d4e5f", 0);
  EXPECT_EQ(base.size(), 16u);
  EXPECT_EQ(base.find_first_not_of("0123456789abcdef"), std::string::npos) << base;
  EXPECT_EQ(base, DeploymentScope("5f2c0d7e9a1b4c3d8e6f0a1b2c3d4e5f", 0)) << "every process of it computes the same";
  EXPECT_NE(base, DeploymentScope("5f2c0d7e9a1b4c3d8e6f0a1b2c3d4e50", 0)) << "another database";
  EXPECT_NE(base, DeploymentScope("5f2c0d7e9a1b4c3d8e6f0a1b2c3d4e5f", 1)) << "another Redis database number";
  // Parts that cannot be confused with each other's.
  EXPECT_NE(DeploymentScope("a1", 2), DeploymentScope("a", 12));
}

}  // namespace
}  // namespace tavok::shared::utils
