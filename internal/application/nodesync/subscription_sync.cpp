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
#include "internal/shared/biztime/biztime.hpp"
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
node::NodeSubscriptionInfo RecordFor(const SyncSubscription& s, const std::string& key, const std::string& method) {
  auto eligible = node::ToNodeSubscriptionsResponse({ToNodeSubscriber(s)}, key, method);
  if (!eligible.empty()) return std::move(eligible.front());
  node::NodeSubscriptionInfo info;
  info.SubscriptionID = s.SID;
  info.Name = s.SID;
  info.ExpireTime = std::chrono::floor<std::chrono::seconds>(s.EndDate).time_since_epoch().count();
  return info;
}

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

}  // namespace

SyncSubscription ToSyncSubscription(const domain::subscription::Subscription& s) {
  return SyncSubscription{s.ID(),      s.SID(),      s.UUID(), s.UserID(), s.PlanID(), s.Status().String(),
                          s.EndDate(), s.StartDate()};
}

bool IsEligible(const SyncSubscription& s) {
  return domain::subscription::IsUsableAt(s.Status, s.StartDate, s.EndDate, shared::biztime::NowUTC());
}

std::string_view EffectiveChangeType(std::string_view requested, bool eligible) {
  if (!eligible) return kSyncRemoved;
  return requested == kSyncUpdated ? kSyncUpdated : kSyncAdded;
}

// ---- SubscriptionSyncService

SubscriptionSyncService::SubscriptionSyncService(SubscriptionSyncDeps deps, shared::logger::LoggerPtr logger)
    : deps_(std::move(deps)),
      log_(shared::logger::Required(std::move(logger), "SubscriptionSyncService")),
      pushes_(deps_.Pushes) {
  const auto require = [](bool present, const char* what) {
    if (!present) throw std::invalid_argument(std::string("SubscriptionSyncService: no ") + what);
  };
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

SubscriptionSyncService::~SubscriptionSyncService() { pushes_->Stop(); }

void SubscriptionSyncService::WaitPushes() { pushes_->WaitIdle(); }

void SubscriptionSyncService::DrainPushes() { pushes_->Stop(); }

void SubscriptionSyncService::Queue(SyncSubscription s, std::string_view requested) {
  const std::string key = std::to_string(s.ID);
  pushes_->Post(key, [this, s = std::move(s), requested] {
    const auto ctx = shared::Context::Background().WithTimeout(kPushTimeout);
    if (auto failure = Capture([&] { NotifySubscriptionChange(ctx, s, requested); })) {
      log_->Warn("failed to notify nodes of subscription change", "subscription_id", s.ID, "error", failure);
    }
  });
}

void SubscriptionSyncService::NotifySubscriptionActivation(const shared::Context& ctx,
                                                           const domain::subscription::Subscription& subscription) {
  auto s = ToSyncSubscription(subscription);
  SwitchRulesAndPublish(ctx, s, true);
  Queue(std::move(s), kSyncAdded);
}

void SubscriptionSyncService::NotifySubscriptionDeactivation(const shared::Context& ctx,
                                                             const domain::subscription::Subscription& subscription) {
  auto s = ToSyncSubscription(subscription);
  SwitchRulesAndPublish(ctx, s, false);
  Queue(std::move(s), kSyncRemoved);
}

void SubscriptionSyncService::NotifySubscriptionUpdate(const shared::Context& ctx,
                                                       const domain::subscription::Subscription& subscription) {
  auto s = ToSyncSubscription(subscription);
  PublishUpdate(ctx, s);
  Queue(std::move(s), kSyncUpdated);
}

void SubscriptionSyncService::PublishUpdate(const shared::Context& ctx, const SyncSubscription& s) {
  // A renewal may bring an ended subscription back: noted as an activation.
  deps_.Activations->Activated(s.SID);
  // A renewal's new end date reaches the nodes of every process.
  if (auto failure = Capture([&] { deps_.Events->PublishUpdate(ctx, s.ID, s.SID); })) {
    log_->Warn("failed to publish update event", "subscription_id", s.ID, "error", failure);
  }
}

void SubscriptionSyncService::SwitchRulesAndPublish(const shared::Context& ctx, const SyncSubscription& s,
                                                    bool activation) {
  if (activation) {
    // Noted before the nodes can hear of it (the push is queued after
    // this), and here rather than through the channel, whose echo this
    // process skips.
    deps_.Activations->Activated(s.SID);
    if (auto failure = Capture([&] { EnableForwardRules(ctx, s.ID); })) {
      log_->Warn("failed to enable forward rules for subscription", "subscription_id", s.ID, "error", failure);
    }
  } else if (auto failure = Capture([&] { DisableForwardRules(ctx, s.ID); })) {
    log_->Warn("failed to disable forward rules for subscription", "subscription_id", s.ID, "error", failure);
  }
  if (auto failure = Capture([&] {
        if (activation) {
          deps_.Events->PublishActivation(ctx, s.ID, s.SID);
        } else {
          deps_.Events->PublishDeactivation(ctx, s.ID, s.SID);
        }
      })) {
    log_->Warn(activation ? "failed to publish activation event" : "failed to publish deactivation event",
               "subscription_id", s.ID, "error", failure);
  }
}

void SubscriptionSyncService::NotifySubscriptionActivation(const shared::Context& ctx, const SyncSubscription& s) {
  SwitchRulesAndPublish(ctx, s, true);
  NotifySubscriptionChange(ctx, s, kSyncAdded);
}

void SubscriptionSyncService::NotifySubscriptionDeactivation(const shared::Context& ctx, const SyncSubscription& s) {
  SwitchRulesAndPublish(ctx, s, false);
  NotifySubscriptionChange(ctx, s, kSyncRemoved);
}

void SubscriptionSyncService::NotifySubscriptionUpdate(const shared::Context& ctx, const SyncSubscription& s) {
  PublishUpdate(ctx, s);
  NotifySubscriptionChange(ctx, s, kSyncUpdated);
}

namespace {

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

void SubscriptionSyncService::NotifySubscriptionChange(const shared::Context& ctx, const SyncSubscription& s,
                                                       std::string_view requested) {
  const bool eligible = IsEligible(s);
  const std::string change_type(EffectiveChangeType(requested, eligible));
  log_->Info("notifying nodes of subscription change", "subscription_id", s.ID, "subscription_sid", s.SID, "plan_id",
             s.PlanID, "change_type", change_type);

  std::vector<PlanGroup> groups;
  if (auto failure = Capture([&] { groups = deps_.Groups->GetByPlanID(ctx, s.PlanID); })) {
    log_->Error("failed to get resource groups for plan", "plan_id", s.PlanID, "error", failure);
    std::rethrow_exception(failure);
  }
  if (groups.empty()) {
    log_->Debug("no resource groups found for plan, skipping notification", "plan_id", s.PlanID);
    return;
  }
  std::vector<std::uint64_t> active;
  for (const auto& g : groups) {
    if (g.Status == "active") active.push_back(g.ID);
  }
  if (active.empty()) {
    log_->Debug("no active resource groups found for plan", "plan_id", s.PlanID);
    return;
  }

  std::vector<domain::node::NodePtr> nodes;
  if (auto failure = Capture([&] { nodes = NodesInGroups(ctx, *deps_.Nodes, active); })) {
    log_->Error("failed to get nodes for resource groups", "plan_id", s.PlanID, "error", failure);
    std::rethrow_exception(failure);
  }
  if (nodes.empty()) {
    log_->Debug("no nodes found in resource groups", "plan_id", s.PlanID);
    return;
  }

  const std::string key = deps_.SubscriberKey();
  int notified = 0;
  for (const auto& n : nodes) {
    if (!deps_.Hub->IsNodeOnline(n->ID())) continue;
    const std::vector<node::NodeSubscriptionInfo> records{RecordFor(s, key, PasswordMethod(*n))};
    if (auto failure =
            Capture([&] { deps_.Hub->SendMessageToNode(n->ID(), SyncFrame(n->SID(), change_type, records)); })) {
      log_->Warn("failed to send subscription sync to node", "node_id", n->ID(), "node_sid", n->SID(), "error",
                 failure);
      continue;
    }
    log_->Debug("subscription sync sent to node", "node_id", n->ID(), "node_sid", n->SID(), "change_type", change_type,
                "subscription_count", records.size());
    ++notified;
  }
  log_->Info("subscription change notification sent", "subscription_sid", s.SID, "change_type", change_type,
             "total_nodes", nodes.size(), "notified_nodes", notified);
}

void SubscriptionSyncService::SyncHeldNodes(const shared::Context& ctx) {
  const auto nodes = deps_.Hub->NodeIDs();
  log_->Info("sending full subscriber lists to the nodes connected here", "nodes", nodes.size());
  for (const std::uint64_t id : nodes) {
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

void SubscriptionSyncService::SyncSubscriptionsOnNodeConnect(const shared::Context& ctx, std::uint64_t node_id) {
  const auto subscriptions =
      shared::errors::Observed([&] { return deps_.Subscribers->GetActiveSubscriptionsByNodeID(ctx, node_id); },
                               OnFailure(log_, "failed to get subscriptions for node on connect", "node_id", node_id));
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
  auto records = node::ToNodeSubscriptionsResponse(subscriptions, key, PasswordMethod(*n));
  if (std::string password = NodeServerPassword(*deps_.Credentials, *n); !password.empty()) {
    records.push_back(node::NodeForwardingEntry(n->SID(), std::move(password)));
  }
  shared::errors::Observed([&] { deps_.Hub->SendMessageToNode(node_id, SyncFrame(n->SID(), kSyncAdded, records)); },
                           OnFailure(log_, shared::logger::Level::Warn, "failed to send subscription sync to node",
                                     "node_id", node_id, "node_sid", n->SID()));
  log_->Info("full subscription sync sent to node", "node_id", node_id, "node_sid", n->SID(), "subscription_count",
             records.size());
}

// ---- forwarding rules

std::vector<domain::forward::ForwardRule> SubscriptionSyncService::SubscriptionRules(const shared::Context& ctx,
                                                                                     std::uint64_t subscription_id) {
  auto rules = shared::errors::Observed(
      [&] { return deps_.ForwardRules->ListBySubscriptionID(ctx, subscription_id); },
      OnFailure(log_, "failed to list forward rules for subscription", "subscription_id", subscription_id));
  if (rules.empty()) log_->Debug("no forward rules found for subscription", "subscription_id", subscription_id);
  return rules;
}

void SubscriptionSyncService::DisableForwardRules(const shared::Context& ctx, std::uint64_t subscription_id) {
  std::vector<domain::forward::ForwardRule> rules = SubscriptionRules(ctx, subscription_id);
  if (rules.empty()) return;

  // Written down before the rules change, so that a crash in between never
  // leaves a rule off that the activation would not switch back on.
  std::vector<std::uint64_t> enabled;
  for (const auto& r : rules) {
    if (r.IsEnabled()) enabled.push_back(r.ID());
  }
  if (!enabled.empty()) {
    if (auto failure = Capture([&] { deps_.RuleLedger->Record(ctx, subscription_id, enabled); })) {
      log_->Warn("failed to record forward rules disabled for subscription", "subscription_id", subscription_id,
                 "error", failure);
    }
  }

  std::vector<std::string> errors;
  int disabled = 0;
  for (auto& r : rules) {
    if (!r.IsEnabled()) continue;
    r.Disable();
    if (auto failure = Capture([&] { deps_.ForwardRules->Update(ctx, r); })) {
      log_->Warn("failed to update forward rule", "rule_id", r.SID(), "error", failure);
      errors.push_back("rule " + r.SID() + " update: " + shared::errors::Message(failure));
      continue;
    }
    ++disabled;
    NotifyRuleAgents(r, std::string(kSyncRemoved));
  }
  log_->Info("forward rules disabled for suspended subscription", "subscription_id", subscription_id, "total_rules",
             rules.size(), "disabled_count", disabled);
  if (!errors.empty()) throw shared::errors::Error("partial failure disabling rules: " + JoinedErrors(errors));
}

void SubscriptionSyncService::EnableForwardRules(const shared::Context& ctx, std::uint64_t subscription_id) {
  std::vector<domain::forward::ForwardRule> rules = SubscriptionRules(ctx, subscription_id);
  if (rules.empty()) return;

  // Only what a deactivation switched off comes back on.
  std::set<std::uint64_t> recorded;
  for (std::uint64_t id : deps_.RuleLedger->Recorded(ctx, subscription_id)) recorded.insert(id);

  // A rule comes back on as an owner's enable would switch it on: not
  // while its target node is gone or its target is not public. Such a rule
  // stays off, and the activation goes on.
  const forward::RuleTargets targets(deps_.Nodes);
  std::vector<std::string> errors;
  int enabled = 0;
  int left_off = 0;
  for (auto& r : rules) {
    if (r.IsEnabled() || !recorded.contains(r.ID())) continue;
    if (auto failure = Capture([&] { targets.CheckEnable(ctx, r); })) {
      const auto refusal = shared::errors::GetAppError(failure);
      if (refusal && refusal->Type() == shared::errors::ErrorType::Validation) {
        log_->Warn("forward rule left disabled on activation", "subscription_id", subscription_id, "rule_id", r.SID(),
                   "error", failure);
        ++left_off;
      } else {
        log_->Warn("failed to check forward rule target", "rule_id", r.SID(), "error", failure);
        errors.push_back("rule " + r.SID() + " target: " + shared::errors::Message(failure));
      }
      continue;
    }
    r.Enable();
    if (auto failure = Capture([&] { deps_.ForwardRules->Update(ctx, r); })) {
      log_->Warn("failed to update forward rule", "rule_id", r.SID(), "error", failure);
      errors.push_back("rule " + r.SID() + " update: " + shared::errors::Message(failure));
      continue;
    }
    ++enabled;
    NotifyRuleAgents(r, std::string(kSyncAdded));
  }
  log_->Info("forward rules enabled for unsuspended subscription", "subscription_id", subscription_id, "total_rules",
             rules.size(), "enabled_count", enabled, "left_disabled", left_off);
  if (!errors.empty()) throw shared::errors::Error("partial failure enabling rules: " + JoinedErrors(errors));
  // Kept on a partial failure, so that the next activation finishes the job.
  if (!recorded.empty()) {
    if (auto failure = Capture([&] { deps_.RuleLedger->Clear(ctx, subscription_id); })) {
      log_->Warn("failed to clear the record of disabled forward rules", "subscription_id", subscription_id, "error",
                 failure);
    }
  }
}

void SubscriptionSyncService::NotifyRuleAgents(const domain::forward::ForwardRule& rule,
                                               const std::string& change_type) {
  const auto& syncer = deps_.ForwardAgents;
  // In the caller's thread: the notices of one rule leave in the order of
  // its switches, before the change is answered.
  auto notify = [this, syncer, sid = rule.SID(), change_type](std::uint64_t agent, const char* skipped) {
    if (auto failure =
            Capture([&] { syncer->NotifyRuleChange(shared::Context::Background(), agent, sid, change_type); })) {
      log_->Debug(skipped, "rule_id", sid, "agent_id", agent, "reason", shared::errors::Message(failure));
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

SubscriptionEventHandler::SubscriptionEventHandler(std::shared_ptr<SyncSubscriptionReader> subscriptions,
                                                   std::shared_ptr<SubscriptionSyncService> sync,
                                                   shared::logger::LoggerPtr logger)
    : subscriptions_(std::move(subscriptions)), sync_(std::move(sync)), log_(std::move(logger)) {}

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
    if (failure && !run_ctx.Done()) {
      log_->Error("subscription event subscriber stopped unexpectedly", "error", failure);
    }
  });
}

void SubscriptionEventHandler::HandleEvent(const shared::Context& ctx, const SubscriptionChangeEvent& event) {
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
  std::optional<SyncSubscription> s;
  if (auto failure = Capture([&] { s = subscriptions_->GetByID(ctx, event.SubscriptionID); })) {
    log_->Warn("failed to get subscription for event handling", "subscription_id", event.SubscriptionID, "error",
               failure);
    return;
  }
  if (!s) {
    log_->Warn("subscription not found for event handling", "subscription_id", event.SubscriptionID);
    return;
  }
  if (auto failure = Capture([&] { sync_->NotifySubscriptionChange(ctx, *s, requested); })) {
    log_->Warn("failed to notify local nodes of subscription change", "subscription_id", event.SubscriptionID, "error",
               failure);
  }
}

}  // namespace tavok::application::nodesync
