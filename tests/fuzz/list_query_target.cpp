// List requests: the query string as the HTTP context splits and decodes
// it, the number readers every list handler uses for page and page size,
// and the pieces that take list options into SQL (the ordering by an
// allow-listed field, the LIKE pattern of a search, the page's offset).
// The input is the raw query.

#include <array>
#include <charconv>
#include <limits>
#include <optional>
#include <string>

#include "internal/infrastructure/repository/list_query.hpp"
#include "internal/interfaces/http/context.hpp"
#include "internal/interfaces/http/query_params.hpp"
#include "internal/shared/query/filter.hpp"
#include "tests/fuzz/fuzz_target.hpp"

namespace tavok::fuzz {

namespace {

namespace http = ::tavok::interfaces::http;
namespace repository = ::tavok::infrastructure::repository;

constexpr std::string_view kListTarget = "list_query";
// OrderClause receives this list and CheckOrdering builds its accepted clauses from it, so a name
// added here widens both sides at once.
constexpr std::array<std::string_view, 4> kSortable = {"id", "name", "created_at", "status"};

// A reference reading, digit by digit: an optional "+" (or "-" when
// allowed), then decimal digits only, within signed 64 bits.
std::optional<std::int64_t> DecimalOf(std::string_view text, bool allow_minus) {
  std::size_t i = 0;
  bool negative = false;
  // At most one sign is taken: in "+-5" the "-" is left for the digit loop, which refuses it. The
  // same happens to "-5" when minus is not allowed.
  if (i < text.size() && text[i] == '+') {
    ++i;
  } else if (allow_minus && i < text.size() && text[i] == '-') {
    negative = true;
    ++i;
  }
  // Catches the empty text and a lone sign, which would otherwise read as 0.
  if (i == text.size()) return std::nullopt;
  unsigned long long value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    // Without these overflow checks a long run of digits could wrap round to a small value and
    // pass the range test below.
    if (__builtin_mul_overflow(value, 10ULL, &value) ||
        __builtin_add_overflow(value, static_cast<unsigned long long>(text[i] - '0'), &value)) {
      return std::nullopt;
    }
  }
  constexpr unsigned long long kLargest = std::numeric_limits<std::int64_t>::max();
  // The negative side reaches one further: 9223372036854775808 is refused as it stands but
  // accepted after a "-".
  if (value > kLargest + (negative ? 1 : 0)) return std::nullopt;
  if (!negative) return static_cast<std::int64_t>(value);
  // The smallest value is returned directly because its magnitude does not fit the signed type, so
  // it cannot be cast first and negated afterwards.
  return value == kLargest + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(value);
}

// The signed and positive readers must match the reference both when they accept and when they
// refuse. The unsigned and boolean readers are held to account only for what they accept; a
// refusal by either passes unexamined.
void CheckNumbers(std::string_view value) {
  const auto parsed = http::ParseQueryInt(value);
  Expect(parsed == DecimalOf(value, true), kListTarget, "ParseQueryInt disagrees with a decimal reading");
  const auto positive = http::PositiveNumber(value);
  const auto expected_positive = DecimalOf(value, false);
  // "+5" must give 5, while "0", "-5" and "5x" must all give nothing.
  Expect(positive == (expected_positive && *expected_positive > 0 ? expected_positive : std::nullopt), kListTarget,
         "PositiveNumber disagrees with a decimal reading");
  if (const auto u = http::UnsignedNumber(value)) {
    // The number is printed again and compared with the text less its leading zeros: "007" against
    // "7". Text made of zeros alone keeps its last character, so "000" is compared with "0". The
    // emptiness test has to come first, since size() - 1 would wrap on empty text.
    Expect(!value.empty() && value.find_first_not_of("0123456789") == std::string_view::npos &&
               std::to_string(*u) == value.substr(value.find_first_not_of('0') == std::string_view::npos
                                                      ? value.size() - 1
                                                      : value.find_first_not_of('0')),
           kListTarget, "UnsignedNumber read something other than digits");
  }
  if (const auto b = http::ParseBoolWord(value)) {
    Expect(
        *b ? (value == "1" || value == "t" || value == "T" || value == "TRUE" || value == "true" || value == "True")
           : (value == "0" || value == "f" || value == "F" || value == "FALSE" || value == "false" || value == "False"),
        kListTarget, "ParseBoolWord read another word");
  }
}

void CheckOrdering(std::string_view order_by, std::string_view order) {
  const std::string clause = repository::OrderClause(order_by, order, kSortable, "created_at DESC");
  // The fallback is accepted for any input. It cannot be mistaken for a requested sort by
  // created_at, which carries an id term as well.
  if (clause == "created_at DESC") return;
  // Nothing but allow-listed names and a direction reach the statement.
  bool known = false;
  for (std::string_view field : kSortable) {
    for (std::string_view direction : {"ASC", "DESC"}) {
      // Sorting by name ascending must give "name ASC, id ASC": id settles ties in the same
      // direction. Sorting by id itself has no second term.
      const std::string expected =
          field == "id" ? "id " + std::string(direction)
                        : std::string(field) + " " + std::string(direction) + ", id " + std::string(direction);
      known = known || clause == expected;
    }
  }
  Expect(known, kListTarget, "an ORDER BY clause outside the allow-list: " + clause);
}

void CheckSearch(std::string_view text) {
  const std::string pattern = repository::ContainsPattern(text);
  // Unescaped, the pattern is the text between two wildcards, and no
  // wildcard of the text is left bare.
  Expect(pattern.size() >= 2 && pattern.front() == '%' && pattern.back() == '%', kListTarget, "pattern not enclosed");
  std::string unescaped;
  // The bounds leave out the enclosing wildcards. For the text "5%" the pattern "%5!%%" is read
  // from "5" to the escaped "%", giving "5%" back.
  for (std::size_t i = 1; i + 1 < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '!') {
      // The escaped character must lie before the closing wildcard, or the escape would swallow
      // that wildcard.
      Expect(i + 2 < pattern.size(), kListTarget, "a dangling escape");
      c = pattern[++i];
    } else {
      Expect(c != '%' && c != '_', kListTarget, "a bare wildcard from the search text");
    }
    unescaped.push_back(c);
  }
  // This also catches a "!" of the text left unescaped: "a!b" passed through as it is would read
  // back as "ab".
  Expect(unescaped == text, kListTarget, "the search text was changed");
}

void CheckPage(std::optional<std::int64_t> page, std::optional<std::int64_t> page_size) {
  // A page or size that could not be read counts as 1 or 10; zero, negative and huge numbers go on
  // unchanged.
  const long long p = page.value_or(1);
  const long long s = page_size.value_or(10);
  const unsigned long long offset = repository::PageOffset(p, s);
  if (p <= 1 || s <= 0) {
    Expect(offset == 0, kListTarget, "an offset before the first page");
  } else {
    unsigned long long product = 0;
    // Page 3 of size 20 must give 40. When the product exceeds 64 bits, no particular offset is
    // demanded.
    if (!__builtin_mul_overflow(static_cast<unsigned long long>(p - 1), static_cast<unsigned long long>(s), &product)) {
      Expect(offset == product, kListTarget, "PageOffset is not (page - 1) x size");
    }
  }
  ::tavok::shared::query::PageFilter filter{p, s};
  const std::int64_t limit = filter.Limit();
  // Checked before the next line, which divides by the limit.
  Expect(limit >= 1 && limit <= ::tavok::shared::query::kMaxPageSize, kListTarget, "a limit outside 1..100");
  // The grid is measured in the filter's own limit, not in s, which may be zero, negative or above
  // the maximum.
  Expect(filter.Offset() >= 0 && filter.Offset() % limit == 0, kListTarget, "an offset off the page grid");
}

}  // namespace

int FuzzListQuery(const std::uint8_t* data, std::size_t size) {
  http::Request request;
  request.method = "GET";
  request.path = "/list";
  request.raw_query = std::string(InputText(data, size));
  // Built before the request is moved into the context below; it must not be read after that.
  request.target = request.path + "?" + request.raw_query;
  const http::Context c(std::move(request), ::tavok::shared::Context::Background());

  // Keys that normally hold words are included too, because the number readers must agree with the
  // reference on any text.
  for (std::string_view key : {"page", "page_size", "limit", "offset", "status", "search", "user_id"}) {
    if (const auto value = c.Query(key)) CheckNumbers(*value);
    for (const std::string& value : c.QueryArray(key)) CheckNumbers(value);
  }
  CheckOrdering(c.DefaultQuery("order_by", ""), c.DefaultQuery("order", ""));
  CheckOrdering(c.DefaultQuery("sort_by", ""), c.DefaultQuery("sort_order", ""));
  CheckSearch(c.DefaultQuery("search", ""));
  // Text such as "page=abc" arrives as no value, which CheckPage replaces with its own default.
  CheckPage(http::ParseQueryInt(c.DefaultQuery("page", "1")), http::ParseQueryInt(c.DefaultQuery("page_size", "10")));
  return 0;
}

}  // namespace tavok::fuzz
