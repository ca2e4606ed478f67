/*
 * Brings nodes and forward rules in line with a stored subscription change. Tell notes an
 * activation, switches the rules in a transaction, publishes the event for the other processes,
 * then pushes at once or through the lane; SubscriptionEventHandler feeds events heard from other
 * processes into the same lane. Push reads the row afresh and lets IsEligible decide what is sent,
 * so the order only says what was asked for. A node that connects gets a whole list; lists_,
 * guarded by lists_mu_, records the subscriptions pushed meanwhile, which are pushed again after
 * it.
 */
#include "internal/application/nodesync/subscription_sync.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/application/agenthub/agent_hub.hpp"
#include "internal/application/forward/rule_targets.hpp"
#include "internal/application/node/dto/node_subscription_dto.hpp"
#include "internal/application/node/usecases/agent_ports.hpp"
#include "internal/application/nodesync/node_config_sync.hpp"
#include "internal/domain/forward/forward_rule.hpp"
#include "internal/domain/forward/repository.hpp"
#include "internal/domain/node/repository.hpp"
#include "internal/domain/node/server_credentials.hpp"
#include "internal/domain/subscription/subscription.hpp"
#include "internal/domain/subscription/valueobjects/subscription_status.hpp"
#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/db/db_error.hpp"
#include "internal/shared/db/transaction.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/query/filter.hpp"
#include "internal/shared/utils/thread_name.hpp"

namespace tavok::application::nodesync {

namespace {

using nlohmann::ordered_json;
using shared::errors::Capture;
using shared::logger::OnFailure;

// The most nodes one page of the node store holds.
constexpr int kNodePageSize = 100;
// A queued push runs under a context of its own that no request cancels.
constexpr auto kPushTimeout = std::chrono::seconds(30);
// A switch of the forward rules that the database ended to break a
// deadlock is run again from its lock; so many runs at most.
constexpr int kSwitchAttempts = 3;

node::NodeSubscriber ToNodeSubscriber(const SyncSubscription& s) {
  return node::NodeSubscriber{s.ID, s.SID, s.UUID, s.UserID, s.Status, s.EndDate, s.StartDate};
}

// The Shadowsocks method the subscriber passwords of a node are derived
// for; none for the other protocols (the hex form).
std::string PasswordMethod(const domain::node::Node& n) {
  return n.Protocol().IsShadowsocks() ? n.EncryptionConfig().Method() : std::string();
}

// The record of one subscription on one node: an eligible one with its
// password and "user<uid>-sub<id>", any other with its public id as name
// and no password.
node::NodeSubscriptionInfo RecordFor(const SyncSubscription& s, bool eligible, const std::string& key,
                                     const std::string& method) {
  if (eligible) {
    auto records = node::ToNodeSubscriptionsResponse({ToNodeSubscriber(s)}, key, method);
    // An empty answer falls through to the record without a password, so the caller gets a record
    // either way.
    if (!records.empty()) return std::move(records.front());
  }
  node::NodeSubscriptionInfo info;
  info.SubscriptionID = s.SID;
  info.Name = s.SID;
  // Whole Unix seconds, rounded down: an end at 1700000000.9 becomes 1700000000.
  info.ExpireTime = std::chrono::floor<std::chrono::seconds>(s.EndDate).time_since_epoch().count();
  return info;
}

// Reads the nodes of these groups page by page and joins them. With 250 nodes it reads pages of
// 100, 100 and 50 and stops at the short page; with exactly 200 the second page is full, but the
// total is reached and no third is asked for.
std::vector<domain::node::NodePtr> NodesInGroups(const shared::Context& ctx, domain::node::NodeRepository& nodes,
                                                 const std::vector<std::uint64_t>& groups) {
  std::vector<domain::node::NodePtr> out;
  for (int page = 1;; ++page) {
    domain::node::NodeFilter filter;
    filter.BaseFilter = shared::query::NewBaseFilter(shared::query::WithPage(page, kNodePageSize));
    filter.GroupIDs = groups;
    auto result = nodes.List(ctx, filter);
    for (auto& n : result.Nodes) out.push_back(std::move(n));
    if (result.Nodes.size() < static_cast<std::size_t>(kNodePageSize) ||
        static_cast<std::int64_t>(out.size()) >= result.Total) {
      break;
    }
  }
  return out;
}

std::string JoinedErrors(const std::vector<std::string>& errors) {
  std::string out;
  for (const auto& e : errors) out += (out.empty() ? "" : "\n") + e;
  return out;
}

std::string SyncFrame(const std::string& node_sid, std::string_view change_type,
                      const std::vector<node::NodeSubscriptionInfo>& records) {
  ordered_json data = ordered_json::object();
  data["change_type"] = change_type;
  if (!records.empty()) data["subscriptions"] = node::ToJSON(records);
  data["timestamp"] = shared::biztime::NowUnix();
  return agenthub::EncodeNodeHubMessage("subscription_sync", node_sid, shared::biztime::NowUnix(),
                                        data.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
}

}  // namespace

// Deleted is not given and so stays false: a subscription passed in as its entity counts as
// present. Push does not rely on this copy, since it reads the row again.
SyncSubscription ToSyncSubscription(const domain::subscription::Subscription& s) {
  return SyncSubscription{s.ID(),      s.SID(),      s.UUID(), s.UserID(), s.PlanID(), s.Status().String(),
                          s.EndDate(), s.StartDate()};
}

// Depends on the clock as well as the row, so the same subscription can be eligible for one push
// and not for a later one without any change stored.
bool IsEligible(const SyncSubscription& s) {
  return !s.Deleted && domain::subscription::IsUsableAt(s.Status, s.StartDate, s.EndDate, shared::biztime::NowUTC());
}

// Looks at the status and the deletion mark but not at the dates, unlike IsEligible: a
// subscription past its end date whose status is still a usable one keeps its rules on.
bool RulesOn(const SyncSubscription& s) {
  const auto& usable = domain::subscription::valueobjects::UsableStatuses();
  return !s.Deleted && std::find(usable.begin(), usable.end(), s.Status) != usable.end();
}

// The state outranks the request. A deactivation whose push runs after the subscription was made
// usable again (requested kSyncRemoved, eligible true) gives kSyncAdded, and an update of one that
// is not eligible gives kSyncRemoved.
std::string_view EffectiveChangeType(std::string_view requested, bool eligible) {
  if (!eligible) return kSyncRemoved;
  return requested == kSyncUpdated ? kSyncUpdated : kSyncAdded;
}

// ---- SubscriptionSyncService

struct SubscriptionSyncService::RuleSwitch {
  bool found = false;
  bool on = false;
  std::size_t total = 0;
  int changed = 0;
  int left_off = 0;
  // Failures of single rules that did not end the switch: the other rules are still committed.
  std::vector<std::string> errors;
  // Their agents are told once the switch is committed: the rules it
  // switched, and on an activation every rule that is on.
  std::vector<domain::forward::ForwardRule> told;
  // What processes of an earlier version recorded and this activation read.
  std::vector<std::uint64_t> legacy;
};

// Refuses a missing dependency at construction, naming it, so that the methods can use deps_
// without testing for null. The two test holds are not checked, as zero switches them off.
SubscriptionSyncService::SubscriptionSyncService(SubscriptionSyncDeps deps, shared::logger::LoggerPtr logger)
    : deps_(std::move(deps)),
      log_(shared::logger::Required(std::move(logger), "SubscriptionSyncService")),
      pushes_(deps_.Pushes) {
  const auto require = [](bool present, const char* what) {
    if (!present) throw std::invalid_argument(std::string("SubscriptionSyncService: no ") + what);
  };
  require(deps_.Subscriptions != nullptr, "subscription reader");
  require(deps_.Transactions != nullptr, "transactions");
  require(deps_.Nodes != nullptr, "node repository");
  require(deps_.Subscribers != nullptr, "subscriber source");
  require(deps_.Groups != nullptr, "plan group reader");
  require(deps_.ForwardRules != nullptr, "forward rule repository");
  require(deps_.RuleLedger != nullptr, "suspended rule ledger");
  require(deps_.Hub != nullptr, "node hub");
  require(deps_.Events != nullptr, "event publisher");
  require(deps_.Activations != nullptr, "activation notices");
  require(deps_.ForwardAgents != nullptr, "forward agent notifier");
  require(deps_.Credentials != nullptr, "server credentials");
  require(static_cast<bool>(deps_.SubscriberKey), "subscriber key");
  require(pushes_ != nullptr, "push lane");
}

// Queued pushes hold this object's address, so the lane is stopped before any member goes.
SubscriptionSyncService::~SubscriptionSyncService() { pushes_->Stop(); }

void SubscriptionSyncService::WaitPushes() { pushes_->WaitIdle(); }

void SubscriptionSyncService::DrainPushes() { pushes_->Stop(); }

// ---- what a stored change tells

void SubscriptionSyncService::NotifySubscriptionActivation(const shared::Context& ctx,
                                                           const domain::subscription::Subscription& subscription) {
  // The forms taking the entity queue the push, so the caller does not wait on the nodes; those
  // taking a SyncSubscription push on the calling thread, and a failed push reaches the caller as
  // an exception.
  Tell(ctx, ToSyncSubscription(subscription), {subscription.ID(), kSyncAdded, 0}, true);
}

void SubscriptionSyncService::NotifySubscriptionDeactivation(const shared::Context& ctx,
                                                             const domain::subscription::Subscription& subscription) {
  Tell(ctx, ToSyncSubscription(subscription), {subscription.ID(), kSyncRemoved, 0}, true);
}

void SubscriptionSyncService::NotifySubscriptionUpdate(const shared::Context& ctx,
                                                       const domain::subscription::Subscription& subscription) {
  Tell(ctx, ToSyncSubscription(subscription), {subscription.ID(), kSyncUpdated, 0}, true);
}

// A plan change is asked for as an addition on the new plan; the old plan's id goes along so that
// Push can remove the subscriber from nodes the new plan does not reach.
void SubscriptionSyncService::NotifySubscriptionPlanChange(const shared::Context& ctx,
                                                           const domain::subscription::Subscription& subscription,
                                                           std::uint64_t left_plan_id) {
  Tell(ctx, ToSyncSubscription(subscription), {subscription.ID(), kSyncAdded, left_plan_id}, true);
}

void SubscriptionSyncService::NotifySubscriptionActivation(const shared::Context& ctx, const SyncSubscription& s) {
  Tell(ctx, s, {s.ID, kSyncAdded, 0}, false);
}

void SubscriptionSyncService::NotifySubscriptionDeactivation(const shared::Context& ctx, const SyncSubscription& s) {
  Tell(ctx, s, {s.ID, kSyncRemoved, 0}, false);
}

void SubscriptionSyncService::NotifySubscriptionUpdate(const shared::Context& ctx, const SyncSubscription& s) {
  Tell(ctx, s, {s.ID, kSyncUpdated, 0}, false);
}

// Carries one stored change through in a fixed order: note, rules, event, push. Failures of the
// rule switch and of publishing are logged inside their methods and do not keep the push from
// running.
void SubscriptionSyncService::Tell(const shared::Context& ctx, const SyncSubscription& s, PushOrder order,
                                   bool queued) {
  HoldFirstChange(s.ID);
  // Noted before the nodes can hear of it (the push follows), and here
  // rather than through the channel, whose echo this process skips. A
  // renewal may bring an ended subscription back: noted too.
  if (order.Requested != kSyncRemoved) deps_.Activations->Activated(s.SID);
  // Once per change, by the process that stored it; decided from the row,
  // so whichever of two changes' switches runs last leaves the rules as
  // the last stored change says.
  if (order.Requested != kSyncUpdated) SwitchRules(ctx, s.ID);
  Publish(ctx, s, order);
  if (queued) {
    Queue(order);
    return;
  }
  Push(ctx, order);
}

// Picks the event and the failure text from the order. A failure is only logged, so the nodes
// connected here are still told when the channel is down.
void SubscriptionSyncService::Publish(const shared::Context& ctx, const SyncSubscription& s, const PushOrder& order) {
  const char* failed = "failed to publish activation event";
  if (order.Requested == kSyncRemoved) {
    failed = "failed to publish deactivation event";
  } else if (order.Requested == kSyncUpdated) {
    failed = "failed to publish update event";
  }
  if (auto failure = Capture([&] {
        // Tested first, because a plan change is also requested as kSyncAdded and would otherwise
        // go out as a plain activation, without the plan it left.
        if (order.LeftPlanID != 0) {
          deps_.Events->PublishPlanChange(ctx, s.ID, s.SID, order.LeftPlanID);
        } else if (order.Requested == kSyncAdded) {
          deps_.Events->PublishActivation(ctx, s.ID, s.SID);
        } else if (order.Requested == kSyncRemoved) {
          deps_.Events->PublishDeactivation(ctx, s.ID, s.SID);
        } else {
          deps_.Events->PublishUpdate(ctx, s.ID, s.SID);
        }
      })) {
    log_->Warn(failed, "subscription_id", s.ID, "error", failure);
  }
}

// Queues a push for a change another process stored. It neither publishes nor switches rules: the
// storing process does both in Tell.
void SubscriptionSyncService::ChangeHeard(std::uint64_t subscription_id, std::string_view requested,
                                          std::uint64_t left_plan_id) {
  PushOrder order{subscription_id, kSyncAdded, left_plan_id};
  if (requested == kSyncRemoved) order.Requested = kSyncRemoved;
  if (requested == kSyncUpdated) order.Requested = kSyncUpdated;
  Queue(order);
}

// Posts under the subscription's id as key, so that pushes of one subscription stay in order. The
// order is copied into the task, and a failure is logged there, with no second try.
void SubscriptionSyncService::Queue(PushOrder order) {
  pushes_->Post(std::to_string(order.ID), [this, order] {
    // Made inside the task, so the 30 seconds start when it runs and not while it waits in the
    // lane.
    const auto ctx = shared::Context::Background().WithTimeout(kPushTimeout);
    if (auto failure = Capture([&] { Push(ctx, order); })) {
      log_->Warn("failed to notify nodes of subscription change", "subscription_id", order.ID, "error", failure);
    }
  });
}

// ---- the pushes

void SubscriptionSyncService::Push(const shared::Context& ctx, const PushOrder& order) {
  // Counts the push as done on each way out, early return and exception included, so a waiting
  // HoldFirstChange is woken even by a push that told nobody.
  struct Done {
    SubscriptionSyncService* self;
    std::uint64_t id;
    ~Done() { self->Pushed(id); }
  } done{this, order.ID};
  // The row as it stands now: a later change stored before this push ran
  // is what the nodes are told, and its own push, behind this one, tells
  // the same.
  const auto s = deps_.Subscriptions->GetByID(ctx, order.ID);
  if (!s) {
    log_->Warn("subscription not found for push", "subscription_id", order.ID);
    return;
  }
  if (order.OnlyNode != 0) {
    TellNode(ctx, *s, order.OnlyNode, order.Requested);
    return;
  }
  // Decided once, so the change type and the form of the record agree even if the subscription
  // ends during the push.
  const bool eligible = IsEligible(*s);
  const std::string change_type(EffectiveChangeType(order.Requested, eligible));
  log_->Info("notifying nodes of subscription change", "subscription_id", s->ID, "subscription_sid", s->SID, "plan_id",
             s->PlanID, "change_type", change_type);
  const auto nodes = PlanNodes(ctx, s->PlanID);
  // No return when the plan has no nodes: the plan left may still have some to tell.
  if (!nodes.empty()) {
    const int notified = SendToNodes(nodes, *s, change_type, eligible);
    log_->Info("subscription change notification sent", "subscription_sid", s->SID, "change_type", change_type,
               "total_nodes", nodes.size(), "notified_nodes", notified);
  }
  // A plan changed back is no plan left.
  if (order.LeftPlanID != 0 && order.LeftPlanID != s->PlanID) TellPlanLeft(ctx, *s, order.LeftPlanID, nodes);
}

// Tells the plan's nodes from the s it is given, without reading the row, and on the calling
// thread. It knows no plan left and does not count as a push for HoldFirstChange.
void SubscriptionSyncService::NotifySubscriptionChange(const shared::Context& ctx, const SyncSubscription& s,
                                                       std::string_view requested) {
  const bool eligible = IsEligible(s);
  const std::string change_type(EffectiveChangeType(requested, eligible));
  log_->Info("notifying nodes of subscription change", "subscription_id", s.ID, "subscription_sid", s.SID, "plan_id",
             s.PlanID, "change_type", change_type);
  const auto nodes = PlanNodes(ctx, s.PlanID);
  if (nodes.empty()) return;
  const int notified = SendToNodes(nodes, s, change_type, eligible);
  log_->Info("subscription change notification sent", "subscription_sid", s.SID, "change_type", change_type,
             "total_nodes", nodes.size(), "notified_nodes", notified);
}

// Goes from the plan to its groups, keeps those with status "active", and lists their nodes. No
// groups, no active ones or no nodes gives an empty list, whereas a store failure is logged and
// thrown on, so a caller can tell an empty plan from an unread one.
std::vector<domain::node::NodePtr> SubscriptionSyncService::PlanNodes(const shared::Context& ctx,
                                                                      std::uint64_t plan_id) {
  std::vector<PlanGroup> groups;
  if (auto failure = Capture([&] { groups = deps_.Groups->GetByPlanID(ctx, plan_id); })) {
    log_->Error("failed to get resource groups for plan", "plan_id", plan_id, "error", failure);
    std::rethrow_exception(failure);
  }
  if (groups.empty()) {
    log_->Debug("no resource groups found for plan, skipping notification", "plan_id", plan_id);
    return {};
  }
  std::vector<std::uint64_t> active;
  for (const auto& g : groups) {
    if (g.Status == "active") active.push_back(g.ID);
  }
  // Returning here keeps an empty group list from reaching the node filter.
  if (active.empty()) {
    log_->Debug("no active resource groups found for plan", "plan_id", plan_id);
    return {};
  }
  std::vector<domain::node::NodePtr> nodes;
  if (auto failure = Capture([&] { nodes = NodesInGroups(ctx, *deps_.Nodes, active); })) {
    log_->Error("failed to get nodes for resource groups", "plan_id", plan_id, "error", failure);
    std::rethrow_exception(failure);
  }
  if (nodes.empty()) log_->Debug("no nodes found in resource groups", "plan_id", plan_id);
  return nodes;
}

// Sends one subscription to each node connected here and returns how many sends went through.
// Nodes offline here are skipped without an error, and one failed send does not stop the rest.
// With 5 nodes, 2 of them offline and 1 failing, it returns 2.
int SubscriptionSyncService::SendToNodes(const std::vector<domain::node::NodePtr>& nodes, const SyncSubscription& s,
                                         std::string_view change_type, bool eligible) {
  const std::string key = deps_.SubscriberKey();
  int notified = 0;
  for (const auto& n : nodes) {
    if (!deps_.Hub->IsNodeOnline(n->ID())) continue;
    const std::vector<node::NodeSubscriptionInfo> records{RecordFor(s, eligible, key, PasswordMethod(*n))};
    // Noted before it goes: a whole list read before this push's read and
    // sent after it is followed by this subscription again, however the
    // two frames are queued (noted and not sent costs a spare push).
    NotePushed(n->ID(), s.ID);
    if (auto failure =
            Capture([&] { deps_.Hub->SendMessageToNode(n->ID(), SyncFrame(n->SID(), change_type, records)); })) {
      log_->Warn("failed to send subscription sync to node", "node_id", n->ID(), "node_sid", n->SID(), "error",
                 failure);
      continue;
    }
    HoldPushBehindList(n->ID());
    log_->Debug("subscription sync sent to node", "node_id", n->ID(), "node_sid", n->SID(), "change_type", change_type,
                "subscription_count", records.size());
    ++notified;
  }
  return notified;
}

// Removes the subscriber from nodes that only the old plan reaches. If the old plan has nodes 1, 2
// and 3 and the present one 2 and 4, nodes 1 and 3 are told.
void SubscriptionSyncService::TellPlanLeft(const shared::Context& ctx, const SyncSubscription& s,
                                           std::uint64_t left_plan_id,
                                           const std::vector<domain::node::NodePtr>& plan_nodes) {
  std::set<std::uint64_t> still;
  for (const auto& n : plan_nodes) still.insert(n->ID());
  std::vector<domain::node::NodePtr> left;
  for (auto& n : PlanNodes(ctx, left_plan_id)) {
    // A node the plan still reaches keeps the subscriber.
    if (!still.contains(n->ID())) left.push_back(std::move(n));
  }
  if (left.empty()) return;
  // Told as a subscriber that may not connect is told, whatever the row
  // says: the form the nodes already drop subscribers by.
  const int notified = SendToNodes(left, s, kSyncRemoved, false);
  log_->Info("nodes of the plan left told of subscription change", "subscription_sid", s.SID, "left_plan_id",
             left_plan_id, "total_nodes", left.size(), "notified_nodes", notified);
}

// Settles one node after its whole list. If the plan reaches the node, it is told the present
// state; if not, the plan may have changed since the list was read, and the node is told to drop
// the subscriber.
void SubscriptionSyncService::TellNode(const shared::Context& ctx, const SyncSubscription& s, std::uint64_t node_id,
                                       std::string_view requested) {
  for (const auto& n : PlanNodes(ctx, s.PlanID)) {
    if (n->ID() != node_id) continue;
    const bool eligible = IsEligible(s);
    SendToNodes({n}, s, EffectiveChangeType(requested, eligible), eligible);
    return;
  }
  const domain::node::NodePtr n =
      shared::errors::Observed([&] { return deps_.Nodes->GetByID(ctx, node_id); },
                               OnFailure(log_, "failed to get node for subscription sync", "node_id", node_id));
  if (n) SendToNodes({n}, s, kSyncRemoved, false);
}

// ---- whole lists

void SubscriptionSyncService::SyncHeldNodes(const shared::Context& ctx) {
  const auto nodes = deps_.Hub->NodeIDs();
  log_->Info("sending full subscriber lists to the nodes connected here", "nodes", nodes.size());
  for (const std::uint64_t id : nodes) {
    // Checked between nodes, so an expired context ends the round with the remaining nodes not
    // told.
    if (ctx.Done()) return;
    if (auto failure = Capture([&] { SyncSubscriptionsOnNodeConnect(ctx, id); })) {
      log_->Warn("failed to send full subscriber list to node", "node_id", id, "error", failure);
    }
  }
}

void SubscriptionSyncService::ActivationHeard(std::string_view subscription_sid) {
  deps_.Activations->Activated(subscription_sid);
}

void SubscriptionSyncService::ChangesMissed() { deps_.Activations->ChangesMissed(); }

// Counts rather than flags, as two lists for one node may be under way at once, such as a connect
// during SyncHeldNodes.
void SubscriptionSyncService::OpenList(std::uint64_t node_id) {
  std::lock_guard lock(lists_mu_);
  ++lists_[node_id].open;
}

// Takes the pushes noted so far and closes one list. With two lists open, the first to close takes
// {7} and queues it; if that push runs while the second is still open, NotePushed notes 7 again,
// and otherwise it is sent after the second has closed. Either way 7 follows both lists.
std::set<std::uint64_t> SubscriptionSyncService::CloseList(std::uint64_t node_id) {
  std::set<std::uint64_t> pushed;
  {
    std::lock_guard lock(lists_mu_);
    auto it = lists_.find(node_id);
    if (it == lists_.end()) return {};
    pushed = std::move(it->second.pushed);
    it->second.pushed.clear();
    if (--it->second.open == 0) lists_.erase(it);
  }
  // Only a push held in HoldPushBehindList waits for a list to close, so without the hold there is
  // nobody to wake.
  if (deps_.HoldList.count() > 0) lists_cv_.notify_all();
  return pushed;
}

// Notes nothing when no list is open. A push that came here before OpenList ran had read its row
// before the list is read, so the list is at least as new.
void SubscriptionSyncService::NotePushed(std::uint64_t node_id, std::uint64_t subscription_id) {
  std::lock_guard lock(lists_mu_);
  if (auto it = lists_.find(node_id); it != lists_.end()) it->second.pushed.insert(subscription_id);
}

// Sends a node its whole list and makes sure that pushes made meanwhile follow it. Suppose the
// list is read, then subscription 7 is suspended and its push sent, then the list goes out with 7
// still usable: CloseList returns 7, and the push queued for this node alone tells the removal
// again.
void SubscriptionSyncService::SyncSubscriptionsOnNodeConnect(const shared::Context& ctx, std::uint64_t node_id) {
  // Before the list is read. Opened any later, a push sent between the read and the opening would
  // not be noted, and the older list would stand.
  OpenList(node_id);
  struct Close {
    SubscriptionSyncService* self;
    std::uint64_t node;
    ~Close() {
      // Pushed again after the list, each reading its row then: the list,
      // read before them, must not have the last word.
      for (const std::uint64_t id : self->CloseList(node)) self->Queue({id, kSyncAdded, 0, node});
    }
  } close{this, node_id};
  const auto subscriptions =
      shared::errors::Observed([&] { return deps_.Subscribers->GetActiveSubscriptionsByNodeID(ctx, node_id); },
                               OnFailure(log_, "failed to get subscriptions for node on connect", "node_id", node_id));
  HoldList(node_id);
  FullSyncSubscriptionsToNode(ctx, node_id, subscriptions);
}

void SubscriptionSyncService::FullSyncSubscriptionsToNode(const shared::Context& ctx, std::uint64_t node_id,
                                                          const std::vector<node::NodeSubscriber>& subscriptions) {
  if (!deps_.Hub->IsNodeOnline(node_id)) {
    log_->Debug("node offline, skipping subscription full sync", "node_id", node_id);
    return;
  }
  const domain::node::NodePtr n =
      shared::errors::Observed([&] { return deps_.Nodes->GetByID(ctx, node_id); },
                               OnFailure(log_, "failed to get node for subscription sync", "node_id", node_id));
  const std::string key = deps_.SubscriberKey();
  // Same conversion and method as in RecordFor, so that a single push and the list give a
  // subscriber the same password.
  auto records = node::ToNodeSubscriptionsResponse(subscriptions, key, PasswordMethod(*n));
  // Shadowsocks and Trojan nodes get one more entry, with the server password other nodes use to
  // reach them. It counts in subscription_count below, so 10 subscribers are logged as 11.
  if (std::string password = NodeServerPassword(*deps_.Credentials, *n); !password.empty()) {
    records.push_back(node::NodeForwardingEntry(n->SID(), std::move(password)));
  }
  // Goes out as kSyncAdded; nothing in the frame marks it as a whole list.
  shared::errors::Observed([&] { deps_.Hub->SendMessageToNode(node_id, SyncFrame(n->SID(), kSyncAdded, records)); },
                           OnFailure(log_, shared::logger::Level::Warn, "failed to send subscription sync to node",
                                     "node_id", node_id, "node_sid", n->SID()));
  log_->Info("full subscription sync sent to node", "node_id", node_id, "node_sid", n->SID(), "subscription_count",
             records.size());
}

// ---- testing.hold_push_ms

void SubscriptionSyncService::HoldFirstChange(std::uint64_t subscription_id) {
  // Holds back the first change of each subscription until some push of it ends or the time is up;
  // zero switches this off. The change's own push is not queued yet, so only another one can end
  // the wait early.
  const auto hold = deps_.HoldFirstChange;
  if (hold.count() <= 0) return;
  std::unique_lock lock(hold_mu_);
  if (!held_.insert(subscription_id).second) return;
  // Taken under the lock the wait uses, so a push that ends in between is not missed: from 0, one
  // push makes 1 and the wait ends.
  const std::uint64_t before = pushed_[subscription_id];
  log_->Info("holding back a subscription change (testing.hold_push_ms)", "subscription_id", subscription_id, "hold_ms",
             hold.count());
  hold_cv_.wait_for(lock, hold, [&] { return pushed_[subscription_id] > before; });
}

// Holds back a list already read until a push has gone to the node or the time is up. The wait
// gives up lists_mu_, so NotePushed and HoldPushBehindList can go on.
void SubscriptionSyncService::HoldList(std::uint64_t node_id) {
  const auto hold = deps_.HoldList;
  if (hold.count() <= 0) return;
  std::unique_lock lock(lists_mu_);
  const std::uint64_t before = sent_to_[node_id];
  log_->Info("holding back a whole list (testing.hold_list_ms)", "node_id", node_id, "hold_ms", hold.count());
  lists_cv_.wait_for(lock, hold, [&] { return sent_to_[node_id] > before; });
}

// The other half of HoldList: counts a sent push, which frees a held list, then waits until the
// node has no list open or the time is up.
void SubscriptionSyncService::HoldPushBehindList(std::uint64_t node_id) {
  const auto hold = deps_.HoldList;
  if (hold.count() <= 0) return;
  std::unique_lock lock(lists_mu_);
  // Counted and announced before waiting. The other way round, the list would wait for this push
  // and the push for the list, each until its time ran out.
  ++sent_to_[node_id];
  lists_cv_.notify_all();
  if (!lists_.contains(node_id)) return;
  log_->Info("holding back a push behind a whole list (testing.hold_list_ms)", "node_id", node_id, "hold_ms",
             hold.count());
  lists_cv_.wait_for(lock, hold, [&] { return !lists_.contains(node_id); });
}

void SubscriptionSyncService::Pushed(std::uint64_t subscription_id) {
  if (deps_.HoldFirstChange.count() <= 0) return;
  {
    std::lock_guard lock(hold_mu_);
    ++pushed_[subscription_id];
  }
  hold_cv_.notify_all();
}

// ---- forwarding rules

void SubscriptionSyncService::SwitchRules(const shared::Context& ctx, std::uint64_t subscription_id) {
  // The locked row, not the order, decides between on and off, and all rules are written in one
  // transaction. Agents are told and the old record cleared only after it commits; done lives
  // outside the transaction to carry its results there.
  RuleSwitch done;
  std::exception_ptr failure;
  for (int attempt = 1;; ++attempt) {
    // A run that was rolled back must leave nothing behind: its counts and told rules describe
    // writes that no longer exist.
    done = RuleSwitch{};
    failure = Capture([&] {
      deps_.Transactions->RunInTransaction(ctx, [&](const shared::Context& tx) {
        const auto row = deps_.Subscriptions->LockByID(tx, subscription_id);
        if (!row) return;
        done.found = true;
        done.on = RulesOn(*row);
        if (done.on) {
          EnableForwardRules(tx, subscription_id, done);
        } else {
          DisableForwardRules(tx, subscription_id, done);
        }
      });
    });
    // Success and failures other than a deadlock end the loop at once. A deadlock on the third run
    // leaves failure set and is reported below.
    if (!failure || !shared::db::IsDeadlock(failure) || attempt >= kSwitchAttempts) break;
  }
  if (failure) {
    // Nothing was stored: the rules, their marks and what the agents heard
    // stay as they were.
    log_->Warn("failed to switch forward rules for subscription", "subscription_id", subscription_id, "error", failure);
    return;
  }
  if (!done.found) {
    log_->Warn("subscription not found for forward rules switch", "subscription_id", subscription_id);
    return;
  }
  // What an earlier version recorded is spent once the activation is
  // stored; kept on a partial failure, so that the next activation
  // finishes the job.
  if (done.on && done.errors.empty() && !done.legacy.empty()) {
    // Under ctx, as the transaction and its context are over. If this fails, the next activation
    // reads the same ids again.
    if (auto forgot = Capture([&] { deps_.RuleLedger->Forget(ctx, subscription_id, done.legacy); })) {
      log_->Warn("failed to clear the record of disabled forward rules", "subscription_id", subscription_id, "error",
                 forgot);
    }
  }
  // After the commit, each push deciding from the rule and its
  // subscription as they stand when it runs: whichever of two switches'
  // pushes runs last tells what the last one stored.
  for (const auto& rule : done.told) NotifyRuleAgents(rule, done.on ? kSyncAdded : kSyncRemoved);
  if (done.total == 0) {
    log_->Debug("no forward rules found for subscription", "subscription_id", subscription_id);
    return;
  }
  if (done.on) {
    log_->Info("forward rules enabled for unsuspended subscription", "subscription_id", subscription_id, "total_rules",
               done.total, "enabled_count", done.changed, "left_disabled", done.left_off);
  } else {
    log_->Info("forward rules disabled for suspended subscription", "subscription_id", subscription_id, "total_rules",
               done.total, "disabled_count", done.changed);
  }
  if (!done.errors.empty()) {
    log_->Warn(done.on ? "failed to enable forward rules for subscription"
                       : "failed to disable forward rules for subscription",
               "subscription_id", subscription_id, "error",
               (done.on ? "partial failure enabling rules: " : "partial failure disabling rules: ") +
                   JoinedErrors(done.errors));
  }
}

// Switches off the rules that are on and marks them, so that EnableForwardRules can later tell
// them from rules that were off already.
void SubscriptionSyncService::DisableForwardRules(const shared::Context& tx, std::uint64_t subscription_id,
                                                  RuleSwitch& out) {
  std::vector<domain::forward::ForwardRule> rules = shared::errors::Observed(
      [&] { return deps_.ForwardRules->ListBySubscriptionID(tx, subscription_id); },
      OnFailure(log_, "failed to list forward rules for subscription", "subscription_id", subscription_id));
  out.total = rules.size();
  for (auto& r : rules) {
    // Already off: left as it is, with or without the mark, so the next activation does not bring
    // back a rule that was off for another reason.
    if (!r.IsEnabled()) continue;
    // Off and marked as the subscription's in one write, which commits or
    // rolls back with the rest of the switch.
    r.SwitchOffWithSubscription();
    if (auto failure = Capture([&] { deps_.ForwardRules->Update(tx, r); })) {
      log_->Warn("failed to update forward rule", "rule_id", r.SID(), "error", failure);
      // A deadlock undid the whole switch: it runs again from its lock.
      if (shared::db::IsDeadlock(failure)) std::rethrow_exception(failure);
      out.errors.push_back("rule " + r.SID() + " update: " + shared::errors::Message(failure));
      continue;
    }
    ++out.changed;
    out.told.push_back(std::move(r));
  }
}

// Sorts the rules into three: on already (told again), off for another reason (left alone), and
// off with the subscription (checked, then enabled). With one of each and a target that passes,
// total is 3, changed is 1 and told holds 2.
void SubscriptionSyncService::EnableForwardRules(const shared::Context& tx, std::uint64_t subscription_id,
                                                 RuleSwitch& out) {
  std::vector<domain::forward::ForwardRule> rules = shared::errors::Observed(
      [&] { return deps_.ForwardRules->ListBySubscriptionID(tx, subscription_id); },
      OnFailure(log_, "failed to list forward rules for subscription", "subscription_id", subscription_id));
  out.total = rules.size();
  if (rules.empty()) return;

  // Only what a deactivation switched off comes back on: the rules it
  // marked, and those an earlier version recorded in Redis (without Redis
  // the marks alone; the rest waits for the next activation).
  if (auto failure = Capture([&] { out.legacy = deps_.RuleLedger->Recorded(tx, subscription_id); })) {
    // out.legacy stays empty, so SwitchRules does not call Forget and the record is kept.
    log_->Warn("failed to read the record of disabled forward rules", "subscription_id", subscription_id, "error",
               failure);
  }
  const std::set<std::uint64_t> legacy(out.legacy.begin(), out.legacy.end());

  // A rule comes back on as an owner's enable would switch it on: not
  // while its target node is gone or its target is not public. Such a rule
  // stays off, its mark spent, and the activation goes on.
  const forward::RuleTargets targets(deps_.Nodes);
  for (auto& r : rules) {
    if (r.IsEnabled()) {
      // Already on: its agents are told again, since a notice of it read
      // while the subscription was not usable told them nothing (an enable
      // heard just after a suspension was stored), and no later switch
      // changes it.
      out.told.push_back(std::move(r));
      continue;
    }
    if (!r.SwitchedOffWithSubscription() && !legacy.contains(r.ID())) continue;
    if (auto failure = Capture([&] { targets.CheckEnable(tx, r); })) {
      const auto refusal = shared::errors::GetAppError(failure);
      // A Validation error is the check's verdict on the target. Any other failure says nothing
      // about it, so it is gathered as an error and the mark stays for the next activation.
      if (refusal && refusal->Type() == shared::errors::ErrorType::Validation) {
        log_->Warn("forward rule left disabled on activation", "subscription_id", subscription_id, "rule_id", r.SID(),
                   "error", failure);
        ++out.left_off;
        // A rule known from the old record alone has no mark to spend, so nothing is written for
        // it.
        if (r.SwitchedOffWithSubscription()) {
          r.Disable();
          if (auto unmarked = Capture([&] { deps_.ForwardRules->Update(tx, r); })) {
            log_->Warn("failed to update forward rule", "rule_id", r.SID(), "error", unmarked);
            if (shared::db::IsDeadlock(unmarked)) std::rethrow_exception(unmarked);
            out.errors.push_back("rule " + r.SID() + " update: " + shared::errors::Message(unmarked));
          }
        }
      } else {
        log_->Warn("failed to check forward rule target", "rule_id", r.SID(), "error", failure);
        out.errors.push_back("rule " + r.SID() + " target: " + shared::errors::Message(failure));
      }
      continue;
    }
    r.Enable();
    if (auto failure = Capture([&] { deps_.ForwardRules->Update(tx, r); })) {
      log_->Warn("failed to update forward rule", "rule_id", r.SID(), "error", failure);
      if (shared::db::IsDeadlock(failure)) std::rethrow_exception(failure);
      out.errors.push_back("rule " + r.SID() + " update: " + shared::errors::Message(failure));
      continue;
    }
    ++out.changed;
    out.told.push_back(std::move(r));
  }
}

// Tells the agents with a part in the rule: the entry agent in every case, the exit agent for an
// entry rule that names one, and the chain agents for the types that need them. A failed notice is
// logged at Debug and the others still go out.
void SubscriptionSyncService::NotifyRuleAgents(const domain::forward::ForwardRule& rule, std::string_view switched) {
  const auto& syncer = deps_.ForwardAgents;
  auto notify = [&](std::uint64_t agent, const char* skipped) {
    // A background context, so that a request that ends meanwhile does not cut the notices short.
    if (auto failure =
            Capture([&] { syncer->NotifyRuleSwitched(shared::Context::Background(), agent, rule.SID(), switched); })) {
      log_->Debug(skipped, "rule_id", rule.SID(), "agent_id", agent, "reason", shared::errors::Message(failure));
    }
  };
  notify(rule.AgentID(), "config sync notification skipped for entry agent");
  if (rule.RuleType().IsEntry() && rule.ExitAgentID() != 0) {
    notify(rule.ExitAgentID(), "config sync notification skipped for exit agent");
  }
  if (rule.RuleType().RequiresChainAgents()) {
    for (std::uint64_t agent : rule.ChainAgentIDs()) notify(agent, "config sync notification skipped for chain agent");
  }
}

// ---- SubscriptionEventHandler

SubscriptionEventHandler::SubscriptionEventHandler(std::shared_ptr<SubscriptionSyncService> sync,
                                                   shared::logger::LoggerPtr logger)
    : sync_(std::move(sync)), log_(std::move(logger)) {}

// Ends the contexts first, which is what makes Subscribe return, then joins. The threads use this
// object, so they must be gone before its members; the joins run outside the lock, on the vector
// taken over by the swap.
SubscriptionEventHandler::~SubscriptionEventHandler() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    for (const auto& stop : stops_) stop();
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

void SubscriptionEventHandler::StartSubscriber(const shared::Context& ctx,
                                               std::shared_ptr<SubscriptionEventSubscriber> subscriber) {
  // A context of its own under the caller's, so the destructor can end the subscriber even if the
  // caller's goes on.
  auto [run_ctx, stop] = ctx.WithCancel();
  std::lock_guard lock(mu_);
  stops_.push_back(stop);
  threads_.emplace_back([this, run_ctx = run_ctx, subscriber = std::move(subscriber)] {
    shared::utils::NameThisThread("sub-event-recv");
    log_->Info("starting subscription event subscriber");
    auto failure = Capture([&] {
      subscriber->Subscribe(
          run_ctx, [this](const shared::Context& c, const SubscriptionChangeEvent& e) { HandleEvent(c, e); },
          // Events published while the channel was lost are gone: the
          // nodes connected here get their whole lists again.
          [this, run_ctx] {
            sync_->ChangesMissed();
            sync_->SyncHeldNodes(run_ctx.WithTimeout(kPushTimeout * 10));
          });
    });
    // A failure after the context has ended is part of stopping and is not logged.
    if (failure && !run_ctx.Done()) {
      log_->Error("subscription event subscriber stopped unexpectedly", "error", failure);
    }
  });
}

// Translates the channel's change type into the push request and queues it. The event's context is
// not used, as the queued push makes its own.
void SubscriptionEventHandler::HandleEvent(const shared::Context&, const SubscriptionChangeEvent& event) {
  log_->Debug("handling subscription change event", "subscription_id", event.SubscriptionID, "subscription_sid",
              event.SubscriptionSID, "change_type", event.ChangeType);
  std::string_view requested;
  if (event.ChangeType == kChangeActivation) {
    requested = kSyncAdded;
  } else if (event.ChangeType == kChangeDeactivation) {
    requested = kSyncRemoved;
  } else if (event.ChangeType == kChangeUpdate) {
    requested = kSyncUpdated;
  } else {
    log_->Warn("unknown subscription change type", "subscription_id", event.SubscriptionID, "change_type",
               event.ChangeType);
    return;
  }
  // First, before the store is read: a node may report the subscription
  // to this process as soon as the other one has pushed it.
  if (requested != kSyncRemoved) sync_->ActivationHeard(event.SubscriptionSID);
  sync_->ChangeHeard(event.SubscriptionID, requested, event.LeftPlanID);
}

}  // namespace tavok::application::nodesync
