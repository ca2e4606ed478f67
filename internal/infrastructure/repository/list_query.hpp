#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/shared/logger/logger.hpp"

// Pieces of the paged list statements the stores share. Outside input
// reaches SQL through them only as bound values or allow-listed names.
namespace tavok::infrastructure::repository {

// "ASC" or "DESC" (either case in), "DESC" for anything else.
std::string SortDirection(std::string_view order);

// The ORDER BY clause of a list: the field lower-cased, when it is on the
// allow-list, in SortDirection(order), with id in the same direction after
// it so that rows with equal values keep one order from page to page;
// `fallback` for an empty or unknown field.
std::string OrderClause(std::string_view order_by, std::string_view order, std::span<const std::string_view> allowed,
                        std::string_view fallback);

// A LIKE pattern that finds `text` anywhere, with "!", "%" and "_" in it
// escaped by "!" (the statement names "!" as the escape character, which
// reads the same whatever the server's backslash setting).
std::string ContainsPattern(std::string_view text);

// Rows before the page, never negative and never past the largest offset
// the server takes, whatever page and page size arrive.
unsigned long long PageOffset(long long page, long long page_size);

// Log attribute of a list of ids: a JSON array of numbers.
shared::logger::RawJSON IdsAttribute(const std::vector<unsigned long long>& ids);

}  // namespace tavok::infrastructure::repository
