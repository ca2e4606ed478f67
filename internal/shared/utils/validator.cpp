/*
 * Compiles comma-separated rule lists into Rule objects, checks values against them, and decodes
 * JSON bodies into typed fields. Decoding comes first and runs through a shared DecodeState, which
 * holds the path to the current value and the first error met; a non-empty error makes
 * DecodeJSONWith return it as the result. A value to be checked is described by a View, and
 * RunRules walks the rules over it in written order until one fails or stops the run. Failures are
 * gathered as FieldFailure records, worded by ValidationMessage and joined into a single AppError.
 * The phrases that say what a field wants are derived from the same rules, so a decoding error and
 * a rule failure agree on the limits.
 */
#include "internal/shared/utils/validator.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "internal/shared/utils/json_text.hpp"
#include "internal/shared/utils/strings.hpp"
#include "internal/shared/utils/unicode_text.hpp"

namespace tavok::shared::utils {

namespace {

// Family 0 accepts either address form. inet_pton needs a terminated string, which a string_view
// does not promise, so the text is copied into a buffer; the limit of 63 leaves room for the NUL
// byte.
bool IsIP(std::string_view s, int family) {
  if (s.empty() || s.size() > 63) return false;
  char buf[64];
  s.copy(buf, s.size());
  buf[s.size()] = '\0';
  // inet_pton writes 4 bytes for IPv4 and 16 for IPv6, so the buffer is sized for the larger; the
  // parsed address itself is not used.
  unsigned char out[16];
  if (family == AF_INET || family == 0) {
    if (inet_pton(AF_INET, buf, out) == 1) return true;
  }
  if (family == AF_INET6 || family == 0) {
    if (inet_pton(AF_INET6, buf, out) == 1) return true;
  }
  return false;
}

}  // namespace

namespace validation_detail {

namespace {

// The parameter a tag takes: none at all, a number checked when the rules are parsed, free text
// whose meaning depends on the value's kind, or a list of options.
enum class ParamKind { None, Number, Any, List };

struct KnownRule {
  std::string_view tag;
  ParamKind param;
};

// The declared size has to follow the entries: too small does not compile, too large leaves
// entries with an empty tag. A new tag also needs a branch in RulePasses, which otherwise fails
// each value it is given, and one in ValidationMessage if the generic wording will not do.
constexpr std::array<KnownRule, 25> kRules = {{
    {"required", ParamKind::None}, {"omitempty", ParamKind::None}, {"dive", ParamKind::None},
    {"min", ParamKind::Number},    {"max", ParamKind::Number},     {"len", ParamKind::Number},
    {"eq", ParamKind::Any},        {"ne", ParamKind::Any},         {"gt", ParamKind::Number},
    {"gte", ParamKind::Number},    {"lt", ParamKind::Number},      {"lte", ParamKind::Number},
    {"oneof", ParamKind::List},    {"email", ParamKind::None},     {"url", ParamKind::None},
    {"uri", ParamKind::None},      {"uuid", ParamKind::None},      {"alpha", ParamKind::None},
    {"alphanum", ParamKind::None}, {"numeric", ParamKind::None},   {"ip", ParamKind::None},
    {"ipv4", ParamKind::None},     {"ipv6", ParamKind::None},      {"nocontrol", ParamKind::None},
    {"freetext", ParamKind::None},
}};

// Matches the tag exactly, case included. The returned pointer refers to static storage, so it
// stays valid; nullptr means the tag is unknown and makes ParseRules throw.
const KnownRule* FindRule(std::string_view tag) {
  for (const KnownRule& r : kRules) {
    if (r.tag == tag) return &r;
  }
  static constexpr KnownRule kHostname{"hostname", ParamKind::None};
  if (tag == kHostname.tag) return &kHostname;
  static constexpr KnownRule kTrimmedName{"trimmednocontrol", ParamKind::None};
  if (tag == kTrimmedName.tag) return &kTrimmedName;
  return nullptr;
}

// Accepts what strtold accepts, provided it uses up the whole text: "2.5" gives 2.5, while "10px"
// stops at "p" and gives nothing. Values out of long double's range are refused through errno,
// which has to be cleared first because strtold does not reset it on success.
std::optional<long double> ParseNumber(std::string_view text) {
  // With an empty text strtold would leave end at the start, which equals the expected end here,
  // and the result would pass as 0.
  if (text.empty()) return std::nullopt;
  std::string buf(text);
  char* end = nullptr;
  errno = 0;
  long double v = std::strtold(buf.c_str(), &end);
  if (end != buf.c_str() + buf.size() || errno == ERANGE) return std::nullopt;
  return v;
}

// "a b 'c d'" → {"a", "b", "c d"}.
std::vector<std::string> SplitOptions(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    if (i >= text.size()) break;
    if (text[i] == '\'') {
      // The search starts after the opening quote. A quote that is not closed takes the rest of
      // the text as its option, and i then passes the end, which finishes the loop.
      std::size_t close = text.find('\'', i + 1);
      if (close == std::string_view::npos) close = text.size();
      out.emplace_back(text.substr(i + 1, close - i - 1));
      i = close + 1;
    } else {
      std::size_t space = text.find(' ', i);
      if (space == std::string_view::npos) space = text.size();
      out.emplace_back(text.substr(i, space - i));
      i = space;
    }
  }
  return out;
}

// Decides what "required" rejects and "omitempty" skips. For JSON of free shape only null is zero:
// an empty array, 0 or false inside an Any value counts as given. A Record is not zero whatever
// its fields hold.
bool IsZero(const View& v) {
  switch (v.kind) {
    case View::Kind::Text:
      return v.text.empty();
    case View::Kind::Int:
      return v.i == 0;
    case View::Kind::Uint:
      return v.u == 0;
    case View::Kind::Float:
      return v.f == 0;
    case View::Kind::Bool:
      return !v.b;
    case View::Kind::List:
      return v.size == 0;
    case View::Kind::Any:
      return !v.non_null;
    case View::Kind::Record:
      return false;
  }
  return false;
}

// The quantity that min/max/len/gt/... compare: characters of text, length of
// a list, the value of a number.
std::optional<long double> Measure(const View& v) {
  switch (v.kind) {
    case View::Kind::Text:
      // Counts characters, not bytes, so "é", two bytes in UTF-8, has length 1 and passes max=1.
      return static_cast<long double>(CharacterCount(v.text));
    case View::Kind::Int:
      return static_cast<long double>(v.i);
    case View::Kind::Uint:
      return static_cast<long double>(v.u);
    case View::Kind::Float:
      return static_cast<long double>(v.f);
    case View::Kind::List:
      return static_cast<long double>(v.size);
    case View::Kind::Any:
      return static_cast<long double>(v.size);
    case View::Kind::Bool:
    case View::Kind::Record:
      // No quantity exists for these kinds, and RulePasses turns that into a failure of the size
      // rule.
      return std::nullopt;
  }
  return std::nullopt;
}

// Compares the measured quantity, so eq=3 on a list means three elements. The parameter of eq and
// ne is not checked by ParseRules, since it may be text; one that is not a number equals nothing
// here.
bool NumericEquals(const View& v, std::string_view param) {
  auto p = ParseNumber(param);
  if (!p) return false;
  auto m = Measure(v);
  return m && *m == *p;
}

// For text this compares the content, unlike min, max and len, which count characters: eq=3
// matches the text "3", not a text of three characters.
bool Equals(const View& v, const Rule& rule) {
  switch (v.kind) {
    case View::Kind::Text:
      return v.text == rule.param;
    case View::Kind::Bool:
      // The second condition matters for a parameter that is neither word: with eq=yes and a false
      // value, the first comparison alone would be false == false and report a match.
      return (rule.param == "true") == v.b && (rule.param == "true" || rule.param == "false");
    case View::Kind::Record:
      return false;
    default:
      return NumericEquals(v, rule.param);
  }
}

// Text is compared exactly and integers by value, so the option "07" matches the number 7. Kinds
// other than text and integers match no option.
bool OneOf(const View& v, const Rule& rule) {
  for (const std::string& option : rule.options) {
    switch (v.kind) {
      case View::Kind::Text:
        if (v.text == option) return true;
        break;
      case View::Kind::Int: {
        std::int64_t x = 0;
        auto [p, ec] = std::from_chars(option.data(), option.data() + option.size(), x);
        // from_chars stops at the first character it cannot use, so the end is checked too: "5x"
        // would otherwise count as 5.
        if (ec == std::errc() && p == option.data() + option.size() && x == v.i) return true;
        break;
      }
      case View::Kind::Uint: {
        std::uint64_t x = 0;
        auto [p, ec] = std::from_chars(option.data(), option.data() + option.size(), x);
        if (ec == std::errc() && p == option.data() + option.size() && x == v.u) return true;
        break;
      }
      default:
        return false;
    }
  }
  return false;
}

bool IsAlpha(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

bool IsAlphanum(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

bool IsDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// [-+]?digits(.digits)?
bool IsNumeric(std::string_view s) {
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) s.remove_prefix(1);
  std::size_t dot = s.find('.');
  if (dot == std::string_view::npos) return IsDigits(s);
  return IsDigits(s.substr(0, dot)) && IsDigits(s.substr(dot + 1));
}

// ASCII host names only: up to 253 bytes, labels of 1 to 63 letters, digits and hyphens, with no
// hyphen at either end of a label.
bool IsHostname(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  std::size_t start = 0;
  // The condition is <= so that a trailing dot is seen: for "a." start becomes 2, equal to the
  // size, the label is empty and the name is refused. After a proper last label start is size + 1
  // and the loop ends.
  while (start <= s.size()) {
    std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) dot = s.size();
    std::string_view label = s.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    start = dot + 1;
  }
  return true;
}

// Applies one rule to a present value. The tags "required" and "omitempty" are handled by RunRules
// and "dive" is not stored as a rule, so none of them arrives here. The size rules are tried first
// because they work on several kinds, the text formats last.
bool RulePasses(const View& v, const Rule& rule) {
  const std::string& tag = rule.tag;
  if (tag == "min" || tag == "max" || tag == "len" || tag == "gt" || tag == "gte" || tag == "lt" || tag == "lte") {
    auto m = Measure(v);
    if (!m) return false;
    const long double p = static_cast<long double>(rule.number);
    if (tag == "min" || tag == "gte") return *m >= p;
    if (tag == "max" || tag == "lte") return *m <= p;
    if (tag == "len") return *m == p;
    if (tag == "gt") return *m > p;
    return *m < p;
  }
  if (tag == "eq") return Equals(v, rule);
  // The plain negation of eq, so values that eq cannot match, a Record for example, pass ne.
  if (tag == "ne") return !Equals(v, rule);
  if (tag == "oneof") return OneOf(v, rule);
  if (v.kind != View::Kind::Text) return false;  // the remaining rules read text
  const std::string_view s = v.text;
  if (tag == "email") return IsEmailAddress(s);
  if (tag == "url") return IsURL(s);
  if (tag == "uri") return IsURI(s);
  if (tag == "uuid") return IsUUID(s);
  if (tag == "alpha") return IsAlpha(s);
  if (tag == "alphanum") return IsAlphanum(s);
  if (tag == "numeric") return IsNumeric(s);
  if (tag == "ip") return IsIP(s, 0);
  if (tag == "ipv4") return IsIP(s, AF_INET);
  if (tag == "ipv6") return IsIP(s, AF_INET6);
  if (tag == "hostname") return IsHostname(s);
  if (tag == "nocontrol") return unicode::IsNameText(s);
  // A name stored without the blanks at its ends (users') is judged as it
  // will be stored.
  if (tag == "trimmednocontrol") return unicode::IsNameText(unicode::TrimSpace(s));
  if (tag == "freetext") return unicode::IsFreeText(s);
  return false;
}

// What the body gave, for a value of the wrong kind.
std::string DescribeValue(const nlohmann::ordered_json& v) {
  switch (v.type()) {
    case nlohmann::ordered_json::value_t::string:
      return "a string";
    case nlohmann::ordered_json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case nlohmann::ordered_json::value_t::number_integer:
    case nlohmann::ordered_json::value_t::number_unsigned:
    case nlohmann::ordered_json::value_t::number_float:
      return "a number";
    case nlohmann::ordered_json::value_t::array:
      return "an array";
    case nlohmann::ordered_json::value_t::object:
      return "an object";
    default:
      return "null";
  }
}

// A number a field of its kind cannot hold, as the body gave it: integers
// exactly, fractions as the parser read them ("1.5", "1e+18"). A whole
// number beyond 64 bits reaches the parser as a double whose digits are
// not the ones sent, so it is only said to be too large or too small.
std::string DescribeNumber(const nlohmann::ordered_json& v) {
  if (v.is_number_float()) {
    const double d = v.get<double>();
    constexpr double kTwoTo64 = 18446744073709551616.0;
    constexpr double kMinusTwoTo63 = -9223372036854775808.0;
    // The comparisons include the limits because of rounding: 18446744073709551616 is exactly
    // 2^64, and -9223372036854775809 has no double of its own and arrives as -2^63. Neither fits a
    // 64-bit integer, which is why the parser made them doubles.
    if (d >= kTwoTo64) return "a number too large";
    if (d <= kMinusTwoTo63) return "a number too small";
  }
  return v.dump();
}

// Keeps the first error only; decoding may go on after it, and later calls return at once. The
// steps "items", "[2]", "name" become "items[2].name", as an index step takes no dot before it. An
// empty path means the document itself, shown as "body".
void Fail(DecodeState& st, std::string_view want, const std::string& got) {
  if (!st.error.empty()) return;
  std::string path;
  for (const std::string& step : st.path) {
    if (!path.empty() && step.front() != '[') path += '.';
    path += step;
  }
  if (path.empty()) path = "body";
  st.error = path + ": want " + std::string(want) + ", got " + got;
}

// The parser's "number overflow parsing '1e400'" as the binding tells it.
std::string NumberOutOfRangeText(std::string_view what) {
  const std::size_t open = what.find('\'');
  const std::size_t close = what.rfind('\'');
  // The second test covers a message with a single quote mark, where both searches find the same
  // position and there is no text between them.
  if (open == std::string_view::npos || close <= open) return "number out of range";
  return "number " + Echo(what.substr(open + 1, close - open - 1)) + " out of range";
}

}  // namespace

// Turns a text such as "omitempty,dive,min=2" into rules, keeping their order, which RunRules
// depends on. Rules before "dive" go to the value itself, those after it to its elements. Mistakes
// throw std::invalid_argument, and where serves only to name the place in the message. Commas
// separate rules even inside quotes, so a parameter cannot contain one.
RuleList ParseRules(std::string_view text, std::string_view where) {
  RuleList out;
  if (text.empty()) return out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view item = text.substr(start, comma - start);
    // Advanced before the checks so that the "dive" branch can continue the loop; when "dive" is
    // last, start becomes size + 1 and the loop ends.
    start = comma + 1;
    if (item.empty()) {
      throw std::invalid_argument("empty validation rule for " + std::string(where));
    }
    std::size_t eq = item.find('=');
    Rule rule;
    // The split is at the first "=", so a parameter may contain more of them. Without one, eq is
    // npos and substr takes the whole item as the tag.
    rule.tag = std::string(item.substr(0, eq));
    if (eq != std::string_view::npos) rule.param = std::string(item.substr(eq + 1));
    const KnownRule* known = FindRule(rule.tag);
    if (known == nullptr) {
      throw std::invalid_argument("unknown validation rule '" + rule.tag + "' for " + std::string(where));
    }
    const bool has_param = eq != std::string_view::npos;
    // One comparison catches both mistakes: "email=x" gives true == true, a parameter where none
    // belongs, and a bare "min" gives false == false, a parameter that is missing.
    if ((known->param == ParamKind::None) == has_param) {
      throw std::invalid_argument("validation rule '" + rule.tag + "' for " + std::string(where) +
                                  (has_param ? " takes no parameter" : " needs a parameter"));
    }
    if (known->param == ParamKind::Number) {
      auto n = ParseNumber(rule.param);
      if (!n) {
        throw std::invalid_argument("validation rule '" + rule.tag + "' for " + std::string(where) + " needs a number");
      }
      rule.number = static_cast<double>(*n);
    }
    if (known->param == ParamKind::List) {
      rule.options = SplitOptions(rule.param);
      if (rule.options.empty()) {
        throw std::invalid_argument("validation rule 'oneof' for " + std::string(where) + " lists no value");
      }
    }
    if (rule.tag == "dive") {
      if (out.dive) throw std::invalid_argument("nested dive is not supported for " + std::string(where));
      out.dive = true;
      continue;
    }
    (out.dive ? out.element_rules : out.rules).push_back(std::move(rule));
    if (comma == text.size()) break;
  }
  return out;
}

// Returns the first rule that fails, or stop when the value needs no further checks. The failed
// pointer refers into the rules vector, which therefore has to outlive the outcome and stay
// unchanged.
RuleOutcome RunRules(const View& view, const std::vector<Rule>& rules) {
  RuleOutcome outcome;
  if (!view.present) {
    // An absent optional field only answers to "required".
    for (const Rule& rule : rules) {
      if (rule.tag == "required") {
        outcome.failed = &rule;
        return outcome;
      }
    }
    outcome.stop = true;
    return outcome;
  }
  for (const Rule& rule : rules) {
    if (rule.tag == "omitempty") {
      // A pointer field that is present was given on purpose, so its zero value is still checked:
      // a pointer to 0 with "omitempty,min=1" fails min, while a plain 0 is skipped. Rules written
      // before "omitempty" have already run by now.
      if (!view.pointer && IsZero(view)) {
        outcome.stop = true;
        return outcome;
      }
      continue;
    }
    if (rule.tag == "required") {
      // The same distinction as for "omitempty": a present pointer satisfies "required" even when
      // it points to 0 or an empty text.
      if (!view.pointer && IsZero(view)) {
        outcome.failed = &rule;
        return outcome;
      }
      continue;
    }
    if (!RulePasses(view, rule)) {
      outcome.failed = &rule;
      return outcome;
    }
  }
  return outcome;
}

// The last value records whether the field held text, which makes ValidationMessage speak of
// characters for min and max. An absent field has no text to measure, so it is recorded as false.
void Checker::Fail(const Path& path, const Rule& rule, const View& view) {
  failures.push_back(FieldFailure{path.ns, path.field, path.json_field, rule.tag, rule.param,
                                  view.present && view.kind == View::Kind::Text});
}

void DecodeState::TypeError(const nlohmann::ordered_json& value, std::string_view want) {
  validation_detail::Fail(*this, want, DescribeValue(value));
}

void DecodeState::RangeError(const nlohmann::ordered_json& value, std::string_view want) {
  validation_detail::Fail(*this, want, DescribeNumber(value));
}

std::string WholeNumberText(std::int64_t min, std::int64_t max) {
  return "a whole number from " + std::to_string(min) + " to " + std::to_string(max);
}

std::string WholeNumberText(std::uint64_t max) {
  // The full 64-bit maximum says nothing useful to a client, so that upper limit is left out.
  if (max == std::numeric_limits<std::uint64_t>::max()) return "a whole number of at least 0";
  return "a whole number from 0 to " + std::to_string(max);
}

namespace {

// The bounds a field's rules set on a number, as [low, high] on the long
// double line; an open end is infinite. gt and lt keep the open form for
// numbers with fractions, whole numbers step inside them.
struct Bounds {
  long double low = -std::numeric_limits<long double>::infinity();
  long double high = std::numeric_limits<long double>::infinity();
  std::string low_text, high_text;  // as the rules write them
  bool low_open = false, high_open = false;
};

Bounds BoundsOf(const std::vector<Rule>& rules) {
  Bounds b;
  const auto raise = [&b](long double v, const std::string& text, bool open) {
    // Takes the new bound only if it is tighter; at equal values the open one wins, so gte=1 with
    // gt=1 ends as "greater than 1". The initialisers are positional and must follow the order of
    // the members of Bounds.
    if (v > b.low || (v == b.low && open)) b = Bounds{v, b.high, text, b.high_text, open, b.high_open};
  };
  const auto lower = [&b](long double v, const std::string& text, bool open) {
    if (v < b.high || (v == b.high && open)) b = Bounds{b.low, v, b.low_text, text, b.low_open, open};
  };
  for (const Rule& r : rules) {
    const long double v = r.number;
    // strtold reads "nan" as a number, but it cannot be ordered against the other bounds.
    if (std::isnan(v)) continue;
    if (r.tag == "min" || r.tag == "gte") raise(v, r.param, false);
    if (r.tag == "gt") raise(v, r.param, true);
    if (r.tag == "max" || r.tag == "lte") lower(v, r.param, false);
    if (r.tag == "lt") lower(v, r.param, true);
    // An exact value is both a lower and an upper bound.
    if (r.tag == "len") {
      raise(v, r.param, false);
      lower(v, r.param, false);
    }
  }
  return b;
}

const Rule* OneOfRule(const std::vector<Rule>& rules) {
  for (const Rule& r : rules) {
    if (r.tag == "oneof") return &r;
  }
  return nullptr;
}

// A whole-number field whose storage holds [min, max]: what its rules let
// through, as a whole number range inside the storage's.
template <typename I>
std::pair<I, I> WholeBounds(const std::vector<Rule>& rules, I min, I max) {
  const Bounds b = BoundsOf(rules);
  long double low = b.low_open ? std::floor(b.low) + 1 : std::ceil(b.low);
  long double high = b.high_open ? std::ceil(b.high) - 1 : std::floor(b.high);
  // Clamped before the cast, because converting a floating value outside the range of the integer
  // type is undefined. This also turns an infinite, unset bound into the limit of the storage.
  const I lo = low <= static_cast<long double>(min)   ? min
               : low >= static_cast<long double>(max) ? max
                                                      : static_cast<I>(low);
  const I hi = high >= static_cast<long double>(max)   ? max
               : high <= static_cast<long double>(min) ? min
                                                       : static_cast<I>(high);
  return {lo, hi};
}

}  // namespace

// A "oneof" list is more precise than bounds, so it takes precedence. Otherwise the limits of a
// 64-bit field that no rule narrowed are left out: min=1 reads "at least 1" for 64 bits, but "from
// 1 to 2147483647" when the storage holds 32 bits.
std::string SignedWantText(const std::vector<Rule>& rules, std::int64_t min, std::int64_t max) {
  if (const Rule* set = OneOfRule(rules)) return "a whole number, one of [" + set->param + "]";
  const auto [lo, hi] = WholeBounds(rules, min, max);
  if (lo == min && hi == max) return WholeNumberText(min, max);
  if (hi == std::numeric_limits<std::int64_t>::max()) return "a whole number of at least " + std::to_string(lo);
  if (lo == std::numeric_limits<std::int64_t>::min()) return "a whole number of at most " + std::to_string(hi);
  return WholeNumberText(lo, hi);
}

std::string UnsignedWantText(const std::vector<Rule>& rules, std::uint64_t max) {
  if (const Rule* set = OneOfRule(rules)) return "a whole number, one of [" + set->param + "]";
  const auto [lo, hi] = WholeBounds<std::uint64_t>(rules, 0, max);
  if (lo == 0 && hi == max) return WholeNumberText(max);
  if (hi == std::numeric_limits<std::uint64_t>::max()) return "a whole number of at least " + std::to_string(lo);
  return "a whole number from " + std::to_string(lo) + " to " + std::to_string(hi);
}

// Uses the bounds as the rules spell them, so no rounding shows, and an empty text means that side
// is not bounded. With gt=0 and lte=1 the result is "a number greater than 0 and at most 1"; lte=1
// alone gives "a number of at most 1".
std::string NumberWantText(const std::vector<Rule>& rules) {
  const Bounds b = BoundsOf(rules);
  const bool low = !b.low_text.empty();
  const bool high = !b.high_text.empty();
  if (low && high && !b.low_open && !b.high_open) return "a number from " + b.low_text + " to " + b.high_text;
  std::string text = "a number";
  if (low) text += (b.low_open ? " greater than " : " of at least ") + b.low_text;
  if (low && high) text += " and";
  if (high) text += (b.high_open ? " less than " : (low ? " at most " : " of at most ")) + b.high_text;
  return text;
}

std::string TextWantText(const std::vector<Rule>& rules) {
  if (const Rule* set = OneOfRule(rules)) return "a string, one of [" + set->param + "]";
  return WantText<std::string>();
}

// Null leaves the target as it was and is no error, as in the decoders for booleans and numbers
// below. A value of another type is reported and also leaves the target unchanged.
void Decode(const nlohmann::ordered_json& v, std::string& out, std::string_view want, DecodeState& st) {
  if (v.is_null()) return;
  if (!v.is_string()) {
    st.TypeError(v, want);
    return;
  }
  out = v.get_ref<const std::string&>();
}

void Decode(const nlohmann::ordered_json& v, bool& out, DecodeState& st) {
  if (v.is_null()) return;
  if (!v.is_boolean()) {
    st.TypeError(v, WantText<bool>());
    return;
  }
  out = v.get<bool>();
}

void Decode(const nlohmann::ordered_json& v, double& out, std::string_view want, DecodeState& st) {
  if (v.is_null()) return;
  if (!v.is_number()) {
    st.TypeError(v, want);
    return;
  }
  out = v.get<double>();
}

void Decode(const nlohmann::ordered_json& v, float& out, std::string_view want, DecodeState& st) {
  if (v.is_null()) return;
  if (!v.is_number()) {
    st.TypeError(v, want);
    return;
  }
  out = v.get<float>();
}

// Free-form targets take the value whole, null included, so unlike the typed decoders this one
// overwrites the target with null.
void Decode(const nlohmann::ordered_json& v, nlohmann::json& out, DecodeState&) { out = nlohmann::json(v); }

void Decode(const nlohmann::ordered_json& v, nlohmann::ordered_json& out, DecodeState&) { out = v; }

// Range limits come from the caller, so one function serves the signed types of different widths.
// Unsigned numbers are tested first because the parser stores non-negative integers that way and
// is_number_integer is true for them as well.
void DecodeSigned(const nlohmann::ordered_json& v, std::int64_t& out, std::int64_t min, std::int64_t max,
                  std::string_view want, DecodeState& st) {
  if (v.is_null()) return;
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    // The value is compared as unsigned before the cast, since one above the signed maximum would
    // turn negative. This relies on max not being negative.
    if (u > static_cast<std::uint64_t>(max)) {
      st.RangeError(v, want);
      return;
    }
    out = static_cast<std::int64_t>(u);
    return;
  }
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i < min || i > max) {
      st.RangeError(v, want);
      return;
    }
    out = i;
    return;
  }
  // A number written with a fraction or exponent is refused even when its value is whole, such as
  // 1.0 or 1e3; so is an integer too long for 64 bits, which the parser hands over as a double.
  if (v.is_number_float()) {
    st.RangeError(v, want);
    return;
  }
  st.TypeError(v, want);
}

void DecodeUnsigned(const nlohmann::ordered_json& v, std::uint64_t& out, std::uint64_t max, std::string_view want,
                    DecodeState& st) {
  if (v.is_null()) return;
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > max) {
      st.RangeError(v, want);
      return;
    }
    out = u;
    return;
  }
  // What remains are negative integers and doubles: numbers, but none that this field takes, so
  // they are reported with their value rather than their type.
  if (v.is_number()) {
    st.RangeError(v, want);
    return;
  }
  st.TypeError(v, want);
}

bool IsNull(const nlohmann::ordered_json& v) { return v.is_null(); }
bool IsObject(const nlohmann::ordered_json& v) { return v.is_object(); }

// Returns the number of elements, so an empty array gives 0 while null and a wrong type give
// nothing. The index step is on the path while each runs, so an error inside the third element
// carries "[2]".
std::optional<std::size_t> ForEachElement(const nlohmann::ordered_json& v, std::string_view want, DecodeState& st,
                                          const std::function<void(const nlohmann::ordered_json&, std::size_t)>& each) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_array()) {
    st.TypeError(v, want);
    return std::nullopt;
  }
  std::size_t i = 0;
  for (const auto& element : v) {
    st.path.push_back("[" + std::to_string(i) + "]");
    each(element, i++);
    st.path.pop_back();
  }
  return i;
}

// Visits members in the order of the document. Unlike ForEachElement it adds no step to the path,
// so naming the member in errors is left to the callback.
void ForEachMember(const nlohmann::ordered_json& v, std::string_view want, DecodeState& st,
                   const std::function<void(const std::string&, const nlohmann::ordered_json&)>& each) {
  if (v.is_null()) return;
  if (!v.is_object()) {
    st.TypeError(v, want);
    return;
  }
  for (const auto& [key, value] : v.items()) each(key, value);
}

// Only arrays and objects have a size; for a string or a number inside free-form JSON it is 0, and
// the size rules compare that 0. "required" looks at non_null alone.
View ViewOfJSON(const nlohmann::json& v) {
  View view;
  view.kind = View::Kind::Any;
  view.non_null = !v.is_null();
  view.size = v.is_array() || v.is_object() ? v.size() : 0;
  return view;
}

View ViewOfJSON(const nlohmann::ordered_json& v) {
  View view;
  view.kind = View::Kind::Any;
  view.non_null = !v.is_null();
  view.size = v.is_array() || v.is_object() ? v.size() : 0;
  return view;
}

}  // namespace validation_detail

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
std::size_t SequenceLength(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  std::size_t n = 0;
  std::uint32_t cp = 0;
  // C0 and C1 are left out because they could only start an overlong form of an ASCII character.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past U+10FFFF, which the byte patterns alone let
  // through: E0 80 80 decodes to 0, and ED A0 80 to the surrogate 0xD800.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

bool IsValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = SequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool HasSpaceOrControl(std::string_view s) {
  for (char ch : s) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and count as
    // controls.
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7F) return true;
  }
  return false;
}

// Bytes of multi-byte characters pass one by one, so this depends on IsEmailAddress having checked
// the text as valid UTF-8 beforehand. The dot is not included; the caller treats it as a
// separator.
bool IsAtext(unsigned char c) {
  if (c >= 0x80) return true;  // letters of any script
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  constexpr std::string_view kSpecials = "!#$%&'*+/=?^_`{|}~-";
  return kSpecials.find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsDomainLabel(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  for (char ch : label) {
    const auto c = static_cast<unsigned char>(ch);
    const bool ok = c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool IsSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// A scheme starts with a letter, then takes letters, digits, "+", "-" and ".". colon is set even
// when the answer is false, and may then be npos, so it is to be used only after true.
bool HasScheme(std::string_view s, std::size_t& colon) {
  colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    if (!IsSchemeChar(s[i], i == 0)) return false;
  }
  return true;
}

}  // namespace

// Agrees with SequenceLength on what a character is. An invalid byte counts as one, so the loop
// advances on broken text too.
std::size_t CharacterCount(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) {
    std::size_t n = SequenceLength(text, i);
    i += n == 0 ? 1 : n;
  }
  return count;
}

bool IsEmailAddress(std::string_view text) {
  // 320 is the sum of the parts checked below: 64 for the local part, 1 for "@" and 255 for the
  // domain.
  if (text.empty() || text.size() > 320 || HasSpaceOrControl(text) || !IsValidUTF8(text)) return false;
  // The last "@" is the separator; an earlier one stays in the local part, where IsAtext refuses
  // it.
  const std::size_t at = text.rfind('@');
  if (at == std::string_view::npos) return false;
  const std::string_view local = text.substr(0, at);
  const std::string_view domain = text.substr(at + 1);
  if (local.empty() || local.size() > 64 || domain.empty() || domain.size() > 255) return false;

  // Local part: dot-separated atoms.
  if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos) return false;
  for (char ch : local) {
    if (ch != '.' && !IsAtext(static_cast<unsigned char>(ch))) return false;
  }

  // Domain: an address literal, or one or more labels.
  if (domain.front() == '[') {
    // The minimum of three bytes means there is something between the brackets. A literal is IPv4
    // unless it carries the "IPv6:" prefix, which is matched with this exact case.
    if (domain.back() != ']' || domain.size() < 3) return false;
    std::string_view inner = domain.substr(1, domain.size() - 2);
    if (inner.substr(0, 5) == "IPv6:") return IsIP(inner.substr(5), AF_INET6);
    return IsIP(inner, AF_INET);
  }
  // Labels are checked up to the end, so "a..b" and a trailing dot fail on an empty label. One
  // label is enough: "user@localhost" passes.
  std::size_t start = 0;
  while (true) {
    std::size_t dot = domain.find('.', start);
    std::string_view label = domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!IsDomainLabel(label)) return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

bool IsURL(std::string_view text) {
  if (text.empty() || HasSpaceOrControl(text)) return false;
  std::size_t colon = 0;
  if (!HasScheme(text, colon)) return false;
  std::string_view rest = text.substr(colon + 1);
  if (rest.empty()) return false;
  if (rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    // userinfo@host:port; the host must be there.
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    if (authority.empty() || authority.front() == ':') return false;
  }
  return true;
}

// Wider than IsURL: a path starting with "/" is enough, and after a scheme no host is checked.
bool IsURI(std::string_view text) {
  if (text.empty() || HasSpaceOrControl(text)) return false;
  if (text.front() == '/') return true;
  std::size_t colon = 0;
  return HasScheme(text, colon) && colon + 1 < text.size();
}

// Checks the shape only, 8-4-4-4-12 hexadecimal digits in either case; the version and variant
// digits may have any value.
bool IsUUID(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
      continue;
    }
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// Words a failure with the field's JSON name, which is the one the client sent. For min and max
// the text flag chooses between a length in characters and a plain value. A tag without its own
// sentence, such as "ip" or "hostname", gets the last one.
std::string ValidationMessage(const FieldFailure& f) {
  const std::string& n = f.json_field;
  const std::string& p = f.param;
  const std::string& t = f.tag;
  if (t == "required") return n + " is required";
  if (t == "email") return n + " must be a valid email address";
  if (t == "min") return f.text ? n + " must be at least " + p + " characters long" : n + " must be at least " + p;
  if (t == "max") return f.text ? n + " must be at most " + p + " characters long" : n + " must be at most " + p;
  if (t == "len") return n + " must be exactly " + p + " characters long";
  if (t == "gt") return n + " must be greater than " + p;
  if (t == "gte") return n + " must be greater than or equal to " + p;
  if (t == "lt") return n + " must be less than " + p;
  if (t == "lte") return n + " must be less than or equal to " + p;
  if (t == "oneof") return n + " must be one of [" + p + "]";
  if (t == "url") return n + " must be a valid URL";
  if (t == "uri") return n + " must be a valid URI";
  if (t == "uuid") return n + " must be a valid UUID";
  if (t == "alpha") return n + " must contain only alphabetic characters";
  if (t == "alphanum") return n + " must contain only alphanumeric characters";
  if (t == "numeric") return n + " must be a valid number";
  if (t == "nocontrol" || t == "trimmednocontrol") return n + " must not contain control or invisible characters";
  if (t == "freetext") return n + " must not contain control characters";
  return n + " failed validation for '" + t + "'";
}

namespace {

// Maps the rule to the tag that binding uses, so that both ways of checking a text give the client
// the same sentence.
const char* TagOf(TextRule rule) { return rule == TextRule::Name ? "nocontrol" : "freetext"; }

bool Keeps(TextRule rule, std::string_view text) {
  return rule == TextRule::Name ? unicode::IsNameText(text) : unicode::IsFreeText(text);
}

std::string TextRuleMessage(TextRule rule, std::string_view json_field) {
  FieldFailure failure;
  failure.json_field = std::string(json_field);
  failure.tag = TagOf(rule);
  failure.text = true;
  return ValidationMessage(failure);
}

}  // namespace

TextRuleError::TextRuleError(TextRule rule, std::string_view json_field)
    : errors::AppError(errors::NewValidationError(TextRuleMessage(rule, json_field))) {}

// Throws only for a text that was sent, differs from the stored one and breaks the rule. A stored
// text that does not meet the rule can therefore be sent back unchanged along with other edits.
void CheckChangedText(TextRule rule, std::string_view json_field, const std::optional<std::string>& sent,
                      std::string_view stored) {
  if (!sent || *sent == stored || Keeps(rule, *sent)) return;
  throw TextRuleError(rule, json_field);
}

void CheckChangedTexts(TextRule rule, std::string_view json_field, const std::optional<std::vector<std::string>>& sent,
                       const std::vector<std::string>& stored) {
  if (!sent) return;
  for (std::size_t i = 0; i < sent->size(); ++i) {
    const std::string& text = (*sent)[i];
    // A text that breaks the rule still passes if it equals a stored one at whatever position, so
    // reordering or removing entries does not fail. The stored list is searched only for such
    // texts.
    if (Keeps(rule, text) || std::find(stored.begin(), stored.end(), text) != stored.end()) continue;
    // Names the entry by its index in the list that was sent, such as "tags[2]" for the third one.
    throw TextRuleError(rule, std::string(json_field) + "[" + std::to_string(i) + "]");
  }
}

// An empty list means success and gives no error. Otherwise the sentences are joined with "; " in
// the order of the failures.
std::optional<errors::AppError> ValidationErrorFrom(const std::vector<FieldFailure>& failures) {
  if (failures.empty()) return std::nullopt;
  std::string details;
  for (const FieldFailure& f : failures) {
    if (!details.empty()) details += "; ";
    details += ValidationMessage(f);
  }
  return errors::NewValidationError("Validation failed", details);
}

// Returns the error text, or nothing on success. decode runs only once the whole text has proved
// to be JSON, but it may have filled some fields before an error was recorded, so the targets are
// not to be used when a text is returned.
std::optional<std::string> DecodeJSONWith(
    std::string_view text,
    const std::function<void(const nlohmann::ordered_json&, validation_detail::DecodeState&)>& decode) {
  std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return std::string("EOF");
  // Checked on the raw text, before the parser builds a value nested that deep.
  if (NestsDeeperThan(text)) return "JSON nests deeper than " + std::to_string(kMaxJSONDepth) + " levels";
  // The parser takes a NUL byte for the end of its input: one where it
  // stopped, or anywhere in a text it took whole, is a character no JSON
  // text holds there.
  const auto invalid_character = [&text](std::size_t pos) {
    const auto c = static_cast<unsigned char>(text[pos]);
    std::string shown;
    if (c >= 0x20 && c < 0x7F && c != '\'') {
      shown = std::string(1, static_cast<char>(c));
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      // Quotes, controls and bytes outside ASCII are shown as two hex digits, so the message stays
      // readable: byte 0x0A becomes \x0a.
      shown = std::string("\\x") + kHex[c >> 4] + kHex[c & 0xF];
    }
    return "invalid character '" + shown + "' at offset " + std::to_string(pos);
  };
  nlohmann::ordered_json value;
  try {
    value = nlohmann::ordered_json::parse(text);
  } catch (const nlohmann::ordered_json::parse_error& e) {
    // The parser counts bytes from 1, while the offset reported here counts from 0.
    const std::size_t pos = e.byte == 0 ? 0 : e.byte - 1;
    // Input that ends too early is told apart from a wrong character by position or, where the
    // position still lies inside the text, by the parser's message. A NUL byte gives that same
    // message, so it is excluded and reported as an invalid character.
    if (pos >= text.size() ||
        (text[pos] != '\0' && std::string_view(e.what()).find("unexpected end of input") != std::string_view::npos)) {
      return std::string("unexpected EOF");
    }
    return invalid_character(pos);
  } catch (const nlohmann::ordered_json::out_of_range& e) {
    // A number no double holds (1e400): the text is well-formed JSON, but
    // the value cannot be read, which is the client's fault like any other.
    return validation_detail::NumberOutOfRangeText(e.what());
  }
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) return invalid_character(nul);
  validation_detail::DecodeState st;
  decode(value, st);
  if (!st.error.empty()) return st.error;
  return std::nullopt;
}

}  // namespace tavok::shared::utils
