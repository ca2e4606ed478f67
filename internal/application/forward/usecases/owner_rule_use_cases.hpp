#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/application/forward/dto/forward_rule_dto.hpp"
#include "internal/application/forward/ports.hpp"
#include "internal/application/forward/usecases/create_forward_rule_use_case.hpp"
#include "internal/application/forward/usecases/rule_query_use_cases.hpp"
#include "internal/domain/forward/repository.hpp"
#include "internal/domain/subscription/repository.hpp"
#include "internal/shared/logger/logger.hpp"

// The rules of users and of subscriptions: what a user's forward plans
// allow, creation, the owners' listings and their forwarding usage.
namespace tavok::application::forward {

// The rule types a plan allows when it names none, in this order.
inline constexpr std::string_view kAllRuleTypes[] = {"direct", "entry", "chain", "direct_chain"};

// A subscription usable now whose plan is of type "forward", with its plan.
struct ForwardGrant {
  domain::subscription::SubscriptionPtr Subscription;
  domain::subscription::PlanPtr Plan;
};

// What a user's forward plans allow together: the largest rule limit (none
// when any plan sets none) and every type one of them allows. Plans
// without features allow nothing.
struct ForwardAllowance {
  bool AnyPlan = false;
  bool UnlimitedRules = false;
  std::int64_t RuleLimit = 0;
  std::set<std::string> Types;
  bool AllowsType(std::string_view type) const { return Types.contains(std::string(type)); }
};

// The forward subscriptions of users and the agents they open. A
// subscription counts while it is usable now ("active" or "trialing",
// started and not expired).
class ForwardSubscriptions {
 public:
  ForwardSubscriptions(std::shared_ptr<domain::subscription::SubscriptionRepository> subscriptions,
                       std::shared_ptr<domain::subscription::PlanRepository> plans,
                       std::shared_ptr<ResourceGroupLookup> groups, shared::logger::LoggerPtr log);

  // Newest first. A failing plan read skips its subscription with a
  // warning; a failing subscription read throws.
  std::vector<ForwardGrant> Usable(const Context& ctx, std::uint64_t user_id) const;
  ForwardAllowance Allowance(const std::vector<ForwardGrant>& grants) const;
  // The first grant whose plan has an active group holding the agent.
  std::optional<std::uint64_t> Granting(const Context& ctx, const std::vector<ForwardGrant>& grants,
                                        const domain::forward::ForwardAgent& agent) const;
  // Forbidden "agent is not accessible to user" (an agent in no group) or
  // "user does not have access to this agent" (no grant opens it).
  void CheckAgent(const Context& ctx, std::uint64_t user_id, const std::vector<ForwardGrant>& grants,
                  const domain::forward::ForwardAgent& agent) const;
  // Forbidden "subscription is not active" unless the subscription is
  // usable now.
  static void RequireUsable(const domain::subscription::Subscription& subscription);

  domain::subscription::SubscriptionRepository& Subscriptions() const { return *subscriptions_; }
  domain::subscription::PlanRepository& Plans() const { return *plans_; }

 private:
  std::vector<std::uint64_t> ActiveGroups(const Context& ctx, std::uint64_t plan_id) const;

  std::shared_ptr<domain::subscription::SubscriptionRepository> subscriptions_;
  std::shared_ptr<domain::subscription::PlanRepository> plans_;
  std::shared_ptr<ResourceGroupLookup> groups_;
  shared::logger::LoggerPtr log_;
};

struct CreateUserForwardRuleCommand {
  std::uint64_t UserID = 0;
  bool CallerIsAdmin = false;     // administrators are not held to plans
  CreateForwardRuleCommand Rule;  // its UserID and GroupSIDs are not read
};

// A rule owned by a user, bound to the forward subscription that opens its
// entry agent, so that its traffic counts against that plan and it is
// switched off with that subscription. The plans' rule types and limit
// apply (the limit counted again while the user's other creations wait).
class CreateUserForwardRuleUseCase {
 public:
  CreateUserForwardRuleUseCase(std::shared_ptr<CreateForwardRuleUseCase> create,
                               std::shared_ptr<domain::forward::Repository> rules,
                               std::shared_ptr<ForwardSubscriptions> subscriptions, shared::logger::LoggerPtr log);
  CreateForwardRuleResult Execute(const Context& ctx, const CreateUserForwardRuleCommand& cmd) const;

 private:
  std::shared_ptr<CreateForwardRuleUseCase> create_;
  std::shared_ptr<domain::forward::Repository> rules_;
  std::shared_ptr<ForwardSubscriptions> subscriptions_;
  shared::logger::LoggerPtr log_;
};

struct CreateSubscriptionForwardRuleCommand {
  std::uint64_t UserID = 0;
  std::uint64_t SubscriptionID = 0;
  bool CallerIsAdmin = false;
  std::int64_t RuleLimit = 0;  // 0 or less: no limit
  CreateForwardRuleCommand Rule;
};

// CreateForwardRuleResult with the subscription's internal id after "id".
struct CreateSubscriptionForwardRuleResult {
  CreateForwardRuleResult Rule;
  std::uint64_t SubscriptionID = 0;
};
void to_json(nlohmann::ordered_json& j, const CreateSubscriptionForwardRuleResult& r);

// A rule of one subscription, which must be usable now and of a "forward"
// plan whose active groups hold every agent the rule names. Its entry port
// is tested like every other rule's; an automatically chosen port that
// loses an insert race is drawn again, 3 attempts in all.
class CreateSubscriptionForwardRuleUseCase {
 public:
  CreateSubscriptionForwardRuleUseCase(std::shared_ptr<CreateForwardRuleUseCase> create,
                                       std::shared_ptr<domain::forward::Repository> rules,
                                       std::shared_ptr<ForwardSubscriptions> subscriptions,
                                       std::shared_ptr<ResourceGroupLookup> groups, shared::logger::LoggerPtr log);
  CreateSubscriptionForwardRuleResult Execute(const Context& ctx,
                                              const CreateSubscriptionForwardRuleCommand& cmd) const;

 private:
  std::shared_ptr<CreateForwardRuleUseCase> create_;
  std::shared_ptr<domain::forward::Repository> rules_;
  std::shared_ptr<ForwardSubscriptions> subscriptions_;
  std::shared_ptr<ResourceGroupLookup> groups_;
  shared::logger::LoggerPtr log_;
};

// The query of the two owner listings; OwnerID is the user or the
// subscription.
struct ListOwnerForwardRulesQuery {
  std::uint64_t OwnerID = 0;
  int Page = 0;
  int PageSize = 0;
  std::string Name;
  std::string Protocol;
  std::string Status;
  std::string OrderBy;
  std::string Order;
};

// Every rule the user owns, the subscriptions' included.
class ListUserForwardRulesUseCase {
 public:
  ListUserForwardRulesUseCase(std::shared_ptr<domain::forward::Repository> rules,
                              std::shared_ptr<RuleViewFiller> filler, shared::logger::LoggerPtr log);
  ListForwardRulesResult Execute(const Context& ctx, const ListOwnerForwardRulesQuery& query) const;

 private:
  std::shared_ptr<domain::forward::Repository> rules_;
  std::shared_ptr<RuleViewFiller> filler_;
  shared::logger::LoggerPtr log_;
};

// The subscription's own rules, by sort order then newest first, filtered
// (name without regard to case) and paged in memory. Rules of the plan's
// resource groups are not listed: they may belong to other owners.
class ListSubscriptionForwardRulesUseCase {
 public:
  ListSubscriptionForwardRulesUseCase(std::shared_ptr<domain::forward::Repository> rules,
                                      std::shared_ptr<domain::subscription::SubscriptionRepository> subscriptions,
                                      std::shared_ptr<RuleViewFiller> filler, shared::logger::LoggerPtr log);
  ListForwardRulesResult Execute(const Context& ctx, const ListOwnerForwardRulesQuery& query) const;

 private:
  std::shared_ptr<domain::forward::Repository> rules_;
  std::shared_ptr<domain::subscription::SubscriptionRepository> subscriptions_;
  std::shared_ptr<RuleViewFiller> filler_;
  shared::logger::LoggerPtr log_;
};

// The forwarding allowance and its use. JSON: every key always present.
struct ForwardUsageResult {
  std::int64_t RuleCount = 0;
  std::int64_t RuleLimit = 0;      // 0: unlimited
  std::uint64_t TrafficUsed = 0;   // bytes up and down in the window
  std::uint64_t TrafficLimit = 0;  // 0: unlimited
  std::vector<std::string> AllowedTypes;
};
void to_json(nlohmann::ordered_json& j, const ForwardUsageResult& r);

// The forwarding traffic of subscriptions in a window from the earliest of
// their period starts to `to`: each subscription's, read from that start
// as the quota reads a period (SubscriptionForwardTraffic), added up. A
// subscription whose own period starts later counts from the window's
// start all the same, earlier periods included; only one whose own start
// opens the window has what was reported before that start taken off.
class ForwardTrafficWindow {
 public:
  struct Member {
    std::uint64_t SubscriptionID = 0;
    ::tavok::shared::Instant PeriodStart{};
  };

  // Required.
  explicit ForwardTrafficWindow(std::shared_ptr<SubscriptionForwardTraffic> traffic);
  std::uint64_t Used(const Context& ctx, const std::vector<Member>& subscriptions, ::tavok::shared::Instant to) const;

 private:
  std::shared_ptr<SubscriptionForwardTraffic> traffic_;
};

// One subscription's usage: its rules, its plan's limits and types, its
// traffic in the current period.
class GetSubscriptionForwardUsageUseCase {
 public:
  GetSubscriptionForwardUsageUseCase(std::shared_ptr<domain::forward::Repository> rules,
                                     std::shared_ptr<ForwardSubscriptions> subscriptions,
                                     std::shared_ptr<ForwardTrafficWindow> traffic, shared::logger::LoggerPtr log);
  ForwardUsageResult Execute(const Context& ctx, std::uint64_t subscription_id) const;

 private:
  std::shared_ptr<domain::forward::Repository> rules_;
  std::shared_ptr<ForwardSubscriptions> subscriptions_;
  std::shared_ptr<ForwardTrafficWindow> traffic_;
  shared::logger::LoggerPtr log_;
};

// A user's usage over all the user's active forward subscriptions: every
// rule the user owns, the largest limits (0 when one is unlimited), the
// union of types, the traffic from the earliest period start to the end of
// the day of the latest period end.
class GetUserForwardUsageUseCase {
 public:
  GetUserForwardUsageUseCase(std::shared_ptr<domain::forward::Repository> rules,
                             std::shared_ptr<ForwardSubscriptions> subscriptions,
                             std::shared_ptr<ForwardTrafficWindow> traffic, shared::logger::LoggerPtr log);
  ForwardUsageResult Execute(const Context& ctx, std::uint64_t user_id) const;

 private:
  std::shared_ptr<domain::forward::Repository> rules_;
  std::shared_ptr<ForwardSubscriptions> subscriptions_;
  std::shared_ptr<ForwardTrafficWindow> traffic_;
  shared::logger::LoggerPtr log_;
};

// Refuses a change or an enabling of a rule whose owner no longer has the
// service: forbidden "subscription is not active" when the rule's
// subscription is not usable now, or, for a user's rule without one, when
// the user has no usable forward subscription.
class OwnerRuleGate {
 public:
  OwnerRuleGate(std::shared_ptr<domain::forward::Repository> rules, std::shared_ptr<ForwardSubscriptions> subscriptions,
                shared::logger::LoggerPtr log);
  void Check(const Context& ctx, const std::string& rule_sid) const;

 private:
  std::shared_ptr<domain::forward::Repository> rules_;
  std::shared_ptr<ForwardSubscriptions> subscriptions_;
  shared::logger::LoggerPtr log_;
};

}  // namespace tavok::application::forward
