/*
 * Adds up a node's traffic items per subscription, asks which of those subscriptions the node
 * serves, stages the sums in one batch and then runs the quota check for each staged subscription.
 * Unusable items are skipped, while an unanswered lookup or a failed batch throws before any quota
 * check. Nothing is staged until the whole report has been resolved.
 */
#include "internal/application/node/usecases/report_subscription_usage_use_case.hpp"

#include <map>
#include <stdexcept>
#include <utility>

#include "internal/shared/db/db_error.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/id/id.hpp"
#include "internal/shared/utils/safe_int.hpp"

namespace tavok::application::node {

namespace errors = shared::errors;
using shared::utils::SaturatingAdd;

ReportSubscriptionUsageUseCase::ReportSubscriptionUsageUseCase(
    std::shared_ptr<SubscriptionUsageRecorder> recorder, std::shared_ptr<ServedSubscriptions> served,
    std::shared_ptr<const subscription::TrafficLimitCheck> quota_check, shared::logger::LoggerPtr logger)
    : recorder_(std::move(recorder)),
      served_(std::move(served)),
      quota_check_(std::move(quota_check)),
      logger_(std::move(logger)) {
  if (!quota_check_) throw std::invalid_argument("ReportSubscriptionUsageUseCase: no quota check");
}

ReportSubscriptionUsageResult ReportSubscriptionUsageUseCase::Execute(
    const shared::Context& ctx, std::uint64_t node_id, const std::vector<SubscriptionUsageReportItem>& items) {
  if (node_id == 0) throw errors::Error("node_id is required");
  ReportSubscriptionUsageResult result;
  // True in every result that is returned, even when all items were skipped; failures leave as
  // exceptions. SubscriptionsUpdated tells how much was staged.
  result.Success = true;
  if (items.empty()) return result;

  struct Pending {
    std::int64_t upload = 0, download = 0;
  };
  std::map<std::string, Pending> pending;
  std::vector<std::string> sids;  // first-seen order
  for (const auto& item : items) {
    if (errors::Capture([&] { shared::id::ValidatePrefix(item.SubscriptionID, "sub"); })) {
      logger_->Warn("skipping subscription usage with invalid subscription SID", "node_id", node_id, "subscription_sid",
                    item.SubscriptionID);
      continue;
    }
    // Skipped before the subscription gets an entry, so one without traffic is neither staged nor
    // quota-checked.
    if (item.Upload == 0 && item.Download == 0) continue;
    // The limit is inclusive: an item of exactly 2^40 bytes passes. It holds per item and not for
    // the sum.
    if (item.Upload > kMaxReportedBytes || item.Download > kMaxReportedBytes) {
      logger_->Warn("excessive traffic rejected", "subscription_sid", item.SubscriptionID, "node_id", node_id, "upload",
                    item.Upload, "download", item.Download);
      continue;
    }
    auto [it, inserted] = pending.try_emplace(item.SubscriptionID);
    if (inserted) sids.push_back(item.SubscriptionID);
    // Two uploads of 100 and 50 for one SID become a single 150. As the sum has no cap of its own
    // it is added with saturation; at 2^40 an item, 2^23 items would be needed to reach 2^63.
    it->second.upload = SaturatingAdd(it->second.upload, item.Upload);
    it->second.download = SaturatingAdd(it->second.download, item.Download);
  }
  if (sids.empty()) return result;

  const ServedResolution served = served_->Resolve(ctx, node_id, sids);
  // A SID can come back served, known as not served, or unknown. One unknown fails the whole
  // report, because the agent repeats it as a whole and anything staged now would then be charged
  // twice.
  if (!served.Unknown.empty()) {
    // Nothing is staged: the agent keeps its counts and reports them again.
    logger_->Error("failed to lookup subscription IDs by SIDs: the store is unavailable", "node_id", node_id,
                   "subscription_count", sids.size(), "unknown", served.Unknown);
    throw shared::db::StoreUnavailable("failed to lookup subscription IDs: the store is unavailable");
  }

  std::vector<SubscriptionUsageItem> resolved;
  std::vector<std::string> strangers;
  for (const auto& sid : sids) {
    // Cannot throw: a SID enters sids only when its entry in pending is created.
    const Pending& p = pending.at(sid);
    const auto it = served.IDs.find(sid);
    if (it == served.IDs.end()) {
      strangers.push_back(sid);
      continue;
    }
    resolved.push_back(SubscriptionUsageItem{it->second, p.upload, p.download});
  }
  if (!strangers.empty()) {
    logger_->Warn("skipping traffic of subscriptions the node does not serve", "node_id", node_id, "sids", strangers);
  }
  if (resolved.empty()) {
    logger_->Warn("no subscription IDs found for provided SIDs", "node_id", node_id, "sids", sids);
    return result;
  }

  errors::WrapErrors("failed to batch record subscription usage", [&] {
    try {
      // The catch only logs and rethrows; WrapErrors outside it gives the caller the context.
      recorder_->BatchRecordSubscriptionUsage(ctx, node_id, resolved);
    } catch (...) {
      logger_->Error("failed to batch record subscription usage", "error", std::current_exception(), "node_id",
                     node_id);
      throw;
    }
  });
  // Runs after the batch has gone through, with the resolved numeric id and not the SID the agent
  // sent. A subscription appears here once, however many items it had.
  for (const auto& item : resolved) quota_check_->CheckAndEnforceTrafficLimit(ctx, item.SubscriptionID);
  result.SubscriptionsUpdated = static_cast<std::int64_t>(resolved.size());
  logger_->Debug("subscription usage reported", "node_id", node_id, "subscriptions_recorded", resolved.size());
  return result;
}

}  // namespace tavok::application::node
