#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "internal/domain/payment/valueobjects/money.hpp"
#include "internal/domain/payment/valueobjects/payment_method.hpp"
#include "internal/domain/subscription/valueobjects/json_values.hpp"
#include "internal/shared/utils/instant.hpp"

namespace tavok::domain::payment {

using ::tavok::shared::Instant;
using JSONMap = ::tavok::domain::subscription::valueobjects::JSONMap;

inline constexpr std::string_view kOrderNumberPrefix = "PAY";
inline constexpr std::string_view kFailureReasonKey = "failure_reason";
// How long a new order may be paid.
inline constexpr auto kPaymentValidity = std::chrono::minutes(30);

// Every field of a stored payment, in storage order. Constructing, copying or
// destroying one needs <nlohmann/json.hpp> (metadata).
struct PaymentFields {
  std::uint64_t ID = 0;
  std::string OrderNo;
  std::uint64_t SubscriptionID = 0;
  std::uint64_t UserID = 0;
  std::int64_t Amount = 0;
  std::string Currency;
  std::string PaymentMethod;
  std::string Status;
  std::optional<std::string> GatewayOrderNo;
  std::optional<std::string> TransactionID;
  std::optional<std::string> PaymentURL;
  std::optional<std::string> QRCode;
  std::optional<Instant> PaidAt;
  Instant ExpiredAt{};
  JSONMap Metadata;
  std::int64_t Version = 0;
  Instant CreatedAt{};
  Instant UpdatedAt{};
};

// One attempt to pay for a subscription through a gateway: pending, then
// paid, failed or expired for good.
class Payment {
 public:
  std::uint64_t ID() const { return f_.ID; }
  const std::string& OrderNo() const { return f_.OrderNo; }
  std::uint64_t SubscriptionID() const { return f_.SubscriptionID; }
  std::uint64_t UserID() const { return f_.UserID; }
  valueobjects::Money Amount() const { return valueobjects::Money(f_.Amount, f_.Currency); }
  const valueobjects::PaymentMethod& PaymentMethod() const { return method_; }
  const valueobjects::PaymentStatus& Status() const { return status_; }
  const std::optional<std::string>& GatewayOrderNo() const { return f_.GatewayOrderNo; }
  const std::optional<std::string>& TransactionID() const { return f_.TransactionID; }
  const std::optional<std::string>& PaymentURL() const { return f_.PaymentURL; }
  const std::optional<std::string>& QRCode() const { return f_.QRCode; }
  const std::optional<Instant>& PaidAt() const { return f_.PaidAt; }
  Instant ExpiredAt() const { return f_.ExpiredAt; }
  const JSONMap& Metadata() const { return f_.Metadata; }
  std::int64_t Version() const { return f_.Version; }
  Instant CreatedAt() const { return f_.CreatedAt; }
  Instant UpdatedAt() const { return f_.UpdatedAt; }

  void SetID(std::uint64_t id) { f_.ID = id; }

  // "paid" is a no-op; anything but "pending" throws "cannot mark payment
  // as paid with status <status>".
  void MarkAsPaid(std::string_view transaction_id);
  // A final status throws "cannot mark payment as failed with final status
  // <status>"; the reason goes into the metadata as "failure_reason".
  void MarkAsFailed(std::string_view reason);
  // Ignored on a final status.
  void MarkAsExpired();
  // Stores the three as given (empty texts included); no version step.
  void SetGatewayInfo(std::string_view gateway_order_no, std::string_view payment_url, std::string_view qr_code);
  // Pending and past its expiry.
  bool IsExpired() const;
  bool IsExpiredAt(Instant now) const;

  const PaymentFields& Fields() const { return f_; }

  Payment(PaymentFields fields, valueobjects::PaymentMethod method, valueobjects::PaymentStatus status);

 private:
  void Touch(Instant now);

  PaymentFields f_;
  valueobjects::PaymentMethod method_;
  valueobjects::PaymentStatus status_;
};

// A new pending order with a fresh order number ("PAY" + UTC time + six
// digits). Checks, in order: "subscription ID is required", "user ID is
// required", "amount must be positive".
Payment NewPayment(std::uint64_t subscription_id, std::uint64_t user_id, const valueobjects::Money& amount,
                   const valueobjects::PaymentMethod& method);

// A stored payment: the method and status must be valid ("invalid payment
// method: ..." and "invalid payment status: <status>"); an empty currency
// reads as "CNY".
Payment ReconstructPayment(PaymentFields fields);

}  // namespace tavok::domain::payment
