#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "internal/interfaces/http/request_context.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::domain::forward {
class Repository;
}
namespace tavok::application::forward {
class ForwardSubscriptions;
}

namespace tavok::interfaces::http::middleware {

// Request values the forward checks set for the rule handlers.
inline constexpr std::string_view kForwardRuleKey = "forward_rule";       // domain::forward::ForwardRule
inline constexpr std::string_view kForwardRuleIDKey = "forward_rule_id";  // std::string: its public id
inline constexpr std::string_view kSubscriptionRuleLimitKey = "subscription_rule_limit";  // std::int64_t

// Whether the caller may touch the rule of the path. Every refusal is
// answered in plain words ({"type": "error"}) and ends the chain.
class ForwardRuleOwnerMiddleware {
 public:
  ForwardRuleOwnerMiddleware(std::shared_ptr<domain::forward::Repository> rules, shared::logger::LoggerPtr logger);

  // /user/forward-rules/:id: 401 without a caller; 400 for a missing or
  // malformed id; 404 "forward rule not found" (also when the read fails);
  // 403 "access denied" unless the caller owns the rule or is an
  // administrator.
  HandlerFunc RequireOwnership() const;
  // /subscriptions/:sid/forward-rules/:rule_id: the same, and a rule of
  // another subscription than the path's is not found, for administrators
  // too.
  HandlerFunc RequireOwnershipByRuleID() const;

 private:
  HandlerFunc Check(std::string_view param, bool by_subscription) const;

  std::shared_ptr<domain::forward::Repository> rules_;
  shared::logger::LoggerPtr log_;
};

// Whether the caller may create one more rule of the body's type, from the
// caller's forward subscriptions that are usable now. Administrators pass
// unchecked. The body is only read; the handler binds it again.
class ForwardQuotaMiddleware {
 public:
  ForwardQuotaMiddleware(std::shared_ptr<domain::forward::Repository> rules,
                         std::shared_ptr<application::forward::ForwardSubscriptions> subscriptions,
                         shared::logger::LoggerPtr logger);

  // POST /user/forward-rules.
  HandlerFunc CheckRuleLimit() const;
  HandlerFunc CheckRuleTypeAllowed() const;
  // POST /subscriptions/:sid/forward-rules, after the subscription
  // ownership check; the limit check leaves the plan's rule limit under
  // kSubscriptionRuleLimitKey.
  HandlerFunc CheckSubscriptionRuleLimit() const;
  HandlerFunc CheckSubscriptionRuleTypeAllowed() const;

 private:
  std::shared_ptr<domain::forward::Repository> rules_;
  std::shared_ptr<application::forward::ForwardSubscriptions> subscriptions_;
  shared::logger::LoggerPtr log_;
};

}  // namespace tavok::interfaces::http::middleware
