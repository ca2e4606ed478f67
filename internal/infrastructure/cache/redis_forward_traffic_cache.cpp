/*
 * Stages the byte counts of forward rules in Redis and later moves them to the database.
 * StageAcknowledged serves reports that must be answered by a deadline, IncrementRuleTrafficBatch
 * serves writes that bring their own writer and sequence, and both run the same staging script and
 * read its reply in Answered. The script's guard tells a resent write from a new one by writer,
 * sequence and field, so a resend has to keep all three. FlushToDatabase, under a lease, walks the
 * active set and has FlushRule move what each rule gained, first into the database and then into
 * the flushed totals in Redis.
 */
#include "internal/infrastructure/cache/redis_forward_traffic_cache.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "internal/application/common/services/agent_record_limit.hpp"
#include "internal/application/traffic/hourly_traffic_cache.hpp"
#include "internal/infrastructure/cache/acknowledged_write.hpp"
#include "internal/infrastructure/cache/redis_claims.hpp"
#include "internal/infrastructure/cache/redis_client.hpp"
#include "internal/infrastructure/cache/redis_hash.hpp"
#include "internal/infrastructure/cache/redis_script.hpp"
#include "internal/infrastructure/cache/traffic_ledger.hpp"
#include "internal/infrastructure/cache/traffic_scripts.hpp"
#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/db/db_error.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/random.hpp"
#include "internal/shared/utils/safe_int.hpp"

namespace tavok::infrastructure::cache {

namespace {

namespace errors = shared::errors;
using shared::utils::SaturatingAdd;

const std::string kRuleTrafficTTLText = std::to_string(kRuleTrafficTTL.count());
const std::string kRuleWriterTTLText = std::to_string(kRuleTrafficWriterTTL.count());
const std::string kBucketTTLText = std::to_string(kHourlyTrafficTTL.count());

using application::forward::RuleCount;
using application::forward::RuleTrafficWrite;

// One call of the rules' staging script: per write the rule's counters,
// guarded by its field of `fields`, and its share in the bucket of `hour`
// when there is one to charge; under `id`'s writer and sequence (none:
// unguarded) and its deadline (0: none).
RedisScript::Call RuleStageCall(const std::vector<RuleTrafficWrite>& writes, const std::vector<std::string>& fields,
                                const application::traffic::StagingWriteID& id, const std::string& hour) {
  const std::string resource(application::traffic::kResourceTypeForwardRule);
  // Three fixed keys and eight fixed arguments come first. Each write then adds eight arguments
  // but one key or two, as the bucket key is there only with a share; the subscription argument is
  // left empty in the same case. The order has to match what the staging script reads.
  RedisScript::Call call{
      {std::string(kRuleTrafficActiveSet), std::string(kRuleTrafficWriterPrefix) + id.Writer, HourlyActiveSetKey(hour)},
      {kRuleTrafficTTLText, kRuleWriterTTLText, id.Writer.empty() ? std::string() : std::to_string(id.Sequence),
       DeadlineArg(id.Deadline), kBucketTTLText, hour.substr(0, 8), hour.substr(8, 2), resource}};
  for (std::size_t i = 0; i < writes.size(); ++i) {
    const auto& w = writes[i];
    // A share needs both a subscription and some bytes; otherwise the rule's own counters are
    // raised and no bucket is touched.
    const bool share = w.SubscriptionID != 0 && (w.ShareUpload > 0 || w.ShareDownload > 0);
    call.keys.push_back(RuleTrafficKey(w.RuleID));
    if (share) call.keys.push_back(HourlyBucketKey(hour, w.SubscriptionID, resource, w.RuleID));
    for (std::string arg : {CountArg(w.Upload), CountArg(w.Download), std::to_string(w.RuleID), fields[i],
                            shared::utils::RandomHex(12), share ? std::to_string(w.SubscriptionID) : std::string(),
                            CountArg(w.ShareUpload), CountArg(w.ShareDownload)}) {
      call.args.push_back(std::move(arg));
    }
  }
  return call;
}

}  // namespace

RedisForwardTrafficCache::RedisForwardTrafficCache(std::shared_ptr<RedisClient> client,
                                                   std::shared_ptr<RedisClaims> claims,
                                                   std::shared_ptr<application::forward::ForwardTrafficMover> mover,
                                                   std::shared_ptr<application::traffic::StagingClock> clock,
                                                   shared::logger::LoggerPtr logger,
                                                   std::shared_ptr<application::common::AgentRecordLimit> records,
                                                   std::shared_ptr<TrafficLedger> ledger,
                                                   std::chrono::milliseconds lease)
    : client_(std::move(client)),
      claims_(std::move(claims)),
      mover_(std::move(mover)),
      clock_(std::move(clock)),
      log_(std::move(logger)),
      records_(std::move(records)),
      lease_(lease),
      ack_writer_("ack-" + shared::utils::RandomHex(8)),
      ledger_(std::move(ledger)) {
  if (!clock_) throw std::invalid_argument("RedisForwardTrafficCache: no staging clock");
  if (!records_) throw std::invalid_argument("RedisForwardTrafficCache: no record limit");
  if (!ledger_) throw std::invalid_argument("RedisForwardTrafficCache: no traffic ledger");
}

// Sums the items into one write per rule, waits for the locks of those rules, sends all writes
// under one sequence, and maps the refused ones back to the items. The result has one flag per
// item, false where the item's rule was refused. When the report as a whole is not staged it
// throws instead.
std::vector<bool> RedisForwardTrafficCache::StageAcknowledged(const shared::Context& ctx,
                                                              const std::vector<RuleCount>& items) {
  using namespace std::chrono;
  static const std::vector<milliseconds> kPauses = {milliseconds(50), milliseconds(250), milliseconds(700)};
  std::vector<bool> staged(items.size(), true);
  // One write per rule, its items summed: the staging guards a rule once
  // per sequence.
  constexpr std::size_t kNone = SIZE_MAX;  // an item of nothing
  std::vector<RuleTrafficWrite> writes;
  std::vector<std::size_t> write_of(items.size(), kNone);
  std::map<std::uint64_t, std::size_t> by_rule;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const RuleCount& item = items[i];
    // An item of nothing keeps its true flag: there is nothing to send, and so nothing to report
    // as refused.
    if (item.Upload <= 0 && item.Download <= 0) continue;
    // Maps each rule to its place in writes. Items of rules 7, 9 and 7 give two writes and a
    // write_of of 0, 1, 0; if write 0 is refused, the flags come out false, true, false.
    const auto [at, added] = by_rule.try_emplace(item.RuleID, writes.size());
    if (added) writes.push_back({item.RuleID, 0, 0, item.Share ? item.Share->SubscriptionID : 0, 0, 0, {}, 0});
    RuleTrafficWrite& w = writes[at->second];
    // A negative count adds 0 instead of lowering the sum, so an item of -5 up and 10 down adds 0
    // and 10. A sum too large for the type stops at its limit instead of overflowing.
    w.Upload = SaturatingAdd(w.Upload, std::max<std::int64_t>(item.Upload, 0));
    w.Download = SaturatingAdd(w.Download, std::max<std::int64_t>(item.Download, 0));
    if (item.Share) {
      w.ShareUpload = SaturatingAdd(w.ShareUpload, std::max<std::int64_t>(item.Share->Upload, 0));
      w.ShareDownload = SaturatingAdd(w.ShareDownload, std::max<std::int64_t>(item.Share->Download, 0));
    }
    write_of[i] = at->second;
  }
  if (writes.empty()) return staged;

  const auto answer_by = ctx.Deadline().value_or(steady_clock::now() + application::traffic::kAcknowledgedWriteBudget);
  // The stripes of the report's rules, taken in order, so that no two
  // reports each hold a stripe the other waits for.
  std::set<std::size_t> stripes;
  // Two rules on the same stripe leave one entry here, which matters because locking a timed_mutex
  // again from the thread that holds it is undefined behaviour.
  for (const auto& w : writes) stripes.insert(w.RuleID % ack_rule_locks_.size());
  std::vector<std::unique_lock<std::timed_mutex>> order;
  order.reserve(stripes.size());
  for (const std::size_t stripe : stripes) {
    order.emplace_back(ack_rule_locks_[stripe], std::defer_lock);
    // The wait ends a margin before answer_by, to leave time for the sending itself. On a throw
    // nothing has been sent yet, and `order` releases the stripes already taken.
    if (!order.back().try_lock_until(answer_by - application::traffic::kAcknowledgedWriteMargin)) {
      throw shared::db::StoreUnavailable(
          "rule traffic not staged: its time to be sent ran out behind an earlier report of its rules");
    }
  }
  // One sequence serves all attempts, as a new one per attempt would make the guard take a resend
  // for a new write. It is drawn while the stripes are held, so reports that share a rule are sent
  // in the order of their sequences.
  application::traffic::StagingWriteID id{ack_writer_, ++ack_sequence_, 0};
  std::vector<std::size_t> not_staged;
  bool guard_replaced = false;
  const auto sent =
      SendAcknowledged(*clock_, answer_by, kPauses, [&](const shared::Context& attempt, std::int64_t deadline) {
        id.Deadline = deadline;
        bool replaced = false;
        const auto outcome = IncrementRuleTrafficGroup(attempt, writes, id, &not_staged, &replaced);
        // Gathered over all attempts, whereas not_staged holds just the positions of the latest
        // one: a guard replaced in an early attempt still matters when a later attempt answers.
        guard_replaced = guard_replaced || replaced;
        return outcome;
      });
  // An attempt that may have been applied is told from the one that
  // answered only by the guard: written anew, it told them apart no more.
  if (sent.InDoubt && (!sent.Staged() || guard_replaced)) PossiblyStaged(writes, id.Sequence);
  if (sent.Staged()) {
    std::vector<bool> rule_staged(writes.size(), true);
    for (const std::size_t at : not_staged) rule_staged[at] = false;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (write_of[i] != kNone) staged[i] = rule_staged[write_of[i]];
    }
    log_->Debug("forward rule traffic incremented in redis", "rules", writes.size(), "refused", not_staged.size(),
                "sequence", id.Sequence);
    return staged;
  }
  // Reached when no attempt staged the report; the exception covers every item, so no flags are
  // returned.
  std::rethrow_exception(sent.Refusal("rule traffic not staged"));
}

void RedisForwardTrafficCache::PossiblyStaged(const std::vector<RuleTrafficWrite>& writes, std::uint64_t sequence) {
  // Redis may have run a copy before it stopped answering: the agent
  // resends these bytes (or the staging applied them again), which are then
  // counted twice. Each rule's records of a minute hold every such byte and
  // the writes' sequences, to reconcile by.
  constexpr const char* kPossiblyStaged = "traffic possibly staged";
  for (const auto& w : writes) {
    // The rule is part of what Admit is given, so records are limited per rule, and the tally
    // takes this write's bytes and sequence.
    if (records_->Admit(shared::logger::Level::Error, kPossiblyStaged, shared::logger::MakeFields("rule_id", w.RuleID),
                        [&](shared::logger::Tally& t) {
                          t.Sum("upload", w.Upload);
                          t.Sum("download", w.Download);
                          t.Last("writer", ack_writer_);
                          t.Range("sequence", sequence);
                        })) {
      log_->Error(kPossiblyStaged, "rule_id", w.RuleID, "upload", w.Upload, "download", w.Download, "writer",
                  ack_writer_, "sequence", sequence);
    }
  }
}

application::traffic::StagingOutcome RedisForwardTrafficCache::IncrementRuleTrafficGroup(
    const shared::Context& ctx, const std::vector<RuleTrafficWrite>& writes,
    const application::traffic::StagingWriteID& id, std::vector<std::size_t>* not_staged, bool* guard_replaced) {
  // Cleared before the send, so that an attempt which throws does not leave the positions of an
  // earlier attempt behind.
  if (not_staged) not_staged->clear();
  if (writes.empty()) return application::traffic::StagingOutcome::Applied;
  // The shares count in the hour they are sent in; should a copy sent again
  // fall in the next, the guard keeps it from counting twice.
  const std::string hour = HourID(shared::biztime::NowUTC());
  std::vector<std::string> fields;
  fields.reserve(writes.size());
  // The guard field is the bare rule id, so a rule may appear only once in writes; a second write
  // of it under the same sequence would share its field.
  for (const auto& w : writes) fields.push_back(std::to_string(w.RuleID));
  const auto call = RuleStageCall(writes, fields, id, hour);
  const TrafficAnswer answer = ledger_->Write(ctx, RuleStageScript(), call.keys, call.args);
  const auto outcome = StagingOutcomeOf(answer.verdict);
  // Fills guard_replaced and checks the positions before they are handed to the caller, who uses
  // them as indexes.
  auto missing = Answered(answer, writes, hour, id.Writer, guard_replaced);
  if (not_staged) *not_staged = std::move(missing);
  return outcome;
}

// Reads one reply of the staging script for both write paths: reports whether the writer's guard
// was replaced, checks the positions, logs the refused writes and returns their positions.
std::vector<std::size_t> RedisForwardTrafficCache::Answered(const TrafficAnswer& answer,
                                                            const std::vector<RuleTrafficWrite>& writes,
                                                            const std::string& hour, const std::string& writer,
                                                            bool* guard_replaced) {
  // Set before the checks below, so the caller learns of a replaced guard even if they throw. A
  // write with no writer has no guard, and answers false.
  if (guard_replaced) {
    *guard_replaced = !writer.empty() && answer.Replaced(std::string(kRuleTrafficWriterPrefix) + writer);
  }
  // The writes not staged: past the deadline, or refused for their range.
  for (const std::size_t at : answer.positions) {
    // All positions are checked before one is used, here to index writes and in StageAcknowledged
    // to index its flags.
    if (at >= writes.size()) throw errors::Error("rule staging answered an unknown write");
  }
  // With another verdict the positions do not stand for refusals, so they are returned without a
  // refusal record.
  if (answer.verdict != Verdict::Applied) return answer.positions;
  // Answered: sending them again would be refused again.
  for (const std::size_t at : answer.positions) {
    const auto& w = writes[at];
    records_->Warn(kTrafficRefused, "rule_id", w.RuleID, "subscription_id", w.SubscriptionID, "upload", w.Upload,
                   "download", w.Download, "share_upload", w.ShareUpload, "share_download", w.ShareDownload);
  }
  NoteClampedSums(*records_, log_, hour.substr(0, 8), answer.clamped);
  return answer.positions;
}

// Sends one script call per write, so each has its own outcome: a failed write carries its Failure
// in its own entry and the others stand. The result matches writes by index, and a write of
// nothing keeps an untouched entry.
std::vector<application::traffic::WriteOutcome> RedisForwardTrafficCache::IncrementRuleTrafficBatch(
    const shared::Context& ctx, const std::vector<RuleTrafficWrite>& writes) {
  std::vector<application::traffic::WriteOutcome> out(writes.size());
  // Taken once, so all shares of the batch are charged to the same hour even if the hour turns
  // while the calls are built.
  const std::string hour = HourID(shared::biztime::NowUTC());
  std::vector<RedisScript::Call> calls;
  std::vector<std::size_t> sent;  // the write behind each call
  for (std::size_t i = 0; i < writes.size(); ++i) {
    const auto& w = writes[i];
    if (w.Upload <= 0 && w.Download <= 0) continue;
    // A rule's writes charged to different subscriptions (the rule moved)
    // are guarded apart, as the buffer keeps them apart.
    std::string field = std::to_string(w.RuleID);
    // Rule 7 charged to subscription 42 is guarded as "7:42", and with no subscription as "7".
    if (w.SubscriptionID != 0) field += ":" + std::to_string(w.SubscriptionID);
    // The deadline of 0 means none: these writes may still be applied however late they arrive,
    // and the guard alone handles a resend.
    calls.push_back(RuleStageCall({w}, {field}, {w.Writer, w.Sequence, 0}, hour));
    sent.push_back(i);
  }
  // A failure is the caller's to record (the buffer, once a minute).
  const auto outcomes = ledger_->WriteMany(ctx, RuleStageScript(), calls);
  // Outcomes follow the calls, not the input. If the second of three writes is empty, sent holds 0
  // and 2, and the second outcome belongs to out[2].
  for (std::size_t c = 0; c < sent.size() && c < outcomes.size(); ++c) {
    const auto& w = writes[sent[c]];
    auto& o = out[sent[c]];
    o.Failure = outcomes[c].failure;
    if (o.Failure) continue;
    // Captured per write, so a reply with an unknown position fails this write and not the batch.
    // Each call carried one write, so 0 is the one valid position.
    o.Failure = errors::Capture([&] { Answered(outcomes[c].answer, {w}, hour, w.Writer, &o.GuardReplaced); });
    log_->Debug("forward rule traffic incremented in redis", "rule_id", w.RuleID, "upload", w.Upload, "download",
                w.Download);
  }
  return out;
}

// Renews the expiry of a writer's guard without staging anything. EXPIRE does not create a key, so
// a guard that is already gone stays gone.
void RedisForwardTrafficCache::KeepWriterGuard(const shared::Context& ctx, const std::string& writer) {
  client_->Do(ctx, {"EXPIRE", std::string(kRuleTrafficWriterPrefix) + writer, kRuleWriterTTLText});
}

// Deletes the rule's hash with its place in the active set, so bytes staged but not yet moved are
// dropped too. FlushRule calls it once the database no longer has the rule.
void RedisForwardTrafficCache::CleanupRuleCache(const shared::Context& ctx, std::uint64_t rule_id) {
  errors::WrapErrors(
      "failed to cleanup rule cache",
      [&] {
        ThrowFirstError(client_->Pipeline(ctx, {{"SREM", std::string(kRuleTrafficActiveSet), std::to_string(rule_id)},
                                                {"DEL", RuleTrafficKey(rule_id)}}));
      },
      shared::logger::OnFailure(log_, shared::logger::Level::Warn, "failed to cleanup rule cache", "rule_id", rule_id));
  log_->Debug("cleaned up rule traffic cache", "rule_id", rule_id);
}

// Returns false only when another process holds the lease. True means the pass was made, not that
// every rule was moved: a rule that failed is counted and logged, and failing to claim the lease
// or to list the rules throws.
bool RedisForwardTrafficCache::FlushToDatabase(const shared::Context& ctx) {
  const shared::Instant now = shared::biztime::NowUTC();
  if (!claims_->Claim(ctx, kRuleTrafficFlushLease, now, lease_)) {
    log_->Info("forward traffic flush skipped, another process is flushing");
    return false;
  }
  // Built after the claim succeeds, so a skipped flush does not give up another process's lease,
  // and run on every way out, exceptions included. The failure is captured because an exception
  // leaving a destructor ends the program.
  struct Release {
    RedisClaims& claims;
    const shared::Context& ctx;
    ~Release() {
      (void)errors::Capture([&] { claims.Release(ctx, kRuleTrafficFlushLease); });
    }
  } release{*claims_, ctx};

  log_->Info("starting forward traffic flush to database");
  // A set without its mark (lost, or of another kind) is restored first.
  const std::vector<std::string> members = errors::WrapErrors(
      "failed to get active rules", [&] { return ledger_->StagedMembers(ctx, TrafficLedger::ActiveSet::Rules); },
      shared::logger::OnFailure(log_, "failed to get active rules set"));
  if (members.empty()) {
    log_->Info("forward traffic flush completed, no active rules");
    return true;
  }
  std::size_t flushed = 0, skipped = 0, failed = 0;
  for (const auto& m : members) FlushRule(ctx, m, flushed, skipped, failed);
  log_->Info("forward traffic flush completed", "flushed", flushed, "skipped", skipped, "errors", failed);
  return true;
}

// Moves one member of the active set and adds it to flushed, skipped or failed; a member that is
// not a number or has no hash adds to none. Redis and database failures are captured here, so the
// loop in FlushToDatabase goes on to the next rule.
void RedisForwardTrafficCache::FlushRule(const shared::Context& ctx, const std::string& member, std::size_t& flushed,
                                         std::size_t& skipped, std::size_t& failed) {
  const std::string active(kRuleTrafficActiveSet);
  const auto rule_id = ParseUint64(member);
  if (!rule_id) {
    // Such a member could not be flushed by a later pass either, so it is taken out of the set
    // instead of being met again each time.
    log_->Warn("failed to parse rule id from set", "member", member);
    (void)errors::Capture([&] { client_->Do(ctx, {"SREM", active, member}); });
    return;
  }
  const std::string key = RuleTrafficKey(*rule_id);
  Hash h;
  if (auto failure = errors::Capture([&] { h = ToHash(client_->Do(ctx, {"HGETALL", key})); })) {
    log_->Error("failed to get forward rule traffic from redis", "rule_id", *rule_id, "error", failure);
    ++failed;
    return;
  }
  // The hash can expire while its member stays in the set; there is nothing left to move, so the
  // member goes.
  if (h.empty()) {
    (void)errors::Capture([&] { client_->Do(ctx, {"SREM", active, member}); });
    return;
  }
  // These totals are a snapshot, and the same values go to the mover and to the record script.
  // Bytes staged after the read are not in them, so this pass does not count those as flushed.
  // With upload 1500 and last_flushed_upload 1000, 500 bytes are new.
  const std::int64_t up = CounterField(h, "upload");
  const std::int64_t down = CounterField(h, "download");
  const std::int64_t last_up = CounterField(h, "last_flushed_upload");
  const std::int64_t last_down = CounterField(h, "last_flushed_download");
  const std::string gen = h.count("gen") ? h.find("gen")->second : std::string();
  // One direction with new bytes is enough to go on. With none, the removal goes through a script
  // that is given both the hash and the set, where a bare SREM could drop a rule staged to since
  // the read.
  if (up - last_up <= 0 && down - last_down <= 0) {
    if (auto failure = errors::Capture([&] { RuleSettleScript().Run(*client_, ctx, {key, active}, {member}); })) {
      log_->Warn("failed to safely remove from active set", "rule_id", *rule_id, "error", failure);
    }
    ++skipped;
    return;
  }
  application::forward::TrafficMove move;
  // The database comes before the record in Redis: marking the bytes flushed first would lose them
  // if the move then failed. After a failure here the hash and the set are unchanged, so the next
  // flush tries again.
  if (auto failure = errors::Capture(
          [&] { move = mover_->MoveStagedTraffic(ctx, *rule_id, gen, up, down, last_up, last_down); })) {
    log_->Error("failed to flush forward rule traffic to database", "rule_id", *rule_id, "error", failure);
    ++failed;
    return;
  }
  // The rule is gone from the database, so its bytes have nowhere to go; left in the set, it would
  // come up again at each flush. It counts as skipped even if the cleanup fails.
  if (!move.Found) {
    log_->Warn("forward rule no longer exists, cleaning up cache", "rule_id", *rule_id);
    if (auto failure = errors::Capture([&] { CleanupRuleCache(ctx, *rule_id); })) {
      log_->Warn("failed to cleanup deleted rule cache", "rule_id", *rule_id, "error", failure);
    }
    ++skipped;
    return;
  }
  // Stays 0 if the script fails, so the log then shows the rule as still active. The rule counts
  // as flushed all the same, since the move itself succeeded.
  long long left = 0;
  if (auto failure = errors::Capture([&] {
        left = RuleRecordScript()
                   .Run(*client_, ctx, {key, active},
                        {std::to_string(up), std::to_string(down), member, kRuleTrafficTTLText, gen})
                   .AsInteger();
      })) {
    // The database holds what was moved; the next flush finds it there
    // and moves nothing twice.
    log_->Warn("failed to update last_flushed values in redis", "rule_id", *rule_id, "error", failure);
  }
  log_->Debug("flushed forward rule traffic to database", "rule_id", *rule_id, "upload_delta", move.Upload,
              "download_delta", move.Download, "removed_from_active", left == 1);
  ++flushed;
}

}  // namespace tavok::infrastructure::cache
