#pragma once

#include "internal/domain/payment/payment.hpp"
#include "internal/infrastructure/persistence/models/payment_model.hpp"

namespace tavok::infrastructure::persistence::mappers {

// A row as a payment: the method and status must be valid ("invalid payment
// method: ...", "invalid payment status: ..."), a NULL metadata column is an
// empty map and an empty currency reads as "CNY".
domain::payment::Payment PaymentToDomain(const models::PaymentModel& model);
// An empty metadata map is stored as NULL.
models::PaymentModel PaymentToModel(const domain::payment::Payment& payment);

}  // namespace tavok::infrastructure::persistence::mappers
