/*
 * Defines the payment method and status as checked words. Their text constructors are private, so
 * outside code obtains values from the New functions, which validate, or from the fixed status
 * factories. Equality compares the stored text.
 */
#pragma once

#include <string>
#include <string_view>

namespace tavok::domain::payment::valueobjects {

// "alipay", "wechat" or "stripe".
class PaymentMethod {
 public:
  const std::string& String() const { return value_; }
  // The accepted methods are listed here alone; a new one must be added to this test or
  // NewPaymentMethod refuses it.
  bool IsValid() const { return value_ == "alipay" || value_ == "wechat" || value_ == "stripe"; }
  friend bool operator==(const PaymentMethod&, const PaymentMethod&) = default;

  friend PaymentMethod NewPaymentMethod(std::string_view value);

 private:
  explicit PaymentMethod(std::string value) : value_(std::move(value)) {}
  std::string value_;
};

// Throws errors::Error "invalid payment method: <value>".
PaymentMethod NewPaymentMethod(std::string_view value);

// "pending", "paid", "failed" or "expired"; the last three are final.
class PaymentStatus {
 public:
  static PaymentStatus Pending() { return PaymentStatus("pending"); }
  static PaymentStatus Paid() { return PaymentStatus("paid"); }
  static PaymentStatus Failed() { return PaymentStatus("failed"); }
  static PaymentStatus Expired() { return PaymentStatus("expired"); }

  const std::string& String() const { return value_; }
  // Validity is built from the two groups, so a new status that is neither pending nor listed in
  // IsFinal would be rejected by NewPaymentStatus.
  bool IsValid() const { return IsPending() || IsFinal(); }
  bool IsPaid() const { return value_ == "paid"; }
  bool IsPending() const { return value_ == "pending"; }
  // Payment's transitions rely on this: once it is true, MarkAsFailed throws and MarkAsExpired
  // does nothing.
  bool IsFinal() const { return value_ == "paid" || value_ == "failed" || value_ == "expired"; }
  friend bool operator==(const PaymentStatus&, const PaymentStatus&) = default;

  friend PaymentStatus NewPaymentStatus(std::string_view value);

 private:
  explicit PaymentStatus(std::string value) : value_(std::move(value)) {}
  std::string value_;
};

// Throws errors::Error "invalid payment status: <value>".
PaymentStatus NewPaymentStatus(std::string_view value);

}  // namespace tavok::domain::payment::valueobjects
