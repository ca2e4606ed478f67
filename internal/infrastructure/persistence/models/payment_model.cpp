/*
 * Binds PaymentModel's fields to the payments table and splits them into what is fixed when the
 * payment is created and what may change afterwards. Callers share one list, built on first use,
 * and the marks in it shape both the insert and the update.
 */
#include "internal/infrastructure/persistence/models/payment_model.hpp"

namespace tavok::infrastructure::persistence::models {

namespace db = shared::db;

// PaymentModel has no BeforeCreate, so the caller sets every required field before the insert; a
// Version or PaymentStatus left alone goes in as 0 or an empty string.
const db::Columns<PaymentModel>& PaymentColumns() {
  using M = PaymentModel;
  // Order number, subscription, user, amount, currency, method and expiry are kInsert. If a
  // payment is stored with amount 500 and the model is later changed to 700, the update still
  // leaves 500 in the row.
  static const db::Columns<M> columns(std::string(M::TableName()),
                                      {
                                          {"id", &M::ID, db::kReadOnly},
                                          {"order_no", &M::OrderNo, db::kInsert},
                                          {"subscription_id", &M::SubscriptionID, db::kInsert},
                                          {"user_id", &M::UserID, db::kInsert},
                                          {"amount", &M::Amount, db::kInsert},
                                          {"currency", &M::Currency, db::kInsert},
                                          {"payment_method", &M::PaymentMethod, db::kInsert},
                                          {"payment_status", &M::PaymentStatus, db::kWrite},
                                          {"gateway_order_no", &M::GatewayOrderNo, db::kWrite},
                                          {"transaction_id", &M::TransactionID, db::kWrite},
                                          {"payment_url", &M::PaymentURL, db::kWrite},
                                          {"qr_code", &M::QRCode, db::kWrite},
                                          {"paid_at", &M::PaidAt, db::kWrite},
                                          {"expired_at", &M::ExpiredAt, db::kInsert},
                                          {"metadata", &M::Metadata, db::kWrite},
                                          {"version", &M::Version, db::kWrite},
                                          {"created_at", &M::CreatedAt, db::kInsert},
                                          {"updated_at", &M::UpdatedAt, db::kWrite},
                                      });
  return columns;
}

}  // namespace tavok::infrastructure::persistence::models
