/*
 * Follows a port range through its forms: administrator text, a list of start and end pairs, and
 * stored JSON. Parsing text is strict and names the faulty piece, Validate does the same for
 * entries built directly, and reading JSON lets an inverted entry through. An empty range admits
 * all ports, though it counts none, so TotalPorts cannot tell whether a port is allowed.
 */
#include "internal/domain/forward/valueobjects/port_range.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavok::domain::forward::valueobjects {
namespace {

using Entries = std::vector<PortRangeEntry>;

TEST(ParsePortRange, ReadsAdministratorText) {
  struct Case {
    std::string text;
    std::optional<Entries> want;  // nullopt: no range
    std::string error;
  };
  // Blank text gives no range and no error, but commas alone are refused. Empty pieces between
  // ports are skipped. A range is split at its first hyphen, so "1-2-3" fails on the end "2-3" and
  // "-5" on an empty start.
  const std::vector<Case> cases{
      {"   ", std::nullopt, ""},
      {"80, 443", Entries{{80, 80}, {443, 443}}, ""},
      {" 1000 - 2000 ", Entries{{1000, 2000}}, ""},
      {"0080,,20000-20100,", Entries{{80, 80}, {20000, 20100}}, ""},
      {"65535", Entries{{65535, 65535}}, ""},
      {",", std::nullopt, "no valid ports found in input"},
      {" , ,", std::nullopt, "no valid ports found in input"},
      {"0", std::nullopt, "invalid port: 0: port cannot be 0"},
      {"65536", std::nullopt, "invalid port: 65536: invalid port number"},
      {"+80", std::nullopt, "invalid port: +80: invalid port number"},
      {"2000-1000", std::nullopt, "invalid port range 2000-1000: start (2000) cannot be greater than end (1000)"},
      {"-5", std::nullopt, "invalid start port in range -5: invalid port number"},
      {"10-0", std::nullopt, "invalid end port in range 10-0: port cannot be 0"},
      {"1-2-3", std::nullopt, "invalid end port in range 1-2-3: invalid port number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (!c.error.empty()) {
      try {
        ParsePortRange(c.text);
        ADD_FAILURE() << "accepted";
      } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
      continue;
    }
    const auto got = ParsePortRange(c.text);
    // ASSERT stops the test on a mismatch, so c.want is not dereferenced below when it holds
    // nothing.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->Ranges, *c.want);
    }
  }
}

TEST(PortRange, TextFormSortsByStartAndReadsBack) {
  const PortRange r{{{443, 443}, {20000, 20100}, {80, 90}}};
  EXPECT_EQ(r.String(), "80-90,443,20000-20100");
  EXPECT_EQ(r.Ranges.front().Start, 443) << "stored order left alone";
  // Text is compared, not the ranges themselves, because String sorts: the range read back starts
  // with 80-90, the stored one with 443.
  EXPECT_EQ(ParsePortRange(r.String())->String(), r.String());
  EXPECT_EQ(PortRange{}.String(), "");
}

TEST(PortRange, ValidateNamesTheFirstBadEntry) {
  // Entries are numbered from 1 and checked in order, so the third case reports entry 2 and never
  // reaches the zeros in entry 3. Zero is tested before order: 7 to 0 is a zero end, not an
  // inverted range.
  const std::vector<std::pair<Entries, std::string>> cases{
      {{{10, 20}, {0, 5}}, "port range 2: start port cannot be 0"},
      {{{7, 0}}, "port range 1: end port cannot be 0"},
      {{{10, 20}, {30, 25}, {0, 0}}, "port range 2: start port (30) cannot be greater than end port (25)"},
  };
  for (const auto& [entries, want] : cases) {
    try {
      PortRange{entries}.Validate();
      ADD_FAILURE() << want;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), want);
    }
  }
  EXPECT_NO_THROW(PortRange{}.Validate());
}

TEST(PortRange, ContainsAndCounts) {
  const PortRange none;
  EXPECT_TRUE(none.Contains(1));
  EXPECT_TRUE(none.Contains(65535));
  EXPECT_EQ(none.TotalPorts(), 0u);
  // Port 0 is the answer when there is nothing to draw from; callers have to check for it before
  // using the result.
  EXPECT_EQ(none.RandomPort(), 0);

  const PortRange r{{{1000, 1002}, {443, 443}}};
  EXPECT_TRUE(r.Contains(1002));
  EXPECT_TRUE(r.Contains(443));
  EXPECT_FALSE(r.Contains(1003));
  // Both ends are included: 1000 to 1002 gives three ports and 443 one more.
  EXPECT_EQ(r.TotalPorts(), 4u);

  const PortRange all{{{1, 65535}}};
  EXPECT_EQ(all.TotalPorts(), 65535u) << "counted beyond 16 bits";

  // Stored JSON is read without checks; an inverted entry covers nothing
  // instead of wrapping the count around.
  const PortRange inverted = PortRange::UnmarshalJSON(R"({"ranges":[{"start":20,"end":10}]})");
  EXPECT_EQ(inverted.TotalPorts(), 0u);
  EXPECT_EQ(inverted.RandomPort(), 0);
}

TEST(PortRange, RandomPortWeighsOverlapsTwice) {
  // Port 10 lies in both entries and is counted twice, giving 1 + 2 = 3 chances, two of them for
  // port 10. The standard deviation over 30000 draws is about 0.003, so the margin of 0.03 leaves
  // chance failures out of reach.
  const PortRange r{{{10, 10}, {10, 11}}};
  EXPECT_EQ(r.TotalPorts(), 3u);
  std::map<int, int> seen;
  constexpr int kDraws = 30000;
  for (int i = 0; i < kDraws; ++i) ++seen[r.RandomPort()];
  ASSERT_EQ(seen.size(), 2u);
  const double tens = static_cast<double>(seen[10]) / kDraws;
  EXPECT_NEAR(tens, 2.0 / 3.0, 0.03);
}

TEST(PortRange, JSONForm) {
  EXPECT_EQ(PortRange{}.MarshalJSON(), "null");
  const PortRange r{{{10000, 20000}, {443, 443}}};
  // Both sides are parsed first so that key order and spacing do not matter.
  EXPECT_EQ(nlohmann::json::parse(r.MarshalJSON()),
            nlohmann::json::parse(R"({"ranges":[{"start":10000,"end":20000},{"start":443,"end":443}]})"));
  EXPECT_EQ(PortRange::UnmarshalJSON(r.MarshalJSON()), r);

  // JSON null is the stored form of the empty range, so it must come back as one that admits every
  // port.
  const PortRange from_null = PortRange::UnmarshalJSON("null");
  EXPECT_TRUE(from_null.IsEmpty());
  EXPECT_TRUE(from_null.Contains(8080));
  EXPECT_EQ(PortRange::UnmarshalJSON(R"({"note":1,"ranges":[{"start":5,"end":6}]})").Ranges, (Entries{{5, 6}}));

  // Wrong shapes and numbers throw, unlike an inverted pair: 70000 is above the highest port,
  // 65535.
  for (const char* bad : {"[1]", R"({"ranges":[{"start":70000,"end":1}]})", R"({"ranges":[{"start":-1}]})",
                          R"({"ranges":[{"start":1.5}]})", "{", R"({"ranges":5})"}) {
    EXPECT_THROW(PortRange::UnmarshalJSON(bad), std::exception) << bad;
  }
}

}  // namespace
}  // namespace tavok::domain::forward::valueobjects
