#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace tavok::shared::query {

inline constexpr std::int64_t kDefaultPageSize = 10;
inline constexpr std::int64_t kMaxPageSize = 100;

struct PageFilter {
  std::int64_t Page = 0;
  std::int64_t PageSize = 0;

  // PageSize within 1..100; 10 for 0 or less, 100 above 100.
  std::int64_t Limit() const;

  // Rows before the page: (Page − 1) × Limit(), 0 for Page < 1. It is
  // computed with the limit actually applied, so consecutive pages never
  // skip or repeat rows. A page far enough out to overflow int64 is clamped
  // to the largest multiple of Limit() that fits (the query then simply
  // finds no rows).
  std::int64_t Offset() const;

  // Always succeeds: Limit and Offset make every value usable.
  void Validate() const {}
};

struct SortFilter {
  std::string SortBy;
  std::string SortOrder;

  // Exactly "desc" or "DESC".
  bool IsDescending() const;
  // Exactly "asc" or "ASC", or empty.
  bool IsAscending() const;

  // "<SortBy> DESC" when descending, "<SortBy> ASC" otherwise, empty without
  // a sort field. SortBy goes into SQL unchanged: callers pass only a column
  // name taken from their own allow-list.
  std::string OrderClause() const;
};

struct BaseFilter : PageFilter, SortFilter {};

using BaseFilterOption = std::function<void(BaseFilter&)>;

// Both values as given, without checks.
BaseFilterOption WithPage(std::int64_t page, std::int64_t page_size);
BaseFilterOption WithSort(std::string sort_by, std::string sort_order);

// Page 1, page size 10, no sort field, order "DESC", then each option in
// turn.
template <typename... Options>
BaseFilter NewBaseFilter(Options&&... options) {
  BaseFilter filter;
  filter.Page = 1;
  filter.PageSize = kDefaultPageSize;
  filter.SortOrder = "DESC";
  (std::invoke(std::forward<Options>(options), filter), ...);
  return filter;
}

}  // namespace tavok::shared::query
