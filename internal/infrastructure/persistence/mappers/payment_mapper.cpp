#include "internal/infrastructure/persistence/mappers/payment_mapper.hpp"

#include <nlohmann/json.hpp>

#include "internal/infrastructure/persistence/mappers/plan_mapper.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::infrastructure::persistence::mappers {

namespace pay = domain::payment;
namespace errors = shared::errors;

pay::Payment PaymentToDomain(const models::PaymentModel& m) {
  pay::PaymentFields f;
  f.ID = m.ID;
  f.OrderNo = m.OrderNo;
  f.SubscriptionID = m.SubscriptionID;
  f.UserID = m.UserID;
  f.Amount = m.Amount;
  f.Currency = m.Currency;
  f.PaymentMethod = m.PaymentMethod;
  f.Status = m.PaymentStatus;
  f.GatewayOrderNo = m.GatewayOrderNo;
  f.TransactionID = m.TransactionID;
  f.PaymentURL = m.PaymentURL;
  f.QRCode = m.QRCode;
  f.PaidAt = m.PaidAt;
  f.ExpiredAt = m.ExpiredAt;
  f.Metadata = errors::WrapErrors("failed to unmarshal metadata", [&] { return JSONMapFromColumn(m.Metadata); });
  f.Version = m.Version;
  f.CreatedAt = m.CreatedAt;
  f.UpdatedAt = m.UpdatedAt;
  return pay::ReconstructPayment(std::move(f));
}

models::PaymentModel PaymentToModel(const pay::Payment& p) {
  const pay::PaymentFields& f = p.Fields();
  models::PaymentModel m;
  m.ID = f.ID;
  m.OrderNo = f.OrderNo;
  m.SubscriptionID = f.SubscriptionID;
  m.UserID = f.UserID;
  m.Amount = f.Amount;
  m.Currency = f.Currency;
  m.PaymentMethod = f.PaymentMethod;
  m.PaymentStatus = f.Status;
  m.GatewayOrderNo = f.GatewayOrderNo;
  m.TransactionID = f.TransactionID;
  m.PaymentURL = f.PaymentURL;
  m.QRCode = f.QRCode;
  m.PaidAt = f.PaidAt;
  m.ExpiredAt = f.ExpiredAt;
  if (!f.Metadata.empty()) {
    m.Metadata = errors::WrapErrors("failed to marshal metadata", [&] { return JSONMapToColumn(f.Metadata); });
  }
  m.Version = f.Version;
  m.CreatedAt = f.CreatedAt;
  m.UpdatedAt = f.UpdatedAt;
  return m;
}

}  // namespace tavok::infrastructure::persistence::mappers
