/*
 * Answers how much traffic a subscription used in a time range, as totals plus a trend by hour,
 * day or month. Execute validates the query, reads the totals from the period usage reader, then
 * picks the source of the trend: hours come from the hourly cache, months from stored rows, days
 * from both, joined at a split point. Each source yields Pending entries that pair a record with
 * an internal resource id, and WithSIDs turns them into answer records with public ids. Cache
 * failures are logged and thin out the trend, while a failing read of stored rows ends the call.
 */
#include "internal/application/subscription/usecases/subscription_usage_stats_use_case.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/application/traffic/traffic_sums.hpp"
#include "internal/domain/forward/repository.hpp"
#include "internal/domain/node/repository.hpp"
#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/safe_int.hpp"
#include "internal/shared/utils/time_format.hpp"

namespace tavok::application::subscription {

namespace {

namespace sub = ::tavok::domain::subscription;
namespace biztime = shared::biztime;
using nlohmann::ordered_json;
using shared::utils::FormatRFC3339;

// Hours are kept in the buckets for the last 48 hours only.
constexpr std::chrono::hours kHourWindow{48};

// The first match in the chain decides the message: a query without a subscription id and with a
// negative page is told of the id only. The range test comes after both presence tests, so it
// compares two times that were given.
void Validate(const GetSubscriptionUsageStatsQuery& q) {
  const char* refusal = nullptr;
  if (q.SubscriptionID == 0) {
    refusal = "subscription_id is required";
  } else if (q.From == shared::Instant{}) {
    // A default-constructed Instant counts as missing, so that very instant cannot be asked for.
    refusal = "from time is required";
  } else if (q.To == shared::Instant{}) {
    refusal = "to time is required";
  } else if (q.To < q.From) {
    // Equal times pass; only an end before the start is refused.
    refusal = "to time must be after from time";
  } else if (!q.Granularity.empty() && q.Granularity != "hour" && q.Granularity != "day" && q.Granularity != "month") {
    // An empty granularity passes here and is read as "day" in Execute.
    refusal = "granularity must be one of: hour, day, month";
  } else if (q.Page < 0) {
    refusal = "page must be non-negative";
  } else if (q.PageSize < 0) {
    refusal = "page_size must be non-negative";
  }
  if (refusal != nullptr) throw shared::errors::NewValidationError(refusal);
}

}  // namespace

// Found by nlohmann::json through argument-dependent lookup, so it must stay in the namespace of
// the response type. ordered_json keeps insertion order, so the order of the assignments is the
// order of the fields in the answer.
void to_json(ordered_json& j, const GetSubscriptionUsageStatsResponse& r) {
  j = ordered_json::object();
  // Execute sets NullWhenEmpty for daily queries, so an empty daily trend prints null; without the
  // flag an empty trend prints [].
  if (r.Records.empty() && r.NullWhenEmpty) {
    j["records"] = nullptr;
  } else {
    ordered_json records = ordered_json::array();
    for (const auto& rec : r.Records) {
      ordered_json e = ordered_json::object();
      e["resource_type"] = rec.ResourceType;
      e["resource_id"] = rec.ResourceSID;
      e["upload"] = traffic::AnsweredBytes(rec.Upload);
      e["download"] = traffic::AnsweredBytes(rec.Download);
      e["total"] = traffic::AnsweredBytes(rec.Total);
      e["period"] = FormatRFC3339(rec.Period);
      records.push_back(std::move(e));
    }
    j["records"] = std::move(records);
  }
  ordered_json summary = ordered_json::object();
  summary["total_upload"] = traffic::AnsweredBytes(r.TotalUpload);
  summary["total_download"] = traffic::AnsweredBytes(r.TotalDownload);
  summary["total"] = traffic::AnsweredBytes(r.TotalBytes);
  j["summary"] = std::move(summary);
  j["total"] = r.Total;
  j["page"] = r.Page;
  j["page_size"] = r.PageSize;
}

GetSubscriptionUsageStatsUseCase::GetSubscriptionUsageStatsUseCase(
    std::shared_ptr<sub::SubscriptionUsageStatsRepository> stats, std::shared_ptr<traffic::HourlyTrafficCache> hourly,
    std::shared_ptr<PeriodUsageReader> usage, std::shared_ptr<::tavok::domain::node::NodeRepository> nodes,
    std::shared_ptr<::tavok::domain::forward::Repository> rules, shared::logger::LoggerPtr log)
    : stats_(std::move(stats)),
      hourly_(std::move(hourly)),
      usage_(std::move(usage)),
      nodes_(std::move(nodes)),
      rules_(std::move(rules)),
      log_(std::move(log)) {}

GetSubscriptionUsageStatsResponse GetSubscriptionUsageStatsUseCase::Execute(
    const shared::Context& ctx, const GetSubscriptionUsageStatsQuery& q) const {
  log_->Info("fetching subscription usage stats", "subscription_id", q.SubscriptionID, "from", FormatRFC3339(q.From),
             "to", FormatRFC3339(q.To), "granularity", q.Granularity);
  // A refused query is the asker's mistake: one warning.
  shared::errors::Observed([&] { Validate(q); }, shared::logger::OnFailure(log_, shared::logger::Level::Warn,
                                                                           "invalid subscription usage stats query"));

  GetSubscriptionUsageStatsResponse out;
  // The totals are read for the range as asked and are not the sum of the records. An hourly query
  // reaching back further than 48 hours can therefore show records that add up to less than its
  // summary.
  const auto summary = usage_->Read(ctx, q.SubscriptionID, std::nullopt, q.From, q.To);
  out.TotalUpload = summary.Upload;
  out.TotalDownload = summary.Download;
  out.TotalBytes = summary.Total;

  const std::string granularity = q.Granularity.empty() ? "day" : q.Granularity;
  // One clock reading serves the lower and the upper bounds in Hourly and Daily, so they cannot
  // disagree when a day turns during the call.
  const shared::Instant now = biztime::NowUTC();
  if (granularity == "hour") {
    out.Records = Hourly(ctx, q, now);
  } else if (granularity == "day") {
    out.Records = Daily(ctx, q, now);
    out.NullWhenEmpty = true;
  } else {
    // Observed logs the cause with the subscription id as it passes; WrapErrors then gives the
    // caller an internal error with its own text.
    const std::vector<sub::UsageStatsPtr> rows =
        shared::errors::WrapErrors(shared::errors::NewInternalError("failed to fetch monthly usage statistics"), [&] {
          return shared::errors::Observed(
              [&] {
                return stats_->GetBySubscriptionID(ctx, q.SubscriptionID, sub::Granularity::Monthly(), q.From, q.To);
              },
              shared::logger::OnFailure(log_, "failed to fetch monthly stats from subscription_usage_stats",
                                        "subscription_id", q.SubscriptionID));
        });
    std::vector<Pending> pending;
    for (const auto& row : rows) {
      // Stored rows know the internal resource id only, so the public id is left empty and the
      // internal one travels beside the record for WithSIDs.
      pending.push_back(
          {{row->ResourceType(), "", row->Upload(), row->Download(), row->Total(), row->Period()}, row->ResourceID()});
    }
    out.Records = WithSIDs(ctx, std::move(pending));
  }

  // Total counts the records in this answer. Page and PageSize repeat the query, with 0 read as
  // page 1 and as 100 records.
  out.Total = static_cast<std::int64_t>(out.Records.size());
  out.Page = q.Page == 0 ? 1 : q.Page;
  out.PageSize = q.PageSize == 0 ? 100 : q.PageSize;
  log_->Info("subscription usage stats with trend aggregation fetched successfully", "subscription_id",
             q.SubscriptionID, "granularity", granularity, "count", out.Records.size());
  return out;
}

// Works in two steps: find the resources the subscription used in the last 48 hours, then read
// each one's hourly points between `from` and `to`. Discovery covers the full window whatever the
// range asked for.
std::vector<GetSubscriptionUsageStatsUseCase::Pending> GetSubscriptionUsageStatsUseCase::BucketRecords(
    const shared::Context& ctx, std::uint64_t subscription_id, shared::Instant from, shared::Instant to) const {
  // Declared outside the try: when discovery fails the set stays empty and the caller gets no
  // bucket records instead of an error.
  std::set<std::pair<std::string, std::uint64_t>> resources;
  const shared::Instant now = biztime::NowUTC();
  try {
    // From the bucket keys alone: every other subscription's counters stay
    // unread.
    resources = hourly_->GetSubscriptionResources(ctx, subscription_id, now - kHourWindow, now);
  } catch (...) {
    log_->Warn("failed to get hourly traffic batch for resource discovery", "subscription_id", subscription_id, "error",
               std::current_exception());
  }
  log_->Debug("discovered active resources for subscription from Redis", "subscription_id", subscription_id,
              "resource_count", resources.size());

  std::vector<Pending> out;
  for (const auto& [type, id] : resources) {
    std::vector<traffic::HourlyTrafficPoint> points;
    try {
      points = hourly_->GetHourlyTrafficRange(ctx, subscription_id, type, id, from, to);
    } catch (...) {
      log_->Warn("failed to get hourly traffic from Redis", "subscription_id", subscription_id, "resource_type", type,
                 "resource_id", id, "error", std::current_exception());
      // One unreadable resource is skipped and the others are still answered, so the trend may be
      // short with only the log telling why.
      continue;
    }
    for (const auto& p : points) {
      // The points carry signed counts and the records unsigned ones, so both are converted before
      // they are added up into the total.
      const std::uint64_t up = shared::utils::SafeInt64ToUint64(p.Upload);
      const std::uint64_t down = shared::utils::SafeInt64ToUint64(p.Download);
      out.push_back({{type, "", up, down, up + down, p.Hour}, id});
    }
  }
  return out;
}

std::vector<SubscriptionUsageStatsRecord> GetSubscriptionUsageStatsUseCase::Hourly(
    const shared::Context& ctx, const GetSubscriptionUsageStatsQuery& q, shared::Instant now) const {
  // Example: with now at 10:00 on the 10th the cut is 10:00 on the 8th. A From on the 5th is
  // raised to it and logged; a From on the 9th stays as it is.
  const shared::Instant cut = now - kHourWindow;
  shared::Instant from = q.From;
  if (from < cut) {
    log_->Info("hourly data requested beyond retention window, adjusting from time", "subscription_id",
               q.SubscriptionID, "original_from", FormatRFC3339(q.From), "adjusted_from", FormatRFC3339(cut),
               "hours_ago", std::chrono::duration<double, std::ratio<3600>>(now - q.From).count(), "max_hours",
               kHourWindow.count());
    from = cut;
  }
  const shared::Instant to = std::min(q.To, now);
  auto records = WithSIDs(ctx, BucketRecords(ctx, q.SubscriptionID, from, to));
  log_->Info("hourly trend data fetched from Redis", "subscription_id", q.SubscriptionID, "from", FormatRFC3339(from),
             "to", FormatRFC3339(to), "records_count", records.size());
  return records;
}

std::vector<SubscriptionUsageStatsRecord> GetSubscriptionUsageStatsUseCase::Daily(
    const shared::Context& ctx, const GetSubscriptionUsageStatsQuery& q, shared::Instant now) const {
  // The same split as the summary and the quota: days from the start of
  // yesterday are built from their hours, older days are their daily rows.
  const shared::Instant split = UsageSplitPoint(now);
  std::vector<Pending> pending;
  // Both can hold at once. With now on the 10th the split is the start of the 9th, so a range from
  // the 7th to the 10th takes the 9th and 10th from hours and the 7th and 8th from daily rows.
  const bool includes_redis = q.To >= split;
  const bool includes_history = q.From < split;

  if (includes_redis) {
    using Key = std::tuple<std::string, std::uint64_t, shared::Instant>;
    std::map<Key, Pending> days;
    // Raising the lower bound to the split keeps out hours of days that the stored rows cover;
    // without it such a day would be counted twice.
    for (auto& p : BucketRecords(ctx, q.SubscriptionID, std::max(q.From, split), std::min(q.To, now))) {
      const shared::Instant day = biztime::StartOfDayUTC(p.Record.Period);
      auto& d = days[Key{p.Record.ResourceType, p.ResourceID, day}];
      // Indexing the map creates a blank entry at the first hour of a resource's day, recognised
      // by its empty type and then given zero counters and the day as its period. This relies on
      // cached resource types not being empty. Hours with 100 and 250 bytes of upload end as one
      // day with 350.
      if (d.Record.ResourceType.empty()) d = {{p.Record.ResourceType, "", 0, 0, 0, day}, p.ResourceID};
      traffic::AddTraffic(d.Record, p.Record);
    }
    // The map sorts by type, id and day, so these records come out in that order, ahead of the
    // older days appended below.
    for (auto& [key, d] : days) pending.push_back(std::move(d));
  }
  if (includes_history) {
    // Stops one nanosecond short of the split, so that the row stamped with the split day itself,
    // already built from its hours above, is not read as well.
    const shared::Instant upper = q.To < split ? q.To : split - std::chrono::nanoseconds(1);
    const std::vector<sub::UsageStatsPtr> rows =
        shared::errors::WrapErrors(shared::errors::NewInternalError("failed to fetch daily usage statistics"), [&] {
          return shared::errors::Observed(
              [&] {
                // A daily row stands for its whole day, so From is moved back to the start of its
                // day: 15:00 on the 7th would otherwise miss the row of the 7th.
                return stats_->GetBySubscriptionID(ctx, q.SubscriptionID, sub::Granularity::Daily(),
                                                   biztime::StartOfDayUTC(q.From), upper);
              },
              shared::logger::OnFailure(log_, "failed to fetch daily stats from subscription_usage_stats",
                                        "subscription_id", q.SubscriptionID));
        });
    for (const auto& row : rows) {
      pending.push_back(
          {{row->ResourceType(), "", row->Upload(), row->Download(), row->Total(), row->Period()}, row->ResourceID()});
    }
  }
  auto records = WithSIDs(ctx, std::move(pending));
  log_->Info("daily trend data fetched from Redis + MySQL", "subscription_id", q.SubscriptionID, "from",
             FormatRFC3339(q.From), "to", FormatRFC3339(q.To), "includes_redis", includes_redis, "includes_history",
             includes_history, "records_count", records.size());
  return records;
}

std::vector<SubscriptionUsageStatsRecord> GetSubscriptionUsageStatsUseCase::WithSIDs(
    const shared::Context& ctx, std::vector<Pending> pending) const {
  // Ids are gathered per type first, so there is at most one lookup for nodes and one for rules: a
  // node with 30 daily records is asked for once.
  std::set<std::uint64_t> node_ids;
  std::set<std::uint64_t> rule_ids;
  for (const auto& p : pending) {
    if (p.Record.ResourceType == traffic::kResourceTypeNode) node_ids.insert(p.ResourceID);
    if (p.Record.ResourceType == traffic::kResourceTypeForwardRule) rule_ids.insert(p.ResourceID);
  }
  std::map<std::uint64_t, std::string> node_sids;
  std::map<std::uint64_t, std::string> rule_sids;
  if (!node_ids.empty()) {
    // A failed lookup costs only the public ids: the records keep an empty ResourceSID and their
    // traffic is still answered. The same holds for the rules below.
    if (auto failure = shared::errors::Capture([&] {
          for (const auto& n : nodes_->GetByIDs(ctx, {node_ids.begin(), node_ids.end()})) node_sids[n->ID()] = n->SID();
        })) {
      log_->Warn("failed to fetch nodes for SID lookup", "error", failure);
    }
  }
  if (!rule_ids.empty()) {
    if (auto failure = shared::errors::Capture([&] {
          for (const auto& [id, rule] : rules_->GetByIDs(ctx, {rule_ids.begin(), rule_ids.end()})) {
            rule_sids[id] = rule.SID();
          }
        })) {
      log_->Warn("failed to fetch forward rules for SID lookup", "error", failure);
    }
  }
  std::vector<SubscriptionUsageStatsRecord> out;
  out.reserve(pending.size());
  for (auto& p : pending) {
    // For a type that is neither node nor forward rule this picks rule_sids, but the test below
    // keeps it from being read, so an id that happens to equal a rule's does not get that rule's
    // public id.
    const auto& sids = p.Record.ResourceType == traffic::kResourceTypeNode ? node_sids : rule_sids;
    if (p.Record.ResourceType == traffic::kResourceTypeNode ||
        p.Record.ResourceType == traffic::kResourceTypeForwardRule) {
      if (auto it = sids.find(p.ResourceID); it != sids.end()) p.Record.ResourceSID = it->second;
    }
    // Every entry is passed on, with or without a public id, in the order it came in.
    out.push_back(std::move(p.Record));
  }
  return out;
}

}  // namespace tavok::application::subscription
