#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/application/nodesync/ports.hpp"
#include "internal/application/nodesync/subscription_events.hpp"
#include "internal/application/subscription/usecases/ports.hpp"
#include "internal/shared/context/context.hpp"
#include "internal/shared/logger/logger.hpp"
#include "internal/shared/utils/task_lane.hpp"

namespace tavok::domain::node {
class NodeRepository;
class NodeServerCredentials;
}  // namespace tavok::domain::node
namespace tavok::domain::forward {
class Repository;
class ForwardRule;
}  // namespace tavok::domain::forward
namespace tavok::application::node {
class NodeSubscriberSource;
class ActivationNotices;
struct NodeSubscriber;
}  // namespace tavok::application::node

namespace tavok::application::nodesync {

// Change types of a "subscription_sync" message.
inline constexpr std::string_view kSyncAdded = "added";
inline constexpr std::string_view kSyncRemoved = "removed";
inline constexpr std::string_view kSyncUpdated = "updated";

SyncSubscription ToSyncSubscription(const domain::subscription::Subscription& s);

// A subscriber may use the nodes while it is usable now
// (domain::subscription::IsUsableAt, business clock).
bool IsEligible(const SyncSubscription& s);

// What a push announces follows the subscription as it stands, whatever
// was asked: an eligible subscription is "added" (or "updated" when an
// update was asked), any other is "removed". So an event handled after a
// later change, or an activation of a subscription that already ended,
// never sends "added" with an empty password, nor "removed" for a
// subscriber who may connect.
std::string_view EffectiveChangeType(std::string_view requested, bool eligible);

// Every member is required; the constructor names the one missing.
struct SubscriptionSyncDeps {
  std::shared_ptr<domain::node::NodeRepository> Nodes;
  // The subscribers of a node, for the full sync on connect.
  std::shared_ptr<node::NodeSubscriberSource> Subscribers;
  std::shared_ptr<PlanGroupReader> Groups;
  // The subscription's forwarding rules.
  std::shared_ptr<domain::forward::Repository> ForwardRules;
  // Which rules a deactivation switched off: only those an activation
  // switches back on.
  std::shared_ptr<SuspendedRuleLedger> RuleLedger;
  std::shared_ptr<NodeSyncHub> Hub;
  // Where activations, deactivations and updates are published for the
  // other server processes.
  std::shared_ptr<SubscriptionEventPublisher> Events;
  // Where each activation is noted, made here or heard of on the change
  // channel, before any node is told of it: the served lists read before it
  // are read again for it (node::RecentActivations).
  std::shared_ptr<node::ActivationNotices> Activations;
  // The forward agents of the rules an activation or deactivation switches.
  std::shared_ptr<ForwardRuleConfigSyncNotifier> ForwardAgents;
  std::shared_ptr<const domain::node::NodeServerCredentials> Credentials;
  // The key of the subscriber passwords (auth.jwt.secret).
  std::function<std::string()> SubscriberKey;
  // Where the pushes of changes run, in order per subscription: they read
  // the store.
  std::shared_ptr<shared::utils::TaskLane> Pushes;
};

// Keeps the subscriber lists of the connected node agents current: one
// record to every connected node of the plan on a change, the whole list
// to a node that connects. Every change is published to the other server
// processes, whose nodes get it from their own receiver; an activation or
// deactivation also switches the subscription's forwarding rules. Every
// operation throws what ended it (a lookup failed); a send that fails for
// one node is logged and the others still get theirs. The callers only log.
// Thread-safe.
class SubscriptionSyncService final : public subscription::SubscriptionChangeNotifier {
 public:
  SubscriptionSyncService(SubscriptionSyncDeps deps, shared::logger::LoggerPtr logger);
  ~SubscriptionSyncService() override;

  void NotifySubscriptionActivation(const shared::Context& ctx, const SyncSubscription& s);
  void NotifySubscriptionDeactivation(const shared::Context& ctx, const SyncSubscription& s);
  void NotifySubscriptionUpdate(const shared::Context& ctx, const SyncSubscription& s);
  // The same, as the subscription use cases call them once the change is
  // stored: the forward rules are switched and the change published at
  // once, the pushes to the nodes queued and run off the caller (a request
  // answers without waiting for the fleet), in order per subscription (a
  // suspension followed at once by an unsuspension leaves the nodes with
  // "added").
  void NotifySubscriptionActivation(const shared::Context& ctx,
                                    const domain::subscription::Subscription& subscription) override;
  void NotifySubscriptionDeactivation(const shared::Context& ctx,
                                      const domain::subscription::Subscription& subscription) override;
  void NotifySubscriptionUpdate(const shared::Context& ctx,
                                const domain::subscription::Subscription& subscription) override;
  // Runs the queued pushes, then refuses new ones (shutdown, before the
  // agents' connections close); once.
  void DrainPushes();
  // Waits until the pushes queued so far have run (tests).
  void WaitPushes();
  // One record for the subscription to every connected node of its plan.
  void NotifySubscriptionChange(const shared::Context& ctx, const SyncSubscription& s, std::string_view change_type);

  void SyncSubscriptionsOnNodeConnect(const shared::Context& ctx, std::uint64_t node_id);
  // The whole list to every node connected here (after the change channel
  // was lost for a while); a node whose push fails is logged and skipped.
  void SyncHeldNodes(const shared::Context& ctx);
  // What the change channel tells of the served lists: another process's
  // activation (or renewal), and a gap in which some went unseen.
  void ActivationHeard(std::string_view subscription_sid);
  void ChangesMissed();
  void FullSyncSubscriptionsToNode(const shared::Context& ctx, std::uint64_t node_id,
                                   const std::vector<node::NodeSubscriber>& subscriptions);

 private:
  // The subscription's rules. Throws when the store fails.
  std::vector<domain::forward::ForwardRule> SubscriptionRules(const shared::Context& ctx,
                                                              std::uint64_t subscription_id);
  void EnableForwardRules(const shared::Context& ctx, std::uint64_t subscription_id);
  void DisableForwardRules(const shared::Context& ctx, std::uint64_t subscription_id);
  // Tells the rule's agents, in the caller's thread.
  void NotifyRuleAgents(const domain::forward::ForwardRule& rule, const std::string& change_type);
  // Publishes an update for the other processes' nodes.
  void PublishUpdate(const shared::Context& ctx, const SyncSubscription& s);
  // An activation's or deactivation's forward rules and its publication.
  void SwitchRulesAndPublish(const shared::Context& ctx, const SyncSubscription& s, bool activation);
  // The pushes of a stored change, queued behind the subscription's others.
  void Queue(SyncSubscription s, std::string_view requested);

  SubscriptionSyncDeps deps_;
  shared::logger::LoggerPtr log_;
  std::shared_ptr<shared::utils::TaskLane> pushes_;
};

// Hands the events of the change channel (other processes' changes, and
// this process's own) to the subscription sync, reloading each
// subscription first: an event carries ids only.
class SubscriptionEventHandler {
 public:
  SubscriptionEventHandler(std::shared_ptr<SyncSubscriptionReader> subscriptions,
                           std::shared_ptr<SubscriptionSyncService> sync, shared::logger::LoggerPtr logger);
  ~SubscriptionEventHandler();

  // Starts the receiver on a thread of its own and returns; the thread runs
  // until the context ends or this handler goes (the bus resubscribes after
  // Redis failures, and the nodes connected here then get their whole
  // lists again).
  void StartSubscriber(const shared::Context& ctx, std::shared_ptr<SubscriptionEventSubscriber> subscriber);
  void HandleEvent(const shared::Context& ctx, const SubscriptionChangeEvent& event);

 private:
  std::shared_ptr<SyncSubscriptionReader> subscriptions_;
  std::shared_ptr<SubscriptionSyncService> sync_;
  shared::logger::LoggerPtr log_;
  std::mutex mu_;
  std::vector<shared::Context::Canceller> stops_;
  std::vector<std::thread> threads_;
};

}  // namespace tavok::application::nodesync
