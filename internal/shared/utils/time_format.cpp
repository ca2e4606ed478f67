#include "internal/shared/utils/time_format.hpp"

#include <chrono>
#include <cstdint>
#include <optional>

#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/echo.hpp"

namespace tavok::shared::utils {
namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Writes `value` as `width` decimal digits, leading zeros included, at out.
char* PutDigits(char* out, unsigned value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return out + width;
}

// "YYYY-MM-DD?HH:MM:SS" of t in UTC, with `sep` between date and time.
// Lists write several instants per row: digits by hand, not through
// snprintf. An Instant (nanoseconds in 64 bits) lies within the years 1677
// to 2262, so the year always has four digits.
std::string DateTimeText(Instant t, char sep) {
  const auto day = std::chrono::floor<days>(t);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss<nanoseconds> hms{t - day};
  char buf[19];
  char* at = PutDigits(buf, static_cast<unsigned>(static_cast<int>(ymd.year())), 4);
  *at++ = '-';
  at = PutDigits(at, static_cast<unsigned>(ymd.month()), 2);
  *at++ = '-';
  at = PutDigits(at, static_cast<unsigned>(ymd.day()), 2);
  *at++ = sep;
  at = PutDigits(at, static_cast<unsigned>(hms.hours().count()), 2);
  *at++ = ':';
  at = PutDigits(at, static_cast<unsigned>(hms.minutes().count()), 2);
  *at++ = ':';
  at = PutDigits(at, static_cast<unsigned>(hms.seconds().count()), 2);
  return std::string(buf, at);
}

// Nanoseconds within the second, never negative.
std::int64_t SubsecondNanos(Instant t) { return (t - std::chrono::floor<seconds>(t)).count(); }

// A small reader over the input text; every Read* reports failure by
// returning nothing, and the caller turns that into its error.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool AtEnd() const { return pos_ == text_.size(); }
  std::optional<char> Peek() const {
    if (AtEnd()) return std::nullopt;
    return text_[pos_];
  }
  bool Consume(char c) {
    if (AtEnd() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  bool ConsumeAnyOf(std::string_view chars) {
    if (AtEnd() || chars.find(text_[pos_]) == std::string_view::npos) return false;
    ++pos_;
    return true;
  }
  // Exactly `count` decimal digits.
  std::optional<int> Digits(int count) {
    if (text_.size() - pos_ < static_cast<std::size_t>(count)) return std::nullopt;
    int value = 0;
    for (int i = 0; i < count; ++i) {
      const char c = text_[pos_ + static_cast<std::size_t>(i)];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    pos_ += static_cast<std::size_t>(count);
    return value;
  }
  // 1 to 9 digits of a fraction, as nanoseconds.
  std::optional<std::int64_t> Fraction() {
    std::int64_t value = 0;
    int digits = 0;
    while (!AtEnd() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      if (++digits > 9) return std::nullopt;
      value = value * 10 + (text_[pos_] - '0');
      ++pos_;
    }
    if (digits == 0) return std::nullopt;
    for (int i = digits; i < 9; ++i) value *= 10;
    return value;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

struct Fields {
  int year, month, day, hour, minute, second;
  std::int64_t nanos = 0;
};

// Date and time fields "YYYY-MM-DD?HH:MM:SS[.fraction]" with one of `seps`
// between date and time.
std::optional<Fields> ReadDateTime(Reader& in, std::string_view seps) {
  Fields f{};
  auto year = in.Digits(4);
  if (!year || !in.Consume('-')) return std::nullopt;
  auto month = in.Digits(2);
  if (!month || !in.Consume('-')) return std::nullopt;
  auto day = in.Digits(2);
  if (!day || !in.ConsumeAnyOf(seps)) return std::nullopt;
  auto hour = in.Digits(2);
  if (!hour || !in.Consume(':')) return std::nullopt;
  auto minute = in.Digits(2);
  if (!minute || !in.Consume(':')) return std::nullopt;
  auto second = in.Digits(2);
  if (!second) return std::nullopt;
  if (in.Consume('.')) {
    auto nanos = in.Fraction();
    if (!nanos) return std::nullopt;
    f.nanos = *nanos;
  }
  f.year = *year;
  f.month = *month;
  f.day = *day;
  f.hour = *hour;
  f.minute = *minute;
  f.second = *second;
  return f;
}

// The instant of the fields less an offset east of UTC, when the fields form
// a real date-time that an Instant can hold.
std::optional<Instant> ToInstant(const Fields& f, std::int64_t offset_seconds) {
  const std::chrono::year_month_day ymd{std::chrono::year{f.year}, std::chrono::month{static_cast<unsigned>(f.month)},
                                        std::chrono::day{static_cast<unsigned>(f.day)}};
  if (!ymd.ok() || f.hour > 23 || f.minute > 59 || f.second > 59) return std::nullopt;
  const std::int64_t day_count = std::chrono::sys_days{ymd}.time_since_epoch().count();
  const std::int64_t secs = day_count * 86400 + f.hour * 3600 + f.minute * 60 + f.second - offset_seconds;
  std::int64_t ns = 0;
  if (__builtin_mul_overflow(secs, std::int64_t{1'000'000'000}, &ns) || __builtin_add_overflow(ns, f.nanos, &ns)) {
    return std::nullopt;
  }
  return Instant{nanoseconds{ns}};
}

[[noreturn]] void Fail(std::string_view kind, std::string_view text) {
  throw errors::Error("invalid " + std::string(kind) + " \"" + Echo(text) + "\"");
}

}  // namespace

std::string FormatRFC3339(Instant t) {
  std::string out = DateTimeText(t, 'T');
  if (const auto nanos = static_cast<unsigned>(SubsecondNanos(t)); nanos != 0) {
    char frac[10] = {'.'};
    char* end = PutDigits(frac + 1, nanos, 9);
    while (end[-1] == '0') --end;  // a non-zero fraction keeps a digit
    out.append(frac, end);
  }
  out += 'Z';
  return out;
}

std::string FormatRFC3339Seconds(Instant t) { return DateTimeText(t, 'T') + 'Z'; }

Instant ParseRFC3339(std::string_view text) {
  Reader in(text);
  auto fields = ReadDateTime(in, "Tt");
  if (!fields) Fail("RFC 3339 time", text);
  std::int64_t offset = 0;
  if (!in.ConsumeAnyOf("Zz")) {
    const auto sign = in.Peek();
    if (!sign || !in.ConsumeAnyOf("+-")) Fail("RFC 3339 time", text);
    auto hours = in.Digits(2);
    if (!hours || !in.Consume(':')) Fail("RFC 3339 time", text);
    auto minutes = in.Digits(2);
    if (!minutes || *hours > 23 || *minutes > 59) Fail("RFC 3339 time", text);
    offset = (*hours * 3600 + *minutes * 60) * (*sign == '-' ? -1 : 1);
  }
  if (!in.AtEnd()) Fail("RFC 3339 time", text);
  auto instant = ToInstant(*fields, offset);
  if (!instant) Fail("RFC 3339 time", text);
  return *instant;
}

std::string FormatMySQLDateTime(Instant t) {
  char frac[7] = {'.'};
  PutDigits(frac + 1, static_cast<unsigned>(SubsecondNanos(t) / 1000), 6);
  return DateTimeText(t, ' ').append(frac, sizeof frac);
}

Instant ParseMySQLDateTime(std::string_view text) {
  Reader in(text);
  auto fields = ReadDateTime(in, " ");
  if (!fields || !in.AtEnd()) Fail("MySQL datetime", text);
  auto instant = ToInstant(*fields, 0);
  if (!instant) Fail("MySQL datetime", text);
  return *instant;
}

Instant TruncateToMicroseconds(Instant t) { return std::chrono::floor<std::chrono::microseconds>(t); }

}  // namespace tavok::shared::utils
