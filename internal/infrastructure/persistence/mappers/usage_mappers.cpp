/*
 * Maps subscription usage statistics between rows and entities, and converts between instants and
 * the business-zone dates the rows store. Writing formats the period as a date; reading parses
 * that date back to the start of the day, so a time of day inside a period does not survive the
 * round trip. Shared helpers copy the common counters and ids, while the callers add granularity
 * and period themselves.
 */
#include "internal/infrastructure/persistence/mappers/usage_mappers.hpp"

#include <chrono>
#include <cstdio>

#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::infrastructure::persistence::mappers {

namespace sub = domain::subscription;
namespace biztime = shared::biztime;
using shared::errors::Error;

std::string UsagePeriodDate(shared::Instant period) { return biztime::FormatInBizTimezone(period, "%Y-%m-%d"); }

shared::Instant UsagePeriodInstant(const std::string& date) {
  int y = 0;
  unsigned m = 0;
  unsigned d = 0;
  // Three numbers must be read, or the text is refused. Reading stops after the day, so whatever
  // follows it is not looked at.
  if (std::sscanf(date.c_str(), "%d-%u-%u", &y, &m, &d) != 3) throw Error("invalid period date: " + date);
  const std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
  // Catches dates that have the right form but do not exist, such as 2023-02-30.
  if (!ymd.ok()) throw Error("invalid period date: " + date);
  return biztime::FromBizLocal(std::chrono::local_days{ymd});
}

std::string UsagePeriodDateAtOrAfter(shared::Instant t) {
  const shared::Instant start = biztime::StartOfDayUTC(t);
  if (start == t) return UsagePeriodDate(t);
  // One nanosecond past the end of t's day falls on the next day: 2024-05-10 00:00:01 in the
  // business zone gives "2024-05-11", while exactly 00:00:00 has already returned "2024-05-10".
  return UsagePeriodDate(biztime::EndOfDayUTC(t) + std::chrono::nanoseconds(1));
}

namespace {

template <typename Model>
void FillModel(Model& m, const sub::UsageFields& f) {
  m.ID = f.ID;
  m.SID = f.SID;
  m.SubscriptionID = f.SubscriptionID;
  m.ResourceType = f.ResourceType;
  m.ResourceID = f.ResourceID;
  m.Upload = f.Upload;
  m.Download = f.Download;
  m.Total = f.Total;
  m.CreatedAt = f.CreatedAt;
  m.UpdatedAt = f.UpdatedAt;
}

template <typename Model>
sub::UsageFields FieldsOf(const Model& m) {
  sub::UsageFields f;
  f.ID = m.ID;
  f.SID = m.SID;
  f.SubscriptionID = m.SubscriptionID;
  f.ResourceType = m.ResourceType;
  f.ResourceID = m.ResourceID;
  f.Upload = m.Upload;
  f.Download = m.Download;
  f.Total = m.Total;
  // The row's timestamps are optional but the entity's are not, so an absent one becomes a
  // default-constructed Instant.
  f.CreatedAt = m.CreatedAt.value_or(shared::Instant{});
  f.UpdatedAt = m.UpdatedAt.value_or(shared::Instant{});
  return f;
}

}  // namespace

models::SubscriptionUsageStatsModel UsageStatsToModel(const sub::SubscriptionUsageStats& stats) {
  models::SubscriptionUsageStatsModel m;
  FillModel(m, stats.Fields());
  m.Granularity = stats.Granularity().String();
  m.Period = UsagePeriodDate(stats.Period());
  return m;
}

std::unique_ptr<sub::SubscriptionUsageStats> UsageStatsToEntity(const models::SubscriptionUsageStatsModel& model) {
  // Date parsing and the Granularity construction sit inside the callback so that their errors get
  // the same prefix as the entity's own.
  return shared::errors::WrapErrors("failed to reconstruct subscription usage stats entity", [&] {
    sub::UsageFields f = FieldsOf(model);
    f.Period = UsagePeriodInstant(model.Period);
    return sub::ReconstructSubscriptionUsageStats(f, sub::Granularity(model.Granularity));
  });
}

}  // namespace tavok::infrastructure::persistence::mappers
