#pragma once

namespace soci {
class session;
}

namespace tavok::infrastructure::repository {

// usage_stats_generation: raised in the same transaction as every write of
// daily statistics rows and every deletion of a subscription, so that a
// statistics result kept in memory is known to be current by one primary
// key read, in every process.
void RaiseUsageGeneration(soci::session& session);
unsigned long long ReadUsageGeneration(soci::session& session);

}  // namespace tavok::infrastructure::repository
