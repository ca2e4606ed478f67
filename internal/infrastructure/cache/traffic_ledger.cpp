#include "internal/infrastructure/cache/traffic_ledger.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <utility>

#include "internal/application/common/services/agent_record_limit.hpp"
#include "internal/infrastructure/cache/redis_hash.hpp"
#include "internal/infrastructure/cache/traffic_keys.hpp"
#include "internal/infrastructure/cache/traffic_scripts.hpp"
#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/context/context.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/random.hpp"
#include "internal/shared/utils/task_lane.hpp"

namespace tavok::infrastructure::cache {

namespace {

// A script's request for sets to be restored (lua/lib/restore.lua).
constexpr std::string_view kRestoreAnswer = "RESTORE ";
// Keys a SCAN step looks at (and members an SSCAN step of the staging
// active set). Redis walks about a key a microsecond and a third (with the
// pattern; 1.3 ms a step of 1,000, 0.4 ms of 250, at a million keys on a
// loaded machine): a step of 500 holds it well under a millisecond, and a
// walk of a million keys costs it some 1.3 s in all.
constexpr const char* kRestoreScanCount = "500";
// Restores cut short kept to go on from, at most (days; the oldest goes).
constexpr std::size_t kRestoresKept = 4;

// How long a set a restore makes for the hour (YYYYMMDDHH) lives: as long
// as a bucket of the hour may (49 hours past the hour's end), so that a
// read of the hours' window does not find it gone and list the day again;
// never less than a bucket raised now.
std::string RestoredHourSetTTL(const std::string& hour, shared::Instant now) {
  using namespace std::chrono;
  const year_month_day ymd{year{std::stoi(hour.substr(0, 4))},
                           month{static_cast<unsigned>(std::stoi(hour.substr(4, 2)))},
                           day{static_cast<unsigned>(std::stoi(hour.substr(6, 2)))}};
  const shared::Instant end = shared::biztime::FromBizLocal(local_days{ymd} + hours(std::stoi(hour.substr(8, 2)) + 1));
  const auto ttl = std::max<seconds>(kHourlyTrafficTTL, ceil<seconds>(end + kHourlyTrafficTTL - now));
  return std::to_string(ttl.count());
}

// The codes of the scripts' answers (lua/lib/answer.lua).
Verdict VerdictOf(long long code) {
  switch (code) {
    case 1:
      return Verdict::Applied;
    case 0:
      return Verdict::AlreadyApplied;
    case -1:
      return Verdict::Expired;
    case -2:
      return Verdict::Refused;
    case 2:
      return Verdict::Unchanged;
    case 3:
      return Verdict::Gone;
    default:
      throw shared::errors::Error("unexpected answer of a traffic script: " + std::to_string(code));
  }
}

// What an error's text asks to be restored: the days with hour sets
// without their mark, the subscriptions with an index without it.
std::optional<TrafficLedger::Wanted> RestoreNamed(std::string_view error) {
  if (error.substr(0, kRestoreAnswer.size()) != kRestoreAnswer) return std::nullopt;
  TrafficLedger::Wanted wanted;
  std::string_view rest = error.substr(kRestoreAnswer.size());
  while (!rest.empty()) {
    const auto space = rest.find(' ');
    const std::string_view item = rest.substr(0, space);
    // A day id is eight digits, an index its key; anything else is no
    // answer of the scripts.
    if (item.size() == 8 && item.find_first_not_of("0123456789") == std::string_view::npos) {
      wanted.days.emplace_back(item);
    } else if (const auto sub = StagingIndexSubscription(item)) {
      wanted.indexes.push_back(*sub);
    } else {
      return std::nullopt;
    }
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  if (wanted.days.empty() && wanted.indexes.empty()) return std::nullopt;
  return wanted;
}

// What a script's error reply asks to be restored; nothing for any other
// reply.
std::optional<TrafficLedger::Wanted> RestoreAsked(const Reply& reply) {
  if (!reply.IsError()) return std::nullopt;
  return RestoreNamed(reply.str);
}

// Waits for `lock` no longer than the context allows.
void LockWithin(const shared::Context& ctx, std::unique_lock<std::timed_mutex>& lock, const char* busy) {
  if (const auto deadline = ctx.Deadline()) {
    if (!lock.try_lock_until(*deadline)) throw RedisUnreachable(busy);
  } else {
    lock.lock();
  }
}

// The key of an active set.
std::string_view ActiveSetKey(TrafficLedger::ActiveSet set) {
  return set == TrafficLedger::ActiveSet::Pairs ? kStagingActiveSet : kRuleTrafficActiveSet;
}

template <typename T>
void AddOnce(std::vector<T>& to, const std::vector<T>& items) {
  for (const auto& item : items) {
    if (std::find(to.begin(), to.end(), item) == to.end()) to.push_back(item);
  }
}

}  // namespace

bool TrafficAnswer::Replaced(std::string_view key) const {
  return std::find(replaced.begin(), replaced.end(), key) != replaced.end();
}

TrafficAnswer DecodeAnswer(const Reply& reply) {
  TrafficAnswer out;
  if (auto wanted = RestoreAsked(reply)) {
    out.verdict = Verdict::RestoreWanted;
    out.days = std::move(wanted->days);
    out.indexes = std::move(wanted->indexes);
    return out;
  }
  if (reply.IsError()) throw RedisError(reply.str);
  if (reply.type == Reply::Type::Integer) {
    out.verdict = VerdictOf(reply.integer);
    return out;
  }
  const auto& parts = reply.AsArray();
  if (parts.empty()) throw shared::errors::Error("empty answer of a traffic script");
  out.verdict = VerdictOf(parts[0].AsInteger());
  if (parts.size() > 1) out.clamped = parts[1].AsInteger();
  if (parts.size() > 2) {
    for (const auto& position : parts[2].AsArray()) {
      const long long at = position.AsInteger();
      if (at < 1) throw shared::errors::Error("a traffic script answered an unknown write");
      out.positions.push_back(static_cast<std::size_t>(at - 1));
    }
    std::sort(out.positions.begin(), out.positions.end());
  }
  if (parts.size() > 3) {
    for (const auto& key : parts[3].AsArray()) out.replaced.push_back(key.AsString());
  }
  if (parts.size() > 5) {
    out.upload = ParseInt64(parts[4].AsString()).value_or(0);
    out.download = ParseInt64(parts[5].AsString()).value_or(0);
  }
  return out;
}

TrafficLedger::TrafficLedger(std::shared_ptr<RedisClient> client, shared::logger::LoggerPtr logger,
                             std::shared_ptr<application::common::AgentRecordLimit> records,
                             std::shared_ptr<shared::utils::TaskLane> restores)
    : client_(std::move(client)),
      logger_(std::move(logger)),
      records_(std::move(records)),
      restores_(std::move(restores)) {
  if (!records_) throw std::invalid_argument("TrafficLedger: no record limit");
  if (!restores_) throw std::invalid_argument("TrafficLedger: no lane for its restores");
}

// Its restores capture it: none runs once it is gone.
TrafficLedger::~TrafficLedger() { restores_->Stop(); }

void TrafficLedger::NoteReplaced(const std::vector<std::string>& keys) const {
  NoteReplacedKeys(*records_, logger_, keys);
}

Reply TrafficLedger::Run(const shared::Context& ctx, const RedisScript& script, const std::vector<std::string>& keys,
                         const std::vector<std::string>& args) {
  try {
    return script.Run(*client_, ctx, keys, args);
  } catch (const RedisError& e) {
    const auto wanted = RestoreNamed(e.what());
    if (!wanted) throw;
    if (auto failure = shared::errors::Capture([&] { RestoreAll(ctx, *wanted); })) {
      throw RedisError(std::string(e.what()) + ": not restored: " + shared::errors::Message(failure));
    }
  }
  return script.Run(*client_, ctx, keys, args);
}

TrafficAnswer TrafficLedger::Write(const shared::Context& ctx, const RedisScript& script,
                                   const std::vector<std::string>& keys, const std::vector<std::string>& args) {
  TrafficAnswer answer = DecodeAnswer(Run(ctx, script, keys, args));
  NoteReplaced(answer.replaced);
  return answer;
}

std::vector<TrafficLedger::Outcome> TrafficLedger::WriteMany(const shared::Context& ctx, const RedisScript& script,
                                                             const std::vector<RedisScript::Call>& calls) {
  std::vector<Outcome> out(calls.size());
  auto ran = RunAll(ctx, script, calls);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    out[i].failure = ran[i].failure;
    if (out[i].failure) continue;
    out[i].failure = shared::errors::Capture([&] { out[i].answer = DecodeAnswer(ran[i].reply); });
    if (!out[i].failure) NoteReplaced(out[i].answer.replaced);
  }
  return out;
}

std::vector<TrafficLedger::Ran> TrafficLedger::RunAll(const shared::Context& ctx, const RedisScript& script,
                                                      const std::vector<RedisScript::Call>& calls) {
  std::vector<Ran> out(calls.size());
  std::vector<Reply> replies;
  if (auto failure = shared::errors::Capture([&] { replies = script.RunMany(*client_, ctx, calls); })) {
    for (auto& r : out) r.failure = failure;
    return out;
  }
  // Those that asked for sets to be restored: restored, then sent again.
  std::vector<std::size_t> unmarked;
  Wanted wanted;
  for (std::size_t i = 0; i < replies.size() && i < calls.size(); ++i) {
    const auto named = RestoreAsked(replies[i]);
    if (!named) continue;
    unmarked.push_back(i);
    AddOnce(wanted.days, named->days);
    AddOnce(wanted.indexes, named->indexes);
  }
  if (!unmarked.empty()) {
    std::vector<RedisScript::Call> again;
    for (const std::size_t i : unmarked) again.push_back(calls[i]);
    std::vector<Reply> rerun;
    if (auto failure = shared::errors::Capture([&] {
          RestoreAll(ctx, wanted);
          rerun = script.RunMany(*client_, ctx, again);
        })) {
      // Still nothing written: the script's answer, with why it stands.
      for (const std::size_t i : unmarked) {
        replies[i].str += ": not restored: " + shared::errors::Message(failure);
      }
    } else {
      for (std::size_t j = 0; j < unmarked.size() && j < rerun.size(); ++j) replies[unmarked[j]] = std::move(rerun[j]);
    }
  }
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (i >= replies.size()) {
      out[i].failure = std::make_exception_ptr(RedisError("no reply to a traffic script"));
    } else if (replies[i].IsError()) {
      out[i].failure = std::make_exception_ptr(RedisError(replies[i].str));
    } else {
      out[i].reply = std::move(replies[i]);
    }
  }
  return out;
}

void TrafficLedger::RestoreAll(const shared::Context& ctx, const Wanted& wanted) {
  if (!wanted.days.empty()) Restore(ctx, wanted.days);
  if (!wanted.indexes.empty()) RestoreIndexes(ctx, wanted.indexes);
}

void TrafficLedger::Restore(const shared::Context& ctx, const std::vector<std::string>& days) {
  // One restore at a time: callers that meet the same day while it is
  // listed wait, and then find its sets marked.
  std::unique_lock lock(mu_, std::defer_lock);
  LockWithin(ctx, lock, "hour sets are being restored: the time to wait ran out");
  for (const auto& day : days) RestoreDay(ctx, day);
}

void TrafficLedger::RestoreIndexes(const shared::Context& ctx, const std::vector<std::uint64_t>& subscriptions) {
  {
    std::lock_guard wanted(wanted_mu_);
    indexes_wanted_.insert(subscriptions.begin(), subscriptions.end());
  }
  std::unique_lock lock(index_mu_, std::defer_lock);
  LockWithin(ctx, lock, "staging indexes are being restored: the time to wait ran out");
  // This caller's own, and whatever others asked for while it waited: one
  // pass for all. Its own again even when a pass took them meanwhile (that
  // pass may have failed): an index marked since costs only the first step.
  std::set<std::uint64_t> subs(subscriptions.begin(), subscriptions.end());
  {
    std::lock_guard wanted(wanted_mu_);
    subs.merge(indexes_wanted_);
    indexes_wanted_.clear();
  }

  // Every pair that may hold bytes not yet moved is in the active set while
  // it carries its mark; the restored subscriptions' go into their indexes.
  RestoreWalk walk;
  std::map<std::uint64_t, std::size_t> position;
  for (const auto sub : subs) {
    position[sub] = walk.sets.size();
    walk.sets.push_back(StagingIndexKey(sub));
    walk.lives.push_back(std::to_string(kStagingTTL.count()));
  }
  walk.listed = kStagingActiveSet;
  walk.place = [&](const std::string& key, std::string& member) -> std::optional<std::size_t> {
    StagingKeyParts parsed;
    if (shared::errors::Capture([&] { parsed = ParseStagingKey(key); })) return std::nullopt;
    const auto at = position.find(parsed.SubscriptionID);
    if (at == position.end()) return std::nullopt;
    member = key;
    return at->second;
  };
  Progress progress;
  const auto restored = Walk(ctx, walk, progress);
  if (!restored) return;
  if (restored->missing > 0 || restored->lost_again > 0) {
    // An index had been lost: its pairs' bytes were hidden from the staged
    // sum built from it until now.
    logger_->Warn("staging indexes restored from the active set", "indexes", restored->sets, "pairs_missing",
                  restored->missing, "indexes_lost_again", restored->lost_again);
  } else {
    logger_->Debug("staging indexes marked", "indexes", restored->sets);
  }
}

void TrafficLedger::RestoreDay(const shared::Context& ctx, const std::string& day) {
  const shared::Instant now = shared::biztime::NowUTC();
  RestoreWalk walk;
  std::map<std::string, std::size_t> hours;
  for (int h = 0; h < 24; ++h) {
    char hh[3];
    std::snprintf(hh, sizeof hh, "%02d", h);
    const std::string hour = day + hh;
    hours[hour] = walk.sets.size();
    walk.sets.push_back(HourlyActiveSetKey(hour));
    walk.lives.push_back(RestoredHourSetTTL(hour, now));
  }
  // Every bucket of the day, whichever hour; those of hours being restored
  // go into their sets.
  walk.pattern = std::string(kHourlyKeyPrefix) + day + "??:*";
  walk.place = [&](const std::string& key, std::string& member) -> std::optional<std::size_t> {
    HourlyTrafficKey parsed;
    if (shared::errors::Capture([&] { parsed = ParseHourlyTrafficKey(key); })) return std::nullopt;
    const auto at = hours.find(parsed.HourID);
    if (at == hours.end()) return std::nullopt;
    member = key;
    return at->second;
  };
  // Kept until the restore ends: one cut short goes on from its cursor.
  auto found = progress_.find(day);
  if (found == progress_.end()) {
    while (progress_.size() >= kRestoresKept) progress_.erase(progress_.begin());
    found = progress_.emplace(day, Progress{}).first;
  }
  const auto restored = Walk(ctx, walk, found->second);
  progress_.erase(found);
  if (!restored) return;
  if (restored->missing > 0 || restored->lost_again > 0) {
    // A set had been lost: its buckets were hidden from any sum built from
    // it until now.
    logger_->Warn("hour sets restored from their buckets", "day", day, "hours", restored->sets, "buckets_missing",
                  restored->missing, "sets_lost_again", restored->lost_again);
  } else {
    logger_->Debug("hour sets marked", "day", day, "hours", restored->sets);
  }
}

std::vector<std::string> TrafficLedger::StagedMembers(const shared::Context& ctx, ActiveSet set) {
  const std::string key(ActiveSetKey(set));
  std::optional<Reply> listed;
  try {
    listed = client_->Do(ctx, {"SMEMBERS", key});
  } catch (const RedisError& e) {
    // Another kind: replaced and restored as a set that was lost.
    if (e.Prefix() != "WRONGTYPE") throw;
  }
  const auto marked = [](const Reply& members) {
    const auto& all = members.AsArray();
    return std::any_of(all.begin(), all.end(), [](const Reply& m) { return m.str == kStagingActiveMark; });
  };
  if (!listed || !marked(*listed)) {
    if (auto failure = shared::errors::Capture([&] { RestoreActive(ctx, set); })) {
      // What the set lists is moved all the same; the next flush restores it.
      NoteActiveNotRestored(key, failure);
      if (!listed) return {};
    } else {
      listed = client_->Do(ctx, {"SMEMBERS", key});
    }
  }
  std::vector<std::string> out;
  for (const auto& m : listed->AsArray()) {
    if (!IsHourSetNote(m.str)) out.push_back(m.str);
  }
  return out;
}

void TrafficLedger::RestoreActiveSoon(ActiveSet set) {
  {
    std::lock_guard lock(soon_mu_);
    const auto after = soon_after_.find(set);
    if (soon_.count(set) > 0 || (after != soon_after_.end() && std::chrono::steady_clock::now() < after->second)) {
      return;
    }
    soon_.insert(set);
  }
  const auto finish = [this, set](bool failed) {
    std::lock_guard lock(soon_mu_);
    soon_.erase(set);
    if (failed) {
      soon_after_[set] = std::chrono::steady_clock::now() + kActiveRestoreRetry;
    } else {
      soon_after_.erase(set);
    }
  };
  bool taken = false;
  try {
    taken = restores_->Post([this, set, finish] {
      auto failure = shared::errors::Capture([&] { RestoreActive(shared::Context::Background(), set); });
      if (failure) NoteActiveNotRestored(std::string(ActiveSetKey(set)), failure);
      finish(failure != nullptr);
    });
  } catch (...) {
    finish(false);
    throw;
  }
  // A lane stopped (the process ends): the flush at shutdown restores it.
  if (!taken) finish(false);
}

void TrafficLedger::NoteActiveNotRestored(const std::string& key, const std::exception_ptr& failure) const {
  constexpr const char* kNotRestored = "failed to restore staging active set";
  if (records_->Admit(shared::logger::Level::Error, kNotRestored, shared::logger::MakeFields("key", key))) {
    logger_->Error(kNotRestored, "key", key, "error", failure);
  }
}

void TrafficLedger::RestoreActive(const shared::Context& ctx, ActiveSet set) {
  std::unique_lock lock(active_mu_, std::defer_lock);
  LockWithin(ctx, lock, "a staging active set is being restored: the time to wait ran out");
  const bool pairs = set == ActiveSet::Pairs;
  RestoreWalk walk;
  walk.sets = {std::string(ActiveSetKey(set))};
  walk.lives = {""};
  walk.pattern = pairs ? kStagingKeyPattern : kRuleTrafficKeyPattern;
  walk.unmoved = true;
  walk.place = [pairs](const std::string& key, std::string& member) -> std::optional<std::size_t> {
    if (pairs) {
      if (shared::errors::Capture([&] { ParseStagingKey(key); })) return std::nullopt;
      member = key;
    } else {
      const auto rule = RuleTrafficKeyRule(key);
      if (!rule) return std::nullopt;
      member = std::to_string(*rule);
    }
    return 0;
  };
  const auto restored = Walk(ctx, walk, active_progress_[set]);
  active_progress_.erase(set);
  if (!restored) return;
  if (restored->missing > 0 || restored->lost_again > 0) {
    // The set had been lost: the flushes moved nothing of what it no
    // longer listed until now.
    logger_->Warn("staging active set restored from the staged keys", "key", walk.sets[0], "keys_missing",
                  restored->missing, "sets_lost_again", restored->lost_again);
  } else {
    logger_->Debug("staging active set marked", "key", walk.sets[0]);
  }
}

std::optional<TrafficLedger::Restored> TrafficLedger::Walk(const shared::Context& ctx, const RestoreWalk& walk,
                                                           Progress& progress) {
  if (progress.token.empty()) {
    const std::string token = std::string(kHourSetTokenPrefix) + shared::utils::RandomHex(12);
    std::vector<std::string> args{"begin", token};
    args.insert(args.end(), walk.lives.begin(), walk.lives.end());
    const auto& answers = HourSetsScript().Run(*client_, ctx, walk.sets, args).AsArray();
    std::vector<std::string> replaced;
    std::map<std::size_t, std::string> restoring;
    for (std::size_t i = 0; i < walk.sets.size() && i < answers.size(); ++i) {
      const long long answer = answers[i].AsInteger();
      if (answer == 1 || answer == 2) restoring[i] = walk.lives[i];
      if (answer == 2) replaced.push_back(walk.sets[i]);
    }
    NoteReplacedKeys(*records_, logger_, replaced);
    if (restoring.empty()) return std::nullopt;
    progress = Progress{token, "0", std::move(restoring), 0};
  }
  std::vector<std::string> sets;
  for (const auto& [at, life] : progress.restoring) sets.push_back(walk.sets[at]);

  if (!walk.listed.empty()) {
    // The set listed must list every key from here to the end: it holds
    // the token too while it carries its mark, and loses it with the set.
    if (HourSetsScript().Run(*client_, ctx, {walk.listed}, {"hold", progress.token}).AsInteger() != 1) {
      // Nothing to go on from: the sets keep the token, and no mark.
      const std::string listed = walk.listed;
      progress = Progress{};
      throw shared::errors::Error(listed + " lacks its mark: nothing it lists is restored before it is restored");
    }
  }
  try {
    do {
      const Reply page = walk.listed.empty()
                             ? client_->Do(ctx, {"SCAN", progress.cursor, "MATCH", walk.pattern, "COUNT",
                                                 kRestoreScanCount, "TYPE", "hash"})
                             : client_->Do(ctx, {"SSCAN", walk.listed, progress.cursor, "COUNT", kRestoreScanCount});
      const auto& parts = page.AsArray();
      if (parts.size() != 2) throw shared::errors::Error("unexpected reply to a listing of keys");
      // Per set being restored, the keys listed that go into it.
      std::map<std::size_t, RedisScript::Call> found;
      for (const auto& k : parts[1].AsArray()) {
        std::string member;
        const auto at = walk.place(k.str, member);
        if (!at || progress.restoring.count(*at) == 0) continue;
        auto& call = found[*at];
        if (call.keys.empty()) {
          call.keys.push_back(walk.sets[*at]);
          call.args = {walk.unmoved ? "add_unmoved" : "add", progress.token, progress.restoring.at(*at)};
        }
        if (walk.unmoved) call.keys.push_back(k.str);
        call.args.push_back(std::move(member));
      }
      std::vector<RedisScript::Call> calls;
      for (auto& [at, call] : found) calls.push_back(std::move(call));
      if (!calls.empty()) {
        const std::vector<Reply> added = HourSetsScript().RunMany(*client_, ctx, calls);
        ThrowFirstError(added);
        for (const auto& r : added) progress.missing += r.AsInteger();
      }
      // Only once the page's keys are in their sets.
      progress.cursor = parts[0].AsString();
    } while (progress.cursor != "0");

    std::vector<std::string> keys, args{"end", progress.token};
    if (!walk.listed.empty()) {
      keys.push_back(walk.listed);
      args.push_back("held");
    }
    keys.insert(keys.end(), sets.begin(), sets.end());
    const auto& ended = HourSetsScript().Run(*client_, ctx, keys, args).AsArray();
    Restored out{sets.size(), progress.missing, 0};
    for (const auto& r : ended) out.lost_again += r.AsInteger() == 1 ? 0 : 1;
    progress = Progress{};
    return out;
  } catch (...) {
    if (!walk.listed.empty()) {
      // A listing of a set is not gone on from: its token leaves it, or it
      // would stay there for good (it has no time to live).
      (void)shared::errors::Capture([&] { client_->Do(ctx, {"SREM", walk.listed, progress.token}); });
      progress = Progress{};
    }
    throw;
  }
}

}  // namespace tavok::infrastructure::cache
