/*
 * Pairs a whole number of cents with a currency text. Neither is checked here, so zero and
 * negative amounts are possible and callers ask IsPositive.
 */
#pragma once

#include <cstdint>
#include <string>

namespace tavok::domain::payment::valueobjects {

// An amount in the smallest unit of its currency.
class Money {
 public:
  Money(std::int64_t amount_in_cents, std::string currency)
      : amount_in_cents_(amount_in_cents), currency_(std::move(currency)) {}

  std::int64_t AmountInCents() const { return amount_in_cents_; }
  const std::string& Currency() const { return currency_; }
  // Divides by 100 whatever the currency; a double is approximate, so exact work should use
  // AmountInCents.
  double AmountInYuan() const { return static_cast<double>(amount_in_cents_) / 100.0; }
  bool IsPositive() const { return amount_in_cents_ > 0; }
  bool Equals(const Money& other) const {
    return amount_in_cents_ == other.amount_in_cents_ && currency_ == other.currency_;
  }
  // "19.99 USD".
  std::string String() const;

 private:
  std::int64_t amount_in_cents_;
  std::string currency_;
};

}  // namespace tavok::domain::payment::valueobjects
