/*
 * Turns a prefix and an instant into an order number. Generate reads the held clock once and
 * passes the result to Format, which depends on its arguments alone, so a fixed instant and prefix
 * give the same text.
 */
#include "internal/domain/shared/services/order_number_generator.hpp"

#include <chrono>
#include <cstdio>

#include "internal/shared/biztime/biztime.hpp"

namespace tavok::domain::shared::services {

DefaultOrderNumberGenerator::DefaultOrderNumberGenerator() : clock_(&::tavok::shared::biztime::NowUTC) {}

DefaultOrderNumberGenerator::DefaultOrderNumberGenerator(Clock clock) : clock_(std::move(clock)) {}

std::string DefaultOrderNumberGenerator::Generate(std::string_view prefix) const { return Format(prefix, clock_()); }

std::string DefaultOrderNumberGenerator::Format(std::string_view prefix, ::tavok::shared::Instant at) {
  using namespace std::chrono;
  // Rounds down to midnight, so the remainder is never negative, even before 1970.
  const auto day = floor<days>(at);
  const year_month_day ymd{day};
  const hh_mm_ss<nanoseconds> hms{at - day};
  char buf[80];
  // The modulo drops the milliseconds: 123,456,789 ns into a second ends in 456789, as does
  // 124,456,789 ns.
  std::snprintf(buf, sizeof buf, "%04d%02u%02u%02d%02d%02d%06lld", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()), static_cast<long long>(hms.subseconds().count() % 1'000'000));
  std::string out(prefix);
  out += buf;
  return out;
}

}  // namespace tavok::domain::shared::services
