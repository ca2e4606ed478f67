#include "internal/infrastructure/cache/redis_subscription_traffic_cache.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "internal/application/common/services/agent_record_limit.hpp"
#include "internal/application/traffic/hourly_traffic_cache.hpp"
#include "internal/application/traffic/traffic_sums.hpp"
#include "internal/infrastructure/cache/acknowledged_write.hpp"
#include "internal/infrastructure/cache/hour_set_restore.hpp"
#include "internal/infrastructure/cache/redis_client.hpp"
#include "internal/infrastructure/cache/redis_hash.hpp"
#include "internal/infrastructure/cache/redis_script.hpp"
#include "internal/infrastructure/cache/traffic_scripts.hpp"
#include "internal/shared/biztime/biztime.hpp"

namespace tavok::infrastructure::cache {

namespace {

using application::traffic::StagingWriteID;

constexpr const char* kMoveRefused = "node traffic not moved, the subscription's counters would leave their range";
constexpr const char* kListReplaced = "staged traffic list held another kind of value and was replaced";

using shared::errors::Error;

const std::string kStagingTTLText = std::to_string(kStagingTTL.count());
const std::string kStagingWriterTTLText = std::to_string(kStagingWriterTTL.count());
const std::string kHourlyTTLText = std::to_string(kHourlyTrafficTTL.count());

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

RedisSubscriptionTrafficCache::RedisSubscriptionTrafficCache(
    std::shared_ptr<RedisClient> client, shared::logger::LoggerPtr logger, std::size_t batch, std::chrono::seconds ttl,
    std::shared_ptr<application::common::AgentRecordLimit> records)
    : client_(std::move(client)),
      logger_(std::move(logger)),
      batch_(std::max<std::size_t>(batch, 1)),
      ttl_text_(std::to_string(ttl.count())),
      records_(std::move(records)),
      hour_sets_(std::make_shared<HourSetRestore>(client_, logger_, records_)) {}

void RedisSubscriptionTrafficCache::Refused(std::uint64_t node_id, std::uint64_t subscription_id, std::int64_t upload,
                                            std::int64_t download) const {
  application::common::WarnLimited(records_.get(), logger_, kTrafficRefused, "node_id", node_id, "subscription_id",
                                   subscription_id, "upload", upload, "download", download);
}

bool RedisSubscriptionTrafficCache::Replaced(const Reply& answer, const std::string& writer) {
  const auto keys = ReplacedKeysOf(answer);
  if (keys.empty()) return false;
  NoteReplacedKeys(records_.get(), logger_, keys);
  if (writer.empty() || !NamesKey(keys, std::string(kStagingWriterPrefix) + writer)) return false;
  std::lock_guard lock(guards_mu_);
  guards_replaced_.insert(writer);
  return true;
}

bool RedisSubscriptionTrafficCache::TakeGuardReplaced(const std::string& writer) {
  std::lock_guard lock(guards_mu_);
  return guards_replaced_.erase(writer) > 0;
}

void RedisSubscriptionTrafficCache::IncrementSubscriptionTraffic(const shared::Context& ctx, std::uint64_t node_id,
                                                                 std::uint64_t subscription_id, std::int64_t upload,
                                                                 std::int64_t download, const StagingWriteID& id) {
  if (upload == 0 && download == 0) return;
  const std::string key = StagingKey(node_id, subscription_id);
  const Reply reply = shared::errors::WrapErrors("failed to increment subscription traffic", [&] {
    if (id.Writer.empty()) {
      return StageScript().Run(*client_, ctx, {key, std::string(kStagingActiveSet), StagingIndexKey(subscription_id)},
                               {CountArg(upload), CountArg(download), ttl_text_});
    }
    const auto call = IncrementOnceCall(node_id, subscription_id, upload, download, id, ttl_text_);
    return StageOnceScript().Run(*client_, ctx, call.keys, call.args);
  });
  Replaced(reply, id.Writer);
  if (StagingOutcomeOf(reply) == application::traffic::StagingOutcome::Refused) {
    return Refused(node_id, subscription_id, upload, download);
  }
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
  // A failure is the caller's to record (the buffer, once a minute).
  const auto sent_failures = StageOnceScript().RunEach(*client_, ctx, calls, [&](std::size_t c, const Reply& r) {
    const auto& w = writes[sent[c]];
    Replaced(r, w.ID.Writer);
    if (StagingOutcomeOf(r) == application::traffic::StagingOutcome::Refused) {
      // Answered: sending it again would be refused again.
      Refused(w.NodeID, w.SubscriptionID, w.Upload, w.Download);
    }
  });
  for (std::size_t c = 0; c < sent.size(); ++c) failures[sent[c]] = sent_failures[c];
  return failures;
}

void RedisSubscriptionTrafficCache::KeepWriterGuard(const shared::Context& ctx, const std::string& writer) {
  client_->Do(ctx, {"EXPIRE", std::string(kStagingWriterPrefix) + writer, kStagingWriterTTLText});
}

application::traffic::GroupStaging RedisSubscriptionTrafficCache::StageGroup(
    const shared::Context& ctx, const std::vector<application::traffic::StagingWrite>& writes,
    const StagingWriteID& id) {
  std::vector<std::string> keys{std::string(kStagingActiveSet), std::string(kStagingWriterPrefix) + id.Writer};
  std::vector<std::string> args{ttl_text_, kStagingWriterTTLText, std::to_string(id.Sequence),
                                DeadlineArg(id.Deadline)};
  std::vector<std::size_t> sent;  // the write behind each pair sent
  keys.reserve(2 + 2 * writes.size());
  args.reserve(4 + 2 * writes.size());
  for (std::size_t i = 0; i < writes.size(); ++i) {
    const auto& w = writes[i];
    if (w.Upload <= 0 && w.Download <= 0) continue;
    keys.push_back(StagingKey(w.NodeID, w.SubscriptionID));
    keys.push_back(StagingIndexKey(w.SubscriptionID));
    args.push_back(CountArg(w.Upload));
    args.push_back(CountArg(w.Download));
    sent.push_back(i);
  }
  application::traffic::GroupStaging out;
  if (sent.empty()) return out;
  const Reply reply = shared::errors::WrapErrors("failed to increment subscription traffic",
                                                 [&] { return StageGroupScript().Run(*client_, ctx, keys, args); });
  const auto& answer = reply.AsArray();
  if (answer.empty()) throw Error("failed to increment subscription traffic: empty answer");
  out.Outcome = StagingOutcomeOf(answer[0]);
  out.GuardReplaced = Replaced(reply, id.Writer);
  // The pairs refused alone, for their counters' range, are answered with
  // the group.
  if (out.Outcome == application::traffic::StagingOutcome::Applied && answer.size() > 2) {
    for (const auto& position : answer[1].AsArray()) {
      const auto at = static_cast<std::size_t>(position.AsInteger());
      if (at < 1 || at > sent.size()) continue;
      const auto& w = writes[sent[at - 1]];
      Refused(w.NodeID, w.SubscriptionID, w.Upload, w.Download);
      out.Refused.push_back(sent[at - 1]);
    }
  }
  std::sort(out.Refused.begin(), out.Refused.end());
  return out;
}

application::traffic::TrafficSummary RedisSubscriptionTrafficCache::StagedTraffic(const shared::Context& ctx,
                                                                                  std::uint64_t subscription_id) {
  return ReadStagedTraffic(*client_, ctx, subscription_id);
}

void RedisSubscriptionTrafficCache::FlushToDatabase(const shared::Context& ctx) {
  logger_->Info("starting subscription traffic flush to hourly cache");
  std::vector<std::string> members;
  const std::string active(kStagingActiveSet);
  try {
    for (const auto& m : client_->Do(ctx, {"SMEMBERS", active}).AsArray()) members.push_back(m.AsString());
  } catch (const RedisError& e) {
    if (e.Prefix() != "WRONGTYPE") {
      logger_->Error("failed to get active subscriptions set", "error", e.what());
      shared::errors::Wrap("failed to get active subscriptions");
    }
    // The list of staged pairs is lost, as if it had been evicted: it is
    // written anew, and each pair joins it again with its next write.
    (void)shared::errors::Capture([&] { client_->Do(ctx, {"DEL", active}); });
    if (!records_ || records_->Admit(shared::logger::Level::Warn, kListReplaced, {})) {
      logger_->Warn(kListReplaced, "key", active);
    }
    return;
  } catch (...) {
    logger_->Error("failed to get active subscriptions set", "error", std::current_exception());
    shared::errors::Wrap("failed to get active subscriptions");
  }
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

  // A Redis that is full (or away) fails the move of every staged pair, on
  // every process at each flush: one record a minute, the pairs summed.
  const auto not_moved = [&](const Pair& p, const auto& error) {
    constexpr const char* kNotMoved = "failed to flush subscription traffic to hourly cache";
    if (records_ && !records_->Admit(shared::logger::Level::Error, kNotMoved, {}, [&](shared::logger::Tally& t) {
          t.Sum("pairs", 1);
          t.Last("node_id", p.ids.NodeID);
          t.Last("subscription_id", p.ids.SubscriptionID);
          t.Last("error", shared::logger::ToValue(error));
        })) {
      return;
    }
    logger_->Error(kNotMoved, "node_id", p.ids.NodeID, "subscription_id", p.ids.SubscriptionID, "error", error);
  };
  std::size_t flushed = 0, skipped = 0, errors = 0, refused = 0;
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
      for (std::size_t i = begin; i < end; ++i) not_moved(pairs[i], failure);
      errors += end - begin;
      continue;
    }
    // The first move of a day, or one after an hour set of it was lost,
    // waits for the day's hour sets to be restored, then goes again.
    std::vector<std::size_t> unmarked;
    std::vector<std::string> days;
    for (std::size_t k = 0; k < replies.size(); ++k) {
      if (!replies[k].IsError()) continue;
      if (const auto named = HourSetRestore::UnmarkedDays(replies[k].str)) {
        unmarked.push_back(k);
        for (const auto& d : *named) {
          if (std::find(days.begin(), days.end(), d) == days.end()) days.push_back(d);
        }
      }
    }
    if (!unmarked.empty()) {
      std::vector<RedisScript::Call> again;
      for (std::size_t k : unmarked) again.push_back(calls[k]);
      std::vector<Reply> rerun;
      if (auto failure = shared::errors::Capture([&] {
            hour_sets_->Restore(ctx, days);
            rerun = FlushPairScript().RunMany(*client_, ctx, again);
          })) {
        for (std::size_t k : unmarked) {
          replies[k].str = "failed to restore the hour sets: " + shared::errors::Message(failure);
        }
      } else {
        for (std::size_t j = 0; j < unmarked.size() && j < rerun.size(); ++j)
          replies[unmarked[j]] = std::move(rerun[j]);
      }
    }
    for (std::size_t i = begin; i < end; ++i) {
      const Pair& p = pairs[i];
      const Reply& r = replies[i - begin];
      if (r.IsError()) {
        not_moved(p, r.str);
        ++errors;
        continue;
      }
      const auto& parts = r.AsArray();
      const long long code = parts.empty() ? 0 : parts[0].AsInteger();
      Replaced(r, {});
      if (code == 1 && parts.size() >= 3) {
        ++flushed;
        logger_->Debug("flushed subscription traffic to hourly cache", "node_id", p.ids.NodeID, "subscription_id",
                       p.ids.SubscriptionID, "upload_delta", ParseInt64(parts[1].AsString()).value_or(0),
                       "download_delta", ParseInt64(parts[2].AsString()).value_or(0), "removed_from_active", true);
        if (parts.size() >= 5) NoteClampedSums(records_.get(), logger_, day, parts[3].AsInteger());
      } else if (code == 2) {
        ++skipped;
      } else if (code == 3 && parts.size() >= 3) {
        // Taken out of the staging: no flush tries these bytes again.
        ++refused;
        logger_->Error(kMoveRefused, "node_id", p.ids.NodeID, "subscription_id", p.ids.SubscriptionID, "upload",
                       ParseInt64(parts[1].AsString()).value_or(0), "download",
                       ParseInt64(parts[2].AsString()).value_or(0));
      }
    }
  }
  logger_->Info("subscription traffic flush completed", "flushed_count", flushed, "skipped_count", skipped,
                "error_count", errors, "refused_count", refused);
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
