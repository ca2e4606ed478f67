#include "internal/infrastructure/repository/deployment_identity.hpp"

#include <soci/soci.h>

#include <stdexcept>

#include "internal/shared/db/database.hpp"
#include "internal/shared/db/db_error.hpp"
#include "internal/shared/utils/random.hpp"

namespace tavok::infrastructure::repository {

namespace {

// Made if absent, then read back: of processes that start together, each
// reads the row the first one stored.
std::string InsertAndRead(soci::session& session) {
  std::string identity = shared::utils::RandomHex(16);
  session << "INSERT IGNORE INTO deployment_identity (id, identity, created_at) VALUES (1, :identity, "
             "UTC_TIMESTAMP(6))",
      soci::use(identity, "identity");
  soci::indicator ind = soci::i_null;
  session << "SELECT identity FROM deployment_identity WHERE id = 1", soci::into(identity, ind);
  if (ind != soci::i_ok || identity.empty()) throw std::runtime_error("no deployment identity stored");
  return identity;
}

}  // namespace

std::string ReadOrCreateDeploymentIdentity(shared::db::Database& db, const shared::Context& ctx) {
  const auto conn = db.Acquire(ctx);
  try {
    return InsertAndRead(*conn);
  } catch (...) {
  }
  // A database its migrations have not reached yet: the table as its
  // migration makes it (which then finds it there).
  try {
    *conn << "CREATE TABLE IF NOT EXISTS deployment_identity (id TINYINT UNSIGNED NOT NULL PRIMARY KEY, identity "
             "CHAR(32) NOT NULL, created_at DATETIME(6) NOT NULL) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 "
             "COLLATE=utf8mb4_general_ci";
    return InsertAndRead(*conn);
  } catch (...) {
    shared::db::Wrap("failed to read the deployment identity");
  }
}

}  // namespace tavok::infrastructure::repository
