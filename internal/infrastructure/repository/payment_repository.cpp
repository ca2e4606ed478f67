#include "internal/infrastructure/repository/payment_repository.hpp"

#include <soci/soci.h>
#include <nlohmann/json.hpp>

#include <string>
#include <utility>

#include "internal/infrastructure/persistence/mappers/payment_mapper.hpp"
#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/db/database.hpp"
#include "internal/shared/db/db_error.hpp"
#include "internal/shared/db/rows.hpp"
#include "internal/shared/db/statement.hpp"
#include "internal/shared/db/store_call.hpp"
#include "internal/shared/db/transaction.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::infrastructure::repository {

namespace {

namespace db = shared::db;
namespace errors = shared::errors;
namespace pay = domain::payment;
namespace mappers = persistence::mappers;
using persistence::models::PaymentModel;

using persistence::models::PaymentColumns;

// Keeps the order of the rows, so a query's ORDER BY is the order the caller sees. Mapping happens
// after Select has returned, so an error from it does not carry the query's failure text.
std::vector<pay::Payment> ToDomain(const std::vector<PaymentModel>& rows) {
  std::vector<pay::Payment> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(mappers::PaymentToDomain(row));
  return out;
}

// Which row counts as first is decided by the query's ORDER BY; no rows give std::nullopt.
std::optional<pay::Payment> First(const std::vector<PaymentModel>& rows) {
  if (rows.empty()) return std::nullopt;
  return mappers::PaymentToDomain(rows.front());
}

// The rows where `where` holds (its parameters bound by name); a failure
// answers "<failure>: <cause>".
template <typename... Params>
std::vector<PaymentModel> Select(const shared::Context& ctx, const std::shared_ptr<db::Database>& database,
                                 const char* failure, const std::string& where, Params&&... params) {
  return db::SelectRows(failure, [&] {
    // The session has to live until the rows are read, so it is taken in the same lambda as the
    // query.
    db::Conn conn = db::SessionFor(ctx, database, db::Tx::Join);
    return db::SelectRows(*conn, PaymentColumns(), PaymentColumns().Select(where), std::forward<Params>(params)...);
  });
}

}  // namespace

PaymentRepositoryImpl::PaymentRepositoryImpl(std::shared_ptr<db::Database> database, shared::logger::LoggerPtr log)
    : db_(std::move(database)), log_(shared::logger::Required(std::move(log), "PaymentRepositoryImpl")) {}

// When two requests both find no pending payment for a subscription and both insert, the unique
// index refuses the second, and its caller gets PendingPaymentExistsError instead of a plain
// database failure.
void PaymentRepositoryImpl::Create(const shared::Context& ctx, pay::Payment& payment) {
  const PaymentModel m = mappers::PaymentToModel(payment);
  // The use case that called logs the failure.
  const unsigned long long new_id = db::Execute(
      "failed to create payment",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Join);
        db::InsertRow(*conn, PaymentColumns(), m);
        return db::LastInsertId(*conn);
      },
      db::Duplicates("uk_payments_pending_subscription", pay::PendingPaymentExistsError()));
  // Reached only after a successful insert, so a refused payment is not given an id.
  payment.SetID(new_id);
}

// Overwrites the row whatever status it holds at that moment. UpdateIfPending is the variant that
// looks at the stored status first.
void PaymentRepositoryImpl::Update(const shared::Context& ctx, const pay::Payment& payment) {
  const PaymentModel m = mappers::PaymentToModel(payment);
  const unsigned long long id = m.ID;
  db::Execute("failed to update payment", [&] {
    db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Join);
    db::UpdateRows(*conn, PaymentColumns(), m, "id = :where_id", soci::use(id, "where_id"));
  });
}

// Check and write are one statement, so of several callers that loaded the same pending payment
// only one can move it on. If two try to settle payment 7, the first matches one row and gets
// true; the second finds the status changed, matches none and gets false. False also covers an id
// that has no row, and in both cases nothing was written.
bool PaymentRepositoryImpl::UpdateIfPending(const shared::Context& ctx, const pay::Payment& payment) {
  const PaymentModel m = mappers::PaymentToModel(payment);
  const unsigned long long id = m.ID;
  long long changed = db::Execute("failed to update payment", [&] {
    db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Join);
    // The condition tests the status stored before this write, not the new one in m, so m may
    // carry any status.
    return db::UpdateRows(*conn, PaymentColumns(), m, "id = :where_id AND payment_status = 'pending'",
                          soci::use(id, "where_id"));
  });
  return changed > 0;
}

std::optional<pay::Payment> PaymentRepositoryImpl::GetByID(const shared::Context& ctx, std::uint64_t id) {
  const unsigned long long key = id;
  return First(Select(ctx, db_, "failed to get payment", "id = :id LIMIT 1", soci::use(key, "id")));
}

std::optional<pay::Payment> PaymentRepositoryImpl::GetByOrderNo(const shared::Context& ctx, std::string_view order_no) {
  // The copy gives soci::use a std::string that outlives the statement. Should several rows match,
  // ORDER BY id makes the lowest id the answer each time.
  const std::string key(order_no);
  return First(Select(ctx, db_, "failed to get payment by order_no", "order_no = :no ORDER BY id LIMIT 1",
                      soci::use(key, "no")));
}

std::optional<pay::Payment> PaymentRepositoryImpl::GetByGatewayOrderNo(const shared::Context& ctx,
                                                                       std::string_view gateway_order_no) {
  const std::string key(gateway_order_no);
  return First(Select(ctx, db_, "failed to get payment by gateway_order_no",
                      "gateway_order_no = :no ORDER BY id LIMIT 1", soci::use(key, "no")));
}

std::vector<pay::Payment> PaymentRepositoryImpl::GetBySubscriptionID(const shared::Context& ctx,
                                                                     std::uint64_t subscription_id) {
  // Newest first, with the id settling equal times: payments 11 and 12 created at the same instant
  // come back as 12, 11.
  const unsigned long long key = subscription_id;
  return ToDomain(Select(ctx, db_, "failed to get payments by subscription_id",
                         "subscription_id = :id ORDER BY created_at DESC, id DESC", soci::use(key, "id")));
}

std::optional<pay::Payment> PaymentRepositoryImpl::GetPendingBySubscriptionID(const shared::Context& ctx,
                                                                              std::uint64_t subscription_id) {
  // Only the status is tested, not expired_at, so a payment past its expiry is still returned here
  // while its row says pending.
  const unsigned long long key = subscription_id;
  return First(Select(ctx, db_, "failed to get pending payment",
                      "subscription_id = :id AND payment_status = 'pending' ORDER BY created_at DESC, id LIMIT 1",
                      soci::use(key, "id")));
}

// Only reads: the rows stay pending, and come back on the next call, until a caller updates them.
std::vector<pay::Payment> PaymentRepositoryImpl::GetExpiredPayments(const shared::Context& ctx) {
  // The comparison is strict, so a payment expiring at 12:00:00 is not yet listed when now is
  // exactly 12:00:00. A row with a null expired_at never matches, since SQL comparisons with null
  // are not true.
  const std::string now = db::NowDBTime();
  return ToDomain(Select(ctx, db_, "failed to get expired payments",
                         "payment_status = 'pending' AND expired_at < :now ORDER BY id", soci::use(now, "now")));
}

}  // namespace tavok::infrastructure::repository
