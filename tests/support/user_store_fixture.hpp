#pragma once

// A scratch database with the shipped migrations applied, for tests of the
// users subsystem's stores and of the code built on them. Include only from
// test programs that define TAVOK_SOURCE_DIR.

#include <memory>
#include <string>
#include <string_view>

#include "internal/domain/user/user.hpp"
#include "internal/infrastructure/migration/goose_strategy.hpp"
#include "internal/shared/config/config.hpp"
#include "internal/shared/db/database.hpp"
#include "internal/shared/id/id.hpp"
#include "internal/shared/logger/logger.hpp"
#include "tests/support/logs.hpp"
#include "tests/support/test_env.hpp"

namespace tavok::testing {

// The directory the server reads its migrations from, in the source tree.
inline std::string ShippedMigrationsDir() {
  return std::string(TAVOK_SOURCE_DIR) + "/internal/infrastructure/migration/scripts";
}

// Creates a scratch database, applies every shipped migration with the goose
// runner and opens a pool on it; drops the database when destroyed. Call
// TAVOK_REQUIRE_SERVICES() before constructing one.
class MigratedDatabase {
 public:
  explicit MigratedDatabase(const std::string& tag) : cfg_(CreateScratchDatabase(tag)), log_(QuietLogger()) {
    db_ = shared::db::Database::Open(cfg_, {}, log_);
    infrastructure::migration::GooseStrategy goose(ShippedMigrationsDir(), log_, [](std::string_view) {});
    goose.Migrate(db_);
  }
  ~MigratedDatabase() {
    db_->Close();
    db_.reset();
    DropDatabase(cfg_);
  }
  MigratedDatabase(const MigratedDatabase&) = delete;
  MigratedDatabase& operator=(const MigratedDatabase&) = delete;

  const std::shared_ptr<shared::db::Database>& DB() const { return db_; }
  const shared::config::DatabaseConfig& Config() const { return cfg_; }

 private:
  shared::config::DatabaseConfig cfg_;
  shared::logger::LoggerPtr log_;
  std::shared_ptr<shared::db::Database> db_;
};

// A new active user with a fresh public id, not yet stored.
inline domain::user::UserPtr NewTestUser(std::string_view email, std::string_view name = "Test User") {
  return domain::user::NewUser(domain::user::valueobjects::NewEmail(email), domain::user::valueobjects::NewName(name),
                               [] { return shared::id::NewUserID(); });
}

}  // namespace tavok::testing
