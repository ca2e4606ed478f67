/*
 * Pins the paging and sorting rules of the query filters: their defaults, their options and the
 * values a query reads from them. Options store what they are given, and the bounds are applied
 * when Limit, Offset or OrderClause is called. The paging table runs to both ends of int64, where
 * a plain multiplication would overflow.
 */
#include "internal/shared/query/filter.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace tavok::shared::query {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

TEST(Filter, Defaults) {
  const BaseFilter f = NewBaseFilter();
  EXPECT_EQ(f.Page, 1);
  EXPECT_EQ(f.PageSize, 10);
  EXPECT_EQ(f.SortBy, "");
  EXPECT_EQ(f.SortOrder, "DESC");
  EXPECT_EQ(f.Limit(), 10);
  EXPECT_EQ(f.Offset(), 0);
  EXPECT_EQ(f.OrderClause(), "");
}

TEST(Filter, OptionsApplyInOrderWithoutChecks) {
  // Options run left to right, so the second WithPage replaces page 2 and size 5, while the sort
  // set between them stays.
  const BaseFilter f = NewBaseFilter(WithPage(2, 5), WithSort("name", "asc"), WithPage(-3, 1000));
  EXPECT_EQ(f.Page, -3);
  EXPECT_EQ(f.PageSize, 1000);
  EXPECT_EQ(f.SortBy, "name");
  EXPECT_EQ(f.SortOrder, "asc");
}

TEST(Filter, LimitAndOffset) {
  struct Case {
    std::int64_t page;
    std::int64_t page_size;
    std::int64_t limit;
    std::int64_t offset;
  };
  // A size above 100 is cut to 100 and one below 1 becomes 10; a page below 1 starts at offset 0.
  // Otherwise, short of overflow, the offset is (page - 1) * limit: page 3 of size 500 starts at 2
  // * 100 = 200.
  const Case cases[] = {
      {1, 10, 10, 0},
      {2, 10, 10, 10},
      {3, 20, 20, 40},
      {2, 100, 100, 100},
      {2, 101, 100, 100},
      // The offset steps by the limit actually applied, so pages of an
      // oversized or missing page size neither skip nor repeat rows.
      {3, 500, 100, 200},
      {3, 0, 10, 20},
      {3, -7, 10, 20},
      {0, 10, 10, 0},
      {-2, 10, 10, 0},
      {std::numeric_limits<std::int64_t>::min(), 10, 10, 0},
      // Pages too far out for int64 clamp to the last multiple of the limit.
      {kMax / 10 + 1, 10, 10, kMax / 10 * 10},
      {kMax / 10 + 2, 10, 10, kMax / 10 * 10},
      {kMax, 10, 10, kMax / 10 * 10},
      {kMax, 3, 3, kMax - 1},
      {kMax, 0, 10, kMax / 10 * 10},
      {kMax, 1, 1, kMax - 1},
  };
  for (const auto& c : cases) {
    PageFilter f{c.page, c.page_size};
    EXPECT_EQ(f.Limit(), c.limit) << "page " << c.page << " size " << c.page_size;
    EXPECT_EQ(f.Offset(), c.offset) << "page " << c.page << " size " << c.page_size;
    EXPECT_NO_THROW(f.Validate());
  }
}

TEST(Filter, SortOrder) {
  struct Case {
    const char* order;
    bool descending;
    bool ascending;
    const char* clause;
  };
  // Matching is exact on the all-upper and all-lower spellings. An unknown order is neither
  // ascending nor descending, yet the clause falls back to ASC and does not repeat the given text.
  const Case cases[] = {
      {"DESC", true, false, "created_at DESC"}, {"desc", true, false, "created_at DESC"},
      {"ASC", false, true, "created_at ASC"},   {"asc", false, true, "created_at ASC"},
      {"", false, true, "created_at ASC"},      {"Desc", false, false, "created_at ASC"},
      {"down", false, false, "created_at ASC"}, {"DESC ", false, false, "created_at ASC"},
  };
  for (const auto& c : cases) {
    const BaseFilter f = NewBaseFilter(WithSort("created_at", c.order));
    EXPECT_EQ(f.IsDescending(), c.descending) << '"' << c.order << '"';
    EXPECT_EQ(f.IsAscending(), c.ascending) << '"' << c.order << '"';
    EXPECT_EQ(f.OrderClause(), c.clause) << '"' << c.order << '"';
  }
  EXPECT_EQ(NewBaseFilter(WithSort("", "ASC")).OrderClause(), "");
}

}  // namespace
}  // namespace tavok::shared::query
