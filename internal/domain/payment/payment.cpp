/*
 * Creates payment orders, rebuilds them from stored fields and moves them from pending to a final
 * status. The status lives twice, as a typed value that the rules test and as text in the fields,
 * and each transition updates both. Transitions end in Touch, which stamps the update time and
 * raises the version, while ignored calls leave the payment unchanged.
 */
#include "internal/domain/payment/payment.hpp"

#include <nlohmann/json.hpp>

#include "internal/domain/shared/services/order_number_generator.hpp"
#include "internal/domain/subscription/stamp.hpp"
#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::domain::payment {
namespace {

using ::tavok::shared::errors::Error;

}  // namespace

// Overwrites the method and status texts in the fields with those of the typed arguments, so the
// two forms agree from the start whatever the caller left in the fields.
Payment::Payment(PaymentFields fields, valueobjects::PaymentMethod method, valueobjects::PaymentStatus status)
    : f_(std::move(fields)), method_(std::move(method)), status_(std::move(status)) {
  f_.PaymentMethod = method_.String();
  f_.Status = status_.String();
}

Payment NewPayment(std::uint64_t subscription_id, std::uint64_t user_id, const valueobjects::Money& amount,
                   const valueobjects::PaymentMethod& method) {
  if (subscription_id == 0) throw Error("subscription ID is required");
  if (user_id == 0) throw Error("user ID is required");
  if (!amount.IsPositive()) throw Error("amount must be positive");
  const Instant now = ::tavok::shared::biztime::NowUTC();
  PaymentFields f;
  f.OrderNo = ::tavok::domain::shared::services::DefaultOrderNumberGenerator::Format(kOrderNumberPrefix, now);
  f.SubscriptionID = subscription_id;
  f.UserID = user_id;
  f.Amount = amount.AmountInCents();
  f.Currency = amount.Currency();
  // The order number above uses the untruncated time, while the stored times are cut to
  // microseconds.
  f.CreatedAt = f.UpdatedAt = ::tavok::shared::utils::TruncateToMicroseconds(now);
  // Counted from the truncated creation time, so the two stored times differ by exactly 30
  // minutes.
  f.ExpiredAt = f.CreatedAt + kPaymentValidity;
  f.Version = 0;
  return Payment(std::move(f), method, valueobjects::PaymentStatus::Pending());
}

Payment ReconstructPayment(PaymentFields fields) {
  // PaymentMethod has no default constructor, so the optional lets it be declared outside the try
  // and filled inside.
  std::optional<valueobjects::PaymentMethod> method;
  try {
    method = valueobjects::NewPaymentMethod(fields.PaymentMethod);
  } catch (...) {
    ::tavok::shared::errors::Wrap("invalid payment method");
  }
  // Read before the fields are moved into the constructor below.
  auto status = valueobjects::NewPaymentStatus(fields.Status);
  if (fields.Currency.empty()) fields.Currency = "CNY";
  return Payment(std::move(fields), std::move(*method), std::move(status));
}

void Payment::Touch(Instant now) {
  f_.UpdatedAt = now;
  ++f_.Version;
}

void Payment::MarkAsPaid(std::string_view transaction_id) {
  // A repeated paid notice stops here, so the first transaction id, paid time and version survive.
  // Failed and expired orders go on to the throw.
  if (status_.IsPaid()) return;
  if (!status_.IsPending()) throw Error("cannot mark payment as paid with status " + status_.String());
  // One time serves both PaidAt and UpdatedAt, which keeps them equal.
  const Instant now = ::tavok::domain::subscription::StampNow();
  status_ = valueobjects::PaymentStatus::Paid();
  f_.Status = status_.String();
  f_.TransactionID = std::string(transaction_id);
  f_.PaidAt = now;
  Touch(now);
}

void Payment::MarkAsFailed(std::string_view reason) {
  // Unlike MarkAsExpired, this throws on a final status, including one that has already failed.
  if (status_.IsFinal()) throw Error("cannot mark payment as failed with final status " + status_.String());
  status_ = valueobjects::PaymentStatus::Failed();
  f_.Status = status_.String();
  // Replaces an earlier value under the same key and leaves the other metadata alone.
  f_.Metadata[std::string(kFailureReasonKey)] = std::string(reason);
  Touch(::tavok::domain::subscription::StampNow());
}

void Payment::MarkAsExpired() {
  if (status_.IsFinal()) return;
  status_ = valueobjects::PaymentStatus::Expired();
  f_.Status = status_.String();
  Touch(::tavok::domain::subscription::StampNow());
}

void Payment::SetGatewayInfo(std::string_view gateway_order_no, std::string_view payment_url,
                             std::string_view qr_code) {
  f_.GatewayOrderNo = std::string(gateway_order_no);
  f_.PaymentURL = std::string(payment_url);
  f_.QRCode = std::string(qr_code);
  // Set directly because Touch would also raise the version.
  f_.UpdatedAt = ::tavok::domain::subscription::StampNow();
}

bool Payment::IsExpired() const { return IsExpiredAt(::tavok::shared::biztime::NowUTC()); }

// The limit itself still counts as in time: an order expiring at 12:30:00 is not expired at
// 12:30:00, only later. Paid and failed orders never are.
bool Payment::IsExpiredAt(Instant now) const { return status_.IsPending() && now > f_.ExpiredAt; }

}  // namespace tavok::domain::payment
