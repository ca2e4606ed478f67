#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "internal/application/payment/usecases/ports.hpp"
#include "internal/domain/payment/repository.hpp"
#include "internal/domain/subscription/repository.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::application::subscription {
class ActivateSubscriptionUseCase;
}
namespace tavok::shared::utils {
class TaskLane;
}

namespace tavok::application::payment {

using ::tavok::shared::Context;

inline constexpr std::string_view kErrGatewayNotConfigured = "payment gateway is not configured";

struct PaymentConfig {
  // Where the gateway calls back: the server's base URL + "/payments/callback".
  std::string NotifyURL;
};

struct CreatePaymentCommand {
  std::uint64_t SubscriptionID = 0;
  std::string SubscriptionSID;  // "sub_...": wins over SubscriptionID when set
  std::uint64_t UserID = 0;     // the signed-in user, who must own it
  std::string BillingCycle;
  std::string PaymentMethod;
  std::string ReturnURL;
};

struct CreatePaymentResult {
  std::optional<::tavok::domain::payment::Payment> Payment;
  std::string PaymentURL;
  std::string QRCode;
};

// Opens a payment order for one of the user's own subscriptions that is not
// active yet: the plan's price for the cycle, a page at the gateway, then the
// stored pending order. One pending order per subscription; an order whose
// time ran out is marked expired first and no longer counts.
class CreatePaymentUseCase {
 public:
  struct Stores {
    std::shared_ptr<::tavok::domain::payment::PaymentRepository> payments;
    std::shared_ptr<::tavok::domain::subscription::SubscriptionRepository> subscriptions;
    std::shared_ptr<::tavok::domain::subscription::PlanRepository> plans;
    std::shared_ptr<::tavok::domain::subscription::PlanPricingRepository> pricings;
  };
  // Without a gateway every order is refused with kErrGatewayNotConfigured.
  CreatePaymentUseCase(Stores stores, PaymentConfig config, std::shared_ptr<PaymentGateway> gateway,
                       ::tavok::shared::logger::LoggerPtr logger);
  CreatePaymentResult Execute(const Context& ctx, const CreatePaymentCommand& cmd) const;

 private:
  Stores stores_;
  PaymentConfig config_;
  std::shared_ptr<PaymentGateway> gateway_;
  ::tavok::shared::logger::LoggerPtr log_;
};

// Settles an order from the gateway's callback: a verified success for the
// order's amount and currency marks it paid and activates the subscription;
// any other verified status marks it failed. A paid order answers success
// again without change; the first outcome stored wins over a racing one.
class HandlePaymentCallbackUseCase {
 public:
  // The notice to administrators of each payment, sent on the tasks, and
  // the look-ups that fill it; each may be absent (no notice, or
  // the fields it would fill left empty).
  struct Notice {
    std::shared_ptr<AdminPaymentNotifier> Notifier;
    std::shared_ptr<PaymentUserInfoProvider> Users;
    std::shared_ptr<PaymentPlanInfoProvider> Plans;
  };
  // Without a gateway no callback is believed. tasks: runs the notice;
  // required, as are the payments and the activation.
  HandlePaymentCallbackUseCase(std::shared_ptr<::tavok::domain::payment::PaymentRepository> payments,
                               std::shared_ptr<subscription::ActivateSubscriptionUseCase> activate,
                               std::shared_ptr<PaymentGateway> gateway, Notice notice,
                               std::shared_ptr<::tavok::shared::utils::TaskLane> tasks,
                               ::tavok::shared::logger::LoggerPtr logger);
  void Execute(const Context& ctx, const CallbackRequest& request) const;

 private:
  void NotifyAdmins(const ::tavok::domain::payment::Payment& payment, const std::string& transaction_id) const;

  std::shared_ptr<::tavok::domain::payment::PaymentRepository> payments_;
  std::shared_ptr<subscription::ActivateSubscriptionUseCase> activate_;
  std::shared_ptr<PaymentGateway> gateway_;
  std::shared_ptr<AdminPaymentNotifier> notifier_;
  std::shared_ptr<PaymentUserInfoProvider> users_;
  std::shared_ptr<PaymentPlanInfoProvider> plans_;
  std::shared_ptr<::tavok::shared::utils::TaskLane> tasks_;
  ::tavok::shared::logger::LoggerPtr log_;
};

}  // namespace tavok::application::payment
