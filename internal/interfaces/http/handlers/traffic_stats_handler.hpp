#pragma once

#include <memory>

#include "internal/interfaces/http/request_context.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::application::subscription {
class TrafficStatsUseCases;
}

namespace tavok::interfaces::http::handlers {

// /admin/traffic-stats: the platform's traffic over ?from= and ?to=
// (YYYY-MM-DD, business days, both included), optionally one resource_type,
// and for the lists ?page= (from 1) and ?page_size= (1 to 100, default 20).
class TrafficStatsHandler {
 public:
  TrafficStatsHandler(std::shared_ptr<application::subscription::TrafficStatsUseCases> stats,
                      shared::logger::LoggerPtr log);

  void GetOverview(Context& c) const;
  void GetUserStats(Context& c) const;
  void GetSubscriptionStats(Context& c) const;
  void GetNodeStats(Context& c) const;
  // ?limit= from 1 to 100, default 10.
  void GetUserRanking(Context& c) const;
  void GetSubscriptionRanking(Context& c) const;
  // ?granularity= "hour", "day" or "month", required.
  void GetTrend(Context& c) const;

 private:
  std::shared_ptr<application::subscription::TrafficStatsUseCases> stats_;
  shared::logger::LoggerPtr log_;
};

}  // namespace tavok::interfaces::http::handlers
