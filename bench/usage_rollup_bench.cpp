// How long the usage roll-ups take over a database and Redis filled by
// bench/traffic_stats_load.sh: the daily roll-up of yesterday's hour
// buckets (rows and day totals in one transaction) and the monthly roll-up
// of last month's daily rows, each run once, as the scheduler runs them.
//
//   tavok_usage_rollup_bench CONFIG   (the server's configuration file)

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "internal/application/common/services/agent_record_limit.hpp"
#include "internal/application/subscription/usecases/aggregate_usage_use_case.hpp"
#include "internal/infrastructure/cache/redis_client.hpp"
#include "internal/infrastructure/cache/redis_hourly_traffic_cache.hpp"
#include "internal/infrastructure/cache/traffic_ledger.hpp"
#include "internal/infrastructure/repository/usage_repositories.hpp"
#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/config/config.hpp"
#include "internal/shared/db/database.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/logger/logger.hpp"
#include "internal/shared/utils/task_lane.hpp"

namespace {

using namespace tavok;

// Runs fn once on the calling thread and prints its elapsed wall time in seconds. The steady clock
// keeps a change of the system time out of the figure. If fn throws, no line is printed for it and
// the exception goes on to main.
template <typename Fn>
void Timed(const char* what, Fn&& fn) {
  const auto began = std::chrono::steady_clock::now();
  fn();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
  std::printf("%-16s %8.2f s\n", what, took.count());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CONFIG\n", argv[0]);
    return 2;
  }
  try {
    const auto cfg = shared::config::Load("production", argv[1]);
    // The business time zone has to be set before the day and month boundaries below are computed
    // from it.
    shared::biztime::MustInit(cfg->Server.Timezone);
    // What the roll-ups log goes nowhere; only failures would matter, and
    // they are thrown.
    const auto log = shared::logger::NewLoggerTo([](std::string_view) {}, shared::logger::Format::JSON,
                                                 shared::logger::Level::Error);
    auto db = shared::db::Database::Open(cfg->Database, shared::db::Database::OptionsFrom(cfg->Database), log);
    const auto redis = infrastructure::cache::RedisClient::New(cfg->Redis);
    auto hourly = std::make_shared<infrastructure::cache::RedisHourlyTrafficCache>(
        redis, log,
        std::make_shared<infrastructure::cache::TrafficLedger>(
            redis, log, std::make_shared<application::common::AgentRecordLimit>(log),
            shared::utils::TaskLane::OnOwnPool("traffic-restore", 1, log)));
    application::subscription::AggregateUsageUseCase rollups(
        std::make_shared<infrastructure::repository::SubscriptionUsageRepositoryImpl>(db, log),
        std::make_shared<infrastructure::repository::SubscriptionUsageStatsRepositoryImpl>(db, log), hourly, log);
    const auto ctx = shared::Context::Background();
    namespace biztime = shared::biztime;
    const shared::Instant today = biztime::StartOfDayUTC(biztime::NowUTC());
    // One nanosecond before today's start lies within yesterday, and that day's start is taken
    // from there, so the result holds even where a day is not 24 hours long.
    const shared::Instant yesterday = biztime::StartOfDayUTC(today - std::chrono::nanoseconds(1));
    // The date is read in the business time zone, because the UTC date of the same instant can be
    // the day before: midnight of 1 March at UTC+8 is 16:00 on the last day of February in UTC.
    const auto date = biztime::ToBizTimezone(today).Date();
    // Month arithmetic carries into the year: January 2025 less one month is December 2024.
    const std::chrono::year_month last_month =
        std::chrono::year_month{date.year(), date.month()} - std::chrono::months(1);
    // std::chrono::month converts explicitly to unsigned, hence the two casts.
    const shared::Instant month = biztime::StartOfMonthUTC(static_cast<int>(last_month.year()),
                                                           static_cast<int>(static_cast<unsigned>(last_month.month())));
    // The daily roll-up comes first; if it throws, the monthly one is not run and the program ends
    // with status 1.
    Timed("daily roll-up", [&] { rollups.RollUpDay(ctx, yesterday, {application::subscription::DayTryKind::Whole}); });
    Timed("monthly roll-up", [&] { rollups.RollUpMonth(ctx, month); });
  } catch (...) {
    std::fprintf(stderr, "%s\n", shared::errors::Message(std::current_exception()).c_str());
    return 1;
  }
  return 0;
}
