/*
 * Holds the checked entry points from text to payment method and payment status.
 */
#include "internal/domain/payment/valueobjects/payment_method.hpp"

#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/echo.hpp"

namespace tavok::domain::payment::valueobjects {

PaymentMethod NewPaymentMethod(std::string_view value) {
  // The private constructor is reachable here through the friend declaration; the value leaves
  // only once IsValid has passed.
  PaymentMethod method{std::string(value)};
  if (!method.IsValid())
    throw ::tavok::shared::errors::Error("invalid payment method: " + ::tavok::shared::utils::Echo(value));
  return method;
}

PaymentStatus NewPaymentStatus(std::string_view value) {
  // An unknown or empty status throws, so a returned status is either pending or final.
  PaymentStatus status{std::string(value)};
  if (!status.IsValid())
    throw ::tavok::shared::errors::Error("invalid payment status: " + ::tavok::shared::utils::Echo(value));
  return status;
}

}  // namespace tavok::domain::payment::valueobjects
