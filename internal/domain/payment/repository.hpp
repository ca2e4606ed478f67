#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/domain/payment/payment.hpp"
#include "internal/shared/context/context.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::domain::payment {

inline constexpr std::string_view kErrPendingPaymentExists = "pending payment already exists";

// Create refused the order because the subscription has a pending one
// already (two requests raced past the check).
class PendingPaymentExistsError : public ::tavok::shared::errors::Error {
 public:
  PendingPaymentExistsError() : Error(std::string(kErrPendingPaymentExists)) {}
};

// Storage of payment orders (never deleted). Single-row lookups return
// nothing when no row matches (the first row, by id, when several do);
// failures throw; a row that does not convert fails the whole read.
class PaymentRepository {
 public:
  virtual ~PaymentRepository() = default;

  // Inserts and gives the payment its id. A second pending order of one
  // subscription throws PendingPaymentExistsError.
  virtual void Create(const ::tavok::shared::Context& ctx, Payment& payment) = 0;
  // Writes status, transaction id, paid time, metadata, version, update time
  // and the gateway's order number, page and QR code, without a version
  // condition.
  virtual void Update(const ::tavok::shared::Context& ctx, const Payment& payment) = 0;
  // The same write, only while the stored order is still pending; false when
  // it no longer is (another callback or the expiry got there first).
  virtual bool UpdateIfPending(const ::tavok::shared::Context& ctx, const Payment& payment) = 0;
  virtual std::optional<Payment> GetByID(const ::tavok::shared::Context& ctx, std::uint64_t id) = 0;
  virtual std::optional<Payment> GetByOrderNo(const ::tavok::shared::Context& ctx, std::string_view order_no) = 0;
  virtual std::optional<Payment> GetByGatewayOrderNo(const ::tavok::shared::Context& ctx,
                                                     std::string_view gateway_order_no) = 0;
  // Newest first.
  virtual std::vector<Payment> GetBySubscriptionID(const ::tavok::shared::Context& ctx,
                                                   std::uint64_t subscription_id) = 0;
  // The newest pending payment of the subscription (the lowest id among
  // equal times).
  virtual std::optional<Payment> GetPendingBySubscriptionID(const ::tavok::shared::Context& ctx,
                                                            std::uint64_t subscription_id) = 0;
  // Pending payments whose expiry has passed.
  virtual std::vector<Payment> GetExpiredPayments(const ::tavok::shared::Context& ctx) = 0;
};

}  // namespace tavok::domain::payment
