/*
 * Turns the raw page and sort fields into numbers and text for a query, with Offset building on
 * Limit and OrderClause on IsDescending.
 */
#include "internal/shared/query/filter.hpp"

#include <limits>

namespace tavok::shared::query {

std::int64_t PageFilter::Limit() const {
  if (PageSize <= 0) return kDefaultPageSize;
  if (PageSize > kMaxPageSize) return kMaxPageSize;
  return PageSize;
}

std::int64_t PageFilter::Offset() const {
  if (Page <= 0) return 0;
  const std::int64_t limit = Limit();
  const std::int64_t max_pages_before = std::numeric_limits<std::int64_t>::max() / limit;
  const std::int64_t pages_before = Page - 1;
  // The page count is clamped before the multiplication, so the product cannot overflow. With Page
  // 3 and PageSize 500, Limit gives 100, two pages lie before, and the offset is 200.
  return (pages_before > max_pages_before ? max_pages_before : pages_before) * limit;
}

bool SortFilter::IsDescending() const { return SortOrder == "desc" || SortOrder == "DESC"; }

bool SortFilter::IsAscending() const { return SortOrder.empty() || SortOrder == "asc" || SortOrder == "ASC"; }

std::string SortFilter::OrderClause() const {
  if (SortBy.empty()) return {};
  // Any order that IsDescending refuses, "Desc" included, sorts ascending.
  return SortBy + (IsDescending() ? " DESC" : " ASC");
}

BaseFilterOption WithPage(std::int64_t page, std::int64_t page_size) {
  return [page, page_size](BaseFilter& filter) {
    filter.Page = page;
    filter.PageSize = page_size;
  };
}

BaseFilterOption WithSort(std::string sort_by, std::string sort_order) {
  return [sort_by = std::move(sort_by), sort_order = std::move(sort_order)](BaseFilter& filter) {
    filter.SortBy = sort_by;
    filter.SortOrder = sort_order;
  };
}

}  // namespace tavok::shared::query
