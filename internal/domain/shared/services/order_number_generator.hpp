#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/shared/utils/instant.hpp"

namespace tavok::domain::shared::services {

// Order numbers of payments: the prefix, the UTC time as YYYYMMDDhhmmss and
// the nanoseconds of that second modulo 1,000,000 as six digits ("PAY" gives
// 23 characters). Uniqueness rests on the store's unique index.
class DefaultOrderNumberGenerator {
 public:
  using Clock = std::function<::tavok::shared::Instant()>;

  // The clock defaults to biztime::NowUTC.
  DefaultOrderNumberGenerator();
  explicit DefaultOrderNumberGenerator(Clock clock);

  std::string Generate(std::string_view prefix) const;

  // The order number for a given instant.
  static std::string Format(std::string_view prefix, ::tavok::shared::Instant at);

 private:
  Clock clock_;
};

}  // namespace tavok::domain::shared::services
