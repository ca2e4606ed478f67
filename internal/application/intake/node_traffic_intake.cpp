/*
 * Judges node agents' traffic reports and stages what can be charged, for two callers with
 * different answers to doubt. Execute judges on the caller's thread and throws when a
 * subscription's state is unknown, while Accept queues the items and Pass later judges them
 * together with held traffic, keeping what is unknown for another try. Both go through Judge,
 * which changes neither the queue nor the staging but returns a Judged for its caller to act on.
 * In both, staging comes before the quota check, because the check counts staged bytes.
 */
#include "internal/application/intake/node_traffic_intake.hpp"

#include <set>
#include <stdexcept>
#include <utility>

#include "internal/application/subscription/services/traffic_limit_check.hpp"
#include "internal/shared/db/db_error.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/safe_int.hpp"

namespace tavok::application::intake {

// What the rules made of a report (or a pass with what was held before).
struct NodeTrafficIntake::Judged {
  // One subscription's share, summed over its items.
  struct Sum {
    std::int64_t upload = 0;
    std::int64_t download = 0;
    std::size_t reports = 0;
    // Saturates instead of wrapping: a sum that would pass the int64 maximum stays there, so
    // adding counts of zero or more never turns a total negative.
    void Add(std::int64_t up, std::int64_t down) {
      upload = shared::utils::SaturatingAdd(upload, up);
      download = shared::utils::SaturatingAdd(download, down);
      ++reports;
    }
  };
  // By internal subscription id, summed.
  std::map<std::uint64_t, SubscriptionUsageItem> charged;
  // Held ids now charged.
  std::vector<std::string> released;
  // Public ids nobody can tell about now, with their sums; held ids among
  // them are in held_in_doubt instead.
  std::map<std::string, Sum> in_doubt;
  // Holds ids alone, since Pass only has to say that their older sums stay. An id that was held
  // and is reported again while still unknown appears here for the old traffic and in in_doubt for
  // the new.
  std::vector<std::string> held_in_doubt;
  // Every id the report named that passed the checks of its counts.
  std::vector<std::string> named;
};

NodeTrafficIntake::NodeTrafficIntake(std::shared_ptr<node::ServedSubscriptions> served,
                                     std::shared_ptr<SubscriptionUsageRecorder> staging,
                                     std::shared_ptr<const subscription::TrafficLimitCheck> quota_check,
                                     shared::logger::LoggerPtr log, std::shared_ptr<shared::utils::TaskLane> passes,
                                     Options options)
    : served_(std::move(served)),
      staging_(std::move(staging)),
      quota_check_(std::move(quota_check)),
      log_(std::move(log)),
      options_(std::move(options)),
      queue_(
          {"node_id", "node", "subscriptions"}, [this](TrafficPass& pass) { Pass(pass); }, log_, std::move(passes),
          [&] {
            // queue_ is the last member declared, so options_ and log_ are already built when its
            // initialisers read them. Moving it above them in the class would break this.
            AgentTrafficQueue::Options q = options_.Queue;
            q.records = options_.Records;
            return q;
          }()) {
  if (!served_) throw std::invalid_argument("NodeTrafficIntake: no served subscriptions");
  if (!staging_) throw std::invalid_argument("NodeTrafficIntake: no traffic staging");
  if (!quota_check_) throw std::invalid_argument("NodeTrafficIntake: no quota check");
}

// The queue's callback uses this object, so the queue is closed while the other members still
// exist.
NodeTrafficIntake::~NodeTrafficIntake() { queue_.Close(); }

void NodeTrafficIntake::Accept(std::uint64_t node_id, std::vector<ReportedTraffic> items) {
  // The cap applies to each event alone. Two events of 600 GiB for one subscription both pass the
  // 1024 GiB cap, although their merged sum would exceed it.
  queue_.Accept(node_id, WithinCap(node_id, std::move(items)));
}

void NodeTrafficIntake::RetryHeld() { queue_.RetryHeld(); }

void NodeTrafficIntake::Close() { queue_.Close(); }

void NodeTrafficIntake::WaitIdle() { queue_.WaitIdle(); }

std::vector<ReportedTraffic> NodeTrafficIntake::WithinCap(std::uint64_t node_id,
                                                          std::vector<ReportedTraffic> items) const {
  const auto over = OverCap(items, kMaxBytesPerReport);
  for (const auto& [sid, sum] : over) {
    options_.Records->Warn("excessive traffic rejected", "node_id", node_id, "subscription_sid", sid, "upload",
                           sum.Upload, "download", sum.Download, "items", sum.Items, "max_allowed", kMaxBytesPerReport);
  }
  return Without(std::move(items), over);
}

NodeTrafficIntake::Judged NodeTrafficIntake::Judge(const shared::Context& ctx, std::uint64_t node_id,
                                                   const std::vector<ReportedTraffic>& items,
                                                   const std::map<std::string, HeldTraffic>& held) const {
  Judged out;
  std::map<std::string, Judged::Sum> sums;
  std::vector<std::string> invalid;
  for (const auto& item : items) {
    // Bad ids are gathered so that the whole report gives one warning, not one per item.
    if (!CanBePublicID(item.ID, "sub")) {
      invalid.push_back(item.ID);
      continue;
    }
    // Rejects this item alone; other items of the same subscription still count. Tested before the
    // zero case, so -5 and 0 is recorded as negative.
    if (item.Upload < 0 || item.Download < 0) {
      options_.Records->Warn("negative traffic rejected", "node_id", node_id, "subscription_sid", item.ID);
      continue;
    }
    if (item.Upload == 0 && item.Download == 0) continue;
    // Repeated ids merge: 10 up and then 5 up for one id give a sum of 15 with reports at 2, and
    // the id enters named once, in order of first appearance.
    auto [it, inserted] = sums.try_emplace(item.ID);
    if (inserted) out.named.push_back(item.ID);
    it->second.Add(item.Upload, item.Download);
  }
  if (!invalid.empty()) {
    options_.Records->Warn("skipping subscription usage with invalid subscription SID", "node_id", node_id, "sids",
                           invalid);
  }

  // Asks about reported and held ids in one call, adding a held id only if the report did not name
  // it, so no id is asked about twice.
  std::vector<std::string> sids = out.named;
  for (const auto& [sid, h] : held) {
    if (!sums.contains(sid)) sids.push_back(sid);
  }
  if (sids.empty()) return out;
  // Never fails and never waits long, by the port's word.
  const node::ServedResolution served = served_->Resolve(ctx, node_id, sids);
  // Each id has three outcomes: found in IDs, it is charged; listed in Unknown, it stays in doubt;
  // in neither, the node does not serve it.
  const std::set<std::string> unknown(served.Unknown.begin(), served.Unknown.end());

  // Held and new traffic meet under the internal id: 100 bytes held and 40 reported become one
  // staged item of 140.
  const auto charge = [&](std::uint64_t id, std::int64_t up, std::int64_t down) {
    auto& item = out.charged[id];
    item.SubscriptionID = id;
    item.Upload = shared::utils::SaturatingAdd(item.Upload, up);
    item.Download = shared::utils::SaturatingAdd(item.Download, down);
  };
  std::vector<std::string> strangers;
  // What was held first: it is the older traffic.
  for (const auto& [sid, h] : held) {
    if (const auto it = served.IDs.find(sid); it != served.IDs.end()) {
      charge(it->second, h.Upload, h.Download);
      out.released.push_back(sid);
    } else if (unknown.contains(sid)) {
      out.held_in_doubt.push_back(sid);
    } else {
      // The id enters neither released nor held_in_doubt, so Pass tells the queue nothing about
      // it.
      log_->Debug("held traffic of a subscription the node does not serve skipped", "node_id", node_id,
                  "subscription_sid", sid, "reports", h.Reports);
    }
  }
  for (const auto& sid : out.named) {
    const Judged::Sum& sum = sums.at(sid);
    if (const auto it = served.IDs.find(sid); it != served.IDs.end()) {
      charge(it->second, sum.upload, sum.download);
    } else if (unknown.contains(sid)) {
      out.in_doubt.emplace(sid, sum);
    } else {
      strangers.push_back(sid);
    }
  }
  if (!strangers.empty()) {
    options_.Records->Warn("skipping traffic of subscriptions the node does not serve", "node_id", node_id, "sids",
                           strangers);
  }
  return out;
}

// Uses a background context, so the deadline of the report that led here does not reach the check.
// Each subscription is checked once, however many items it had.
void NodeTrafficIntake::CheckQuotas(const std::map<std::uint64_t, SubscriptionUsageItem>& charged) const {
  const auto ctx = shared::Context::Background();
  for (const auto& [id, item] : charged) quota_check_->CheckAndEnforceTrafficLimit(ctx, id);
}

ReportSubscriptionUsageResult NodeTrafficIntake::Execute(const shared::Context& ctx, std::uint64_t node_id,
                                                         const std::vector<ReportedTraffic>& items,
                                                         std::chrono::steady_clock::time_point store_deadline) {
  if (node_id == 0) throw shared::errors::Error("node_id is required");
  ReportSubscriptionUsageResult result;
  result.Success = true;
  // store_deadline bounds only the lookup; the staging below runs under the caller's own ctx. With
  // no held traffic passed in, released and held_in_doubt stay empty.
  const Judged judged = Judge(ctx.WithDeadline(store_deadline), node_id, WithinCap(node_id, items), {});
  // One unknown id refuses the report even if others could be charged: staging those first would
  // count them twice when the agent reports again.
  if (!judged.in_doubt.empty()) {
    // Nothing is staged: the agent keeps its counts and reports them again.
    throw shared::db::StoreUnavailable("failed to lookup subscription IDs: the store is unavailable");
  }
  // Still a success, with zero updated. A report of only zero counts leaves named empty and so
  // ends here without a warning.
  if (judged.charged.empty()) {
    if (!judged.named.empty()) {
      options_.Records->Warn("no subscription IDs found for provided SIDs", "node_id", node_id, "sids", judged.named);
    }
    return result;
  }
  std::vector<SubscriptionUsageItem> staged;
  staged.reserve(judged.charged.size());
  for (const auto& [id, item] : judged.charged) staged.push_back(item);
  const std::size_t updated = shared::errors::WrapErrors("failed to batch record subscription usage", [&] {
    return staging_->BatchRecordSubscriptionUsage(ctx, node_id, staged);
  });
  CheckQuotas(judged.charged);
  // Only what was staged: a pair the staging refused (recorded there) is
  // not counted.
  result.SubscriptionsUpdated = static_cast<std::int64_t>(updated);
  log_->Debug("subscription usage reported", "node_id", node_id, "subscriptions_recorded", updated);
  return result;
}

void NodeTrafficIntake::Pass(TrafficPass& pass) {
  const Judged judged = Judge(shared::Context::Background(), pass.Agent(), pass.Items(), pass.Held());
  // These answers come before the early return, because a pass with nothing to charge may still
  // have traffic to keep or hold.
  for (const auto& sid : judged.released) pass.Released(sid);
  for (const auto& sid : judged.held_in_doubt) pass.KeepHeld(sid);
  for (const auto& [sid, sum] : judged.in_doubt) pass.Hold(sid, sum.upload, sum.download, sum.reports);
  if (judged.charged.empty()) return;

  std::vector<SubscriptionUsageItem> staged;
  staged.reserve(judged.charged.size());
  for (const auto& [id, item] : judged.charged) staged.push_back(item);
  staging_->BufferSubscriptionUsage(pass.Agent(), staged);
  log_->Debug("traffic added to buffer", "node_id", pass.Agent(), "added_count", staged.size());
  // The quota counts staged bytes: the check waits (briefly) for the buffer
  // to stage these, so that the report crossing a limit is the one that
  // enforces it.
  if (!staging_->WaitBufferStaged(options_.staged_wait)) {
    log_->Debug("traffic not yet staged for the quota check", "node_id", pass.Agent());
  }
  CheckQuotas(judged.charged);
}

}  // namespace tavok::application::intake
