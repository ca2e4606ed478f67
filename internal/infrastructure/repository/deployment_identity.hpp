#pragma once

#include <string>

namespace tavok::shared {
class Context;
}
namespace tavok::shared::db {
class Database;
}

namespace tavok::infrastructure::repository {

// The deployment's identity in its database (table deployment_identity,
// one row): made with a fresh random value when there is none, then read
// back, so that processes starting together end up with the one that was
// stored first. Throws when the database fails.
std::string ReadOrCreateDeploymentIdentity(shared::db::Database& db, const shared::Context& ctx);

}  // namespace tavok::infrastructure::repository
