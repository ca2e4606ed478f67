/*
 * Follows a payment from a new pending order to paid, failed or expired, and back from its stored
 * fields. The version number shows whether a call counted as a change, since repeated or late
 * calls are sometimes ignored and sometimes refused.
 */
#include "internal/domain/payment/payment.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/shared/utils/time_format.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/manual_clock.hpp"

namespace tavok::domain::payment {
namespace {

using namespace std::chrono_literals;
using ::tavok::shared::utils::ParseRFC3339;
using valueobjects::Money;
using valueobjects::NewPaymentMethod;

using ::tavok::testing::ErrorOf;

class PaymentTest : public ::testing::Test {
 protected:
  // The nine fractional digits matter: the expected order number below ends in part of them.
  const Instant t0 = ParseRFC3339("2025-03-01T08:30:00.123456789Z");
  testing::ManualClock clock{t0};
  // The amount is in hundredths, so 1999 reads as 19.99 USD. The order is stamped with the clock's
  // time at the moment of the call.
  Payment Pending() { return NewPayment(3, 4, Money(1999, "USD"), NewPaymentMethod("stripe")); }
};

TEST_F(PaymentTest, NewOrder) {
  const Payment p = Pending();
  EXPECT_EQ(p.Status().String(), "pending");
  EXPECT_EQ(p.Version(), 0);
  // "PAY", then the time as 20250301083000, then 456789, the last six digits of the fraction
  // .123456789.
  EXPECT_EQ(p.OrderNo(), "PAY20250301083000456789");
  EXPECT_EQ(p.ExpiredAt() - p.CreatedAt(), 30min);
  EXPECT_EQ(p.Amount().String(), "19.99 USD");
  EXPECT_TRUE(p.Metadata().empty());

  const auto stripe = NewPaymentMethod("stripe");
  // The amount is zero in all three calls, so the first two show that both IDs are checked before
  // it.
  EXPECT_EQ(ErrorOf([&] { NewPayment(0, 0, Money(0, "USD"), stripe); }), "subscription ID is required");
  EXPECT_EQ(ErrorOf([&] { NewPayment(1, 0, Money(0, "USD"), stripe); }), "user ID is required");
  EXPECT_EQ(ErrorOf([&] { NewPayment(1, 1, Money(0, "USD"), stripe); }), "amount must be positive");
  EXPECT_EQ(ErrorOf([] { NewPaymentMethod("paypal"); }), "invalid payment method: paypal");
}

TEST_F(PaymentTest, Transitions) {
  Payment paid = Pending();
  clock.Advance(5s);
  paid.MarkAsPaid("tx-1");
  const auto paid_at = paid.PaidAt();
  // Moves the time on so that a second payment stamp would differ from the saved one.
  clock.Advance(5s);
  // A repeated payment notice is ignored without an error, and the first transaction ID stays.
  paid.MarkAsPaid("tx-2");
  EXPECT_EQ(paid.PaidAt(), paid_at);
  EXPECT_EQ(paid.TransactionID(), "tx-1");
  EXPECT_EQ(paid.Version(), 1);
  // Expiring a paid order is silently ignored, while marking it as failed, just below, throws.
  paid.MarkAsExpired();
  EXPECT_EQ(paid.Status().String(), "paid");
  EXPECT_EQ(paid.Version(), 1);
  EXPECT_EQ(ErrorOf([&] { paid.MarkAsFailed("x"); }), "cannot mark payment as failed with final status paid");

  Payment failed = Pending();
  failed.MarkAsFailed("TRADE_CLOSED");
  EXPECT_EQ(failed.Metadata().at("failure_reason"), "TRADE_CLOSED");
  EXPECT_EQ(ErrorOf([&] { failed.MarkAsPaid("tx"); }), "cannot mark payment as paid with status failed");

  Payment late = Pending();
  EXPECT_FALSE(late.IsExpired());
  // One minute past the 30-minute lifetime.
  clock.Advance(31min);
  EXPECT_TRUE(late.IsExpired());
  // Storing gateway details does not raise the version, unlike a status change.
  late.SetGatewayInfo("", "", "");
  EXPECT_EQ(late.GatewayOrderNo(), "");
  EXPECT_EQ(late.Version(), 0);
  late.MarkAsExpired();
  // IsExpired is true for a pending order whose time has run out; once it is marked as expired the
  // answer turns false.
  EXPECT_FALSE(late.IsExpired());
  EXPECT_EQ(late.Version(), 1);
}

TEST_F(PaymentTest, Reconstruct) {
  PaymentFields f = Pending().Fields();
  f.ID = 1;
  // A stored payment without a currency is read as CNY.
  f.Currency.clear();
  EXPECT_EQ(ReconstructPayment(f).Amount().Currency(), "CNY");
  f.PaymentMethod = "cash";
  EXPECT_EQ(ErrorOf([&] { ReconstructPayment(f); }), "invalid payment method: invalid payment method: cash");
  // The same record is reused, so the method has to be valid again for the status error to appear.
  f.PaymentMethod = "alipay";
  f.Status = "refunded";
  EXPECT_EQ(ErrorOf([&] { ReconstructPayment(f); }), "invalid payment status: refunded");
}

}  // namespace
}  // namespace tavok::domain::payment
