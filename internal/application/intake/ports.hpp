#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "internal/application/common/dto/reported_traffic.hpp"
#include "internal/shared/context/context.hpp"

// What the node traffic intake answers its REST door with, and the one port
// it stages node traffic through.
namespace tavok::application::intake {

// One subscriber's traffic in a node report, after its public id was
// resolved.
struct SubscriptionUsageItem {
  std::uint64_t SubscriptionID = 0;
  std::int64_t Upload = 0;
  std::int64_t Download = 0;
};

// A node's traffic report as the REST route hands it over, and what it
// answers: the subscriptions whose traffic was staged.
struct ReportSubscriptionUsageResult {
  bool Success = false;
  std::int64_t SubscriptionsUpdated = 0;
};

// The context's deadline is the report's answer (its staging is waited for
// until then); the store is asked which subscriptions the node serves until
// `store_deadline` (one already past: only memory).
class ReportSubscriptionUsageExecutor {
 public:
  virtual ~ReportSubscriptionUsageExecutor() = default;
  virtual ReportSubscriptionUsageResult Execute(const shared::Context& ctx, std::uint64_t node_id,
                                                const std::vector<common::dto::ReportedTraffic>& items,
                                                std::chrono::steady_clock::time_point store_deadline) = 0;
};

// Where charged node traffic is staged, the one way in for both of a node
// agent's doors: at once (a REST report is answered only once its traffic
// is staged) or through the buffer (websocket events, staged within
// milliseconds, never waiting on Redis).
class SubscriptionUsageRecorder {
 public:
  virtual ~SubscriptionUsageRecorder() = default;
  // At once: return once staged; throw when not (by the context's
  // deadline, shared::db::StoreUnavailable when Redis did not stage it).
  // The batch answers how many of its items were staged: the staging
  // refuses an item alone, for good, when its counters cannot take its
  // bytes.
  virtual void RecordSubscriptionUsage(const shared::Context& ctx, std::uint64_t node_id, std::uint64_t subscription_id,
                                       std::int64_t upload, std::int64_t download) = 0;
  virtual std::size_t BatchRecordSubscriptionUsage(const shared::Context& ctx, std::uint64_t node_id,
                                                   const std::vector<SubscriptionUsageItem>& items) = 0;
  // Buffered: returns at once.
  virtual void BufferSubscriptionUsage(std::uint64_t node_id, const std::vector<SubscriptionUsageItem>& items) = 0;
  // Waits, at most `within`, until what was buffered so far is staged (or
  // kept for a retry); false when the time ran out, and false at once while
  // the staging is known to fail (from a write answered failed until one
  // goes through), whose wait could not end in a staging.
  virtual bool WaitBufferStaged(std::chrono::milliseconds within) = 0;
};

}  // namespace tavok::application::intake
