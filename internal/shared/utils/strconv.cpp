/*
 * Reads integers and booleans from text and writes doubles with two decimals. ReadUnsigned checks
 * digits and limit for both integer kinds; ReadSigned takes off the sign and passes it the
 * magnitude. Both answer with an Outcome, which the Parse functions turn into an exception through
 * Fail and the Try functions into an empty optional.
 */
#include "internal/shared/utils/strconv.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>

#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/echo.hpp"

namespace tavok::shared::utils {

namespace {

enum class Outcome { Ok, Syntax, Range };

// Refusing empty text here also makes a lone "+" or "-" a syntax error, since ReadSigned passes on
// what follows the sign.
bool AllDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// The digit check comes first, so "99x" is a syntax error whatever the limit. `out` is written
// only on Ok.
Outcome ReadUnsigned(std::string_view digits, std::uint64_t max, std::uint64_t& out) {
  if (!AllDigits(digits)) return Outcome::Syntax;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Two ways to be out of range: too big for 64 bits, which from_chars reports, or above the
  // caller's max, such as 300 with a max of 255.
  if (ec == std::errc::result_out_of_range || value > max) return Outcome::Range;
  if (ec != std::errc() || end != digits.data() + digits.size()) return Outcome::Syntax;
  out = value;
  return Outcome::Ok;
}

Outcome ReadSigned(std::string_view text, std::int64_t& out) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  constexpr std::uint64_t kMaxPositive = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t magnitude = 0;
  // A negative number may reach 2^63, one more than a positive one, so the limit depends on the
  // sign. A second sign, as in "+-5", fails the digit check.
  const Outcome outcome = ReadUnsigned(text, negative ? kMaxPositive + 1 : kMaxPositive, magnitude);
  if (outcome != Outcome::Ok) return outcome;
  // Negating in unsigned arithmetic keeps the lowest value legal: 0 - 2^63 wraps to 2^63, which
  // converts to the smallest int64, while negating it as an int64 would overflow.
  out = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  return Outcome::Ok;
}

[[noreturn]] void Fail(std::string_view func, std::string_view text, Outcome outcome) {
  throw errors::Error("strconv." + std::string(func) + ": parsing \"" + Echo(text) +
                      "\": " + (outcome == Outcome::Range ? "value out of range" : "invalid syntax"));
}

std::uint64_t MaxForBits(int bits) {
  // Shifting a 64-bit value by 64 is undefined, so the full width is answered apart, and widths
  // outside 1 to 64 count as 64. For 8 bits the line below gives 255.
  if (bits >= 64 || bits < 1) return std::numeric_limits<std::uint64_t>::max();
  return (std::uint64_t{1} << bits) - 1;
}

}  // namespace

std::int64_t ParseInt(std::string_view text) {
  std::int64_t value = 0;
  const Outcome outcome = ReadSigned(text, value);
  if (outcome != Outcome::Ok) Fail("ParseInt", text, outcome);
  return value;
}

std::optional<std::int64_t> TryParseInt(std::string_view text) {
  std::int64_t value = 0;
  if (ReadSigned(text, value) != Outcome::Ok) return std::nullopt;
  return value;
}

std::uint64_t ParseUint(std::string_view text, int bits) {
  std::uint64_t value = 0;
  const Outcome outcome = ReadUnsigned(text, MaxForBits(bits), value);
  if (outcome != Outcome::Ok) Fail("ParseUint", text, outcome);
  return value;
}

std::optional<std::uint64_t> TryParseUint(std::string_view text, int bits) {
  std::uint64_t value = 0;
  if (ReadUnsigned(text, MaxForBits(bits), value) != Outcome::Ok) return std::nullopt;
  return value;
}

// Only these exact spellings count: "yes", "tRUE" and text with blanks around it give nullopt.
std::optional<bool> TryParseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True") return true;
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" || text == "False") return false;
  return std::nullopt;
}

bool ParseBool(std::string_view text) {
  const auto value = TryParseBool(text);
  if (!value) Fail("ParseBool", text, Outcome::Syntax);
  return *value;
}

void AppendTwoDecimals(std::string& out, double value) {
  // Figures of the size agents report are written from their value scaled
  // by 100 and rounded: that product is off the exact one by at most half a
  // unit in its last place, so unless it lies that near a half (a tie, or
  // too close to tell) it rounds as the exact value does. The rest takes
  // the exact conversion.
  const double magnitude = std::fabs(value);
  // NaN and infinities fail this test and take the exact conversion. Below the limit the scaled
  // value stays under about 1e15, so it fits the integer and the result fits buf.
  if (magnitude < 1e13) {
    const double scaled = magnitude * 100;
    const double whole = std::floor(scaled);
    const double from_half = scaled - whole - 0.5;
    // The margin, 2^-50 of the scaled value, is eight times the largest rounding error of the
    // product. 1.239 scales to about 123.9, is 0.4 past the half and becomes 124 hundredths. 1.005
    // scales to just under 100.5, inside the margin, and is left to the exact conversion.
    if (std::fabs(from_half) > scaled * 0x1p-50) {
      const auto hundredths = static_cast<std::uint64_t>(whole) + (from_half > 0 ? 1 : 0);
      char buf[24];
      char* end = buf;
      // signbit rather than a comparison with 0, so that -0.0 and -0.001 come out as "-0.00", as
      // the exact conversion writes them.
      if (std::signbit(value)) *end++ = '-';
      end = std::to_chars(end, buf + sizeof buf, hundredths / 100).ptr;
      // Both digits are written even when the first is zero: 105 hundredths give 1 and 5, hence
      // "1.05".
      const auto cents = static_cast<char>(hundredths % 100);
      end[0] = '.';
      end[1] = static_cast<char>('0' + cents / 10);
      end[2] = static_cast<char>('0' + cents % 10);
      out.append(buf, end + 3);
      return;
    }
  }
  // The longest is DBL_MAX: 309 digits, the sign, the point and two
  // decimals.
  char buf[320];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 2);
  if (ec != std::errc()) return;  // cannot happen with this buffer
  out.append(buf, end);
}

std::string TwoDecimals(double value) {
  std::string out;
  AppendTwoDecimals(out, value);
  return out;
}

}  // namespace tavok::shared::utils
