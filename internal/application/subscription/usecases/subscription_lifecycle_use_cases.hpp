#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/application/subscription/usecases/ports.hpp"
#include "internal/domain/subscription/repository.hpp"
#include "internal/domain/user/repository.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::shared::db {
class TransactionManager;
}

namespace tavok::application::subscription {

namespace domain = ::tavok::domain::subscription;
using ::tavok::shared::Context;

struct CreateSubscriptionCommand {
  std::uint64_t UserID = 0;
  std::string UserSID;  // wins over UserID when set
  std::uint64_t PlanID = 0;
  std::string PlanSID;                                // wins over PlanID when set
  std::optional<::tavok::shared::Instant> StartDate;  // absent: now
  bool AutoRenew = false;
  std::string BillingCycle;
  bool ActivateImmediately = false;
  // Ordinary users may subscribe only to public plans; administrators to
  // any plan.
  bool PublicPlansOnly = false;
};

struct CreateSubscriptionResult {
  domain::SubscriptionPtr Subscription;
  std::optional<domain::SubscriptionToken> Token;
  std::string PlainToken;  // shown once, never stored
};

// Creates a subscription with its default API token ("sub..."). The
// subscription, its token and an immediate activation are stored in one
// transaction, and the nodes hear of the activation only after it commits:
// a token failure leaves nothing stored and nothing announced. The period
// ends one billing cycle after the start (never, for lifetime).
class CreateSubscriptionUseCase {
 public:
  struct Stores {
    std::shared_ptr<domain::SubscriptionRepository> subscriptions;
    std::shared_ptr<domain::PlanRepository> plans;
    std::shared_ptr<domain::SubscriptionTokenRepository> tokens;
    std::shared_ptr<domain::PlanPricingRepository> pricings;
    std::shared_ptr<::tavok::domain::user::Repository> users;
  };
  // notifier: may be absent (nothing is pushed).
  CreateSubscriptionUseCase(Stores stores, std::shared_ptr<TokenGenerator> tokens,
                            std::shared_ptr<::tavok::shared::db::TransactionManager> tx,
                            std::shared_ptr<SubscriptionChangeNotifier> notifier,
                            ::tavok::shared::logger::LoggerPtr logger);
  CreateSubscriptionResult Execute(const Context& ctx, const CreateSubscriptionCommand& cmd) const;

 private:
  Stores stores_;
  std::shared_ptr<TokenGenerator> generator_;
  std::shared_ptr<::tavok::shared::db::TransactionManager> tx_;
  std::shared_ptr<SubscriptionChangeNotifier> notifier_;
  ::tavok::shared::logger::LoggerPtr log_;
};

// Activates an inactive (or pending) subscription; an active one is stored
// and announced again.
class ActivateSubscriptionUseCase {
 public:
  ActivateSubscriptionUseCase(std::shared_ptr<domain::SubscriptionRepository> subscriptions,
                              std::shared_ptr<SubscriptionChangeNotifier> notifier,
                              ::tavok::shared::logger::LoggerPtr logger);
  void Execute(const Context& ctx, std::uint64_t subscription_id) const;

 private:
  std::shared_ptr<domain::SubscriptionRepository> subscriptions_;
  std::shared_ptr<SubscriptionChangeNotifier> notifier_;
  ::tavok::shared::logger::LoggerPtr log_;
};

struct CancelSubscriptionCommand {
  std::uint64_t SubscriptionID = 0;
  std::string Reason;
  bool Immediate = false;  // also revoke the API tokens now
};

class CancelSubscriptionUseCase {
 public:
  CancelSubscriptionUseCase(std::shared_ptr<domain::SubscriptionRepository> subscriptions,
                            std::shared_ptr<domain::SubscriptionTokenRepository> tokens,
                            std::shared_ptr<SubscriptionChangeNotifier> notifier,
                            ::tavok::shared::logger::LoggerPtr logger);
  void Execute(const Context& ctx, const CancelSubscriptionCommand& cmd) const;

 private:
  std::shared_ptr<domain::SubscriptionRepository> subscriptions_;
  std::shared_ptr<domain::SubscriptionTokenRepository> tokens_;
  std::shared_ptr<SubscriptionChangeNotifier> notifier_;
  ::tavok::shared::logger::LoggerPtr log_;
};

// Deletes a cancelled or expired subscription and revokes its tokens in one
// transaction.
class DeleteSubscriptionUseCase {
 public:
  DeleteSubscriptionUseCase(std::shared_ptr<domain::SubscriptionRepository> subscriptions,
                            std::shared_ptr<domain::SubscriptionTokenRepository> tokens,
                            std::shared_ptr<::tavok::shared::db::TransactionManager> tx,
                            ::tavok::shared::logger::LoggerPtr logger);
  void Execute(const Context& ctx, std::uint64_t subscription_id) const;

 private:
  std::shared_ptr<domain::SubscriptionRepository> subscriptions_;
  std::shared_ptr<domain::SubscriptionTokenRepository> tokens_;
  std::shared_ptr<::tavok::shared::db::TransactionManager> tx_;
  ::tavok::shared::logger::LoggerPtr log_;
};

// One push to the node agents after a stored change: nothing without a
// notifier; otherwise `push` runs under a context of its own (30 s) that no
// request cancels, and its failure is logged as the warning `failure`.
void NotifyNodes(const std::shared_ptr<SubscriptionChangeNotifier>& notifier,
                 const ::tavok::shared::logger::LoggerPtr& log, const char* failure,
                 const std::function<void(SubscriptionChangeNotifier&, const Context&)>& push);

// Whether a change just stored is the first since the subscription's
// start: the row was last stored (read_updated_at, as read before the
// change) before its start, and the change's own stamp is at or after it.
// The start's announcement tells only a row last stored before its start
// (a creation or change stored at or after the start pushed the row
// itself), so such a change tells the agents an activation, even one that
// tells them nothing else or only an update: the announcement may not have
// run before it. The stored stamp, not the time of the read, decides: a
// start that falls between the read and the write is told by the change.
bool StartedSinceStored(::tavok::shared::Instant read_updated_at, const domain::Subscription& stored);

// The failures after which a change is read and applied again.
enum class ApplyAgainAfter {
  // The database ended the change's transaction to break a deadlock (every
  // write of it undone): for every change stored in a transaction that
  // meets other requests' locks.
  Deadlock,
  // That, or the version conflict (the row changed since it was read): for
  // the changes no one could retry by hand (a payment's activation).
  DeadlockOrConflict,
};

// Runs `change` again after such a failure, up to kChangeAttempts runs in
// all; any other failure, and the last, goes up at once. `change` must read
// the subscription afresh and apply itself to that copy: a copy it stored
// once is marked stored (Subscription::MarkStored) even when the
// transaction was undone, so storing it again would be refused as changed
// by another request.
inline constexpr int kChangeAttempts = 5;
void ApplyAgain(ApplyAgainAfter when, const std::function<void()>& change);

// A subscription by internal id, or the not-found error "subscription not
// found".
domain::SubscriptionPtr LoadSubscription(const Context& ctx, domain::SubscriptionRepository& subscriptions,
                                         std::uint64_t id);

}  // namespace tavok::application::subscription
