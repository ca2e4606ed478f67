/*
 * Turns a node's list of online subscriptions, named by SID, into numeric ids and hands them to
 * the tracker. Malformed SIDs are skipped with a warning, the others are resolved in one lookup,
 * and those the resolver does not return simply fall out, so the result counts distinct resolved
 * subscriptions and not items. A failing lookup or tracker throws.
 */
#include "internal/application/node/usecases/report_online_subscriptions_use_case.hpp"

#include <map>
#include <utility>

#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/id/id.hpp"

namespace tavok::application::node {

namespace errors = shared::errors;

ReportOnlineSubscriptionsUseCase::ReportOnlineSubscriptionsUseCase(std::shared_ptr<OnlineSubscriptionTracker> tracker,
                                                                   std::shared_ptr<SubscriptionIDResolver> resolver,
                                                                   shared::logger::LoggerPtr logger)
    : tracker_(std::move(tracker)), resolver_(std::move(resolver)), logger_(std::move(logger)) {}

std::int64_t ReportOnlineSubscriptionsUseCase::Execute(const shared::Context& ctx, std::uint64_t node_id,
                                                       const std::vector<OnlineSubscriptionItem>& items) {
  if (node_id == 0) throw errors::Error("node_id is required");
  // The cause goes to the log; the caller gets an error with a fixed text instead.
  const auto track = [&](const std::vector<OnlineSubscriptionInfo>& online) {
    try {
      tracker_->UpdateOnlineSubscriptions(ctx, node_id, online);
    } catch (...) {
      logger_->Error("failed to update online subscriptions", "error", std::current_exception(), "node_id", node_id,
                     "subscription_count", online.size());
      throw errors::Error("failed to update online subscriptions");
    }
  };
  // An empty report is a valid statement that nobody is online, so the tracker is told. A report
  // whose items were all malformed says nothing of the kind and returns further down without
  // calling it.
  if (items.empty()) {
    track({});
    return 0;
  }

  std::vector<std::string> sids;
  std::map<std::string, std::string> ip_of;  // a later item replaces an earlier one's address
  for (const auto& item : items) {
    if (errors::Capture([&] { shared::id::ValidatePrefix(item.SubscriptionID, "sub"); })) {
      logger_->Warn("skipping online subscription with invalid subscription SID", "node_id", node_id,
                    "subscription_sid", item.SubscriptionID);
      continue;
    }
    // Repeats are kept here and collapse in the maps: one SID sent with two addresses is looked up
    // twice, yet gives one entry with the later address and counts as 1.
    sids.push_back(item.SubscriptionID);
    ip_of[item.SubscriptionID] = item.IP;
  }
  if (sids.empty()) {
    logger_->Warn("no valid subscription SIDs in online report", "node_id", node_id);
    return 0;
  }

  std::map<std::string, std::uint64_t> ids = errors::WrapErrors(
      "failed to lookup subscription IDs", [&] { return resolver_->GetIDsBySIDs(ctx, sids); },
      shared::logger::OnFailure(logger_, "failed to lookup subscription IDs by SIDs", "node_id", node_id));
  std::vector<OnlineSubscriptionInfo> online;
  online.reserve(ids.size());
  for (const auto& [sid, id] : ids) online.push_back(OnlineSubscriptionInfo{id, ip_of[sid]});
  track(online);
  logger_->Debug("online subscriptions reported", "node_id", node_id, "online_count", online.size());
  return static_cast<std::int64_t>(online.size());
}

}  // namespace tavok::application::node
