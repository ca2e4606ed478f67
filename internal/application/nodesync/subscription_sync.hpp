#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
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
namespace tavok::shared::db {
class TransactionManager;
}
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
// (domain::subscription::IsUsableAt, business clock) and not deleted.
bool IsEligible(const SyncSubscription& s);

// Whether the subscription's forward rules are on: while its status gives
// service (active, trialing) and it is not deleted. The dates are the
// readers' to apply: the agents' pushes and pulls hold back the rules of a
// subscription that has not started or has ended.
bool RulesOn(const SyncSubscription& s);

// What a push announces follows the subscription as it stands, whatever
// was asked: an eligible subscription is "added" (or "updated" when an
// update was asked), any other is "removed". So an event handled after a
// later change, or an activation of a subscription that already ended,
// never sends "added" with an empty password, nor "removed" for a
// subscriber who may connect.
std::string_view EffectiveChangeType(std::string_view requested, bool eligible);

// Every member is required but the testing hold; the constructor names the
// one missing.
struct SubscriptionSyncDeps {
  // The subscription's row, which every push and every switch of its
  // forward rules reads when it runs.
  std::shared_ptr<SyncSubscriptionReader> Subscriptions;
  // Where the switch of a subscription's forward rules runs, its row locked.
  std::shared_ptr<shared::db::TransactionManager> Transactions;
  std::shared_ptr<domain::node::NodeRepository> Nodes;
  // The subscribers of a node, for the full sync on connect.
  std::shared_ptr<node::NodeSubscriberSource> Subscribers;
  std::shared_ptr<PlanGroupReader> Groups;
  // The subscription's forwarding rules; a deactivation marks those it
  // switches off, and an activation switches on the marked ones only.
  std::shared_ptr<domain::forward::Repository> ForwardRules;
  // What processes of an earlier version recorded in Redis of the rules a
  // deactivation switched off: switched on by an activation too.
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
  // Where every push about a subscription runs (its own changes' and those
  // heard of on the change channel), one at a time per subscription: they
  // read the store.
  std::shared_ptr<shared::utils::TaskLane> Pushes;
  // Tests only (testing.hold_push_ms), 0 in production: the first change of
  // each subscription told here waits, before its forward rules' switch and
  // its push, until a later change of the subscription has been pushed here
  // or this long has passed, so that a test stores and pushes a second
  // change ahead of the first.
  std::chrono::milliseconds HoldFirstChange{0};
  // Tests only (testing.hold_list_ms), 0 in production: a node's whole list
  // waits between its read and its send until a push to that node has been
  // sent here, and a push sent to a node whose list is on its way waits,
  // before it goes on, until that list has gone (each at most this long),
  // so that a test makes a change's push go out between a list's read and
  // its send, and the list go out before the push is done.
  std::chrono::milliseconds HoldList{0};
};

// Keeps the subscriber lists of the connected node agents current: one
// record to every connected node of the plan on a change, the whole list
// to a node that connects. What a node is told follows the subscription's
// row as it stands when the push runs, not the copy the change had: every
// push about a subscription, this process's own and those of other
// processes' changes heard on the channel, runs on one lane keyed by the
// subscription and reads the row first, so whichever runs last tells what
// the last stored change left. Every change is published to the other
// server processes, whose nodes get it from their own receiver; an
// activation or deactivation (a change of plan is an activation) also
// switches the subscription's forwarding rules, as its locked row says.
// Every operation throws what ended it (a lookup failed); a send that fails
// for one node is logged and the others still get theirs. The callers only
// log. Thread-safe.
class SubscriptionSyncService final : public subscription::SubscriptionChangeNotifier {
 public:
  SubscriptionSyncService(SubscriptionSyncDeps deps, shared::logger::LoggerPtr logger);
  ~SubscriptionSyncService() override;

  // A stored change, told in the caller: the forward rules are switched
  // and the change published, then the push runs there too.
  void NotifySubscriptionActivation(const shared::Context& ctx, const SyncSubscription& s);
  void NotifySubscriptionDeactivation(const shared::Context& ctx, const SyncSubscription& s);
  void NotifySubscriptionUpdate(const shared::Context& ctx, const SyncSubscription& s);
  // The same, as the subscription use cases call them once the change is
  // stored: the forward rules are switched and the change published at
  // once, the pushes to the nodes queued and run off the caller (a request
  // answers without waiting for the fleet).
  void NotifySubscriptionActivation(const shared::Context& ctx,
                                    const domain::subscription::Subscription& subscription) override;
  void NotifySubscriptionDeactivation(const shared::Context& ctx,
                                      const domain::subscription::Subscription& subscription) override;
  void NotifySubscriptionUpdate(const shared::Context& ctx,
                                const domain::subscription::Subscription& subscription) override;
  void NotifySubscriptionPlanChange(const shared::Context& ctx, const domain::subscription::Subscription& subscription,
                                    std::uint64_t left_plan_id) override;
  // Another process's change heard on the channel: its push is queued
  // behind the subscription's others.
  void ChangeHeard(std::uint64_t subscription_id, std::string_view requested, std::uint64_t left_plan_id);
  // Runs the queued pushes, then refuses new ones (shutdown, before the
  // agents' connections close); once.
  void DrainPushes();
  // Waits until the pushes queued so far have run (tests).
  void WaitPushes();
  // One record for the subscription, as `s` says, to every connected node
  // of its plan.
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
  // What a change asks the nodes to be told: the change type asked for
  // (what is sent follows the row), and for a change of plan the plan left.
  struct PushOrder {
    std::uint64_t ID = 0;
    std::string_view Requested;
    std::uint64_t LeftPlanID = 0;
    // A push again to one node whose whole list overtook it (0: none).
    std::uint64_t OnlyNode = 0;
  };
  // What a switch of the forward rules did.
  struct RuleSwitch;

  // A change stored here: held (tests only), the rules switched unless it
  // is an update, published, and pushed (queued, or in the caller).
  void Tell(const shared::Context& ctx, const SyncSubscription& s, PushOrder order, bool queued);
  // Reads the row and tells the nodes what it says: those of its plan, and
  // for a change of plan those of the plan left that its plan does not
  // reach ("removed").
  void Push(const shared::Context& ctx, const PushOrder& order);
  void Queue(PushOrder order);
  // The nodes of the plan's active groups (none when it has none); throws
  // when the store fails.
  std::vector<domain::node::NodePtr> PlanNodes(const shared::Context& ctx, std::uint64_t plan_id);
  // Sends one record to each connected node of the list; returns how many
  // took it.
  int SendToNodes(const std::vector<domain::node::NodePtr>& nodes, const SyncSubscription& s,
                  std::string_view change_type, bool eligible);
  void TellPlanLeft(const shared::Context& ctx, const SyncSubscription& s, std::uint64_t left_plan_id,
                    const std::vector<domain::node::NodePtr>& plan_nodes);
  // The subscription as its row says to one node: what its plan's nodes
  // are told when the plan reaches the node, "removed" otherwise.
  void TellNode(const shared::Context& ctx, const SyncSubscription& s, std::uint64_t node_id,
                std::string_view requested);

  // The subscription's forward rules, on or off as its row says, decided
  // and written with the row locked; their agents are told once that is
  // committed.
  void SwitchRules(const shared::Context& ctx, std::uint64_t subscription_id);
  void EnableForwardRules(const shared::Context& tx, std::uint64_t subscription_id, RuleSwitch& out);
  void DisableForwardRules(const shared::Context& tx, std::uint64_t subscription_id, RuleSwitch& out);
  // Tells the rule's agents of the switch, in the caller's thread.
  void NotifyRuleAgents(const domain::forward::ForwardRule& rule, std::string_view switched);
  void Publish(const shared::Context& ctx, const SyncSubscription& s, const PushOrder& order);

  // A whole list read before a push and sent after it would take back what
  // the push told: the pushes sent to a node while its list is on its way
  // are noted, and their subscriptions pushed to it again once it has gone.
  void OpenList(std::uint64_t node_id);
  std::set<std::uint64_t> CloseList(std::uint64_t node_id);
  void NotePushed(std::uint64_t node_id, std::uint64_t subscription_id);

  // testing.hold_push_ms.
  void HoldFirstChange(std::uint64_t subscription_id);
  void Pushed(std::uint64_t subscription_id);
  // testing.hold_list_ms: the list after its read, and a push after its
  // send.
  void HoldList(std::uint64_t node_id);
  void HoldPushBehindList(std::uint64_t node_id);

  SubscriptionSyncDeps deps_;
  shared::logger::LoggerPtr log_;
  std::shared_ptr<shared::utils::TaskLane> pushes_;

  std::mutex lists_mu_;
  struct ListsUnderWay {
    int open = 0;
    std::set<std::uint64_t> pushed;
  };
  std::map<std::uint64_t, ListsUnderWay> lists_;
  // testing.hold_list_ms: the pushes sent to each node, and when lists
  // close.
  std::condition_variable lists_cv_;
  std::map<std::uint64_t, std::uint64_t> sent_to_;

  std::mutex hold_mu_;
  std::condition_variable hold_cv_;
  std::set<std::uint64_t> held_;
  std::map<std::uint64_t, std::uint64_t> pushed_;
};

// Hands the events of the change channel (other processes' changes) to the
// subscription sync, whose push reads each subscription when it runs: an
// event carries ids only.
class SubscriptionEventHandler {
 public:
  SubscriptionEventHandler(std::shared_ptr<SubscriptionSyncService> sync, shared::logger::LoggerPtr logger);
  ~SubscriptionEventHandler();

  // Starts the receiver on a thread of its own and returns; the thread runs
  // until the context ends or this handler goes (the bus resubscribes after
  // Redis failures, and the nodes connected here then get their whole
  // lists again).
  void StartSubscriber(const shared::Context& ctx, std::shared_ptr<SubscriptionEventSubscriber> subscriber);
  // Queues the event's push; it runs on the subscription sync's lane.
  void HandleEvent(const shared::Context& ctx, const SubscriptionChangeEvent& event);

 private:
  std::shared_ptr<SubscriptionSyncService> sync_;
  shared::logger::LoggerPtr log_;
  std::mutex mu_;
  std::vector<shared::Context::Canceller> stops_;
  std::vector<std::thread> threads_;
};

}  // namespace tavok::application::nodesync
