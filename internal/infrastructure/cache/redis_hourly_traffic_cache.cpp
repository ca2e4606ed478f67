#include "internal/infrastructure/cache/redis_hourly_traffic_cache.hpp"

#include <algorithm>
#include <functional>
#include <set>
#include <utility>

#include "internal/infrastructure/cache/redis_client.hpp"
#include "internal/infrastructure/cache/redis_hash.hpp"
#include "internal/infrastructure/cache/redis_script.hpp"
#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/utils/safe_int.hpp"
#include "internal/shared/utils/time_format.hpp"

namespace tavok::infrastructure::cache {

namespace {

using application::traffic::HourlyTrafficData;
using application::traffic::HourlyTrafficPoint;
using application::traffic::InvalidResourceTypeError;
using application::traffic::TrafficSummary;
using shared::errors::Error;

const std::string kBucketTTLText = std::to_string(kHourlyTrafficTTL.count());

// Returns key, upload, download for every non-empty bucket of the hour (a
// missing field as "0"), then deletes every bucket and the set.
const RedisScript& GetAndCleanupHourScript() {
  static const RedisScript script(R"lua(
local members = redis.call('SMEMBERS', KEYS[1])
local out = {}
for _, key in ipairs(members) do
  if redis.call('EXISTS', key) == 1 then
    local v = redis.call('HMGET', key, 'upload', 'download')
    out[#out + 1] = key
    out[#out + 1] = v[1] or '0'
    out[#out + 1] = v[2] or '0'
  end
  redis.call('DEL', key)
end
redis.call('DEL', KEYS[1])
return out
)lua");
  return script;
}

// Deletes every bucket of the hour and the set; returns how many members
// the set had.
const RedisScript& CleanupHourScript() {
  static const RedisScript script(R"lua(
local members = redis.call('SMEMBERS', KEYS[1])
for _, key in ipairs(members) do
  redis.call('DEL', key)
end
redis.call('DEL', KEYS[1])
return #members
)lua");
  return script;
}

void CheckResourceType(std::string_view type) {
  if (type.find(':') != std::string_view::npos) throw InvalidResourceTypeError();
}

// Throws the first error reply of a pipeline.
std::string InstantText(shared::Instant t) { return shared::utils::FormatRFC3339(t); }

// The counted buckets among `members`, read with one pipelined HGETALL
// each; empty hashes are skipped, keys that do not parse are skipped with a
// warning. `failed` runs inside the handler of a failed pipeline: it logs
// and throws.
std::vector<HourlyTrafficData> ReadBuckets(RedisClient& client, const shared::Context& ctx,
                                           const std::vector<std::string>& members, shared::logger::Interface& log,
                                           const std::function<void()>& failed) {
  std::vector<Command> commands;
  commands.reserve(members.size());
  for (const auto& m : members) commands.push_back({"HGETALL", m});
  std::vector<Reply> replies;
  try {
    replies = client.Pipeline(ctx, commands);
    ThrowFirstError(replies);
  } catch (...) {
    failed();
    throw;
  }
  std::vector<HourlyTrafficData> out;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const Hash h = ToHash(replies[i]);
    if (h.empty()) continue;
    HourlyTrafficKey k;
    if (auto failure = shared::errors::Capture([&] { k = ParseHourlyTrafficKey(members[i]); })) {
      log.Warn("failed to parse hourly traffic key", "key", members[i], "error", failure);
      continue;
    }
    const std::int64_t up = CounterField(h, "upload");
    const std::int64_t down = CounterField(h, "download");
    if (up > 0 || down > 0) {
      out.push_back(HourlyTrafficData{k.SubscriptionID, std::move(k.ResourceType), k.ResourceID, up, down});
    }
  }
  return out;
}

// How far back the reads over many hours look: every hour that began less
// than 49 hours ago is still whole.
constexpr std::chrono::hours kReadWindow{48};

// The hour ids of a read's range, ascending: `from` no earlier than 48 hours
// ago, `to` no later than now, both to their hours. Hours are walked on the
// UTC line; a local hour that a fall-back change repeats is read once.
std::vector<std::string> WindowHourIDs(shared::Instant from, shared::Instant to) {
  const shared::Instant now = shared::biztime::NowUTC();
  from = std::max(from, now - kReadWindow);
  to = std::min(to, now);
  const shared::Instant start = shared::biztime::TruncateToHourInBiz(from);
  const shared::Instant end = shared::biztime::TruncateToHourInBiz(to);
  std::vector<std::string> ids;
  for (shared::Instant h = start; h <= end; h += std::chrono::hours(1)) {
    std::string id = HourID(h);
    if (ids.empty() || ids.back() != id) ids.push_back(std::move(id));
  }
  return ids;
}

void Add(TrafficSummary& sum, std::int64_t upload, std::int64_t download) {
  const std::uint64_t up = shared::utils::SafeInt64ToUint64(upload);
  const std::uint64_t down = shared::utils::SafeInt64ToUint64(download);
  sum.Upload += up;
  sum.Download += down;
  sum.Total += up + down;
}

}  // namespace

std::string HourID(shared::Instant t) { return shared::biztime::FormatInBizTimezone(t, "%Y%m%d%H"); }

std::string HourlyBucketKey(std::string_view hour_id, std::uint64_t subscription_id, std::string_view resource_type,
                            std::uint64_t resource_id) {
  std::string key(kHourlyKeyPrefix);
  key.append(hour_id).append(":").append(std::to_string(subscription_id)).append(":");
  key.append(resource_type).append(":").append(std::to_string(resource_id));
  return key;
}

std::string HourlyActiveSetKey(std::string_view hour_id) {
  std::string key(kHourlyActiveSetPrefix);
  key.append(hour_id);
  return key;
}

HourlyTrafficKey ParseHourlyTrafficKey(std::string_view key) {
  if (key.substr(0, kHourlyKeyPrefix.size()) != kHourlyKeyPrefix) {
    throw Error("invalid key prefix: " + std::string(key));
  }
  std::vector<std::string_view> parts;
  std::string_view rest = key.substr(kHourlyKeyPrefix.size());
  for (;;) {
    const auto colon = rest.find(':');
    parts.push_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  if (parts.size() != 4) throw Error("invalid key format: " + std::string(key));
  HourlyTrafficKey out;
  out.HourID = std::string(parts[0]);
  const auto sub = ParseUint64(parts[1]);
  if (!sub) {
    throw Error("invalid subscription ID in key " + std::string(key) + ": invalid syntax \"" + std::string(parts[1]) +
                "\"");
  }
  out.SubscriptionID = *sub;
  out.ResourceType = std::string(parts[2]);
  const auto res = ParseUint64(parts[3]);
  if (!res) {
    throw Error("invalid resource ID in key " + std::string(key) + ": invalid syntax \"" + std::string(parts[3]) +
                "\"");
  }
  out.ResourceID = *res;
  return out;
}

RedisHourlyTrafficCache::RedisHourlyTrafficCache(std::shared_ptr<RedisClient> client, shared::logger::LoggerPtr logger)
    : client_(std::move(client)), logger_(std::move(logger)) {}

void RedisHourlyTrafficCache::IncrementHourlyTraffic(const shared::Context& ctx, std::uint64_t subscription_id,
                                                     std::string_view resource_type, std::uint64_t resource_id,
                                                     std::int64_t upload, std::int64_t download) {
  CheckResourceType(resource_type);
  if (upload == 0 && download == 0) return;

  const std::string hour = HourID(shared::biztime::NowUTC());
  const std::string key = HourlyBucketKey(hour, subscription_id, resource_type, resource_id);
  const std::string set = HourlyActiveSetKey(hour);

  std::vector<Command> commands;
  if (upload > 0) commands.push_back({"HINCRBY", key, "upload", std::to_string(upload)});
  if (download > 0) commands.push_back({"HINCRBY", key, "download", std::to_string(download)});
  commands.push_back({"EXPIRE", key, kBucketTTLText});
  commands.push_back({"SADD", set, key});
  commands.push_back({"EXPIRE", set, kBucketTTLText});
  try {
    ThrowFirstError(client_->Pipeline(ctx, commands));
  } catch (...) {
    logger_->Error("failed to increment hourly traffic in redis", "subscription_id", subscription_id, "resource_type",
                   resource_type, "resource_id", resource_id, "hour_key", hour, "upload", upload, "download", download,
                   "error", std::current_exception());
    shared::errors::Wrap("failed to increment hourly traffic");
  }
  logger_->Debug("hourly traffic incremented in redis", "subscription_id", subscription_id, "resource_type",
                 resource_type, "resource_id", resource_id, "hour_key", hour, "upload", upload, "download", download);
}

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
  std::vector<Command> commands;
  std::string last_id;
  for (shared::Instant h = start; h <= end; h += std::chrono::hours(1)) {
    std::string id = HourID(h);
    if (id == last_id) continue;
    commands.push_back({"HGETALL", HourlyBucketKey(id, subscription_id, resource_type, resource_id)});
    hours.push_back(h);
    last_id = std::move(id);
  }

  std::vector<Reply> replies;
  try {
    replies = client_->Pipeline(ctx, commands);
    ThrowFirstError(replies);
  } catch (...) {
    logger_->Warn("failed to execute pipeline for hourly traffic range", "subscription_id", subscription_id,
                  "resource_type", resource_type, "resource_id", resource_id, "from", InstantText(from), "to",
                  InstantText(to), "error", std::current_exception());
    shared::errors::Wrap("failed to get hourly traffic range");
  }
  for (std::size_t i = 0; i < replies.size(); ++i) {
    const Hash h = ToHash(replies[i]);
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

std::vector<HourlyTrafficData> RedisHourlyTrafficCache::GetAllHourlyTraffic(const shared::Context& ctx,
                                                                            shared::Instant hour) {
  const std::string hour_id = HourID(hour);
  std::vector<std::string> members;
  try {
    for (const auto& m : client_->Do(ctx, {"SMEMBERS", HourlyActiveSetKey(hour_id)}).AsArray()) {
      members.push_back(m.AsString());
    }
  } catch (...) {
    logger_->Error("failed to get active set for hour", "hour_key", hour_id, "error", std::current_exception());
    shared::errors::Wrap("failed to get active set");
  }
  std::vector<HourlyTrafficData> out;
  if (members.empty()) {
    logger_->Debug("no active traffic data for hour", "hour_key", hour_id);
    return out;
  }

  out = ReadBuckets(*client_, ctx, members, *logger_, [&] {
    logger_->Error("failed to execute pipeline for all hourly traffic", "hour_key", hour_id, "keys_count",
                   members.size(), "error", std::current_exception());
    shared::errors::Wrap("failed to get all hourly traffic");
  });
  logger_->Debug("got all hourly traffic data", "hour_key", hour_id, "active_keys_count", members.size(), "data_count",
                 out.size());
  return out;
}

RedisHourlyTrafficCache::Counters RedisHourlyTrafficCache::GetHourlyTraffic(const shared::Context& ctx,
                                                                            shared::Instant hour,
                                                                            std::uint64_t subscription_id,
                                                                            std::string_view resource_type,
                                                                            std::uint64_t resource_id) {
  CheckResourceType(resource_type);
  const std::string hour_id = HourID(hour);
  Hash h;
  try {
    h = ToHash(client_->Do(ctx, {"HGETALL", HourlyBucketKey(hour_id, subscription_id, resource_type, resource_id)}));
  } catch (...) {
    logger_->Warn("failed to get hourly traffic from redis", "subscription_id", subscription_id, "resource_type",
                  resource_type, "resource_id", resource_id, "hour_key", hour_id, "error", std::current_exception());
    shared::errors::Wrap("failed to get hourly traffic");
  }
  return Counters{CounterField(h, "upload"), CounterField(h, "download")};
}

std::vector<HourlyTrafficData> RedisHourlyTrafficCache::GetAndCleanupHour(const shared::Context& ctx,
                                                                          shared::Instant hour) {
  const std::string hour_id = HourID(hour);
  Reply reply;
  try {
    reply = GetAndCleanupHourScript().Run(*client_, ctx, {HourlyActiveSetKey(hour_id)}, {});
  } catch (...) {
    logger_->Error("failed to get and cleanup hour", "hour_key", hour_id, "error", std::current_exception());
    shared::errors::Wrap("failed to get and cleanup hour");
  }
  std::vector<HourlyTrafficData> out;
  const auto& items = reply.AsArray();
  for (std::size_t i = 0; i + 2 < items.size(); i += 3) {
    const std::string& key = items[i].AsString();
    HourlyTrafficKey k;
    if (auto failure = shared::errors::Capture([&] { k = ParseHourlyTrafficKey(key); })) {
      logger_->Warn("failed to parse hourly traffic key", "key", key, "error", failure);
      continue;
    }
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
  long long removed = 0;
  try {
    removed = CleanupHourScript().Run(*client_, ctx, {HourlyActiveSetKey(hour_id)}, {}).AsInteger();
  } catch (...) {
    logger_->Error("failed to cleanup hour", "hour_key", hour_id, "error", std::current_exception());
    shared::errors::Wrap("failed to cleanup hour");
  }
  logger_->Debug("cleaned up hourly traffic", "hour_key", hour_id, "keys_count", removed);
}

std::map<std::uint64_t, TrafficSummary> RedisHourlyTrafficCache::GetTotalTrafficBySubscriptionIDs(
    const shared::Context& ctx, const std::vector<std::uint64_t>& subscription_ids, std::string_view resource_type,
    shared::Instant from, shared::Instant to) {
  std::map<std::uint64_t, TrafficSummary> out;
  if (subscription_ids.empty()) return out;
  CheckResourceType(resource_type);
  const std::vector<std::string> hours = WindowHourIDs(from, to);
  if (hours.empty()) return out;

  // The hours' sets in one exchange; an hour whose set cannot be read is
  // skipped, the others still count.
  std::vector<Command> commands;
  commands.reserve(hours.size());
  for (const auto& h : hours) commands.push_back({"SMEMBERS", HourlyActiveSetKey(h)});
  std::vector<Reply> sets;
  try {
    sets = client_->Pipeline(ctx, commands);
  } catch (...) {
    logger_->Error("failed to get active sets for subscription traffic", "hours_count", hours.size(), "error",
                   std::current_exception());
    shared::errors::Wrap("failed to get subscription traffic");
  }
  const std::set<std::uint64_t> wanted(subscription_ids.begin(), subscription_ids.end());
  std::vector<std::string> keys;
  std::vector<std::uint64_t> owners;
  for (std::size_t i = 0; i < sets.size(); ++i) {
    if (sets[i].IsError()) {
      logger_->Warn("failed to get active set for hour", "hour_key", hours[i], "error", sets[i].str);
      continue;
    }
    for (const auto& m : sets[i].AsArray()) {
      HourlyTrafficKey k;
      if (shared::errors::Capture([&] { k = ParseHourlyTrafficKey(m.AsString()); })) continue;
      if (wanted.count(k.SubscriptionID) == 0) continue;
      if (!resource_type.empty() && k.ResourceType != resource_type) continue;
      keys.push_back(m.AsString());
      owners.push_back(k.SubscriptionID);
    }
  }
  if (keys.empty()) {
    logger_->Debug("no traffic data found for subscription IDs", "subscription_ids_count", subscription_ids.size(),
                   "resource_type", resource_type, "from", InstantText(from), "to", InstantText(to));
    return out;
  }

  commands.clear();
  for (const auto& k : keys) commands.push_back({"HGETALL", k});
  std::vector<Reply> replies;
  try {
    replies = client_->Pipeline(ctx, commands);
    ThrowFirstError(replies);
  } catch (...) {
    logger_->Error("failed to execute pipeline for subscription traffic aggregation", "keys_count", keys.size(),
                   "error", std::current_exception());
    shared::errors::Wrap("failed to get subscription traffic");
  }
  for (std::size_t i = 0; i < replies.size(); ++i) {
    const Hash h = ToHash(replies[i]);
    if (h.empty()) continue;
    const std::int64_t up = CounterField(h, "upload");
    const std::int64_t down = CounterField(h, "download");
    if (up > 0 || down > 0) Add(out[owners[i]], up, down);
  }
  logger_->Debug("got total traffic by subscription IDs", "subscription_ids_count", subscription_ids.size(),
                 "resource_type", resource_type, "from", InstantText(from), "to", InstantText(to), "keys_processed",
                 keys.size(), "subscriptions_with_data", out.size());
  return out;
}

std::vector<std::string> RedisHourlyTrafficCache::ActiveKeys(const shared::Context& ctx,
                                                             const std::vector<std::string>& hours) {
  std::vector<Command> commands;
  commands.reserve(hours.size());
  for (const auto& h : hours) commands.push_back({"SMEMBERS", HourlyActiveSetKey(h)});
  std::vector<std::string> members;
  try {
    const auto sets = client_->Pipeline(ctx, commands);
    ThrowFirstError(sets);
    for (const auto& set : sets) {
      for (const auto& m : set.AsArray()) members.push_back(m.AsString());
    }
  } catch (...) {
    logger_->Error("failed to get active sets batch", "hours_count", hours.size(), "error", std::current_exception());
    shared::errors::Wrap("failed to get active sets batch");
  }
  return members;
}

std::set<std::pair<std::string, std::uint64_t>> RedisHourlyTrafficCache::GetSubscriptionResources(
    const shared::Context& ctx, std::uint64_t subscription_id, shared::Instant from, shared::Instant to) {
  std::set<std::pair<std::string, std::uint64_t>> out;
  const std::vector<std::string> hours = WindowHourIDs(from, to);
  if (hours.empty()) return out;
  for (const auto& member : ActiveKeys(ctx, hours)) {
    HourlyTrafficKey k;
    if (shared::errors::Capture([&] { k = ParseHourlyTrafficKey(member); })) continue;
    if (k.SubscriptionID == subscription_id) out.emplace(std::move(k.ResourceType), k.ResourceID);
  }
  return out;
}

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

  out = ReadBuckets(*client_, ctx, members, *logger_, [&] {
    logger_->Error("failed to get traffic data batch", "keys_count", members.size(), "error", std::current_exception());
    shared::errors::Wrap("failed to get traffic data batch");
  });
  logger_->Debug("got all hourly traffic data batch", "from", InstantText(from), "to", InstantText(to), "hours_count",
                 hours.size(), "keys_count", members.size(), "data_count", out.size());
  return out;
}

TrafficSummary RedisHourlyTrafficCache::GetPlatformTotalTraffic(const shared::Context& ctx,
                                                                std::string_view resource_type, shared::Instant from,
                                                                shared::Instant to) {
  CheckResourceType(resource_type);
  TrafficSummary sum;
  for (const auto& d : GetAllHourlyTrafficBatch(ctx, from, to)) {
    if (resource_type.empty() || d.ResourceType == resource_type) Add(sum, d.Upload, d.Download);
  }
  logger_->Debug("got platform total traffic", "resource_type", resource_type, "from", InstantText(from), "to",
                 InstantText(to), "upload", sum.Upload, "download", sum.Download, "total", sum.Total);
  return sum;
}

std::map<std::uint64_t, TrafficSummary> RedisHourlyTrafficCache::GetTrafficGroupedBySubscription(
    const shared::Context& ctx, std::string_view resource_type, shared::Instant from, shared::Instant to) {
  CheckResourceType(resource_type);
  std::map<std::uint64_t, TrafficSummary> out;
  for (const auto& d : GetAllHourlyTrafficBatch(ctx, from, to)) {
    if (resource_type.empty() || d.ResourceType == resource_type) Add(out[d.SubscriptionID], d.Upload, d.Download);
  }
  logger_->Debug("got traffic grouped by subscription", "resource_type", resource_type, "from", InstantText(from), "to",
                 InstantText(to), "subscriptions_count", out.size());
  return out;
}

std::map<std::uint64_t, TrafficSummary> RedisHourlyTrafficCache::GetTrafficGroupedByResourceID(
    const shared::Context& ctx, std::string_view resource_type, shared::Instant from, shared::Instant to) {
  if (resource_type.empty()) throw Error("resource type is required");
  CheckResourceType(resource_type);
  std::map<std::uint64_t, TrafficSummary> out;
  for (const auto& d : GetAllHourlyTrafficBatch(ctx, from, to)) {
    if (d.ResourceType == resource_type) Add(out[d.ResourceID], d.Upload, d.Download);
  }
  logger_->Debug("got traffic grouped by resource ID", "resource_type", resource_type, "from", InstantText(from), "to",
                 InstantText(to), "resources_count", out.size());
  return out;
}

}  // namespace tavok::infrastructure::cache
