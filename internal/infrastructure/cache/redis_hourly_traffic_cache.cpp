/*
 * Answers reads of traffic kept in Redis per business hour: single buckets, ranges of hours, and
 * sums by subscription, resource or type. The keys to read come from the hours' active sets or the
 * days' resource sets, and the buckets behind them are then fetched in one pipeline. Sums over a
 * range take whole business days from their built sums and the remaining hours from the buckets,
 * and fall back to the buckets where sums cannot be built. Plain reads go through the client,
 * scripts and restores through the shared ledger. Parsed day sums stay in a map under a mutex for
 * as long as their version in Redis is unchanged.
 */
#include "internal/infrastructure/cache/redis_hourly_traffic_cache.hpp"

#include <algorithm>
#include <bitset>
#include <cctype>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "internal/application/traffic/traffic_sums.hpp"
#include "internal/infrastructure/cache/redis_client.hpp"
#include "internal/infrastructure/cache/redis_hash.hpp"
#include "internal/infrastructure/cache/redis_script.hpp"
#include "internal/infrastructure/cache/traffic_ledger.hpp"
#include "internal/infrastructure/cache/traffic_scripts.hpp"
#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/utils/safe_int.hpp"
#include "internal/shared/utils/time_format.hpp"

namespace tavok::infrastructure::cache {

namespace {

using application::traffic::HourlyTrafficData;
using application::traffic::HourlyTrafficPoint;
using application::traffic::InvalidResourceTypeError;
using application::traffic::SubscriptionTrafficSummary;
using application::traffic::TrafficSummary;
using shared::errors::Error;

// An hour id is eight characters of day followed by two of hour, so "2024051013" gives "20240510".
std::string DayOf(std::string_view hour_id) { return std::string(hour_id.substr(0, 8)); }

// Colons separate the parts of the field and member names parsed below, so a type holding one
// would be cut at the wrong place. The empty type passes; the summing reads that allow it take it
// as every type.
void CheckResourceType(std::string_view type) {
  if (type.find(':') != std::string_view::npos) throw InvalidResourceTypeError();
}

std::string InstantText(shared::Instant t) { return shared::utils::FormatRFC3339(t); }

// WRONGTYPE opens the error Redis gives when a command meets a key of another data type. The
// search starts at position 0, so it tests the prefix and not the rest of the text.
bool OfAnotherKind(const Reply& reply) { return reply.IsError() && reply.str.rfind("WRONGTYPE", 0) == 0; }

// How far back the reads over many hours look: every hour that began less
// than 49 hours ago is still whole.
constexpr std::chrono::hours kReadWindow{48};

// Up to this many subscriptions, their traffic is read from their buckets
// named by their days' resource sets; more, and every key of the hours is
// listed once instead.
constexpr std::size_t kSubscriptionsByDaySet = 64;

// The hour ids of a read's range, ascending: `from` no earlier than 48 hours
// ago, `to` no later than now, both to their hours. Hours are walked on the
// UTC line; a local hour that a fall-back change repeats is read once.
std::vector<std::string> WindowHourIDs(shared::Instant from, shared::Instant to) {
  // The clock is read once, so both ends of the range are clamped against the same instant.
  const shared::Instant now = shared::biztime::NowUTC();
  from = std::max(from, now - kReadWindow);
  to = std::min(to, now);
  // Rounding comes after the clamping, so the first hour can begin up to an hour before the 48. At
  // 14:30 an older `from` becomes 14:30 two days ago, then 14:00, and with `to` at now the walk
  // yields 49 hours.
  const shared::Instant start = shared::biztime::TruncateToHourInBiz(from);
  const shared::Instant end = shared::biztime::TruncateToHourInBiz(to);
  std::vector<std::string> ids;
  // Both ends are included. A range that lies wholly before the window or after now has start past
  // end and gives no ids, which callers take as nothing to read.
  for (shared::Instant h = start; h <= end; h += std::chrono::hours(1)) {
    std::string id = HourID(h);
    if (ids.empty() || ids.back() != id) ids.push_back(std::move(id));
  }
  return ids;
}

// A read's range cut into the business days it covers whole, read from
// their sums, and the other hours, read bucket by bucket. A day is whole
// when the range holds its first hour and its last, or every hour of it up
// to the current one while its later hours have no buckets (a clock ahead
// of this one could have written some).
struct WindowParts {
  // days, day_hours and later run in parallel: index d means the same day in all three.
  std::vector<std::string> days;
  std::vector<std::vector<std::string>> day_hours;  // each whole day's hour ids
  std::vector<std::vector<std::string>> later;      // and its hours after now
  // The hours of days the range covers in part, to be read from their buckets.
  std::vector<std::string> hours;
};

// At 10:20 on the 3rd, a range over the last 48 hours puts hours 10 to 23 of the 1st into `hours`,
// and takes the 2nd as whole. The 3rd is whole too, with hours 00 to 10 in its day_hours and 11 to
// 23 in its `later`.
WindowParts SplitWindow(shared::Instant from, shared::Instant to) {
  WindowParts out;
  const std::vector<std::string> ids = WindowHourIDs(from, to);
  if (ids.empty()) return out;
  const shared::Instant now = shared::biztime::NowUTC();
  const std::string now_hour = HourID(now);
  // The first instant of the range's first hour, walked like WindowHourIDs.
  shared::Instant t = shared::biztime::TruncateToHourInBiz(std::max(from, now - kReadWindow));
  std::size_t i = 0;
  // Each pass takes the run [i, j) of ids that share one day, while t is kept at an instant inside
  // that day.
  while (i < ids.size()) {
    const std::string day = ids[i].substr(0, 8);
    std::size_t j = i;
    while (j < ids.size() && ids[j].compare(0, 8, day) == 0) ++j;
    // The day's first hour is asked of the business calendar and not assumed to be "00".
    const bool starts = ids[i] == HourID(shared::biztime::StartOfDayUTC(t));
    // The current hour ends a day as well as its last hour does, so today can be whole before it
    // is over.
    const bool ends = ids[j - 1] == now_hour || ids[j - 1] == HourID(shared::biztime::EndOfDayUTC(t));
    if (starts && ends) {
      out.days.push_back(day);
      out.day_hours.emplace_back(ids.begin() + static_cast<std::ptrdiff_t>(i),
                                 ids.begin() + static_cast<std::ptrdiff_t>(j));
      std::vector<std::string> later;
      const shared::Instant last = shared::biztime::EndOfDayUTC(t);
      // For a day already past, the hour after now lies beyond `last`, so the loop does not run
      // and the list stays empty.
      for (shared::Instant h = shared::biztime::TruncateToHourInBiz(now) + std::chrono::hours(1); h <= last;
           h += std::chrono::hours(1)) {
        std::string id = HourID(h);
        if (later.empty() || later.back() != id) later.push_back(std::move(id));
      }
      // Pushed even when empty, to keep the lists aligned with `days`.
      out.later.push_back(std::move(later));
    } else {
      // A day cut at either end: its built sum would count hours outside the range, so its hours
      // are kept one by one.
      out.hours.insert(out.hours.end(), ids.begin() + static_cast<std::ptrdiff_t>(i),
                       ids.begin() + static_cast<std::ptrdiff_t>(j));
    }
    // Stepping from the end of this day, and not by 24 hours, keeps t in the right day when a
    // clock change makes a day 23 or 25 hours long.
    t = shared::biztime::EndOfDayUTC(t) + std::chrono::nanoseconds(1);
    i = j;
  }
  return out;
}

// The business days the hours belong to, in order, each once.
std::vector<std::string> DaysOf(const std::vector<std::string>& hours) {
  // Comparing with the last day alone is enough because the hours come in ascending order;
  // unordered hours would list a day twice.
  std::vector<std::string> days;
  for (const auto& h : hours) {
    std::string day = DayOf(h);
    if (days.empty() || days.back() != day) days.push_back(std::move(day));
  }
  return days;
}

// A field of a subscription's hour sums, "<HH>:<type>:upload|download".
struct HourSum {
  // `type` is a view into the parsed field, so an HourSum must not outlive the text it came from.
  std::size_t hour = 0;
  std::string_view type;
  bool upload = false;
};
// "07:x:upload" gives hour 7, type "x" and the upload side. Anything of another shape gives
// nothing, and the caller passes over it.
std::optional<HourSum> ParseHourSum(std::string_view field) {
  const auto last = field.rfind(':');
  // The length is tested first so that field[2] exists. A last colon at position 2, as in
  // "07:upload", means there is no type between the hour and the side.
  if (field.size() < 4 || field[2] != ':' || last <= 2) return std::nullopt;
  // The cast matters: isdigit is undefined for a negative char, which a byte above 127 can be.
  if (!std::isdigit(static_cast<unsigned char>(field[0])) || !std::isdigit(static_cast<unsigned char>(field[1]))) {
    return std::nullopt;
  }
  HourSum out;
  out.hour = static_cast<std::size_t>((field[0] - '0') * 10 + (field[1] - '0'));
  out.type = field.substr(3, last - 3);
  const std::string_view side = field.substr(last + 1);
  out.upload = side == "upload";
  // Hours of 24 and up are refused here because the caller uses the hour as an index into a bitset
  // of 24, whose test() throws beyond that.
  if (out.hour >= 24 || (!out.upload && side != "download")) return std::nullopt;
  return out;
}

// "<type>:<resource id>" of a subscription's day set.
std::optional<std::pair<std::string, std::uint64_t>> ParseResourceMember(std::string_view member) {
  // Cut at the last colon, so that the id is what follows it: "x:42" gives type "x" and id 42.
  const auto colon = member.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // An id that is empty, signed with a minus, or out of range makes the whole member invalid; it
  // is not read as 0.
  const auto id = ParseUint64(member.substr(colon + 1));
  if (!id) return std::nullopt;
  return std::make_pair(std::string(member.substr(0, colon)), *id);
}

// Redis counters are read as signed numbers while a summary holds unsigned ones, so both sides are
// converted before they are added.
void Add(TrafficSummary& sum, std::int64_t upload, std::int64_t download) {
  application::traffic::AddTraffic(sum, shared::utils::SafeInt64ToUint64(upload),
                                   shared::utils::SafeInt64ToUint64(download));
}

}  // namespace

RedisHourlyTrafficCache::RedisHourlyTrafficCache(std::shared_ptr<RedisClient> client, shared::logger::LoggerPtr logger,
                                                 std::shared_ptr<TrafficLedger> ledger)
    : client_(std::move(client)), logger_(std::move(logger)), ledger_(std::move(ledger)) {
  // Refused at construction, so that the methods can use the ledger without testing it.
  if (!ledger_) throw std::invalid_argument("RedisHourlyTrafficCache: no traffic ledger");
}

// Returns one hash per key, at the key's own position, which callers rely on to match a hash with
// its hour or owner. A missing key and a key of another kind both give an empty hash; any other
// error reply fails the whole read under the given context.
std::vector<Hash> RedisHourlyTrafficCache::BucketHashes(const shared::Context& ctx,
                                                        const std::vector<std::string>& keys, std::string_view context,
                                                        const FailureRecord& record) {
  std::vector<Command> commands;
  commands.reserve(keys.size());
  for (const auto& k : keys) commands.push_back({"HGETALL", k});
  const std::vector<Reply> replies = shared::errors::WrapErrors(
      context,
      [&] {
        std::vector<Reply> pipelined = client_->Pipeline(ctx, commands);
        for (const auto& r : pipelined) {
          // The reply is passed on alone, so that a key of another kind standing earlier in the
          // pipeline is not what gets thrown.
          if (r.IsError() && !OfAnotherKind(r)) ThrowFirstError({r});
        }
        return pipelined;
      },
      record);
  // Starts as empty hashes, so a position skipped below already holds its answer.
  std::vector<Hash> out(keys.size());
  std::vector<std::string> foreign, days;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (!OfAnotherKind(replies[i])) {
      out[i] = ToHash(replies[i]);
      continue;
    }
    // Only a key of ours by its name is ours to replace.
    std::string day;
    // Parsing does two jobs here: it tells whether the key has the form of a bucket name, and
    // yields the day the script needs. A key that does not parse is left untouched in Redis and
    // still reads as empty.
    if (shared::errors::Capture([&] { day = DayOf(ParseHourlyTrafficKey(keys[i]).HourID); })) continue;
    // foreign and days grow together: the script gets the keys and, at the same positions, their
    // days as arguments.
    foreign.push_back(keys[i]);
    days.push_back(std::move(day));
  }
  if (foreign.empty()) return out;
  // What it holds is nothing this program wrote: the bucket reads as empty
  // at once, and is replaced by a script that looks at its kind in the same
  // step (a raise may have written it anew since), which the ledger
  // records. Where that fails, the next read tries again.
  if (auto failure = shared::errors::Capture([&] { ledger_->Write(ctx, ReplaceBucketsScript(), foreign, days); })) {
    // The failure is logged and goes no further, since the hashes to return are already complete.
    logger_->Warn("failed to replace hourly traffic buckets of another kind", "keys_count", foreign.size(), "error",
                  failure);
  }
  return out;
}

// Turns bucket keys into entries with their counters. The result can be shorter than `members`, as
// buckets without traffic and names that do not parse are dropped, so positions no longer
// correspond.
std::vector<HourlyTrafficData> RedisHourlyTrafficCache::ReadBuckets(const shared::Context& ctx,
                                                                    const std::vector<std::string>& members,
                                                                    std::string_view context,
                                                                    const FailureRecord& record) {
  const std::vector<Hash> hashes = BucketHashes(ctx, members, context, record);
  std::vector<HourlyTrafficData> out;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const Hash& h = hashes[i];
    // An active set can name a bucket that no longer exists, and HGETALL answers that with an
    // empty hash.
    if (h.empty()) continue;
    HourlyTrafficKey k;
    // One bad name costs its own entry and a warning, not the read of the others.
    if (auto failure = shared::errors::Capture([&] { k = ParseHourlyTrafficKey(members[i]); })) {
      logger_->Warn("failed to parse hourly traffic key", "key", members[i], "error", failure);
      continue;
    }
    const std::int64_t up = CounterField(h, "upload");
    const std::int64_t down = CounterField(h, "download");
    // One positive side is enough: 0 up and 5 down is kept, 0 and 0 is not.
    if (up > 0 || down > 0) {
      out.push_back(HourlyTrafficData{k.SubscriptionID, std::move(k.ResourceType), k.ResourceID, up, down});
    }
  }
  return out;
}

// Reads one resource's buckets hour by hour, both ends included: 10:40 to 12:05 reads hours 10, 11
// and 12. Unlike the reads over many subscriptions, the range is not clamped to the 48-hour
// window, so its length sets the size of the pipeline. Hours without traffic give no point.
std::vector<HourlyTrafficPoint> RedisHourlyTrafficCache::GetHourlyTrafficRange(
    const shared::Context& ctx, std::uint64_t subscription_id, std::string_view resource_type,
    std::uint64_t resource_id, shared::Instant from, shared::Instant to) {
  CheckResourceType(resource_type);
  const shared::Instant start = shared::biztime::TruncateToHourInBiz(from);
  const shared::Instant end = shared::biztime::TruncateToHourInBiz(to);
  std::vector<HourlyTrafficPoint> points;
  if (start > end) return points;

  // Hours are walked on the UTC line; a local hour that a fall-back change
  // repeats has one bucket and is read once.
  std::vector<shared::Instant> hours;
  // keys and hours are filled together, so hashes[i] below belongs to hours[i].
  std::vector<std::string> keys;
  std::string last_id;
  for (shared::Instant h = start; h <= end; h += std::chrono::hours(1)) {
    std::string id = HourID(h);
    // The first of two instants sharing an id is the one kept, and becomes the time of the
    // bucket's point.
    if (id == last_id) continue;
    keys.push_back(HourlyBucketKey(id, subscription_id, resource_type, resource_id));
    hours.push_back(h);
    last_id = std::move(id);
  }

  const std::vector<Hash> hashes =
      BucketHashes(ctx, keys, "failed to get hourly traffic range", [&](const std::exception_ptr& failure) {
        // Written as a lambda so that the instants are formatted only when the read has failed.
        logger_->Warn("failed to execute pipeline for hourly traffic range", "subscription_id", subscription_id,
                      "resource_type", resource_type, "resource_id", resource_id, "from", InstantText(from), "to",
                      InstantText(to), "error", failure);
      });
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    const Hash& h = hashes[i];
    if (h.empty()) continue;
    const std::int64_t up = CounterField(h, "upload");
    const std::int64_t down = CounterField(h, "download");
    if (up > 0 || down > 0) points.push_back(HourlyTrafficPoint{hours[i], up, down});
  }
  logger_->Debug("got hourly traffic range from redis", "subscription_id", subscription_id, "resource_type",
                 resource_type, "resource_id", resource_id, "from", InstantText(from), "to", InstantText(to),
                 "points_count", points.size());
  return points;
}

// Lists the hour's bucket keys from its active set, then reads those buckets. A failure in either
// step throws, so an empty result means the hour has no traffic to show.
std::vector<HourlyTrafficData> RedisHourlyTrafficCache::GetAllHourlyTraffic(const shared::Context& ctx,
                                                                            shared::Instant hour) {
  const std::string hour_id = HourID(hour);
  std::vector<std::string> members;
  shared::errors::WrapErrors(
      "failed to get active set",
      [&] {
        const std::vector<Reply> sets = HourSets(ctx, {hour_id});
        // HourSets leaves error replies in place; AsArray throws on one, and the wrapper adds the
        // context and logs it.
        for (const auto& m : sets.at(0).AsArray()) {
          // The set also holds notes of its own beside the bucket keys, such as the mark HourSets
          // looks for. They name no bucket and must not reach the pipeline.
          if (!IsHourSetNote(m.AsString())) members.push_back(m.AsString());
        }
      },
      shared::logger::OnFailure(logger_, "failed to get active set for hour", "hour_key", hour_id));
  std::vector<HourlyTrafficData> out;
  if (members.empty()) {
    logger_->Debug("no active traffic data for hour", "hour_key", hour_id);
    return out;
  }

  out = ReadBuckets(ctx, members, "failed to get all hourly traffic",
                    shared::logger::OnFailure(logger_, "failed to execute pipeline for all hourly traffic", "hour_key",
                                              hour_id, "keys_count", members.size()));
  logger_->Debug("got all hourly traffic data", "hour_key", hour_id, "active_keys_count", members.size(), "data_count",
                 out.size());
  return out;
}

// A bucket that is missing, holds another kind of key, or lacks a field counts as 0 for what it
// lacks. Zeros therefore do not tell whether the bucket exists, while a failed read throws.
RedisHourlyTrafficCache::Counters RedisHourlyTrafficCache::GetHourlyTraffic(const shared::Context& ctx,
                                                                            shared::Instant hour,
                                                                            std::uint64_t subscription_id,
                                                                            std::string_view resource_type,
                                                                            std::uint64_t resource_id) {
  CheckResourceType(resource_type);
  const std::string hour_id = HourID(hour);
  const Hash h =
      BucketHashes(
          ctx, {HourlyBucketKey(hour_id, subscription_id, resource_type, resource_id)}, "failed to get hourly traffic",
          shared::logger::OnFailure(logger_, shared::logger::Level::Warn, "failed to get hourly traffic from redis",
                                    "subscription_id", subscription_id, "resource_type", resource_type, "resource_id",
                                    resource_id, "hour_key", hour_id))
          .at(0);
  return Counters{CounterField(h, "upload"), CounterField(h, "download")};
}

std::vector<HourlyTrafficData> RedisHourlyTrafficCache::GetAndCleanupHour(const shared::Context& ctx,
                                                                          shared::Instant hour) {
  const std::string hour_id = HourID(hour);
  const Reply reply = shared::errors::WrapErrors("failed to get and cleanup hour", [&] {
    // Redis runs a script as one step, so no write of another client falls in the middle of this
    // one.
    return ledger_->Run(ctx, GetAndCleanupHourScript(), {HourlyActiveSetKey(hour_id)}, {DayOf(hour_id)});
  });
  std::vector<HourlyTrafficData> out;
  const auto& items = reply.AsArray();
  // The answer is a flat list of threes: bucket key, upload, download. An incomplete group at the
  // end is left out, so 7 items give 2 groups.
  for (std::size_t i = 0; i + 2 < items.size(); i += 3) {
    const std::string& key = items[i].AsString();
    HourlyTrafficKey k;
    // Such an entry is logged and missing from the result, while the rest of the hour is still
    // returned.
    if (auto failure = shared::errors::Capture([&] { k = ParseHourlyTrafficKey(key); })) {
      logger_->Warn("failed to parse hourly traffic key", "key", key, "error", failure);
      continue;
    }
    // A counter that is not a signed 64-bit integer counts as 0, the same rule CounterField
    // applies to the other reads.
    const std::int64_t up = ParseInt64(items[i + 1].AsString()).value_or(0);
    const std::int64_t down = ParseInt64(items[i + 2].AsString()).value_or(0);
    if (up > 0 || down > 0) {
      out.push_back(HourlyTrafficData{k.SubscriptionID, std::move(k.ResourceType), k.ResourceID, up, down});
    }
  }
  logger_->Debug("got and cleaned up hourly traffic", "hour_key", hour_id, "data_count", out.size());
  return out;
}

void RedisHourlyTrafficCache::CleanupHour(const shared::Context& ctx, shared::Instant hour) {
  const std::string hour_id = HourID(hour);
  const long long removed = shared::errors::WrapErrors("failed to cleanup hour", [&] {
    // The reply is read as an integer inside the wrapper, so an error reply or one of another type
    // fails with the same context as the run itself.
    return ledger_->Run(ctx, CleanupHourScript(), {HourlyActiveSetKey(hour_id)}, {DayOf(hour_id)}).AsInteger();
  });
  logger_->Debug("cleaned up hourly traffic", "hour_key", hour_id, "keys_count", removed);
}

// Sums the buckets of the given subscriptions over the range, clamped to the read window. The
// bucket keys are found in one of two ways, then both meet in one read and one summing loop. A
// subscription without traffic has no entry in the result, so callers must not expect one per id.
std::map<std::uint64_t, TrafficSummary> RedisHourlyTrafficCache::GetTotalTrafficBySubscriptionIDs(
    const shared::Context& ctx, const std::vector<std::uint64_t>& subscription_ids, std::string_view resource_type,
    shared::Instant from, shared::Instant to) {
  std::map<std::uint64_t, TrafficSummary> out;
  if (subscription_ids.empty()) return out;
  CheckResourceType(resource_type);
  const std::vector<std::string> hours = WindowHourIDs(from, to);
  if (hours.empty()) return out;

  std::vector<std::string> keys;
  // owners[i] is the subscription of keys[i], noted here so that the summing loop need not parse
  // the keys again.
  std::vector<std::uint64_t> owners;
  std::vector<Command> commands;
  // As a set, an id given twice is asked for once and its traffic is not doubled.
  const std::set<std::uint64_t> wanted(subscription_ids.begin(), subscription_ids.end());
  const std::vector<std::string> days = DaysOf(hours);
  // The size is tested first, so no sums are built for a long list. When the days cannot be built,
  // a short list takes the other branch as well.
  if (wanted.size() <= kSubscriptionsByDaySet &&
      EnsureDays(ctx, days, std::vector<std::uint64_t>(wanted.begin(), wanted.end()))) {
    // A few subscriptions: their buckets named from their resources of each
    // day, every other subscription's keys unread.
    std::vector<std::pair<std::uint64_t, std::string>> asked;
    for (std::uint64_t id : wanted) {
      for (const auto& day : days) {
        commands.push_back({"SMEMBERS", DaySumsKey(day, "sub:" + std::to_string(id))});
        // asked[i] keeps the subscription and day of command i, since the reply itself names
        // neither.
        asked.emplace_back(id, day);
      }
    }
    const std::vector<Reply> sets = shared::errors::WrapErrors("failed to get subscription traffic", [&] {
      std::vector<Reply> pipelined = client_->Pipeline(ctx, commands);
      // Any error reply ends the read here; a day silently left out would make the total too
      // small.
      ThrowFirstError(pipelined);
      return pipelined;
    });
    for (std::size_t i = 0; i < sets.size(); ++i) {
      const auto& [id, day] = asked[i];
      for (const auto& m : sets[i].AsArray()) {
        const auto resource = ParseResourceMember(m.AsString());
        if (!resource || (!resource_type.empty() && resource->first != resource_type)) continue;
        // A resource in a day's set is looked up in each of that day's hours inside the range: one
        // resource and five such hours give five keys. Hours in which it had no traffic have no
        // bucket, read as empty, and add nothing.
        for (const auto& h : hours) {
          if (h.compare(0, 8, day) != 0) continue;
          keys.push_back(HourlyBucketKey(h, id, resource->first, resource->second));
          owners.push_back(id);
        }
      }
    }
  } else {
    // The hours' sets in one exchange; an hour whose set cannot be read is
    // skipped, the others still count.
    const std::vector<Reply> sets =
        shared::errors::WrapErrors("failed to get subscription traffic", [&] { return HourSets(ctx, hours); });
    // sets[i] belongs to hours[i], which gives the warning its hour.
    for (std::size_t i = 0; i < sets.size(); ++i) {
      if (sets[i].IsError()) {
        logger_->Warn("failed to get active set for hour", "hour_key", hours[i], "error", sets[i].str);
        continue;
      }
      for (const auto& m : sets[i].AsArray()) {
        HourlyTrafficKey k;
        // The set's own notes are not filtered out beforehand in this loop; a member that does not
        // parse as a bucket key is passed over without a log line.
        if (shared::errors::Capture([&] { k = ParseHourlyTrafficKey(m.AsString()); })) continue;
        if (wanted.count(k.SubscriptionID) == 0) continue;
        if (!resource_type.empty() && k.ResourceType != resource_type) continue;
        keys.push_back(m.AsString());
        owners.push_back(k.SubscriptionID);
      }
    }
  }
  // Nothing was found for these ids, so no bucket pipeline is sent.
  if (keys.empty()) {
    logger_->Debug("no traffic data found for subscription IDs", "subscription_ids_count", subscription_ids.size(),
                   "resource_type", resource_type, "from", InstantText(from), "to", InstantText(to));
    return out;
  }

  const std::vector<Hash> hashes =
      BucketHashes(ctx, keys, "failed to get subscription traffic",
                   shared::logger::OnFailure(logger_, "failed to execute pipeline for subscription traffic aggregation",
                                             "keys_count", keys.size()));
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    const Hash& h = hashes[i];
    if (h.empty()) continue;
    const std::int64_t up = CounterField(h, "upload");
    const std::int64_t down = CounterField(h, "download");
    // out[...] creates the entry on the first bucket with traffic, which is why ids without any
    // stay out of the map.
    if (up > 0 || down > 0) Add(out[owners[i]], up, down);
  }
  logger_->Debug("got total traffic by subscription IDs", "subscription_ids_count", subscription_ids.size(),
                 "resource_type", resource_type, "from", InstantText(from), "to", InstantText(to), "keys_processed",
                 keys.size(), "subscriptions_with_data", out.size());
  return out;
}

// Reads a subscription's staged traffic, its bucket sums, or both, in one script run. The reply
// holds two items for the staged sum, one list of hour sums per day, and up to two items on what
// the read had to repair. When the script fails with a RedisError, the parts are read separately.
application::traffic::SubscriptionTraffic RedisHourlyTrafficCache::GetSubscriptionTraffic(
    const shared::Context& ctx, const application::traffic::SubscriptionTrafficQuery& query) {
  application::traffic::SubscriptionTraffic out;
  CheckResourceType(query.ResourceType);
  std::vector<std::string> hours;
  if (query.Buckets) hours = WindowHourIDs(query.From, query.To);
  // With `Staged` asked for, the run goes on even without hours; it then carries no days and the
  // bucket sum stays 0.
  if (hours.empty() && !query.Staged) return out;

  std::vector<std::string> keys;
  if (query.Staged) {
    keys = {StagedSumKey(query.SubscriptionID), StagedDueKey(query.SubscriptionID),
            StagingIndexKey(query.SubscriptionID)};
  }
  const std::vector<std::string> days = DaysOf(hours);
  // The subscription id comes first, then the days; the day lists in the reply are read in this
  // same order.
  std::vector<std::string> args{std::to_string(query.SubscriptionID)};
  args.insert(args.end(), days.begin(), days.end());
  Reply reply;
  try {
    reply = ledger_->Run(ctx, SubscriptionTrafficScript(), keys, args);
  } catch (const RedisError& e) {
    // The script builds missing day sums and reads the staging: where one
    // of them fails, the other parts can still be read, and the buckets
    // from the hours' own key sets.
    logger_->Warn("failed to read subscription traffic in one step, reading its parts", "subscription_id",
                  query.SubscriptionID, "error", e.what());
    if (!hours.empty()) {
      // One id was asked for, so the map has at most one entry. Without one, Buckets keeps its
      // zeros. A failure of this read leaves the method, while one of the staging below is only
      // logged.
      for (const auto& [id, sum] :
           GetTotalTrafficBySubscriptionIDs(ctx, {query.SubscriptionID}, query.ResourceType, query.From, query.To)) {
        out.Buckets = sum;
      }
    }
    if (!query.Staged) return out;
    // Like the buckets, the staging may still be readable on its own; what
    // cannot be read counts nothing this time.
    if (auto failure =
            shared::errors::Capture([&] { out.Staged = ReadStagedTraffic(*client_, ctx, query.SubscriptionID); })) {
      logger_->Warn("failed to read staged traffic", "subscription_id", query.SubscriptionID, "error", failure);
    }
    return out;
  } catch (...) {
    // Failures other than a RedisError are not tried again in parts; they only gain the context.
    shared::errors::Wrap("failed to get subscription traffic");
  }
  const auto& items = reply.AsArray();
  // Two items for the staged sum, one per day, and up to two more: with 2 days, 4 to 6 items are
  // accepted. The test must precede the indexing below.
  if (items.size() < 2 + days.size() || items.size() > 4 + days.size()) {
    throw Error("failed to get subscription traffic: short reply");
  }
  out.Staged = StagedTotalOf(items[0], items[1]);
  // The extra items are told apart by their type: a list names replaced keys, a plain string is
  // the name of the active set. Anything else is refused and not ignored.
  for (std::size_t i = 2 + days.size(); i < items.size(); ++i) {
    if (items[i].type == Reply::Type::Array) {
      // The keys of another kind the read replaced (a staging index it
      // listed again, a day's sums it built anew).
      std::vector<std::string> replaced;
      for (const auto& key : items[i].AsArray()) replaced.push_back(key.AsString());
      ledger_->NoteReplaced(replaced);
    } else if (items[i].AsString() == kStagingActiveSet) {
      // The staged sum was counted pair by pair and not kept, as it will be
      // by every read until the active set carries its mark again.
      ledger_->RestoreActiveSoon(TrafficLedger::ActiveSet::Pairs);
    } else {
      throw Error("failed to get subscription traffic: unexpected reply");
    }
  }
  // The window's hours of each day, by their two digits: every hour sum of
  // those hours counts, as every bucket of them would.
  std::size_t d = 0;
  std::vector<std::bitset<24>> window(days.size());
  // days was made from these same hours in the same order, so each hour's day is at d or after it
  // and the search cannot run past the end.
  for (const auto& h : hours) {
    while (DayOf(h) != days[d]) ++d;
    // Characters 8 and 9 are the hour: "2024051013" sets bit 13 of its day.
    window[d].set(static_cast<std::size_t>((h[8] - '0') * 10 + (h[9] - '0')));
  }
  for (d = 0; d < days.size(); ++d) {
    // The first two items are the staged sum, so day d stands at 2 + d.
    const auto& sums = items[2 + d].AsArray();
    for (std::size_t i = 0; i + 1 < sums.size(); i += 2) {
      const auto sum = ParseHourSum(sums[i].AsString());
      // The day's list covers the whole day while the range may not: with a range starting at
      // 10:00, a field "07:..." of the first day is passed over here.
      if (!sum || !window[d].test(sum->hour)) continue;
      if (!query.ResourceType.empty() && sum->type != query.ResourceType) continue;
      const std::uint64_t bytes = shared::utils::SafeInt64ToUint64(ParseInt64(sums[i + 1].AsString()).value_or(0));
      // A field carries one side, so the other is added as 0, and the two fields of a group meet
      // in the sum.
      application::traffic::AddTraffic(out.Buckets, sum->upload ? bytes : 0, sum->upload ? 0 : bytes);
    }
  }
  return out;
}

// Returns one SMEMBERS reply per hour, at the hour's position. A set that carries its mark is
// taken as complete; the others are restored through the ledger and read a second time. Error
// replies can remain in the result, and each caller decides whether they fail the read or cost one
// hour.
std::vector<Reply> RedisHourlyTrafficCache::HourSets(const shared::Context& ctx,
                                                     const std::vector<std::string>& hours) {
  std::vector<Command> commands;
  commands.reserve(hours.size());
  for (const auto& h : hours) commands.push_back({"SMEMBERS", HourlyActiveSetKey(h)});
  std::vector<Reply> sets = client_->Pipeline(ctx, commands);
  std::vector<std::size_t> unmarked;
  std::vector<std::string> days;
  for (std::size_t i = 0; i < sets.size(); ++i) {
    if (sets[i].IsError()) {
      // A set of another kind is restored as a lost one (it is replaced).
      if (sets[i].str.rfind("WRONGTYPE", 0) != 0) continue;
    } else {
      const auto& members = sets[i].AsArray();
      // SMEMBERS answers an empty list for a missing key, which has no mark either, so a lost set
      // is restored just as an incomplete one is.
      if (std::any_of(members.begin(), members.end(), [](const Reply& m) { return m.str == kHourSetMark; })) continue;
    }
    unmarked.push_back(i);
    // Restoring works by day, so several unmarked hours of one day ask for it once. The whole list
    // is searched, because SumRange can pass hours out of order.
    if (std::find(days.begin(), days.end(), DayOf(hours[i])) == days.end()) days.push_back(DayOf(hours[i]));
  }
  if (unmarked.empty()) return sets;
  ledger_->Restore(ctx, days);
  commands.clear();
  // These reads must follow the restore. Sets that had their mark are not asked for again.
  for (std::size_t i : unmarked) commands.push_back({"SMEMBERS", HourlyActiveSetKey(hours[i])});
  std::vector<Reply> again = client_->Pipeline(ctx, commands);
  // again[j] goes back to the position its hour had at first. The result is taken as it is,
  // without looking for the mark a second time.
  for (std::size_t j = 0; j < unmarked.size() && j < again.size(); ++j) sets[unmarked[j]] = std::move(again[j]);
  return sets;
}

// Joins the bucket keys of several hours into one list, without the sets' notes.
std::vector<std::string> RedisHourlyTrafficCache::ActiveKeys(const shared::Context& ctx,
                                                             const std::vector<std::string>& hours) {
  return shared::errors::WrapErrors(
      "failed to get active sets batch",
      [&] {
        std::vector<std::string> members;
        const auto sets = HourSets(ctx, hours);
        // One unreadable hour fails the whole list here, where GetTotalTrafficBySubscriptionIDs
        // skips it with a warning.
        ThrowFirstError(sets);
        for (const auto& set : sets) {
          for (const auto& m : set.AsArray()) {
            if (!IsHourSetNote(m.AsString())) members.push_back(m.AsString());
          }
        }
        return members;
      },
      shared::logger::OnFailure(logger_, "failed to get active sets batch", "hours_count", hours.size()));
}

// Finds the resources from the subscription's day sets, or from the hours' key sets when the days
// cannot be built. The result is a set, so a resource seen on two days or in several hours appears
// once.
std::set<std::pair<std::string, std::uint64_t>> RedisHourlyTrafficCache::GetSubscriptionResources(
    const shared::Context& ctx, std::uint64_t subscription_id, shared::Instant from, shared::Instant to) {
  std::set<std::pair<std::string, std::uint64_t>> out;
  const std::vector<std::string> hours = WindowHourIDs(from, to);
  if (hours.empty()) return out;
  const std::vector<std::string> days = DaysOf(hours);
  // The days must be ensured before their sets are read: SMEMBERS on a set not yet built answers
  // empty, which would look like a subscription without resources.
  if (EnsureDays(ctx, days, {subscription_id})) {
    std::vector<Command> commands;
    for (const auto& day : days)
      commands.push_back({"SMEMBERS", DaySumsKey(day, "sub:" + std::to_string(subscription_id))});
    shared::errors::WrapErrors("failed to get subscription resources", [&] {
      const auto sets = client_->Pipeline(ctx, commands);
      ThrowFirstError(sets);
      for (const auto& set : sets) {
        for (const auto& m : set.AsArray()) {
          // A member without a colon or a numeric id is dropped, and the others still count.
          if (auto resource = ParseResourceMember(m.AsString())) out.insert(std::move(*resource));
        }
      }
    });
    return out;
  }
  // The slower way: the hours' sets list the keys of all subscriptions, and each key is parsed to
  // find those of this one.
  for (const auto& member : ActiveKeys(ctx, hours)) {
    HourlyTrafficKey k;
    if (shared::errors::Capture([&] { k = ParseHourlyTrafficKey(member); })) continue;
    if (k.SubscriptionID == subscription_id) out.emplace(std::move(k.ResourceType), k.ResourceID);
  }
  return out;
}

// Has the script build what is missing of the days' sums and of the given subscriptions' sets.
// Failure is reported as false and not thrown, so callers can read the hours instead; they must
// not use the sums after a false.
bool RedisHourlyTrafficCache::EnsureDays(const shared::Context& ctx, const std::vector<std::string>& days,
                                         const std::vector<std::uint64_t>& subscriptions) {
  // No days need no script, and true lets the caller go on with its empty list.
  if (days.empty()) return true;
  // The number of days leads, so that days and ids can be told apart in one flat list: two days
  // and subscription 7 are sent as "2", the two days, "7".
  std::vector<std::string> args{std::to_string(days.size())};
  args.insert(args.end(), days.begin(), days.end());
  for (std::uint64_t id : subscriptions) args.push_back(std::to_string(id));
  // A sum it found of another kind is named in the answer, for the
  // ledger's record.
  if (auto failure = shared::errors::Capture([&] { ledger_->Write(ctx, EnsureDaysScript(), {}, args); })) {
    logger_->Warn("failed to build daily traffic sums, reading the hours", "days_count", days.size(), "error", failure);
    return false;
  }
  return true;
}

namespace {

// One day's sum hash of the kind, parsed. Fields "<stem>:upload" /
// "<stem>:download"; the stem is "<type>" (total), "<subscription id>:<type>"
// (subs) or "<type>:<resource id>" (resources). Other fields are skipped.
std::vector<RedisHourlyTrafficCache::DaySum> ParseDaySums(const Reply& reply, std::string_view kind) {
  // First makes an entry per field, then sorts and folds them. Of kind "subs", "7:x:upload" with 5
  // and "7:x:download" with 9 become two entries for subscription 7 and type "x", one holding 5
  // and 0, the other 0 and 9, and end as a single one holding 5 and 9.
  std::vector<RedisHourlyTrafficCache::DaySum> out;
  const auto& items = reply.AsArray();
  out.reserve(items.size() / 2);
  for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
    const std::string_view field = items[i].AsString();
    // The side is what follows the last colon; the stem before it can hold colons of its own.
    const auto colon = field.rfind(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view stem = field.substr(0, colon);
    const std::string_view side = field.substr(colon + 1);
    const bool up = side == "upload";
    if (!up && side != "download") continue;
    const std::int64_t value = ParseInt64(items[i + 1].AsString()).value_or(0);
    std::uint64_t subscription = 0, resource = 0;
    // For the kind "total" the stem is the type itself, and both ids stay 0.
    std::string_view type = stem;
    if (kind == "subs") {
      // The id leads in this kind, so the stem is cut at its first colon.
      const auto cut = stem.find(':');
      if (cut == std::string_view::npos) continue;
      const auto id = ParseUint64(stem.substr(0, cut));
      if (!id) continue;
      subscription = *id;
      type = stem.substr(cut + 1);
    } else if (kind == "resources") {
      // Here the id comes last, so the cut is at the last colon.
      const auto cut = stem.rfind(':');
      if (cut == std::string_view::npos) continue;
      const auto id = ParseUint64(stem.substr(cut + 1));
      if (!id) continue;
      resource = *id;
      type = stem.substr(0, cut);
    }
    out.push_back({subscription, std::string(type), resource, up ? value : 0, up ? 0 : value});
  }
  // One entry per group, in subscription order: the sums of a day are kept
  // and walked on every read.
  const auto key = [](const RedisHourlyTrafficCache::DaySum& e) {
    // tie compares by reference, without copying the type strings. Sorting and folding must use
    // the same key, as folding looks at neighbours alone.
    return std::tie(e.subscription, e.type, e.resource);
  };
  std::sort(out.begin(), out.end(), [&](const auto& a, const auto& b) { return key(a) < key(b); });
  // Folds in place: the entries before `kept` are finished groups, and since kept does not pass i,
  // no entry is overwritten before it has been read.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (kept > 0 && key(out[kept - 1]) == key(out[i])) {
      // A group's upload and its download (each field is there once).
      out[kept - 1].upload += out[i].upload;
      out[kept - 1].download += out[i].download;
    } else {
      if (kept != i) out[kept] = std::move(out[i]);  // never onto itself: a string moved onto itself is lost
      ++kept;
    }
  }
  // Cuts off the leftovers behind the last group, some of which have been moved from.
  out.resize(kept);
  return out;
}

// Days whose parsed sums are kept, at most, per kind.
constexpr std::size_t kKeptDays = 4;

}  // namespace

// Returns the parsed sums of each day, in the order of `days`. A day whose version in Redis
// matches the kept one is answered from memory, the others are fetched and parsed. The lists are
// const and shared, so a caller can go on walking one after another thread has dropped or replaced
// it in the map.
std::vector<std::shared_ptr<const std::vector<RedisHourlyTrafficCache::DaySum>>> RedisHourlyTrafficCache::DaySums(
    const shared::Context& ctx, const std::vector<std::string>& days, std::string_view kind) {
  const auto pipelined = [&](const std::vector<Command>& commands) {
    return shared::errors::WrapErrors("failed to get daily traffic sums", [&] {
      std::vector<Reply> replies = client_->Pipeline(ctx, commands);
      ThrowFirstError(replies);
      return replies;
    });
  };
  // The versions first: sums read after them are at least as new, so they
  // may be kept under them.
  std::vector<Command> commands;
  commands.reserve(days.size());
  for (const auto& day : days)
    commands.push_back(
        {"HMGET", DaySumsKey(day, "version"), std::string(kDayBuiltField), std::string(kDayChangesField)});
  const std::vector<Reply> versions = pipelined(commands);
  std::vector<std::shared_ptr<const std::vector<DaySum>>> out(days.size());
  std::vector<std::string> stamps(days.size());
  std::vector<std::size_t> unread;
  {
    // The lock covers the lookup and not the Redis read that follows. Two threads may thus fetch
    // the same day at once, and each then stores its result under the version it had read.
    std::lock_guard lock(kept_mu_);
    for (std::size_t d = 0; d < days.size(); ++d) {
      // HMGET answers one value per field asked for, nil for a field that is missing.
      const auto& fields = versions[d].AsArray();
      // Sums built before versions were kept have none: read each time.
      if (fields.size() == 2 && !fields[0].IsNil()) {
        // The stamp joins both fields, so a new build and a change to an existing one each give
        // another stamp. A missing changes field counts as "0": built "100" alone gives "100/0".
        stamps[d] = fields[0].AsString() + "/" + fields[1].AsOptionalString().value_or("0");
      }
      const auto it = kept_.find(DaySumsKey(days[d], kind));
      // An empty stamp must not match anything, hence the test before the comparison.
      if (!stamps[d].empty() && it != kept_.end() && it->second.version == stamps[d]) {
        out[d] = it->second.sums;
      } else {
        unread.push_back(d);
      }
    }
  }
  if (unread.empty()) return out;
  commands.clear();
  for (std::size_t d : unread) commands.push_back({"HGETALL", DaySumsKey(days[d], kind)});
  const std::vector<Reply> replies = pipelined(commands);
  std::lock_guard lock(kept_mu_);
  for (std::size_t k = 0; k < unread.size(); ++k) {
    // replies[k] answers the k-th unread day, whose place in days, stamps and out is unread[k].
    const std::size_t d = unread[k];
    out[d] = std::make_shared<const std::vector<DaySum>>(ParseDaySums(replies[k], kind));
    // Without a stamp there is nothing to compare on a later read, so the list is returned but not
    // kept.
    if (stamps[d].empty()) continue;
    // Replaces the list kept under an older version of the same day and kind.
    kept_[DaySumsKey(days[d], kind)] = {stamps[d], out[d]};
  }
  // The oldest days go first ("sub_daily:<day>:<kind>" sorts by day).
  while (kept_.size() > kKeptDays * 3) kept_.erase(kept_.begin());
  return out;
}

// Hands the traffic of the range to `add` in pieces: one call per group of a whole day's sums, one
// per bucket of the other hours. The same group can come several times, so `add` has to
// accumulate. It may rely only on the ids its kind carries: of kind "total", day sums pass 0 for
// both ids, while buckets pass their real ones.
void RedisHourlyTrafficCache::SumRange(
    const shared::Context& ctx, shared::Instant from, shared::Instant to, std::string_view kind,
    const std::function<void(std::uint64_t, std::string_view, std::uint64_t, std::int64_t, std::int64_t)>& add) {
  WindowParts parts = SplitWindow(from, to);
  // A day whose later hours already have buckets is read hour by hour (a
  // later hour's set may be there with its mark alone).
  std::vector<Command> later;
  // later_days[k] is the day that command k asks about, since a day can have many later hours.
  std::vector<std::size_t> later_days;
  for (std::size_t d = 0; d < parts.days.size(); ++d) {
    for (const auto& h : parts.later[d]) {
      later.push_back({"SMEMBERS", HourlyActiveSetKey(h)});
      later_days.push_back(d);
    }
  }
  // A day counts as whole until a later hour speaks against it.
  std::vector<bool> whole(parts.days.size(), true);
  if (!later.empty()) {
    std::vector<Reply> found;
    if (auto failure = shared::errors::Capture([&] {
          found = client_->Pipeline(ctx, later);
          for (const auto& r : found) {
            // Errors other than a wrong kind are thrown into the Capture around this block, which
            // sends the days asked about to the hourly read.
            if (r.IsError() && r.str.rfind("WRONGTYPE", 0) != 0) ThrowFirstError({r});
          }
        })) {
      logger_->Warn("failed to look for later hours, reading the hours", "error", failure);
      // Days without later hours were not in question and keep their sums.
      for (std::size_t d : later_days) whole[d] = false;
    } else {
      for (std::size_t k = 0; k < found.size(); ++k) {
        // A set of another kind: the hours' read restores it.
        if (found[k].IsError()) {
          whole[later_days[k]] = false;
          continue;
        }
        const auto& members = found[k].AsArray();
        // A member that is not a note names a bucket of a later hour. The day's sum would include
        // it though it lies outside the range, so the day is read hour by hour.
        if (std::any_of(members.begin(), members.end(), [](const Reply& m) { return !IsHourSetNote(m.str); })) {
          whole[later_days[k]] = false;
        }
      }
    }
  }
  std::vector<std::string> days;
  for (std::size_t d = 0; d < parts.days.size(); ++d) {
    if (whole[d]) days.push_back(parts.days[d]);
  }
  // With no whole day left this returns true without a call to Redis.
  const bool sums = EnsureDays(ctx, days);
  for (std::size_t d = 0; d < parts.days.size(); ++d) {
    // Every day goes to exactly one side, its sums or its hours, so nothing is counted twice. The
    // hours are appended behind those of the partial days, so the list need not be in order any
    // more.
    if (!whole[d] || !sums) parts.hours.insert(parts.hours.end(), parts.day_hours[d].begin(), parts.day_hours[d].end());
  }
  // When the sums could not be built, all days were moved to the hours above and none may remain
  // here.
  parts.days = sums ? std::move(days) : std::vector<std::string>{};
  if (!parts.days.empty()) {
    for (const auto& sums : DaySums(ctx, parts.days, kind)) {
      for (const auto& e : *sums) add(e.subscription, e.type, e.resource, e.upload, e.download);
    }
  }
  if (parts.hours.empty()) return;
  // The hours left are read in two steps, first their key sets and then the buckets these name.
  const std::vector<std::string> members = ActiveKeys(ctx, parts.hours);
  if (members.empty()) return;
  const auto buckets =
      ReadBuckets(ctx, members, "failed to get traffic data batch",
                  shared::logger::OnFailure(logger_, "failed to get traffic data batch", "keys_count", members.size()));
  for (const auto& d : buckets) add(d.SubscriptionID, d.ResourceType, d.ResourceID, d.Upload, d.Download);
}

// Returns the buckets of the range as they are, one entry per bucket and not summed: a resource
// active in three hours appears three times, and the entries do not say which hour they came from.
// The range is clamped to the read window.
std::vector<HourlyTrafficData> RedisHourlyTrafficCache::GetAllHourlyTrafficBatch(const shared::Context& ctx,
                                                                                 shared::Instant from,
                                                                                 shared::Instant to) {
  std::vector<HourlyTrafficData> out;
  const std::vector<std::string> hours = WindowHourIDs(from, to);
  if (hours.empty()) return out;
  const std::vector<std::string> members = ActiveKeys(ctx, hours);
  if (members.empty()) {
    logger_->Debug("no traffic data found in batch", "from", InstantText(from), "to", InstantText(to), "hours_count",
                   hours.size());
    return out;
  }

  out =
      ReadBuckets(ctx, members, "failed to get traffic data batch",
                  shared::logger::OnFailure(logger_, "failed to get traffic data batch", "keys_count", members.size()));
  logger_->Debug("got all hourly traffic data batch", "from", InstantText(from), "to", InstantText(to), "hours_count",
                 hours.size(), "keys_count", members.size(), "data_count", out.size());
  return out;
}

// Adds up the traffic of all subscriptions. The kind "total" keeps one group per type and day, so
// the ids passed to the callback are ignored; an empty type adds every type.
TrafficSummary RedisHourlyTrafficCache::GetPlatformTotalTraffic(const shared::Context& ctx,
                                                                std::string_view resource_type, shared::Instant from,
                                                                shared::Instant to) {
  CheckResourceType(resource_type);
  TrafficSummary sum;
  SumRange(ctx, from, to, "total",
           [&](std::uint64_t, std::string_view type, std::uint64_t, std::int64_t up, std::int64_t down) {
             // The filter is applied here because the day sums and the buckets carry all types.
             if (resource_type.empty() || type == resource_type) Add(sum, up, down);
           });
  logger_->Debug("got platform total traffic", "resource_type", resource_type, "from", InstantText(from), "to",
                 InstantText(to), "upload", sum.Upload, "download", sum.Download, "total", sum.Total);
  return sum;
}

namespace {

// Groups without traffic are left out, as a bucket without traffic is: a
// day's sum may have come back to 0 when its buckets were deleted.
void DropEmpty(std::map<std::uint64_t, TrafficSummary>& groups) {
  // Testing Total covers both sides at once.
  std::erase_if(groups, [](const auto& g) { return g.second.Total == 0; });
}

}  // namespace

// Sums per subscription over whole days and single hours alike. Entries are appended as they come
// and merged at the end, so until SumByID has run a subscription can be in the list more than
// once.
std::vector<SubscriptionTrafficSummary> RedisHourlyTrafficCache::GetTrafficGroupedBySubscription(
    const shared::Context& ctx, std::string_view resource_type, shared::Instant from, shared::Instant to) {
  CheckResourceType(resource_type);
  // Tens of thousands of subscriptions on every read: one flat list, sorted
  // and folded, rather than a node per subscription.
  std::vector<SubscriptionTrafficSummary> out;
  SumRange(ctx, from, to, "subs",
           [&](std::uint64_t subscription, std::string_view type, std::uint64_t, std::int64_t up, std::int64_t down) {
             if (!resource_type.empty() && type != resource_type) return;
             TrafficSummary t;
             Add(t, up, down);
             // Looks at the last entry alone, which catches the types of one subscription because
             // a day's sums come sorted by subscription. It keeps the list short but does not make
             // it unique.
             if (!out.empty() && out.back().SubscriptionID == subscription) {
               application::traffic::AddTraffic(out.back(), t);
             } else {
               out.push_back({subscription, t.Upload, t.Download, t.Total});
             }
           });
  // Merges what is still apart: a subscription with traffic on two whole days has an entry from
  // each day's list, and buckets of single hours can add more.
  application::traffic::SumByID(out, [](const SubscriptionTrafficSummary& g) { return g.SubscriptionID; });
  // Groups without traffic are left out, as in DropEmpty.
  std::erase_if(out, [](const SubscriptionTrafficSummary& g) { return g.Total == 0; });
  logger_->Debug("got traffic grouped by subscription", "resource_type", resource_type, "from", InstantText(from), "to",
                 InstantText(to), "subscriptions_count", out.size());
  return out;
}

std::map<std::uint64_t, TrafficSummary> RedisHourlyTrafficCache::GetTrafficGroupedByResourceID(
    const shared::Context& ctx, std::string_view resource_type, shared::Instant from, shared::Instant to) {
  // An id is told apart by its type. Without one, "x:5" and "y:5" would be added into the same
  // entry, so the empty type that the other sums allow is refused here.
  if (resource_type.empty()) throw Error("resource type is required");
  CheckResourceType(resource_type);
  std::map<std::uint64_t, TrafficSummary> out;
  // The kind "resources" carries the type and resource id of each group; the subscription passed
  // along is not used.
  SumRange(ctx, from, to, "resources",
           [&](std::uint64_t, std::string_view type, std::uint64_t resource, std::int64_t up, std::int64_t down) {
             // The type is compared before out[resource] is touched, so resources of other types
             // get no entry.
             if (type == resource_type) Add(out[resource], up, down);
           });
  // Runs after the whole range is summed, since a group at 0 on one day can have traffic on
  // another.
  DropEmpty(out);
  logger_->Debug("got traffic grouped by resource ID", "resource_type", resource_type, "from", InstantText(from), "to",
                 InstantText(to), "resources_count", out.size());
  return out;
}

}  // namespace tavok::infrastructure::cache
