// The payment store against the real MariaDB.

#include "internal/infrastructure/repository/payment_repository.hpp"

#include <gtest/gtest.h>
#include <soci/soci.h>

#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/shared/db/database.hpp"
#include "internal/shared/utils/time_format.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/user_store_fixture.hpp"

namespace tavok::testing {
namespace {

using namespace std::chrono_literals;
namespace pay = domain::payment;
namespace errors = shared::errors;
using infrastructure::repository::PaymentRepositoryImpl;
using shared::utils::ParseRFC3339;

// The clock starts from t0, so t0 has to be declared before it. The database is declared before
// the repository and so outlives it.
class PaymentRepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVOK_REQUIRE_SERVICES();
    store_ = std::make_unique<MigratedDatabase>("payments");
    repo_ = std::make_unique<PaymentRepositoryImpl>(store_->DB(), QuietLogger());
  }

  // Leaves a pending payment with its id filled in. A subscription can hold only one of those, so
  // calling this twice for the same subscription fails unless the first payment was settled in
  // between.
  pay::Payment Stored(std::uint64_t subscription_id, std::int64_t amount = 1999) {
    auto p = pay::NewPayment(subscription_id, 5, pay::valueobjects::Money(amount, "USD"),
                             pay::valueobjects::NewPaymentMethod("alipay"));
    p.SetGatewayInfo("GW-" + p.OrderNo(), "https://pay.example.test/" + p.OrderNo(), "");
    repo_->Create(ctx_, p);
    clock_.Advance(1s);  // distinct creation times and order numbers
    return p;
  }

  void Exec(const std::string& sql) {
    shared::db::Conn conn = store_->DB()->Acquire(ctx_);
    *conn << sql;
  }

  // Reads the raw column, so a test can tell SQL NULL from an empty string, a difference the
  // entity hides for metadata. The column name goes into the SQL as it stands.
  std::string Column(const std::string& column, std::uint64_t id) {
    shared::db::Conn conn = store_->DB()->Acquire(ctx_);
    std::string value;
    soci::indicator ind = soci::i_null;
    *conn << "SELECT " + column + " FROM payments WHERE id = " + std::to_string(id), soci::into(value, ind);
    return ind == soci::i_ok ? value : "NULL";
  }

  const shared::Instant t0 = ParseRFC3339("2025-03-01T08:30:00Z");
  ManualClock clock_{t0};
  const shared::Context ctx_ = shared::Context::Background();
  std::unique_ptr<MigratedDatabase> store_;
  std::unique_ptr<PaymentRepositoryImpl> repo_;
};

TEST_F(PaymentRepositoryTest, RoundTripAndSettlement) {
  const auto p = Stored(10);
  EXPECT_NE(p.ID(), 0u);
  EXPECT_EQ(Column("metadata", p.ID()), "NULL") << "empty metadata is stored as null";
  auto read = repo_->GetByGatewayOrderNo(ctx_, "GW-" + p.OrderNo());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->ID(), p.ID());
  EXPECT_EQ(read->OrderNo(), p.OrderNo());
  EXPECT_TRUE(read->Amount().Equals(p.Amount()));
  // The payment was made at t0, before the helper moved the clock, and expires 30 minutes after
  // its creation.
  EXPECT_EQ(read->ExpiredAt(), t0 + 30min);
  // The empty QR code given by the helper comes back as a present, empty string and not as a
  // missing value.
  EXPECT_EQ(read->QRCode(), std::optional<std::string>(""));
  EXPECT_TRUE(read->Metadata().empty());
  EXPECT_EQ(repo_->GetByOrderNo(ctx_, p.OrderNo())->ID(), p.ID());
  EXPECT_FALSE(repo_->GetByID(ctx_, p.ID() + 100));

  read->MarkAsFailed("TRADE_CLOSED");
  EXPECT_TRUE(repo_->UpdateIfPending(ctx_, *read));
  // The reason for the failure is kept in the metadata. Comparing parsed JSON leaves spacing out
  // of the question.
  EXPECT_EQ(nlohmann::json::parse(Column("metadata", p.ID())), (nlohmann::json{{"failure_reason", "TRADE_CLOSED"}}));
  const auto failed = repo_->GetByID(ctx_, p.ID());
  EXPECT_EQ(failed->Status().String(), "failed");
  EXPECT_EQ(failed->Version(), 1);

  // Settled already: a second outcome is not written.
  auto late = Stored(11);
  // Taken while the row is still pending, so two copies now both believe they may settle it. The
  // first write wins; the second changes nothing and returns false instead of throwing.
  auto stale = *repo_->GetByID(ctx_, late.ID());
  late.MarkAsPaid("tx-1");
  ASSERT_TRUE(repo_->UpdateIfPending(ctx_, late));
  stale.MarkAsFailed("TRADE_CLOSED");
  EXPECT_FALSE(repo_->UpdateIfPending(ctx_, stale));
  const auto paid = repo_->GetByID(ctx_, late.ID());
  EXPECT_EQ(paid->Status().String(), "paid");
  EXPECT_EQ(paid->TransactionID(), std::optional<std::string>("tx-1"));
  // Status, transaction id and payment time are still those of the first outcome.
  EXPECT_EQ(paid->PaidAt(), late.PaidAt());
}

TEST_F(PaymentRepositoryTest, RowsThatDoNotConvert) {
  const auto p = Stored(10);
  // An empty currency does not fail the read but is taken as CNY, unlike the unknown payment
  // method below.
  Exec("UPDATE payments SET currency = '' WHERE id = " + std::to_string(p.ID()));
  EXPECT_EQ(repo_->GetByID(ctx_, p.ID())->Amount().Currency(), "CNY");
  Exec("UPDATE payments SET payment_method = 'paypal' WHERE id = " + std::to_string(p.ID()));
  EXPECT_EQ(ErrorText([&] { repo_->GetByID(ctx_, p.ID()); }), "invalid payment method: invalid payment method: paypal");
  EXPECT_EQ(ErrorText([&] { repo_->GetBySubscriptionID(ctx_, 10); }),
            "invalid payment method: invalid payment method: paypal")
      << "one bad row fails the whole list";
}

TEST_F(PaymentRepositoryTest, OnePendingOrderPerSubscription) {
  EXPECT_FALSE(repo_->GetPendingBySubscriptionID(ctx_, 10));
  auto first = Stored(10);
  // The check and the insert are apart; the table refuses the second
  // pending order of a subscription whoever gets there second.
  auto second =
      pay::NewPayment(10, 5, pay::valueobjects::Money(1999, "USD"), pay::valueobjects::NewPaymentMethod("wechat"));
  // The second order uses another payment method and is refused all the same: only the
  // subscription and the pending state count. The refusal has its own error type, so a caller can
  // tell it from a database failure.
  const auto refused = errors::Capture([&] { repo_->Create(ctx_, second); });
  EXPECT_TRUE(errors::FindError<pay::PendingPaymentExistsError>(refused)) << errors::Message(refused);
  EXPECT_EQ(second.ID(), 0u);
  Stored(11);  // another subscription is not held up

  // Leaving the pending state frees the place, so the next order for subscription 10 is accepted.
  first.MarkAsExpired();
  ASSERT_TRUE(repo_->UpdateIfPending(ctx_, first));
  const auto newer = Stored(10);
  EXPECT_EQ(repo_->GetPendingBySubscriptionID(ctx_, 10)->ID(), newer.ID());
  // Lists settled payments too, unlike the pending lookup above.
  const auto all = repo_->GetBySubscriptionID(ctx_, 10);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].ID(), newer.ID()) << "newest first";
  EXPECT_EQ(all[1].Status().String(), "expired");
}

TEST_F(PaymentRepositoryTest, ExpiredPendingOrders) {
  const auto old = Stored(10);
  clock_.Advance(20min);
  // The first order was made at t0 and the helper added a second, so this one is made at 20:01 and
  // runs out at 50:01.
  const auto fresh = Stored(11);
  EXPECT_TRUE(repo_->GetExpiredPayments(ctx_).empty());
  // The clock now stands at 31:02 after t0. The first order ran out at 30:00 and the second has
  // about 19 minutes left, so exactly one is due.
  clock_.Advance(11min);
  const auto expired = repo_->GetExpiredPayments(ctx_);
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0].ID(), old.ID());
  // The entity judges by the same clock as the query, so both have to agree on which order has run
  // out.
  EXPECT_TRUE(expired[0].IsExpired());
  EXPECT_FALSE(repo_->GetByID(ctx_, fresh.ID())->IsExpired());
}

}  // namespace
}  // namespace tavok::testing
