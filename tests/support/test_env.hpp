#pragma once

#include <string>

#include "internal/shared/config/config.hpp"

namespace tavok::testing {

// The MariaDB and Redis that the test command started, from TAVOK_TEST_*
// variables. The tests skip themselves when these are absent.
bool HaveServices();
shared::config::DatabaseConfig TestDatabaseConfig();
shared::config::RedisConfig TestRedisConfig();

// The test Redis with a database of its own, emptied: for tests of keys
// every process shares ("sub_traffic:active"), which tests running at the
// same time must not see of one another. Databases are handed out in turn
// from 1 to 255 (the test command starts Redis with 256 of them).
shared::config::RedisConfig ScratchRedisConfig();

// Creates an empty database with a unique name for one test and returns its
// configuration; DropDatabase removes it again.
shared::config::DatabaseConfig CreateScratchDatabase(const std::string& tag);
void DropDatabase(const shared::config::DatabaseConfig& db);

// A SOCI connection string for the given configuration.
std::string SociConnectString(const shared::config::DatabaseConfig& db);

// Under the test command (TAVOK_TEST_REQUIRE_SERVICES=1) missing servers
// fail a test; run by hand without them, the test is skipped.
bool ServicesRequired();

}  // namespace tavok::testing

#define TAVOK_REQUIRE_SERVICES()                                                   \
  do {                                                                             \
    if (!::tavok::testing::HaveServices()) {                                       \
      if (::tavok::testing::ServicesRequired()) FAIL() << "test services missing"; \
      GTEST_SKIP() << "no test services set";                                      \
    }                                                                              \
  } while (0)
