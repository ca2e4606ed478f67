#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/shared/context/context.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/instant.hpp"

namespace tavok::application::traffic {

// Resource types of traffic accounting.
inline constexpr std::string_view kResourceTypeNode = "node";                 // resource id: a node id
inline constexpr std::string_view kResourceTypeForwardRule = "forward_rule";  // resource id: a forwarding rule id

// One hour bucket: the bytes of one subscription on one resource in one
// business-zone hour.
struct HourlyTrafficData {
  std::uint64_t SubscriptionID = 0;
  std::string ResourceType;
  std::uint64_t ResourceID = 0;
  std::int64_t Upload = 0;
  std::int64_t Download = 0;
};

// One hour of one resource; Hour is the UTC instant the business hour starts.
struct HourlyTrafficPoint {
  ::tavok::shared::Instant Hour{};
  std::int64_t Upload = 0;
  std::int64_t Download = 0;
};

struct TrafficSummary {
  std::uint64_t Upload = 0;
  std::uint64_t Download = 0;
  std::uint64_t Total = 0;
};

struct SubscriptionTrafficSummary {
  std::uint64_t SubscriptionID = 0;
  std::uint64_t Upload = 0;
  std::uint64_t Download = 0;
  std::uint64_t Total = 0;
};

// What GetSubscriptionTraffic reads of one subscription.
struct SubscriptionTrafficQuery {
  std::uint64_t SubscriptionID = 0;
  std::string_view ResourceType;  // empty: every type
  bool Buckets = false;           // its buckets of the hours of [From, To]
  ::tavok::shared::Instant From{};
  ::tavok::shared::Instant To{};
  bool Staged = false;  // the node traffic staged for it and not yet moved into a bucket
};

// One subscription's traffic as GetSubscriptionTraffic reads it; zeros for
// a part that was not asked.
struct SubscriptionTraffic {
  TrafficSummary Buckets;
  TrafficSummary Staged;
};

// A resource type with ":" in it would make bucket keys ambiguous; every
// operation that takes a type refuses one with this error.
class InvalidResourceTypeError : public ::tavok::shared::errors::Error {
 public:
  InvalidResourceTypeError() : Error("invalid resource type: must not contain colon") {}
};

// The hourly traffic buckets: per business-zone hour, subscription,
// resource type and resource, an upload and a download counter. They live
// 49 hours after their last write, so every hour that began less than 49
// hours ago is whole. "hour" arguments are any instant within the hour.
// Failures of the store are thrown as errors naming the step.
class HourlyTrafficCache {
 public:
  virtual ~HourlyTrafficCache() = default;

  // Deletes every bucket of the hour and its active set; no caller.
  virtual void CleanupHour(const ::tavok::shared::Context& ctx, ::tavok::shared::Instant hour) = 0;
  // Every bucket of the hour with traffic, in no defined order.
  virtual std::vector<HourlyTrafficData> GetAllHourlyTraffic(const ::tavok::shared::Context& ctx,
                                                             ::tavok::shared::Instant hour) = 0;
  // GetAllHourlyTraffic, deleting what it read in the same step; no caller.
  virtual std::vector<HourlyTrafficData> GetAndCleanupHour(const ::tavok::shared::Context& ctx,
                                                           ::tavok::shared::Instant hour) = 0;
  struct Counters {
    std::int64_t Upload = 0;
    std::int64_t Download = 0;
  };
  // One bucket's counters (0 and 0 when it is absent); no caller.
  virtual Counters GetHourlyTraffic(const ::tavok::shared::Context& ctx, ::tavok::shared::Instant hour,
                                    std::uint64_t subscription_id, std::string_view resource_type,
                                    std::uint64_t resource_id) = 0;
  // The hours from the hour of `from` to the hour of `to`, both included,
  // that hold traffic, in ascending order.
  virtual std::vector<HourlyTrafficPoint> GetHourlyTrafficRange(
      const ::tavok::shared::Context& ctx, std::uint64_t subscription_id, std::string_view resource_type,
      std::uint64_t resource_id, ::tavok::shared::Instant from, ::tavok::shared::Instant to) = 0;
  // The reads over many hours. Each first bounds its range: `from` no
  // earlier than 48 hours before now, `to` no later than now; then it counts
  // every hour from the hour of `from` to the hour of `to`, both included
  // (at most 49, all still whole). An empty resource type means every type;
  // one with ":" in it is refused with InvalidResourceTypeError.

  // Per asked subscription, its traffic in the range; subscriptions without
  // traffic have no entry. A failure to list one hour's buckets skips that
  // hour with a warning; a failure to read the buckets is thrown.
  virtual std::map<std::uint64_t, TrafficSummary> GetTotalTrafficBySubscriptionIDs(
      const ::tavok::shared::Context& ctx, const std::vector<std::uint64_t>& subscription_ids,
      std::string_view resource_type, ::tavok::shared::Instant from, ::tavok::shared::Instant to) = 0;
  // One subscription's buckets of the type in the range, bounded and counted
  // as above, and, when asked, its node traffic staged and not yet moved
  // into a bucket, read in one step of the store: a move between the two
  // can neither hide bytes nor count them twice. Any failure is thrown.
  virtual SubscriptionTraffic GetSubscriptionTraffic(const ::tavok::shared::Context& ctx,
                                                     const SubscriptionTrafficQuery& query) = 0;
  // The resources (type, id) the subscription has a bucket of in the range,
  // read from the hours' key sets alone (no counter is read). Any failure is
  // thrown.
  virtual std::set<std::pair<std::string, std::uint64_t>> GetSubscriptionResources(const ::tavok::shared::Context& ctx,
                                                                                   std::uint64_t subscription_id,
                                                                                   ::tavok::shared::Instant from,
                                                                                   ::tavok::shared::Instant to) = 0;
  // Every bucket of the range with traffic, one record per bucket (records
  // carry no hour). Any failure is thrown.
  virtual std::vector<HourlyTrafficData> GetAllHourlyTrafficBatch(const ::tavok::shared::Context& ctx,
                                                                  ::tavok::shared::Instant from,
                                                                  ::tavok::shared::Instant to) = 0;
  // The sum of every bucket of the type in the range; zeros when none.
  virtual TrafficSummary GetPlatformTotalTraffic(const ::tavok::shared::Context& ctx, std::string_view resource_type,
                                                 ::tavok::shared::Instant from, ::tavok::shared::Instant to) = 0;
  // Per subscription with traffic in the range, in subscription order (the
  // statistics read every subscription's on every request: a flat list).
  virtual std::vector<SubscriptionTrafficSummary> GetTrafficGroupedBySubscription(const ::tavok::shared::Context& ctx,
                                                                                  std::string_view resource_type,
                                                                                  ::tavok::shared::Instant from,
                                                                                  ::tavok::shared::Instant to) = 0;
  // The type is required here ("resource type is required").
  virtual std::map<std::uint64_t, TrafficSummary> GetTrafficGroupedByResourceID(const ::tavok::shared::Context& ctx,
                                                                                std::string_view resource_type,
                                                                                ::tavok::shared::Instant from,
                                                                                ::tavok::shared::Instant to) = 0;
};

}  // namespace tavok::application::traffic
