#include "internal/infrastructure/adapters/systemstatus/codec.hpp"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <optional>
#include <string_view>

#include "internal/infrastructure/cache/redis_client.hpp"
#include "internal/shared/utils/strconv.hpp"
#include "internal/shared/utils/unicode_text.hpp"

namespace tavok::infrastructure::adapters::systemstatus {

namespace {

using application::common::dto::MetricField;
using application::common::dto::MetricFields;
using application::common::dto::SystemMetrics;
using application::common::dto::SystemStatus;

std::string_view SkipBlanks(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())) != 0) s.remove_prefix(1);
  return s;
}

std::size_t Digits(std::string_view s, std::size_t at) {
  std::size_t n = 0;
  while (at + n < s.size() && std::isdigit(static_cast<unsigned char>(s[at + n])) != 0) ++n;
  return n;
}

// The decimal floating-point number at the start of s: optional sign,
// digits with an optional fraction, an optional exponent.
double LeadingDouble(std::string_view text) {
  const std::string_view s = SkipBlanks(text);
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  const std::size_t start = i;
  const std::size_t whole = Digits(s, i);
  i += whole;
  std::size_t fraction = 0;
  if (i < s.size() && s[i] == '.') {
    fraction = Digits(s, i + 1);
    if (whole > 0 || fraction > 0) i += 1 + fraction;
  }
  if (whole == 0 && fraction == 0) return 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    const std::size_t exp = Digits(s, j);
    if (exp > 0) i = j + exp;
  }
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data() + start, s.data() + i, v);
  if (ec != std::errc() || end != s.data() + i) return 0;
  return negative ? -v : v;
}

template <typename T>
T LeadingInteger(std::string_view text) {
  const std::string_view s = SkipBlanks(text);
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    if constexpr (std::is_unsigned_v<T>) return 0;
    negative = s[i++] == '-';
  }
  const std::size_t n = Digits(s, i);
  if (n == 0) return 0;
  if constexpr (std::is_unsigned_v<T>) {
    T v = 0;
    const auto [end, ec] = std::from_chars(s.data() + i, s.data() + i + n, v);
    return ec == std::errc() ? v : 0;
  } else {
    // Read with the sign so that the most negative value fits.
    std::string digits = negative ? "-" : "";
    digits.append(s.substr(i, n));
    T v = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    return ec == std::errc() ? v : 0;
  }
}

// Each metric's field and value text, in field order, to sink(key, value).
template <typename Sink>
void EachRedisField(const SystemMetrics& status, Sink&& sink) {
  std::string number;
  for (const MetricField& f : MetricFields()) {
    std::visit(
        [&](auto member) {
          const auto& v = status.*member;
          using V = std::remove_cvref_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::string>) {
            // Cut at a character boundary: a half character would be
            // replaced by U+FFFD wherever the text is shown.
            sink(f.key, shared::utils::unicode::CutUTF8(v, f.max_bytes));
          } else if constexpr (std::is_same_v<V, double>) {
            number.clear();
            shared::utils::AppendTwoDecimals(number, v);
            sink(f.key, std::string_view(number));
          } else {
            char text[24];
            sink(f.key, std::string_view(text, std::to_chars(text, text + sizeof text, v).ptr));
          }
        },
        f.member);
  }
}

}  // namespace

void AppendRedisFields(const SystemMetrics& status, std::vector<std::string>& out) {
  out.reserve(out.size() + 2 * MetricFields().size());
  EachRedisField(status, [&](std::string_view key, std::string_view value) {
    out.emplace_back(key);
    out.emplace_back(value);
  });
}

void AppendRedisFields(const SystemMetrics& status, cache::EncodedCommands& out) {
  EachRedisField(status, [&](std::string_view key, std::string_view value) {
    out.Word(key);
    out.Word(value);
  });
}

std::vector<std::pair<std::string, std::string>> ToRedisFields(const SystemMetrics& status) {
  std::vector<std::string> flat;
  AppendRedisFields(status, flat);
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(flat.size() / 2);
  for (std::size_t i = 0; i + 1 < flat.size(); i += 2) out.emplace_back(std::move(flat[i]), std::move(flat[i + 1]));
  return out;
}

SystemStatus ParseSystemStatus(const std::map<std::string, std::string, std::less<>>& hash) {
  SystemStatus out;
  const auto text = [&](std::string_view key) -> std::string_view {
    const auto it = hash.find(key);
    return it == hash.end() ? std::string_view() : std::string_view(it->second);
  };
  for (const MetricField& f : MetricFields()) {
    std::visit(
        [&](auto member) {
          auto& dst = out.*member;
          using V = std::remove_cvref_t<decltype(dst)>;
          if constexpr (std::is_same_v<V, std::string>) {
            dst = std::string(text(f.key));
          } else if constexpr (std::is_same_v<V, double>) {
            dst = LeadingDouble(text(f.key));
          } else {
            dst = LeadingInteger<V>(text(f.key));
          }
        },
        f.member);
  }
  out.UpdatedAt = LeadingInteger<std::int64_t>(text("updated_at"));
  return out;
}

}  // namespace tavok::infrastructure::adapters::systemstatus
