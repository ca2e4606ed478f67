/*
 * Judges the traffic that forward agents report and passes what counts to the rule counters and
 * the subscription quota check. Report works in the caller's thread: it asks the store for the
 * rules, falls back on memory, stages the countable items together and tallies each outcome.
 * Accept only strips what is over the cap and queues the rest, which Pass later handles on the
 * queue's lane, buffering counts and holding what cannot be judged yet. Both paths share the rule
 * memory under cache_mu_, so a rule read for one serves the other. CountOf gives both the same
 * split into raw counts and subscription share.
 */
#include "internal/application/intake/forward_traffic_intake.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <utility>

#include "internal/application/forward/agents/agent_ports.hpp"
#include "internal/application/subscription/services/traffic_limit_check.hpp"
#include "internal/shared/db/db_error.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/safe_int.hpp"

namespace tavok::application::intake {

namespace {

// The longest a rule lookup of the websocket door may wait on the store
// once it has stopped waiting for it (the lookup itself goes on).
constexpr std::chrono::seconds kForwardRuleLookupTimeout{30};

}  // namespace

// options_ is declared before lookups_ and queue_, so both initializers read the options already
// moved in. The queue's handler captures this, which ties the queue's passes to the lifetime of
// this object.
ForwardTrafficIntake::ForwardTrafficIntake(std::shared_ptr<ForwardRuleLookup> rules,
                                           std::shared_ptr<RuleTrafficCounters> counters,
                                           std::shared_ptr<const subscription::TrafficLimitCheck> quota_check,
                                           shared::logger::LoggerPtr log,
                                           std::shared_ptr<shared::utils::TaskLane> passes,
                                           std::shared_ptr<shared::utils::TaskLane> lookups, Options options)
    : rules_(std::move(rules)),
      counters_(std::move(counters)),
      quota_check_(std::move(quota_check)),
      log_(std::move(log)),
      options_(std::move(options)),
      lookups_(std::move(lookups), options_.lookup_bound),
      queue_(
          {"agent_id", "agent", "rules"}, [this](TrafficPass& pass) { Pass(pass); }, log_, std::move(passes),
          [&] {
            AgentTrafficQueue::Options q = options_.Queue;
            // A clock set for the queue itself wins; otherwise it shares the intake's, so held
            // traffic and cached rules age by the same time. The record limit is always
            // overwritten with the intake's.
            if (!q.clock) q.clock = options_.clock;
            q.records = options_.Records;
            return q;
          }()) {
  if (!rules_) throw std::invalid_argument("ForwardTrafficIntake: no rule lookup");
  if (!counters_) throw std::invalid_argument("ForwardTrafficIntake: no rule counters");
  if (!quota_check_) throw std::invalid_argument("ForwardTrafficIntake: no quota check");
}

// Closing runs the last passes, and these call Pass on this object, so it has to happen here,
// while the rules, counters and cache are still alive.
ForwardTrafficIntake::~ForwardTrafficIntake() { queue_.Close(); }

// The sums are taken over the whole event before the items are moved into Without. Two items of
// 600 GiB upload for one rule make 1200 GiB, over the 1024 GiB cap, so both are left out and one
// record is written; the event's other rules still go to the queue.
void ForwardTrafficIntake::Accept(std::uint64_t agent_id, std::vector<ReportedTraffic> items) {
  const auto over = OverCap(items, kMaxWebsocketBytesPerReport);
  for (const auto& [sid, sum] : over) OverCapRecord(Door::Websocket, agent_id, sid, sum);
  queue_.Accept(agent_id, Without(std::move(items), over));
}

void ForwardTrafficIntake::OverCapRecord(Door door, std::uint64_t agent_id, const std::string& sid,
                                         const ReportedSum& sum) const {
  const bool rest = door == Door::REST;
  options_.Records->Warn(rest ? "suspiciously large traffic data rejected" : "excessive traffic rejected", "agent_id",
                         agent_id, "rule_id", sid, "upload", sum.Upload, "download", sum.Download, "items", sum.Items,
                         "max_allowed", rest ? kMaxRESTBytesPerReport : kMaxWebsocketBytesPerReport);
}

void ForwardTrafficIntake::RetryHeld() { queue_.RetryHeld(); }

void ForwardTrafficIntake::Close() { queue_.Close(); }

void ForwardTrafficIntake::WaitIdle() { queue_.WaitIdle(); }

std::chrono::steady_clock::time_point ForwardTrafficIntake::Now() const {
  return options_.clock ? options_.clock() : std::chrono::steady_clock::now();
}

// Puts each rule both into the caller's result and at the front of the memory, all stamped with
// one time. The rule object is shared, so a caller can go on using it after another thread evicts
// or replaces the entry.
void ForwardTrafficIntake::Remember(const std::map<std::string, domain::forward::ForwardRule>& rules, Known& known) {
  const auto now = Now();
  std::lock_guard lock(cache_mu_);
  for (const auto& [sid, rule] : rules) {
    auto ptr = std::make_shared<const domain::forward::ForwardRule>(rule);
    known.rules[sid] = ptr;
    // emplace leaves an existing key untouched, so an older entry has to go first or the stale
    // rule and its time would stay. The list node is erased before the map entry, which holds the
    // only iterator to it.
    if (auto it = cache_.find(sid); it != cache_.end()) {
      lru_.erase(it->second.position);
      cache_.erase(it);
    }
    lru_.push_front(sid);
    cache_.emplace(sid, CachedRule{std::move(ptr), now, lru_.begin()});
    // lru_ and cache_ hold the same ids, so the back of the list names the entry to evict. With a
    // cache_size of 2, storing A, B and C drops A. With 0 even the new entry goes, yet the caller
    // keeps its rule through known.
    while (cache_.size() > options_.cache_size) {
      cache_.erase(lru_.back());
      lru_.pop_back();
    }
  }
}

// Sorts ids into three outcomes: in rules when known, in in_doubt when nobody could say, in
// neither when there is no such rule. Callers rely on the difference, since only doubt justifies
// holding traffic or failing a report.
ForwardTrafficIntake::Known ForwardTrafficIntake::FromMemory(std::uint64_t agent_id,
                                                             const std::vector<std::string>& sids, bool ask_store) {
  Known known;
  std::vector<std::string> missing;
  std::vector<std::string> askable;
  for (const auto& sid : sids) {
    // An id that fails this test ends up in neither result, so it is treated as a rule that does
    // not exist and its traffic is never held.
    if (CanBePublicID(sid, "fr")) askable.push_back(sid);
  }
  {
    const auto now = Now();
    std::lock_guard lock(cache_mu_);
    for (const auto& sid : askable) {
      auto it = cache_.find(sid);
      // Age counts from the read, and a hit does not renew it: with a 300 s lifetime, a rule read
      // at 0 s is missing again at 300 s however often it was used. This brings changes to a rule
      // in from the store.
      if (it != cache_.end() && now - it->second.cached_at < options_.cache_ttl) {
        // splice moves the node without invalidating iterators, so the stored position stays
        // right.
        lru_.splice(lru_.begin(), lru_, it->second.position);
        known.rules[sid] = it->second.rule;
      } else {
        missing.push_back(sid);
      }
    }
  }
  if (missing.empty()) return known;
  if (!ask_store) {
    known.in_doubt = std::move(missing);
    return known;
  }
  // The store is asked only after cache_mu_ is released, so a slow answer does not block other
  // users of the memory. The task owns copies of the lookup pointer and the ids because it can
  // outlast the wait for it.
  std::map<std::string, domain::forward::ForwardRule> found;
  if (auto failure = shared::errors::Capture([&] {
        found = lookups_.Call([rules = rules_, missing] {
          return rules->GetBySIDs(shared::Context::Background().WithTimeout(kForwardRuleLookupTimeout), missing);
        });
      })) {
    // Nobody can tell whether these are the agent's rules: their traffic
    // is held until the store answers.
    log_->Warn("failed to get rules for traffic, holding it", "agent_id", agent_id, "rules", missing, "error", failure);
    known.in_doubt = std::move(missing);
    return known;
  }
  // Ids the store did not return stay absent from known and are not remembered as absent, so a
  // rule created later is found at the next lookup.
  Remember(found, known);
  return known;
}

forward::RuleCount ForwardTrafficIntake::CountOf(const domain::forward::ForwardRule& rule,
                                                 const ReportedTraffic& item) {
  // The rule's own counters get the raw bytes; only the share is multiplied. An upload of 100 at a
  // multiplier of 2 counts 100 for the rule and 200 for the subscription. SubscriptionID is
  // dereferenced only for a bound rule.
  forward::RuleCount count{rule.ID(), item.Upload, item.Download, std::nullopt};
  if (rule.IsSubscriptionBound()) {
    const double multiplier = rule.GetEffectiveMultiplier();
    count.Share = forward::RuleShare{*rule.SubscriptionID(), forward::ChargedBytes(item.Upload, multiplier),
                                     forward::ChargedBytes(item.Download, multiplier)};
  }
  return count;
}

// Turns a staging failure into an answer of false for each item instead of throwing, so the caller
// tallies them as failed. counts and items run in parallel, one entry per countable item.
std::vector<bool> ForwardTrafficIntake::StageReport(const shared::Context& ctx, std::uint64_t agent_id,
                                                    const std::vector<forward::RuleCount>& counts,
                                                    const std::vector<const ReportedTraffic*>& items) {
  std::vector<bool> written;
  auto failure = shared::errors::Capture([&] { written = counters_->StageRuleTraffic(ctx, counts); });
  // The caller indexes the answer by position in counts, so one of a different length is handled
  // as a failure.
  if (!failure && written.size() == counts.size()) return written;
  if (!failure) {
    failure =
        std::make_exception_ptr(std::logic_error("rule traffic staging answered " + std::to_string(written.size()) +
                                                 " of " + std::to_string(counts.size()) + " items"));
  }
  // Nothing of the report was written: the agent keeps its items and sends
  // them again, each counted once then.
  constexpr const char* kNotStaged = "failed to update rule traffic";
  std::int64_t upload = 0, download = 0;
  std::vector<std::string> rules;
  for (const ReportedTraffic* item : items) {
    upload = shared::utils::SaturatingAdd(upload, item->Upload);
    download = shared::utils::SaturatingAdd(download, item->Download);
    if (std::find(rules.begin(), rules.end(), item->ID) == rules.end()) rules.push_back(item->ID);
  }
  const auto tally = [&](shared::logger::Tally& t) {
    t.Sum("items", static_cast<std::int64_t>(items.size()));
    t.Sum("upload", upload);
    t.Sum("download", download);
    t.Last("agent_id", agent_id);
    t.Last("error", shared::logger::ToValue(failure));
  };
  // Admit decides whether this failure gets its own line. The tally carries the summed figures
  // with the last agent and error; the list of rule ids appears only in the full line.
  if (options_.Records->Admit(shared::logger::Level::Error, kNotStaged, {}, tally)) {
    log_->Error(kNotStaged, "agent_id", agent_id, "rules", rules, "items", items.size(), "upload", upload, "download",
                download, "error", failure);
  }
  return std::vector<bool>(counts.size(), false);
}

ForwardTrafficReportResult ForwardTrafficIntake::Report(const shared::Context& ctx, std::uint64_t agent_id,
                                                        const std::vector<ReportedTraffic>& items,
                                                        const std::string& client_ip,
                                                        std::chrono::steady_clock::time_point store_deadline) {
  ForwardTrafficReportResult result;
  if (items.empty()) return result;
  std::vector<std::string> sids;
  {
    std::set<std::string> seen;
    for (const auto& item : items) {
      // Ids that cannot be public are not looked up; their items find no rule below and are
      // answered as denied.
      if (CanBePublicID(item.ID, "fr") && seen.insert(item.ID).second) sids.push_back(item.ID);
    }
  }
  Known known;
  if (auto failure = shared::errors::Capture([&] {
        Remember(lookups_.CallUntil(store_deadline,
                                    [rules = rules_, ctx, sids] {
                                      return rules->GetBySIDs(ctx.WithTimeout(kForwardRuleLookupTimeout), sids);
                                    }),
                 known);
      })) {
    // Only an unavailable store leads to memory; other errors reach the caller unchanged.
    if (!shared::db::IsUnavailable(failure)) std::rethrow_exception(failure);
    // The store cannot say now: what this process knows of the rules
    // answers, and a report naming one it does not know waits for the
    // agent's resend, nothing of it staged.
    known = FromMemory(agent_id, sids, false);
    // One unknown rule fails the report even if the others are cached, and this happens before
    // anything is staged. The store's original error is what the caller sees.
    if (!known.in_doubt.empty()) std::rethrow_exception(failure);
  }
  const auto over = OverCap(items, kMaxRESTBytesPerReport);
  std::set<std::string> recorded;
  // The items that count, written together once all are judged.
  std::vector<forward::RuleCount> counts;
  // Points into the caller's items and grows in step with counts.
  std::vector<const ReportedTraffic*> countable;
  for (const auto& item : items) {
    const auto it = known.rules.find(item.ID);
    if (it == known.rules.end() || !forward::AgentMayReportRule(*it->second, agent_id)) {
      options_.Records->Warn("traffic report for unauthorized rule", "agent_id", agent_id, "rule_id", item.ID, "ip",
                             client_ip);
      ++result.Denied;
      continue;
    }
    if (item.Upload < 0 || item.Download < 0) {
      options_.Records->Warn("suspiciously large traffic data rejected", "agent_id", agent_id, "rule_id", item.ID,
                             "upload", item.Upload, "download", item.Download, "max_allowed", kMaxRESTBytesPerReport,
                             "ip", client_ip);
      ++result.Failed;
      continue;
    }
    if (const auto sum = over.find(item.ID); sum != over.end()) {
      // The record is written once per rule, but each item still gets its answer: three items of 4
      // TiB for one rule sum to 12 TiB, over the 10 TiB cap, giving one record and Failed + 3.
      if (recorded.insert(item.ID).second) OverCapRecord(Door::REST, agent_id, item.ID, sum->second);
      ++result.Failed;
      continue;
    }
    // Such an item enters none of the three tallies, so they can add up to less than the number of
    // items.
    if (item.Upload == 0 && item.Download == 0) continue;
    counts.push_back(CountOf(*it->second, item));
    countable.push_back(&item);
  }
  if (counts.empty()) return result;
  const std::vector<bool> written = StageReport(ctx, agent_id, counts, countable);
  // A set, so a subscription charged through several items or rules is checked once.
  std::set<std::uint64_t> charged;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    if (!written[i]) {
      ++result.Failed;
      continue;
    }
    ++result.Updated;
    if (counts[i].Share) charged.insert(counts[i].Share->SubscriptionID);
  }
  // The checks read what is there: the shares are written by now.
  for (const std::uint64_t id : charged) {
    // Uses a background context, so the report's deadline does not carry over to the check.
    quota_check_->CheckAndEnforceForwardTrafficLimit(shared::Context::Background(), id);
  }
  return result;
}

void ForwardTrafficIntake::Pass(TrafficPass& pass) {
  const std::uint64_t agent_id = pass.Agent();
  // Nothing is answered over the websocket, so an item whose counts could
  // never be charged is dropped before anything is looked up for it.
  std::vector<const ReportedTraffic*> countable;
  for (const auto& item : pass.Items()) {
    if (item.Upload < 0 || item.Download < 0) {
      options_.Records->Warn("negative traffic rejected", "agent_id", agent_id, "rule_id", item.ID);
    } else if (item.Upload != 0 || item.Download != 0) {
      countable.push_back(&item);
    }
  }
  std::vector<std::string> sids;
  {
    std::set<std::string> seen;
    // Held ids join the new ones so that a single lookup settles both, and an id gets the same
    // verdict in both loops below.
    for (const auto& [sid, h] : pass.Held()) {
      if (seen.insert(sid).second) sids.push_back(sid);
    }
    for (const ReportedTraffic* item : countable) {
      if (seen.insert(item->ID).second) sids.push_back(item->ID);
    }
  }
  const Known known = FromMemory(agent_id, sids, true);
  const std::set<std::string> in_doubt(known.in_doubt.begin(), known.in_doubt.end());
  const auto ctx = shared::Context::Background();
  // The subscriptions charged, checked once the buffer wrote their shares.
  std::set<std::uint64_t> charged;
  const auto count = [&](const domain::forward::ForwardRule& rule, const ReportedTraffic& item) {
    const forward::RuleCount c = CountOf(rule, item);
    counters_->BufferRuleTraffic(c.RuleID, c.Upload, c.Download, c.Share);
    if (c.Share) charged.insert(c.Share->SubscriptionID);
  };

  // What was held first: it is the older traffic, and its counts passed
  // the checks when it was held.
  for (const auto& [sid, h] : pass.Held()) {
    if (in_doubt.contains(sid)) {
      pass.KeepHeld(sid);
      continue;
    }
    const auto it = known.rules.find(sid);
    // Neither KeepHeld nor Released is called here, which lets the held traffic go uncharged.
    if (it == known.rules.end() || !forward::AgentMayReportRule(*it->second, agent_id)) {
      log_->Debug("held traffic of a rule the agent does not run skipped", "rule_id", sid, "agent_id", agent_id,
                  "reports", h.Reports);
      continue;
    }
    // The held sum is charged as one item, with the multiplier of the rule as known now: uploads
    // of 10, 20 and 30 held over three reports count as 60.
    count(*it->second, ReportedTraffic{sid, h.Upload, h.Download});
    pass.Released(sid);
  }

  for (const ReportedTraffic* item : countable) {
    if (in_doubt.contains(item->ID)) {
      pass.Hold(item->ID, item->Upload, item->Download);
      continue;
    }
    const auto it = known.rules.find(item->ID);
    if (it == known.rules.end()) {
      log_->Debug("skip traffic for invalid rule", "rule_id", item->ID, "agent_id", agent_id, "error",
                  "rule not found: " + item->ID);
      continue;
    }
    if (!forward::AgentMayReportRule(*it->second, agent_id)) {
      options_.Records->Warn("traffic report for unauthorized rule", "agent_id", agent_id, "rule_id", item->ID);
      continue;
    }
    count(*it->second, *item);
  }
  if (charged.empty()) return;
  // The quota counts the hour buckets: the check waits (briefly) for the
  // buffer to write these shares, so that the event crossing a limit is the
  // one that enforces it.
  if (!counters_->WaitBufferStaged(options_.staged_wait)) {
    log_->Debug("rule traffic not yet staged for the quota check", "agent_id", agent_id);
  }
  for (const std::uint64_t id : charged) quota_check_->CheckAndEnforceForwardTrafficLimit(ctx, id);
}

}  // namespace tavok::application::intake
