/*
 * Opens payment orders for subscriptions and settles them when the gateway calls back. Creation
 * checks the subscription, its plan and the price, has the gateway open the order and only then
 * stores the payment with the gateway's order number. The callback finds the payment by that
 * number, compares the sum and moves the order out of pending with a conditional write, so
 * competing callbacks cannot both settle it. After a stored success the subscription is activated,
 * and a notice to the admins is posted to a background lane.
 */
#include "internal/application/payment/usecases/payment_use_cases.hpp"

#include <chrono>
#include <limits>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/application/subscription/usecases/subscription_lifecycle_use_cases.hpp"
#include "internal/domain/subscription/valueobjects/billing_cycle.hpp"
#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/echo.hpp"
#include "internal/shared/utils/strings.hpp"
#include "internal/shared/utils/task_lane.hpp"

namespace tavok::application::payment {
namespace {

namespace errors = ::tavok::shared::errors;
namespace pay = ::tavok::domain::payment;
namespace sub = ::tavok::domain::subscription;
using ::tavok::shared::logger::LoggerPtr;

// One limit for a whole notice: the user lookup, the plan lookup and the sending share the same
// context.
constexpr auto kNoticeTimeout = std::chrono::seconds(30);

// The comparison is exact, case included. Execute treats any other status as a failed payment and
// passes that text on as the reason.
bool IsSuccessStatus(const std::string& status) { return status == "TRADE_SUCCESS" || status == "success"; }

}  // namespace

// ---------------------------------------------------------------- create

CreatePaymentUseCase::CreatePaymentUseCase(Stores stores, PaymentConfig config, std::shared_ptr<PaymentGateway> gateway,
                                           LoggerPtr logger)
    : stores_(std::move(stores)),
      config_(std::move(config)),
      gateway_(std::move(gateway)),
      log_(::tavok::shared::logger::Required(std::move(logger), "CreatePaymentUseCase")) {}

CreatePaymentResult CreatePaymentUseCase::Execute(const Context& ctx, const CreatePaymentCommand& cmd) const {
  // Used only for the failure log, so that it shows the identifier the caller gave: an empty SID
  // with id 42 logs "42".
  const std::string subscription_key =
      cmd.SubscriptionSID.empty() ? std::to_string(cmd.SubscriptionID) : cmd.SubscriptionSID;
  const sub::SubscriptionPtr s = errors::WrapErrors(
      "failed to get subscription",
      [&] {
        return cmd.SubscriptionSID.empty() ? stores_.subscriptions->GetByID(ctx, cmd.SubscriptionID)
                                           : stores_.subscriptions->GetBySID(ctx, cmd.SubscriptionSID);
      },
      shared::logger::OnFailure(log_, "failed to get subscription", "subscription_id", subscription_key));
  if (!s) throw errors::NewNotFoundError("subscription not found");
  // Ownership is checked before the status, so another user's request is refused without learning
  // what state the subscription is in.
  if (s->UserID() != cmd.UserID) {
    log_->Warn("unauthorized payment attempt", "subscription_id", s->ID(), "user_id", cmd.UserID, "owner_id",
               s->UserID());
    throw errors::NewForbiddenError("permission denied: you don't own this subscription");
  }
  const auto& status = s->Status();
  // Only a subscription still waiting to be paid for may get an order; every other status is
  // refused before the plan is read.
  if (status != sub::valueobjects::SubscriptionStatus::Inactive() &&
      status != sub::valueobjects::SubscriptionStatus::PendingPayment()) {
    throw errors::Error("subscription status invalid for payment: " + status.String());
  }

  sub::PlanPtr plan = errors::WrapErrors(
      "failed to get plan", [&] { return stores_.plans->GetByID(ctx, s->PlanID()); },
      shared::logger::OnFailure(log_, "failed to get plan", "plan_id", s->PlanID()));
  if (!plan) throw errors::Error("plan not found");

  // An order whose time ran out is over: marked expired, it no longer
  // stands in the way of a new one.
  std::optional<pay::Payment> pending;
  const auto lookup_pending = [&] {
    // A failed lookup counts as no pending payment and does not stop the purchase. If an order
    // does exist, a PendingPaymentExistsError from Create below leads to the same refusal.
    if (auto failure = errors::Capture([&] { pending = stores_.payments->GetPendingBySubscriptionID(ctx, s->ID()); })) {
      log_->Warn("failed to look up pending payment", "subscription_id", s->ID(), "error", failure);
      pending.reset();
    }
  };
  lookup_pending();
  if (pending && pending->IsExpired()) {
    pending->MarkAsExpired();
    // The write takes effect only while the stored order is still pending, so a callback that
    // settled it since the lookup is not overwritten with "expired".
    const bool expired = errors::WrapErrors("failed to expire payment",
                                            [&] { return stores_.payments->UpdateIfPending(ctx, *pending); });
    if (expired) {
      log_->Info("pending payment expired", "payment_id", pending->ID(), "order_no", pending->OrderNo());
      pending.reset();
    } else {
      lookup_pending();  // settled meanwhile: whatever is pending now counts
    }
  }
  if (pending) throw errors::Error(std::string(pay::kErrPendingPaymentExists));

  if (cmd.BillingCycle.empty()) throw errors::Error("billing cycle is required");
  // Monthly is only a starting value that lets the lambda assign the result. It is never used as a
  // default: an empty cycle was refused above, and one that does not parse throws.
  sub::valueobjects::BillingCycle cycle = sub::valueobjects::BillingCycle::Monthly();
  errors::WrapErrors(
      "invalid billing cycle", [&] { cycle = sub::valueobjects::ParseBillingCycle(cmd.BillingCycle); },
      shared::logger::OnFailure(log_, shared::logger::Level::Warn, "invalid billing cycle", "billing_cycle",
                                ::tavok::shared::utils::Echo(cmd.BillingCycle)));
  std::optional<sub::valueobjects::PlanPricing> pricing = errors::WrapErrors(
      "failed to get pricing", [&] { return stores_.pricings->GetByPlanAndCycle(ctx, plan->ID(), cycle); },
      shared::logger::OnFailure(log_, shared::logger::Level::Warn, "failed to get pricing", "plan_id", plan->ID(),
                                "billing_cycle", cycle.String()));
  if (!pricing) throw errors::Error("pricing not found for selected billing cycle");
  const auto method = errors::WrapErrors("invalid payment method",
                                         [&] { return pay::valueobjects::NewPaymentMethod(cmd.PaymentMethod); });

  constexpr auto kMaxAmount = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The price is unsigned and the amount signed, so the price is capped before the cast:
  // 9223372036854775808 becomes 9223372036854775807 instead of turning negative.
  const auto amount = static_cast<std::int64_t>(std::min(pricing->Price(), kMaxAmount));
  const std::string currency = pricing->Currency().empty() ? "CNY" : pricing->Currency();
  // The payment exists only in memory until Create below, so a failure at the gateway leaves no
  // stored order behind.
  auto payment = errors::WrapErrors("failed to create payment", [&] {
    return pay::NewPayment(s->ID(), cmd.UserID, pay::valueobjects::Money(amount, currency), method);
  });

  if (!gateway_) {
    log_->Error("failed to create payment in gateway", "error", kErrGatewayNotConfigured);
    throw errors::Error(std::string(kErrGatewayNotConfigured));
  }
  CreatePaymentRequest request;
  request.OrderNo = payment.OrderNo();
  // Amount and currency are the same values the payment was built with. The callback compares what
  // was paid against the payment, so the two must not drift apart.
  request.Amount = amount;
  request.Currency = currency;
  request.Subject = "Subscription - " + plan->Name();
  request.Body = "Purchase " + plan->Name() + " subscription";
  request.ReturnURL = cmd.ReturnURL;
  request.NotifyURL = config_.NotifyURL;
  CreatePaymentResponse response = errors::WrapErrors(
      "failed to create payment in gateway", [&] { return gateway_->CreatePayment(ctx, request); },
      shared::logger::OnFailure(log_, "failed to create payment in gateway"));
  // Must come before the payment is stored: the callback finds the order by this gateway order
  // number.
  payment.SetGatewayInfo(response.GatewayOrderNo, response.PaymentURL, response.QRCode);

  try {
    stores_.payments->Create(ctx, payment);
  } catch (...) {
    if (errors::FindError<pay::PendingPaymentExistsError>(std::current_exception())) {
      // Another request for the subscription stored its order first.
      log_->Warn("pending payment created concurrently", "subscription_id", s->ID(), "order_no", payment.OrderNo());
      throw errors::Error(std::string(pay::kErrPendingPaymentExists));
    }
    log_->Error("failed to save payment", "error", std::current_exception());
    errors::Wrap("failed to save payment");
  }
  log_->Info("payment created successfully", "payment_id", payment.ID(), "order_no", payment.OrderNo(),
             "subscription_id", s->ID(), "amount", amount);

  CreatePaymentResult result;
  // The payment is moved out here, so the log line above has to read its fields first.
  result.Payment = std::move(payment);
  result.PaymentURL = response.PaymentURL;
  result.QRCode = response.QRCode;
  return result;
}

// ---------------------------------------------------------------- callback

HandlePaymentCallbackUseCase::HandlePaymentCallbackUseCase(
    std::shared_ptr<pay::PaymentRepository> payments,
    std::shared_ptr<subscription::ActivateSubscriptionUseCase> activate, std::shared_ptr<PaymentGateway> gateway,
    Notice notice, std::shared_ptr<::tavok::shared::utils::TaskLane> tasks, LoggerPtr logger)
    : payments_(std::move(payments)),
      activate_(std::move(activate)),
      gateway_(std::move(gateway)),
      notifier_(std::move(notice.Notifier)),
      users_(std::move(notice.Users)),
      plans_(std::move(notice.Plans)),
      tasks_(std::move(tasks)),
      log_(::tavok::shared::logger::Required(std::move(logger), "HandlePaymentCallbackUseCase")) {
  // Only these three are required at construction. A missing gateway is reported by Execute, while
  // a missing notifier, user lookup or plan lookup merely drops the notice or leaves some of its
  // fields unfilled.
  if (!payments_) throw std::invalid_argument("HandlePaymentCallbackUseCase: no payment store");
  if (!activate_) throw std::invalid_argument("HandlePaymentCallbackUseCase: no activation");
  if (!tasks_) throw std::invalid_argument("HandlePaymentCallbackUseCase: no background tasks");
}

void HandlePaymentCallbackUseCase::Execute(const Context& ctx, const CallbackRequest& request) const {
  CallbackData data;
  try {
    // Thrown inside the try so that a missing gateway leaves by the same "invalid callback" path
    // as a failed verification. No payment is read before the callback is verified.
    if (!gateway_) throw errors::Error(std::string(kErrGatewayNotConfigured));
    data = gateway_->VerifyCallback(request);
  } catch (...) {
    log_->Error("invalid payment callback signature", "error", std::current_exception());
    errors::Wrap("invalid callback");
  }

  std::optional<pay::Payment> payment;
  try {
    payment = payments_->GetByGatewayOrderNo(ctx, data.GatewayOrderNo);
    // An empty answer is turned into an exception here so that it shares the logging and wrapping
    // of a failing store.
    if (!payment) throw errors::Error("payment not found");
  } catch (...) {
    log_->Error("payment order not found", "gateway_order_no", data.GatewayOrderNo, "error", std::current_exception());
    errors::Wrap("payment not found");
  }
  // A repeated callback for a paid order ends normally, before anything is written.
  if (payment->Status().IsPaid()) {
    log_->Info("payment already processed", "payment_id", payment->ID());
    return;
  }

  // The first outcome stored wins: a callback that finds the order settled
  // in between changes nothing.
  const auto store = [&] {
    // Answers true if this call settled the order and false if another callback had already stored
    // it as paid while this one also reports it paid. Any other clash throws: a failure report
    // that meets a paid order ends in "payment is paid, no longer pending".
    const bool stored =
        errors::WrapErrors("failed to update payment", [&] { return payments_->UpdateIfPending(ctx, *payment); });
    if (stored) return true;
    const auto now =
        errors::WrapErrors("failed to update payment", [&] { return payments_->GetByID(ctx, payment->ID()); });
    if (now && now->Status().IsPaid() && payment->Status().IsPaid()) {
      log_->Info("payment already processed", "payment_id", payment->ID());
      return false;
    }
    throw errors::Error("failed to update payment: payment is " + (now ? now->Status().String() : "gone") +
                        ", no longer pending");
  };

  if (!IsSuccessStatus(data.Status)) {
    errors::WrapErrors("failed to mark payment as failed", [&] { payment->MarkAsFailed(data.Status); });
    // The result needs no check: false requires this payment to be marked paid, so here the call
    // either stores the failure or throws.
    store();
    log_->Info("payment failed", "payment_id", payment->ID(), "subscription_id", payment->SubscriptionID(), "reason",
               data.Status);
    return;
  }

  const auto ordered = payment->Amount();
  // Checked before the payment is marked paid, so a mismatch leaves the stored order untouched.
  // For an order of 1000 cents in CNY, 999 is refused and so is 1000 in USD, while 1000 in "cny"
  // passes.
  if (data.Amount != ordered.AmountInCents() ||
      !::tavok::shared::utils::EqualFoldASCII(data.Currency, ordered.Currency())) {
    const std::string paid = pay::valueobjects::Money(data.Amount, data.Currency).String();
    log_->Error("payment amount mismatch", "payment_id", payment->ID(), "order_no", payment->OrderNo(), "expected",
                ordered.String(), "received", paid, "transaction_id", data.TransactionID);
    throw errors::Error("payment amount mismatch: paid " + paid + ", order is " + ordered.String());
  }
  errors::WrapErrors("failed to mark payment as paid", [&] { payment->MarkAsPaid(data.TransactionID); });
  // False means another callback stored the payment first. Stopping here keeps this one from
  // activating the subscription and sending the notice a second time.
  if (!store()) return;
  errors::WrapErrors(
      "failed to activate subscription",
      [&] {
        // Paid is paid: a change of the subscription that came between the
        // activation's read and its write is read and applied over.
        subscription::ApplyAgain(subscription::ApplyAgainAfter::DeadlockOrConflict,
                                 [&] { activate_->Execute(ctx, payment->SubscriptionID()); });
      },
      shared::logger::OnFailure(log_, "failed to activate subscription", "subscription_id", payment->SubscriptionID()));
  log_->Info("payment processed successfully", "payment_id", payment->ID(), "subscription_id",
             payment->SubscriptionID(), "transaction_id", data.TransactionID);
  if (notifier_) NotifyAdmins(*payment, data.TransactionID);
}

void HandlePaymentCallbackUseCase::NotifyAdmins(const pay::Payment& payment, const std::string& transaction_id) const {
  // The command is filled before posting because the payment is a reference to the caller's
  // object, which may be gone when the task runs.
  AdminPaymentCommand cmd;
  cmd.PaymentID = payment.ID();
  cmd.PaymentSID = payment.OrderNo();
  cmd.UserID = payment.UserID();
  cmd.SubscriptionID = payment.SubscriptionID();
  cmd.Amount = payment.Amount().AmountInYuan();
  cmd.Currency = payment.Amount().Currency();
  cmd.PaymentMethod = payment.PaymentMethod().String();
  cmd.TransactionID = transaction_id;
  cmd.PaidAt = payment.PaidAt().value_or(::tavok::shared::biztime::NowUTC());
  // The callback answers without waiting for the notice.
  tasks_->Post([cmd = std::move(cmd), notifier = notifier_, users = users_, plans = plans_, log = log_]() mutable {
    // A fresh context keeps the notice independent of the callback request, which may have ended.
    // The deadline is set inside the task, so time spent waiting in the lane does not count
    // against it.
    const auto ctx = Context::Background().WithTimeout(kNoticeTimeout);
    if (users) {
      // A failed lookup is dropped and the notice goes out without the SID and email. The same
      // holds for the plan name below.
      errors::Capture([&] { std::tie(cmd.UserSID, cmd.UserEmail) = users->GetUserSIDAndEmail(ctx, cmd.UserID); });
    }
    if (plans) errors::Capture([&] { cmd.PlanName = plans->GetPlanName(ctx, cmd.SubscriptionID); });
    // The payment is already settled by now, so a failed notice is only logged.
    if (auto failure = errors::Capture([&] { notifier->NotifyPaymentSuccess(ctx, cmd); })) {
      log->Warn("failed to notify admins about payment success", "payment_id", cmd.PaymentID, "error", failure);
    }
  });
}

}  // namespace tavok::application::payment
