#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/application/subscription/services/period_usage.hpp"
#include "internal/application/traffic/hourly_traffic_cache.hpp"
#include "internal/domain/subscription/usage_repository.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::domain::node {
class NodeRepository;
}
namespace tavok::domain::forward {
class Repository;
}

namespace tavok::application::subscription {

struct GetSubscriptionUsageStatsQuery {
  std::uint64_t SubscriptionID = 0;
  shared::Instant From{};
  shared::Instant To{};
  std::string Granularity;  // "hour", "day", "month"; empty = "day"
  int Page = 0;
  int PageSize = 0;
};

struct SubscriptionUsageStatsRecord {
  std::string ResourceType;
  std::string ResourceSID;  // empty when the resource cannot be found
  std::uint64_t Upload = 0;
  std::uint64_t Download = 0;
  std::uint64_t Total = 0;
  shared::Instant Period{};  // start of the hour, business day or month
};

struct GetSubscriptionUsageStatsResponse {
  std::vector<SubscriptionUsageStatsRecord> Records;
  // The day view writes no records as null, the other views as [].
  bool NullWhenEmpty = false;
  std::uint64_t TotalUpload = 0;
  std::uint64_t TotalDownload = 0;
  std::uint64_t TotalBytes = 0;
  std::int64_t Total = 0;
  int Page = 1;
  int PageSize = 100;
};

// {"records", "summary": {"total_upload", "total_download", "total"},
//  "total", "page", "page_size"}
void to_json(nlohmann::ordered_json& j, const GetSubscriptionUsageStatsResponse& r);

// One subscription's traffic over a range: a summary and records per
// resource and hour, business day or month. The summary and the day view
// take the same split as the quota (PeriodUsageReader): hour buckets from
// the start of yesterday, daily rows before it, so no hour is shown twice
// or left out; the day that holds `From` counts whole once it is a daily
// row. Hours exist only in the buckets (the last 48), months only as
// monthly rows (the current month has none yet). Every record is returned;
// page and page size are only echoed.
class GetSubscriptionUsageStatsUseCase {
 public:
  GetSubscriptionUsageStatsUseCase(
      std::shared_ptr<::tavok::domain::subscription::SubscriptionUsageStatsRepository> stats,
      std::shared_ptr<traffic::HourlyTrafficCache> hourly, std::shared_ptr<PeriodUsageReader> usage,
      std::shared_ptr<::tavok::domain::node::NodeRepository> nodes,
      std::shared_ptr<::tavok::domain::forward::Repository> rules, shared::logger::LoggerPtr log);

  // 400 for a refused query; 500 "failed to fetch daily usage statistics"
  // or "failed to fetch monthly usage statistics" when the rows cannot be
  // read. Failed bucket reads and name look-ups only shrink the answer.
  GetSubscriptionUsageStatsResponse Execute(const shared::Context& ctx, const GetSubscriptionUsageStatsQuery& q) const;

 private:
  // Records carry the resource's number until their public id is filled.
  struct Pending {
    SubscriptionUsageStatsRecord Record;
    std::uint64_t ResourceID = 0;
  };
  std::vector<SubscriptionUsageStatsRecord> Hourly(const shared::Context& ctx, const GetSubscriptionUsageStatsQuery& q,
                                                   shared::Instant now) const;
  std::vector<SubscriptionUsageStatsRecord> Daily(const shared::Context& ctx, const GetSubscriptionUsageStatsQuery& q,
                                                  shared::Instant now) const;
  // The hour points of every resource the subscription used in [from, to].
  std::vector<Pending> BucketRecords(const shared::Context& ctx, std::uint64_t subscription_id, shared::Instant from,
                                     shared::Instant to) const;
  std::vector<SubscriptionUsageStatsRecord> WithSIDs(const shared::Context& ctx, std::vector<Pending> pending) const;

  std::shared_ptr<::tavok::domain::subscription::SubscriptionUsageStatsRepository> stats_;
  std::shared_ptr<traffic::HourlyTrafficCache> hourly_;
  std::shared_ptr<PeriodUsageReader> usage_;
  std::shared_ptr<::tavok::domain::node::NodeRepository> nodes_;
  std::shared_ptr<::tavok::domain::forward::Repository> rules_;
  shared::logger::LoggerPtr log_;
};

}  // namespace tavok::application::subscription
