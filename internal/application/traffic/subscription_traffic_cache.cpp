/*
 * Sends a batch as single writes, one after another in the order given.
 */
#include "internal/application/traffic/subscription_traffic_cache.hpp"

#include "internal/shared/errors/app_error.hpp"

namespace tavok::application::traffic {

std::vector<std::exception_ptr> SubscriptionTrafficCacheWriter::IncrementSubscriptionTrafficBatch(
    const ::tavok::shared::Context& ctx, const std::vector<StagingWrite>& writes) {
  std::vector<std::exception_ptr> failures;
  failures.reserve(writes.size());
  for (const StagingWrite& w : writes) {
    // A throw is caught per write, so later writes still go out, and entry i of the result belongs
    // to write i.
    failures.push_back(shared::errors::Capture(
        [&] { IncrementSubscriptionTraffic(ctx, w.NodeID, w.SubscriptionID, w.Upload, w.Download, w.ID); }));
  }
  return failures;
}

}  // namespace tavok::application::traffic
