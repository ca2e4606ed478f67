#include "internal/infrastructure/cache/redis_subscription_traffic_cache.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "internal/application/traffic/hourly_traffic_cache.hpp"
#include "internal/infrastructure/cache/acknowledged_write.hpp"
#include "internal/infrastructure/cache/redis_client.hpp"
#include "internal/infrastructure/cache/redis_hash.hpp"
#include "internal/infrastructure/cache/redis_hourly_traffic_cache.hpp"
#include "internal/infrastructure/cache/redis_script.hpp"
#include "internal/shared/biztime/biztime.hpp"

namespace tavok::infrastructure::cache {

namespace {

using application::traffic::StagingWriteID;
using shared::errors::Error;

const std::string kStagingTTLText = std::to_string(kStagingTTL.count());
const std::string kStagingWriterTTLText = std::to_string(kStagingWriterTTL.count());
const std::string kHourlyTTLText = std::to_string(kHourlyTrafficTTL.count());

// What every staging script does to one pair it raises: the counters (up
// and down are decimal texts, '0' for nothing) with the subscription's
// staged sum, the pair's time to live, and its place in the active set and
// in its subscription's index.
const std::string& StagePairLua() {
  static const std::string lua = StagedSumLua() + R"lua(
local function stage_pair(key, up, down, ttl, active, index)
  raise_staged(key, up, down, ttl)
  if up ~= '0' then redis.call('HINCRBY', key, 'upload', up) end
  if down ~= '0' then redis.call('HINCRBY', key, 'download', down) end
  redis.call('EXPIRE', key, ttl)
  redis.call('SADD', active, key)
  redis.call('SADD', index, key)
  redis.call('EXPIRE', index, ttl)
end
)lua";
  return lua;
}

// An increment without a writer's guard, in one step with the staged sum.
// KEYS: staging hash, active set, subscription's index.
// ARGV: upload, download ("0" adds nothing), staging TTL.
const RedisScript& IncrementScript() {
  static const RedisScript script(StagePairLua() + R"lua(
stage_pair(KEYS[1], ARGV[1], ARGV[2], ARGV[3], KEYS[2], KEYS[3])
return 1
)lua");
  return script;
}

// An increment that a writer may send again: applied only when its sequence
// is above the last one applied for that writer and pair.
// KEYS: staging hash, active set, writer hash, subscription's index.
// ARGV: upload, download ("0" adds nothing), staging TTL, staging key,
//       sequence, writer TTL.
const RedisScript& IncrementOnceScript() {
  static const RedisScript script(StagePairLua() + R"lua(
local last = redis.call('HGET', KEYS[3], ARGV[4])
if last and tonumber(last) >= tonumber(ARGV[5]) then
  return 0
end
stage_pair(KEYS[1], ARGV[1], ARGV[2], ARGV[3], KEYS[2], KEYS[4])
redis.call('HSET', KEYS[3], ARGV[4], ARGV[5])
redis.call('EXPIRE', KEYS[3], ARGV[6])
return 1
)lua");
  return script;
}

// A group of increments under one sequence, in one step: each pair is
// raised unless the writer already applied this sequence (or a later one)
// to it, so a group sent again after a lost reply adds nothing twice. The
// guard comes before the deadline, so a group applied in time is "already
// applied" whenever it comes again; one that comes late writes nothing.
// KEYS: active set, writer hash, then per pair its staging hash and its
//       subscription's index.
// ARGV: staging TTL, writer TTL, sequence, deadline (Unix ms on Redis's
//       clock, '' for none), then per pair upload, download.
// Returns 1 applied, 0 already applied, -1 expired.
const RedisScript& IncrementGroupScript() {
  static const RedisScript script(DeadlineLua() + StagePairLua() + R"lua(
local seq = tonumber(ARGV[3])
local fresh = {}
for i = 3, #KEYS, 2 do
  local last = redis.call('HGET', KEYS[2], KEYS[i])
  if not (last and tonumber(last) >= seq) then fresh[#fresh + 1] = i end
end
if #fresh == 0 then return 0 end
if past(ARGV[4]) then return -1 end
for _, i in ipairs(fresh) do
  stage_pair(KEYS[i], ARGV[i + 2], ARGV[i + 3], ARGV[1], KEYS[1], KEYS[i + 1])
  redis.call('HSET', KEYS[2], KEYS[i], ARGV[3])
end
redis.call('EXPIRE', KEYS[2], ARGV[2])
return 1
)lua");
  return script;
}

// What a subscription's staged pairs hold beyond their last move.
// KEYS: the subscription's index.
const RedisScript& StagedTotalScript() {
  static const RedisScript script(StagedTotalLua() + "return staged_total(KEYS[1])\n");
  return script;
}

// Moves what one staged pair gained since its last flush into an hour
// bucket, in one step. Counters are decimal texts up to 2^63 - 1; Lua
// numbers are doubles, so the difference is taken in two parts of nine
// and ten digits to stay exact.
// The bucket's day sums rise, and the subscription's staged sum falls, in
// the same step.
// KEYS: staging hash, staging active set, hour bucket, hour active set,
//       the subscription's index.
// ARGV: staging key, bucket key, staging TTL, bucket TTL, day id,
//       subscription id, resource type, node id, the hour of the day ("HH").
// Returns {0} for an expired pair (taken off the set), {1, up, down} for a
// move, {2, removed} when there was nothing to move.
const RedisScript& FlushPairScript() {
  static const RedisScript script(DailySumsLua() + StagedSumLua() + R"lua(
if redis.call('EXISTS', KEYS[1]) == 0 then
  redis.call('SREM', KEYS[2], ARGV[1])
  redis.call('SREM', KEYS[5], ARGV[1])
  return {0}
end
local v = redis.call('HMGET', KEYS[1], 'upload', 'download', 'last_flushed_upload', 'last_flushed_download')
local function num(s)
  if s and #s <= 19 and string.match(s, '^%d+$') then return s end
  return '0'
end
local function split(s)
  local n = #s
  if n <= 9 then return 0, tonumber(s) end
  return tonumber(string.sub(s, 1, n - 9)), tonumber(string.sub(s, n - 8))
end
local function minus(a, b)
  local ah, al = split(a)
  local bh, bl = split(b)
  local h, l = ah - bh, al - bl
  if l < 0 then
    l = l + 1000000000
    h = h - 1
  end
  if h < 0 or (h == 0 and l == 0) then return '0' end
  if h == 0 then return string.format('%d', l) end
  return string.format('%d%09d', h, l)
end
local up, down = num(v[1]), num(v[2])
local lu, ld = num(v[3]), num(v[4])
local du, dd = minus(up, lu), minus(down, ld)
if du == '0' and dd == '0' then
  if up == lu and down == ld then
    redis.call('SREM', KEYS[2], ARGV[1])
    redis.call('SREM', KEYS[5], ARGV[1])
    return {2, 1}
  end
  return {2, 0}
end
ensure_day(ARGV[5])
if du ~= '0' then redis.call('HINCRBY', KEYS[3], 'upload', du) end
if dd ~= '0' then redis.call('HINCRBY', KEYS[3], 'download', dd) end
redis.call('EXPIRE', KEYS[3], ARGV[4])
redis.call('SADD', KEYS[4], ARGV[2])
redis.call('EXPIRE', KEYS[4], ARGV[4])
raise_day(ARGV[5], ARGV[6], ARGV[7], ARGV[8], du, dd, ARGV[9])
lower_staged(ARGV[1], du, dd)
redis.call('HSET', KEYS[1], 'last_flushed_upload', up, 'last_flushed_download', down)
redis.call('EXPIRE', KEYS[1], ARGV[3])
redis.call('SREM', KEYS[2], ARGV[1])
redis.call('SREM', KEYS[5], ARGV[1])
return {1, du, dd}
)lua");
  return script;
}

struct Pair {
  std::string key;
  StagingKeyParts ids;
};

RedisScript::Call IncrementOnceCall(std::uint64_t node_id, std::uint64_t subscription_id, std::int64_t upload,
                                    std::int64_t download, const StagingWriteID& id, const std::string& ttl) {
  std::string key = StagingKey(node_id, subscription_id);
  std::string writer = std::string(kStagingWriterPrefix) + id.Writer;
  std::vector<std::string> args{CountArg(upload),     CountArg(download), ttl, key, std::to_string(id.Sequence),
                                kStagingWriterTTLText};
  return RedisScript::Call{
      {std::move(key), std::string(kStagingActiveSet), std::move(writer), StagingIndexKey(subscription_id)},
      std::move(args)};
}

}  // namespace

std::string StagingKey(std::uint64_t node_id, std::uint64_t subscription_id) {
  std::string key(kStagingKeyPrefix);
  key.append(std::to_string(node_id)).append(":").append(std::to_string(subscription_id));
  return key;
}

std::string StagingIndexKey(std::uint64_t subscription_id) {
  return std::string(kStagingIndexPrefix) + std::to_string(subscription_id);
}

std::string StagedSumKey(std::uint64_t subscription_id) {
  return std::string(kStagedSumPrefix) + std::to_string(subscription_id);
}

std::string StagedDueKey(std::uint64_t subscription_id) {
  return std::string(kStagedDuePrefix) + std::to_string(subscription_id);
}

const std::string& StagedTotalLua() {
  static const std::string lua = R"lua(
-- Every pair of the index that holds bytes beyond its last move is handed
-- to each(key) when given; the totals are returned as decimal texts.
-- Pairs whose hash is gone leave the index.
local function staged_total(index, each)
  local tu, td = 0, 0
  for _, key in ipairs(redis.call('SMEMBERS', index)) do
    local v = redis.call('HMGET', key, 'upload', 'download', 'last_flushed_upload', 'last_flushed_download')
    if not v[1] and not v[2] then
      redis.call('SREM', index, key)
    else
      local du = (tonumber(v[1]) or 0) - (tonumber(v[3]) or 0)
      local dd = (tonumber(v[2]) or 0) - (tonumber(v[4]) or 0)
      if du > 0 then tu = tu + du end
      if dd > 0 then td = td + dd end
      if each and (du > 0 or dd > 0) then each(key) end
    end
  end
  return {string.format('%.0f', tu), string.format('%.0f', td)}
end
)lua";
  return lua;
}

const std::string& StagedSumLua() {
  static const std::string lua = StagedTotalLua() + "local STAGED_TTL = '" + kStagingTTLText + "'\n" +
                                 "local STAGED_SUM_PREFIX = '" + std::string(kStagedSumPrefix) + "'\n" +
                                 "local STAGED_DUE_PREFIX = '" + std::string(kStagedDuePrefix) + "'\n" +
                                 "local STAGING_KEY = '^" + std::string(kStagingKeyPrefix) + "%d+:(%d+)$'\n" + R"lua(
-- Per subscription, the sum of what its staged pairs hold beyond their
-- last move ("upload", "download"), kept by the scripts that stage and
-- move, and beside it the time each of those pairs expires (a sorted set
-- scored by the server's clock). A pair that expires before it is moved
-- takes its bytes with it: a sum that may still count such a pair is
-- dropped and built again from the pairs, as the pairs read one by one
-- would count. While no sum is kept, the scripts leave it to the next read.
local function staged_now()
  local t = redis.call('TIME')
  return tonumber(t[1]) + tonumber(t[2]) / 1000000
end
local function staged_keys(key)
  local sub = string.match(key, STAGING_KEY)
  if not sub then return nil end
  return STAGED_SUM_PREFIX .. sub, STAGED_DUE_PREFIX .. sub
end
-- Before a pair is raised by up and down ('0' for nothing); its hash then
-- lives ttl seconds. The sum lives a day after its last raise (or its
-- last build): whenever it is gone, the next read builds it.
local function raise_staged(key, up, down, ttl)
  local sum, due = staged_keys(key)
  if not sum or redis.call('EXISTS', sum) == 0 then return end
  local exists = redis.call('EXISTS', key) == 1
  if not exists and redis.call('ZSCORE', due, key) then
    redis.call('DEL', sum, due)
    return
  end
  if up ~= '0' then redis.call('HINCRBY', sum, 'upload', up) end
  if down ~= '0' then redis.call('HINCRBY', sum, 'download', down) end
  if exists or up ~= '0' or down ~= '0' then
    redis.call('ZADD', due, staged_now() + tonumber(ttl), key)
  end
  redis.call('EXPIRE', sum, STAGED_TTL)
  redis.call('EXPIRE', due, STAGED_TTL)
end
-- A pair moved up and down into its bucket, everything it held. (One that
-- expired unmoved stays in the due set until a read or a raise finds it.)
local function lower_staged(key, up, down)
  local sum, due = staged_keys(key)
  if not sum or redis.call('EXISTS', sum) == 0 then return end
  if up ~= '0' then redis.call('HINCRBY', sum, 'upload', '-' .. up) end
  if down ~= '0' then redis.call('HINCRBY', sum, 'download', '-' .. down) end
  redis.call('ZREM', due, key)
end
-- The subscription's staged sum as {upload, download} texts, built from
-- its index where it is missing or may count an expired pair. A pair's
-- time comes from the server's clock a little after its expiry was set, so
-- pairs within a few seconds of it are looked at.
local function staged_sum(sum, due, index)
  if redis.call('EXISTS', sum) == 1 then
    local fresh = true
    for _, key in ipairs(redis.call('ZRANGEBYSCORE', due, '-inf', staged_now() + 2)) do
      if redis.call('EXISTS', key) == 0 then
        fresh = false
        break
      end
    end
    if fresh then
      local v = redis.call('HMGET', sum, 'upload', 'download')
      return {v[1] or '0', v[2] or '0'}
    end
  end
  redis.call('DEL', sum, due)
  local now = staged_now()
  local total = staged_total(index, function(key)
    local ttl = redis.call('PTTL', key)
    redis.call('ZADD', due, ttl >= 0 and now + ttl / 1000 or '+inf', key)
  end)
  redis.call('HSET', sum, 'upload', total[1], 'download', total[2])
  redis.call('EXPIRE', sum, STAGED_TTL)
  redis.call('EXPIRE', due, STAGED_TTL)
  return total
end
)lua";
  return lua;
}

application::traffic::TrafficSummary StagedTotalOf(const Reply& upload, const Reply& download) {
  application::traffic::TrafficSummary staged;
  staged.Upload = ParseUint64(upload.AsString()).value_or(0);
  staged.Download = ParseUint64(download.AsString()).value_or(0);
  staged.Total = staged.Upload + staged.Download;
  return staged;
}

application::traffic::TrafficSummary ReadStagedTraffic(RedisClient& client, const shared::Context& ctx,
                                                       std::uint64_t subscription_id) {
  const Reply r = StagedTotalScript().Run(client, ctx, {StagingIndexKey(subscription_id)}, {});
  const auto& parts = r.AsArray();
  if (parts.size() < 2) return {};
  return StagedTotalOf(parts[0], parts[1]);
}

StagingKeyParts ParseStagingKey(std::string_view key) {
  const auto invalid = [&] { return Error("invalid key format: " + std::string(key)); };
  if (key.substr(0, kStagingKeyPrefix.size()) != kStagingKeyPrefix) throw invalid();
  const std::string_view rest = key.substr(kStagingKeyPrefix.size());
  const auto colon = rest.find(':');
  if (colon == std::string_view::npos) throw invalid();
  const auto node = ParseUint64(rest.substr(0, colon));
  const auto sub = ParseUint64(rest.substr(colon + 1));
  if (!node || !sub) throw invalid();
  return StagingKeyParts{*node, *sub};
}

RedisSubscriptionTrafficCache::RedisSubscriptionTrafficCache(std::shared_ptr<RedisClient> client,
                                                             shared::logger::LoggerPtr logger, std::size_t batch,
                                                             std::chrono::seconds ttl)
    : client_(std::move(client)),
      logger_(std::move(logger)),
      batch_(std::max<std::size_t>(batch, 1)),
      ttl_text_(std::to_string(ttl.count())) {}

void RedisSubscriptionTrafficCache::IncrementSubscriptionTraffic(const shared::Context& ctx, std::uint64_t node_id,
                                                                 std::uint64_t subscription_id, std::int64_t upload,
                                                                 std::int64_t download, const StagingWriteID& id) {
  if (upload == 0 && download == 0) return;
  const std::string key = StagingKey(node_id, subscription_id);
  shared::errors::WrapErrors(
      "failed to increment subscription traffic",
      [&] {
        if (id.Writer.empty()) {
          IncrementScript().Run(*client_, ctx, {key, std::string(kStagingActiveSet), StagingIndexKey(subscription_id)},
                                {CountArg(upload), CountArg(download), ttl_text_});
        } else {
          const auto call = IncrementOnceCall(node_id, subscription_id, upload, download, id, ttl_text_);
          IncrementOnceScript().Run(*client_, ctx, call.keys, call.args);
        }
      },
      shared::logger::OnFailure(logger_, "failed to increment subscription traffic in redis", "node_id", node_id,
                                "subscription_id", subscription_id, "upload", upload, "download", download));
  logger_->Debug("subscription traffic incremented in redis", "node_id", node_id, "subscription_id", subscription_id,
                 "upload", upload, "download", download);
}

std::vector<std::exception_ptr> RedisSubscriptionTrafficCache::IncrementSubscriptionTrafficBatch(
    const shared::Context& ctx, const std::vector<application::traffic::StagingWrite>& writes) {
  std::vector<std::exception_ptr> failures(writes.size());
  std::vector<RedisScript::Call> calls;
  std::vector<std::size_t> sent;  // the write behind each call
  for (std::size_t i = 0; i < writes.size(); ++i) {
    const auto& w = writes[i];
    if (w.Upload == 0 && w.Download == 0) continue;
    if (w.ID.Writer.empty()) {
      failures[i] = shared::errors::Capture(
          [&] { IncrementSubscriptionTraffic(ctx, w.NodeID, w.SubscriptionID, w.Upload, w.Download, w.ID); });
      continue;
    }
    calls.push_back(IncrementOnceCall(w.NodeID, w.SubscriptionID, w.Upload, w.Download, w.ID, ttl_text_));
    sent.push_back(i);
  }
  if (calls.empty()) return failures;
  std::vector<Reply> replies;
  if (auto failure = shared::errors::Capture([&] { replies = IncrementOnceScript().RunMany(*client_, ctx, calls); })) {
    logger_->Error("failed to increment subscription traffic in redis", "writes", calls.size(), "error", failure);
    for (std::size_t i : sent) failures[i] = failure;
    return failures;
  }
  for (std::size_t c = 0; c < sent.size(); ++c) {
    if (replies[c].IsError()) failures[sent[c]] = std::make_exception_ptr(RedisError(replies[c].str));
  }
  return failures;
}

application::traffic::StagingOutcome RedisSubscriptionTrafficCache::IncrementSubscriptionTrafficGroup(
    const shared::Context& ctx, const std::vector<application::traffic::StagingWrite>& writes,
    const StagingWriteID& id) {
  std::vector<std::string> keys{std::string(kStagingActiveSet), std::string(kStagingWriterPrefix) + id.Writer};
  std::vector<std::string> args{ttl_text_, kStagingWriterTTLText, std::to_string(id.Sequence),
                                DeadlineArg(id.Deadline)};
  keys.reserve(2 + 2 * writes.size());
  args.reserve(4 + 2 * writes.size());
  for (const auto& w : writes) {
    if (w.Upload <= 0 && w.Download <= 0) continue;
    keys.push_back(StagingKey(w.NodeID, w.SubscriptionID));
    keys.push_back(StagingIndexKey(w.SubscriptionID));
    args.push_back(CountArg(w.Upload));
    args.push_back(CountArg(w.Download));
  }
  if (keys.size() == 2) return application::traffic::StagingOutcome::Applied;
  return shared::errors::WrapErrors("failed to increment subscription traffic", [&] {
    return StagingOutcomeOf(IncrementGroupScript().Run(*client_, ctx, keys, args));
  });
}

application::traffic::TrafficSummary RedisSubscriptionTrafficCache::StagedTraffic(const shared::Context& ctx,
                                                                                  std::uint64_t subscription_id) {
  return ReadStagedTraffic(*client_, ctx, subscription_id);
}

void RedisSubscriptionTrafficCache::FlushToDatabase(const shared::Context& ctx) {
  logger_->Info("starting subscription traffic flush to hourly cache");
  std::vector<std::string> members;
  shared::errors::WrapErrors(
      "failed to get active subscriptions",
      [&] {
        for (const auto& m : client_->Do(ctx, {"SMEMBERS", std::string(kStagingActiveSet)}).AsArray()) {
          members.push_back(m.AsString());
        }
      },
      shared::logger::OnFailure(logger_, "failed to get active subscriptions set"));
  if (members.empty()) {
    logger_->Info("subscription traffic flush completed, no active entries");
    return;
  }

  std::vector<Pair> pairs;
  pairs.reserve(members.size());
  for (auto& m : members) {
    StagingKeyParts ids;
    if (auto failure = shared::errors::Capture([&] { ids = ParseStagingKey(m); })) {
      logger_->Warn("failed to parse subscription traffic key", "key", m, "error", failure);
      (void)shared::errors::Capture([&] { client_->Do(ctx, {"SREM", std::string(kStagingActiveSet), m}); });
      continue;
    }
    pairs.push_back(Pair{std::move(m), ids});
  }

  std::size_t flushed = 0, skipped = 0, errors = 0;
  const std::string active(kStagingActiveSet);
  for (std::size_t begin = 0; begin < pairs.size(); begin += batch_) {
    const std::size_t end = std::min(pairs.size(), begin + batch_);
    // Traffic is counted in the hour in which it is moved.
    const std::string hour = HourID(shared::biztime::NowUTC());
    const std::string hour_set = HourlyActiveSetKey(hour);
    const std::string day = hour.substr(0, 8);
    const std::string node_type(application::traffic::kResourceTypeNode);
    std::vector<RedisScript::Call> calls;
    calls.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
      const Pair& p = pairs[i];
      std::string bucket = HourlyBucketKey(hour, p.ids.SubscriptionID, node_type, p.ids.NodeID);
      calls.push_back(
          RedisScript::Call{{p.key, active, bucket, hour_set, StagingIndexKey(p.ids.SubscriptionID)},
                            {p.key, bucket, ttl_text_, kHourlyTTLText, day, std::to_string(p.ids.SubscriptionID),
                             node_type, std::to_string(p.ids.NodeID), hour.substr(8, 2)}});
    }
    std::vector<Reply> replies;
    if (auto failure = shared::errors::Capture([&] { replies = FlushPairScript().RunMany(*client_, ctx, calls); })) {
      for (std::size_t i = begin; i < end; ++i) {
        logger_->Error("failed to flush subscription traffic to hourly cache", "node_id", pairs[i].ids.NodeID,
                       "subscription_id", pairs[i].ids.SubscriptionID, "error", failure);
      }
      errors += end - begin;
      continue;
    }
    for (std::size_t i = begin; i < end; ++i) {
      const Pair& p = pairs[i];
      const Reply& r = replies[i - begin];
      if (r.IsError()) {
        logger_->Error("failed to flush subscription traffic to hourly cache", "node_id", p.ids.NodeID,
                       "subscription_id", p.ids.SubscriptionID, "error", r.str);
        ++errors;
        continue;
      }
      const auto& parts = r.AsArray();
      const long long code = parts.empty() ? 0 : parts[0].AsInteger();
      if (code == 1 && parts.size() >= 3) {
        ++flushed;
        logger_->Debug("flushed subscription traffic to hourly cache", "node_id", p.ids.NodeID, "subscription_id",
                       p.ids.SubscriptionID, "upload_delta", ParseInt64(parts[1].AsString()).value_or(0),
                       "download_delta", ParseInt64(parts[2].AsString()).value_or(0), "removed_from_active", true);
      } else if (code == 2) {
        ++skipped;
      }
    }
  }
  logger_->Info("subscription traffic flush completed", "flushed_count", flushed, "skipped_count", skipped,
                "error_count", errors);
}

std::optional<RedisSubscriptionTrafficCache::Staged> RedisSubscriptionTrafficCache::GetSubscriptionTraffic(
    const shared::Context& ctx, std::uint64_t node_id, std::uint64_t subscription_id) {
  Hash h;
  if (auto failure = shared::errors::Capture([&] {
        h = ToHash(client_->Do(ctx, {"HGETALL", StagingKey(node_id, subscription_id)}));
      })) {
    logger_->Warn("failed to get subscription traffic from redis", "node_id", node_id, "subscription_id",
                  subscription_id, "error", failure);
    return std::nullopt;
  }
  if (h.empty()) return std::nullopt;
  return Staged{CounterField(h, "upload"), CounterField(h, "download")};
}

}  // namespace tavok::infrastructure::cache
