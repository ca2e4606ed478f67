/*
 * Builds the forwarding subsystem in two stages and adapts other subsystems' stores to the ports
 * that forwarding declares. NewForwardAgents makes what concerns connected agents: status stores,
 * configuration sync, probes and the report use cases. NewForward takes that result and adds the
 * rule and agent handlers, the traffic path and the agents' API and token check. Both stages share
 * the same rule and agent stores, token service and status stores, so a report, a push and an
 * administrator's view meet in the same objects. Rule traffic enters through one intake, is staged
 * in Redis, and reaches the database when the flush task runs.
 */
#include "internal/interfaces/http/wire/forward.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/application/adminhub/admin_hub.hpp"
#include "internal/application/agenthub/agent_hub.hpp"
#include "internal/application/agents/agent_callbacks.hpp"
#include "internal/application/agents/agent_reach.hpp"
#include "internal/application/agents/change_announcer.hpp"
#include "internal/application/agents/forward_agent_messages.hpp"
#include "internal/application/forward/agents/agent_use_cases.hpp"
#include "internal/application/forward/agents/config_sync.hpp"
#include "internal/application/forward/agents/probe_service.hpp"
#include "internal/application/forward/dto/forward_agent_dto.hpp"
#include "internal/application/forward/rule_targets.hpp"
#include "internal/application/forward/usecases/batch_forward_rule_use_case.hpp"
#include "internal/application/forward/usecases/create_forward_rule_use_case.hpp"
#include "internal/application/forward/usecases/forward_agent_query_use_cases.hpp"
#include "internal/application/forward/usecases/forward_agent_use_cases.hpp"
#include "internal/application/forward/usecases/owner_rule_use_cases.hpp"
#include "internal/application/forward/usecases/rule_query_use_cases.hpp"
#include "internal/application/forward/usecases/rule_state_use_cases.hpp"
#include "internal/application/forward/usecases/update_forward_rule_use_case.hpp"
#include "internal/application/intake/forward_traffic_intake.hpp"
#include "internal/application/invalidation/invalidation.hpp"
#include "internal/domain/node/repository.hpp"
#include "internal/domain/resource/repository.hpp"
#include "internal/domain/subscription/repository.hpp"
#include "internal/domain/subscription/subscription.hpp"
#include "internal/infrastructure/cache/redis_forward_stores.hpp"
#include "internal/infrastructure/cache/redis_forward_traffic_cache.hpp"
#include "internal/infrastructure/repository/forward_agent_repository.hpp"
#include "internal/infrastructure/repository/forward_rule_repository.hpp"
#include "internal/infrastructure/repository/forward_traffic_mover.hpp"
#include "internal/infrastructure/scheduler/periodic_task.hpp"
#include "internal/infrastructure/scheduler/staging_flush.hpp"
#include "internal/infrastructure/services/github_release_service.hpp"
#include "internal/infrastructure/services/subscription_traffic_buffer.hpp"
#include "internal/infrastructure/token/agent_token_service.hpp"
#include "internal/interfaces/http/handlers/forward_agent_api_handler.hpp"
#include "internal/interfaces/http/handlers/forward_agent_handler.hpp"
#include "internal/interfaces/http/handlers/forward_agent_hub_handler.hpp"
#include "internal/interfaces/http/handlers/forward_agent_version_handler.hpp"
#include "internal/interfaces/http/handlers/forward_rule_handler.hpp"
#include "internal/interfaces/http/handlers/owner_forward_rule_handlers.hpp"
#include "internal/interfaces/http/handlers/sse_handler.hpp"
#include "internal/interfaces/http/middleware/forward_access.hpp"
#include "internal/interfaces/http/middleware/forward_agent_token.hpp"
#include "internal/interfaces/http/wire/stores.hpp"
#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/config/config.hpp"
#include "internal/shared/db/transaction.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/json_text.hpp"
#include "internal/shared/utils/time_format.hpp"

namespace tavok::interfaces::http::wire {

namespace forward_app = application::forward;

namespace {

namespace agenthub = application::agenthub;
namespace agents = application::agents;
namespace errors = shared::errors;

// The plans of a user's subscriptions that give service now.
class SubscriptionPlans final : public forward_app::UserSubscriptionPlans {
 public:
  explicit SubscriptionPlans(std::shared_ptr<domain::subscription::SubscriptionRepository> subscriptions)
      : subscriptions_(std::move(subscriptions)) {}

  // Gives one entry for each active subscription, in the order of the store, and does not remove
  // duplicates: two active subscriptions to plan 7 give {7, 7}. A user without active
  // subscriptions gets an empty list.
  std::vector<std::uint64_t> ActivePlanIDs(const shared::Context& ctx, std::uint64_t user_id) override {
    std::vector<std::uint64_t> out;
    for (const auto& s : subscriptions_->GetActiveByUserID(ctx, user_id)) out.push_back(s->PlanID());
    return out;
  }

 private:
  std::shared_ptr<domain::subscription::SubscriptionRepository> subscriptions_;
};

// The group store as forwarding reads it.
class GroupLookup final : public forward_app::ResourceGroupLookup {
 public:
  explicit GroupLookup(std::shared_ptr<domain::resource::Repository> groups) : groups_(std::move(groups)) {}

  // An unknown SID is an empty result and not an error. An inactive group is still returned, with
  // its flag, so the caller has to look at the flag.
  std::optional<forward_app::GroupRef> GetBySID(const shared::Context& ctx, std::string_view sid) override {
    const auto group = groups_->GetBySID(ctx, sid);
    if (!group) return std::nullopt;
    return Ref(*group);
  }
  std::vector<forward_app::GroupRef> GetByPlanID(const shared::Context& ctx, std::uint64_t plan_id) override {
    std::vector<forward_app::GroupRef> out;
    for (const auto& group : groups_->GetByPlanID(ctx, plan_id)) {
      // Null entries are dropped, so the result may be shorter than what the store returned.
      // Inactive groups stay in.
      if (group) out.push_back(Ref(*group));
    }
    return out;
  }
  std::map<std::uint64_t, std::string> GetSIDsByIDs(const shared::Context& ctx,
                                                    const std::vector<std::uint64_t>& ids) override {
    return groups_->GetSIDsByIDs(ctx, ids);
  }

 private:
  // Fills GroupRef by position: ID, SID, name, plan ID and active flag. Both lookups go through
  // here so that they cannot disagree on a field.
  static forward_app::GroupRef Ref(const domain::resource::ResourceGroup& g) {
    return {g.ID(), g.SID(), g.Name(), g.PlanID(), g.IsActive()};
  }

  std::shared_ptr<domain::resource::Repository> groups_;
};

// Reads a node as the target of a rule. TargetNodeOf does the conversion, so this class decides
// only what a missing node means.
class NodeTargets final : public forward_app::TargetNodeReader {
 public:
  explicit NodeTargets(std::shared_ptr<domain::node::NodeRepository> nodes) : nodes_(std::move(nodes)) {}
  forward_app::TargetNode GetTargetNode(const shared::Context& ctx, std::uint64_t node_id) override {
    const auto n = nodes_->GetByID(ctx, node_id);
    // A missing node is thrown as a not-found error, unlike GroupLookup's empty result, because
    // the return type has no way to say "none".
    if (!n) throw errors::NewNotFoundError("node not found");
    return forward_app::TargetNodeOf(*n);
  }

 private:
  std::shared_ptr<domain::node::NodeRepository> nodes_;
};

// "Usable now" is the subscriptions' one definition, for the push and the
// pull alike.
class UsableSubscriptions final : public forward_app::SubscriptionStatusChecker {
 public:
  explicit UsableSubscriptions(std::shared_ptr<domain::subscription::SubscriptionRepository> subs)
      : subs_(std::move(subs)) {}
  // The answer holds only the subscriptions that the store found: asked for 1, 2 and 3 when 2 does
  // not exist, it has the keys 1 and 3. A caller has to treat a missing key as its own case, apart
  // from a subscription that is present but not usable.
  std::map<std::uint64_t, forward_app::SubscriptionInfo> GetByIDs(const shared::Context& ctx,
                                                                  const std::vector<std::uint64_t>& ids) override {
    std::map<std::uint64_t, forward_app::SubscriptionInfo> out;
    // Read once, so that all subscriptions of one call are judged at the same instant; reading it
    // in the loop could put two with the same end date on different sides of it.
    const auto now = shared::biztime::NowUTC();
    for (const auto& [id, s] : subs_->GetByIDs(ctx, ids)) {
      if (s) out[id] = forward_app::SubscriptionInfo{id, s->IsUsableAt(now), s->EndDate()};
    }
    return out;
  }

 private:
  std::shared_ptr<domain::subscription::SubscriptionRepository> subs_;
};

// The forward agents connected to this process: the pushes the notices run
// go to these.
class LocalAgentsPort final : public forward_app::ForwardAgentHub {
 public:
  explicit LocalAgentsPort(std::shared_ptr<agenthub::AgentHub> hub) : hub_(std::move(hub)) {}
  bool IsAgentOnline(std::uint64_t id) override { return hub_->IsAgentOnline(id); }
  // The frame is taken by value and moved on, so a caller that gives it up pays for no copy of the
  // text.
  void SendMessageToAgent(std::uint64_t id, std::string frame) override {
    hub_->SendMessageToAgent(id, std::move(frame));
  }

 private:
  std::shared_ptr<agenthub::AgentHub> hub_;
};

// Presents the release service as the lookup that forwarding expects. Only the release record
// needs converting; the other calls pass straight through, and what the service throws reaches the
// caller.
class ReleasesAdapter final : public forward_app::AgentReleaseLookup {
 public:
  explicit ReleasesAdapter(std::shared_ptr<infrastructure::services::GitHubReleaseService> r) : r_(std::move(r)) {}
  std::string GetVersion(const shared::Context& ctx) override { return r_->GetVersion(ctx); }
  forward_app::AgentRelease GetLatestReleaseWithVersionCheck(const shared::Context& ctx,
                                                             const std::string& current) override {
    const auto info = r_->GetLatestReleaseWithVersionCheck(ctx, current);
    // A PublishedAt equal to the default Instant counts as unset and becomes an empty string, so
    // that no made-up date is shown. Any other value is formatted as RFC 3339 with whole seconds.
    return forward_app::AgentRelease{info->Version, info->PublishedAt == shared::Instant{}
                                                        ? std::string()
                                                        : shared::utils::FormatRFC3339Seconds(info->PublishedAt)};
  }
  std::string GetDownloadURL(const shared::Context& ctx, const std::string& p, const std::string& a) override {
    return r_->GetDownloadURL(ctx, p, a);
  }
  std::string GetChecksum(const shared::Context& ctx, const std::string& p, const std::string& a) override {
    return r_->GetChecksum(ctx, p, a);
  }

 private:
  std::shared_ptr<infrastructure::services::GitHubReleaseService> r_;
};

// What the forward traffic intake needs of the rules: their lookup, and
// their counters (the stored ones, or the rule traffic buffer).
class RuleTrafficStore final : public application::intake::ForwardRuleLookup,
                               public application::intake::RuleTrafficCounters {
 public:
  // Holds both ways into the staging: the cache itself for traffic that must be acknowledged, and
  // the buffer for traffic that need not be. The buffer should be one that flushes into this same
  // cache, as NewForward arranges; otherwise the two paths would count in different places.
  RuleTrafficStore(std::shared_ptr<domain::forward::Repository> rules,
                   std::shared_ptr<infrastructure::cache::RedisForwardTrafficCache> staging,
                   std::shared_ptr<infrastructure::services::RuleTrafficBuffer> buffer)
      : rules_(std::move(rules)), staging_(std::move(staging)), buffer_(std::move(buffer)) {}
  std::map<std::string, domain::forward::ForwardRule> GetBySIDs(const shared::Context& ctx,
                                                                const std::vector<std::string>& sids) override {
    return rules_->GetBySIDs(ctx, sids);
  }
  // Goes around the buffer: the caller waits for the staging and gets its flags back unchanged.
  std::vector<bool> StageRuleTraffic(const shared::Context& ctx,
                                     const std::vector<forward_app::RuleCount>& items) override {
    return staging_->StageAcknowledged(ctx, items);
  }
  void BufferRuleTraffic(std::uint64_t rule_id, std::int64_t upload, std::int64_t download,
                         const std::optional<forward_app::RuleShare>& share) override {
    // Without a share the key is the rule alone; with one, the charged subscription is part of the
    // key. Traffic of rule 5 thus goes under {5}, and under {5, charged 9} when subscription 9
    // pays, which keeps the shares of different payers apart. The rule's own bytes are passed in
    // both cases; the share's bytes come on top as separate arguments.
    if (!share) return buffer_->AddTraffic({.rule_id = rule_id}, upload, download);
    buffer_->AddTraffic({.rule_id = rule_id, .charged_subscription_id = share->SubscriptionID}, upload, download,
                        share->Upload, share->Download);
  }
  // Blocks for up to `within` and passes on whether the buffer was flushed in that time, so a
  // caller must be able to handle false.
  bool WaitBufferStaged(std::chrono::milliseconds within) override { return buffer_->WaitFlushed(within); }

 private:
  std::shared_ptr<domain::forward::Repository> rules_;
  std::shared_ptr<infrastructure::cache::RedisForwardTrafficCache> staging_;
  std::shared_ptr<infrastructure::services::RuleTrafficBuffer> buffer_;
};

// The administrators' status snapshots of enabled agents; identities
// cached for 60 s so the once-a-second snapshot reads the database at most
// once a minute.
class AgentStatusSnapshots final : public application::adminhub::StatusQuerier {
 public:
  AgentStatusSnapshots(std::shared_ptr<domain::forward::AgentRepository> agents,
                       std::shared_ptr<forward_app::AgentStatusQuerier> statuses)
      : agents_(std::move(agents)), statuses_(std::move(statuses)) {}

  // Works in three steps: take the identities from the cache or the database, pick the agents
  // asked for, then read all their statuses in one call and visit each. The statuses are never
  // cached here, only the identities, so a renamed or newly enabled agent may take up to a minute
  // to show.
  void VisitBatchStatus(const std::vector<std::string>& sids,
                        const application::adminhub::StatusVisitor& visit) override {
    // One deadline covers both the identity load and the status read: if loading takes 7 s, the
    // statuses have 3 s left.
    const auto ctx = shared::Context::Background().WithTimeout(std::chrono::seconds(10));
    std::vector<domain::forward::AgentMetadata> meta;
    {
      // Held across the database read on purpose: callers that arrive while the cache is stale
      // wait for the one load instead of each starting their own.
      std::lock_guard lock(mu_);
      const auto now = std::chrono::steady_clock::now();
      // The flag is needed because the steady clock's zero point is arbitrary: an unset
      // `loaded_at_` could look less than 60 s old. The comparison is strict, so identities loaded
      // at 100 s are still used at 160 s and reloaded after that.
      if (!loaded_ || now - loaded_at_ > std::chrono::seconds(60)) {
        // If this throws, the flag and the time stay as they were, so the next call tries the load
        // again.
        cache_ = agents_->GetAllEnabledMetadata(ctx);
        loaded_ = true;
        loaded_at_ = now;
      }
      // Copied so that the status read and the visits below run without the lock, while another
      // call may replace the cache.
      meta = cache_;
    }
    // The agents asked for, in SID order, each once.
    std::map<std::string, const domain::forward::AgentMetadata*> by_sid;
    // An empty `sids` asks for all enabled agents; a SID that is unknown or disabled matches
    // nothing and is passed over. The map stores pointers into `meta`, so `meta` must not change
    // from here to the end of the method. For a repeated SID, emplace keeps the first entry.
    for (const auto& m : meta) {
      if (sids.empty() || std::find(sids.begin(), sids.end(), m.SID) != sids.end()) by_sid.emplace(m.SID, &m);
    }
    // Nothing matched, so the status store is not asked at all.
    if (by_sid.empty()) return;
    std::vector<std::uint64_t> ids;
    for (const auto& [sid, m] : by_sid) ids.push_back(m->ID);
    const auto statuses = statuses_->GetMultipleStatus(ctx, ids);
    for (const auto& [sid, m] : by_sid) {
      auto it = statuses.find(m->ID);
      // An agent without a stored status is skipped, not visited with empty data, so the visitor
      // may hear of fewer agents than were asked for.
      if (it == statuses.end()) continue;
      // The visitor runs outside the lock, so a slow one delays only its own snapshot.
      visit(sid, application::adminhub::AgentStatusData{
                     m->Name, shared::utils::DumpJSON(application::forward::dto::AgentStatusJSON(it->second))});
    }
  }

 private:
  std::shared_ptr<domain::forward::AgentRepository> agents_;
  std::shared_ptr<forward_app::AgentStatusQuerier> statuses_;
  // Guards the three fields below, which change together: a cache without its load time would be
  // used for too long or reloaded too soon.
  std::mutex mu_;
  bool loaded_ = false;
  std::chrono::steady_clock::time_point loaded_at_;
  std::vector<domain::forward::AgentMetadata> cache_;
};

// A forward agent as the hub's callbacks read it.
class AgentFactsAdapter final : public agents::AgentFactsReader {
 public:
  explicit AgentFactsAdapter(std::shared_ptr<domain::forward::AgentRepository> agents) : agents_(std::move(agents)) {}
  // Reads the store on each call, with no cache, so a changed name or mute setting counts from the
  // next callback. An agent that no longer exists gives an empty result.
  std::optional<agents::AgentFacts> GetAgentFacts(const shared::Context& ctx, std::uint64_t agent_id) override {
    const auto a = agents_->GetByID(ctx, agent_id);
    if (!a) return std::nullopt;
    return agents::AgentFacts{a->SID(), a->Name(), a->MuteNotification()};
  }

 private:
  std::shared_ptr<domain::forward::AgentRepository> agents_;
};

// How often the websocket rule traffic held while the store could not
// tell is tried again.
constexpr std::chrono::seconds kHeldRuleTrafficRetryInterval{1};
// Traffic passes of the forward agents at once.
constexpr std::size_t kForwardIntakeThreads = 2;
// Rule lookups of the traffic passes that may wait on a stalled database at
// once.
constexpr std::size_t kRuleLookupThreads = 2;
// Forward agent token lookups that may wait on a stalled database at once.
constexpr std::size_t kForwardTokenLookupThreads = 4;

}  // namespace

// Makes the agent-facing parts that the hub's callbacks need as well as NewForward. The order
// matters: targets, token service, status store and the usable check are made first, because
// configuration sync, probes and the report use cases are built from them.
ForwardAgentsDeps NewForwardAgents(const shared::config::Config& cfg, const shared::logger::LoggerPtr& logger,
                                   const Stores& stores,
                                   const std::shared_ptr<infrastructure::cache::RedisClient>& redis,
                                   const std::shared_ptr<agenthub::AgentHub>& hub,
                                   const std::shared_ptr<agents::AgentReach>& reach,
                                   const std::shared_ptr<agents::ChangeAnnouncer>& changes,
                                   const std::shared_ptr<infrastructure::services::GitHubReleaseService>& releases,
                                   std::shared_ptr<application::common::AgentRecordLimit> records) {
  ForwardAgentsDeps d;
  const auto& rules = stores.ForwardRules;
  const auto& agents = stores.ForwardAgents;
  d.Tokens = infrastructure::token::NewAgentTokenService(cfg.Forward.TokenSigningSecret);
  d.StatusStore = std::make_shared<infrastructure::cache::RedisForwardAgentStatusStore>(redis, logger);
  d.RuleStatusStore = std::make_shared<infrastructure::cache::RedisRuleSyncStatusStore>(redis, logger);
  // One object under two names: Connections is what the agent use cases and the version handler
  // take, Reach is what the hub handler takes.
  d.Connections = reach;
  d.Reach = reach;
  d.Changes = changes;
  d.Targets = std::make_shared<NodeTargets>(stores.Nodes);
  d.Usable = std::make_shared<UsableSubscriptions>(stores.Subscriptions);

  // Pushes go through LocalAgentsPort and so only to agents of this hub, whereas the probes below
  // send through the reach.
  d.ConfigSync = std::make_shared<forward_app::ConfigSyncService>(
      rules, agents, d.Targets, d.StatusStore, d.Tokens, std::make_shared<LocalAgentsPort>(hub), d.Usable, logger,
      std::chrono::milliseconds(cfg.Testing.HoldListMs));
  // A probe's hops may be connected to other processes; their results come
  // back through the reach.
  d.Probes = std::make_shared<forward_app::ProbeService>(rules, agents, d.Targets, d.StatusStore, d.Tokens, reach,
                                                         logger, forward_app::ProbeTimeouts{}, reach);
  // A tunnel port reported here reaches the agents before it anywhere.
  d.ReportStatus = std::make_shared<forward_app::ReportAgentStatusUseCase>(agents, d.StatusStore, d.StatusStore,
                                                                           changes, logger, records);
  d.ReportRuleSync =
      std::make_shared<forward_app::ReportRuleSyncStatusUseCase>(agents, d.RuleStatusStore, rules, logger, records);
  // Wraps the same use case that NewForward gives to the agents' API, so a status is handled alike
  // whichever way it arrives.
  d.StatusHandler = std::make_shared<agents::ForwardStatusHandler>(d.ReportStatus, logger, records);
  d.Releases = std::make_shared<ReleasesAdapter>(releases);
  // Keep this the one instance: each has a cache of its own, and a second would read the
  // identities from the database again.
  d.Snapshots = std::make_shared<AgentStatusSnapshots>(agents, d.StatusStore);
  d.Facts = std::make_shared<AgentFactsAdapter>(agents);
  return d;
}

// Joins stores, agent side and ports into the handlers, in this order: administrators' rules,
// owners' rules, agents, traffic, and the agents' own API. Each part reuses objects made before
// it, so moving a block up usually means moving what it takes as well.
ForwardDeps NewForward(const std::shared_ptr<shared::db::Database>& db, const shared::config::Config& cfg,
                       const Stores& stores, const ForwardAgentsDeps& agents_side, const ForwardPorts& ports,
                       const shared::logger::LoggerPtr& logger) {
  // The checked ports are tested before anything is built, so a missing one is reported by name
  // here and not as a null pointer during a request.
  if (!ports.Invalidation) throw std::invalid_argument("NewForward: the invalidation channel is not given");
  if (!ports.AgentRequests.Calls || !ports.AgentRequests.Answers || !ports.AgentRequests.Records) {
    throw std::invalid_argument("NewForward: the agents' request deps are not given");
  }
  if (!ports.ValidatedTokens) throw std::invalid_argument("NewForward: the memory of validated tokens is not given");
  if (!ports.StagingClock) throw std::invalid_argument("NewForward: Redis's clock is not given");
  if (!ports.TrafficLedger) throw std::invalid_argument("NewForward: the traffic ledger is not given");
  ForwardDeps deps;
  const auto& rules = stores.ForwardRules;
  const auto& agents = stores.ForwardAgents;
  const auto& nodes = stores.Nodes;
  const auto& plans = stores.Plans;
  // Create, reorder and batch share this manager, so that a batch and the creates it runs go
  // through the same one.
  const auto tx = shared::db::NewTransactionManager(db);
  deps.RuleRepo = rules;
  deps.AgentRepo = agents;
  deps.StatusStore = agents_side.StatusStore;
  deps.RuleStatusStore = agents_side.RuleStatusStore;
  // The one staging cache for rule traffic: the buffer, the acknowledged path, the flush and rule
  // deletion all use this object.
  deps.TrafficCache = std::make_shared<infrastructure::cache::RedisForwardTrafficCache>(
      ports.Redis, ports.Claims, std::make_shared<infrastructure::repository::ForwardTrafficMoverImpl>(db, logger),
      ports.StagingClock, logger, ports.AgentRequests.Records, ports.TrafficLedger);

  // These three are typed as the interfaces the use cases expect, so the conversion from the
  // concrete type happens once and the calls below pass the same pointer.
  const std::shared_ptr<forward_app::ResourceGroupLookup> groups = std::make_shared<GroupLookup>(stores.ResourceGroups);
  const std::shared_ptr<forward_app::RuleSyncStatusBatchQuerier> reports = agents_side.RuleStatusStore;
  const std::shared_ptr<forward_app::ForwardTrafficCache> traffic = deps.TrafficCache;
  // A change's notices leave in the request, after the commit and before
  // the answer (announcing is one publication): two changes made one after
  // the other reach the agents in that order.
  const forward_app::TaskRunner run = [](std::function<void()> task) { task(); };
  // The announcer made for the agent side, so that notices of rule changes and of reported
  // statuses leave through one object.
  const std::shared_ptr<agents::ChangeAnnouncer>& push = agents_side.Changes;

  // Built from the plans of a user's subscriptions, the plan store and the groups. Among the rule
  // use cases only update takes it.
  auto access = std::make_shared<forward_app::UserAgentAccess>(
      std::make_shared<SubscriptionPlans>(stores.Subscriptions), plans, groups, logger);
  // Takes the transaction manager but neither announcer nor runner, unlike update, delete, enable
  // and disable below.
  auto create =
      std::make_shared<forward_app::CreateForwardRuleUseCase>(rules, agents, nodes, groups, plans, logger, tx);
  auto update = std::make_shared<forward_app::UpdateForwardRuleUseCase>(rules, agents, nodes, groups, plans, access,
                                                                        push, run, logger);
  // Takes the traffic cache too, since a rule may still have staged traffic when it is deleted.
  auto remove = std::make_shared<forward_app::DeleteForwardRuleUseCase>(rules, traffic, push, run, logger);
  auto enable = std::make_shared<forward_app::EnableForwardRuleUseCase>(
      rules, std::make_shared<forward_app::RuleTargets>(nodes), push, run, logger);
  auto disable = std::make_shared<forward_app::DisableForwardRuleUseCase>(rules, push, run, logger);
  // Shared by the get and list use cases of administrators, users and subscriptions, so a rule's
  // view is filled in the same way for each.
  auto filler = std::make_shared<forward_app::RuleViewFiller>(agents, nodes, groups, reports, logger);

  handlers::ForwardRuleHandler::UseCases uc;
  uc.Create = create;
  uc.Get = std::make_shared<forward_app::GetForwardRuleUseCase>(rules, filler, logger);
  uc.Update = update;
  uc.Delete = remove;
  uc.List = std::make_shared<forward_app::ListForwardRulesUseCase>(rules, filler, logger);
  uc.Enable = enable;
  uc.Disable = disable;
  uc.ResetTraffic = std::make_shared<forward_app::ResetForwardRuleTrafficUseCase>(rules, logger);
  uc.Reorder = std::make_shared<forward_app::ReorderForwardRulesUseCase>(rules, tx, logger);
  uc.Probe = agents_side.Probes;
  // Runs the single-rule use cases made above instead of having its own, so a batch keeps their
  // checks and notices. They go in by position: create, delete, enable, disable, update.
  uc.Batch = std::make_shared<forward_app::BatchForwardRuleUseCase>(rules, create, remove, enable, disable, update, tx,
                                                                    logger);
  // Copied out because `uc` is moved into the handler just below; read after that, these members
  // might be null.
  auto reorder = uc.Reorder;
  auto batch = uc.Batch;
  auto get = uc.Get;
  deps.RuleHandler = std::make_shared<handlers::ForwardRuleHandler>(std::move(uc), logger);

  // The rules of users and subscriptions, over the same use cases and the
  // checks of the owners' plans.
  auto owners = std::make_shared<forward_app::ForwardSubscriptions>(stores.Subscriptions, plans, groups, logger);
  // One object holds the owners' plan checks; the quota middleware, the rule gate and the owners'
  // create and usage use cases all take it, so they apply the same limits.
  deps.Subscriptions = owners;
  deps.RuleOwner = std::make_shared<middleware::ForwardRuleOwnerMiddleware>(rules, logger);
  deps.Quota = std::make_shared<middleware::ForwardQuotaMiddleware>(rules, owners, logger);
  // Both usage use cases, the user's and the subscription's, measure traffic through this window,
  // so their figures rest on the same source.
  auto window = std::make_shared<forward_app::ForwardTrafficWindow>(ports.PeriodTraffic);
  // What the two owner handlers have in common, filled by position. Each handler gets a copy of
  // the pointers, so a request of a user and one of a subscription pass the same gate and the same
  // use cases as an administrator's.
  const handlers::OwnerRuleUseCases shared_uc{get,
                                              update,
                                              remove,
                                              enable,
                                              disable,
                                              reorder,
                                              std::make_shared<forward_app::OwnerRuleGate>(rules, owners, logger)};
  handlers::UserForwardRuleHandler::UseCases user_uc;
  // Built around the administrators' `create`, as is the subscriptions' version below, so a rule
  // is made by one use case whoever asks; these add the owner's side.
  user_uc.Create = std::make_shared<forward_app::CreateUserForwardRuleUseCase>(create, rules, owners, logger);
  user_uc.List = std::make_shared<forward_app::ListUserForwardRulesUseCase>(rules, filler, logger);
  user_uc.Usage = std::make_shared<forward_app::GetUserForwardUsageUseCase>(rules, owners, window, logger);
  // The same batch object that administrators use; only the user handler gets one here, not the
  // subscription handler.
  user_uc.Batch = batch;
  user_uc.Plans = owners;
  user_uc.Rule = shared_uc;
  deps.UserRuleHandler = std::make_shared<handlers::UserForwardRuleHandler>(std::move(user_uc), logger);
  handlers::SubscriptionForwardRuleHandler::UseCases sub_uc;
  // Unlike the users' version this one takes the group lookup as well.
  sub_uc.Create =
      std::make_shared<forward_app::CreateSubscriptionForwardRuleUseCase>(create, rules, owners, groups, logger);
  sub_uc.List =
      std::make_shared<forward_app::ListSubscriptionForwardRulesUseCase>(rules, stores.Subscriptions, filler, logger);
  sub_uc.Usage = std::make_shared<forward_app::GetSubscriptionForwardUsageUseCase>(rules, owners, window, logger);
  sub_uc.Rule = shared_uc;
  deps.SubscriptionRuleHandler = std::make_shared<handlers::SubscriptionForwardRuleHandler>(std::move(sub_uc), logger);

  // Agents: their connections in every process, the address and
  // blocked-protocol changes announced to the process that holds each,
  // statuses from their store.
  const auto& connections = agents_side.Connections;
  // Statuses are read through this interface from the store that the report use case writes to, so
  // the pages show what the agents last reported.
  const std::shared_ptr<forward_app::AgentStatusQuerier> statuses = agents_side.StatusStore;
  const auto& tokens = agents_side.Tokens;
  handlers::ForwardAgentHandler::UseCases agent_uc;
  agent_uc.Create = std::make_shared<forward_app::CreateForwardAgentUseCase>(agents, tokens, logger);
  agent_uc.Get = std::make_shared<forward_app::GetForwardAgentUseCase>(agents, statuses, logger);
  agent_uc.List =
      std::make_shared<forward_app::ListForwardAgentsUseCase>(agents, statuses, agents_side.Releases, logger);
  // The announcer is passed twice because it fills two parameters, one for each kind of notice. As
  // with the rules, `run` sends them inside the request.
  agent_uc.Update = std::make_shared<forward_app::UpdateForwardAgentUseCase>(agents, groups, push, push, run, logger);
  // Makes the shared memory of validated tokens forget a forward agent. The token check below is
  // given that memory too, so without this a token that was withdrawn could still be remembered
  // there. The kind argument limits it to forward agents.
  const auto revocation = std::make_shared<application::common::RevokeRememberedTokens>(
      ports.ValidatedTokens, application::common::kForwardAgents);
  agent_uc.Delete =
      std::make_shared<forward_app::DeleteForwardAgentUseCase>(agents, rules, connections, revocation, logger);
  // Enabling and disabling are one use case with a flag. Both get the connections and the
  // revocation, so the class decides by the flag what to do with them.
  agent_uc.Enable =
      std::make_shared<forward_app::SetForwardAgentStatusUseCase>(true, agents, connections, revocation, logger);
  agent_uc.Disable =
      std::make_shared<forward_app::SetForwardAgentStatusUseCase>(false, agents, connections, revocation, logger);
  // Takes the invalidation channel in addition to the revocation: the first tells the listeners of
  // a change, the second clears the remembered token.
  agent_uc.RegenerateToken = std::make_shared<forward_app::RegenerateForwardAgentTokenUseCase>(
      agents, tokens, ports.Invalidation, revocation, logger);
  agent_uc.GetToken = std::make_shared<forward_app::GetForwardAgentTokenUseCase>(agents, tokens, logger);
  agent_uc.Status = std::make_shared<forward_app::GetAgentStatusUseCase>(agents, statuses, logger);
  agent_uc.RuleStatus = std::make_shared<forward_app::GetRuleOverallStatusUseCase>(rules, agents, reports, logger);
  // A second SubscriptionPlans is harmless, as the class keeps nothing but the pointer to the
  // store.
  agent_uc.UserAgents = std::make_shared<forward_app::ListUserForwardAgentsUseCase>(
      agents, std::make_shared<SubscriptionPlans>(stores.Subscriptions), plans, groups, logger);
  agent_uc.InstallScript = std::make_shared<forward_app::GenerateInstallScriptUseCase>(agents, tokens, logger);
  // The base URL is read once, here; a later change to `cfg` does not reach the handler.
  deps.AgentHandler =
      std::make_shared<handlers::ForwardAgentHandler>(std::move(agent_uc), cfg.Server.GetBaseURL(), logger);
  deps.VersionHandler =
      std::make_shared<handlers::ForwardAgentVersionHandler>(agents, agents_side.Releases, connections, logger);

  // Rule traffic: buffer (10 ms: it carries the subscriptions' shares,
  // which the quota check waits for) → staging and hour buckets → rule
  // counters (120 s).
  infrastructure::services::RuleTrafficBuffer::Options buffer_options;
  buffer_options.flush_interval = std::chrono::milliseconds(10);
  // The writer guard lives as long as the rule staging's own constant says. It has to be that one
  // and not the node traffic's kStagingWriterTTL, since this buffer writes to the rule staging.
  buffer_options.guard_ttl = infrastructure::cache::kRuleTrafficWriterTTL;
  buffer_options.records = ports.AgentRequests.Records;
  // Flushes into the cache made above, the same one RuleTrafficStore stages into directly.
  deps.RuleTrafficBuffer =
      std::make_shared<infrastructure::services::RuleTrafficBuffer>(deps.TrafficCache, logger, buffer_options);
  auto rule_traffic = std::make_shared<RuleTrafficStore>(rules, deps.TrafficCache, deps.RuleTrafficBuffer);
  application::intake::ForwardTrafficIntake::Options intake;
  intake.Records = ports.AgentRequests.Records;
  // RuleTrafficStore is passed twice, once to look rules up and once to count their traffic. The
  // passes and their lookups run on lanes of different pools, so a lookup does not need a free
  // thread of the pool whose pass may be waiting for it.
  deps.TrafficIntake = std::make_shared<application::intake::ForwardTrafficIntake>(
      rule_traffic, rule_traffic, ports.QuotaCheck, logger,
      TaskPools::Lane(ports.Pools.Intake, "agent-intake", kForwardIntakeThreads),
      TaskPools::Lane(ports.Pools.Tokens, "fwd-rule", kRuleLookupThreads), std::move(intake));
  // The message handler and the agents' API below feed this same intake, so held traffic and
  // record counts are kept in one place.
  deps.TrafficHandler =
      std::make_shared<agents::TrafficMessageHandler>(deps.TrafficIntake, logger, ports.AgentRequests.Records);
  // The callback owns a reference to the intake, so a retry cannot run on a destroyed one.
  deps.HeldTrafficRetry = std::make_shared<infrastructure::scheduler::PeriodicTask>(
      "fwd-held-retry", kHeldRuleTrafficRetryInterval, [intake = deps.TrafficIntake] { intake->RetryHeld(); }, logger);
  // Only creates the task; rule counters in the database stay behind the staging until it runs.
  // The callback keeps the cache alive.
  deps.TrafficFlush = std::make_shared<infrastructure::scheduler::StagingFlush>(
      "rule-flush", [cache = deps.TrafficCache](const shared::Context& ctx) { cache->FlushToDatabase(ctx); },
      "failed to flush rule traffic to database", logger);

  // The agents' REST side and websocket.
  auto converter = std::make_shared<forward_app::AgentRuleConverter>(
      agents, agents_side.Targets, agents_side.StatusStore, agents_side.Tokens, logger);
  // Uses the same usable check as configuration sync, so a rule that is left out of a push is
  // judged by the same definition when the agent fetches its list. The converter is shared with
  // the refresh below for the same reason: one rule has one form.
  deps.GetRules = std::make_shared<forward_app::GetEnabledRulesForAgentUseCase>(rules, agents, converter,
                                                                                agents_side.Usable, logger);
  handlers::ForwardAgentAPIHandler::Deps api;
  api.GetRules = deps.GetRules;
  api.RefreshRule = std::make_shared<forward_app::RefreshRuleForAgentUseCase>(rules, converter, logger);
  // The report use cases come from the agent side and are not made again, so both routes write to
  // the same status stores.
  api.ReportStatus = agents_side.ReportStatus;
  api.ReportRuleSync = agents_side.ReportRuleSync;
  api.Rules = rules;
  api.Agents = agents;
  api.Statuses = agents_side.StatusStore;
  api.Tokens = agents_side.Tokens;
  api.Traffic = deps.TrafficIntake;
  // Puts each request's store calls on the shared agent lane and lets the handler use the
  // remembered answers, the same two objects the node agents' handler is given.
  api.Answering = handlers::AgentAnswering{ports.AgentRequests.Calls, ports.AgentRequests.Answers};
  api.Records = ports.AgentRequests.Records;
  // `api` is moved and must not be read after this line.
  deps.APIHandler = std::make_shared<handlers::ForwardAgentAPIHandler>(std::move(api), logger);
  // Takes the hub for the connections of this process and the reach for agents connected
  // elsewhere.
  deps.HubHandler = std::make_shared<handlers::ForwardAgentHubHandler>(ports.Hub, agents_side.Reach, agents,
                                                                       ports.AgentRequests.Records, logger);
  application::common::RememberedTokens::Options memory;
  memory.records = ports.AgentRequests.Records;
  // Checks tokens with the same token service that creates them, so both use one signing secret.
  // The lookups have a lane of their own in the token pool: at most four wait on the database at
  // once, and the rule lookups keep their two.
  deps.TokenCheck = std::make_shared<forward_app::ValidateForwardAgentTokenUseCase>(
      agents, agents_side.Tokens, ports.ValidatedTokens, logger,
      TaskPools::Lane(ports.Pools.Tokens, "fwd-token", kForwardTokenLookupThreads),
      application::common::kTokenLookupBound, std::move(memory));
  // Wraps the check that is also published in `deps`, so a token accepted outside the middleware
  // passes the same check and the same memory.
  deps.TokenMiddleware =
      std::make_shared<middleware::ForwardAgentTokenMiddleware>(deps.TokenCheck, logger, ports.AgentRequests.Records);
  deps.SSEHandler = std::make_shared<handlers::ForwardAgentSSEHandler>(ports.SSEBase);
  return deps;
}

}  // namespace tavok::interfaces::http::wire
