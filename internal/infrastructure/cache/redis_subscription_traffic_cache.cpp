/*
 * Gathers upload and download counts per node and subscription in Redis staging hashes and later
 * moves them into hourly buckets, also in Redis. Writes arrive singly, as a batch of separate
 * script calls or as one group in a single call, and go through the shared ledger, which answers
 * with a verdict. FlushToDatabase lists the staged pairs and passes them in slices to MoveBatch,
 * which turns the verdicts into one tally. A refusal is logged and not thrown, so callers of the
 * single write see a normal return.
 */
#include "internal/infrastructure/cache/redis_subscription_traffic_cache.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "internal/application/common/services/agent_record_limit.hpp"
#include "internal/application/traffic/hourly_traffic_cache.hpp"
#include "internal/application/traffic/traffic_sums.hpp"
#include "internal/infrastructure/cache/acknowledged_write.hpp"
#include "internal/infrastructure/cache/redis_client.hpp"
#include "internal/infrastructure/cache/redis_hash.hpp"
#include "internal/infrastructure/cache/redis_script.hpp"
#include "internal/infrastructure/cache/traffic_ledger.hpp"
#include "internal/infrastructure/cache/traffic_scripts.hpp"
#include "internal/shared/biztime/biztime.hpp"

namespace tavok::infrastructure::cache {

namespace {

using application::traffic::StagingWriteID;

constexpr const char* kMoveRefused = "node traffic not moved, the subscription's counters would leave their range";

using shared::errors::Error;

const std::string kStagingTTLText = std::to_string(kStagingTTL.count());
const std::string kStagingWriterTTLText = std::to_string(kStagingWriterTTL.count());
const std::string kHourlyTTLText = std::to_string(kHourlyTrafficTTL.count());

// Builds the call for a write that carries a writer and a sequence number. The script reads keys
// and arguments by position, so their order here must match StageOnceScript.
RedisScript::Call IncrementOnceCall(std::uint64_t node_id, std::uint64_t subscription_id, std::int64_t upload,
                                    std::int64_t download, const StagingWriteID& id, const std::string& ttl) {
  std::string key = StagingKey(node_id, subscription_id);
  std::string writer = std::string(kStagingWriterPrefix) + id.Writer;
  // The staging key is copied into the arguments here, before the return statement moves it into
  // the keys; the other way round the argument would be built from a moved-from string.
  std::vector<std::string> args{CountArg(upload),     CountArg(download), ttl, key, std::to_string(id.Sequence),
                                kStagingWriterTTLText};
  return RedisScript::Call{
      {std::move(key), std::string(kStagingActiveSet), std::move(writer), StagingIndexKey(subscription_id)},
      std::move(args)};
}

}  // namespace

// A batch of 0 is raised to 1, because FlushToDatabase advances by batch_ and a step of zero would
// never end.
RedisSubscriptionTrafficCache::RedisSubscriptionTrafficCache(
    std::shared_ptr<RedisClient> client, shared::logger::LoggerPtr logger, std::shared_ptr<TrafficLedger> ledger,
    std::shared_ptr<application::common::AgentRecordLimit> records, std::size_t batch, std::chrono::seconds ttl)
    : client_(std::move(client)),
      logger_(std::move(logger)),
      batch_(std::max<std::size_t>(batch, 1)),
      ttl_text_(std::to_string(ttl.count())),
      records_(std::move(records)),
      ledger_(std::move(ledger)) {
  // The checks look at the members, since the parameters were moved from above and are null by
  // now.
  if (!ledger_) throw std::invalid_argument("RedisSubscriptionTrafficCache: no traffic ledger");
  if (!records_) throw std::invalid_argument("RedisSubscriptionTrafficCache: no record limit");
}

void RedisSubscriptionTrafficCache::Refused(std::uint64_t node_id, std::uint64_t subscription_id, std::int64_t upload,
                                            std::int64_t download) const {
  records_->Warn(kTrafficRefused, "node_id", node_id, "subscription_id", subscription_id, "upload", upload, "download",
                 download);
}

// A write without a writer has no guard key, so the answer is not searched for one.
bool RedisSubscriptionTrafficCache::GuardReplaced(const TrafficAnswer& answer, const std::string& writer) {
  return !writer.empty() && answer.Replaced(std::string(kStagingWriterPrefix) + writer);
}

// The writer decides the script: without one the plain staging script gets three keys, with one
// the guard key and sequence go along. A ledger failure is thrown with the prefix, while a Refused
// verdict ends in a log record and a normal return.
void RedisSubscriptionTrafficCache::IncrementSubscriptionTraffic(const shared::Context& ctx, std::uint64_t node_id,
                                                                 std::uint64_t subscription_id, std::int64_t upload,
                                                                 std::int64_t download, const StagingWriteID& id) {
  if (upload == 0 && download == 0) return;
  const std::string key = StagingKey(node_id, subscription_id);
  const TrafficAnswer answer = shared::errors::WrapErrors("failed to increment subscription traffic", [&] {
    if (id.Writer.empty()) {
      return ledger_->Write(ctx, StageScript(), {key, std::string(kStagingActiveSet), StagingIndexKey(subscription_id)},
                            {CountArg(upload), CountArg(download), ttl_text_});
    }
    const auto call = IncrementOnceCall(node_id, subscription_id, upload, download, id, ttl_text_);
    return ledger_->Write(ctx, StageOnceScript(), call.keys, call.args);
  });
  if (answer.verdict == Verdict::Refused) return Refused(node_id, subscription_id, upload, download);
  logger_->Debug("subscription traffic incremented in redis", "node_id", node_id, "subscription_id", subscription_id,
                 "upload", upload, "download", download);
}

std::vector<application::traffic::WriteOutcome> RedisSubscriptionTrafficCache::IncrementSubscriptionTrafficBatch(
    const shared::Context& ctx, const std::vector<application::traffic::StagingWrite>& writes) {
  // out[i] answers writes[i]. A write with both counts zero is not sent and keeps its default
  // outcome.
  std::vector<application::traffic::WriteOutcome> out(writes.size());
  std::vector<RedisScript::Call> calls;
  std::vector<std::size_t> sent;  // the write behind each call
  for (std::size_t i = 0; i < writes.size(); ++i) {
    const auto& w = writes[i];
    if (w.Upload == 0 && w.Download == 0) continue;
    // These writes go out one by one during the loop, ahead of the collected calls, even if they
    // come later in the list. Capture stores an exception as that write's failure, so the rest
    // still go.
    if (w.ID.Writer.empty()) {
      // No guard to replace.
      out[i].Failure = shared::errors::Capture(
          [&] { IncrementSubscriptionTraffic(ctx, w.NodeID, w.SubscriptionID, w.Upload, w.Download, w.ID); });
      continue;
    }
    calls.push_back(IncrementOnceCall(w.NodeID, w.SubscriptionID, w.Upload, w.Download, w.ID, ttl_text_));
    // Grows in step with calls. If write 0 is empty, write 1 has no writer and writes 2 and 3 have
    // one, sent is {2, 3} and outcomes[0] belongs to writes[2].
    sent.push_back(i);
  }
  // A failure is the caller's to record (the buffer, once a minute).
  const auto outcomes = ledger_->WriteMany(ctx, StageOnceScript(), calls);
  for (std::size_t c = 0; c < outcomes.size() && c < sent.size(); ++c) {
    auto& o = out[sent[c]];
    o.Failure = outcomes[c].failure;
    // A failed call has no answer to read, so neither the guard nor the verdict is looked at.
    if (o.Failure) continue;
    const auto& w = writes[sent[c]];
    o.GuardReplaced = GuardReplaced(outcomes[c].answer, w.ID.Writer);
    // Answered: sending it again would be refused again.
    if (outcomes[c].answer.verdict == Verdict::Refused) Refused(w.NodeID, w.SubscriptionID, w.Upload, w.Download);
  }
  return out;
}

// EXPIRE restarts the lifetime of a guard that exists and creates nothing if it is gone. Errors
// from Redis reach the caller without a prefix.
void RedisSubscriptionTrafficCache::KeepWriterGuard(const shared::Context& ctx, const std::string& writer) {
  client_->Do(ctx, {"EXPIRE", std::string(kStagingWriterPrefix) + writer, kStagingWriterTTLText});
}

// Stages the whole group in one script call under one writer, sequence and deadline. Two keys and
// four arguments come first, then two of each per pair: in the script's own counting the first
// pair is KEYS 3 and 4 with ARGV 5 and 6, the second KEYS 5 and 6 with ARGV 7 and 8.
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
    // A pair is left out when neither count is positive. With upload -5 and download 7 it is sent,
    // as "0" and "7".
    if (w.Upload <= 0 && w.Download <= 0) continue;
    keys.push_back(StagingKey(w.NodeID, w.SubscriptionID));
    keys.push_back(StagingIndexKey(w.SubscriptionID));
    args.push_back(CountArg(w.Upload));
    args.push_back(CountArg(w.Download));
    sent.push_back(i);
  }
  application::traffic::GroupStaging out;
  // With no pair to send, the default result is returned and Redis is not called, so the sequence
  // is not sent either.
  if (sent.empty()) return out;
  const TrafficAnswer answer = shared::errors::WrapErrors(
      "failed to increment subscription traffic", [&] { return ledger_->Write(ctx, StageGroupScript(), keys, args); });
  out.Outcome = StagingOutcomeOf(answer.verdict);
  out.GuardReplaced = GuardReplaced(answer, id.Writer);
  // The pairs refused alone, for their counters' range, are answered with
  // the group.
  if (out.Outcome == application::traffic::StagingOutcome::Applied) {
    // Positions count the pairs sent, not the writes passed in, so sent maps them back. If
    // writes[0] was left out, position 0 means writes[1], and index 1 is what the caller gets.
    for (const std::size_t at : answer.positions) {
      // A position past the pairs sent is ignored, as it would read beyond the end of sent.
      if (at >= sent.size()) continue;
      const auto& w = writes[sent[at]];
      Refused(w.NodeID, w.SubscriptionID, w.Upload, w.Download);
      out.Refused.push_back(sent[at]);
    }
  }
  // The caller gets the indexes in ascending order, whatever order the script answered in.
  std::sort(out.Refused.begin(), out.Refused.end());
  return out;
}

application::traffic::TrafficSummary RedisSubscriptionTrafficCache::StagedTraffic(const shared::Context& ctx,
                                                                                  std::uint64_t subscription_id) {
  return ReadStagedTraffic(*client_, ctx, subscription_id);
}

// A failure to list the pairs ends the flush before anything is moved. A failed move of one pair
// is counted in the tally, and the loop goes on to the next.
void RedisSubscriptionTrafficCache::FlushToDatabase(const shared::Context& ctx) {
  logger_->Info("starting subscription traffic flush to hourly cache");
  const std::vector<Pair> pairs = ActivePairs(ctx);
  if (pairs.empty()) {
    logger_->Info("subscription traffic flush completed, no active entries");
    return;
  }
  FlushTally tally;
  // With 250 pairs and a batch of 100 the slices are 0 to 99, 100 to 199 and 200 to 249; the min
  // keeps the last one inside the list.
  for (std::size_t begin = 0; begin < pairs.size(); begin += batch_) {
    MoveBatch(ctx, pairs, begin, std::min(pairs.size(), begin + batch_), tally);
  }
  logger_->Info("subscription traffic flush completed", "flushed_count", tally.flushed, "skipped_count", tally.skipped,
                "error_count", tally.errors, "refused_count", tally.refused);
}

std::vector<RedisSubscriptionTrafficCache::Pair> RedisSubscriptionTrafficCache::ActivePairs(
    const shared::Context& ctx) {
  // A list without its mark (lost, or of another kind) is restored first.
  std::vector<std::string> members;
  try {
    members = ledger_->StagedMembers(ctx, TrafficLedger::ActiveSet::Pairs);
  } catch (...) {
    logger_->Error("failed to get active subscriptions set", "error", std::current_exception());
    shared::errors::Wrap("failed to get active subscriptions");
  }
  std::vector<Pair> pairs;
  pairs.reserve(members.size());
  for (auto& m : members) {
    StagingKeyParts ids;
    // A member that is not a staging key is taken out of the set, so that later flushes don't meet
    // it again. Should the removal fail, that error is dropped and the flush carries on.
    if (auto failure = shared::errors::Capture([&] { ids = ParseStagingKey(m); })) {
      logger_->Warn("failed to parse subscription traffic key", "key", m, "error", failure);
      (void)shared::errors::Capture([&] { client_->Do(ctx, {"SREM", std::string(kStagingActiveSet), m}); });
      continue;
    }
    // The string is moved only here, since the branch above still needs it for the log and the
    // removal.
    pairs.push_back(Pair{std::move(m), ids});
  }
  return pairs;
}

void RedisSubscriptionTrafficCache::MoveBatch(const shared::Context& ctx, const std::vector<Pair>& pairs,
                                              std::size_t begin, std::size_t end, FlushTally& tally) {
  // Traffic is counted in the hour in which it is moved.
  const std::string hour = HourID(shared::biztime::NowUTC());
  const std::string hour_set = HourlyActiveSetKey(hour);
  // The first eight characters are the day and the two after them the hour: "2025031407" gives
  // "20250314" here and "07" as the last argument below.
  const std::string day = hour.substr(0, 8);
  const std::string node_type(application::traffic::kResourceTypeNode);
  const std::string active(kStagingActiveSet);
  std::vector<RedisScript::Call> calls;
  calls.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    const Pair& p = pairs[i];
    std::string bucket = HourlyBucketKey(hour, p.ids.SubscriptionID, node_type, p.ids.NodeID);
    // Keys and arguments are positional and must match FlushPairScript. The staging key and the
    // bucket appear in both lists.
    calls.push_back(
        RedisScript::Call{{p.key, active, bucket, hour_set, StagingIndexKey(p.ids.SubscriptionID)},
                          {p.key, bucket, ttl_text_, kHourlyTTLText, day, std::to_string(p.ids.SubscriptionID),
                           node_type, std::to_string(p.ids.NodeID), hour.substr(8, 2)}});
  }
  // The first move of a day, or one after an hour set of it was lost,
  // waits for the day's hour sets to be restored, then goes again.
  const auto outcomes = ledger_->WriteMany(ctx, FlushPairScript(), calls);
  // Outcomes start from 0 in each slice while i runs over the whole list: with begin 200, pair 249
  // is answered by outcomes[49].
  for (std::size_t i = begin; i < end; ++i) {
    const Pair& p = pairs[i];
    const auto& [answer, failure] = outcomes[i - begin];
    if (failure) {
      NotMoved(p, failure);
      ++tally.errors;
      continue;
    }
    // For an applied or refused move the answer carries the byte counts that are logged here; an
    // unchanged pair is counted as skipped without a record.
    switch (answer.verdict) {
      case Verdict::Applied:
        ++tally.flushed;
        logger_->Debug("flushed subscription traffic to hourly cache", "node_id", p.ids.NodeID, "subscription_id",
                       p.ids.SubscriptionID, "upload_delta", answer.upload, "download_delta", answer.download,
                       "removed_from_active", true);
        NoteClampedSums(*records_, logger_, day, answer.clamped);
        break;
      case Verdict::Unchanged:
        ++tally.skipped;
        break;
      case Verdict::Refused:
        // Taken out of the staging: no flush tries these bytes again.
        ++tally.refused;
        logger_->Error(kMoveRefused, "node_id", p.ids.NodeID, "subscription_id", p.ids.SubscriptionID, "upload",
                       answer.upload, "download", answer.download);
        break;
      default:
        break;
    }
  }
}

void RedisSubscriptionTrafficCache::NotMoved(const Pair& p, const std::exception_ptr& error) {
  // A Redis that is full (or away) fails the move of every staged pair, on
  // every process at each flush: one record a minute, the pairs summed.
  constexpr const char* kNotMoved = "failed to flush subscription traffic to hourly cache";
  // The callback feeds the summary: "pairs" is added up, while ids and error are overwritten, so a
  // summary names the latest pair it was given. When Admit returns false, this failure gets no
  // record of its own.
  if (!records_->Admit(shared::logger::Level::Error, kNotMoved, {}, [&](shared::logger::Tally& t) {
        t.Sum("pairs", 1);
        t.Last("node_id", p.ids.NodeID);
        t.Last("subscription_id", p.ids.SubscriptionID);
        t.Last("error", shared::logger::ToValue(error));
      })) {
    return;
  }
  logger_->Error(kNotMoved, "node_id", p.ids.NodeID, "subscription_id", p.ids.SubscriptionID, "error", error);
}

// Reads one pair's staged counts without changing them. A failed read and a pair with nothing
// staged both come back as nullopt; what tells them apart is the warning in the log.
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
  // HGETALL answers a missing key with an empty hash, not with an error.
  if (h.empty()) return std::nullopt;
  return Staged{CounterField(h, "upload"), CounterField(h, "download")};
}

}  // namespace tavok::infrastructure::cache
