/*
 * Turns system metrics into the flat field and value texts of a Redis hash and reads them back.
 * MetricFields() drives both directions: EachRedisField walks it to write, and the
 * AppendRedisFields overloads differ only in where their sink puts the texts. Both parsers first
 * place the texts by index in a vector with one slot per metric and a last one for updated_at,
 * then StatusFromTexts converts them. Reading is lenient: a missing or unreadable number becomes 0
 * instead of an error.
 */
#include "internal/infrastructure/adapters/systemstatus/codec.hpp"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/infrastructure/cache/redis_client.hpp"
#include "internal/shared/utils/strconv.hpp"
#include "internal/shared/utils/unicode_text.hpp"

namespace tavok::infrastructure::adapters::systemstatus {

namespace {

using application::common::dto::MetricField;
using application::common::dto::MetricFields;
using application::common::dto::SystemMetrics;
using application::common::dto::SystemStatus;

// The cast to unsigned char is needed because std::isspace is undefined for negative char values,
// which bytes above 0x7F can be.
std::string_view SkipBlanks(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())) != 0) s.remove_prefix(1);
  return s;
}

// Counts the digits from `at` on; `at` may equal the size, as it does after a trailing '.', and
// the count is then 0.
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
  // The number is parsed from after the sign because std::from_chars rejects a leading '+'; the
  // sign is put back at the end.
  const std::size_t start = i;
  const std::size_t whole = Digits(s, i);
  i += whole;
  std::size_t fraction = 0;
  if (i < s.size() && s[i] == '.') {
    fraction = Digits(s, i + 1);
    if (whole > 0 || fraction > 0) i += 1 + fraction;
  }
  // Without a digit on either side of the point there is no number, so ".", "-" and "nan" give 0,
  // while ".5" goes on.
  if (whole == 0 && fraction == 0) return 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    const std::size_t exp = Digits(s, j);
    // The exponent is taken only when it has digits: "2e+x" leaves i after the 2 and reads as 2,
    // while "2e3x" reads as 2000.
    if (exp > 0) i = j + exp;
  }
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data() + start, s.data() + i, v);
  // A value out of double's range, such as "1e999", gives 0, not infinity.
  if (ec != std::errc() || end != s.data() + i) return 0;
  return negative ? -v : v;
}

// Reads the integer at the start of the text and ignores what follows, so "42.7" gives 42. A value
// that does not fit T gives 0 and is not clamped.
template <typename T>
T LeadingInteger(std::string_view text) {
  const std::string_view s = SkipBlanks(text);
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    // An unsigned field takes no sign at all: "+5" gives 0 just as "-5" does.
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
  // One buffer serves every double, so the view passed to the sink holds only until the next
  // field; a sink must copy what it keeps.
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
            // A 64-bit integer takes at most 20 characters with its sign. The text has no
            // terminator; the end pointer from to_chars bounds the view.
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

// Sends the words straight to the encoder, key before value, without building a string for each
// first.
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

namespace {

// The status from each field's text: texts[i] for MetricFields()[i], then
// updated_at's; an empty text reads as 0 or empty.
SystemStatus StatusFromTexts(const std::vector<std::string_view>& texts) {
  SystemStatus out;
  const std::span<const MetricField> fields = MetricFields();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    std::visit(
        [&](auto member) {
          auto& dst = out.*member;
          using V = std::remove_cvref_t<decltype(dst)>;
          if constexpr (std::is_same_v<V, std::string>) {
            dst = std::string(texts[i]);
          } else if constexpr (std::is_same_v<V, double>) {
            dst = LeadingDouble(texts[i]);
          } else {
            dst = LeadingInteger<V>(texts[i]);
          }
        },
        fields[i].member);
  }
  // The slot after the last metric is updated_at's, so `texts` must hold one entry more than
  // MetricFields().
  out.UpdatedAt = LeadingInteger<std::int64_t>(texts[fields.size()]);
  return out;
}

// Where a hash field's text goes in StatusFromTexts; nothing for a field
// that is no metric.
std::optional<std::size_t> TextIndex(std::string_view key) {
  // Built once, on the first call. The map holds views of the keys, not copies, so the key texts
  // must outlive it.
  static const std::unordered_map<std::string_view, std::size_t> index = [] {
    std::unordered_map<std::string_view, std::size_t> out;
    const std::span<const MetricField> fields = MetricFields();
    for (std::size_t i = 0; i < fields.size(); ++i) out.emplace(fields[i].key, i);
    out.emplace("updated_at", fields.size());
    return out;
  }();
  const auto it = index.find(key);
  if (it == index.end()) return std::nullopt;
  return it->second;
}

}  // namespace

SystemStatus ParseSystemStatus(const std::map<std::string, std::string, std::less<>>& hash) {
  // These are views into `hash`; StatusFromTexts copies the strings before they can dangle. Fields
  // absent from the map stay empty, so an empty map gives a status of zeros and empty strings.
  std::vector<std::string_view> texts(MetricFields().size() + 1);
  for (const auto& [key, value] : hash) {
    if (const auto at = TextIndex(key)) texts[*at] = value;
  }
  return StatusFromTexts(texts);
}

std::optional<SystemStatus> ParseSystemStatusReply(const cache::Reply& reply) {
  const std::vector<cache::Reply>& items = reply.AsArray();
  // A reply without one whole pair gives no status, unlike an empty map in ParseSystemStatus.
  // Pairs that are all unknown still give a status, of zeros.
  if (items.size() < 2) return std::nullopt;
  std::vector<std::string_view> texts(MetricFields().size() + 1);
  std::vector<bool> seen(texts.size());
  std::size_t next = 0;  // the store writes the fields in order: the next one is the likely one
  for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
    const std::string& key = items[i].AsString();
    const std::string& value = items[i + 1].AsString();
    std::optional<std::size_t> at;
    // A reply in field order needs one comparison per metric; any other order falls back to the
    // map. The bound matters because `next` passes the last metric once that or updated_at has
    // been read.
    if (next < MetricFields().size() && MetricFields()[next].key == key) {
      at = next;
    } else {
      at = TextIndex(key);
    }
    // An unknown field leaves `next` alone, so the metric after it can still match directly.
    if (!at) continue;
    next = *at + 1;
    // A field given twice keeps its first value, as a hash of the reply would.
    if (seen[*at]) continue;
    seen[*at] = true;
    texts[*at] = value;
  }
  return StatusFromTexts(texts);
}

}  // namespace tavok::infrastructure::adapters::systemstatus
