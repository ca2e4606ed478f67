#include "internal/application/subscription/services/period_usage.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "internal/application/traffic/traffic_sums.hpp"
#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/time_format.hpp"

namespace tavok::application::subscription {

namespace biztime = shared::biztime;
namespace sub = ::tavok::domain::subscription;

namespace {

// How a read of a period's use reads the business hour and day that hold
// the period's start. Neither can be split at the start, so what was
// reported in them before it is read too.
enum class StartRead {
  Hour,  // the start's hour from its bucket
  Day,   // the start's whole day from its daily row
};

// A failed read of one store for a period's use, through the record limit:
// every read fails alike while that store does not answer, so each message
// is one cause, its first record at once with the details, the rest
// counted with the last subscription and error.
template <typename... Details>
void RecordFailedRead(shared::logger::RecordLimit& records, shared::logger::Interface& log, shared::logger::Msg msg,
                      std::uint64_t subscription_id, const std::exception_ptr& failure, Details&&... details) {
  if (!records.Admit(shared::logger::Level::Warn, msg, {}, [&](shared::logger::Tally& t) {
        t.Last("subscription_id", subscription_id);
        t.Last("error", shared::logger::ToValue(failure));
      })) {
    return;
  }
  log.Warn(msg, "subscription_id", subscription_id, std::forward<Details>(details)..., "error", failure);
}

// The traffic reported before `start` that a use which reads the start as
// `read` counts all the same: that part of the base kept with the start (by
// a usage reset or a renewal) for the resource type ("" is every type).
// Nothing for a start without a base, or whose base cannot be read (then
// recorded, and `whole` is cleared): the use is then counted whole.
traffic::TrafficSummary CountedBeforeStart(const shared::Context& ctx, sub::PeriodUsageBaseRepository& bases,
                                           shared::logger::RecordLimit& records, shared::logger::Interface& log,
                                           std::uint64_t subscription_id, std::string_view resource_type,
                                           shared::Instant start, StartRead read, bool& whole) {
  traffic::TrafficSummary out;
  std::vector<sub::PeriodUsageBase> kept;
  if (auto failure = shared::errors::Capture([&] { kept = bases.Find(ctx, subscription_id, start); })) {
    whole = false;
    RecordFailedRead(records, log, "failed to get period usage base", subscription_id, failure, "period_start",
                     shared::utils::FormatRFC3339(start));
    return out;
  }
  for (const auto& base : kept) {
    if (base.ResourceType != resource_type) continue;
    const sub::UsageBytes& counted = read == StartRead::Day ? base.Day : base.Hour;
    out = {counted.Upload, counted.Download, counted.Total};
  }
  return out;
}

// `use` less `counted`, each figure never below 0.
traffic::TrafficSummary LessCounted(traffic::TrafficSummary use, const traffic::TrafficSummary& counted) {
  const auto less = [](std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; };
  use.Upload = less(use.Upload, counted.Upload);
  use.Download = less(use.Download, counted.Download);
  use.Total = less(use.Total, counted.Total);
  return use;
}

}  // namespace

shared::Instant UsageSplitPoint(shared::Instant now) {
  return biztime::StartOfDayUTC(biztime::StartOfDayUTC(now) - std::chrono::nanoseconds(1));
}

PeriodUsageReader::PeriodUsageReader(std::shared_ptr<sub::SubscriptionUsageStatsRepository> stats,
                                     std::shared_ptr<traffic::HourlyTrafficCache> hourly,
                                     std::shared_ptr<sub::PeriodUsageBaseRepository> bases,
                                     shared::logger::LoggerPtr log,
                                     std::shared_ptr<shared::logger::RecordLimit> records)
    : stats_(std::move(stats)),
      hourly_(std::move(hourly)),
      bases_(std::move(bases)),
      log_(shared::logger::Required(std::move(log), "PeriodUsageReader")),
      records_(std::move(records)) {
  if (!stats_) throw std::invalid_argument("PeriodUsageReader: no usage statistics");
  if (!hourly_) throw std::invalid_argument("PeriodUsageReader: no hourly traffic");
  if (!bases_) throw std::invalid_argument("PeriodUsageReader: no period usage bases");
  if (!records_) throw std::invalid_argument("PeriodUsageReader: no record limit");
}

traffic::TrafficSummary PeriodUsageReader::Read(const shared::Context& ctx, std::uint64_t id,
                                                const std::optional<std::string>& resource_type, shared::Instant start,
                                                shared::Instant end, bool with_staged) const {
  return Measure(ctx, id, resource_type, start, end, with_staged).Sum;
}

std::optional<traffic::TrafficSummary> PeriodUsageReader::ReadWhole(const shared::Context& ctx, std::uint64_t id,
                                                                    const std::optional<std::string>& resource_type,
                                                                    shared::Instant start, shared::Instant end,
                                                                    bool with_staged) const {
  const Use use = Measure(ctx, id, resource_type, start, end, with_staged);
  if (!use.Whole) return std::nullopt;
  return use.Sum;
}

PeriodUsageReader::Use PeriodUsageReader::Measure(const shared::Context& ctx, std::uint64_t id,
                                                  const std::optional<std::string>& resource_type,
                                                  shared::Instant start, shared::Instant end, bool with_staged) const {
  // Sum reads the start's hour from its bucket while the start's day is in
  // the bucket window, and the whole day from its row once it is not.
  // One instant for both, so the split they go by is the same, and for
  // whether the period still runs, so staged traffic is added to a period
  // read as running.
  const shared::Instant now = biztime::NowUTC();
  const StartRead read = start < UsageSplitPoint(now) ? StartRead::Day : StartRead::Hour;
  const bool running = end == shared::Instant{} || now < end;
  Use use = Sum(ctx, id, resource_type, start, end, with_staged && running, now);
  use.Sum = LessCounted(use.Sum, CountedBeforeStart(ctx, *bases_, *records_, *log_, id, resource_type.value_or(""),
                                                    start, read, use.Whole));
  return use;
}

PeriodUsageReader::Use PeriodUsageReader::Sum(const shared::Context& ctx, std::uint64_t id,
                                              const std::optional<std::string>& resource_type, shared::Instant start,
                                              shared::Instant end, bool with_staged, shared::Instant now) const {
  Use use;
  traffic::TrafficSummary& out = use.Sum;
  const shared::Instant split = UsageSplitPoint(now);
  if (end == shared::Instant{}) end = now;
  const std::string type = resource_type.value_or("");

  traffic::SubscriptionTrafficQuery recent{id, type};
  recent.From = std::max(start, split);
  recent.To = std::min(end, now);
  recent.Buckets = recent.From < end && recent.From < now;
  recent.Staged = with_staged;
  traffic::TrafficSummary staged;
  if (recent.Buckets || recent.Staged) {
    try {
      const auto got = hourly_->GetSubscriptionTraffic(ctx, recent);
      out = got.Buckets;
      staged = got.Staged;
    } catch (...) {
      use.Whole = false;
      RecordFailedRead(*records_, *log_, "failed to get recent traffic from Redis", id, std::current_exception(),
                       "resource_type", type, "from", shared::utils::FormatRFC3339(recent.From), "to",
                       shared::utils::FormatRFC3339(recent.To), "staged", with_staged);
    }
  }

  if (start < split) {
    const shared::Instant to = std::min(end, split - std::chrono::nanoseconds(1));
    // From the start of the day that holds `start`: its row counts whole.
    const shared::Instant day = biztime::StartOfDayUTC(start);
    try {
      traffic::AddTraffic(out, stats_->GetSubscriptionDailyTotal(ctx, id, resource_type, day, to));
    } catch (...) {
      use.Whole = false;
      // The store leaves the record to this one, whose error carries its
      // words ("failed to get total usage by subscription IDs: ...").
      RecordFailedRead(*records_, *log_, "failed to get historical traffic from stats", id, std::current_exception(),
                       "resource_type", type, "from", shared::utils::FormatRFC3339(start), "to",
                       shared::utils::FormatRFC3339(to));
    }
  }

  traffic::AddTraffic(out, staged);
  return use;
}

namespace {

// The resource types a base is kept for, every type ("") included.
constexpr std::string_view kBaseTypes[] = {traffic::kResourceTypeNode, traffic::kResourceTypeForwardRule, ""};

sub::UsageBytes BytesOf(const traffic::TrafficSummary& t) { return {t.Upload, t.Download, t.Total}; }

}  // namespace

std::vector<sub::PeriodUsageBase> PeriodUsageReader::ReadAt(const shared::Context& ctx, std::uint64_t id,
                                                            shared::Instant start) {
  const shared::Instant hour = biztime::TruncateToHourInBiz(start);
  const shared::Instant day = biztime::StartOfDayUTC(start);
  std::vector<sub::PeriodUsageBase> out;
  for (const std::string_view type : kBaseTypes) {
    // The start's hour as its bucket holds it now, with what is staged
    // (node traffic, which the move puts into a bucket of this hour or a
    // later one): read in one step, as Sum reads them.
    traffic::SubscriptionTrafficQuery at_start{id, type};
    at_start.Buckets = true;
    at_start.From = start;
    at_start.To = start;
    at_start.Staged = type != traffic::kResourceTypeForwardRule;
    const auto got = hourly_->GetSubscriptionTraffic(ctx, at_start);
    sub::PeriodUsageBase base;
    base.ResourceType = std::string(type);
    base.Hour = BytesOf(got.Buckets);
    traffic::AddTraffic(base.Hour, got.Staged);
    base.Day = base.Hour;
    if (day < hour) {
      // The day's earlier hours are over: no write reaches their buckets.
      traffic::SubscriptionTrafficQuery earlier{id, type};
      earlier.Buckets = true;
      earlier.From = day;
      earlier.To = hour - std::chrono::nanoseconds(1);
      const auto before = hourly_->GetSubscriptionTraffic(ctx, earlier).Buckets;
      traffic::AddTraffic(base.Day, before);
    }
    out.push_back(std::move(base));
  }
  return out;
}

void PeriodUsageReader::Keep(const shared::Context& ctx, std::uint64_t id, shared::Instant start,
                             const std::vector<sub::PeriodUsageBase>& bases) {
  bases_->Save(ctx, id, start, bases);
}

}  // namespace tavok::application::subscription
