/*
 * Turns the sort, search and page inputs of a list request into pieces of its statement, and a
 * list of ids into a log value. The functions keep no state; OrderClause takes its direction from
 * SortDirection.
 */
#include "internal/infrastructure/repository/list_query.hpp"

#include <algorithm>
#include <limits>

#include "internal/shared/db/statement.hpp"
#include "internal/shared/utils/strings.hpp"

namespace tavok::infrastructure::repository {

std::string SortDirection(std::string_view order) {
  std::string direction = shared::utils::ToUpperASCII(order);
  return direction == "ASC" || direction == "DESC" ? direction : "DESC";
}

std::string OrderClause(std::string_view order_by, std::string_view order, std::span<const std::string_view> allowed,
                        std::string_view fallback) {
  const std::string field = shared::utils::ToLowerASCII(order_by);
  // The names in `allowed` must be lower case to match. `fallback` is returned whole, so it has to
  // carry its own direction.
  if (field.empty() || std::find(allowed.begin(), allowed.end(), field) == allowed.end()) return std::string(fallback);
  const std::string direction = SortDirection(order);
  if (field == "id") return "id " + direction;
  // "Name" with "asc" gives "name ASC, id ASC", if "name" is allowed.
  return field + " " + direction + ", id " + direction;
}

std::string ContainsPattern(std::string_view text) {
  std::string out = "%";
  for (char c : text) {
    // "50%" becomes "%50!%%": only the outer signs act as wildcards.
    if (c == '!' || c == '%' || c == '_') out.push_back('!');
    out.push_back(c);
  }
  out.push_back('%');
  return out;
}

unsigned long long PageOffset(long long page, long long page_size) {
  if (page <= 1 || page_size <= 0) return 0;
  unsigned long long offset = 0;
  // Page 3 of 20 rows skips 40. A product too large for the type gives the maximum, since a
  // wrapped one could land on an early page.
  if (__builtin_mul_overflow(static_cast<unsigned long long>(page - 1), static_cast<unsigned long long>(page_size),
                             &offset)) {
    return std::numeric_limits<unsigned long long>::max();
  }
  return offset;
}

shared::logger::RawJSON IdsAttribute(const std::vector<unsigned long long>& ids) {
  return shared::logger::RawJSON{"[" + shared::db::IdList(ids) + "]"};
}

}  // namespace tavok::infrastructure::repository
