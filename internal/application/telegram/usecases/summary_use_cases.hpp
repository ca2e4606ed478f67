#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/application/telegram/bot_ports.hpp"
#include "internal/application/telegram/ports.hpp"
#include "internal/application/traffic/hourly_traffic_cache.hpp"
#include "internal/domain/telegram/repository.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::application::telegram {

struct FleetCounts {
  std::int64_t TotalNodes = 0, OnlineNodes = 0, OfflineNodes = 0;
  std::int64_t TotalAgents = 0, OnlineAgents = 0, OfflineAgents = 0;
};

struct DailySummaryData {
  std::string Date;
  std::int64_t NewUsers = 0;
  std::int64_t ActiveUsers = 0;
  std::int64_t NewSubscriptions = 0;
  FleetCounts Fleet;
  std::uint64_t TotalTrafficBytes = 0;
};

struct WeeklySummaryData {
  std::string WeekStart, WeekEnd;
  std::int64_t NewUsers = 0, ActiveUsers = 0, NewSubscriptions = 0;
  std::int64_t PrevNewUsers = 0, PrevNewSubscriptions = 0;
  double UserChangePercent = 0, SubChangePercent = 0;
  FleetCounts Fleet;
  std::uint64_t TotalTrafficBytes = 0, PrevTotalTrafficBytes = 0;
  double TrafficChangePercent = 0;
};

std::string BuildDailySummaryText(const DailySummaryData& d, shared::Instant generated_at);
std::string BuildWeeklySummaryText(const WeeklySummaryData& d, shared::Instant generated_at);
// (current - previous) / previous * 100; 100 from 0 to anything, 0 from 0
// to 0.
double ChangePercent(double current, double previous);
// A node (any status) or an enabled forward agent counts online while its
// last report is less than 5 minutes old.
FleetCounts CountFleet(const std::vector<MonitoredResource>& nodes, const std::vector<MonitoredResource>& agents,
                       shared::Instant now);

// The collaborators both summaries read; each is required but the hour
// buckets, without which a day with no daily rows counts 0.
struct SummarySources {
  std::shared_ptr<domain::telegram::AdminTelegramBindingRepository> Bindings;
  std::shared_ptr<AccountCensus> Census;
  std::shared_ptr<FleetStore> Fleet;
  std::shared_ptr<traffic::HourlyTrafficCache> Hourly;  // may be absent
  std::shared_ptr<DailyUsageReader> DailyUsage;
  std::shared_ptr<BotMessenger> Bot;
  std::shared_ptr<telegram::BotStatus> Status;
  std::shared_ptr<UserRoleChecker> Roles;
};

// The daily summary of the previous business day and the weekly one of the
// previous Monday-to-Sunday week, each sent at most once per business day
// (week) to every administrator binding that wants it; a binding is
// recorded only after its message reached Telegram. Periods are half-open:
// an instant at midnight belongs to the day it starts.
class SendDailySummaryUseCase {
 public:
  SendDailySummaryUseCase(SummarySources sources, shared::logger::LoggerPtr log);
  void SendSummary(const shared::Context& ctx);
  DailySummaryData Gather(const shared::Context& ctx, shared::Instant now);

 private:
  SummarySources s_;
  shared::logger::LoggerPtr log_;
};

class SendWeeklySummaryUseCase {
 public:
  SendWeeklySummaryUseCase(SummarySources sources, shared::logger::LoggerPtr log);
  void SendSummary(const shared::Context& ctx);
  WeeklySummaryData Gather(const shared::Context& ctx, shared::Instant now);

 private:
  SummarySources s_;
  shared::logger::LoggerPtr log_;
};

class CheckOfflineUseCase;

// The administrator scheduler's one port over the three jobs.
class AdminNotificationProcessor {
 public:
  AdminNotificationProcessor(std::shared_ptr<CheckOfflineUseCase> check, std::shared_ptr<SendDailySummaryUseCase> daily,
                             std::shared_ptr<SendWeeklySummaryUseCase> weekly);
  void CheckOffline(const shared::Context& ctx);
  void SendDailySummary(const shared::Context& ctx);
  void SendWeeklySummary(const shared::Context& ctx);

 private:
  std::shared_ptr<CheckOfflineUseCase> check_;
  std::shared_ptr<SendDailySummaryUseCase> daily_;
  std::shared_ptr<SendWeeklySummaryUseCase> weekly_;
};

}  // namespace tavok::application::telegram
