/*
 * Raises and reads the counter in row 1 of usage_stats_generation, on whichever session the caller
 * passes.
 */
#include "internal/infrastructure/repository/usage_generation.hpp"

#include <soci/soci.h>

#include "internal/shared/db/statement.hpp"

namespace tavok::infrastructure::repository {

// The server does the addition, so two transactions raising at once both count: 4 becomes 6.
void RaiseUsageGeneration(soci::session& session) {
  shared::db::ExecRaw(session, "UPDATE usage_stats_generation SET generation = generation + 1 WHERE id = 1");
}

// Without a row the answer stays 0.
unsigned long long ReadUsageGeneration(soci::session& session) {
  unsigned long long generation = 0;
  session << "SELECT generation FROM usage_stats_generation WHERE id = 1", soci::into(generation);
  return generation;
}

}  // namespace tavok::infrastructure::repository
