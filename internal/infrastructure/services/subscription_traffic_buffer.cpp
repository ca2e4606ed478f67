#include "internal/infrastructure/services/subscription_traffic_buffer.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

#include "internal/application/forward/agents/agent_ports.hpp"
#include "internal/application/traffic/subscription_traffic_cache.hpp"
#include "internal/infrastructure/cache/acknowledged_write.hpp"
#include "internal/shared/context/context.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/random.hpp"
#include "internal/shared/utils/safe_int.hpp"
#include "internal/shared/utils/thread_name.hpp"

namespace tavok::infrastructure::services {

using shared::logger::Level;
using shared::utils::SaturatingAdd;

void TrafficSums::Add(const TrafficSums& s) {
  upload = SaturatingAdd(upload, s.upload);
  download = SaturatingAdd(download, s.download);
  charged_upload = SaturatingAdd(charged_upload, s.charged_upload);
  charged_download = SaturatingAdd(charged_download, s.charged_download);
}

shared::logger::Fields NodeTraffic::Fields(const Key& k) {
  return shared::logger::MakeFields("node_id", k.node_id, "subscription_id", k.subscription_id);
}

NodeTraffic::Write NodeTraffic::MakeWrite(const Key& k, const TrafficSums& sums, const std::string& writer,
                                          std::uint64_t sequence) {
  return {.NodeID = k.node_id,
          .SubscriptionID = k.subscription_id,
          .Upload = sums.upload,
          .Download = sums.download,
          .ID = {.Writer = writer, .Sequence = sequence}};
}

std::vector<application::traffic::WriteOutcome> NodeTraffic::Send(Writer& w, const shared::Context& ctx,
                                                                  const std::vector<Write>& writes) {
  return w.IncrementSubscriptionTrafficBatch(ctx, writes);
}

shared::logger::Fields RuleTraffic::Fields(const Key& k) {
  if (k.charged_subscription_id == 0) return shared::logger::MakeFields("rule_id", k.rule_id);
  return shared::logger::MakeFields("rule_id", k.rule_id, "subscription_id", k.charged_subscription_id);
}

RuleTraffic::Write RuleTraffic::MakeWrite(const Key& k, const TrafficSums& sums, const std::string& writer,
                                          std::uint64_t sequence) {
  return {.RuleID = k.rule_id,
          .Upload = sums.upload,
          .Download = sums.download,
          .SubscriptionID = k.charged_subscription_id,
          .ShareUpload = sums.charged_upload,
          .ShareDownload = sums.charged_download,
          .Writer = writer,
          .Sequence = sequence};
}

std::vector<application::traffic::WriteOutcome> RuleTraffic::Send(Writer& w, const shared::Context& ctx,
                                                                  const std::vector<Write>& writes) {
  return w.IncrementRuleTrafficBatch(ctx, writes);
}

// What one flush did.
template <class Traffic>
struct TrafficBuffer<Traffic>::Round {
  std::size_t flushed = 0, failed = 0, given_up = 0;
  std::exception_ptr first_failure;
  // The last batch's answers said the staging wrote this writer's guard
  // anew.
  bool guard_replaced = false;
};

template <class Traffic>
TrafficBuffer<Traffic>::TrafficBuffer(std::shared_ptr<Writer> cache, shared::logger::LoggerPtr logger, Options options)
    : cache_(std::move(cache)),
      logger_(std::move(logger)),
      options_(std::move(options)),
      writer_id_(options_.writer_id.empty() ? shared::utils::RandomHex(8) : options_.writer_id) {
  if (!options_.records) throw std::invalid_argument("TrafficBuffer: no record limit");
}

template <class Traffic>
TrafficBuffer<Traffic>::~TrafficBuffer() {
  {
    std::lock_guard lock(stop_mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (loop_.joinable()) loop_.join();
}

template <class Traffic>
std::chrono::steady_clock::time_point TrafficBuffer<Traffic>::Now() const {
  return options_.clock ? options_.clock() : std::chrono::steady_clock::now();
}

template <class Traffic>
void TrafficBuffer<Traffic>::Start() {
  {
    std::lock_guard lock(stop_mu_);
    running_ = true;
  }
  loop_ = shared::utils::NamedThread(std::string(Traffic::kThreadName), [this] { Loop(); });
  logger_->Info(Say("buffer started"), "shards", kShardCount, "flush_interval",
                std::to_string(options_.flush_interval.count() / 1000) + "s");
}

template <class Traffic>
void TrafficBuffer<Traffic>::Loop() {
  std::unique_lock lock(stop_mu_);
  auto next = std::chrono::steady_clock::now() + options_.flush_interval;
  for (;;) {
    if (stop_cv_.wait_until(lock, next, [this] { return stopping_; })) break;
    ++flushes_begun_;
    lock.unlock();
    const bool taken = Flush();
    lock.lock();
    ++flushes_ended_;
    flushed_cv_.notify_all();
    // A flush that outlasts the interval delays the next one; missed ticks
    // are not made up. A Redis that takes nothing (away, or full) is given
    // time before the next try, and the flushes cost nothing meanwhile.
    next += taken ? options_.flush_interval : options_.retry_interval;
    const auto now = std::chrono::steady_clock::now();
    if (next < now) next = now + (taken ? options_.flush_interval : options_.retry_interval);
  }
  running_ = false;
  flushed_cv_.notify_all();
}

template <class Traffic>
bool TrafficBuffer<Traffic>::WaitFlushed(std::chrono::milliseconds within) {
  if (failing_.load()) return false;
  std::unique_lock lock(stop_mu_);
  if (!running_) return false;
  // A flush under way may have taken the shards before the caller's add.
  const std::uint64_t target = flushes_begun_ + 1;
  return flushed_cv_.wait_for(lock, within, [&] { return flushes_ended_ >= target || !running_; }) &&
         flushes_ended_ >= target;
}

template <class Traffic>
void TrafficBuffer<Traffic>::Add(const Key& key, const TrafficSums& sums) {
  if (sums.upload == 0 && sums.download == 0) return;
  Shard& shard = ShardFor(key);
  std::lock_guard lock(shard.mu);
  shard.entries[key].fresh.Add(sums);
}

template <class Traffic>
void TrafficBuffer<Traffic>::Record(Level level, shared::logger::Msg message, shared::logger::Fields fields,
                                    const shared::logger::RecordLimit::TallyFn& tally) {
  if (!options_.records->Admit(level, message, {}, tally)) return;
  logger_->Log(level, message.text, std::move(fields), message.where);
}

template <class Traffic>
std::vector<bool> TrafficBuffer<Traffic>::Write(const std::vector<std::pair<Key, Attempt*>>& attempts, Round& round) {
  std::vector<typename Traffic::Write> writes;
  writes.reserve(attempts.size());
  for (const auto& [key, attempt] : attempts) {
    writes.push_back(Traffic::MakeWrite(key, attempt->sums, writer_id_, attempt->sequence));
  }
  const auto sent_at = Now();
  std::vector<application::traffic::WriteOutcome> outcomes;
  if (auto failure =
          shared::errors::Capture([&] { outcomes = Traffic::Send(*cache_, shared::Context::Background(), writes); })) {
    outcomes.assign(writes.size(), {failure, false});
  }
  if (outcomes.size() < writes.size()) {
    outcomes.resize(writes.size(),
                    {std::make_exception_ptr(std::runtime_error("no answer for a traffic write")), false});
  }
  round.guard_replaced = false;
  std::vector<bool> through(attempts.size(), false);
  for (std::size_t i = 0; i < attempts.size(); ++i) {
    round.guard_replaced = round.guard_replaced || outcomes[i].GuardReplaced;
    const std::exception_ptr& failure = outcomes[i].Failure;
    if (!failure) {
      ++round.flushed;
      through[i] = true;
      continue;
    }
    Attempt& attempt = *attempts[i].second;
    ++attempt.failures;
    attempt.next_try = sent_at + options_.retry_interval;
    // An error reply is Redis's answer: nothing of the write was applied.
    if (!attempt.in_doubt_since && cache::MayHaveBeenApplied(failure)) attempt.in_doubt_since = sent_at;
    if (!round.first_failure) round.first_failure = failure;
    ++round.failed;
  }
  return through;
}

template <class Traffic>
void TrafficBuffer<Traffic>::MindTheGuard(std::vector<std::pair<Key, Entry>>& taken, Round& round) {
  const auto now = Now();
  const auto bound = [&](const Attempt& a) {
    auto from = *a.in_doubt_since;
    if (guard_kept_at_ && *guard_kept_at_ > from) from = *guard_kept_at_;
    return from + options_.guard_ttl - options_.guard_margin;
  };
  bool resending = false;
  for (auto& [key, entry] : taken) {
    const auto& a = entry.pending;
    if (a && a->in_doubt_since && a->next_try <= now && now < bound(*a)) resending = true;
  }
  if (resending) {
    // Sent before the copies in doubt: the guard then lives a full lifetime
    // from now, whenever Redis runs them.
    const auto sent_at = Now();
    if (!shared::errors::Capture([&] { cache_->KeepWriterGuard(shared::Context::Background(), writer_id_); })) {
      guard_kept_at_ = sent_at;
    }
  }
  for (auto& [key, entry] : taken) {
    if (!entry.pending || !entry.pending->in_doubt_since || now < bound(*entry.pending)) continue;
    // Redis answered nothing for so long that the guard may be gone: a copy
    // sent now could be counted a second time. Whether the first was
    // applied nobody can tell any more.
    const Attempt& a = *entry.pending;
    shared::logger::Fields fields = Traffic::Fields(key);
    const auto more = shared::logger::MakeFields(
        "upload", a.sums.upload, "download", a.sums.download, "writer", writer_id_, "sequence", a.sequence,
        "in_doubt_seconds", std::chrono::duration_cast<std::chrono::seconds>(now - *a.in_doubt_since).count());
    fields.insert(fields.end(), more.begin(), more.end());
    Record(Level::Error, Say("write in doubt given up, possibly staged"), std::move(fields),
           [&](shared::logger::Tally& t) {
             t.Sum("pairs", 1);
             t.Sum("upload", std::max<std::int64_t>(a.sums.upload, 0));
             t.Sum("download", std::max<std::int64_t>(a.sums.download, 0));
             t.Last("writer", writer_id_);
             t.Range("sequence", a.sequence);
           });
    entry.pending.reset();
    ++round.given_up;
  }
}

template <class Traffic>
void TrafficBuffer<Traffic>::MindReplacedGuard(const std::vector<std::pair<Key, Entry>>& taken, const Round& round) {
  if (!round.guard_replaced) return;
  // The staging found this writer's guard holding another kind of value
  // and wrote it anew: a write in doubt, sent again, is applied whether or
  // not its first copy was, as after a guard that was lost. Its bytes may
  // be counted twice; they are sent again all the same (dropping them
  // could lose them).
  for (const auto& [key, entry] : taken) {
    if (!entry.pending || !entry.pending->in_doubt_since) continue;
    const Attempt& a = *entry.pending;
    shared::logger::Fields fields = Traffic::Fields(key);
    const auto more = shared::logger::MakeFields("upload", a.sums.upload, "download", a.sums.download, "writer",
                                                 writer_id_, "sequence", a.sequence);
    fields.insert(fields.end(), more.begin(), more.end());
    Record(Level::Error, "traffic possibly staged", std::move(fields), [&](shared::logger::Tally& t) {
      t.Sum("pairs", 1);
      t.Sum("upload", std::max<std::int64_t>(a.sums.upload, 0));
      t.Sum("download", std::max<std::int64_t>(a.sums.download, 0));
      t.Last("writer", writer_id_);
      t.Range("sequence", a.sequence);
    });
  }
}

template <class Traffic>
bool TrafficBuffer<Traffic>::Flush() {
  return FlushRound(false);
}

template <class Traffic>
bool TrafficBuffer<Traffic>::FlushRound(bool all) {
  Round round;
  std::vector<std::pair<Key, Entry>> taken;
  for (Shard& shard : shards_) {
    std::lock_guard lock(shard.mu);
    for (auto& kv : shard.entries) taken.emplace_back(kv.first, std::move(kv.second));
    shard.entries.clear();
  }
  if (all) {
    for (auto& [key, entry] : taken) {
      if (entry.pending) entry.pending->next_try = {};
    }
  }
  MindTheGuard(taken, round);
  // First the writes sent again; a pair's newer traffic goes only after its
  // old write is through, in the second round.
  const auto now = Now();
  std::vector<std::pair<Key, Attempt*>> resent;
  std::vector<Entry*> resent_entries;
  for (auto& [key, entry] : taken) {
    if (entry.pending && entry.pending->next_try <= now) {
      resent.emplace_back(key, &*entry.pending);
      resent_entries.push_back(&entry);
    }
  }
  if (!resent.empty()) {
    const auto through = Write(resent, round);
    // Before the writes that went through leave: one of them may be the
    // copy applied again.
    MindReplacedGuard(taken, round);
    for (std::size_t k = 0; k < resent.size(); ++k) {
      if (through[k]) resent_entries[k]->pending.reset();
    }
  }
  std::vector<std::pair<Key, Attempt*>> fresh;
  std::vector<Entry*> fresh_entries;
  for (auto& [key, entry] : taken) {
    // Sums with nothing positive are dropped here.
    if (entry.pending || (entry.fresh.upload <= 0 && entry.fresh.download <= 0)) continue;
    entry.pending = Attempt{next_sequence_.fetch_add(1) + 1, entry.fresh, 0, {}, std::nullopt};
    entry.fresh = {};
    fresh.emplace_back(key, &*entry.pending);
    fresh_entries.push_back(&entry);
  }
  if (!fresh.empty()) {
    const auto through = Write(fresh, round);
    MindReplacedGuard(taken, round);
    // A failed new write stays pending with one failure counted.
    for (std::size_t k = 0; k < fresh.size(); ++k) {
      if (through[k]) fresh_entries[k]->pending.reset();
    }
  }
  // What waits beside a pending write goes back; everything else is written.
  std::size_t pairs = 0, in_doubt = 0;
  Sums waiting;
  for (auto& [key, entry] : taken) {
    if (!entry.pending) continue;
    ++pairs;
    if (entry.pending->in_doubt_since) ++in_doubt;
    waiting.Add(entry.pending->sums);
    waiting.Add(entry.fresh);
    PutBack(key, std::move(entry));
  }
  if (round.flushed > 0) {
    failing_.store(false);
  } else if (round.failed > 0) {
    failing_.store(true);
  }
  if (round.failed > 0) {
    // Redis is down or full: every flush fails alike, and the record of a
    // minute tells what waits at its end.
    const auto error = shared::logger::ToValue(round.first_failure);
    Record(Level::Warn, "failed to flush " + Say("to redis, will retry"),
           shared::logger::MakeFields("pairs", pairs, "upload", waiting.upload, "download", waiting.download,
                                      "in_doubt", in_doubt, "writer", writer_id_, "error", round.first_failure),
           [&](shared::logger::Tally& t) {
             t.Last("pairs", pairs);
             t.Last("upload", waiting.upload);
             t.Last("download", waiting.download);
             t.Last("in_doubt", in_doubt);
             t.Last("error", error);
           });
  }
  if (round.flushed + round.failed + round.given_up > 0) {
    logger_->Debug(Say("buffer flushed to redis"), "flushed_count", round.flushed, "failed_count", round.failed,
                   "given_up_count", round.given_up);
  }
  return round.failed == 0 || round.flushed > 0;
}

template <class Traffic>
void TrafficBuffer<Traffic>::PutBack(const Key& key, Entry entry) {
  Shard& shard = ShardFor(key);
  std::lock_guard lock(shard.mu);
  Entry& e = shard.entries[key];
  // Whatever arrived since the flush took the shard is newer traffic and
  // has no write yet.
  e.fresh.Add(entry.fresh);
  e.pending = entry.pending;
}

template <class Traffic>
std::size_t TrafficBuffer<Traffic>::PendingEntries() const {
  std::size_t n = 0;
  for (const Shard& shard : shards_) {
    std::lock_guard lock(shard.mu);
    n += shard.entries.size();
  }
  return n;
}

template <class Traffic>
void TrafficBuffer<Traffic>::Stop() {
  {
    std::lock_guard lock(stop_mu_);
    if (stopped_) return;
    stopping_ = true;
    stopped_ = true;
  }
  stop_cv_.notify_all();
  if (loop_.joinable()) loop_.join();

  FlushRound(true);
  // Writes that failed are tried again a little later, so that a short
  // outage at shutdown loses nothing.
  for (int round = 1; round < kStopRounds && PendingEntries() > 0; ++round) {
    std::this_thread::sleep_for(options_.stop_retry_pause);
    FlushRound(true);
  }
  std::size_t pairs = 0;
  Sums lost;
  for (Shard& shard : shards_) {
    std::lock_guard lock(shard.mu);
    for (const auto& [key, entry] : shard.entries) {
      ++pairs;
      if (entry.pending) lost.Add(entry.pending->sums);
      lost.Add(entry.fresh);
    }
  }
  if (pairs > 0) {
    // A write among them may have been applied without an answer.
    logger_->Error(Say("not written to redis at shutdown, lost"), "pairs", pairs, "upload", lost.upload, "download",
                   lost.download, "writer", writer_id_);
  }
  logger_->Info(Say("buffer stopped"));
}

template class TrafficBuffer<NodeTraffic>;
template class TrafficBuffer<RuleTraffic>;

}  // namespace tavok::infrastructure::services
