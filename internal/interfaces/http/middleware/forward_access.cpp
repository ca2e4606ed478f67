/*
 * Guards the forward-rule routes with two kinds of check: whether the caller may reach an existing
 * rule, and whether a new rule fits the caller's allowance or the plan of the path's subscription.
 * Each factory returns a handler holding its own copies of the shared pointers, so it does not
 * need the middleware object to stay alive. A handler either answers with a refusal and stops, or
 * calls Next. Store reads run inside Capture, which turns a throw into a value that is logged and
 * answered. The subscription checks need an earlier step to have put the subscription into the
 * request.
 */
#include "internal/interfaces/http/middleware/forward_access.hpp"

#include <any>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/application/forward/usecases/forward_common.hpp"
#include "internal/application/forward/usecases/owner_rule_use_cases.hpp"
#include "internal/domain/forward/repository.hpp"
#include "internal/interfaces/http/middleware/context_keys.hpp"
#include "internal/interfaces/http/middleware/subscription_owner.hpp"
#include "internal/interfaces/http/response.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/echo.hpp"
#include "internal/shared/utils/json_text.hpp"

namespace tavok::interfaces::http::middleware {

namespace {

namespace errors = shared::errors;
namespace forward_app = application::forward;
using shared::logger::LoggerPtr;

// The caller's id; nothing when the request was refused.
std::optional<std::uint64_t> ForwardAccessCaller(Context& c) {
  const std::any* value = c.Get(kUserIDKey);
  if (value == nullptr) {
    AbortWithError(c, 401, "user not authenticated");
    return std::nullopt;
  }
  // The pointer form of any_cast gives null for another type instead of throwing, so a wrongly
  // typed id ends in the 500 below.
  if (const auto* id = std::any_cast<std::uint64_t>(value)) return *id;
  AbortWithError(c, 500, "invalid user ID type");
  return std::nullopt;
}

// The body's rule_type, "" when the body does not read or has none.
std::string BodyRuleType(const Context& c) {
  // Callers let an empty result pass, so a body that is no object, or a rule_type that is no
  // string, is left for the handler to judge.
  const auto body = shared::utils::ParseUntrustedJSON(c.Body());
  if (!body.is_object()) return {};
  const auto it = body.find("rule_type");
  // is_string has to come before get, which throws on another JSON type: {"rule_type": 5} gives ""
  // here, not an exception.
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The plan of the subscription the ownership check resolved; nothing when
// the request was refused.
domain::subscription::PlanPtr SubscriptionPlan(Context& c, forward_app::ForwardSubscriptions& subs,
                                               const LoggerPtr& log, const domain::subscription::Subscription& s,
                                               const char* read_failure, std::string_view failure_answer) {
  domain::subscription::PlanPtr plan;
  // A failed read and an absent plan are kept apart: the first is a 500 with the caller-supplied
  // answer text, the second a 403. read_failure goes to the log only.
  if (auto failure = errors::Capture([&] { plan = subs.Plans().GetByID(c.Ctx(), s.PlanID()); })) {
    log->Error(read_failure, "subscription_id", s.ID(), "error", failure);
    AbortWithError(c, 500, failure_answer);
    return nullptr;
  }
  if (!plan) {
    log->Warn("plan not found for subscription", "subscription_id", s.ID());
    AbortWithError(c, 403, "subscription plan not found");
    return nullptr;
  }
  if (!plan->PlanType().IsForward()) {
    log->Warn("subscription plan does not support forward rules", "subscription_id", s.ID(), "plan_type",
              plan->PlanType().String());
    AbortWithError(c, 403, "subscription plan does not support forward rules");
    return nullptr;
  }
  // Tested here so that both callers can dereference plan->Features() without a null test of their
  // own. Keep this check if the others are rearranged.
  if (plan->Features() == nullptr) {
    log->Warn("plan has no features configured", "subscription_id", s.ID());
    AbortWithError(c, 403, "plan features not configured");
    return nullptr;
  }
  return plan;
}

// The subscription of the path; nothing when the request was refused.
domain::subscription::SubscriptionPtr PathSubscription(Context& c, const LoggerPtr& log, const char* missing_log) {
  const std::any* value = c.Get(kSubscriptionKey);
  // No stored subscription means no earlier step in the chain resolved one, so the answer is a
  // server error and not a refusal of the caller.
  if (value == nullptr) {
    log->Error(missing_log);
    AbortWithError(c, 500, "subscription context not available");
    return nullptr;
  }
  const auto* s = std::any_cast<domain::subscription::SubscriptionPtr>(value);
  // Two cases share this answer: s is null when the stored value has another type, and *s is null
  // when the type is right but the pointer inside is empty.
  if (s == nullptr || !*s) {
    log->Error("invalid subscription type in context");
    AbortWithError(c, 500, "invalid subscription context");
    return nullptr;
  }
  return *s;
}

}  // namespace

// ---- ownership

ForwardRuleOwnerMiddleware::ForwardRuleOwnerMiddleware(std::shared_ptr<domain::forward::Repository> rules,
                                                       LoggerPtr logger)
    : rules_(std::move(rules)), log_(shared::logger::Required(std::move(logger), "ForwardRuleOwnerMiddleware")) {}

HandlerFunc ForwardRuleOwnerMiddleware::RequireOwnership() const { return Check("id", false); }

HandlerFunc ForwardRuleOwnerMiddleware::RequireOwnershipByRuleID() const { return Check("rule_id", true); }

// Shared body of both ownership checks. It tests the caller and the id's form first, so a
// malformed request costs no store read, then loads the rule, compares its subscription if asked
// to, and last its owner. param is copied into a string because the handler outlives this call and
// must not depend on the storage behind the view.
HandlerFunc ForwardRuleOwnerMiddleware::Check(std::string_view param, bool by_subscription) const {
  return [rules = rules_, log = log_, param = std::string(param), by_subscription](Context& c) {
    const std::any* caller = c.Get(kUserIDKey);
    if (caller == nullptr) return AbortWithError(c, 401, "user not authenticated");
    const bool admin = IsAdmin(c);
    const std::string sid = c.Param(param);
    if (sid.empty()) return AbortWithError(c, 400, "forward rule ID is required");
    if (!forward_app::HasIDPrefix(sid, "fr"))
      return AbortWithError(c, 400, "invalid forward rule ID format, expected fr_xxxxx");
    std::optional<domain::forward::ForwardRule> rule;
    // A throw leaves rule empty, so a failed read falls into the same 404 as an unknown rule; the
    // warning is what tells them apart.
    if (auto failure = errors::Capture([&] { rule = rules->GetBySID(c.Ctx(), sid); })) {
      log->Warn("failed to get forward rule for ownership check", "forward_rule_id", shared::utils::Echo(sid), "error",
                failure);
    }
    if (!rule) return AbortWithError(c, 404, "forward rule not found");
    // Needed for administrators as well, since the subscription mismatch warning below
    // dereferences user_id before the administrator exemption is considered.
    const auto* user_id = std::any_cast<std::uint64_t>(caller);
    if (user_id == nullptr) return AbortWithError(c, 500, "invalid user ID type");

    if (by_subscription) {
      if (const std::any* value = c.Get(kSubscriptionIDKey)) {
        const auto* subscription_id = std::any_cast<std::uint64_t>(value);
        if (subscription_id == nullptr) {
          log->Error("invalid subscription_id type in context");
          return AbortWithError(c, 500, "invalid subscription context");
        }
        // A rule without a subscription counts as 0, so under a path whose subscription id is 7 it
        // compares 0 with 7 and is refused.
        if (rule->SubscriptionID().value_or(0) != *subscription_id) {
          log->Warn("forward rule does not belong to subscription in URL", "forward_rule_id", sid,
                    "url_subscription_id", *subscription_id, "rule_subscription_id", rule->SubscriptionID().value_or(0),
                    "user_id", *user_id);
          // Same words as for an unknown rule, so the answer does not tell the caller that the
          // rule exists under another subscription.
          return AbortWithError(c, 404, "forward rule not found");
        }
      }
    }

    if (!admin) {
      // Has to precede the owner comparison, which dereferences UserID() and relies on a
      // user-owned rule having an owner id.
      if (!rule->IsUserOwned()) {
        log->Warn("non-admin user attempted to access admin-owned forward rule", "current_user_id", *user_id,
                  "forward_rule_id", sid);
        return AbortWithError(c, 403, "access denied");
      }
      if (*rule->UserID() != *user_id) {
        log->Warn("user attempted to access another user's forward rule", "current_user_id", *user_id,
                  "forward_rule_owner_id", *rule->UserID(), "forward_rule_id", sid);
        return AbortWithError(c, 403, "access denied");
      }
    }
    c.Set(std::string(kForwardRuleIDKey), sid);
    // The rule is moved out, so this must stay after its last use. Handlers get the loaded rule
    // from the request and need not read it again.
    c.Set(std::string(kForwardRuleKey), std::move(*rule));
    c.Next();
  };
}

// ---- quota

ForwardQuotaMiddleware::ForwardQuotaMiddleware(std::shared_ptr<domain::forward::Repository> rules,
                                               std::shared_ptr<forward_app::ForwardSubscriptions> subscriptions,
                                               LoggerPtr logger)
    : rules_(std::move(rules)),
      subscriptions_(std::move(subscriptions)),
      log_(shared::logger::Required(std::move(logger), "ForwardQuotaMiddleware")) {}

// Compares the number of rules the user has with the allowance drawn from all the user's usable
// grants together. The caller's id is read before the administrator exemption, so an administrator
// without a valid id is refused too.
HandlerFunc ForwardQuotaMiddleware::CheckRuleLimit() const {
  return [rules = rules_, subs = subscriptions_, log = log_](Context& c) {
    const auto user_id = ForwardAccessCaller(c);
    if (!user_id) return;
    if (IsAdmin(c)) return c.Next();
    std::vector<forward_app::ForwardGrant> grants;
    if (auto failure = errors::Capture([&] { grants = subs->Usable(c.Ctx(), *user_id); })) {
      log->Error("failed to get active subscriptions for quota check", "user_id", *user_id, "error", failure);
      return AbortWithError(c, 500, "failed to check quota");
    }
    const forward_app::ForwardAllowance allowance = subs->Allowance(grants);
    // Tested before RuleLimit, so an unlimited allowance passes whatever number RuleLimit holds,
    // and without a count being read.
    if (allowance.UnlimitedRules) return c.Next();
    // Zero or less means there is no room at all here, unlike in CheckSubscriptionRuleLimit, where
    // such a limit lets the request pass.
    if (allowance.RuleLimit <= 0) {
      log->Warn("user has no active subscription with forward rule limit", "user_id", *user_id);
      return AbortWithError(c, 403, "no active subscription with forward feature");
    }
    std::int64_t count = 0;
    if (auto failure = errors::Capture([&] { count = rules->CountByUserID(c.Ctx(), *user_id); })) {
      log->Error("failed to count user's forward rules", "user_id", *user_id, "error", failure);
      return AbortWithError(c, 500, "failed to check quota");
    }
    // The count is taken before the new rule exists, hence the strict comparison: with a limit of
    // 5, a count of 4 passes and a count of 5 is refused.
    if (count < allowance.RuleLimit) return c.Next();
    log->Warn("user exceeded forward rule limit", "user_id", *user_id, "current_count", count, "max_limit",
              allowance.RuleLimit);
    AbortWithError(c, 403, "forward rule limit exceeded");
  };
}

// Looks at the type only; the number of rules is left to CheckRuleLimit. The body is read before
// the store, so a request without a usable type costs no subscription lookup.
HandlerFunc ForwardQuotaMiddleware::CheckRuleTypeAllowed() const {
  return [subs = subscriptions_, log = log_](Context& c) {
    const auto user_id = ForwardAccessCaller(c);
    if (!user_id) return;
    if (IsAdmin(c)) return c.Next();
    const std::string type = BodyRuleType(c);
    if (type.empty()) return c.Next();  // the handler's binding refuses it
    std::vector<forward_app::ForwardGrant> grants;
    if (auto failure = errors::Capture([&] { grants = subs->Usable(c.Ctx(), *user_id); })) {
      log->Error("failed to get active subscriptions for rule type check", "user_id", *user_id, "error", failure);
      return AbortWithError(c, 500, "failed to check rule type permission");
    }
    // Answered separately so that a user without any grant hears about the missing subscription
    // and not about the rule type.
    if (grants.empty()) {
      log->Warn("user has no active subscription for forward rule creation", "user_id", *user_id);
      return AbortWithError(c, 403, "no active subscription with forward feature");
    }
    if (subs->Allowance(grants).AllowsType(type)) return c.Next();
    log->Warn("user attempted to create disallowed rule type", "user_id", *user_id, "rule_type", type);
    AbortWithError(c, 403, "rule type not allowed by your subscription plan");
  };
}

// Limits one subscription by its own plan: neither the user's other grants nor rules under other
// subscriptions count. The caller's id is not read, so the steps before this one must have
// established who is calling.
HandlerFunc ForwardQuotaMiddleware::CheckSubscriptionRuleLimit() const {
  return [rules = rules_, subs = subscriptions_, log = log_](Context& c) {
    if (IsAdmin(c)) return c.Next();
    const auto s = PathSubscription(c, log, "subscription not found in context for rule limit check");
    if (!s) return;
    const auto plan = SubscriptionPlan(c, *subs, log, *s, "failed to get plan for subscription rule limit check",
                                       "failed to check quota");
    if (!plan) return;
    std::int64_t limit = 0;
    if (auto failure = errors::Capture([&] { limit = plan->Features()->GetRuleLimit(); })) {
      log->Warn("failed to get rule limit from plan", "subscription_id", s->ID(), "error", failure);
      return AbortWithError(c, 500, "failed to get rule limit");
    }
    // Stored before the limit is tested, so the handler also finds a limit of zero or less.
    // Administrators leave earlier, and for them this check does not set the key.
    c.Set(std::string(kSubscriptionRuleLimitKey), limit);
    // Such a plan limit is treated as no limit, and the count is skipped.
    if (limit <= 0) return c.Next();
    std::int64_t count = 0;
    if (auto failure = errors::Capture([&] { count = rules->CountBySubscriptionID(c.Ctx(), s->ID()); })) {
      log->Error("failed to count subscription's forward rules", "subscription_id", s->ID(), "error", failure);
      return AbortWithError(c, 500, "failed to check quota");
    }
    // With a limit of 10, the request that finds 9 rules passes and the one that finds 10 is
    // refused.
    if (count < limit) return c.Next();
    log->Warn("subscription exceeded forward rule limit", "subscription_id", s->ID(), "subscription_sid", s->SID(),
              "current_count", count, "rule_limit", limit);
    AbortWithError(c, 403, "forward rule limit exceeded for this subscription");
  };
}

// Asks the plan of the path's subscription about the type, not the pooled allowance
// CheckRuleTypeAllowed uses. An empty type passes before the subscription is even looked up.
HandlerFunc ForwardQuotaMiddleware::CheckSubscriptionRuleTypeAllowed() const {
  return [subs = subscriptions_, log = log_](Context& c) {
    if (IsAdmin(c)) return c.Next();
    const std::string type = BodyRuleType(c);
    if (type.empty()) return c.Next();
    const auto s = PathSubscription(c, log, "subscription not found in context for rule type check");
    if (!s) return;
    const auto plan = SubscriptionPlan(c, *subs, log, *s, "failed to get plan for subscription rule type check",
                                       "failed to check rule type permission");
    if (!plan) return;
    bool allowed = false;
    // A throw from the plan's features is answered with 500 and is not taken as a plain "not
    // allowed", which would be a 403.
    if (auto failure = errors::Capture([&] { allowed = plan->Features()->IsRuleTypeAllowed(type); })) {
      log->Warn("failed to check if rule type is allowed", "subscription_id", s->ID(), "rule_type", type, "error",
                failure);
      return AbortWithError(c, 500, "failed to check rule type permission");
    }
    if (allowed) return c.Next();
    log->Warn("subscription plan does not allow rule type", "subscription_id", s->ID(), "subscription_sid", s->SID(),
              "rule_type", type);
    AbortWithError(c, 403, "rule type not allowed by subscription plan");
  };
}

}  // namespace tavok::interfaces::http::middleware
