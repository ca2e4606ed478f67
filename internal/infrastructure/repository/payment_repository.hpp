/*
 * Declares the SQL-backed store of payment orders behind the domain's PaymentRepository interface,
 * so callers can work against that interface alone. Each operation takes the context first, which
 * is how several calls come to share one transaction. Lookups for a single payment return an
 * optional value and those for several return a vector, so callers get payments by value. The
 * object itself keeps only a database handle and a logger.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/domain/payment/repository.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::shared::db {
// A forward declaration is enough because std::shared_ptr can hold an incomplete type, which
// spares includers the database header.
class Database;
}

namespace tavok::infrastructure::repository {

// Payment orders in the payments table. Every operation joins the
// transaction the context carries. A missing row on a lookup is
// std::nullopt; Update of a missing row does nothing. Thread-safe.
class PaymentRepositoryImpl : public domain::payment::PaymentRepository {
 public:
  PaymentRepositoryImpl(std::shared_ptr<shared::db::Database> db, shared::logger::LoggerPtr log);

  void Create(const shared::Context& ctx, domain::payment::Payment& payment) override;
  void Update(const shared::Context& ctx, const domain::payment::Payment& payment) override;
  bool UpdateIfPending(const shared::Context& ctx, const domain::payment::Payment& payment) override;
  std::optional<domain::payment::Payment> GetByID(const shared::Context& ctx, std::uint64_t id) override;
  std::optional<domain::payment::Payment> GetByOrderNo(const shared::Context& ctx, std::string_view order_no) override;
  std::optional<domain::payment::Payment> GetByGatewayOrderNo(const shared::Context& ctx,
                                                              std::string_view gateway_order_no) override;
  std::vector<domain::payment::Payment> GetBySubscriptionID(const shared::Context& ctx,
                                                            std::uint64_t subscription_id) override;
  std::optional<domain::payment::Payment> GetPendingBySubscriptionID(const shared::Context& ctx,
                                                                     std::uint64_t subscription_id) override;
  std::vector<domain::payment::Payment> GetExpiredPayments(const shared::Context& ctx) override;

 private:
  // Shared ownership keeps the database object alive for as long as this repository exists.
  std::shared_ptr<shared::db::Database> db_;
  shared::logger::LoggerPtr log_;
};

}  // namespace tavok::infrastructure::repository
