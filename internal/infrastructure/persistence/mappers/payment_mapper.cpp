/*
 * Moves payments between their row and their domain form. Columns with the same name on both sides
 * go through one shared template, while the status, whose field name differs, and the metadata,
 * which is JSON text in the row and a map in the domain, are handled by each direction.
 */
#include "internal/infrastructure/persistence/mappers/payment_mapper.hpp"

#include <nlohmann/json.hpp>

#include "internal/infrastructure/persistence/mappers/plan_mapper.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::infrastructure::persistence::mappers {

namespace pay = domain::payment;
namespace errors = shared::errors;

namespace {

// The columns stored as they are, in either direction.
template <typename From, typename To>
void CopyPlainColumns(const From& from, To& to) {
  // One list serves both directions, so a column added here needs a member of the same name in
  // PaymentFields and PaymentModel.
  to.ID = from.ID;
  to.OrderNo = from.OrderNo;
  to.SubscriptionID = from.SubscriptionID;
  to.UserID = from.UserID;
  to.Amount = from.Amount;
  to.Currency = from.Currency;
  to.PaymentMethod = from.PaymentMethod;
  to.GatewayOrderNo = from.GatewayOrderNo;
  to.TransactionID = from.TransactionID;
  to.PaymentURL = from.PaymentURL;
  to.QRCode = from.QRCode;
  to.PaidAt = from.PaidAt;
  to.ExpiredAt = from.ExpiredAt;
  to.Version = from.Version;
  to.CreatedAt = from.CreatedAt;
  to.UpdatedAt = from.UpdatedAt;
}

}  // namespace

pay::Payment PaymentToDomain(const models::PaymentModel& m) {
  pay::PaymentFields f;
  CopyPlainColumns(m, f);
  // No value is checked here; the filled fields are handed to ReconstructPayment as they were
  // read.
  f.Status = m.PaymentStatus;
  f.Metadata = errors::WrapErrors("failed to unmarshal metadata", [&] { return JSONMapFromColumn(m.Metadata); });
  return pay::ReconstructPayment(std::move(f));
}

models::PaymentModel PaymentToModel(const pay::Payment& p) {
  const pay::PaymentFields& f = p.Fields();
  models::PaymentModel m;
  CopyPlainColumns(f, m);
  m.PaymentStatus = f.Status;
  // The guard is what makes empty metadata NULL, as JSONMapToColumn would turn a present but empty
  // map into "{}".
  if (!f.Metadata.empty()) {
    m.Metadata = errors::WrapErrors("failed to marshal metadata", [&] { return JSONMapToColumn(f.Metadata); });
  }
  return m;
}

}  // namespace tavok::infrastructure::persistence::mappers
