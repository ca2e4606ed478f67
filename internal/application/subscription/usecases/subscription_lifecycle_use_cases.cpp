/*
 * Creates, activates, cancels and deletes subscriptions. Apart from creation, which builds a new
 * subscription, each operation loads the subscription, lets the domain object accept or refuse the
 * change in memory, stores it and logs it. Creation with immediate activation, activation and
 * cancellation then push the change to the nodes, after the store has succeeded, so a failed push
 * cannot undo or fail a stored change. Refusals by the domain come out as validation errors, while
 * storage failures are wrapped with the step that failed. The helpers for pushing, loading and
 * running a change again stand outside the classes and keep no state between calls.
 */
#include "internal/application/subscription/usecases/subscription_lifecycle_use_cases.hpp"

#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/db/db_error.hpp"
#include "internal/shared/db/transaction.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::application::subscription {
namespace {

namespace errors = ::tavok::shared::errors;
namespace vo = domain::valueobjects;
using ::tavok::shared::logger::LoggerPtr;

// Side effects that follow a stored change run under a context no request
// cancels; their failures are only logged.
constexpr auto kNotifyTimeout = std::chrono::seconds(30);

}  // namespace

// Runs the push inline and returns when it is over, so the callers' lambdas may capture their
// locals by reference.
void NotifyNodes(const std::shared_ptr<SubscriptionChangeNotifier>& notifier, const LoggerPtr& log, const char* failure,
                 const std::function<void(SubscriptionChangeNotifier&, const Context&)>& push) {
  if (!notifier) return;
  // The request's own context would end the push if the client went away, although the change is
  // already stored.
  const auto ctx = Context::Background().WithTimeout(kNotifyTimeout);
  // A throw from here would make the caller report a failure for a change that is in the database,
  // so the error is captured and logged.
  if (auto error = errors::Capture([&] { push(*notifier, ctx); })) log->Warn(failure, "error", error);
}

// For example, with a start of 10:00, a row last stored at 09:00 and now stamped 10:05 gives true;
// the next change reads 10:05 and gives false. A stamp of exactly 10:00 counts as since the start,
// while a row read with 10:00 as its last stamp does not count as stored before it.
bool StartedSinceStored(::tavok::shared::Instant read_updated_at, const domain::Subscription& stored) {
  return read_updated_at < stored.StartDate() && stored.StartDate() <= stored.UpdatedAt();
}

// The loop has no end condition of its own: it is left by the return after a successful run or by
// the rethrow below. Runs follow each other without a pause.
void ApplyAgain(ApplyAgainAfter when, const std::function<void()>& change) {
  for (int attempt = 1;; ++attempt) {
    try {
      change();
      return;
    } catch (...) {
      // Held as a pointer so that failures of any type can be examined, while the bare throw below
      // still passes on the original exception unchanged.
      const std::exception_ptr failure = std::current_exception();
      bool again = ::tavok::shared::db::IsDeadlock(failure);
      // Under Deadlock a version conflict is not even looked for, so it reaches the caller after
      // the first run.
      if (!again && when == ApplyAgainAfter::DeadlockOrConflict) {
        again = errors::FindError<domain::SubscriptionModifiedError>(failure).has_value();
      }
      // With kChangeAttempts at 5, a retryable failure of runs 1 to 4 starts another run, and that
      // of run 5 is rethrown.
      if (!again || attempt >= kChangeAttempts) throw;
    }
  }
}

// Never returns null, so callers use the result unchecked. A failing repository and a missing row
// stay distinct errors.
domain::SubscriptionPtr LoadSubscription(const Context& ctx, domain::SubscriptionRepository& subscriptions,
                                         std::uint64_t id) {
  auto s = errors::WrapErrors("failed to get subscription", [&] { return subscriptions.GetByID(ctx, id); });
  if (!s) throw errors::NewNotFoundError("subscription not found");
  return s;
}

// ---------------------------------------------------------------- create

CreateSubscriptionUseCase::CreateSubscriptionUseCase(Stores stores, std::shared_ptr<TokenGenerator> tokens,
                                                     std::shared_ptr<::tavok::shared::db::TransactionManager> tx,
                                                     std::shared_ptr<SubscriptionChangeNotifier> notifier,
                                                     LoggerPtr logger)
    : stores_(std::move(stores)),
      generator_(std::move(tokens)),
      tx_(std::move(tx)),
      notifier_(std::move(notifier)),
      log_(::tavok::shared::logger::Required(std::move(logger), "CreateSubscriptionUseCase")) {}

// All lookups and checks come before the transaction, so a refused command has written nothing and
// the transaction covers just the writes.
CreateSubscriptionResult CreateSubscriptionUseCase::Execute(const Context& ctx,
                                                            const CreateSubscriptionCommand& cmd) const {
  ::tavok::domain::user::UserPtr user;
  if (!cmd.UserSID.empty()) {
    user = errors::WrapErrors("failed to get user", [&] { return stores_.users->GetBySID(ctx, cmd.UserSID); });
  } else {
    user = errors::WrapErrors("failed to get target user", [&] { return stores_.users->GetByID(ctx, cmd.UserID); });
  }
  if (!user) throw errors::NewNotFoundError("user not found");

  domain::PlanPtr plan = errors::WrapErrors("failed to get plan", [&] {
    return cmd.PlanSID.empty() ? stores_.plans->GetByID(ctx, cmd.PlanID) : stores_.plans->GetBySID(ctx, cmd.PlanSID);
  });
  // A private plan is as good as absent to an ordinary user.
  if (!plan || (cmd.PublicPlansOnly && !plan->IsPublic())) throw errors::NewNotFoundError("plan not found");
  // Checked after visibility, so an ordinary user asking for a private plan that is also inactive
  // gets "plan not found" and does not learn that it exists.
  if (!plan->IsActive()) throw errors::NewValidationError("plan is not active");
  if (cmd.BillingCycle.empty()) throw errors::NewValidationError("billing cycle is required");
  // The cycle's own refusal says "invalid billing cycle: <cycle>"; said once.
  const vo::BillingCycle cycle =
      errors::WrapErrors(errors::NewValidationError("%w"), [&] { return vo::ParseBillingCycle(cmd.BillingCycle); });
  // The price itself is not used further on; that one exists for this plan and cycle is what lets
  // the creation continue.
  const auto pricing = errors::WrapErrors("pricing not available for selected billing cycle",
                                          [&] { return stores_.pricings->GetByPlanAndCycle(ctx, plan->ID(), cycle); });
  if (!pricing) throw errors::NewValidationError("pricing not found for selected billing cycle");

  // A start given in the command is taken as it is, and the end is counted from it rather than
  // from now.
  const auto start = cmd.StartDate.value_or(::tavok::shared::biztime::NowUTC());
  const auto end = errors::WrapErrors(errors::NewValidationError("failed to create subscription: %w"),
                                      [&] { return domain::PeriodEnd(start, cycle); });
  domain::SubscriptionPtr subscription =
      errors::WrapErrors(errors::NewValidationError("failed to create subscription: %w"), [&] {
        return domain::NewSubscriptionWithSubject(domain::kSubjectTypeUser, user->ID(), plan->ID(), start, end,
                                                  cmd.AutoRenew);
      });

  CreateSubscriptionResult result;
  // The writes inside must be given tx, not ctx, to belong to this transaction. Any exception
  // leaving the lambda abandons them together.
  tx_->RunInTransaction(ctx, [&](const Context& tx) {
    errors::WrapErrors("failed to create subscription", [&] { stores_.subscriptions->Create(tx, *subscription); });
    errors::WrapErrors("failed to create default token for subscription", [&] {
      const auto issued = errors::WrapErrors("failed to generate token",
                                             [&] { return generator_->Generate(domain::kDefaultTokenPrefix); });
      // Built after the subscription is stored because it carries that subscription's ID. It
      // receives the hash and a short leading part for display, not the whole plain token.
      auto token = errors::WrapErrors("failed to create token", [&] {
        return domain::NewSubscriptionToken(subscription->ID(), domain::kDefaultTokenName, issued.hash,
                                            issued.token.substr(0, domain::kTokenDisplayPrefixLength),
                                            vo::TokenScope::Full(), std::nullopt);
      });
      errors::WrapErrors("failed to save token", [&] { stores_.tokens->Create(tx, token); });
      result.Token = std::move(token);
      // The plain token leaves through the result alone; if the transaction fails, Execute throws
      // and the result is lost with it.
      result.PlainToken = issued.token;
    });
    if (cmd.ActivateImmediately) {
      errors::WrapErrors("failed to activate subscription", [&] { subscription->Activate(); });
      errors::WrapErrors("failed to update subscription", [&] { stores_.subscriptions->Update(tx, *subscription); });
    }
  });
  log_->Info("subscription created successfully", "subscription_id", subscription->ID(), "user_id", user->ID(),
             "plan_id", plan->ID(), "billing_cycle", cycle.String(), "status", subscription->Status().String());
  // Kept outside the transaction so that a slow push, which may last up to kNotifyTimeout, does
  // not hold it open.
  if (cmd.ActivateImmediately) {
    NotifyNodes(
        notifier_, log_, "failed to notify nodes of subscription activation",
        [&](SubscriptionChangeNotifier& n, const Context& c) { n.NotifySubscriptionActivation(c, *subscription); });
  }
  result.Subscription = subscription;
  return result;
}

// ---------------------------------------------------------------- activate

ActivateSubscriptionUseCase::ActivateSubscriptionUseCase(std::shared_ptr<domain::SubscriptionRepository> subscriptions,
                                                         std::shared_ptr<SubscriptionChangeNotifier> notifier,
                                                         LoggerPtr logger)
    : subscriptions_(std::move(subscriptions)),
      notifier_(std::move(notifier)),
      log_(::tavok::shared::logger::Required(std::move(logger), "ActivateSubscriptionUseCase")) {}

void ActivateSubscriptionUseCase::Execute(const Context& ctx, std::uint64_t subscription_id) const {
  const auto s = LoadSubscription(ctx, *subscriptions_, subscription_id);
  // The domain's refusal takes the place of %w, so the caller sees its reason after "failed to
  // activate subscription: ".
  errors::WrapErrors(errors::NewValidationError("failed to activate subscription: %w"), [&] { s->Activate(); });
  errors::WrapErrors("failed to update subscription", [&] { subscriptions_->Update(ctx, *s); });
  log_->Info("subscription activated successfully", "subscription_id", s->ID());
  NotifyNodes(notifier_, log_, "failed to notify nodes of subscription activation",
              [&](SubscriptionChangeNotifier& n, const Context& c) { n.NotifySubscriptionActivation(c, *s); });
}

// ---------------------------------------------------------------- cancel

CancelSubscriptionUseCase::CancelSubscriptionUseCase(std::shared_ptr<domain::SubscriptionRepository> subscriptions,
                                                     std::shared_ptr<domain::SubscriptionTokenRepository> tokens,
                                                     std::shared_ptr<SubscriptionChangeNotifier> notifier,
                                                     LoggerPtr logger)
    : subscriptions_(std::move(subscriptions)),
      tokens_(std::move(tokens)),
      notifier_(std::move(notifier)),
      log_(::tavok::shared::logger::Required(std::move(logger), "CancelSubscriptionUseCase")) {}

// The cancellation itself must succeed or the call throws; revoking the tokens afterwards is best
// effort, and its failures are logged without changing the outcome.
void CancelSubscriptionUseCase::Execute(const Context& ctx, const CancelSubscriptionCommand& cmd) const {
  const auto s = LoadSubscription(ctx, *subscriptions_, cmd.SubscriptionID);
  errors::WrapErrors(errors::NewValidationError("failed to cancel subscription: %w"), [&] { s->Cancel(cmd.Reason); });
  errors::WrapErrors("failed to update subscription", [&] { subscriptions_->Update(ctx, *s); });
  // The tokens go once the cancellation is stored: a change that met
  // another (409) leaves them as they were.
  if (cmd.Immediate) {
    std::vector<domain::SubscriptionToken> all;
    // When the tokens cannot be read, the list stays empty, the loop below does nothing and the
    // call goes on to announce the cancellation.
    if (auto error = errors::Capture([&] { all = tokens_->GetBySubscriptionID(ctx, s->ID()); })) {
      log_->Warn("failed to revoke all tokens", "error", error);
    }
    // Tokens are handled one by one: if the second of three fails, the first and third are still
    // revoked and stored.
    for (auto& token : all) {
      if (auto error = errors::Capture([&] { token.Revoke(); })) {
        log_->Warn("failed to revoke token", "token_id", token.ID(), "error", error);
        // A token that refused to be revoked is unchanged in memory, so there is nothing to store
        // for it.
        continue;
      }
      if (auto error = errors::Capture([&] { tokens_->Update(ctx, token); })) {
        log_->Warn("failed to update revoked token", "token_id", token.ID(), "error", error);
      }
    }
  }
  log_->Info("subscription cancelled successfully", "subscription_id", s->ID(), "reason", cmd.Reason, "immediate",
             cmd.Immediate);
  // Sent whether or not Immediate is set, since the subscription is cancelled in both cases.
  NotifyNodes(notifier_, log_, "failed to notify nodes of subscription cancellation",
              [&](SubscriptionChangeNotifier& n, const Context& c) { n.NotifySubscriptionDeactivation(c, *s); });
}

// ---------------------------------------------------------------- delete

DeleteSubscriptionUseCase::DeleteSubscriptionUseCase(std::shared_ptr<domain::SubscriptionRepository> subscriptions,
                                                     std::shared_ptr<domain::SubscriptionTokenRepository> tokens,
                                                     std::shared_ptr<::tavok::shared::db::TransactionManager> tx,
                                                     LoggerPtr logger)
    : subscriptions_(std::move(subscriptions)),
      tokens_(std::move(tokens)),
      tx_(std::move(tx)),
      log_(::tavok::shared::logger::Required(std::move(logger), "DeleteSubscriptionUseCase")) {}

void DeleteSubscriptionUseCase::Execute(const Context& ctx, std::uint64_t subscription_id) const {
  const auto s = LoadSubscription(ctx, *subscriptions_, subscription_id);
  const auto& status = s->Status();
  // A subscription in any other status, such as an active one, has to be cancelled or expire
  // before it can be deleted.
  if (status != vo::SubscriptionStatus::Cancelled() && status != vo::SubscriptionStatus::Expired()) {
    throw errors::NewValidationError("can only delete cancelled or expired subscriptions");
  }
  // Unlike in a cancellation, a failure to revoke the tokens stops the operation. If the delete
  // fails after the revocation, both are undone, so a subscription that remains keeps its tokens
  // as they were.
  tx_->RunInTransaction(ctx, [&](const Context& tx) {
    errors::WrapErrors("failed to revoke subscription tokens",
                       [&] { tokens_->RevokeAllBySubscriptionID(tx, s->ID()); });
    errors::WrapErrors("failed to delete subscription", [&] { subscriptions_->Delete(tx, s->ID()); });
  });
  // The loaded copy outlives the row, so its ID can still be logged. No push follows a deletion.
  log_->Info("subscription deleted successfully", "subscription_id", s->ID());
}

}  // namespace tavok::application::subscription
