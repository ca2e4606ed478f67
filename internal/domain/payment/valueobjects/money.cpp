/*
 * Formats an amount for reading, with two decimals and the currency after a space.
 */
#include "internal/domain/payment/valueobjects/money.hpp"

#include <cstdio>

namespace tavok::domain::payment::valueobjects {

std::string Money::String() const {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", AmountInYuan());
  return std::string(buf) + " " + currency_;
}

}  // namespace tavok::domain::payment::valueobjects
