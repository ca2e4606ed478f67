/*
 * Works out what a user or a subscription may do with forward rules and applies it when rules are
 * created, listed, metered or changed. Subscriptions usable now are paired with their forward
 * plans as grants, and limits, types and agent access are judged from such a list. The two
 * creation paths turn these judgements into an OwnerRulePolicy of values and callbacks and hand it
 * to the shared CreateForwardRuleUseCase. Usage answers join plan limits, a rule count and the
 * traffic of a time window. The classes hold nothing but their collaborators, so usability is
 * judged afresh in each call that needs it.
 */
#include "internal/application/forward/usecases/owner_rule_use_cases.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/application/forward/usecases/forward_common.hpp"
#include "internal/application/traffic/traffic_sums.hpp"
#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/utils/safe_int.hpp"
#include "internal/shared/utils/strings.hpp"

namespace tavok::application::forward {

namespace errors = shared::errors;
namespace sub = domain::subscription;
namespace biztime = shared::biztime;
using shared::Instant;
using shared::logger::MakeFields;

namespace {

// An empty list means the plan restricts nothing, so it adds all the known types instead of none.
// Merging {"direct"} and then {} therefore yields the full set, and the set drops the repeated
// "direct".
void AddTypes(std::set<std::string>& into, const std::vector<std::string>& types) {
  if (types.empty()) {
    for (const auto type : kAllRuleTypes) into.emplace(type);
    return;
  }
  into.insert(types.begin(), types.end());
}

// Keeps the declared order, direct first. A std::set of the same names would give chain, direct,
// direct_chain, entry.
std::vector<std::string> AllTypes() { return {std::begin(kAllRuleTypes), std::end(kAllRuleTypes)}; }

// Folds ASCII letters only, so accented letters must match exactly. An empty part is found in any
// text.
bool ContainsIgnoreCase(const std::string& text, const std::string& part) {
  return shared::utils::ToLowerASCII(text).find(shared::utils::ToLowerASCII(part)) != std::string::npos;
}

}  // namespace

// ---- forward subscriptions

ForwardSubscriptions::ForwardSubscriptions(std::shared_ptr<sub::SubscriptionRepository> subscriptions,
                                           std::shared_ptr<sub::PlanRepository> plans,
                                           std::shared_ptr<ResourceGroupLookup> groups, shared::logger::LoggerPtr log)
    : subscriptions_(std::move(subscriptions)),
      plans_(std::move(plans)),
      groups_(std::move(groups)),
      log_(shared::logger::Required(std::move(log), "ForwardSubscriptions")) {
  // ActiveGroups dereferences the lookup without a test, so a missing one is refused at
  // construction and not at the first agent check.
  if (!groups_) throw std::invalid_argument("ForwardSubscriptions: no resource groups");
}

// Builds the grants the other methods work on. The plan is looked up per subscription, and one
// that is missing or not of the forward type drops its subscription without a warning.
std::vector<ForwardGrant> ForwardSubscriptions::Usable(const Context& ctx, std::uint64_t user_id) const {
  // Read once, so that every subscription of this call is judged against the same instant.
  const Instant now = biztime::NowUTC();
  std::vector<ForwardGrant> out;
  // The loop variable is a mutable reference because the subscription is moved into its grant at
  // the end of the pass.
  for (auto& s : subscriptions_->GetActiveByUserID(ctx, user_id)) {
    if (!s || !s->IsUsableAt(now)) continue;
    sub::PlanPtr plan;
    // Capture hands the exception back as a value, so one unreadable plan costs the user that
    // grant and not the whole list.
    if (auto failure = errors::Capture([&] { plan = plans_->GetByID(ctx, s->PlanID()); })) {
      log_->Warn("failed to get plan for subscription", "subscription_id", s->ID(), "plan_id", s->PlanID(), "error",
                 failure);
      continue;
    }
    if (!plan || !plan->PlanType().IsForward()) continue;
    // Both pointers are moved out here, after their last use in the pass; code added below this
    // line would find them empty.
    out.push_back({std::move(s), std::move(plan)});
  }
  return out;
}

// Merges the plans in the user's favour. Limits of 5 and 20 give 20, not 25. Limits of 5 and 0 set
// UnlimitedRules and leave RuleLimit at 5, so a caller must test the flag before it reads the
// number.
ForwardAllowance ForwardSubscriptions::Allowance(const std::vector<ForwardGrant>& grants) const {
  ForwardAllowance out;
  for (const auto& g : grants) {
    const auto* features = g.Plan->Features();
    if (features == nullptr) continue;
    std::int64_t limit = 0;
    std::vector<std::string> types;
    // Both values go into locals first. If either read fails, the plan adds neither its limit nor
    // its types.
    if (auto failure = errors::Capture([&] {
          limit = features->GetRuleLimit();
          types = features->GetRuleTypes();
        })) {
      log_->Warn("failed to read forward plan limits", "subscription_id", g.Subscription->ID(), "error", failure);
      continue;
    }
    // Set only after both reads succeed, so a user whose plans are all unreadable or without
    // features is treated as having no forward plan.
    out.AnyPlan = true;
    if (limit <= 0) {
      out.UnlimitedRules = true;
    } else {
      out.RuleLimit = std::max(out.RuleLimit, limit);
    }
    AddTypes(out.Types, types);
  }
  return out;
}

// Inactive groups are left out, so switching a group off closes its agents to the subscribers of
// the plan.
std::vector<std::uint64_t> ForwardSubscriptions::ActiveGroups(const Context& ctx, std::uint64_t plan_id) const {
  std::vector<std::uint64_t> out;
  for (const auto& g : groups_->GetByPlanID(ctx, plan_id)) {
    if (g.Active) out.push_back(g.ID);
  }
  return out;
}

// Returns the id of the subscription, not of the plan or the group. The order of the grants
// decides when several open the agent: with Usable's newest-first list the newest one wins. Groups
// are read grant by grant, and the search stops at the first match.
std::optional<std::uint64_t> ForwardSubscriptions::Granting(const Context& ctx, const std::vector<ForwardGrant>& grants,
                                                            const domain::forward::ForwardAgent& agent) const {
  // No plan can open an agent without a group, so the group lookups are spared. The search below
  // also relies on the value being present.
  if (!agent.GroupID()) return std::nullopt;
  for (const auto& g : grants) {
    const auto groups = ActiveGroups(ctx, g.Plan->ID());
    if (std::find(groups.begin(), groups.end(), *agent.GroupID()) != groups.end()) return g.Subscription->ID();
  }
  return std::nullopt;
}

// Returns quietly when some grant opens the agent and throws otherwise. The case without a group
// comes first because it has its own message and because the last warning dereferences the group
// id.
void ForwardSubscriptions::CheckAgent(const Context& ctx, std::uint64_t user_id,
                                      const std::vector<ForwardGrant>& grants,
                                      const domain::forward::ForwardAgent& agent) const {
  if (!agent.GroupID()) {
    log_->Warn("user attempted to access agent without group", "user_id", user_id, "agent_id", agent.SID());
    throw errors::NewForbiddenError("agent is not accessible to user");
  }
  // A failed group lookup surfaces as its own error, so a storage fault is not reported to the
  // user as a refusal.
  const auto granting =
      errors::WrapErrors("failed to get accessible groups", [&] { return Granting(ctx, grants, agent); });
  if (granting) return;
  log_->Warn("user attempted to access unauthorized agent", "user_id", user_id, "agent_id", agent.SID(), "group_id",
             *agent.GroupID());
  throw errors::NewForbiddenError("user does not have access to this agent");
}

// Takes its own reading of the clock, so a subscription that expired a moment ago is refused even
// if it was loaded as active.
void ForwardSubscriptions::RequireUsable(const sub::Subscription& subscription) {
  if (!subscription.IsUsableAt(biztime::NowUTC())) throw errors::NewForbiddenError("subscription is not active");
}

// ---- creation

CreateUserForwardRuleUseCase::CreateUserForwardRuleUseCase(std::shared_ptr<CreateForwardRuleUseCase> create,
                                                           std::shared_ptr<domain::forward::Repository> rules,
                                                           std::shared_ptr<ForwardSubscriptions> subscriptions,
                                                           shared::logger::LoggerPtr log)
    : create_(std::move(create)),
      rules_(std::move(rules)),
      subscriptions_(std::move(subscriptions)),
      log_(shared::logger::Required(std::move(log), "CreateUserForwardRuleUseCase")) {}

// Plan checks that need only the command run here, before the shared creation starts; those that
// need an agent or a current count are passed on as callbacks. The callbacks capture ctx, cmd and
// grants by reference, so the policy must not be kept after this call returns.
CreateForwardRuleResult CreateUserForwardRuleUseCase::Execute(const Context& ctx,
                                                              const CreateUserForwardRuleCommand& cmd) const {
  log_->Info("executing create user forward rule use case", "user_id", cmd.UserID, "name", cmd.Rule.Name, "listen_port",
             cmd.Rule.ListenPort);
  if (cmd.UserID == 0) throw errors::NewValidationError("user_id is required");
  if (cmd.Rule.AgentShortID.empty()) throw errors::NewValidationError("agent_id is required");

  // Loaded for administrators too, because Bind needs the grants whoever the caller is.
  const std::vector<ForwardGrant> grants =
      errors::WrapErrors("failed to get accessible groups", [&] { return subscriptions_->Usable(ctx, cmd.UserID); });

  OwnerRulePolicy policy;
  policy.UserID = cmd.UserID;
  // Picks the subscription the rule is bound to from the entry agent. It yields no value when no
  // grant opens that agent, which can happen for an administrator because CheckAgent is left unset
  // for them.
  policy.Bind = [&](const ForwardAgent& entry) { return subscriptions_->Granting(ctx, grants, entry); };
  // An administrator skips the whole block, so neither the types, the agents nor the limit of the
  // plans hold the rule back.
  if (!cmd.CallerIsAdmin) {
    const ForwardAllowance allowance = subscriptions_->Allowance(grants);
    if (!allowance.AnyPlan) throw errors::NewForbiddenError("no active subscription with forward feature");
    // Tested against the union of all the plans: a type allowed by one plan passes even if the
    // agent is opened by another.
    if (!allowance.AllowsType(cmd.Rule.RuleType)) {
      log_->Warn("user attempted to create disallowed rule type", "user_id", cmd.UserID, "rule_type",
                 cmd.Rule.RuleType);
      throw errors::NewForbiddenError("rule type not allowed by your subscription plan");
    }
    policy.CheckAgent = [&](const ForwardAgent& agent) { subscriptions_->CheckAgent(ctx, cmd.UserID, grants, agent); };
    if (!allowance.UnlimitedRules) {
      // The limit is captured by value because allowance goes out of scope with the enclosing
      // block, before create_ runs. A reference would dangle by the time the callback is invoked.
      policy.CheckLimit = [&, limit = allowance.RuleLimit](const Context& tx_ctx) {
        // Counts through the context handed to the callback, not the outer ctx, so the count
        // belongs to the creator's transaction. With a limit of 10, a count of 9 passes and a
        // count of 10 is refused.
        const std::int64_t count = rules_->CountByUserID(tx_ctx, cmd.UserID);
        if (count < limit) return;
        log_->Warn("user exceeded forward rule limit", "user_id", cmd.UserID, "current_count", count, "max_limit",
                   limit);
        throw errors::NewForbiddenError("forward rule limit exceeded");
      };
    }
  }
  CreateForwardRuleResult out = create_->Execute(ctx, cmd.Rule, policy);
  log_->Info("user forward rule created successfully", "user_id", cmd.UserID, "id", out.ID, "name", out.Name);
  return out;
}

// Rewrites the rule's object key by key, because ordered_json keeps insertion order and a plain
// assignment afterwards would put subscription_id at the end. A rule object without an "id" key
// would yield no subscription_id at all.
void to_json(nlohmann::ordered_json& j, const CreateSubscriptionForwardRuleResult& r) {
  nlohmann::ordered_json rule;
  to_json(rule, r.Rule);
  j = nlohmann::ordered_json::object();
  for (auto it = rule.begin(); it != rule.end(); ++it) {
    j[it.key()] = it.value();
    if (it.key() == "id") j["subscription_id"] = r.SubscriptionID;
  }
}

CreateSubscriptionForwardRuleUseCase::CreateSubscriptionForwardRuleUseCase(
    std::shared_ptr<CreateForwardRuleUseCase> create, std::shared_ptr<domain::forward::Repository> rules,
    std::shared_ptr<ForwardSubscriptions> subscriptions, std::shared_ptr<ResourceGroupLookup> groups,
    shared::logger::LoggerPtr log)
    : create_(std::move(create)),
      rules_(std::move(rules)),
      subscriptions_(std::move(subscriptions)),
      groups_(std::move(groups)),
      log_(shared::logger::Required(std::move(log), "CreateSubscriptionForwardRuleUseCase")) {}

// The subscription is named by the caller, so it is loaded and checked up front instead of being
// searched for among grants. These checks hold for administrators too; CallerIsAdmin lifts only
// the agent check.
CreateSubscriptionForwardRuleResult CreateSubscriptionForwardRuleUseCase::Execute(
    const Context& ctx, const CreateSubscriptionForwardRuleCommand& cmd) const {
  log_->Info("executing create subscription forward rule use case", "user_id", cmd.UserID, "subscription_id",
             cmd.SubscriptionID, "name", cmd.Rule.Name, "listen_port", cmd.Rule.ListenPort);
  if (cmd.UserID == 0) throw errors::NewValidationError("user_id is required");
  if (cmd.SubscriptionID == 0) throw errors::NewValidationError("subscription_id is required");
  if (cmd.Rule.AgentShortID.empty()) throw errors::NewValidationError("agent_id is required");

  const sub::SubscriptionPtr subscription = StoreStep(
      log_, "failed to get subscription", MakeFields("subscription_id", cmd.SubscriptionID),
      "failed to get subscription", [&] { return subscriptions_->Subscriptions().GetByID(ctx, cmd.SubscriptionID); });
  if (!subscription) throw errors::NewNotFoundError("subscription", std::to_string(cmd.SubscriptionID));
  // Runs before the plan is read, so an expired subscription is reported as inactive whatever its
  // plan is.
  ForwardSubscriptions::RequireUsable(*subscription);
  const sub::PlanPtr plan =
      StoreStep(log_, "failed to get plan", MakeFields("plan_id", subscription->PlanID()), "failed to get plan",
                [&] { return subscriptions_->Plans().GetByID(ctx, subscription->PlanID()); });
  // A plan that no longer exists gives the same validation error as one of another type.
  if (!plan || !plan->PlanType().IsForward()) {
    throw errors::NewValidationError("subscription plan does not support forward rules");
  }

  // The agents must be open to this subscription, whose plan the rule's
  // traffic counts against.
  const std::vector<ForwardGrant> grants{{subscription, plan}};
  // Bind stays unset, because the subscription is already known and goes in as a plain value.
  OwnerRulePolicy policy;
  policy.UserID = cmd.UserID;
  policy.SubscriptionID = cmd.SubscriptionID;
  policy.RetryAutoPort = true;
  if (!cmd.CallerIsAdmin) {
    policy.CheckAgent = [&](const ForwardAgent& agent) { subscriptions_->CheckAgent(ctx, cmd.UserID, grants, agent); };
  }
  // The limit comes from the command, not from the plan loaded above. With a limit of 5, a count
  // of 4 passes, while a count of 5 ends in "forward rule limit exceeded: 5/5 rules". Unlike the
  // limit of the user path this is a validation error, not a forbidden one.
  if (cmd.RuleLimit > 0) {
    policy.CheckLimit = [&](const Context& tx_ctx) {
      const std::int64_t count = rules_->CountBySubscriptionID(tx_ctx, cmd.SubscriptionID);
      if (count < cmd.RuleLimit) return;
      log_->Warn("subscription rule limit exceeded (secondary check)", "subscription_id", cmd.SubscriptionID,
                 "current_count", count, "rule_limit", cmd.RuleLimit);
      throw errors::NewValidationError("forward rule limit exceeded: " + std::to_string(count) + "/" +
                                       std::to_string(cmd.RuleLimit) + " rules");
    };
  }
  CreateSubscriptionForwardRuleResult out;
  out.Rule = create_->Execute(ctx, cmd.Rule, policy);
  out.SubscriptionID = cmd.SubscriptionID;
  log_->Info("subscription forward rule created successfully", "subscription_id", cmd.SubscriptionID, "id", out.Rule.ID,
             "name", out.Rule.Name);
  return out;
}

// ---- listings

ListUserForwardRulesUseCase::ListUserForwardRulesUseCase(std::shared_ptr<domain::forward::Repository> rules,
                                                         std::shared_ptr<RuleViewFiller> filler,
                                                         shared::logger::LoggerPtr log)
    : rules_(std::move(rules)),
      filler_(std::move(filler)),
      log_(shared::logger::Required(std::move(log), "ListUserForwardRulesUseCase")) {}

// Filtering, ordering and paging are left to the repository, which also supplies the total; only
// the page's rows are turned into DTOs.
ListForwardRulesResult ListUserForwardRulesUseCase::Execute(const Context& ctx,
                                                            const ListOwnerForwardRulesQuery& q) const {
  if (q.OwnerID == 0) throw errors::NewValidationError("user_id is required");
  log_->Info("executing list user forward rules use case", "user_id", q.OwnerID, "page", q.Page, "page_size",
             q.PageSize);
  // The normalised values serve the query, the page number in the answer and the page count, so
  // the three agree even when the request held unusable numbers.
  const RulePage page = NormalizeRulePage(q.Page, q.PageSize);
  domain::forward::ListFilter f;
  f.Page = page.Page;
  f.PageSize = page.PageSize;
  f.UserID = q.OwnerID;
  f.Name = q.Name;
  f.Protocol = q.Protocol;
  f.Status = q.Status;
  f.OrderBy = q.OrderBy;
  f.Order = q.Order;
  const domain::forward::ListResult listed =
      StoreStep(log_, "failed to list user forward rules", MakeFields("user_id", q.OwnerID),
                "failed to list user forward rules", [&] { return rules_->ListByUserID(ctx, q.OwnerID, f); });
  ListForwardRulesResult out;
  out.Rules = dto::ToForwardRuleDTOs(listed.Rules);
  filler_->Fill(ctx, out.Rules, false, true);
  out.Total = listed.Total;
  out.Page = page.Page;
  out.Pages = PageCount(listed.Total, page.PageSize);
  log_->Info("user forward rules listed successfully", "user_id", q.OwnerID, "total", out.Total);
  return out;
}

ListSubscriptionForwardRulesUseCase::ListSubscriptionForwardRulesUseCase(
    std::shared_ptr<domain::forward::Repository> rules, std::shared_ptr<sub::SubscriptionRepository> subscriptions,
    std::shared_ptr<RuleViewFiller> filler, shared::logger::LoggerPtr log)
    : rules_(std::move(rules)),
      subscriptions_(std::move(subscriptions)),
      filler_(std::move(filler)),
      log_(shared::logger::Required(std::move(log), "ListSubscriptionForwardRulesUseCase")) {}

// Loads all the subscription's rules, filters them and cuts out one page. The rows keep the order
// in which the repository returned them.
ListForwardRulesResult ListSubscriptionForwardRulesUseCase::Execute(const Context& ctx,
                                                                    const ListOwnerForwardRulesQuery& q) const {
  if (q.OwnerID == 0) throw errors::NewValidationError("subscription_id is required");
  log_->Info("executing list subscription forward rules use case", "subscription_id", q.OwnerID, "page", q.Page,
             "page_size", q.PageSize);
  const RulePage page = NormalizeRulePage(q.Page, q.PageSize);
  // The subscription is looked up first, so an unknown id ends in a not-found error and not in an
  // empty page. A failed read of it is wrapped twice, first with the inner message and then with
  // the outer one.
  const std::vector<ForwardRule> all = errors::WrapErrors("failed to list subscription forward rules", [&] {
    const auto subscription =
        errors::WrapErrors("failed to get subscription", [&] { return subscriptions_->GetByID(ctx, q.OwnerID); });
    if (!subscription) throw errors::NewNotFoundError("subscription", std::to_string(q.OwnerID));
    return rules_->ListBySubscriptionID(ctx, q.OwnerID);
  });

  std::vector<ForwardRule> matching;
  for (const auto& rule : all) {
    // An empty filter lets every rule through. The name matches on any part of it, while protocol
    // and status must equal the filter exactly, case included.
    if (!q.Name.empty() && !ContainsIgnoreCase(rule.Name(), q.Name)) continue;
    if (!q.Protocol.empty() && rule.Protocol().String() != q.Protocol) continue;
    if (!q.Status.empty() && rule.Status().String() != q.Status) continue;
    matching.push_back(rule);
  }
  // Page and size are bounded, so the start cannot overflow.
  const std::size_t start = static_cast<std::size_t>(page.Page - 1) * static_cast<std::size_t>(page.PageSize);
  std::vector<ForwardRule> shown;
  // With 45 matches, page 3 and size 20, start is 40 and the rows 40 to 44 are shown. A page past
  // the end shows nothing but still reports the right total.
  for (std::size_t i = start; i < matching.size() && i < start + static_cast<std::size_t>(page.PageSize); ++i) {
    shown.push_back(matching[i]);
  }
  ListForwardRulesResult out;
  out.Rules = dto::ToForwardRuleDTOs(shown);
  filler_->Fill(ctx, out.Rules, false, true);
  // Counts the rules left after filtering, not those loaded or shown, so the page count fits the
  // filtered list.
  out.Total = static_cast<std::int64_t>(matching.size());
  out.Page = page.Page;
  out.Pages = PageCount(out.Total, page.PageSize);
  log_->Info("subscription forward rules listed successfully", "subscription_id", q.OwnerID, "total", out.Total);
  return out;
}

// ---- usage

void to_json(nlohmann::ordered_json& j, const ForwardUsageResult& r) {
  // Used bytes pass through AnsweredBytes before they are written, while the limit is written as
  // it stands.
  j = nlohmann::ordered_json{{"rule_count", r.RuleCount},
                             {"rule_limit", r.RuleLimit},
                             {"traffic_used", traffic::AnsweredBytes(r.TrafficUsed)},
                             {"traffic_limit", r.TrafficLimit},
                             {"allowed_types", r.AllowedTypes}};
}

ForwardTrafficWindow::ForwardTrafficWindow(std::shared_ptr<SubscriptionForwardTraffic> traffic)
    : traffic_(std::move(traffic)) {
  // Used dereferences the source without a test, so a missing one is refused here.
  if (!traffic_) throw std::invalid_argument("ForwardTrafficWindow: no forwarding traffic");
}

// Works in two passes: the first finds the shared start, the second reads each subscription from
// it. With periods starting on the 1st and the 10th, both are read from the 1st, so the start must
// be final before any traffic is read.
std::uint64_t ForwardTrafficWindow::Used(const Context& ctx, const std::vector<Member>& subscriptions,
                                         Instant to) const {
  // Without members the start would stay at Instant::max and describe no real window.
  if (subscriptions.empty()) return 0;
  Instant from = Instant::max();
  for (const auto& m : subscriptions) from = std::min(from, m.PeriodStart);
  std::uint64_t total = 0;
  for (const auto& m : subscriptions) {
    // The sum stops at the largest 64-bit value instead of wrapping round to a small one, which
    // would look like little use.
    total = shared::utils::SaturatingAddUnsigned(total, traffic_->Used(ctx, m.SubscriptionID, from, to));
  }
  return total;
}

GetSubscriptionForwardUsageUseCase::GetSubscriptionForwardUsageUseCase(
    std::shared_ptr<domain::forward::Repository> rules, std::shared_ptr<ForwardSubscriptions> subscriptions,
    std::shared_ptr<ForwardTrafficWindow> traffic, shared::logger::LoggerPtr log)
    : rules_(std::move(rules)),
      subscriptions_(std::move(subscriptions)),
      traffic_(std::move(traffic)),
      log_(shared::logger::Required(std::move(log), "GetSubscriptionForwardUsageUseCase")) {}

// The plan's type and features are checked before anything is counted, so a subscription without
// forwarding is refused without the cost of the traffic reads.
ForwardUsageResult GetSubscriptionForwardUsageUseCase::Execute(const Context& ctx, std::uint64_t id) const {
  log_->Info("executing get subscription forward usage use case", "subscription_id", id);
  if (id == 0) throw errors::NewValidationError("subscription_id is required");
  const sub::SubscriptionPtr s =
      StoreStep(log_, "failed to get subscription", MakeFields("subscription_id", id), "failed to get subscription",
                [&] { return subscriptions_->Subscriptions().GetByID(ctx, id); });
  if (!s) throw errors::NewNotFoundError("subscription", std::to_string(id));
  const sub::PlanPtr plan =
      StoreStep(log_, "failed to get plan", MakeFields("plan_id", s->PlanID()), "failed to get plan",
                [&] { return subscriptions_->Plans().GetByID(ctx, s->PlanID()); });
  if (!plan) throw errors::NewNotFoundError("plan", std::to_string(s->PlanID()));
  if (!plan->PlanType().IsForward()) {
    log_->Warn("subscription plan does not support forward rules", "subscription_id", id, "plan_type",
               plan->PlanType().String());
    throw errors::NewValidationError("subscription plan does not support forward rules");
  }
  const auto* features = plan->Features();
  // An error here, because this one plan is the whole answer; the usage of a user merely passes
  // over such a plan.
  if (features == nullptr) throw errors::NewValidationError("plan features not configured");

  ForwardUsageResult out;
  // Each plan value is read under its own Capture, so one that cannot be read is logged and does
  // not keep the others from being answered.
  if (auto failure = errors::Capture([&] { out.RuleLimit = features->GetRuleLimit(); })) {
    log_->Warn("failed to get rule limit", "subscription_id", id, "error", failure);
  }
  if (auto failure = errors::Capture([&] { out.TrafficLimit = features->GetTrafficLimit(); })) {
    log_->Warn("failed to get traffic limit", "subscription_id", id, "error", failure);
  }
  if (auto failure = errors::Capture([&] { out.AllowedTypes = features->GetRuleTypes(); })) {
    log_->Warn("failed to get rule types", "subscription_id", id, "error", failure);
  }
  // Spells out the types of a plan that names none, so the reader of the answer need not know that
  // rule.
  if (out.AllowedTypes.empty()) out.AllowedTypes = AllTypes();
  // Unlike the plan values above, a failed count ends the call, since no default could stand for
  // it.
  out.RuleCount = StoreStep(log_, "failed to count subscription forward rules", MakeFields("subscription_id", id),
                            "failed to get rule count", [&] { return rules_->CountBySubscriptionID(ctx, id); });
  // The end is moved to the close of its day, so traffic of the period's last day counts in full.
  out.TrafficUsed = traffic_->Used(ctx, {{id, s->CurrentPeriodStart()}}, biztime::EndOfDayUTC(s->CurrentPeriodEnd()));
  log_->Info("subscription forward usage retrieved successfully", "subscription_id", id, "rule_count", out.RuleCount,
             "rule_limit", out.RuleLimit, "traffic_used", out.TrafficUsed, "traffic_limit", out.TrafficLimit);
  return out;
}

GetUserForwardUsageUseCase::GetUserForwardUsageUseCase(std::shared_ptr<domain::forward::Repository> rules,
                                                       std::shared_ptr<ForwardSubscriptions> subscriptions,
                                                       std::shared_ptr<ForwardTrafficWindow> traffic,
                                                       shared::logger::LoggerPtr log)
    : rules_(std::move(rules)),
      subscriptions_(std::move(subscriptions)),
      traffic_(std::move(traffic)),
      log_(shared::logger::Required(std::move(log), "GetUserForwardUsageUseCase")) {}

// Folds the grants in one pass, then adds the rule count and the traffic, which are read once for
// the user as a whole.
ForwardUsageResult GetUserForwardUsageUseCase::Execute(const Context& ctx, std::uint64_t user_id) const {
  log_->Info("executing get user forward usage use case", "user_id", user_id);
  if (user_id == 0) throw errors::NewValidationError("user_id is required");
  const std::vector<ForwardGrant> grants =
      StoreStep(log_, "failed to get active subscriptions", MakeFields("user_id", user_id),
                "failed to get subscriptions", [&] { return subscriptions_->Usable(ctx, user_id); });

  ForwardUsageResult out;
  std::vector<ForwardTrafficWindow::Member> members;
  // Starts at the lowest instant so that the first period end replaces it.
  Instant to = Instant::min();
  bool unlimited_rules = false;
  bool unlimited_traffic = false;
  std::set<std::string> types;
  for (const auto& g : grants) {
    // Done before any plan value is read: a subscription whose plan is skipped below still has its
    // traffic counted and its period end considered.
    members.push_back({g.Subscription->ID(), g.Subscription->CurrentPeriodStart()});
    to = std::max(to, g.Subscription->CurrentPeriodEnd());
    const auto* features = g.Plan->Features();
    if (features == nullptr) continue;
    std::int64_t rule_limit = 0;
    if (auto failure = errors::Capture([&] { rule_limit = features->GetRuleLimit(); })) {
      log_->Warn("failed to get rule limit", "subscription_id", g.Subscription->ID(), "error", failure);
      // Leaves the rest of this plan unread, so its traffic limit and types add nothing either.
      continue;
    }
    if (rule_limit == 0) unlimited_rules = true;
    // Once an unlimited plan has been seen, later limits are no longer compared. For limits 5, 0
    // and 20 the value stays at 5 and is cleared after the loop.
    if (!unlimited_rules) out.RuleLimit = std::max(out.RuleLimit, rule_limit);
    std::uint64_t traffic_limit = 0;
    if (auto failure = errors::Capture([&] { traffic_limit = features->GetTrafficLimit(); })) {
      log_->Warn("failed to get traffic limit", "subscription_id", g.Subscription->ID(), "error", failure);
      continue;
    }
    if (traffic_limit == 0) unlimited_traffic = true;
    if (!unlimited_traffic) out.TrafficLimit = std::max(out.TrafficLimit, traffic_limit);
    std::vector<std::string> plan_types;
    if (auto failure = errors::Capture([&] { plan_types = features->GetRuleTypes(); })) {
      log_->Warn("failed to get rule types", "subscription_id", g.Subscription->ID(), "error", failure);
      continue;
    }
    AddTypes(types, plan_types);
  }
  // Clears what was recorded before the unlimited plan turned up, because 0 is how the answer says
  // unlimited.
  if (unlimited_rules) out.RuleLimit = 0;
  if (unlimited_traffic) out.TrafficLimit = 0;
  // The types come out in alphabetical order, as the set holds them. With no grants the list stays
  // empty, which here means that nothing is allowed and is not widened to all types.
  out.AllowedTypes.assign(types.begin(), types.end());

  // Asks for a single row because only the total is wanted. It uses the same repository call as
  // the user's listing, so the count covers the same rules as that listing without filters.
  domain::forward::ListFilter f;
  f.Page = 1;
  f.PageSize = 1;
  f.UserID = user_id;
  out.RuleCount =
      StoreStep(log_, "failed to count user forward rules", MakeFields("user_id", user_id),
                "failed to get user rules count", [&] { return rules_->ListByUserID(ctx, user_id, f).Total; });
  // Without members the end is still Instant::min, which must not reach the end-of-day
  // calculation; the used traffic then keeps its 0.
  if (!members.empty()) out.TrafficUsed = traffic_->Used(ctx, members, biztime::EndOfDayUTC(to));
  log_->Info("user forward usage retrieved successfully", "user_id", user_id, "rule_count", out.RuleCount, "rule_limit",
             out.RuleLimit, "traffic_used", out.TrafficUsed, "traffic_limit", out.TrafficLimit);
  return out;
}

// ---- the owner's service

OwnerRuleGate::OwnerRuleGate(std::shared_ptr<domain::forward::Repository> rules,
                             std::shared_ptr<ForwardSubscriptions> subscriptions, shared::logger::LoggerPtr log)
    : rules_(std::move(rules)),
      subscriptions_(std::move(subscriptions)),
      log_(shared::logger::Required(std::move(log), "OwnerRuleGate")) {}

// Decides by the rule's owner: first its subscription, then its user. It returns quietly when the
// change may go on and throws otherwise.
void OwnerRuleGate::Check(const Context& ctx, const std::string& rule_sid) const {
  const ForwardRule rule = LoadRuleBySID(ctx, *rules_, rule_sid, log_);
  // An id of 0 counts as no subscription, the same as an absent one. The dereferences inside the
  // block rely on this test.
  if (rule.SubscriptionID().value_or(0) != 0) {
    const sub::SubscriptionPtr s =
        StoreStep(log_, "failed to get subscription", MakeFields("subscription_id", *rule.SubscriptionID()),
                  "failed to get subscription",
                  [&] { return subscriptions_->Subscriptions().GetByID(ctx, *rule.SubscriptionID()); });
    // A subscription that is gone is reported like an expired one, not as not found: the caller
    // asked about a rule, and that rule exists.
    if (!s) throw errors::NewForbiddenError("subscription is not active");
    ForwardSubscriptions::RequireUsable(*s);
    // The bound subscription settles the matter. Another usable subscription of the same user does
    // not help, and the user's grants are not read.
    return;
  }
  // A rule with neither a subscription nor a user depends on no plan and passes. The reads of the
  // user id below rely on this test.
  if (!rule.IsUserOwned()) return;
  const auto grants =
      StoreStep(log_, "failed to get active subscriptions", MakeFields("user_id", *rule.UserID()),
                "failed to get subscriptions", [&] { return subscriptions_->Usable(ctx, *rule.UserID()); });
  // One usable forward subscription is enough; whether it opens the rule's agents or allows its
  // type is not examined here.
  if (grants.empty()) {
    log_->Warn("user rule has no usable forward subscription", "rule_id", rule_sid, "user_id", *rule.UserID());
    throw errors::NewForbiddenError("subscription is not active");
  }
}

}  // namespace tavok::application::forward
